#pragma once

#include <cstdint>

// What an attribute belongs to. The JVM reads an attribute by its name and by its owner, and skips as
// bytes one that it does not read there: a "Code" anywhere but among a method's attributes (among the
// class's, a field's, inside another Code), a "Record" anywhere but among the class's. The structural
// check and the model read attributes by the same rule, so that no attribute they take apart holds
// another of its kind, and however deep a class nests its attributes they need no more stack for it.
enum class AttributeOwner : uint8_t { classFile, field, method, code, recordComponent };
