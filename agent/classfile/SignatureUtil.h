#pragma once

#include <cstdint>

#include "agent/support/YString.h"

// Method patterns as users write them ("@<annotation> <class> : @<annotation> <method>(<params>) <return>"),
// and JVM descriptors and internal class names turned into Java source type names (int,
// java.lang.String, byte[][], (int, java.lang.String)). Stateless; safe on any thread.

// What a valid method pattern consists of, every text trimmed. The parameter list is always in
// parentheses with ", " between items; the return type is "*" when the pattern gives none; the
// annotation patterns are empty when there is none. Common type names are expanded.
struct MethodPatternParts {
  YString classPattern;
  YString methodPattern;
  YString parameterListPattern;
  YString returnTypePattern;
  YString classAnnotationPattern;
  YString methodAnnotationPattern;
};

// Empty when the pattern is valid, else the first error found. `parts` is cleared first and holds what
// was parsed before an error.
YString parseMethodPattern(const YString& pattern, MethodPatternParts& parts);

// Identifier characters are ASCII letters, "$", "_" and every byte of 0x80 and above; digits may follow
// the first character; "*" anywhere when wildcards are allowed.
bool isValidMethodNamePattern(const YString& text, bool wildcards);
// Method name patterns joined by single dots.
bool isValidClassNamePattern(const YString& text, bool wildcards);
// A class name pattern, optionally followed by brackets that may hold "*": int[], java.lang.String[*].
bool isValidTypePattern(const YString& text);
// String, String[], Object, Object[] and Class become their java.lang names; every other text stays.
void expandCommonTypeName(YString* text);

// A field descriptor ([[I, Ljava/lang/String;) or an internal class name (java/lang/Thread) as a Java
// type name (int[][], java.lang.String, java.lang.Thread). Other texts come back with "/" turned into ".".
YString descriptorToJavaTypeName(const char* descriptor);
// The same into `name`, which keeps its room: for loops that convert many descriptors.
void descriptorToJavaTypeName(const char* descriptor, YString& name);
// The return type's name; "void" when the descriptor has no ")" past its first character.
YString methodDescriptorToReturnTypeName(const char* descriptor);
// "(int, java.lang.String[], long)". A malformed parameter ends the walk: the rest of the parameter text
// is appended as it stands (with "/" turned into "."), so the result is always closed and never reaches
// past the last ")".
YString methodDescriptorToParameterList(const char* descriptor);
void methodDescriptorToParameterList(const char* descriptor, YString& list);

// The two walks of descriptors: one that finds where a type ends, for the readers of descriptors that the
// JVM or the check already took, and a strict one that judges them.

// Where the field type descriptor at `start` (before `limit`) ends: past its primitive letter (B, C, D,
// F, I, J, S or Z) or past the ";" of its class name, after any "["; -1 when none ends before `limit`.
// The class name itself is not looked at. With `element`, the position after the "[" goes there.
int32_t typeDescriptorEnd(const char* descriptor, int32_t start, int32_t limit, int32_t* element = nullptr);

// The operand-stack slots of a descriptor's types.
struct DescriptorSlots {
  int32_t arguments = 0;  // a method's arguments, 0 for a field
  int32_t result = 0;     // a field's type, or a method's result (0 for V)
};
// Reads a field descriptor (`method` false) or a method descriptor strictly: one type, or argument types
// in parentheses and a return type or V, and nothing more; class names of segments between slashes, none
// of them empty or holding "." or "[". False for any other text: what the editors cannot take apart.
bool readDescriptorSlots(const uint8_t* descriptor, int32_t length, bool method, DescriptorSlots& slots);
