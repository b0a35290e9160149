#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/classfile/ClassTestSupport.h"

// Class files whose attributes nest as deep as asked, in every shape the format lets nest: the class
// deep/Subject with a static int run() (84 / 2, whose division keeps it from counting as a short method
// that the editors pass by) and a static native work(), so that every mode of the agent edits it, and one
// chain of nested attributes or values `levels` deep.
namespace classtest {

// `levels` times a level around `innermost`, built from the inside out without copying what a level
// encloses: `level(innerSize)` gives the bytes in front of an inner part of that size, the same number of
// bytes whatever the size.
template <class Level>
Bytes nestedBytes(int32_t levels, const Bytes& innermost, Level level) {
  const size_t levelSize = level(0).size();
  Bytes bytes;
  bytes.reserve(size_t(levels) * levelSize + innermost.size());
  for (int32_t k = levels; k > 0; k--) {
    const Bytes front = level(int32_t(innermost.size() + size_t(k - 1) * levelSize));
    bytes.insert(bytes.end(), front.begin(), front.end());
  }
  bytes.insert(bytes.end(), innermost.begin(), innermost.end());
  return bytes;
}

struct NestedSubject {
  ClassBuilder builder;
  int32_t codeName;
  int32_t runName;
  int32_t intMethod;

  explicit NestedSubject(int32_t version = 52, const std::string& super = "java/lang/Object") : builder(version) {
    builder.thisClass = builder.classNamed("deep/Subject");
    builder.superClass = builder.classNamed(super);
    codeName = builder.utf8("Code");
    runName = builder.utf8("run");
    intMethod = builder.utf8("()I");
  }

  // run()'s Code attribute: bipush 84, bipush 2, idiv, ireturn, with the nested attributes.
  Bytes runCode(const std::vector<Bytes>& nested = {}) const {
    return ClassBuilder::code(codeName, 2, 0, {0x10, 84, 0x10, 2, 0x6C, 0xAC}, nested);
  }

  // `runAttributes` besides run()'s Code, which holds `nested`.
  Bytes build(const std::vector<Bytes>& runAttributes = {}, const std::vector<Bytes>& nested = {}) {
    std::vector<Bytes> attributes{runCode(nested)};
    attributes.insert(attributes.end(), runAttributes.begin(), runAttributes.end());
    builder.methods.push_back(ClassBuilder::member(0x9, runName, intMethod, attributes));
    builder.methods.push_back(ClassBuilder::member(0x109, builder.utf8("work"), builder.utf8("()V")));
    return builder.build();
  }

  // `levels` Code attributes, each (but the last) holding the next among its own attributes.
  Bytes codeChain(int32_t levels) const {
    // max_stack, max_locals, code_length, RETURN, no handlers, then the attribute count.
    const auto body = [](int32_t attributes) {
      return ByteBuilder().u2(0).u2(0).u4(1).u1(0xB1).u2(0).u2(attributes).bytes;
    };
    const Bytes innermost = ByteBuilder().attribute(codeName, body(0)).bytes;
    return nestedBytes(levels - 1, innermost, [&](int32_t inner) {
      return ByteBuilder().u2(codeName).u4(int32_t(body(1).size()) + inner).raw(body(1)).bytes;
    });
  }

  // An annotations attribute of `name` with one annotation of deep/Nest whose value is `value`.
  Bytes annotations(const std::string& name, const Bytes& value) {
    const int32_t nest = builder.utf8("Ldeep/Nest;");
    const int32_t valueName = builder.utf8("value");
    return ByteBuilder().attribute(builder.utf8(name), ByteBuilder().u2(1).u2(nest).u2(1).u2(valueName).raw(value).bytes).bytes;
  }

  // An element value: `levels` arrays of one element each around the int 1.
  Bytes arrayChain(int32_t levels) {
    const int32_t one = builder.integer(1);
    return nestedBytes(levels, ByteBuilder().u1('I').u2(one).bytes, [](int32_t) { return ByteBuilder().u1('[').u2(1).bytes; });
  }
};

// One way to nest: what nests in what, and whether the structural check refuses the class once it nests
// a thousand levels or more. Element values nest in the JVM's own reading too, and the check follows
// them only as deep as any compiler nests them; the other shapes it reads as the JVM does, which never
// nests them.
struct NestingShape {
  const char* name;
  bool refusedWhenDeep;
  Bytes (*build)(int32_t levels);
};

inline const std::vector<NestingShape>& nestingShapes() {
  static const std::vector<NestingShape> shapes{
      {"Code in the Code of a method", false,
       [](int32_t levels) {
         NestedSubject subject;
         return subject.build({}, {subject.codeChain(levels)});
       }},
      {"Code among the class's attributes", false,
       [](int32_t levels) {
         NestedSubject subject;
         subject.builder.attributes.push_back(subject.codeChain(levels));
         return subject.build();
       }},
      {"Code among a field's attributes", false,
       [](int32_t levels) {
         NestedSubject subject;
         const Bytes chain = subject.codeChain(levels);
         subject.builder.fields.push_back(
             ClassBuilder::member(0x8, subject.builder.utf8("f"), subject.builder.utf8("I"), {chain}));
         return subject.build();
       }},
      {"Record in a record component", false,
       [](int32_t levels) {
         NestedSubject subject(61, "java/lang/Record");
         subject.builder.accessFlags = 0x31;  // public final super
         const int32_t record = subject.builder.utf8("Record");
         const int32_t x = subject.builder.utf8("x");
         const int32_t type = subject.builder.utf8("I");
         // One component x of int, and its attributes.
         const auto component = [&](int32_t attributes) { return ByteBuilder().u2(1).u2(x).u2(type).u2(attributes).bytes; };
         const Bytes innermost = ByteBuilder().attribute(record, component(0)).bytes;
         subject.builder.attributes.push_back(nestedBytes(levels - 1, innermost, [&](int32_t inner) {
           return ByteBuilder().u2(record).u4(int32_t(component(1).size()) + inner).raw(component(1)).bytes;
         }));
         return subject.build();
       }},
      // Invisible ones, which the JVM leaves unread: its own reader of the visible ones needs more than a
      // small thread's stack for 100,000 levels.
      {"annotation in an annotation", true,
       [](int32_t levels) {
         NestedSubject subject;
         const int32_t nest = subject.builder.utf8("Ldeep/Nest;");
         const int32_t valueName = subject.builder.utf8("value");
         const Bytes value = nestedBytes(levels, ByteBuilder().u1('I').u2(subject.builder.integer(1)).bytes,
                                         [&](int32_t) { return ByteBuilder().u1('@').u2(nest).u2(1).u2(valueName).bytes; });
         subject.builder.attributes.push_back(subject.annotations("RuntimeInvisibleAnnotations", value));
         return subject.build();
       }},
      {"array in an array of a method's annotation", true,
       [](int32_t levels) {
         NestedSubject subject;
         const Bytes value = subject.arrayChain(levels);
         return subject.build({subject.annotations("RuntimeInvisibleAnnotations", value)});
       }},
      {"array in an array of an annotation default", true,
       [](int32_t levels) {
         NestedSubject subject;
         const Bytes value = subject.arrayChain(levels);
         return subject.build({ByteBuilder().attribute(subject.builder.utf8("AnnotationDefault"), value).bytes});
       }},
      {"array in an array of a type annotation", false,
       [](int32_t levels) {
         NestedSubject subject;
         const Bytes value = subject.arrayChain(levels);
         const int32_t nest = subject.builder.utf8("Ldeep/Nest;");
         const int32_t valueName = subject.builder.utf8("value");
         // On the super class (target 0x10, index 65535), with an empty type path.
         const Bytes body = ByteBuilder().u2(1).u1(0x10).u2(0xFFFF).u1(0).u2(nest).u2(1).u2(valueName).raw(value).bytes;
         subject.builder.attributes.push_back(
             ByteBuilder().attribute(subject.builder.utf8("RuntimeVisibleTypeAnnotations"), body).bytes);
         return subject.build();
       }},
  };
  return shapes;
}

// The depths every shape is tried at.
inline const std::vector<int32_t>& nestingDepths() {
  static const std::vector<int32_t> depths{10, 1000, 100000};
  return depths;
}

}  // namespace classtest
