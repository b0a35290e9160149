#pragma once

#include <cstdint>

#include "agent/support/YString.h"
#include "agent/support/YVector.h"
#include "agent/support/ZipReader.h"

// Whole entries of an archive opened with the ZIP reader.

// The index of the entry named `name` (UTF-8), or -1.
int32_t findZipEntry(ZipHandle* archive, const YString& name);
// Appends the uncompressed bytes of entry `index`, read in chunks of 1024 bytes: the reader fills whole
// chunks while more follow, and the last one holds what is left of the entry's size. False, with the
// vector in an unknown state, when the entry cannot be read whole or is larger than `sizeLimit`.
bool unzipWholeEntry(ZipHandle* archive, int32_t index, int64_t sizeLimit, YVector<uint8_t>& bytes);
