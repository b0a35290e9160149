/*
 * Tests skimClass, which reads a class file's bytes into a ClassSkim: the major version, the
 * class's access flags, and each method's access flags and code. The first test builds one sample
 * class with ClassBuilder and checks what is read back. The second test changes that class, or
 * builds other small ones, into byte sequences that do not frame a class file exactly, and expects
 * each to be refused. Each case gets a fresh ClassSkim.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/classfile/ClassSkim.h"
#include "tests/unit/classfile/ClassTestSupport.h"

namespace {

using classtest::ClassBuilder;

// A class with a field, a method with code and a nested attribute, a native, an abstract method and a
// class attribute; a Long in the pool, so that its two slots are skipped alike.
Bytes sampleClass() {
  ClassBuilder builder;
  builder.thisClass = builder.classNamed("app/Sample");
  builder.superClass = builder.classNamed("java/lang/Object");
  // In the class file format 0x421 is public, super and abstract; the test expects it back
  // unchanged.
  builder.accessFlags = 0x421;
  builder.longValue(7);
  const int32_t code = builder.utf8("Code");
  const int32_t lines = builder.utf8("LineNumberTable");
  const int32_t descriptor = builder.utf8("()V");
  builder.fields.push_back(ClassBuilder::member(0x2, builder.utf8("count"), builder.utf8("I"),
                                                {ByteBuilder().attribute(builder.utf8("Synthetic"), {}).bytes}));
  builder.methods.push_back(
      ClassBuilder::member(0x1, builder.utf8("run"), descriptor,
                           {ClassBuilder::code(code, 1, 1, {0x04, 0x57, 0xB1},
                                               {ByteBuilder().attribute(lines, {0, 1, 0, 0, 0, 9}).bytes})}));
  // 0x101 is public native and 0x401 is public abstract; neither has a Code attribute.
  builder.methods.push_back(ClassBuilder::member(0x101, builder.utf8("poke"), descriptor));
  builder.methods.push_back(ClassBuilder::member(0x401, builder.utf8("later"), descriptor));
  builder.attributes.push_back(ByteBuilder().attribute(builder.utf8("SourceFile"), {0, 1}).bytes);
  return builder.build();
}

TEST(ClassSkim, ReadsTheVersionFlagsAndEveryMethodsFlagsAndCode) {
  const Bytes bytes = sampleClass();
  ClassSkim skim;
  ASSERT_TRUE(skimClass(bytes.data(), int32_t(bytes.size()), skim));
  // 52 is the major version of Java 8 class files.
  EXPECT_EQ(skim.majorVersion, 52);
  EXPECT_EQ(skim.accessFlags, 0x421u);
  // Only methods are counted here; the field does not appear in this list.
  ASSERT_EQ(skim.methods.size, 3);
  EXPECT_EQ(skim.methods[0].accessFlags, 0x1u);
  ASSERT_EQ(skim.methods[0].codeLength, 3);
  EXPECT_EQ(std::vector<uint8_t>(skim.methods[0].code, skim.methods[0].code + 3),
            (std::vector<uint8_t>{0x04, 0x57, 0xB1}));
  EXPECT_EQ(skim.methods[1].accessFlags, 0x101u);
  // A method without a Code attribute reads as a null code pointer rather than as empty code.
  EXPECT_EQ(skim.methods[1].code, nullptr);
  EXPECT_EQ(skim.methods[2].code, nullptr);
}

TEST(ClassSkim, RefusesBytesThatDoNotFrameAClassFile) {
  const Bytes whole = sampleClass();
  ClassSkim skim;
  // The unaltered class is accepted first, so each refusal below comes from its alteration alone.
  ASSERT_TRUE(skimClass(whole.data(), int32_t(whole.size()), skim));

  // A Code attribute whose code_length runs past the attribute, inside a class of the right length.
  ClassBuilder overlong;
  overlong.thisClass = overlong.classNamed("app/Overlong");
  const int32_t code = overlong.utf8("Code");
  // The body is max_stack 1, max_locals 1, code_length 9, one code byte, no handlers and no
  // attributes, 13 bytes in all. The code, which starts at offset 8, would end at 17, past the
  // attribute's declared length.
  Bytes body = ByteBuilder().u2(1).u2(1).u4(9).raw({0xB1}).u2(0).u2(0).bytes;
  overlong.methods.push_back(
      ClassBuilder::member(0x9, overlong.utf8("m"), overlong.utf8("()V"), {ByteBuilder().attribute(code, body).bytes}));
  // A Module entry, which the model does not read.
  ClassBuilder module;
  module.thisClass = module.classNamed("module-info");
  // Constant tag 19 is CONSTANT_Module, with a two-byte name index.
  module.entry(ByteBuilder().u1(19).u2(1).bytes);

  Bytes extra = whole;
  extra.push_back(0);
  Bytes badMagic = whole;
  // This changes the last byte of the 0xCAFEBABE magic.
  badMagic[3] = 0xBF;
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"cut 40 bytes short", Bytes(whole.begin(), whole.end() - 40)},
      {"cut in the last attribute", Bytes(whole.begin(), whole.end() - 1)},
      {"a byte after the last attribute", extra},
      {"no magic", badMagic},
      {"empty", {}},
      {"code past its attribute", overlong.build()},
      {"a tag the model does not read", module.build()},
  };
  for (const auto& [what, bytes] : cases) {
    ClassSkim refused;
    // Each case is refused; the streamed text names which case failed.
    EXPECT_FALSE(skimClass(bytes.data(), int32_t(bytes.size()), refused)) << what;
  }
}

}  // namespace
