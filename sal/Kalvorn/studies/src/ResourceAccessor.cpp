/*
 * Maps a window of a resource's file mapping into memory and hands out its address for reading or
 * writing. Both buffer getters go through Map, which gets a mapping handle and the resource's
 * size, settles the window and keeps the view in m_pView. There is one view at a time: a new
 * mapping ends the one before it, and the destructor ends the last. A null result leaves its
 * reason in m_failure.
 */
#include <Kalvorn/ResourceAccessor.h>

#include <windows.h>

namespace VyKST {

CVyKSTResourceAccessor::CVyKSTResourceAccessor(IVyKSTResource* ipResource) : m_spResource(ipResource) {}

CVyKSTResourceAccessor::~CVyKSTResourceAccessor() { Unmap(); }

void CVyKSTResourceAccessor::Unmap() {
  if (m_pView) ::UnmapViewOfFile(m_pView);
  m_pView = nullptr;
}

HANDLE CVyKSTResourceAccessor::GetFileMapping(tagVyKSTMappingInfo* iopInfo) {
  iopInfo->resourceSize_ = 0;
  iopInfo->defaultOffset_ = 0;
  iopInfo->nReserved_ = 0;
  HANDLE mapping = nullptr;
  if (!m_spResource || FAILED(m_spResource->GetFileMapping(&mapping, iopInfo, 0))) return nullptr;
  return mapping;
}

void* CVyKSTResourceAccessor::Map(tagVyKSTMappingInfo* iopInfo, ULONGLONG* iopSize, ULONGLONG* iopOffset,
                                  bool write) {
  HANDLE mapping = GetFileMapping(iopInfo);
  if (mapping == nullptr) {
    m_failure = u"Unable to get file mapping from resource.";
    return nullptr;
  }
  if (iopInfo->resourceSize_ == 0) {
    ::CloseHandle(mapping);
    m_failure = u"Internal Error. Invalid resource state.";
    return nullptr;
  }
  // For writing, an offset of all ones stands for the resource's default offset. A size of 0 then
  // means the rest: a 1000-byte resource at offset 200 gives 800, which the caller gets back
  // through iopSize.
  if (write && *iopOffset == ~0ULL) *iopOffset = iopInfo->defaultOffset_;
  if (*iopSize == 0) *iopSize = iopInfo->resourceSize_ - *iopOffset;
  if (*iopOffset + *iopSize > iopInfo->resourceSize_) {
    ::CloseHandle(mapping);
    m_failure = u"Unable to get the resource buffer. The allocated resource buffer is too small to fit the requested "
                u"size-offset combination.";
    return nullptr;
  }
  // The old view goes only after the checks, so a request refused above leaves earlier pointers
  // usable.
  Unmap();
  // The view itself keeps the mapping object alive, so the handle need not outlast this call.
  m_pView = ::MapViewOfFile(mapping, write ? FILE_MAP_WRITE : FILE_MAP_READ, static_cast<DWORD>(*iopOffset >> 32),
                            static_cast<DWORD>(*iopOffset), static_cast<SIZE_T>(static_cast<DWORD>(*iopSize)));
  ::CloseHandle(mapping);
  if (m_pView == nullptr)
    m_failure = write ? u"Unable to get write access to the resource buffer. MapViewOfFile failed."
                      : u"Unable to get read access to the resource buffer. MapViewOfFile failed.";
  return m_pView;
}

const BYTE* CVyKSTResourceAccessor::GetReadBuffer(tagVyKSTMappingInfo* iopInfo, ULONGLONG* iopSize,
                                                  ULONGLONG inOffset) {
  return static_cast<const BYTE*>(Map(iopInfo, iopSize, &inOffset, false));
}

BYTE* CVyKSTResourceAccessor::GetWriteBuffer(tagVyKSTMappingInfo* iopInfo, ULONGLONG* iopSize, ULONGLONG* iopOffset) {
  return static_cast<BYTE*>(Map(iopInfo, iopSize, iopOffset, true));
}

}  // namespace VyKST
