/*
 * Encodes the heap records of a memory snapshot through a SnapshotWriter. Name and load-class
 * records come first, outside any segment. Class, instance, object-array, primitive-array and root
 * sub-records follow, and all except the unsegmented primitive-array variant reserve segment room
 * before their tag. Instance and object-array writers return the file position of a zeroed block,
 * and writeClassDump stores positions in `_ClassInfo`, so that later passes can fill in the
 * values. Object ids are derived from tags, either through the allocation record (positive low
 * half) or from the negated low half.
 */
#include "agent/heap/HeapRecords.h"

#include "agent/db/DB.h"
#include "agent/db/SnapshotFile.h"
#include "agent/recording/ThreadInfo.h"
#include "agent/recording/ThreadRegistry.h"
#include "agent/support/Log.h"

namespace {

// A size above this needs the 8-byte size field; anything up to it fits a signed 4-byte int.
constexpr int64_t largestFourByteSize = 0x7FFFFFFF;

// Flag bits of the attribute block: 4 is set on every block and the others are OR-ed in as their
// fields are present. For example, an object with a map id and allocation data gets 4|1|2 = 7.
constexpr int32_t attributesAlways = 4;
constexpr int32_t attributesObjectMapId = 1;
constexpr int32_t attributesAllocation = 2;
constexpr int32_t attributesEightByteSize = 8;


// Null when the string table has no row for the id, which writeStringRecord turns into empty text.
const char* stringText(int32_t stringId) {
  DB& database = requireDatabase();
  const StringRecord* row = database.strings.getRow(stringId, false);
  return row == nullptr ? nullptr : row->body;
}

// Every sub-record goes through here: a segment is split before an object that could take it past the
// limit, `items` bounding the object's size in 8-byte units.
void beginSubRecord(SnapshotWriter& writer, int64_t items, int32_t tag) {
  writer.ensureSegmentRoom(items);
  writer.writeByte(tag);
}

}  // namespace

// Reference signatures such as 'L' or '[' fall to the default.
int32_t basicTypeOf(int32_t signatureChar) {
  switch (signatureChar) {
    case 'Z':
      return 4;
    case 'C':
      return 5;
    case 'F':
      return 6;
    case 'D':
      return 7;
    case 'B':
      return 8;
    case 'S':
      return 9;
    case 'I':
      return 10;
    case 'J':
      return 11;
    default:
      return 2;
  }
}

ObjectRecord allocationRecordOf(jlong tag) {
  ObjectRecord record;
  if (pureTagOf(tag) > 0 && objectEnumerator != nullptr) objectEnumerator->getRecord(tag, record);
  return record;
}

int32_t objectIndexOf(jlong tag, const ObjectRecord& record) {
  const int32_t low = pureTagOf(tag);
  // For example, a low half of 5 takes record.snapshotNumber, a low half of -7 gives 7, and 0
  // gives 0.
  if (low > 0) return record.snapshotNumber;
  return low < 0 ? -low : 0;
}

int32_t objectIndexOf(jlong tag) { return objectIndexOf(tag, allocationRecordOf(tag)); }

ObjectAttributes objectAttributesOf(jlong tag, int64_t size, const ObjectRecord& record) {
  ObjectAttributes attributes;
  attributes.size = size;
  // The generation is the high 32 bits of the tag: tag 0x0000000300000005 has generation 3 and low
  // half 5.
  attributes.generation = uint32_t(uint64_t(tag) >> 32);
  attributes.objectMapId = record.objectMapId;
  // Allocation data is written only when both the site and the thread are non-zero.
  attributes.hasAllocation = record.site != 0 && record.thread != 0;
  if (!attributes.hasAllocation) return attributes;
  attributes.thread = record.thread;
  attributes.allocationTime = record.allocationTime;
  // A negative site already holds a frame id in negated form. A positive site is a node of the
  // allocating thread's tree, resolved through the thread registry.
  if (record.site < 0) {
    attributes.frame = uint32_t(-record.site);
  } else {
    ThreadInfo* thread = threadRegistry().threadsBySequence.get(int32_t(record.thread));
    attributes.frame = thread == nullptr ? 0 : uint32_t(thread->getFrameId(record.site));
  }
  return attributes;
}

void writeObjectAttributes(SnapshotWriter& writer, const ObjectAttributes& attributes) {
  int32_t flags = attributesAlways;
  // For example, size 0x80000000 sets flag 8 and is written as a long.
  const bool eightByteSize = attributes.size > largestFourByteSize;
  if (eightByteSize) flags |= attributesEightByteSize;
  if (attributes.objectMapId != 0) flags |= attributesObjectMapId;
  if (attributes.hasAllocation) flags |= attributesAllocation;
  writer.writeByte(flags);
  if (eightByteSize) {
    writer.writeLong(attributes.size);
  } else {
    // A negative size stays in the 4-byte form. The warning also shows the unsigned 32-bit value
    // that the written int reads as.
    if (attributes.size < 0) {
      YString line("warning: negative size ");
      line.appendLong(attributes.size);
      line.append(" (as unsigned int: ");
      line.appendLong(uint32_t(attributes.size));
      line.append(")");
      logMessage(line);
    }
    writer.writeInt(int32_t(attributes.size));
  }
  // The field order is fixed: flags, size, generation, map id, then thread, frame and time. A
  // reader can only skip the optional fields by looking at the flags.
  writer.writeInt(int32_t(attributes.generation));
  if (attributes.objectMapId != 0) writer.writeInt(int32_t(attributes.objectMapId));
  if (attributes.hasAllocation) {
    writer.writeInt(int32_t(attributes.thread));
    writer.writeInt(int32_t(attributes.frame));
    writer.writeLong(int64_t(attributes.allocationTime));
  }
}

void writeStringRecord(SnapshotWriter& writer, int32_t stringId, const char* text) {
  const YString bytes(text == nullptr ? "" : text);
  writer.writeByte(stringRecordTag);
  // The timestamp is 0, and the body length is the id plus the text bytes: "abc" gives 4 + 3 = 7.
  writer.writeInt(0);
  writer.writeInt(4 + bytes.length);
  writer.writeId(stringId);
  for (int32_t i = 0; i < bytes.length; i++) writer.writeByte(bytes.data[i]);
}

void writeLoadClassRecord(SnapshotWriter& writer, int32_t classSerial, int32_t classId, int32_t nameId) {
  writer.writeByte(loadClassRecordTag);
  writer.writeInt(0);
  // The body is 16 bytes: serial, class id, a zero stack-trace serial and the name id, each 4
  // bytes.
  writer.writeInt(16);
  writer.writeInt(classSerial);
  writer.writeId(classId);
  writer.writeInt(0);
  writer.writeId(nameId);
}

void writeNameRecords(SnapshotWriter& writer, const ClassInfoTable& classes) {
  for (int32_t c = 0; c < classes.count(); c++) {
    const _ClassInfo& info = classes.infoAt(c);
    // Only fields from firstOwnField on get a name record here.
    for (int32_t f = info.firstOwnField; f < info.fieldCount(); f++) {
      const int32_t nameId = int32_t(info.fields[f]->nameId);
      writeStringRecord(writer, nameId, stringText(nameId));
    }
    writeStringRecord(writer, int32_t(info.nameId), stringText(int32_t(info.nameId)));
  }
  for (int32_t c = 0; c < classes.count(); c++) {
    // Serials run with table order, so the third class gets serial 3.
    writeLoadClassRecord(writer, c + 1, objectIndexOf(classes.tagAt(c)), int32_t(classes.infoAt(c).nameId));
  }
}

void writeClassDump(SnapshotWriter& writer, _ClassInfo& info, int32_t classId, int32_t superClassId,
                    const ObjectAttributes& attributes) {
  int32_t ownStatics = 0;
  int32_t ownInstanceFields = 0;
  for (int32_t f = info.firstOwnField; f < info.fieldCount(); f++) {
    if (info.fields[f]->isStatic()) {
      ownStatics++;
    } else {
      ownInstanceFields++;
    }
  }
  // Room is counted in 8-byte units, three per static entry and two per instance-field entry. For
  // example, 2 statics and 5 fields reserve 16.
  beginSubRecord(writer, 3 * int64_t(ownStatics) + 2 * int64_t(ownInstanceFields), classDumpTag);
  writeObjectAttributes(writer, attributes);
  writer.writeId(classId);
  writer.writeInt(0);
  writer.writeId(superClassId);
  // The loader, signers and protection-domain ids are written as zero ids. Their positions are
  // kept so the value passes can patch them later.
  info.classLoaderPosition = uint64_t(writer.getPosition());
  writer.writeId(0);
  info.signersPosition = uint64_t(writer.getPosition());
  writer.writeId(0);
  info.protectionDomainPosition = uint64_t(writer.getPosition());
  writer.writeId(0);
  // Two more zero ids fill the layout's remaining id slots.
  writer.writeId(0);
  writer.writeId(0);
  writer.writeInt(info.instanceBlockSize);
  // The constant-pool count is 0 here. Constant-pool references travel in the class reference
  // record as kind 9 instead.
  writer.writeShort(0);
  writer.writeShort(ownStatics);
  info.staticEntriesPosition = uint64_t(writer.getPosition());
  // Fields are written in descending index order, from the last one down to firstOwnField.
  for (int32_t f = info.fieldCount() - 1; f >= info.firstOwnField; f--) {
    const _FieldInfo& field = *info.fields[f];
    if (!field.isStatic()) continue;
    writer.writeId(field.nameId);
    writer.writeByte(basicTypeOf(field.signatureChar));
    // Every static value is a zero placeholder. A reference static takes the width of 'I', the
    // same as a 4-byte id.
    writer.writePrimitiveValue(0, field.isPrimitive() ? char(field.signatureChar) : 'I');
  }
  writer.writeShort(ownInstanceFields);
  for (int32_t f = info.fieldCount() - 1; f >= info.firstOwnField; f--) {
    const _FieldInfo& field = *info.fields[f];
    if (field.isStatic()) continue;
    writer.writeId(field.nameId);
    writer.writeByte(basicTypeOf(field.signatureChar));
    // The modifiers here are an extension of the instance-field entry.
    writer.writeInt(int32_t(field.modifiers));
  }
}

void writeClassDumps(SnapshotWriter& writer, const ClassInfoTable& classes) {
  for (int32_t c = 0; c < classes.count(); c++) {
    const jlong tag = classes.tagAt(c);
    _ClassInfo& info = classes.infoAt(c);
    // The record is fetched once and serves both the index and the attributes.
    const ObjectRecord record = allocationRecordOf(tag);
    // A zero superclassTag gives superclass id 0 without a lookup.
    const int32_t superClassId = info.superclassTag == 0 ? 0 : objectIndexOf(info.superclassTag);
    writeClassDump(writer, info, objectIndexOf(tag, record), superClassId,
                   objectAttributesOf(tag, info.objectSize, record));
  }
}

int64_t beginInstanceDump(SnapshotWriter& writer, int32_t objectId, int32_t classId, int32_t blockSize,
                          const ObjectAttributes& attributes) {
  beginSubRecord(writer, blockSize, instanceDumpTag);
  writeObjectAttributes(writer, attributes);
  writer.writeId(objectId);
  writer.writeInt(0);
  writer.writeId(classId);
  writer.writeInt(blockSize);
  // The returned position is the start of the field block, and the caller must then write exactly
  // blockSize bytes.
  return writer.getPosition();
}

int64_t writeInstanceDump(SnapshotWriter& writer, int32_t objectId, int32_t classId, int32_t blockSize,
                          const ObjectAttributes& attributes) {
  const int64_t blockPosition = beginInstanceDump(writer, objectId, classId, blockSize, attributes);
  writer.writeZeros(blockSize);
  return blockPosition;
}

int64_t writeObjectArrayDump(SnapshotWriter& writer, int32_t arrayId, int32_t arrayClassId, int32_t length,
                             const ObjectAttributes& attributes) {
  beginSubRecord(writer, length, objectArrayDumpTag);
  writeObjectAttributes(writer, attributes);
  writer.writeId(arrayId);
  writer.writeInt(0);
  writer.writeInt(length);
  writer.writeId(arrayClassId);
  const int64_t elementsPosition = writer.getPosition();
  // Elements are zero ids, length times idSize bytes: length 3 with 4-byte ids gives 12 bytes.
  writer.writeZeros(int64_t(length) * writer.idSize());
  return elementsPosition;
}

namespace {

bool writePrimitiveArrayRecord(SnapshotWriter& writer, bool segmented, int32_t arrayId,
                               const ObjectAttributes& attributes, char signature, int32_t count,
                               const void* elements) {
  // A type with no width writes nothing at all, not even the tag, so the stream stays aligned to
  // whole records.
  if (getPrimitiveTypeSize(signature) < 0) {
    YString line("warning: w_p_a: bad type: ");
    line.appendLong(signature);
    line.append(" objectIndex: ");
    line.appendLong(arrayId);
    logMessage(line);
    return false;
  }
  // The unsegmented variant skips the room check because no segment is open to split.
  if (segmented) writer.ensureSegmentRoom(count);
  writer.writeByte(primitiveArrayDumpTag);
  writeObjectAttributes(writer, attributes);
  writer.writeId(arrayId);
  writer.writeInt(0);
  writer.writeInt(count);
  writer.writeByte(basicTypeOf(signature));
  writer.writePrimitiveArray(elements, signature, count);
  return true;
}

}  // namespace

bool writePrimitiveArrayDump(SnapshotWriter& writer, int32_t arrayId, const ObjectAttributes& attributes,
                             char signature, int32_t count, const void* elements) {
  return writePrimitiveArrayRecord(writer, true, arrayId, attributes, signature, count, elements);
}

bool writeUnsegmentedPrimitiveArrayDump(SnapshotWriter& writer, int32_t arrayId, const ObjectAttributes& attributes,
                                        char signature, int32_t count, const void* elements) {
  return writePrimitiveArrayRecord(writer, false, arrayId, attributes, signature, count, elements);
}

// A root is small, but the segment it lands in must still not pass the limit: a length capped at the
// limit would no longer say where the segment ends.
void writeRootRecord(SnapshotWriter& writer, const RootRecord& root) {
  // Zero items: only the fixed-size body has to fit.
  beginSubRecord(writer, 0, rootRecordTag);
  writer.writeId(root.objectId);
  writer.writeInt(root.kindNameId);
  writer.writeInt(root.thread);
  writer.writeId(root.threadObjectId);
  writer.writeInt(root.frame);
  writer.writeInt(root.localNameId);
}

void writeHeapDumpEnd(SnapshotWriter& writer) {
  // An end marker is a segment with nothing between its begin and end.
  writer.beginSegment(heapDumpEndTag);
  writer.endSegment();
}

void writeClassReferenceRecord(SnapshotWriter& writer, const ClassInfoTable& classes) {
  writer.beginSegment(agentRecordTag);
  for (int32_t c = 0; c < classes.count(); c++) {
    const _ClassInfo& info = classes.infoAt(c);
    const int32_t classId = objectIndexOf(classes.tagAt(c));
    // constantPoolIndices and constantPoolObjects are read in parallel, up to the size of
    // constantPoolObjects.
    const int32_t references = info.constantPoolObjects.size;
    if (references > 0) {
      writer.writeByte(constantPoolReferencesKind);
      writer.writeId(classId);
      writer.writeInt(references);
      for (int32_t r = 0; r < references; r++) {
        writer.writeInt(info.constantPoolIndices[r]);
        writer.writeId(info.constantPoolObjects[r]);
      }
    }
    const int32_t interfaces = info.interfaceTags.size;
    if (interfaces > 0) {
      writer.writeByte(implementedInterfacesKind);
      writer.writeId(classId);
      writer.writeInt(interfaces);
      // Interface ids come from their tags through the same mapping as class ids.
      for (int32_t i = 0; i < interfaces; i++) writer.writeId(objectIndexOf(info.interfaceTags[i]));
    }
  }
  writer.endSegment();
}
