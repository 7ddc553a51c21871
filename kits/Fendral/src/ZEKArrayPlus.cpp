// Array additions and segmented data.
#include <Fendral/ZEKArrayPlus.h>
#include <druvelle/druvelle.h>

#include "text_util.h"

#include <algorithm>
#include <cstring>

using namespace zek::pdo;

#include "trace.h"

namespace zek::fendral {
namespace {

// Supplies array helpers: adding and inserting with a uniqueness or order check, set-like
// combinations, packing Data items into one block, and filtering or placing elements by messages
// sent to them. Sameness is either pointer identity or IsEqual, and the one a helper calls decides
// what it takes for a duplicate. Packing writes this signature, a version, a count and
// length-prefixed items through putInt; unpacking follows the same layout with Reader. Filters
// send through Send and SendInt, which throw for an element that does not respond.
constexpr char kSignature[10] = {'Z', 'E', 'K', 'S', 'e', 'g', 'D', 'a', 't', 'a'};

bool containsIdentical(const Array& array, const Object* object) {
  return std::any_of(array.items().begin(), array.items().end(), [&](const Id& e) { return e.get() == object; });
}
bool containsEqual(const Array& array, const Id& object) {
  return std::any_of(array.items().begin(), array.items().end(), [&](const Id& e) { return IsEqual(e, object); });
}

// Writes the least significant byte first whatever the machine's own byte order, as Reader::u32
// expects; 258 becomes 02 01 00 00.
void putInt(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads forward through the bytes; any read past the end raises the range
// exception before touching memory.
struct Reader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  // Relies on at <= bytes.size(), so the subtraction cannot wrap; testing at + n instead could
  // overflow for a huge n. Callers advance at only after this has passed.
  void need(size_t n) const {
    if (n > bytes.size() - at)
      throw Exception("NSRangeException", "Range {" + std::to_string(at) + ", " + std::to_string(n) +
                                              "} out of bounds; length " + std::to_string(bytes.size()));
  }
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    at += 4;
    return v;
  }
};

}  // namespace

// Compares by address, so a second object that is merely equal is still added. Nil is refused with
// the same NO as a duplicate.
bool addObjectIfAbsent(Array& array, const Id& object) {
  if (!object || containsIdentical(array, object.get())) return false;
  array.add(object);
  return true;
}

bool addObjectIfEquivalentAbsent(Array& array, const Id& object) {
  if (!object || containsEqual(array, object)) return false;
  array.add(object);
  return true;
}

// Expects the array to be in compare order already. The object goes before the first element it is
// less than, so it lands after equal ones: 2 put into 1, 2, 3 gets index 2.
void insertObjectInOrder(Array& array, const Id& object) {
  if (!object) return;
  for (size_t i = 0; i < array.count(); ++i) {
    if (object->compare(*array.at(i)) == -1) {
      array.insert(i, object);
      return;
    }
  }
  array.add(object);
}

Id objectAt(const Array& array, uint32_t index) {
  FTRACE(100, "Local exception handler installed.");
  const int line = __LINE__ - 1;
  Id out;
  if (index < array.count()) {
    out = array.at(index);
  } else {
    FWARN(201, "Caught %s exception during objectAt:\n\tLikely cause is invalid index %d into %d array.",
          "NSRangeException", static_cast<int>(index), static_cast<int>(array.count()));
  }
  FTRACE(100, "Local exception handler from line %d removed.", line);
  return out;
}

// The longer array is walked, and the result has its instances, order and duplicates: 1, 1, 2 with
// 1 gives 1, 1 whichever comes first. The strict comparison ends the recursion after one swap.
ArrayPtr arrayIntersectArray(const Array& a, const Array& b) {
  if (a.count() < b.count()) return arrayIntersectArray(b, a);
  auto out = Array::make();
  for (auto& e : a.items())
    if (containsEqual(b, e)) out->add(e);
  return out;
}

// Starts from a copy of the longer array and appends what the other holds. Absence is judged by
// address, so equal but distinct instances both stay.
ArrayPtr arrayUnionArray(const Array& a, const Array& b) {
  if (a.count() < b.count()) return arrayUnionArray(b, a);
  auto out = Array::make(a.items());
  for (auto& e : b.items()) addObjectIfAbsent(*out, e);
  return out;
}

// Not symmetric, hence no swap: keeps the order and duplicates of a, and drops what equals
// something in b.
ArrayPtr arraySubtractArray(const Array& a, const Array& b) {
  auto out = Array::make();
  for (auto& e : a.items())
    if (!containsEqual(b, e)) out->add(e);
  return out;
}

// The first pass checks the items and sums the size, so a foreign item yields nil before anything
// is built, and the second pass can cast without a check. Items of 3 and 5 bytes need 10 + 8 + 7 +
// 9 = 34 bytes; an empty array gives 18.
std::shared_ptr<Data> segmentedData(const Array& array) {
  size_t total = sizeof kSignature + 8;
  for (auto& e : array.items()) {
    auto d = As<Data>(e);
    if (!d) {
      FERROR(201, "SOFTWARE_FAULT", "Fendral", "Encountered a non NSData item in the array, return nil.");
      return nullptr;
    }
    total += 4 + d->size();
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  out.insert(out.end(), kSignature, kSignature + sizeof kSignature);
  putInt(out, 1);
  putInt(out, static_cast<uint32_t>(array.count()));
  for (auto& e : array.items()) {
    auto bytes = static_cast<const Data&>(*e).span();
    putInt(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return Data::make(std::move(out));
}

// Nil data, a wrong signature and another version answer nil, while data that ends too early
// raises NSRangeException from Reader.
ArrayPtr arrayFromSegmentedData(const std::shared_ptr<Data>& data) {
  if (!data) {
    FWARN(200, "No data passed, cannot create array.");
    return nullptr;
  }
  Reader r{data->span()};
  // Must precede memcmp, which would otherwise read past the end of data shorter than the
  // signature.
  r.need(sizeof kSignature);
  if (std::memcmp(data->data(), kSignature, sizeof kSignature) != 0) {
    FERROR(201, "SOFTWARE_FAULT", "Fendral", "The data should be but is not an ZEKSegmentedData.");
    return nullptr;
  }
  r.at = sizeof kSignature;
  const auto version = static_cast<int32_t>(r.u32());
  if (version != 1) {
    FERROR(201, "SOFTWARE_FAULT", "Fendral", "The ZEKSegmentedData version %d is not supported.", version);
    return nullptr;
  }
  const uint32_t count = r.u32();
  auto out = Array::make();
  // The count is not used to reserve memory: one too large for the data fails at the first missing
  // length. Bytes after the last item are ignored.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = r.u32();
    r.need(length);
    out->add(Data::subdata(data, r.at, length));
    r.at += length;
  }
  return out;
}


// ---- Messages sent to elements ----

namespace {

[[noreturn]] void DoesNotRecognize(const Object& o, const std::string& selector) {
  throw Exception("NSInvalidArgumentException",
                  o.className() + " does not recognize selector " + (selector.empty() ? "(unnamed)" : selector));
}

Id Send(const Selector& sel, Object& o, const Id& a = nullptr, const Id& b = nullptr) {
  if (!sel.responds(o)) DoesNotRecognize(o, sel.name);
  return sel.send(o, a, b);
}
int32_t SendInt(const IntSelector& sel, Object& o, const Id& a = nullptr) {
  if (!sel.responds(o)) DoesNotRecognize(o, sel.name);
  return sel.send(o, a);
}

// One pass: the receiver itself while everything matches; from the first
// mismatch on, a new array of the matches.
template <class Matches>
ArrayPtr SelectWhere(const ArrayPtr& array, Matches&& matches) {
  // Nil comes back for a nil array and also when a non-empty array has no match. When nothing
  // mismatches the result is the receiver itself, so changing it changes the source.
  if (!array) return nullptr;
  ArrayPtr result;
  bool mismatched = false;
  const size_t n = array->count();
  for (size_t i = 0; i < n; ++i) {
    const Id& e = array->at(i);
    if (!matches(*e)) {
      if (!mismatched) {
        mismatched = true;
        // The i elements before the first mismatch all matched, so they are copied at once. With
        // A, B, C and only B failing, i is 1: A is copied, then C is added. A mismatch at 0 leaves
        // result nil until a match turns up.
        if (i > 0) result = mutableSubarrayWithRange(*array, 0, i);
      }
    } else if (mismatched) {
      if (!result) result = Array::make();
      result->add(e);
    }
  }
  return mismatched ? result : array;
}

}  // namespace

ArrayPtr arrayWithObjectForAllCount(const Id& object, int32_t count) {
  auto out = Array::make();
  for (int32_t i = 0; i < count; ++i) out->add(object);
  return out;
}

ArrayPtr mutableSubarrayWithRange(const Array& array, size_t location, size_t length) {
  // Testing length against what remains avoids the overflow of location + length. A location equal
  // to the count is accepted with length 0.
  if (location > array.count() || length > array.count() - location)
    throw Exception("NSRangeException", "Range {" + std::to_string(location) + ", " + std::to_string(length) +
                                            "} out of bounds; count " + std::to_string(array.count()));
  auto begin = array.items().begin() + static_cast<std::ptrdiff_t>(location);
  return Array::make(std::vector<Id>(begin, begin + static_cast<std::ptrdiff_t>(length)));
}

ArrayPtr subarrayWhereSelectorReturnsValue(const ArrayPtr& array, const Selector& selector, const Id& value) {
  return SelectWhere(array, [&](Object& e) { return IsEqual(value, Send(selector, e)); });
}
ArrayPtr subarrayWhereSelectorWithObjectReturnsValue(const ArrayPtr& array, const Selector& selector,
                                                     const Id& argument, const Id& value) {
  return SelectWhere(array, [&](Object& e) { return IsEqual(value, Send(selector, e, argument)); });
}
ArrayPtr subarrayWhereSelectorReturnsIntValue(const ArrayPtr& array, const IntSelector& selector, int32_t value) {
  return SelectWhere(array, [&](Object& e) { return SendInt(selector, e) == value; });
}
ArrayPtr subarrayWhereSelectorWithObjectReturnsIntValue(const ArrayPtr& array, const IntSelector& selector,
                                                        const Id& argument, int32_t value) {
  return SelectWhere(array, [&](Object& e) { return SendInt(selector, e, argument) == value; });
}

// Nil answers are dropped, so positions need not line up with the source, and no answers at all
// give nil rather than an empty array.
ArrayPtr arrayViaSelector(const Array& array, const Selector& selector) {
  ArrayPtr out;
  for (auto& e : array.items()) {
    if (Id r = Send(selector, *e)) {
      if (!out) out = Array::make();
      out->add(std::move(r));
    }
  }
  return out;
}

void makeObjectsPerformIfRespondsToSelector(const Array& array, const Selector& selector, const Id& first,
                                            const Id& second) {
  // A snapshot: a message may change the array.
  std::vector<Id> items = array.items();
  for (auto& e : items)
    if (selector.responds(*e)) selector.send(*e, first, second);
}

bool objectsRespondToSelector(const Array& array, const Selector& selector) {
  return std::all_of(array.items().begin(), array.items().end(), [&](const Id& e) { return selector.responds(*e); });
}

// Compares the exact class name, so instances of a subclass with its own name are not counted.
uint32_t countMembersOfClass(const Array& array, const std::string& className) {
  return static_cast<uint32_t>(std::count_if(array.items().begin(), array.items().end(),
                                             [&](const Id& e) { return e->className() == className; }));
}

Id objectMatching(const Array& array, const StringPtr& text, uint32_t options) {
  if (!text) return nullptr;
  for (auto& e : array.items()) {
    auto s = As<String>(e);
    if (!s) continue;
    bool same = (options & kCaseInsensitiveSearch) != 0 ? CaseFoldedEqual(s->text(), text->text())
                                                       : s->text() == text->text();
    if (same) return e;
  }
  return nullptr;
}

// Nil counts as success with nothing inserted. The array must already be ascending by the
// selector's key; the new object goes after equal keys, so 3 into 1, 3, 3, 5 gets index 3.
bool insertObjectInOrderByIntSelector(Array& array, const Id& object, const IntSelector& selector) {
  constexpr char kText[] = "The %s class does not respond to the method specified in a insert: inOrderByIntMethod: call.";
  if (!object) return true;
  if (!selector.responds(*object)) {
    FERROR(201, "SOFTWARE FAULT", "Fendral", kText, object->className().c_str());
    return false;
  }
  const int32_t key = selector.send(*object, nullptr);
  size_t at = array.count();
  for (size_t i = 0; i < array.count(); ++i) {
    Object& e = *array.at(i);
    if (!selector.responds(e)) {
      FERROR(201, "SOFTWARE_FAULT", "Fendral", kText, e.className().c_str());
      return false;
    }
    if (selector.send(e, nullptr) > key) {
      at = i;
      break;
    }
  }
  array.insert(at, object);
  return true;
}

bool insertObjectInOrderByObjectSelector(Array& array, const Id& object, const Selector& selector) {
  constexpr char kText[] =
      "The %s class does not respond to the method specified in a insert: inOrderByCStringMethod: call.";
  if (!object) return true;
  if (!selector.responds(*object)) {
    FERROR(201, "SOFTWARE_FAULT", "Fendral", kText, object->className().c_str());
    return false;
  }
  if (array.count() == 0) {
    array.add(object);
    return true;
  }
  const Id key = selector.send(*object, nullptr, nullptr);
  size_t at = array.count();
  for (size_t i = 0; i < array.count(); ++i) {
    Object& e = *array.at(i);
    if (!selector.responds(e)) {
      FERROR(201, "SOFTWARE_FAULT", "Fendral", kText, e.className().c_str());
      return false;
    }
    Id other = selector.send(e, nullptr, nullptr);
    // A nil key on either side does not stop the walk: an object with a nil key ends up last, and
    // elements with nil keys are passed over.
    if (key && other && key->compare(*other) == -1) {
      at = i;
      break;
    }
  }
  // The walk above changes nothing, so its error return leaves the array as it was.
  array.insert(at, object);
  return true;
}

std::string name(const Object& object) { return object.className(); }

}  // namespace zek::fendral
