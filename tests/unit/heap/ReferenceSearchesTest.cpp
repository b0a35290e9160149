/*
 * Checks the reference searches over an ObjectRefStorage built from plain slot lists, with marks
 * and sets held as vectors of 32-bit words that the searches see through ObjectMarks and ObjectSet
 * views. A table of cases on one small graph pins exact answers, including pre-set marks acting as
 * barriers and the complement that the retained-set searches give. A second table feeds indices
 * outside the storage or the bitset and expects a fatal error with the words past the bitset
 * untouched. A seeded random test compares every search to a breadth-first search over the same
 * lists, and the last test runs a ten-million chain and a million-wide fan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent/heap/ObjectRefStorage.h"
#include "agent/heap/ReferenceSearches.h"
#include "tests/support/FatalErrorOutput.h"
#include "tests/support/LogCapture.h"

namespace {

using Lists = std::vector<std::vector<int32_t>>;  // lists[u]: the slots of object u, 0 for an empty slot

// Object 0 gets no slots, so it holds no references; each object u from 1 gets exactly as many
// slots as its list, and slot j receives lists[u][j], so a 0 in the list stays an empty slot.
std::unique_ptr<ObjectRefStorage> storageOf(const Lists& lists) {
  auto references = std::make_unique<ObjectRefStorage>("r", int32_t(lists.size()));
  for (int32_t u = 1; u < int32_t(lists.size()); u++) {
    references->allocate(u, int32_t(lists[u].size()));
    for (int32_t j = 0; j < int32_t(lists[u].size()); j++) references->setRef(u, lists[u][j], j);
  }
  return references;
}

using Bits = std::vector<int32_t>;

// Object i is bit i & 31 of word i >> 5, e.g. object 40 is bit 8 of word 1; the shift is done on
// an unsigned 1 so that bit 31 is set without a signed overflow. Every object must be below words
// * 32, or the write lands outside the vector.
Bits bitsOf(int32_t words, const std::vector<int32_t>& objects) {
  Bits bits(words, 0);
  for (int32_t i : objects) bits[i >> 5] |= int32_t(1u << (i & 31));
  return bits;
}

// Reads every bit of every word, so indices past the graph's objects show up too; the result is
// ascending, which is why each case's `after` list is written in ascending order.
std::vector<int32_t> objectsOf(const Bits& bits) {
  std::vector<int32_t> objects;
  for (int32_t i = 0; i < int32_t(bits.size()) * 32; i++) {
    if ((uint32_t(bits[i >> 5]) >> (i & 31) & 1) != 0) objects.push_back(i);
  }
  return objects;
}

// Both views are made from the vector's data pointer and its word count; the cases read the answer
// back from the vector itself after the search.
ObjectMarks marksOf(Bits& bits) { return {bits.data(), int32_t(bits.size())}; }
ObjectSet setOf(const Bits& bits) { return {bits.data(), int32_t(bits.size())}; }

// Objects 1 to 11 and one word of bits. 5 -> 6 -> 7, 5 -> 5, 8 -> (K = 10, 9), 9 -> 11.
Lists smallGraph() {
  // Twelve lists fit objects 0 to 11 in one 32-bit word; objects given no list here get no slots.
  // Object 5's second slot is itself.
  Lists lists(12);
  lists[5] = {6, 5};
  lists[6] = {7};
  lists[8] = {10, 9};
  lists[9] = {11};
  return lists;
}

// ~ of a word-wide set minus the given objects, for the complements of f0m and f0o.
std::vector<int32_t> allBut(const std::vector<int32_t>& left) {
  // The retained-set searches answer a complement: every bit of the word that their roots do not
  // reach ends set, indices 0 and 12 to 31 included, so the expected list is the 32 indices minus
  // the ones reached.
  std::vector<int32_t> objects;
  for (int32_t i = 0; i < 32; i++) {
    if (std::find(left.begin(), left.end(), i) == left.end()) objects.push_back(i);
  }
  return objects;
}

}  // namespace

TEST(ReferenceSearches, TheQuestionsOnASmallGraph) {
  // Each case starts from fresh one-word marks holding only `before`, runs `search` on the shared
  // storage, and must end with exactly the ascending bits of `after`.
  struct Case {
    std::string name;
    std::vector<int32_t> before;  // bits set on entry
    std::function<void(ObjectRefStorage&, ObjectMarks)> search;
    std::vector<int32_t> after;
  };
  const std::vector<int32_t> none;
  const Bits set6 = bitsOf(1, {6});
  const std::vector<int32_t> objects68{6, 8};
  const std::vector<Case> cases{
      {"f through a marked object stops there",
       {6},
       [](ObjectRefStorage& r, ObjectMarks m) { findReachable(r, std::vector<int32_t>{5}.data(), 1, m); },
       {5, 6}},
      {"f with no roots changes nothing",
       {3},
       [](ObjectRefStorage& r, ObjectMarks m) { findReachable(r, nullptr, 0, m); },
       {3}},
      {"f follows a self-reference once",
       none,
       [](ObjectRefStorage& r, ObjectMarks m) {
         // Root 5 is given twice and refers to itself; each object is still marked once, and the
         // self-reference does not stop the walk from going on to 6 and 7.
         findReachable(r, std::vector<int32_t>{5, 5}.data(), 2, m);
       },
       {5, 6, 7}},
      {"fStrong leaves out reference 1 of holders whose reference 0 is 10",
       none,
       [](ObjectRefStorage& r, ObjectMarks m) {
         const Bits start = bitsOf(1, {8});
         // Excluded fields come as (first reference, slot index) pairs: here any holder whose slot
         // 0 is 10 loses its slot 1. Object 8 holds (10, 9), so from 8 only 10 is reached, and 9
         // and 11 stay unmarked.
         const std::vector<int32_t> excluded{10, 1};
         findStronglyReachable(r, setOf(start), m, excluded.data(), 2, 0, 0);
       },
       {8, 10}},
      {"fStrong leaves out one reference",
       none,
       [](ObjectRefStorage& r, ObjectMarks m) {
         const Bits start = bitsOf(1, {8});
         // The two last arguments leave out slot 0 of object 8 alone: 10 is skipped, while 9 and,
         // through it, 11 are marked.
         findStronglyReachable(r, setOf(start), m, nullptr, 0, 8, 0);
       },
       {8, 9, 11}},
      {"fStrong starts from every object of the set",
       {11},
       [](ObjectRefStorage& r, ObjectMarks m) {
         const Bits start = bitsOf(1, {5, 9, 11});
         // Object 11 is marked on entry and is also a start; 9 refers to it, and the answer keeps
         // it set while 5 brings in 6 and 7.
         findStronglyReachable(r, setOf(start), m, nullptr, 0, 0, 0);
       },
       {5, 6, 7, 9, 11}},
      {"f0m: what 6 keeps alive, and every index the roots do not reach", none,
       [&](ObjectRefStorage& r, ObjectMarks m) {
         // Root 5 reaches only itself, since the set's 6 blocks the walk; the answer is every
         // index the roots missed, so 6 and 7, which only 6 leads to, end set along with 0 to 4
         // and 8 to 31, and only 5 ends clear.
         findRetainedBySet(r, setOf(set6), std::vector<int32_t>{5}.data(), 1, m);
       },
       allBut({5})},
      {"f0m: a bit set on entry is a barrier and is cleared",
       {8},
       [&](ObjectRefStorage& r, ObjectMarks m) {
         // Object 8, marked on entry, is not walked from; as the answer is a complement, its bit
         // ends clear like root 5's, while 9, 10 and 11, reached only from 8, end set.
         findRetainedBySet(r, setOf(set6), std::vector<int32_t>{5, 8}.data(), 2, m);
       },
       allBut({5, 8})},
      {"f0o with objects[0, 1) is f0m of {6}", none,
       [&](ObjectRefStorage& r, ObjectMarks m) {
         // objects68 holds 6 and 8; the slice [0, 1) takes 6 alone, so the answer is the f0m
         // answer for the set {6}.
         findRetainedByObjects(r, objects68.data(), 2, 0, 1, std::vector<int32_t>{5}.data(), 1, m);
       },
       allBut({5})},
      {"f0o: an empty slice keeps nothing alive", none,
       [&](ObjectRefStorage& r, ObjectMarks m) {
         // The slice [1, 1) is empty, so nothing blocks the roots: 5 reaches 6 and 7, 8 reaches 9,
         // 10 and 11, and all of them end clear.
         findRetainedByObjects(r, objects68.data(), 2, 1, 1, std::vector<int32_t>{5, 8}.data(), 2, m);
       },
       allBut({5, 6, 7, 8, 9, 10, 11})},
  };
  const auto references = storageOf(smallGraph());
  for (const Case& c : cases) {
    Bits marks = bitsOf(1, c.before);
    c.search(*references, marksOf(marks));
    EXPECT_EQ(objectsOf(marks), c.after) << c.name;
  }
}

// A search never reads or writes a bit outside the bitset: the words past it (a guard here) stay as they
// were, and the index that would leave it is refused.
TEST(ReferenceSearches, IndicesOutsideTheStorageOrTheBitsetAreRefused) {
  // 80 objects fit the storage, yet the marks handed in below cover one word, objects 0 to 31, so
  // 40, 50, 64 and 70 are valid objects outside the bitset.
  Lists lists(80);
  lists[1] = {2};
  lists[2] = {70};  // past a one-word bitset
  const auto references = storageOf(lists);
  // Only word 0 is handed to the searches; words 1 and 2 hold this pattern, and any write past the
  // declared word would change them.
  const int32_t guard = 0x5a5a5a5a;
  struct Case {
    std::string name;
    std::function<void(ObjectMarks)> search;
  };
  // Excluded fields come in pairs, so three values leave a half pair.
  const std::vector<int32_t> odd{1, 2, 3};
  const std::vector<Case> cases{
      {"root 0", [&](ObjectMarks m) { findReachable(*references, std::vector<int32_t>{0}.data(), 1, m); }},
      {"negative root", [&](ObjectMarks m) { findReachable(*references, std::vector<int32_t>{-40}.data(), 1, m); }},
      {"root past the storage",
       [&](ObjectMarks m) { findReachable(*references, std::vector<int32_t>{80}.data(), 1, m); }},
      {"root past the bitset",
       [&](ObjectMarks m) {
         // A valid root 3 comes first; the call must still fail on 40, past the 32-bit marks.
         findReachable(*references, std::vector<int32_t>{3, 40}.data(), 2, m);
       }},
      {"reference past the bitset",
       [&](ObjectMarks m) { findReachable(*references, std::vector<int32_t>{1}.data(), 1, m); }},
      {"start past the bitset",
       [&](ObjectMarks m) {
         // The start set has three words, so object 64 is a legal member of it but lies past the
         // one-word marks.
         const Bits start = bitsOf(3, {64});
         findStronglyReachable(*references, setOf(start), m, nullptr, 0, 0, 0);
       }},
      {"odd excluded fields",
       [&](ObjectMarks m) {
         const Bits start = bitsOf(1, {3});
         findStronglyReachable(*references, setOf(start), m, odd.data(), 3, 0, 0);
       }},
      {"f0m root past the bitset",
       [&](ObjectMarks m) {
         const Bits set = bitsOf(1, {3});
         // Root 33 lies one past the last bit of the one-word marks.
         findRetainedBySet(*references, setOf(set), std::vector<int32_t>{33}.data(), 1, m);
       }},
      {"f0o object past the bitset",
       [&](ObjectMarks m) {
         // The slice [0, 2) includes 50, past the one-word marks.
         findRetainedByObjects(*references, std::vector<int32_t>{3, 50}.data(), 2, 0, 2, nullptr, 0, m);
       }},
      {"f0o slice past the objects",
       [&](ObjectMarks m) {
         // The slice ends at 2 while the objects array holds one entry.
         findRetainedByObjects(*references, std::vector<int32_t>{3}.data(), 1, 0, 2, nullptr, 0, m);
       }},
      {"f0o reversed slice",
       [&](ObjectMarks m) {
         // A slice whose start 1 lies after its end 0.
         findRetainedByObjects(*references, std::vector<int32_t>{3}.data(), 1, 1, 0, nullptr, 0, m);
       }},
  };
  for (const Case& c : cases) {
    // A fresh guard pair for each case, so a stray write in one case cannot be hidden by the next.
    Bits words{0, guard, guard};
    // The search runs under fatalErrorOf, which gives back its fatal message; the message must
    // name ReferenceSearches.
    const std::string error = fatalErrorOf([&] { c.search({words.data(), 1}); });
    EXPECT_NE(error.find("error at ReferenceSearches:"), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(words[1], guard) << c.name;
    EXPECT_EQ(words[2], guard) << c.name;
  }
}

namespace {

// The plain answers, by breadth-first search over the same lists.
struct Reference {
  // Held by reference, so a Reference must not outlive the lists of its round.
  const Lists& lists;

  using Follows = std::function<bool(int32_t u, int32_t r)>;

  // marks gains everything reached from `from` through unmarked objects.
  void reach(std::vector<bool>& marks, const std::vector<int32_t>& from, const Follows& follows) const {
    // A seed already marked is skipped, so pre-set marks act as barriers as they do for the
    // searches; a seed is marked before it is queued, so duplicate seeds are walked once. Empty
    // slots, marked targets and slots that `follows` refuses are passed over, and a target is
    // marked when queued, not when taken out.
    std::deque<int32_t> queue;
    for (int32_t s : from) {
      if (marks[s]) continue;
      marks[s] = true;
      queue.push_back(s);
    }
    while (!queue.empty()) {
      const int32_t u = queue.front();
      queue.pop_front();
      for (int32_t r = 0; r < int32_t(lists[u].size()); r++) {
        const int32_t t = lists[u][r];
        if (t == 0 || marks[t] || !follows(u, r)) continue;
        marks[t] = true;
        queue.push_back(t);
      }
    }
  }
};

std::vector<bool> asFlags(const Bits& bits) {
  // Sized as words * 32, so every bit of the last word, past the graph's objects, has a flag;
  // asBits turns the flags back into the same number of words.
  std::vector<bool> flags(bits.size() * 32);
  for (int32_t i : objectsOf(bits)) flags[i] = true;
  return flags;
}

Bits asBits(const std::vector<bool>& flags) {
  Bits bits(flags.size() / 32, 0);
  for (int32_t i = 0; i < int32_t(flags.size()); i++) {
    if (flags[i]) bits[i >> 5] |= int32_t(1u << (i & 31));
  }
  return bits;
}

}  // namespace

// Random graphs with cycles, duplicates, empty slots and self-references; random roots, pre-set marks
// and exclusions: every search answers what a breadth-first search over the same lists answers.
TEST(ReferenceSearches, EverySearchAgreesWithABreadthFirstSearch) {
  // Fixed seed: each of the 200 rounds repeats from run to run, and SCOPED_TRACE names the failing
  // round.
  std::mt19937 random(99);
  for (int32_t round = 0; round < 200; round++) {
    // Between 2 and 301 objects, object 0 never holding slots.
    const int32_t n = 2 + int32_t(random() % 300);
    // Enough words for objects 0 to n - 1, plus one more in about half the rounds: n = 33 needs 2
    // words and may get 3. The extra word puts bits past the last object in play.
    const int32_t words = (n - 1) / 32 + 1 + int32_t(random() % 2);
    // A value in [0, bound); bound must be positive, which holds since n is at least 2.
    auto below = [&](int32_t bound) { return int32_t(random() % uint32_t(bound)); };
    Lists lists(n);
    const int32_t keys = 1 + below(3);  // few distinct first references, so that excluded pairs match
    for (int32_t u = 1; u < n; u++) {
      const int32_t count = below(5);
      for (int32_t j = 0; j < count; j++) {
        const int32_t kind = below(10);
        // About one slot in ten is empty. Otherwise a slot 0 with kind 1 to 4 points at one of the
        // first `keys` objects, so that the excluded pairs drawn below often match a holder's slot
        // 0; every other slot points at any object 1 to n - 1, which gives duplicates, cycles and
        // self-references.
        lists[u].push_back(kind == 0 ? 0 : j == 0 && kind < 5 ? 1 + below(std::min(keys, n - 1)) : 1 + below(n - 1));
      }
    }
    const auto references = storageOf(lists);
    const Reference plain{lists};
    auto someObjects = [&](int32_t count) {
      std::vector<int32_t> objects;
      for (int32_t k = 0; k < count; k++) objects.push_back(1 + below(n - 1));
      return objects;
    };
    auto someBits = [&](int32_t count) {
      Bits bits(words, 0);
      for (int32_t i : someObjects(count)) bits[i >> 5] |= int32_t(1u << (i & 31));
      return bits;
    };
    // Up to three roots, possibly repeated, and up to two bits pre-set in the marks.
    const std::vector<int32_t> roots = someObjects(below(4));
    const Bits before = someBits(below(3));
    SCOPED_TRACE("round " + std::to_string(round));

    Bits marks = before;
    findReachable(*references, roots.data(), int32_t(roots.size()), marksOf(marks));
    std::vector<bool> expected = asFlags(before);
    // Each root is walked on its own after the pre-set marks; a root already marked by `before` or
    // by an earlier root is skipped.
    for (int32_t r : roots) plain.reach(expected, {r}, [](int32_t, int32_t) { return true; });
    ASSERT_EQ(marks, asBits(expected)) << "f";

    const Bits start = someBits(below(4));
    std::vector<int32_t> excluded;
    // Up to two excluded pairs, each a possible slot-0 value and a slot index 0 to 2.
    for (int32_t k = below(3); k > 0; k--) excluded.insert(excluded.end(), {1 + below(keys), below(3)});
    // In one round in three the excluded object is 0, which holds no slots, so no reference is
    // left out that way.
    const int32_t excludedObject = below(3) == 0 ? 0 : 1 + below(n - 1);
    const int32_t excludedRefIndex = below(3);
    marks = before;
    findStronglyReachable(*references, setOf(start), marksOf(marks), excluded.data(), int32_t(excluded.size()),
                          excludedObject, excludedRefIndex);
    expected = asFlags(before);
    // The plain rule for following slot r of u: not the single excluded (object, slot), and not
    // slot r of any holder whose slot 0 matches an excluded pair's first value. lists[u][0] is
    // read only when r indexes a slot of u, so u has at least one.
    const Reference::Follows strong = [&](int32_t u, int32_t r) {
      if (u == excludedObject && r == excludedRefIndex) return false;
      for (size_t m = 0; m < excluded.size(); m += 2) {
        if (excluded[m] == lists[u][0] && excluded[m + 1] == r) return false;
      }
      return true;
    };
    for (int32_t i : objectsOf(start)) plain.reach(expected, {i}, strong);
    ASSERT_EQ(marks, asBits(expected)) << "fStrong";

    // f0m and f0o over the same set, one as bits, the other as a slice of a longer list.
    const std::vector<int32_t> members = someObjects(below(4));
    // Two objects before the members and one after, so from = 2 and to = 2 + members; f0o must
    // read only the slice [from, to).
    std::vector<int32_t> padded = someObjects(2);
    const int32_t from = int32_t(padded.size());
    padded.insert(padded.end(), members.begin(), members.end());
    const int32_t to = int32_t(padded.size());
    padded.push_back(1 + below(n - 1));
    Bits set(words, 0);
    for (int32_t i : members) set[i >> 5] |= int32_t(1u << (i & 31));
    // Expected retained set: pre-set bits and members start marked as barriers, the roots are
    // walked, every flag is inverted, and the members are set again. A pre-set bit that is not a
    // member thus ends clear, and every index no root reached, 0 and the padding past n included,
    // ends set.
    expected = asFlags(before);
    for (int32_t i : members) expected[i] = true;
    plain.reach(expected, roots, [](int32_t, int32_t) { return true; });
    for (size_t i = 0; i < expected.size(); i++) expected[i] = !expected[i];
    for (int32_t i : members) expected[i] = true;
    Bits retained = before;
    findRetainedBySet(*references, setOf(set), roots.data(), int32_t(roots.size()), marksOf(retained));
    ASSERT_EQ(retained, asBits(expected)) << "f0m";
    retained = before;
    findRetainedByObjects(*references, padded.data(), int32_t(padded.size()), from, to, roots.data(),
                          int32_t(roots.size()), marksOf(retained));
    ASSERT_EQ(retained, asBits(expected)) << "f0o";
  }
}

// Ten million objects in one chain and a star of a million: a search that recursed per object would
// exhaust the thread's stack long before the end.
TEST(ReferenceSearches, LongChainsAndWideFansDoNotRecurse) {
  // Objects 1 to 10000000; each of 1 to 9999999 holds one slot to the next and the last holds
  // none, so root 1 reaches all n - 1 of them.
  const int32_t n = 10000001;
  LogCapture quiet;
  ObjectRefStorage references("r", n);
  for (int32_t u = 1; u < n - 1; u++) {
    references.allocate(u, 1);
    references.setRef(u, u + 1, 0);
  }
  // n / 32 + 1 words cover indices up to n - 1.
  Bits marks(n / 32 + 1, 0);
  markReachable(references, 1, marksOf(marks));
  int64_t marked = 0;
  for (int32_t word : marks) marked += __builtin_popcount(uint32_t(word));
  EXPECT_EQ(marked, n - 1);

  const int32_t fan = 1000000;
  // Object 1 holds a million slots, pointing at objects 2 to 1000001.
  ObjectRefStorage star("s", fan + 2);
  star.allocate(1, fan);
  for (int32_t j = 0; j < fan; j++) star.setRef(1, j + 2, j);
  Bits starMarks((fan + 2) / 32 + 1, 0);
  // Excluded object 1 with slot 7 leaves out object 9 alone: object 1 plus fan - 1 targets gives
  // fan marked bits.
  markStronglyReachable(star, 1, marksOf(starMarks), nullptr, 0, 1, 7);
  marked = 0;
  for (int32_t word : starMarks) marked += __builtin_popcount(uint32_t(word));
  EXPECT_EQ(marked, fan);  // all but reference 7
}
