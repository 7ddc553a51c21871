#pragma once
// A window onto a transfer resource's memory, for one method call: the
// resource hands out a file-mapping handle; the accessor maps the requested
// part of it (the handle is closed at once, the view keeps the memory) and
// unmaps the view at the next request or when it goes.
//
//   VyKST::CVyKSTResourceAccessor accessor(resource);
//   tagVyKSTMappingInfo info = VyKST::NewMappingInfo();
//   ULONGLONG size = n, offset = 0;
//   BYTE* window = accessor.GetWriteBuffer(&info, &size, &offset);   // null: accessor.Failure()
#include <VyKST.h>

#include <atlbase.h>

namespace VyKST {

// A mapping-information record as every caller prepares it.
inline tagVyKSTMappingInfo NewMappingInfo() {
  tagVyKSTMappingInfo info{};
  info.nView_ = 1;
  return info;
}

class CVyKSTResourceAccessor {
 public:
  explicit CVyKSTResourceAccessor(IVyKSTResource* ipResource);
  virtual ~CVyKSTResourceAccessor();
  CVyKSTResourceAccessor(const CVyKSTResourceAccessor&) = delete;
  CVyKSTResourceAccessor& operator=(const CVyKSTResourceAccessor&) = delete;

  // The resource's mapping handle (the caller closes it), the record filled;
  // null when the resource gives none.
  HANDLE GetFileMapping(tagVyKSTMappingInfo* iopInfo);
  // A size of 0 means to the end of the resource; *iopSize then holds it.
  const BYTE* GetReadBuffer(tagVyKSTMappingInfo* iopInfo, ULONGLONG* iopSize, ULONGLONG inOffset);
  // An offset of -1 means the resource's default offset; *iopOffset then holds it.
  BYTE* GetWriteBuffer(tagVyKSTMappingInfo* iopInfo, ULONGLONG* iopSize, ULONGLONG* iopOffset);
  // Why the last request gave no window.
  const char16_t* Failure() const { return m_failure; }

 private:
  void* Map(tagVyKSTMappingInfo* iopInfo, ULONGLONG* iopSize, ULONGLONG* iopOffset, bool write);
  void Unmap();

  ATL::CComPtr<IVyKSTResource> m_spResource;
  void* m_pView = nullptr;
  const char16_t* m_failure = u"";
};

}  // namespace VyKST
