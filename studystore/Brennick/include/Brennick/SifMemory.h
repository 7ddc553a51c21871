#pragma once
// Allocation, deep copy and release of records and arrays of records. Every block
// is COM task memory, zero-filled when it is made, so a new record holds null
// strings, null arrays and zero counts; the receiver releases it with the record
// type's Free and then CoTaskMemFree.
#include <cstdint>
#include <new>
#include <sstream>
#include <stdexcept>

#include <Brennick/SifFieldList.h>

namespace sif_detail {
// A block of `bytes` task memory, zero-filled when asked; null when the size does
// not fit in 32 bits or the allocator refuses.
void* TryAllocBlock(uint64_t bytes, bool zero);
// Free of elements 0..count-1 of an array of `element` values.
void FreeArrayElements(const SifField& element, void* array, uint32_t count);
void FreeBlock(void* block);
// Copies count records that own nothing (no BSTR, no array) in one block copy;
// false, copying nothing, for any other element.
bool DuplicateFlatArray(const SifField& element, void* destination, const void* source, uint32_t count);

[[noreturn]] inline void ThrowWithLine(const char* text) {
  std::ostringstream message;
  message << text << std::endl;
  throw std::runtime_error(message.str());
}
}  // namespace sif_detail

template <class T>
bool SifTryAllocRecord(T** out) {
  *out = static_cast<T*>(sif_detail::TryAllocBlock(sizeof(T), true));
  return *out != nullptr;
}

template <class T>
bool SifTryAllocArray(T** out, uint32_t count) {
  *out = static_cast<T*>(sif_detail::TryAllocBlock(uint64_t(count) * sizeof(T), true));
  return *out != nullptr;
}

template <class T>
void SifAllocRecord(T** out) {
  if (!SifTryAllocRecord(out)) throw std::bad_alloc();
}

// A count of 0 gives a valid block of no bytes.
template <class T>
void SifAllocArray(T** out, uint32_t count) {
  if (!SifTryAllocArray(out, count)) throw std::bad_alloc();
}

// Releases the block and nulls the pointer; a null block is accepted.
template <class T>
void SifFreeMemory(T** block) {
  sif_detail::FreeBlock(*block);
  *block = nullptr;
}

// Free of elements 0..count-1; the block itself stays. A null array is empty.
template <class T>
void SifFreeElements(uint32_t count, T* array) {
  sif_detail::FreeArrayElements(CSifValueT<T>::kField, array, count);
}

// Deep copy into an empty destination; throws "Duplication error\n" when memory
// runs out, leaving what was copied so far to the caller.
template <class T>
void SifDuplicateChecked(const T* source, T* destination) {
  if (!MakeSifValue(destination).Duplicate(source)) sif_detail::ThrowWithLine("Duplication error");
}

// A new array of deep copies of count elements. Count 0 leaves *outArray as it
// was. When an element fails, the copies made so far (the failing one's partial
// copy included) and the block are released, *outArray is null, *outCount keeps
// count and "Error duplicating array\n" is thrown.
template <class T>
void SifDuplicateArray(uint32_t count, const T* source, uint32_t* outCount, T** outArray) {
  *outCount = count;
  if (count == 0) return;
  constexpr const SifField& element = CSifValueT<T>::kField;
  if constexpr (element.kind == SifKind::Record) {
    if (!element.record->owns) {
      *outArray = static_cast<T*>(sif_detail::TryAllocBlock(uint64_t(count) * sizeof(T), false));
      if (!*outArray) throw std::bad_alloc();
      sif_detail::DuplicateFlatArray(element, *outArray, source, count);
      return;
    }
  }
  SifAllocArray(outArray, count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!MakeSifValue(*outArray + i).Duplicate(source + i)) {
      SifFreeElements(i + 1, *outArray);
      SifFreeMemory(outArray);
      sif_detail::ThrowWithLine("Error duplicating array");
    }
  }
}
