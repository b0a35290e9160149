/*
 * Parses and checks the text patterns that name classes, methods and types, and turns JVM type
 * descriptors into Java names or slot counts. parseMethodPattern splits
 * "<class>:<method>(<params>) <return>" into MethodPatternParts and returns an error text, or an
 * empty one on success; it uses splitAnnotation for the optional "@" prefixes, the isValid* checks
 * for each part and parseParameters for the list. On the descriptor side, typeDescriptorEnd finds
 * where one type descriptor ends, and appendTypeName, methodDescriptorToParameterList and
 * readDescriptorSlots build on it.
 */
#include "agent/classfile/SignatureUtil.h"

#include <cstring>

#include "agent/support/FatalError.h"
#include "agent/support/YVector.h"

namespace {

const char syntaxError[] = "invalid pattern syntax, must be <class>:<method>(<params>)";
const char classAnnotationSyntaxError[] =
    "class pattern with annotation is invalid, must be: @<annotation pattern> <class pattern>";
const char methodAnnotationSyntaxError[] =
    "method pattern with annotation is invalid, must be: @<annotation pattern> <method pattern>";

YString withSuffix(const char* message, const YString& suffix) { return YString(message) + suffix; }

// Scans from the end, so the last match is found; -1 when the character is absent.
int32_t lastIndexOf(const char* text, int32_t length, char c) {
  for (int32_t i = length - 1; i >= 0; i--) {
    if (text[i] == c) return i;
  }
  return -1;
}

// Splits a trimmed "@<annotation> <name>" at its last blank; a part without "@" is all name. Refused: no
// blank, the blank right after the "@", and an annotation of blanks alone, which would match everything
// in silence.
bool splitAnnotation(const YString& part, YString& annotation, YString& name) {
  if (part.length == 0 || part.data[0] != '@') {
    name = part;
    return true;
  }
  const int32_t blank = lastIndexOf(part.data, part.length, ' ');
  // Since the part starts with "@", -1 means there is no blank and 1 means the blank directly
  // follows the "@". For "@Foo com.x.A" the blank is at 4, the annotation is "Foo" and the name is
  // "com.x.A".
  if (blank < 2) return false;
  annotation = part.substring(1, blank).trim();
  if (annotation.length == 0) return false;
  name = part.substringFrom(blank + 1);
  return true;
}

bool isIdentifierCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Every byte from 0x80 up passes, so a UTF-8 encoded non-ASCII name is accepted byte by byte;
  // digits are left to the caller because they may not lead.
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '$' || byte == '_' || byte >= 0x80;
}

// A method name or one part of a dotted class name, read where it lies.
bool isValidNamePattern(const char* text, int32_t length, bool wildcards) {
  if (length == 0) return false;
  for (int32_t i = 0; i < length; i++) {
    const char c = text[i];
    // A digit is refused only in first place: "a1" passes and "1a" fails. With wildcards on, "*"
    // may stand anywhere, the first place included.
    const bool allowed = isIdentifierCharacter(c) || (wildcards && c == '*') || (i > 0 && c >= '0' && c <= '9');
    if (!allowed) return false;
  }
  return true;
}

// The parameter patterns between the parentheses, or the error for the first one refused.
YString parseParameters(const YString& text, YString& parameterList) {
  YVector<YString> pieces;
  int32_t start = 0;
  // The loop runs to i == length so that the last piece is closed too; empty pieces are dropped,
  // so "int,,long" gives the two pieces "int" and "long".
  for (int32_t i = 0; i <= text.length; i++) {
    if (i < text.length && text.data[i] != ',') continue;
    if (i > start) pieces.add(text.substring(start, i));
    start = i + 1;
  }
  YString list("(");
  // No pieces, or a single blank one, gives "()"; "int, String" gives "(int, java.lang.String)".
  const bool none = pieces.size == 0 || (pieces.size == 1 && pieces[0].trim().length == 0);
  for (int32_t i = 0; !none && i < pieces.size; i++) {
    YString piece = pieces[i].trim();
    if (!isValidTypePattern(piece)) return withSuffix("parameter pattern is invalid: ", piece);
    expandCommonTypeName(&piece);
    if (i > 0) list.append(", ");
    list.append(piece);
  }
  list.append(")");
  parameterList = list;
  return YString();
}

const char* primitiveTypeName(char letter) {
  switch (letter) {
    case 'B': return "byte";
    case 'C': return "char";
    case 'D': return "double";
    case 'F': return "float";
    case 'I': return "int";
    case 'J': return "long";
    case 'S': return "short";
    case 'Z': return "boolean";
    case 'V': return "void";
    default: return nullptr;
  }
}

void appendDotted(YString& target, const char* text, int32_t length) { target.appendReplacing(text, length, '/', '.'); }

// Appends the Java name of the type descriptor.
void appendTypeName(YString& name, const char* text, int32_t length) {
  int32_t dimensions = 0;
  while (dimensions < length && text[dimensions] == '[') dimensions++;
  const char* element = text + dimensions;
  const int32_t elementLength = length - dimensions;
  // Only a lone letter names a primitive; "II" or "" fall through to the other cases.
  const char* primitive = elementLength == 1 ? primitiveTypeName(element[0]) : nullptr;
  if (primitive != nullptr) {
    name.append(primitive);
  } else if (elementLength >= 2 && element[0] == 'L' && element[elementLength - 1] == ';') {
    appendDotted(name, element + 1, elementLength - 2);
  } else {
    appendDotted(name, element, elementLength);
  }
  for (int32_t i = 0; i < dimensions; i++) name.append("[]");
}

YString typeName(const char* text, int32_t length) {
  YString name;
  appendTypeName(name, text, length);
  return name;
}

int32_t checkedLength(const char* descriptor, int32_t line) {
  if (descriptor == nullptr) assertionFailed("assertion failed: value is NULL", "SignatureUtil", line);
  // The length comes from strlen, so the descriptor must end in a zero byte.
  return int32_t(std::strlen(descriptor));
}

// Whether the class name of a descriptor is segments between slashes, none of them empty or holding "."
// or "[".
bool isLegalClassName(const char* name, int32_t length) {
  if (length == 0 || name[0] == '/' || name[length - 1] == '/') return false;
  for (int32_t i = 0; i < length; i++) {
    // Reading name[i + 1] stays inside the name, because a "/" in the last place was refused
    // above.
    if (name[i] == '.' || name[i] == '[' || (name[i] == '/' && name[i + 1] == '/')) return false;
  }
  return true;
}

// The slots of the type whose descriptor starts at `at` (before `end`), which it moves past the type;
// -1 for no type.
int32_t typeSlots(const uint8_t*& at, const uint8_t* end) {
  const char* const text = reinterpret_cast<const char*>(at);
  int32_t element = 0;
  // The result is the index just past the type in `text`; for "Ljava/lang/String;" it is 18, with
  // element 0 and a class name of 16 bytes between the "L" and the ";".
  const int32_t length = typeDescriptorEnd(text, 0, int32_t(end - at), &element);
  if (length < 0) return -1;
  if (text[element] == 'L' && !isLegalClassName(text + element + 1, length - element - 2)) return -1;
  at += length;
  // The first byte decides, so an array of long or double counts 1 slot, as every reference does.
  return text[0] == 'J' || text[0] == 'D' ? 2 : 1;
}

}  // namespace

YString parseMethodPattern(const YString& pattern, MethodPatternParts& parts) {
  // The parts are reset first, so a refused pattern leaves none of an earlier pattern's parts
  // behind.
  parts = MethodPatternParts();
  const int32_t colon = pattern.indexOf(":");
  const int32_t open = pattern.indexOf("(");
  const int32_t close = pattern.indexOf(")");
  // Only the first ":", "(" and ")" count, and they must come in that order: "a(b):c" is refused.
  if (colon < 0 || open < 0 || close < 0 || colon > open || open > close) return YString(syntaxError);

  if (!splitAnnotation(pattern.substring(0, colon).trim(), parts.classAnnotationPattern, parts.classPattern)) {
    return YString(classAnnotationSyntaxError);
  }
  if (!isValidClassNamePattern(parts.classPattern, true)) {
    return withSuffix("class name pattern is invalid: ", parts.classPattern);
  }
  if (parts.classAnnotationPattern.length > 0 && !isValidClassNamePattern(parts.classAnnotationPattern, true)) {
    return withSuffix("class annotation pattern is invalid: ", parts.classAnnotationPattern);
  }

  if (!splitAnnotation(pattern.substring(colon + 1, open).trim(), parts.methodAnnotationPattern,
                       parts.methodPattern)) {
    return YString(methodAnnotationSyntaxError);
  }
  const YString& method = parts.methodPattern;
  // "<init>" and "<clinit>" are accepted by name, although "<" is not a name character.
  if (!isValidMethodNamePattern(method, true) && !method.equals("<init>") && !method.equals("<clinit>")) {
    return withSuffix("method name pattern is invalid: ", method);
  }
  if (parts.methodAnnotationPattern.length > 0 && !isValidClassNamePattern(parts.methodAnnotationPattern, true)) {
    return withSuffix("method annotation pattern is invalid: ", parts.methodAnnotationPattern);
  }

  // Everything after the first ")" is the return type, so a second ")" is refused there rather than
  // skipped together with what stands before it.
  parts.returnTypePattern = pattern.substringFrom(close + 1).trim();
  // An empty return type stands for any return type.
  if (parts.returnTypePattern.length == 0) {
    parts.returnTypePattern = YString("*");
  } else {
    if (!isValidTypePattern(parts.returnTypePattern)) {
      return withSuffix("return type pattern is invalid: ", parts.returnTypePattern);
    }
    expandCommonTypeName(&parts.returnTypePattern);
  }

  // The parameter list's own error, or the empty success text, is the result of the whole parse.
  return parseParameters(pattern.substring(open + 1, close), parts.parameterListPattern);
}

bool isValidMethodNamePattern(const YString& text, bool wildcards) {
  return isValidNamePattern(text.data, text.length, wildcards);
}

bool isValidClassNamePattern(const YString& text, bool wildcards) {
  // These checks come first so that no segment the loop below checks can be empty.
  if (text.length == 0 || text.data[0] == '.' || text.data[text.length - 1] == '.' || text.contains("..")) {
    return false;
  }
  int32_t start = 0;
  for (int32_t i = 0; i <= text.length; i++) {
    if (i < text.length && text.data[i] != '.') continue;
    if (!isValidNamePattern(text.data + start, i - start, wildcards)) return false;
    start = i + 1;
  }
  return true;
}

bool isValidTypePattern(const YString& text) {
  int32_t bracket = 0;
  while (bracket < text.length && text.data[bracket] != '[' && text.data[bracket] != ']') bracket++;
  if (bracket == text.length) return isValidClassNamePattern(text, true);
  if (!isValidClassNamePattern(text.substring(0, bracket), true)) return false;
  const YString brackets = text.substringFrom(bracket);
  // The brackets must alternate, opening first and closing last: "[]", "[][]" and "[*]" pass,
  // while "[", "]]" and "[[]]" are refused.
  if (brackets.data[0] == ']' || brackets.data[brackets.length - 1] == '[') return false;
  if (brackets.contains("[[") || brackets.contains("]]")) return false;
  for (int32_t i = 0; i < brackets.length; i++) {
    const char c = brackets.data[i];
    if (c != '[' && c != ']' && c != '*') return false;
  }
  return true;
}

void expandCommonTypeName(YString* text) {
  if (text == nullptr) assertionFailed("assertion failed: value is NULL", "SignatureUtil", __LINE__);
  static const char* const expansions[][2] = {
      {"String", "java.lang.String"}, {"String[]", "java.lang.String[]"}, {"Object", "java.lang.Object"},
      {"Object[]", "java.lang.Object[]"}, {"Class", "java.lang.Class"},
  };
  for (const auto& expansion : expansions) {
    // Only an exact match expands: "String" becomes "java.lang.String", and "Strings" or
    // "java.lang.String" stay as they are.
    if (text->equals(expansion[0])) {
      text->assign(expansion[1]);
      return;
    }
  }
}

YString descriptorToJavaTypeName(const char* descriptor) {
  return typeName(descriptor, checkedLength(descriptor, __LINE__));
}

YString methodDescriptorToReturnTypeName(const char* descriptor) {
  const int32_t length = checkedLength(descriptor, __LINE__);
  const int32_t close = lastIndexOf(descriptor, length, ')');
  // No ")" at all gives -1, which is also taken as "void"; "(I)J" gives close 2 and the name
  // "long".
  if (close < 1) return YString("void");
  return typeName(descriptor + close + 1, length - close - 1);
}

YString methodDescriptorToParameterList(const char* descriptor) {
  YString list;
  methodDescriptorToParameterList(descriptor, list);
  return list;
}

void methodDescriptorToParameterList(const char* descriptor, YString& list) {
  const int32_t close = lastIndexOf(descriptor, checkedLength(descriptor, __LINE__), ')');
  list.clear();
  list.append('(');
  // "(ILjava/lang/String;)V" becomes "(int, java.lang.String)"; only the types before the last ")"
  // are read.
  for (int32_t start = 1; start < close;) {
    if (start > 1) list.append(", ");
    const int32_t end = typeDescriptorEnd(descriptor, start, close);
    // A type that does not parse, "V" included, ends the walk: the rest up to the ")" is appended
    // with its slashes turned to dots.
    if (end < 0) {
      appendDotted(list, descriptor + start, close - start);
      break;
    }
    appendTypeName(list, descriptor + start, end - start);
    start = end;
  }
  list.append(')');
}

void descriptorToJavaTypeName(const char* descriptor, YString& name) {
  const int32_t length = checkedLength(descriptor, __LINE__);
  name.clear();
  appendTypeName(name, descriptor, length);
}

bool readDescriptorSlots(const uint8_t* descriptor, int32_t length, bool method, DescriptorSlots& slots) {
  const uint8_t* const end = descriptor + length;
  slots = DescriptorSlots();
  if (method) {
    // The first byte must be "(", and the increment moves past it.
    if (descriptor >= end || *descriptor++ != '(') return false;
    while (descriptor < end && *descriptor != ')') {
      const int32_t type = typeSlots(descriptor, end);
      if (type < 0) return false;
      slots.arguments += type;
    }
    // Arguments that run to the end with no ")" are refused; otherwise the increment steps past
    // the ")".
    if (descriptor++ >= end) return false;
    // A void result leaves result at 0 and passes only when "V" is the last byte: "(JI)V" gives 3
    // argument slots.
    if (descriptor < end && *descriptor == 'V') return descriptor + 1 == end;
  }
  slots.result = typeSlots(descriptor, end);
  // The result type must use up every remaining byte: "(I)J" gives result 2, while "(I)JX" is
  // refused.
  return slots.result > 0 && descriptor == end;
}

int32_t typeDescriptorEnd(const char* descriptor, int32_t start, int32_t limit, int32_t* element) {
  // Returns the index just past the type, or -1 when no whole type fits before the limit; "[[I"
  // from 0 sets element to 2 and returns 3.
  int32_t i = start;
  while (i < limit && descriptor[i] == '[') i++;
  if (element != nullptr) *element = i;
  if (i == limit) return -1;
  if (descriptor[i] == 'L') {
    // The search for ";" is bounded by the limit, so it never reads past it; the class name itself
    // is not checked here.
    const void* semicolon = std::memchr(descriptor + i, ';', size_t(limit - i));
    return semicolon == nullptr ? -1 : int32_t(static_cast<const char*>(semicolon) - descriptor) + 1;
  }
  // "V" is refused here even though it has a name, so a void is never taken for an argument or
  // field type.
  return descriptor[i] != 'V' && primitiveTypeName(descriptor[i]) != nullptr ? i + 1 : -1;
}
