#pragma once
// The bookmark buffer: collecting a display protocol's studies, working sets and
// registration information, writing them into one buffer, and applying a buffer
// to a freshly loaded display protocol. Errors are raised through the module
// with interface IVyKBookmark.
//
// Layout (32-bit little-endian integers, no padding): version (2), dpLength,
// the persistent engine's block, wsCount, per entry {size, studyId, bytes},
// forCount, per entry {studyId, size, bytes}.
#include <atlbase.h>

#include <Bookmark.h>

#include <cstdint>
#include <vector>

namespace bookmark {

struct WorkingSetEntry {
  LONG studyId = 0;
  ULONG size = 0;
  ATL::CComPtr<IZekAnnotationServer> server;
};

struct RegistrationEntry {
  LONG studyId = 0;
  ULONG size = 0;
  BYTE* data = nullptr;  // task allocator, owned
};

// Owns the registration data of its entries.
class RegistrationList {
 public:
  RegistrationList() = default;
  RegistrationList(const RegistrationList&) = delete;
  RegistrationList& operator=(const RegistrationList&) = delete;
  ~RegistrationList() { Clear(); }
  void Clear();
  std::vector<RegistrationEntry> entries;
};

using StudyList = std::vector<ATL::CComPtr<IZekDOStudy>>;

// The protocol's anchor study, then its children's; false (and `tooMany` set)
// for a protocol that shows more studies than a bookmark can hold, refused
// before any child is evaluated.
bool GetStudies(IZekDPDisplayProtocol* dp, StudyList* studies, bool* tooMany = nullptr);
// `tooMany` (when given) tells a protocol that shows more studies, or holds
// more sequences and correlations beside registrations, than a bookmark can
// hold (E_INVALIDARG) from the other failures.
HRESULT GetDPInfo4Serialize(IZekDPDisplayProtocol* dp, LONG* anchorId, std::vector<WorkingSetEntry>* workingSets,
                            RegistrationList* registrations, bool* tooMany = nullptr);
// The buffer's total length for an engine block of `dpLength` bytes; false
// when it does not fit 32 bits.
bool TotalLength(ULONG dpLength, const std::vector<WorkingSetEntry>& workingSets,
                 const RegistrationList& registrations, ULONG* total);
HRESULT InternalSerialize(BYTE* destination, ULONG total, const ZekPEBlock* block,
                          const std::vector<WorkingSetEntry>& workingSets, const RegistrationList& registrations);
HRESULT InternalDeSerialize(ULONG length, const BYTE* buffer, IZekDPDisplayProtocol** dp);

// The persistent engine (class context 23, then run and queried).
HRESULT CreatePersistentEngine(IZekPersistentEngine** engine);
// Creates `clsid` for IUnknown with class context 23, runs it and queries `riid`.
HRESULT CreateRunning(REFCLSID clsid, REFIID riid, void** out);
void FreeBlock(ZekPEBlock* block);

}  // namespace bookmark
