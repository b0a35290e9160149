#pragma once

#include <cstdint>

#include "agent/support/YString.h"

// Whether the bytes are one class file laid out exactly as the format describes it, so that the model
// reads every byte of it and writes back what it read: a known constant-pool tag for every entry, each
// index that must name an entry naming one of the kind it needs, every Utf8 text legal modified UTF-8,
// the name of every attribute a Utf8 entry, every count and length covering exactly the bytes that follow,
// the attributes the model parses of the size their contents give and their offsets inside the code, and
// nothing after the class's last attribute. Attributes are read by their owner as the JVM reads them
// (AttributeOwner), so that the check needs no stack in proportion to how deep they nest; annotations,
// which nest for the JVM too, are followed as deep as compilers nest them, and a class whose annotations
// nest deeper is refused. When not, `problem` tells the first fault found.
bool isWellFormedClassFile(const uint8_t* data, int32_t length, YString& problem);
