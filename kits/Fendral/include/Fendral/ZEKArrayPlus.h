#pragma once
// Additions to the runtime's arrays and data: identity and equality inserts,
// set-like combinations, ordered insertion, guarded indexing and the segmented
// data that packs an array of data objects into one data object and back.
#include <Fendral/Fendral.h>
#include <pdo/object.h>

#include <cstdint>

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
FENDRAL_API ArrayPtr arrayFromSegmentedData(const std::shared_ptr<pdo::Data>& data);

}  // namespace zek::fendral
