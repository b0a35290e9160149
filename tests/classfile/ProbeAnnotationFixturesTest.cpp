// The annotation readers on class files that javac compiled from tests/classfile/fixtures: probe
// classes and callbacks carrying the probe annotations, and beans whose javax.ejb annotations stand after
// (or only inside) annotations full of nested values. The build compiles the fixtures and names their
// directory in TALLYSCOPE_PROBE_FIXTURES.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/classfile/AnnotationReaders.h"
#include "agent/classfile/AttributeInfoReader.h"
#include "agent/classfile/SimpleAttributes.h"
#include "tests/classfile/ClassStructure.h"
#include "tests/classfile/CorpusFiles.h"

namespace {

// One compiled fixture class: its bytes, its layout, and the attributes of the class and of each method
// read with the agent's reader (all but the Code attributes, which the annotation readers never see).
class Fixture {
 public:
  // Each step either fills the fixture or records a failure and returns early, leaving it empty;
  // later method() lookups then fail instead of crashing, and named() throws.
  explicit Fixture(const std::string& relativePath) {
    const char* directory = std::getenv("TALLYSCOPE_PROBE_FIXTURES");
    if (directory == nullptr) {
      ADD_FAILURE() << "TALLYSCOPE_PROBE_FIXTURES is not set";
      return;
    }
    bytes = readClassFile(std::string(directory) + "/" + relativePath);
    // readClassFile is taken to give an empty vector when the file cannot be read, so a size of 0
    // is the missing-file case.
    if (bytes.size == 0) {
      ADD_FAILURE() << "no class file " << relativePath << " in " << directory;
      return;
    }
    readClassStructure(bytes, structure);
    readAll(structure.attributes, AttributeOwner::classFile, classAttributes);
    for (const MemberSpans& method : structure.methods) {
      // The key is the name joined directly to the descriptor, so "plain" with "()V" becomes
      // "plain()V", the form the tests pass to method(). Holding each Attributes through a
      // unique_ptr means growing the vector moves only the pointer, never an Attributes whose
      // destructor deletes its elements.
      methods.emplace_back(method.name + method.descriptor, std::make_unique<Attributes>());
      readAll(method.attributes, AttributeOwner::method, *methods.back().second);
    }
  }

  // Owns the AttributeInfo objects created by the reader and deletes them when the fixture goes
  // away.
  struct Attributes {
    YVector<AttributeInfo*> list;
    ~Attributes() { list.deleteElements(); }
  };

  const ConstantPool& pool() const { return structure.pool; }
  const YVector<AttributeInfo*>& classLevel() const { return classAttributes.list; }

  // Linear search over the name-plus-descriptor keys. On a miss it records a failure and returns
  // the class-level list, so the caller still gets a valid reference and the test goes on.
  const YVector<AttributeInfo*>& method(const std::string& nameAndDescriptor) const {
    for (const auto& [key, attributes] : methods) {
      if (key == nameAndDescriptor) return attributes->list;
    }
    ADD_FAILURE() << "no method " << nameAndDescriptor;
    return classAttributes.list;
  }

  // The one attribute of that name in the list, which must be of class T.
  template <class T>
  const T& named(const YVector<AttributeInfo*>& list, const char* name) const {
    // Every entry with that name is visited: a second one triggers a non-fatal expectation, and
    // found ends up as the last match.
    const AttributeInfo* found = nullptr;
    for (int32_t i = 0; i < list.size; i++) {
      if (!list[i]->hasName(structure.pool, YString(name))) continue;
      EXPECT_EQ(found, nullptr) << "more than one " << name;
      found = list[i];
    }
    // A reference cannot be returned for an absent or wrongly typed attribute, so that case
    // throws; gtest reports the uncaught exception as a failure of the test.
    const T* typed = dynamic_cast<const T*>(found);
    if (typed == nullptr) throw std::runtime_error(std::string("no ") + name + " of the expected class");
    return *typed;
  }

 private:
  void readAll(const std::vector<AttributeSpan>& spans, AttributeOwner owner, Attributes& out) {
    for (const AttributeSpan& span : spans) {
      if (span.name == "Code") continue;
      const YVector<uint8_t> attributeBytes(bytes.data + span.start, span.length);
      DataInput in(attributeBytes);
      // No ClassFile model is passed, since Code attributes, the only ones that would need it, are
      // skipped above.
      out.list.add(AttributeInfoReader::read(in, structure.pool, nullptr, owner));
      // The slice holds exactly one attribute, so a position short of its length means the reader
      // consumed too few bytes.
      EXPECT_EQ(in.getPosition(), span.length);
    }
  }

  YVector<uint8_t> bytes;
  ClassStructure structure;
  Attributes classAttributes;
  std::vector<std::pair<std::string, std::unique_ptr<Attributes>>> methods;
};

std::vector<std::string> strings(const YVector<YString>& texts) {
  std::vector<std::string> result;
  // Uses the stored length rather than a terminator to build each std::string.
  for (int32_t i = 0; i < texts.size; i++) result.emplace_back(texts[i].data, size_t(texts[i].length));
  return result;
}

// A plain copy of the fields of a CallbackParameter, so whole vectors can be compared with
// EXPECT_EQ and mismatches printed through operator<< below.
struct Parameter {
  std::string type;
  int32_t kind;
  int32_t index;
  bool out;
  bool operator==(const Parameter& o) const {
    return type == o.type && kind == o.kind && index == o.index && out == o.out;
  }
};

std::ostream& operator<<(std::ostream& stream, const Parameter& p) {
  return stream << "{" << p.type << " kind " << p.kind << " index " << p.index << (p.out ? " out}" : "}");
}

// The argument types come from the caller, not from the method's descriptor, so a test can pass
// fewer or other types than the method declares.
std::vector<Parameter> parametersOf(const Fixture& fixture, const std::string& method,
                                    const std::vector<const char*>& argumentTypes) {
  YVector<YString> types;
  for (const char* type : argumentTypes) types.add(YString(type));
  YVector<CallbackParameter> parameters;
  const auto& attribute =
      fixture.named<ParameterAnnotationsAttribute>(fixture.method(method), "RuntimeInvisibleParameterAnnotations");
  readProbeParameterAnnotations(attribute, fixture.pool(), types, &parameters);
  std::vector<Parameter> result;
  for (int32_t i = 0; i < parameters.size; i++) {
    const CallbackParameter& p = parameters[i];
    result.push_back({std::string(p.type.data, size_t(p.type.length)), p.kind, p.index, p.out});
  }
  return result;
}

TEST(ProbeAnnotationFixtures, AProbeClassGivesItsPatternsInstanceOfAndFlags) {
  const Fixture probe("com/brantel/probes/MapProbe.class");
  YVector<YString> patterns, retransform;
  YString instanceOf;
  bool discard = false;
  const auto& annotations = probe.named<AnnotationsAttribute>(probe.classLevel(), "RuntimeInvisibleAnnotations");
  // Fills the patterns, the instanceOf type, the retransform classes and the discard flag from the
  // class-level annotations.
  readProbeAnnotations(annotations, probe.pool(), patterns, instanceOf, retransform, discard);
  EXPECT_EQ(strings(patterns), (std::vector<std::string>{"java.util.HashMap:put(*)",
                                                         "java.util.TreeMap:get(java.lang.Object) java.lang.Object"}));
  // As the expectations show, instanceOf comes back in internal form with slashes, while the
  // retransform classes keep their dots.
  EXPECT_STREQ(instanceOf.data, "java/util/Map");
  EXPECT_EQ(strings(retransform), (std::vector<std::string>{"java.util.AbstractMap", "java.util.SortedMap"}));
  EXPECT_TRUE(discard);
}

TEST(ProbeAnnotationFixtures, EmptyArraysGiveNothing) {
  const Fixture probe("com/brantel/probes/EmptyProbe.class");
  YVector<YString> patterns, retransform;
  // Preset so the test can see that the reader leaves instanceOf untouched when the annotation
  // gives no type.
  YString instanceOf("unchanged");
  bool discard = false;
  const auto& annotations = probe.named<AnnotationsAttribute>(probe.classLevel(), "RuntimeInvisibleAnnotations");
  readProbeAnnotations(annotations, probe.pool(), patterns, instanceOf, retransform, discard);
  EXPECT_EQ(patterns.size, 0);
  EXPECT_EQ(retransform.size, 0);
  EXPECT_STREQ(instanceOf.data, "unchanged");
  EXPECT_FALSE(discard);
}

TEST(ProbeAnnotationFixtures, CallbackParametersGetTheirKindsIndicesAndOutFlags) {
  const Fixture probe("com/brantel/probes/MapProbe.class");
  // An argument with no probe annotation, such as the int here, gets KIND_NONE. The index is -1
  // except where the annotation names an argument.
  EXPECT_EQ(parametersOf(probe, "onEnter(Ljava/lang/Object;Ljava/lang/Object;I[Ljava/lang/Object;)V",
                         {"Ljava/lang/Object;", "Ljava/lang/Object;", "I", "[Ljava/lang/Object;"}),
            (std::vector<Parameter>{
                {"Ljava/lang/Object;", CallbackParameter::KIND_THIS, -1, false},
                {"Ljava/lang/Object;", CallbackParameter::KIND_PARAM, 2, true},
                {"I", CallbackParameter::KIND_NONE, -1, false},
                {"[Ljava/lang/Object;", CallbackParameter::KIND_PARAMS, -1, false},
            }));
  EXPECT_EQ(parametersOf(probe,
                         "onExit(Ljava/lang/Object;Ljava/lang/String;Ljava/lang/Throwable;JJLjava/lang/String;"
                         "Ljava/lang/String;Ljava/lang/Class;Ljava/lang/Object;)V",
                         {"Ljava/lang/Object;", "Ljava/lang/String;", "Ljava/lang/Throwable;", "J", "J",
                          "Ljava/lang/String;", "Ljava/lang/String;", "Ljava/lang/Class;", "Ljava/lang/Object;"}),
            (std::vector<Parameter>{
                {"Ljava/lang/Object;", CallbackParameter::KIND_SEVERAL, -1, false},  // This and ReturnValue
                {"Ljava/lang/String;", CallbackParameter::KIND_METHOD_NAME, -1, false},
                {"Ljava/lang/Throwable;", CallbackParameter::KIND_THROWN_EXCEPTION, -1, false},
                {"J", CallbackParameter::KIND_ON_ENTER_RESULT, -1, false},
                {"J", CallbackParameter::KIND_METHOD_TIME_MS, -1, false},
                {"Ljava/lang/String;", CallbackParameter::KIND_METHOD_SIGNATURE, -1, false},
                {"Ljava/lang/String;", CallbackParameter::KIND_METHOD_PARAMETER_TYPES, -1, false},
                {"Ljava/lang/Class;", CallbackParameter::KIND_CLASS_REF, -1, false},
                {"Ljava/lang/Object;", CallbackParameter::KIND_SEVERAL, 1, false},  // Param(1), then ReturnValue
            }));
}

// javac lists no entry for the outer instance of an inner class's constructor: two entries for three
// arguments, typed by the first two.
TEST(ProbeAnnotationFixtures, FewerParameterEntriesThanArgumentsGiveOnlyThatMany) {
  const Fixture inner("com/brantel/probes/MapProbe$Inner.class");
  // Traced: three argument types but only two annotation entries, so the result has two elements.
  // The second is typed "I", the second argument, and unannotated.
  EXPECT_EQ(parametersOf(inner, "<init>(Lcom/brantel/probes/MapProbe;II)V",
                         {"Lcom/brantel/probes/MapProbe;", "I", "I"}),
            (std::vector<Parameter>{
                {"Lcom/brantel/probes/MapProbe;", CallbackParameter::KIND_PARAM, 1, false},
                {"I", CallbackParameter::KIND_NONE, -1, false},
            }));
}

TEST(ProbeAnnotationFixtures, EjbPatternsMatchVisibleAndInvisibleAnnotationsButNotNestedOnes) {
  const Fixture beans("annotated/Beans.class");
  const YString ejb("Ljavax/ejb/*");
  const YString stateless("Ljavax/ejb/Stateless;");
  // As the cases expect, the empty pattern matches every method, even plain()V.
  const YString none("");
  EXPECT_TRUE(hasAnnotationMatching(ejb, beans.classLevel(), beans.pool()));
  // nestedOnly()V shows that an annotation found only inside another annotation's values never
  // matches. The two AfterNested cases show that one standing after such values still does,
  // whether visible or invisible.
  const struct {
    const char* method;
    bool ejb;
    bool stateless;
  } cases[] = {
      {"visibleAfterNested()V", true, true},
      {"invisibleAfterNested()V", true, false},
      {"nestedOnly()V", false, false},
      {"plain()V", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A reference into the fixture, valid as long as beans lives.
    const YVector<AttributeInfo*>& attributes = beans.method(c.method);
    EXPECT_EQ(hasAnnotationMatching(ejb, attributes, beans.pool()), c.ejb);
    EXPECT_EQ(hasAnnotationMatching(stateless, attributes, beans.pool()), c.stateless);
    // Every method, plain()V included, is expected to match the empty pattern.
    EXPECT_TRUE(hasAnnotationMatching(none, attributes, beans.pool()));
  }
  // The fixture holds what it claims: the visible and the invisible case each use one attribute kind.
  beans.named<AnnotationsAttribute>(beans.method("visibleAfterNested()V"), "RuntimeVisibleAnnotations");
  // The returned references are discarded: each call serves only to make named() throw when the
  // attribute is absent or of another class.
  beans.named<AnnotationsAttribute>(beans.method("invisibleAfterNested()V"), "RuntimeInvisibleAnnotations");
}

}  // namespace
