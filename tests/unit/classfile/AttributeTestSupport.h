/*
 * Gives the attribute tests a constant pool that owns and frees its entries, a builder of
 * big-endian bytes, and helpers that read one method attribute from bytes and write it back. A
 * test fills a TestPool, builds the attribute's bytes with ByteBuilder from the indices the pool
 * returned, and passes both to readAttribute. It then compares the result of written with the
 * input. as turns the result into the class the test expects, and strings turns YString lists into
 * std::string so that gtest can compare them.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "agent/classfile/AttributeInfo.h"
#include "agent/classfile/AttributeInfoReader.h"
#include "agent/classfile/ConstantPoolInfo.h"
#include "agent/classfile/ConstantReferences.h"
#include "agent/classfile/ConstantValues.h"
#include "agent/classfile/DataInput.h"
#include "agent/classfile/DataOutput.h"

// Building blocks of the attribute tests: a pool that owns its entries, a big-endian byte builder, and
// reading and writing one attribute.

using Bytes = std::vector<uint8_t>;

// The constructor puts null in slot 0, so the first entry added gets index 1, as in a class file's
// pool. The destructor frees every entry through deleteElements, so entries must be heap-allocated
// and belong to this pool alone. Copying is deleted so that two pools never free the same entries.
struct TestPool {
  ConstantPool pool;
  TestPool() { pool.add(nullptr); }
  ~TestPool() { pool.deleteElements(); }
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  // Returns the index of the new entry, the size less one: in a fresh pool the first add returns
  // 1.
  int32_t add(ConstantPoolInfo* entry) {
    pool.add(entry);
    return pool.size - 1;
  }
  int32_t utf8(const char* text) { return add(new ConstantUtf8Info(YString(text))); }
  // The name is added before the Class entry that points at it, so in a fresh pool the name is at
  // 1 and classNamed returns 2.
  int32_t classNamed(const char* name) { return add(new ConstantClassInfo(utf8(name))); }
  int32_t integer(int32_t value) { return add(new ConstantIntInfo(value)); }
  // Leaves a null slot, so that tests have an index with no entry behind it.
  int32_t emptySlot() {
    pool.add(nullptr);
    return pool.size - 1;
  }
};

class ByteBuilder {
 public:
  // Only the low 8 bits of v are kept.
  ByteBuilder& u1(int32_t v) {
    bytes.push_back(uint8_t(v));
    return *this;
  }
  // The high byte comes first: u2(0x1234) appends 0x12 then 0x34, and u4(2) appends 00 00 00 02.
  ByteBuilder& u2(int32_t v) { return u1(v >> 8).u1(v); }
  ByteBuilder& u4(int32_t v) { return u2(v >> 16).u2(v); }
  ByteBuilder& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // An attribute: u2 name index, u4 body length, the body.
  ByteBuilder& attribute(int32_t nameIndex, const Bytes& body) {
    // The length is always the body's byte count, so a test that needs a length that disagrees
    // with its body writes the header with u2 and u4 itself.
    return u2(nameIndex).u4(int32_t(body.size())).raw(body);
  }
  Bytes bytes;
};

inline YVector<uint8_t> vectorOf(const Bytes& bytes) {
  YVector<uint8_t> v;
  for (uint8_t b : bytes) v.add(b);
  return v;
}

// Reads one attribute of a method from the bytes, which it must consume whole.
inline std::unique_ptr<AttributeInfo> readAttribute(const Bytes& bytes, const ConstantPool& pool) {
  const YVector<uint8_t> input = vectorOf(bytes);
  DataInput in(input);
  // Reads with no class file, so attributes that need one, such as Code, fail here.
  std::unique_ptr<AttributeInfo> attribute(AttributeInfoReader::read(in, pool, nullptr, AttributeOwner::method));
  // A nonfatal check that every byte was consumed; the attribute is returned even when it fails.
  EXPECT_EQ(in.getPosition(), input.size);
  return attribute;
}

inline Bytes written(const AttributeInfo& attribute) {
  YVector<uint8_t> output;
  DataOutput out(output);
  attribute.write(out);
  return Bytes(output.data, output.data + output.size);
}

// The attribute as its class, which it must be.
template <class T>
T& as(const std::unique_ptr<AttributeInfo>& attribute) {
  // On a wrong class the test records the actual dynamic type's name and then throws, because no
  // reference can be returned.
  T* typed = dynamic_cast<T*>(attribute.get());
  if (typed == nullptr) {
    ADD_FAILURE() << "the attribute is a " << (attribute ? typeid(*attribute).name() : "null");
    throw std::runtime_error("attribute of another class");
  }
  return *typed;
}

inline std::vector<std::string> strings(const YVector<YString>& texts) {
  std::vector<std::string> result;
  // Each YString is copied by its length, not up to a terminator.
  for (int32_t i = 0; i < texts.size; i++) result.emplace_back(texts[i].data, size_t(texts[i].length));
  return result;
}
