#pragma once
// Additions to the runtime's arrays and data: identity and equality inserts,
// set-like combinations, ordered insertion, guarded indexing and the segmented
// data that packs an array of data objects into one data object and back.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zek::fendral {

using pdo::ArrayPtr;
using pdo::Id;

// Adds when no identical object is present; false for nil or a present one.
FENDRAL_API bool addObjectIfAbsent(pdo::Array& array, const Id& object);
// Adds when no equal object is present; false for nil or a present one.
FENDRAL_API bool addObjectIfEquivalentAbsent(pdo::Array& array, const Id& object);
// Inserts before the first element the object orders before, else at the end;
// an object equal in order to existing ones goes after them. Nil: nothing.
FENDRAL_API void insertObjectInOrder(pdo::Array& array, const Id& object);
// The element, or nil (with a warning) when the index is out of range.
FENDRAL_API Id objectAt(const pdo::Array& array, uint32_t index);

FENDRAL_API ArrayPtr arrayIntersectArray(const pdo::Array& a, const pdo::Array& b);
FENDRAL_API ArrayPtr arrayUnionArray(const pdo::Array& a, const pdo::Array& b);
FENDRAL_API ArrayPtr arraySubtractArray(const pdo::Array& a, const pdo::Array& b);

// The encoding: "ZEKSegData", version 1, count, then length and bytes per
// segment, integers 32-bit little-endian. Nil (with an error trace) when an
// element is no data object.
FENDRAL_API std::shared_ptr<pdo::Data> segmentedData(const pdo::Array& array);
// The decoding; nil for nil data, a wrong signature or version. A field or a
// segment running past the end raises "NSRangeException" before it is read.
// The segments share the data's bytes.
FENDRAL_API ArrayPtr arrayFromSegmentedData(const std::shared_ptr<pdo::Data>& data);


// ---- Messages sent to elements ----

// A message the additions send to elements by name: whether an object answers
// it and what it answers (up to two arguments; unused ones are nil).
struct FENDRAL_API Selector {
  std::string name;
  std::function<bool(const pdo::Object&)> responds;
  std::function<Id(pdo::Object&, const Id&, const Id&)> send;

  // A member of class T: `Id`-like result, no argument or one argument.
  template <class T, class R>
  static Selector of(std::string name, R (T::*method)() const) {
    return {std::move(name), [](const pdo::Object& o) { return dynamic_cast<const T*>(&o) != nullptr; },
            [method](pdo::Object& o, const Id&, const Id&) -> Id { return (dynamic_cast<T&>(o).*method)(); }};
  }
  template <class T, class R>
  static Selector of(std::string name, R (T::*method)(const Id&) const) {
    return {std::move(name), [](const pdo::Object& o) { return dynamic_cast<const T*>(&o) != nullptr; },
            [method](pdo::Object& o, const Id& a, const Id&) -> Id { return (dynamic_cast<T&>(o).*method)(a); }};
  }
  template <class T>
  static Selector of(std::string name, void (T::*method)()) {
    return {std::move(name), [](const pdo::Object& o) { return dynamic_cast<const T*>(&o) != nullptr; },
            [method](pdo::Object& o, const Id&, const Id&) -> Id {
              (dynamic_cast<T&>(o).*method)();
              return nullptr;
            }};
  }
};

// A message answering a signed 32-bit integer.
struct FENDRAL_API IntSelector {
  std::string name;
  std::function<bool(const pdo::Object&)> responds;
  std::function<int32_t(pdo::Object&, const Id&)> send;

  template <class T, class R>
  static IntSelector of(std::string name, R (T::*method)() const) {
    return {std::move(name), [](const pdo::Object& o) { return dynamic_cast<const T*>(&o) != nullptr; },
            [method](pdo::Object& o, const Id&) {
              return static_cast<int32_t>((dynamic_cast<T&>(o).*method)());
            }};
  }
};

// The array of `object` repeated `count` times (empty for 0 or less).
FENDRAL_API ArrayPtr arrayWithObjectForAllCount(const Id& object, int32_t count);
// Elements location ... location + length - 1; "NSRangeException" past the end.
FENDRAL_API ArrayPtr mutableSubarrayWithRange(const pdo::Array& array, size_t location, size_t length);

// The elements for which the value equals the selector's answer (sent with
// `argument` in the argument forms): the receiver itself when all match, nil
// when none of a non-empty array does. An element that does not answer the
// selector raises "NSInvalidArgumentException".
FENDRAL_API ArrayPtr subarrayWhereSelectorReturnsValue(const ArrayPtr& array, const Selector& selector,
                                                       const Id& value);
FENDRAL_API ArrayPtr subarrayWhereSelectorWithObjectReturnsValue(const ArrayPtr& array, const Selector& selector,
                                                                 const Id& argument, const Id& value);
FENDRAL_API ArrayPtr subarrayWhereSelectorReturnsIntValue(const ArrayPtr& array, const IntSelector& selector,
                                                          int32_t value);
FENDRAL_API ArrayPtr subarrayWhereSelectorWithObjectReturnsIntValue(const ArrayPtr& array,
                                                                    const IntSelector& selector, const Id& argument,
                                                                    int32_t value);
// The non-nil answers in order; nil when there is none.
FENDRAL_API ArrayPtr arrayViaSelector(const pdo::Array& array, const Selector& selector);
// Sends the selector (with up to two arguments) to each element that answers it.
FENDRAL_API void makeObjectsPerformIfRespondsToSelector(const pdo::Array& array, const Selector& selector,
                                                        const Id& first = nullptr, const Id& second = nullptr);
// Every element answers the selector (true for an empty array).
FENDRAL_API bool objectsRespondToSelector(const pdo::Array& array, const Selector& selector);

// Elements whose class name is exactly `className`.
FENDRAL_API uint32_t countMembersOfClass(const pdo::Array& array, const std::string& className);
// Elements of class T or a subclass; removal of the others, last to first.
template <class T>
uint32_t countKindsOfClass(const pdo::Array& array) {
  uint32_t n = 0;
  for (auto& e : array.items()) n += dynamic_cast<const T*>(e.get()) != nullptr ? 1 : 0;
  return n;
}
template <class T>
void removeObjectsNotKindOfClass(pdo::Array& array) {
  for (size_t i = array.count(); i-- > 0;)
    if (dynamic_cast<const T*>(array.at(i).get()) == nullptr) array.removeAt(i);
}

// Compare options of texts.
enum : uint32_t { kCaseInsensitiveSearch = 1, kLiteralSearch = 2 };
// The first string element that compares the same as `text` under the options;
// nil for nil text or none.
FENDRAL_API Id objectMatching(const pdo::Array& array, const pdo::StringPtr& text, uint32_t options);

// Ordered insertion by a key the selector answers: before the first element
// with a greater integer key / whose key the object's key orders before. False
// (an error trace, nothing inserted) when the object or an element does not
// answer the selector; true for nil.
FENDRAL_API bool insertObjectInOrderByIntSelector(pdo::Array& array, const Id& object, const IntSelector& selector);
FENDRAL_API bool insertObjectInOrderByObjectSelector(pdo::Array& array, const Id& object, const Selector& selector);

// The class name of an array, data or dictionary as a C text.
FENDRAL_API std::string name(const pdo::Object& object);

}  // namespace zek::fendral
