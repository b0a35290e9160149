#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/classfile/ClassFileCheck.h"
#include "agent/classfile/CodeAttribute.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OwnThread.h"
#include "tests/unit/classfile/NestedClasses.h"

// Classes whose attributes nest 10, 1,000 and 100,000 levels deep, read on a thread of 256 KB of stack,
// such as a program may give a Java thread that loads classes: neither the structural check nor the
// model may need stack in proportion to the depth. Where the JVM reads a nested attribute as one it does
// not know (a Code outside a method, a Record inside a record component), they skip it as bytes; only
// element values, which nest for the JVM too, are followed as deep as compilers nest them, and a class
// nested deeper is refused whole.

using namespace classtest;

namespace {

constexpr size_t smallStack = 256 * 1024;

// What the model made of a class.
struct ModelReading {
  // Read without a fatal error and written back to its very bytes.
  bool writtenBack = false;
  // The attributes of run()'s Code that the model took for Code attributes of their own.
  int32_t nestedCodes = -1;
  // Of the annotation queries on the class and on run(), those that answered rather than refused the
  // class through the fatal-error path. A pattern that matches nothing walks every value.
  int32_t answered = 0;
};

ModelReading readThroughModel(const Bytes& bytes) {
  ModelReading reading;
  try {
    // As the class road reads a class: frames are expanded after the parse, and only for an edit.
    const YVector<uint8_t> input = vectorOf(bytes);
    DataInput in(input);
    const auto parsed = std::make_unique<ClassFile>(in, FrameExpansion::onRequest);
    reading.writtenBack = !parsed->isParseFailed() && writtenClass(*parsed) == bytes;
    parsed->expandFrames();
    const MethodInfo* run = parsed->findMethod(YString("run"), YString("()I"));
    const YVector<AttributeInfo*>& nested = run->getCodeAttribute()->getAttributes();
    reading.nestedCodes = 0;
    for (int32_t i = 0; i < nested.size; i++) reading.nestedCodes += nested[i]->kind() == AttributeKind::code;
    const YString nothing("Lnothing/*");
    for (const auto& query : {std::function<bool()>([&] { return parsed->hasAnnotationMatching(nothing); }),
                              std::function<bool()>([&] { return run->hasAnnotationMatching(nothing); })}) {
      try {
        EXPECT_FALSE(query());
        reading.answered++;
      } catch (const BZPRuntimeException&) {
      }
    }
  } catch (const BZPRuntimeException&) {
  }
  return reading;
}

}  // namespace

TEST(NestingDepth, TheCheckTakesEveryShapeAtAnyDepthOnASmallStack) {
  LogCapture quiet;
  for (const NestingShape& shape : nestingShapes()) {
    for (const int32_t levels : nestingDepths()) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(levels) + " levels");
      const Bytes bytes = shape.build(levels);
      bool wellFormed = false;
      std::string problem;
      ASSERT_TRUE(finishesOnItsOwnThread(
          [&] {
            YString fault;
            wellFormed = isWellFormedClassFile(bytes.data(), int32_t(bytes.size()), fault);
            problem.assign(fault.data, size_t(fault.length));
          },
          smallStack));
      if (shape.refusedWhenDeep && levels >= 1000) {
        EXPECT_FALSE(wellFormed);
        EXPECT_EQ(problem, "annotations nested too deep");
      } else {
        EXPECT_TRUE(wellFormed) << problem;
      }
    }
  }
}

// The model reads what the check passes, and it is also what reads the classes of probe archives, which
// no check comes before.
TEST(NestingDepth, TheModelReadsEveryShapeAtAnyDepthOnASmallStackAndWritesItBack) {
  LogCapture quiet;
  for (const NestingShape& shape : nestingShapes()) {
    for (const int32_t levels : nestingDepths()) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(levels) + " levels");
      const Bytes bytes = shape.build(levels);
      ModelReading reading;
      ASSERT_TRUE(finishesOnItsOwnThread([&] { reading = readThroughModel(bytes); }, smallStack));
      EXPECT_TRUE(reading.writtenBack);
      // A Code inside a Code is bytes to the JVM, and to the model.
      EXPECT_EQ(reading.nestedCodes, 0);
      // The queries follow element values at least as deep as the check does.
      if (!shape.refusedWhenDeep || levels < 1000) {
        EXPECT_EQ(reading.answered, 2);
      }
    }
  }
}
