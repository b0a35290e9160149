/*
 * Tests parsing whole class files into ClassFile through ParsedClass and writing them back with
 * writtenClass. It covers byte-for-byte round trips and the StackMapTable frames that are expanded
 * while parsing from version 50 and encoded again when writing. It also covers where reading the
 * constant pool stops and whether that is logged or fatal, the fatal checks on other parts of the
 * class, and the class's queries. Classes are built with ClassBuilder: ThingClass gives a shared
 * class with a field, a method and class attributes, and checkMethod gives a method with one
 * frame. failureOf compares fatal messages and LogCapture compares logged ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/classfile/AttributeNames.h"
#include "agent/classfile/CodeAttribute.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/classfile/ClassTestSupport.h"
#include "tests/unit/classfile/FailureWithoutLine.h"

using namespace classtest;

namespace {

// The public flag 0x0001 combined with the static flag 0x0008.
constexpr int32_t ACC_STATIC_METHOD = 0x0009;  // public static

// p/Thing, version 49, implementing java/lang/Runnable, with a Long at pool index 5, a field with a
// constant value, a method with code and a line table, and a source file and an unknown class attribute.
struct ThingClass {
  // Version 49 is below 50, so this class's methods do not track frames.
  ClassBuilder builder{49};
  // Pool indices kept for QueriesFollowThePool: the Runnable Class entry, and the Utf8 Code entry
  // that getClassNameAt must refuse.
  int32_t runnable = 0;
  int32_t code = 0;

  ThingClass() {
    // The order of adding fixes the indices that the tests check: the two Class entries and their
    // names take 1 to 4, so the Long lands at 5 with its second slot at 6, and Code lands at 7.
    builder.thisClass = builder.classNamed("p/Thing");
    builder.superClass = builder.classNamed("java/lang/Object");
    EXPECT_EQ(builder.longValue(0x0000000180000000LL), 5);
    code = builder.utf8("Code");
    runnable = builder.classNamed("java/lang/Runnable");
    builder.interfaces = {runnable};
    const int32_t lineNumbers = builder.utf8("LineNumberTable");
    const int32_t constantValue = builder.utf8("ConstantValue");
    const int32_t seven = builder.integer(7);
    builder.fields.push_back(ClassBuilder::member(0x18, builder.utf8("COUNT"), builder.utf8("I"),
                                                 {ByteBuilder().attribute(constantValue, ByteBuilder().u2(seven).bytes).bytes}));
    const Bytes lines = ByteBuilder().attribute(lineNumbers, ByteBuilder().u2(1).u2(0).u2(12).bytes).bytes;
    builder.methods.push_back(ClassBuilder::member(1, builder.utf8("run"), builder.utf8("()V"),
                                                   {ClassBuilder::code(code, 0, 1, {0xB1}, {lines})}));
    const int32_t sourceFile = builder.utf8("SourceFile");
    builder.attributes.push_back(ByteBuilder().attribute(sourceFile, ByteBuilder().u2(builder.utf8("Thing.java")).bytes).bytes);
    // A name the reader does not know, so the round trip also covers an unknown class attribute
    // that passes through.
    builder.attributes.push_back(ByteBuilder().attribute(builder.utf8("Custom"), {1, 2, 3}).bytes);
  }
};

// A static method check(Ljava/lang/String;)I returning 1 for a string and 0 for null: "aload_0; ifnull 6;
// iconst_1; ireturn; iconst_0; ireturn" with its one frame, at offset 6.
Bytes checkMethod(ClassBuilder& builder, int32_t code, int32_t stackMapTable) {
  // A count of 1 and a single frame byte of 6, a same frame at offset delta 6, which is the ifnull
  // target.
  const Bytes table = ByteBuilder().attribute(stackMapTable, {0, 1, 6}).bytes;
  return ClassBuilder::member(ACC_STATIC_METHOD, builder.utf8("check"), builder.utf8("(Ljava/lang/String;)I"),
                              {ClassBuilder::code(code, 1, 1, {0x2A, 0xC6, 0x00, 0x05, 0x04, 0xAC, 0x03, 0xAC}, {table})});
}

// The nested attribute names of a method's Code attribute, in order.
std::vector<std::string> nestedNames(const ClassFile& classFile, const MethodInfo& method) {
  // Reads each nested attribute's name from the pool. The tests use it to see that the
  // StackMapTable is absent from the model while frames are tracked.
  std::vector<std::string> names;
  const YVector<AttributeInfo*>& nested = method.getCodeAttribute()->getAttributes();
  for (int32_t i = 0; i < nested.size; i++) names.push_back(utf8Text(classFile, nested[i]->getNameIndex()));
  return names;
}

}  // namespace

TEST(ClassFileParse, AClassWithoutFramesWritesBackByteForByte) {
  ThingClass thing;
  const Bytes input = thing.builder.build();
  const ParsedClass parsed(input);
  // ASSERT, so that nothing below runs on a failed parse.
  ASSERT_FALSE(parsed->isParseFailed());
  const ConstantPool& pool = parsed->getConstantPool();
  EXPECT_EQ(pool[6], nullptr);  // the second slot of the Long
  EXPECT_EQ(utf8Text(*parsed, 7), "Code");
  EXPECT_EQ(writtenClass(*parsed), input);
  EXPECT_EQ(writtenClass(*parsed), input);  // a write leaves the model as it was

  EXPECT_EQ(text(parsed->getThisClassName()), "p/Thing");
  EXPECT_EQ(text(*parsed->getSuperClassName()), "java/lang/Object");
  EXPECT_TRUE(parsed->hasInterfaces());
  EXPECT_TRUE(parsed->implementsInterface(YString("java/lang/Runnable")));
  EXPECT_FALSE(parsed->implementsInterface(YString("java/lang/Object")));
  EXPECT_EQ(text(parsed->getSourceFileName()), "Thing.java");
  EXPECT_EQ(parsed->getAccessFlags(), 0x21);
  EXPECT_EQ(parsed->getMajorVersion(), 49);
  ASSERT_EQ(parsed->getFields().size, 1);
  EXPECT_EQ(utf8Text(*parsed, parsed->getFields()[0]->getNameIndex()), "COUNT");
  ASSERT_EQ(parsed->getMethods().size, 1);
  // Version 49 is below 50, so frames are not tracked.
  EXPECT_FALSE(parsed->getMethods()[0]->getCodeAttribute()->tracksFrames());
}

TEST(ClassFileParse, FromVersion50FramesAreExpandedWhileParsingAndEncodedOnlyWhileWriting) {
  ClassBuilder builder(52);
  builder.thisClass = builder.classNamed("p/Check");
  builder.superClass = builder.classNamed("java/lang/Object");
  const int32_t code = builder.utf8("Code");
  const int32_t stackMapTable = builder.utf8("StackMapTable");
  builder.methods.push_back(checkMethod(builder, code, stackMapTable));
  const Bytes input = builder.build();
  // The pool count is the u2 that follows the magic number and the two version u2s, at bytes 8 and
  // 9.
  const int32_t poolCount = input[8] << 8 | input[9];

  const ParsedClass parsed(input);
  // The initial frame names the parameter's class, which the pool gains: its name, then the entry.
  const ConstantPool& pool = parsed->getConstantPool();
  // Two entries are appended: the Utf8 java/lang/String at poolCount and its Class entry at
  // poolCount + 1.
  ASSERT_EQ(pool.size, poolCount + 2);
  EXPECT_EQ(text(parsed->getClassNameAt(poolCount + 1)), "java/lang/String");
  const MethodInfo& check = *parsed->getMethods()[0];
  const CodeAttribute& codeAttribute = *check.getCodeAttribute();
  EXPECT_TRUE(codeAttribute.tracksFrames());
  // Two frames: the initial frame taken from the descriptor, and the one frame in the table.
  EXPECT_EQ(codeAttribute.getFrames().size, 2);
  // While frames are tracked, the table is not kept among the nested attributes.
  EXPECT_EQ(nestedNames(*parsed, check), std::vector<std::string>{});

  // Written, the class holds its table again, and the model still holds none.
  const Bytes written = writtenClass(*parsed);
  // A second write gives the same bytes, because encoding the frames does not add the table back
  // to the model, as the next check shows.
  EXPECT_EQ(writtenClass(*parsed), written);
  EXPECT_EQ(nestedNames(*parsed, check), std::vector<std::string>{});
  // Reparsing adds no entries, because the written pool already holds the String entries.
  const ParsedClass reparsed(written);
  EXPECT_EQ(reparsed->getConstantPool().size, pool.size);
  EXPECT_EQ(writtenClass(*reparsed), written);
  // The written class is the input with the two entries appended to the pool: the table comes back
  // where it stood, as the last nested attribute.
  const Bytes added = {CONSTANT_Utf8, 0, 16, 'j', 'a', 'v', 'a', '/', 'l', 'a', 'n', 'g', '/', 'S', 't', 'r', 'i',
                       'n', 'g', CONSTANT_Class, 0, uint8_t(poolCount)};
  // Everything before the pool's end is kept, and only the count's low byte is raised by two,
  // which holds while the count stays below 254. The appended Utf8 has length 16, the byte count
  // of java/lang/String.
  Bytes expected(input.begin(), input.begin() + builder.poolEnd());
  expected[9] = uint8_t(poolCount + 2);
  expected.insert(expected.end(), added.begin(), added.end());
  expected.insert(expected.end(), input.begin() + builder.poolEnd(), input.end());
  EXPECT_EQ(written, expected);
}

TEST(ClassFileParse, AVersion52ClassWithoutTablesGainsTheTableName) {
  ClassBuilder builder(52);
  builder.thisClass = builder.classNamed("p/Plain");
  const int32_t code = builder.utf8("Code");
  builder.methods.push_back(ClassBuilder::member(ACC_STATIC_METHOD, builder.utf8("run"), builder.utf8("()V"),
                                                 {ClassBuilder::code(code, 0, 0, {0xB1})}));
  const Bytes input = builder.build();
  const ParsedClass parsed(input);
  const ConstantPool& pool = parsed->getConstantPool();
  // The Utf8 StackMapTable is added at the pool's end even though the input has no table.
  EXPECT_EQ(utf8Text(*parsed, pool.size - 1), "StackMapTable");
  // A method with the initial frame alone is written without a table.
  const Bytes written = writtenClass(*parsed);
  // The 16 extra bytes are that Utf8 entry alone: 3 for its tag and u2 length, and 13 for the text
  // StackMapTable. No table is written.
  EXPECT_EQ(written.size(), input.size() + 3 + 13);
}

TEST(ClassFileParse, UnknownPoolTagsStopTheParseWithoutAFatalError) {
  // Each of these tags stops the parse with a log line, not a fatal error.
  for (const int32_t tag : {17, 19, 20}) {
    SCOPED_TRACE(tag);
    ClassBuilder builder(53);
    builder.thisClass = builder.classNamed("p/Odd");
    builder.entry(ByteBuilder().u1(tag).u2(1).u2(1).bytes);
    // A method that must not be read, because the parse stops in the pool.
    builder.methods.push_back(ClassBuilder::member(1, 1, 1));
    LogCapture log;
    const ParsedClass parsed(builder.build());
    EXPECT_TRUE(parsed->isParseFailed());
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Unknown Constant Pool Info tag: " + std::to_string(tag)});
    // Nothing after the pool is read, so the model has no methods.
    EXPECT_EQ(parsed->getMethods().size, 0);
    EXPECT_EQ(parsed->getConstantPool().size, 3);  // slot 0 and the two entries read before
  }
}

// The pool is read entry by entry: what stops it is the first entry that is truncated (fatal), of an
// unknown tag or one the model does not read (logged), or malformed (fatal), whatever follows.
TEST(ClassFileParse, ThePoolStopsAtItsFirstBadEntry) {
  // A header of the magic number, minor version 0, major version 52 and the pool count, followed
  // by the entries and nothing after them.
  const auto pool = [](int32_t count, const ByteBuilder& entries) {
    return ByteBuilder().u4(int32_t(0xCAFEBABE)).u2(0).u2(52).u2(count).raw(entries.bytes).bytes;
  };
  // A Utf8 entry of length 1 holding "A", which takes index 1.
  const ByteBuilder utf8A = ByteBuilder().u1(1).u2(1).u1('A');
  struct Stop {
    const char* what;
    Bytes input;
    std::string logged;  // with a parse that fails softly
    std::string fatal;   // else, the fatal error's start
  };
  // A count of 4 lets three entries follow "A", and each case stops at the second. After tag 17 a
  // Utf8 of length 9 with no text follows, yet only the log line appears, because reading stops at
  // the tag. In the last case the Class entry with index 0 fails before tag 19 is reached.
  const Stop stops[] = {
      {"unknown tag", pool(4, ByteBuilder(utf8A).u1(2).u2(1).u1(1).u2(0)), "Unknown Constant Pool Info tag: 2", ""},
      {"unread tag before a truncated entry", pool(4, ByteBuilder(utf8A).u1(17).u2(1).u2(1).u1(1).u2(9)),
       "Unknown Constant Pool Info tag: 17", ""},
      {"truncated text", pool(4, ByteBuilder(utf8A).u1(1).u2(9).u1('B')), "",
       "error at YVector: op=yvector::[] "},
      {"truncated tag", pool(4, ByteBuilder(utf8A)), "", "error at YVector: op=yvector::[] "},
      {"zero index before an unread tag", pool(4, ByteBuilder(utf8A).u1(7).u2(0).u1(19).u2(1)), "",
       "error at ConstantClassInfo: assertion failed"},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.what);
    if (!stop.fatal.empty()) {
      // rfind(prefix, 0) == 0 checks only that the message starts with the prefix, because the
      // numbers after it vary.
      EXPECT_EQ(failureOf([&] { ParsedClass parsed(stop.input); }).rfind(stop.fatal, 0), 0u);
      continue;
    }
    LogCapture log;
    const ParsedClass parsed(stop.input);
    EXPECT_TRUE(parsed->isParseFailed());
    EXPECT_EQ(log.entries(), std::vector<std::string>{stop.logged});
    EXPECT_EQ(parsed->getConstantPool().size, 2);  // slot 0 and "A"
  }
}

TEST(ClassFileParse, ALongInTheLastSlotIsReadWithItsSecondSlotEmpty) {
  ClassBuilder builder(52);
  builder.thisClass = builder.classNamed("p/Wide");
  // Tag 5 with two u4 halves as the last entry, so its empty second slot is the pool's last slot.
  builder.entry(ByteBuilder().u1(5).u4(0).u4(7).bytes);
  const ParsedClass parsed(builder.build());
  ASSERT_FALSE(parsed->isParseFailed());
  const ConstantPool& pool = parsed->getConstantPool();
  // Slot 0, the two entries for p/Wide at 1 and 2, the Long at 3 and its second slot at 4 make 5.
  ASSERT_EQ(pool.size, 5);
  EXPECT_EQ(pool[3]->tag, CONSTANT_Long);
  EXPECT_EQ(pool[4], nullptr);
}

TEST(ClassFileParse, MalformedClassesAreFatal) {
  ThingClass thing;
  const Bytes input = thing.builder.build();
  // Wraps a parse in a callable for failureOf; the lambda captures the bytes by copy.
  const auto parse = [](const Bytes& bytes) {
    return [bytes] { ParsedClass parsed(bytes); };
  };
  // One byte short of the end fails in the YVector read.
  Bytes truncated(input.begin(), input.end() - 1);
  EXPECT_EQ(failureOf(parse(truncated)).rfind("error at YVector: op=yvector::[] ", 0), 0u);

  // The pool holds a class name, but thisClass is never set.
  ClassBuilder noThis(52);
  noThis.classNamed("p/None");
  EXPECT_EQ(failureOf(parse(noThis.build())), "error at ClassFile: assertion failed");

  ClassBuilder zeroInterface(52);
  zeroInterface.thisClass = zeroInterface.classNamed("p/Zero");
  // An interface index of 0.
  zeroInterface.interfaces = {0};
  EXPECT_EQ(failureOf(parse(zeroInterface.build())), "error at ClassFile: assertion failed");

  ClassBuilder namelessMethod(52);
  namelessMethod.thisClass = namelessMethod.classNamed("p/Nameless");
  // The arguments are flags, name and descriptor, so this method's name index is 0. The field
  // below has descriptor index 0.
  namelessMethod.methods.push_back(ClassBuilder::member(1, 0, 1));
  EXPECT_EQ(failureOf(parse(namelessMethod.build())), "error at MethodInfo: assertion failed");

  ClassBuilder untypedField(52);
  untypedField.thisClass = untypedField.classNamed("p/Untyped");
  untypedField.fields.push_back(ClassBuilder::member(1, 1, 0));
  EXPECT_EQ(failureOf(parse(untypedField.build())), "error at FieldInfo: assertion failed");

  // A method whose Code attribute is broken after other members were read: all of them are freed.
  ClassBuilder brokenCode(52);
  brokenCode.thisClass = brokenCode.classNamed("p/Broken");
  const int32_t code = brokenCode.utf8("Code");
  brokenCode.fields.push_back(ClassBuilder::member(1, 1, 1));
  brokenCode.methods.push_back(ClassBuilder::member(1, 1, 1, {ClassBuilder::code(code, 0, 0, {0xB1})}));
  // An empty code body, which CodeAttribute refuses after the field and the first method have been
  // read.
  brokenCode.methods.push_back(ClassBuilder::member(1, 1, 1, {ClassBuilder::code(code, 0, 0, {})}));
  EXPECT_EQ(failureOf(parse(brokenCode.build())), "error at CodeAttribute: assertion failed");
}

TEST(ClassFileParse, QueriesFollowThePool) {
  ThingClass thing;
  ClassBuilder& builder = thing.builder;
  const int32_t inner = builder.classNamed("p/Thing$Inner");
  const int32_t innerClasses = builder.utf8("InnerClasses");
  // A single record with p/Thing$Inner as inner and p/Thing as outer, which getInnerClassNames
  // reports.
  builder.attributes.push_back(
      ByteBuilder().attribute(innerClasses, ByteBuilder().u2(1).u2(inner).u2(builder.thisClass).u2(builder.utf8("Inner")).u2(1).bytes).bytes);
  const int32_t invisible = builder.utf8("RuntimeInvisibleAnnotations");
  // One annotation of the given type with one element named value, whose tag 's' holds the string
  // java.util.Map.
  const Bytes annotation = ByteBuilder()
                               .u2(1)
                               .u2(builder.utf8("Lcom/brantel/probes/InstanceOf;"))
                               .u2(1)
                               .u2(builder.utf8("value"))
                               .u1('s')
                               .u2(builder.utf8("java.util.Map"))
                               .bytes;
  builder.attributes.push_back(ByteBuilder().attribute(invisible, annotation).bytes);
  const int32_t name = builder.utf8("run");
  // A second run with another descriptor: ThingClass's ()V stays at index 0 and this one sits at
  // 1.
  builder.methods.push_back(ClassBuilder::member(1, name, builder.utf8("(I)V")));
  builder.methods.push_back(ClassBuilder::member(1, builder.utf8("stop"), builder.utf8("()V")));
  const ParsedClass parsed(builder.build());

  const MethodInfo* run = parsed->findMethod(YString("run"), YString("(I)V"));
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run, parsed->getMethods()[1]);
  EXPECT_EQ(parsed->findMethod(YString("run"), YString("(J)V")), nullptr);
  bool several = false;
  // findMethodByName gives the first method with the name and sets several when more than one
  // method has it.
  EXPECT_EQ(parsed->findMethodByName(YString("run"), &several), parsed->getMethods()[0]);
  EXPECT_TRUE(several);
  EXPECT_EQ(parsed->findMethodByName(YString("stop"), &several), parsed->getMethods()[2]);
  EXPECT_FALSE(several);
  EXPECT_EQ(parsed->findMethodByName(YString("walk"), &several), nullptr);
  // The flag pointer must not be null.
  EXPECT_EQ(failureOf([&] { parsed->findMethodByName(YString("run"), nullptr); }),
            "error at ClassFile: assertion failed: value is NULL");

  YVector<YString> names;
  parsed->getInnerClassNames(&names);
  EXPECT_EQ(strings(names), std::vector<std::string>{"p.Thing$Inner"});
  EXPECT_EQ(failureOf([&] { parsed->getInnerClassNames(nullptr); }), "error at ClassFile: assertion failed: value is NULL");

  // A pattern ending in '*' matches by prefix.
  EXPECT_TRUE(parsed->hasAnnotationMatching(YString("Lcom/brantel/probes/*;")));
  EXPECT_FALSE(parsed->hasAnnotationMatching(YString("Ljavax/*;")));
  YVector<YString> patterns;
  YVector<YString> retransform;
  YString instanceOf;
  bool discard = false;
  parsed->readProbeClassAnnotations(patterns, instanceOf, retransform, discard);
  // The value given with dots comes back with slashes.
  EXPECT_EQ(text(instanceOf), "java/util/Map");

  EXPECT_EQ(text(parsed->getClassNameAt(thing.runnable)), "java/lang/Runnable");
  // A Utf8 index fails the kind check, 6 is the Long's empty second slot and fails the null check,
  // and the pool size lies past the end and fails inside YVector.
  EXPECT_EQ(failureOf([&] { parsed->getClassNameAt(thing.code); }), "error at ClassFile: assertion failed");
  EXPECT_EQ(failureOf([&] { parsed->getClassNameAt(6); }), "error at ClassFile: assertion failed: value is NULL");
  EXPECT_EQ(failureOf([&] { parsed->getClassNameAt(parsed->getConstantPool().size); }).rfind("error at YVector", 0), 0u);
}

TEST(ClassFileParse, AClassWithoutSuperClassInterfacesOrSourceFile) {
  ClassBuilder builder(52);
  builder.thisClass = builder.classNamed("java/lang/Object");
  const ParsedClass parsed(builder.build());
  // superClass is never set, so there is no super class name.
  EXPECT_EQ(parsed->getSuperClassName(), nullptr);
  EXPECT_FALSE(parsed->hasInterfaces());
  // A class without a SourceFile gives an empty name, not null.
  EXPECT_EQ(text(parsed->getSourceFileName()), "");
  YVector<YString> names;
  parsed->getInnerClassNames(&names);
  EXPECT_EQ(names.size, 0);
  YVector<YString> patterns;
  YVector<YString> retransform;
  YString instanceOf("unchanged");
  bool discard = false;
  parsed->readProbeClassAnnotations(patterns, instanceOf, retransform, discard);
  // With no annotations, instanceOf keeps the value it had.
  EXPECT_EQ(text(instanceOf), "unchanged");
  // An empty pattern matches even though the class has no annotation.
  EXPECT_TRUE(parsed->hasAnnotationMatching(YString("")));
}
