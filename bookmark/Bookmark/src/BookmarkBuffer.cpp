#include "BookmarkBuffer.h"

#include <framework/fenwith_module.h>

#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <utility>

namespace bookmark {
namespace {

constexpr GUID kStudyListRole = {0xB5E5AA2E, 0x31D7, 0x4A13, {0x83, 0xEF, 0x3C, 0xA4, 0x68, 0x53, 0x5C, 0xFC}};
constexpr GUID kAnchorRole = {0x4A19D5C4, 0x527F, 0x4BE7, {0x95, 0x5A, 0x4F, 0xA8, 0xDB, 0x1D, 0x6D, 0x37}};
// The most working-set (and registration) entries a body may declare: one is
// written per study of the display protocol, and no protocol shows this many.
constexpr uint32_t kMostBodyEntries = 1024;
constexpr const char16_t* kTooManyEntries = u"The buffer declares more entries than a bookmark can hold.";
// Every study a protocol shows is evaluated, made and held, and walked again
// for its sequences and registrations: a bookmark holds a protocol that shows
// at most as many studies as it may hold entries.
constexpr uint64_t kMostShownStudies = kMostBodyEntries;
constexpr const char16_t* kTooManyStudies = u"The display protocol shows more studies than a bookmark can hold.";
// The engine's block is loaded whole before anything of it is known, so its
// length is held to what a protocol of that many studies needs, with room to
// spare, and a body of megabytes of showings is refused unread.
constexpr ULONG kMostProtocolBytes = 16u << 20;
constexpr const char16_t* kProtocolTooLarge = u"The display protocol is larger than a bookmark can hold.";
// A body that restores registrations has every sequence and correlation of the
// studies shown walked, an object and a call each, while the engine's block
// holds a sequence in a few bytes and a correlation in none (a count): a
// bookmark holds a protocol of at most this many of them together.
constexpr uint64_t kMostWalkedElements = uint64_t{1} << 20;
constexpr const char16_t* kTooManyElements =
    u"The display protocol holds more sequences and correlations than a bookmark can hold.";
constexpr DWORD kAnyContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

HRESULT Raise(HRESULT hr, const char16_t* source, const char16_t* message) {
  return FenwithModule()->ErrorW(hr, __uuidof(IVyKBookmark), source, u"%s", message);
}
void TraceError(const char16_t* line) { FenwithModule()->TraceW(eCatError, u"%s", line); }

void PutU32(BYTE* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(v >> (8 * i));
}

// Reads fields in order, each bounded by the buffer's length.
class Cursor {
 public:
  Cursor(const BYTE* data, uint64_t length, uint64_t pos) : m_data(data), m_length(length), m_pos(pos) {}
  bool U32(uint32_t* v) {
    if (m_length - m_pos < 4) return false;
    const BYTE* p = m_data + m_pos;
    *v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
    m_pos += 4;
    return true;
  }
  bool I32(int32_t* v) {
    uint32_t u = 0;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  // A size field: not negative and not past the end.
  bool Size(ULONG* size) {
    int32_t v = 0;
    if (!I32(&v) || v < 0 || static_cast<uint64_t>(v) > Left()) return false;
    *size = static_cast<ULONG>(v);
    return true;
  }
  const BYTE* Here() const { return m_data + m_pos; }
  void Skip(uint64_t n) { m_pos += n; }
  uint64_t Left() const { return m_length - m_pos; }

 private:
  const BYTE* m_data;
  uint64_t m_length;
  uint64_t m_pos;
};

void FreeChildren(LONG count, IUnknown** children) {
  if (children == nullptr) return;
  for (LONG i = 0; i < count; ++i)
    if (children[i]) children[i]->Release();
  ::CoTaskMemFree(children);
}

constexpr const char16_t* kGetAllFORs = u"CVyKBookmark::GetAllFORs";

HRESULT GetAllFORs(const StudyList& studies, RegistrationList* registrations) {
  registrations->Clear();
  for (const auto& study : studies) {
    LONG id = 0;
    HRESULT hr = study->GetStudyId(&id);
    if (FAILED(hr)) {
      registrations->Clear();
      return Raise(hr, kGetAllFORs, u"GetStudyId method failed.");
    }
    ULONG size = 0;
    BYTE* data = nullptr;
    hr = study->SerializeRegistrationInfo(&size, &data);
    if (FAILED(hr)) {
      ::CoTaskMemFree(data);
      registrations->Clear();
      return Raise(hr, kGetAllFORs, u"SerializeRegistrationInfo() failed.");
    }
    if (size != 0 && data != nullptr) {
      registrations->entries.push_back(RegistrationEntry{id, size, data});
    } else {
      ::CoTaskMemFree(data);
    }
  }
  return S_OK;
}

// Walks the sequences and correlations of `studies` (removing each
// correlation when `remove`); false, with nothing more walked, once they pass
// kMostWalkedElements, counted on each GetAll's count before any element of it
// is walked. Failures are raised only by the reader's walk (`remove`); the
// writer's count goes past them, as the reader does inside a sequence.
bool WalkCorrelations(const StudyList& studies, bool remove) {
  constexpr const char16_t* source = u"CVyKBookmark::RemoveAllCorrelationInfo";
  uint64_t walked = 0;
  auto within = [&](LONG count) {
    walked += count > 0 ? uint64_t(count) : 0;
    return walked <= kMostWalkedElements;
  };
  for (const auto& study : studies) {
    ATL::CComPtr<IZekGEEnumX> sequenceEnum;
    HRESULT hr = study->EnumSequences(__uuidof(IZekGEEnumX), reinterpret_cast<void**>(&sequenceEnum));
    if (FAILED(hr)) {
      if (remove) Raise(hr, source, u"EnumSequences method failed.");
      continue;
    }
    if (!sequenceEnum) continue;
    LONG count = 0;
    IUnknown** sequences = nullptr;
    hr = sequenceEnum->GetAll(__uuidof(IZekDOSequence), &count, &sequences, nullptr);
    if (FAILED(hr)) {
      FreeChildren(count, sequences);
      if (remove) Raise(hr, source, u"GetAll DOSequences method failed.");
      return true;
    }
    bool ok = within(count);
    for (LONG i = 0; i < count && ok; ++i) {
      auto* sequence = reinterpret_cast<IZekDOSequence*>(sequences[i]);
      if (sequence == nullptr) continue;
      ATL::CComPtr<IZekGEEnumX> correlationEnum;
      if (FAILED(sequence->EnumCorrelations(__uuidof(IZekGEEnumX), reinterpret_cast<void**>(&correlationEnum))) ||
          !correlationEnum)
        continue;
      LONG n = 0;
      IUnknown** correlations = nullptr;
      if (SUCCEEDED(correlationEnum->GetAll(__uuidof(IZekDOCorrelation), &n, &correlations, nullptr))) {
        ok = within(n);
        for (LONG j = 0; ok && remove && j < n; ++j)
          if (correlations[j]) reinterpret_cast<IZekDOCorrelation*>(correlations[j])->RemoveCorrelation();
      }
      FreeChildren(n, correlations);
    }
    FreeChildren(count, sequences);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void RegistrationList::Clear() {
  for (RegistrationEntry& e : entries) ::CoTaskMemFree(e.data);
  entries.clear();
}

HRESULT CreateRunning(REFCLSID clsid, REFIID riid, void** out) {
  *out = nullptr;
  ATL::CComPtr<IUnknown> unknown;
  HRESULT hr = ::CoCreateInstance(clsid, nullptr, kAnyContext, IID_IUnknown, reinterpret_cast<void**>(&unknown));
  if (FAILED(hr)) return hr;
  if (!unknown) return E_NOINTERFACE;
  hr = ::OleRun(unknown);
  if (FAILED(hr)) return hr;
  return unknown->QueryInterface(riid, out);
}

HRESULT CreatePersistentEngine(IZekPersistentEngine** engine) {
  return CreateRunning(__uuidof(ZekPersistentEngine), __uuidof(IZekPersistentEngine), reinterpret_cast<void**>(engine));
}

void FreeBlock(ZekPEBlock* block) {
  if (block == nullptr) return;
  ::CoTaskMemFree(block->data);
  ::CoTaskMemFree(block);
}

bool GetStudies(IZekDPDisplayProtocol* dp, StudyList* studies, bool* tooMany) {
  if (tooMany) *tooMany = false;
  if (dp == nullptr || studies == nullptr) {
    Raise(E_INVALIDARG, u"CVyKBookmark::GetStudies:", u"Invalid Parameter (pDP or pStudyVector cannot be NULL).");
    return false;
  }
  ATL::CComPtr<IZekPEPresentationElement> addon;
  HRESULT hr = dp->GetAddon(kStudyListRole, __uuidof(IZekPEPresentationElement), reinterpret_cast<void**>(&addon), 0);
  if (FAILED(hr) || !addon) {
    TraceError(u"CVyKBookmark::GetStudies: Method GetAddon failed.");
    return false;
  }
  ATL::CComPtr<IZekPEStudyElement> anchor;
  hr = addon->EvaluateAddon(kAnchorRole, __uuidof(IZekPEStudyElement), reinterpret_cast<void**>(&anchor));
  if (FAILED(hr) || !anchor) {
    TraceError(u"CVyKBookmark::GetStudies: Cannot evaluate anchor study, EvaluateAddon failed.");
    return false;
  }
  ATL::CComPtr<IZekDOStudy> anchorStudy;
  hr = anchor->GetObject(__uuidof(IZekDOStudy), reinterpret_cast<void**>(&anchorStudy));
  if (FAILED(hr) || !anchorStudy) {
    TraceError(u"CVyKBookmark::GetStudies: Method GetObject failed.");
    return false;
  }
  studies->push_back(anchorStudy);
  ATL::CComPtr<IZekGEEnumX> children;
  hr = addon->EnumChildren(__uuidof(IZekGEEnumX), reinterpret_cast<void**>(&children));
  if (FAILED(hr)) {
    TraceError(u"CVyKBookmark::GetStudies: EnumChildren method failed.");
    return false;
  }
  if (!children) return true;
  LONG count = 0;
  IUnknown** elements = nullptr;
  hr = children->GetAll(__uuidof(IZekPEChildElement), &count, &elements, nullptr);
  if (FAILED(hr)) {
    FreeChildren(count, elements);
    TraceError(u"CVyKBookmark::GetStudies: GetAll method failed.");
    studies->clear();
    return false;
  }
  // Counted before any child is evaluated: the anchor and its children.
  if (count < 0 || uint64_t(count) + 1 > kMostShownStudies) {
    FreeChildren(count, elements);
    TraceError(u"CVyKBookmark::GetStudies: the display protocol shows more studies than a bookmark can hold.");
    if (tooMany) *tooMany = true;
    studies->clear();
    return false;
  }
  bool ok = true;
  for (LONG i = 0; i < count && ok; ++i) {
    auto* child = reinterpret_cast<IZekPEChildElement*>(elements[i]);
    ATL::CComPtr<IZekPEStudyElement> element;
    hr = child ? child->Evaluate(addon, __uuidof(IZekPEStudyElement), reinterpret_cast<void**>(&element)) : E_POINTER;
    if (FAILED(hr) || !element) {
      TraceError(u"CVyKBookmark::GetStudies: Evaluate method failed.");
      ok = false;
      break;
    }
    ATL::CComPtr<IZekDOStudy> study;
    hr = element->GetObject(__uuidof(IZekDOStudy), reinterpret_cast<void**>(&study));
    if (FAILED(hr) || !study) {
      TraceError(u"CVyKBookmark::GetStudies: GetObject method failed.");
      ok = false;
      break;
    }
    studies->push_back(study);
  }
  FreeChildren(count, elements);
  if (!ok) studies->clear();
  return ok;
}

HRESULT GetDPInfo4Serialize(IZekDPDisplayProtocol* dp, LONG* anchorId, std::vector<WorkingSetEntry>* workingSets,
                            RegistrationList* registrations, bool* tooMany) {
  constexpr const char16_t* source = u"CVyKBookmark::GetDPInfo4Serialize";
  if (dp == nullptr) return Raise(E_INVALIDARG, source, u"Invalid input arguments");
  StudyList studies;
  if (!GetStudies(dp, &studies, tooMany))
    return tooMany && *tooMany ? Raise(E_INVALIDARG, source, kTooManyStudies)
                               : Raise(E_FAIL, source, u"GetStudies method failed.");
  if (studies.empty()) return Raise(E_FAIL, source, u"GetStudies method gets no study - impossible.");
  HRESULT hr = studies[0]->GetStudyId(anchorId);
  if (FAILED(hr)) return Raise(hr, source, u"GetStudyId method failed.");
  auto fail = [&](HRESULT failure, const char16_t* message) {
    workingSets->clear();
    registrations->Clear();
    return Raise(failure, source, message);
  };
  for (const auto& study : studies) {
    LONG id = 0;
    hr = study->GetStudyId(&id);
    if (FAILED(hr)) return fail(hr, u"Study's GetStudyId method failed.");
    ATL::CComPtr<IZekAnnotationServer> server;
    hr = study->GetWorkingSetAnnotationServer(__uuidof(IZekAnnotationServer), reinterpret_cast<void**>(&server), 0);
    if (FAILED(hr)) return fail(hr, u"GetWorkingSetAnnotationServer method failed.");
    if (!server) continue;
    ULONG size = 0;
    hr = server->Serialize(0, 0, nullptr, &size);
    if (FAILED(hr)) {
      workingSets->clear();
      registrations->Clear();
      return FenwithModule()->ErrorW(hr, __uuidof(IVyKBookmark), source,
                                     u"Serialization of the working set annotation server for study %d failed.", id);
    }
    workingSets->push_back(WorkingSetEntry{id, size, server});
  }
  hr = GetAllFORs(studies, registrations);
  if (FAILED(hr)) {
    workingSets->clear();
    return Raise(hr, source, u"Failed to get registration information");
  }
  // A body with registrations has its reader walk every sequence and
  // correlation: one its reader would refuse is not written.
  if (!registrations->entries.empty() && !WalkCorrelations(studies, false)) {
    if (tooMany) *tooMany = true;
    return fail(E_INVALIDARG, kTooManyElements);
  }
  return S_OK;
}

bool TotalLength(ULONG dpLength, const std::vector<WorkingSetEntry>& workingSets,
                 const RegistrationList& registrations, ULONG* total) {
  uint64_t n = 8 + uint64_t{dpLength} + 4 + 4;
  for (const auto& e : workingSets) n += 8 + uint64_t{e.size};
  for (const auto& e : registrations.entries) n += 8 + uint64_t{e.size};
  // Sizes are stored as signed 32-bit fields.
  for (const auto& e : workingSets)
    if (e.size > 0x7FFFFFFF) return false;
  for (const auto& e : registrations.entries)
    if (e.size > 0x7FFFFFFF) return false;
  if (n > 0xFFFFFFFFu) return false;
  *total = static_cast<ULONG>(n);
  return true;
}

HRESULT InternalSerialize(BYTE* destination, ULONG total, const ZekPEBlock* block,
                          const std::vector<WorkingSetEntry>& workingSets, const RegistrationList& registrations) {
  constexpr const char16_t* source = u"CVyKBookmark::InternalSerialize";
  if (destination == nullptr || block == nullptr) return Raise(E_INVALIDARG, source, u"Invalid input arguments");
  // What the reader would refuse is not written: it could never be opened again.
  if (workingSets.size() > kMostBodyEntries || registrations.entries.size() > kMostBodyEntries)
    return Raise(E_INVALIDARG, source, kTooManyEntries);
  if (block->length > kMostProtocolBytes) return Raise(E_INVALIDARG, source, kProtocolTooLarge);
  uint64_t pos = 0;
  PutU32(destination, 2);
  PutU32(destination + 4, block->length);
  if (block->length) std::memcpy(destination + 8, block->data, block->length);
  pos = 8 + uint64_t{block->length};

  // The working sets: each server writes into exactly the room it asked for.
  bool written = true;
  {
    constexpr const char16_t* wsSource = u"CVyKBookmark::SerializeWorkingSetsIntoBuffer";
    PutU32(destination + pos, static_cast<uint32_t>(workingSets.size()));
    pos += 4;
    for (const auto& e : workingSets) {
      if (pos + 8 + uint64_t{e.size} > total) {
        Raise(E_FAIL, wsSource, u"Two Serialize calls returned different sizes.");
        written = false;
        break;
      }
      PutU32(destination + pos, e.size);
      PutU32(destination + pos + 4, static_cast<uint32_t>(e.studyId));
      ULONG size = 0;
      HRESULT hr = E_FAIL;
      try {
        hr = e.server->Serialize(0, e.size, destination + pos + 8, &size);
      } catch (...) {
        Raise(E_FAIL, wsSource, u"Unhandled exceptions");
        written = false;
        break;
      }
      if (FAILED(hr)) {
        FenwithModule()->ErrorW(hr, __uuidof(IVyKBookmark), wsSource,
                                u"Serialization of the working set annotation server for study %d failed.", e.studyId);
        written = false;
        break;
      }
      if (size != e.size) {
        Raise(E_FAIL, wsSource, u"Two Serialize calls returned different sizes.");
        written = false;
        break;
      }
      pos += 8 + uint64_t{e.size};
    }
  }
  if (!written) return Raise(E_FAIL, source, u"Failed to serialize the working set vector.");

  if (pos + 4 > total) return Raise(E_FAIL, source, u"Failed to serialize the FOR vector.");
  PutU32(destination + pos, static_cast<uint32_t>(registrations.entries.size()));
  pos += 4;
  for (const auto& e : registrations.entries) {
    if (pos + 8 + uint64_t{e.size} > total || e.data == nullptr)
      return Raise(E_FAIL, source, u"Failed to serialize the FOR vector.");
    PutU32(destination + pos, static_cast<uint32_t>(e.studyId));
    PutU32(destination + pos + 4, e.size);
    std::memcpy(destination + pos + 8, e.data, e.size);
    pos += 8 + uint64_t{e.size};
  }
  return S_OK;
}

HRESULT InternalDeSerialize(ULONG length, const BYTE* buffer, IZekDPDisplayProtocol** out) {
  constexpr const char16_t* source = u"CVyKBookmark::InternalDeSerialize";
  if (length == 0 || buffer == nullptr || out == nullptr) {
    if (out) *out = nullptr;
    return Raise(E_INVALIDARG, source, u"Invalid input arguments");
  }
  *out = nullptr;
  if (length < 4) return Raise(E_INVALIDARG, source, u"Invalid buffer size for version#");
  if (length < 8) return Raise(E_INVALIDARG, source, u"Invalid buffer size for DP");
  Cursor cursor(buffer, length, 0);
  int32_t version = 0;
  uint32_t dpLength = 0;
  cursor.I32(&version);
  cursor.U32(&dpLength);
  auto badSize = [&] { return Raise(E_INVALIDARG, source, u"Invalid buffer size for data"); };
  if (dpLength > cursor.Left()) return badSize();
  if (dpLength > kMostProtocolBytes) return Raise(E_INVALIDARG, source, kProtocolTooLarge);

  ATL::CComPtr<IZekPersistentEngine> engine;
  if (FAILED(CreatePersistentEngine(&engine)) || !engine)
    return Raise(E_INVALIDARG, source, u"ICould not get the instance of the persistent engine.");
  FenwithModule()->TraceW(eCatVerbose, u"CVyKBookmark::InternalDeSerialize() Start Loading the DP, this=%x", 0);
  ZekPEBlock block{const_cast<BYTE*>(cursor.Here()), dpLength};
  ATL::CComPtr<IZekDPDisplayProtocol> dp;
  if (engine->LoadFromBlock(__uuidof(IZekDPDisplayProtocol), reinterpret_cast<void**>(&dp), &block, 2, 0) != S_OK ||
      !dp)
    return Raise(E_INVALIDARG, source, u"Could not load display protocol.");
  cursor.Skip(dpLength);
  FenwithModule()->TraceW(eCatVerbose, u"CVyKBookmark::InternalDeSerialize() Starting Loading the working set, this=%x",
                          0);

  // Each entry the body declares costs a walk step; each one applied costs an
  // annotation server. Serialize writes one per study of the protocol, so a
  // count past kMostBodyEntries is no body of ours. A server is made only for
  // an entry that is applied (the first for a study of the protocol), once,
  // and handed to every study of that id: a protocol that shows one study many
  // times costs no more servers than the body has entries.
  uint32_t wsCount = 0;
  if (!cursor.U32(&wsCount) || uint64_t{wsCount} * 8 > cursor.Left()) return badSize();
  if (wsCount > kMostBodyEntries) return Raise(E_INVALIDARG, source, kTooManyEntries);
  struct Entry {
    LONG studyId = 0;
    ULONG size = 0;
    const BYTE* bytes = nullptr;
    ATL::CComPtr<IZekAnnotationServer> server;
  };
  std::vector<Entry> entries;
  entries.reserve(wsCount);
  std::map<LONG, size_t> firstEntry;  // a study's id -> its first entry
  for (uint32_t i = 0; i < wsCount; ++i) {
    ULONG size = 0;
    int32_t studyId = 0;
    if (!cursor.Size(&size) || !cursor.I32(&studyId) || size > cursor.Left()) return badSize();
    entries.push_back(Entry{studyId, size, cursor.Here(), nullptr});
    firstEntry.emplace(studyId, i);
    cursor.Skip(size);
  }

  StudyList studies;
  bool tooMany = false;
  if (!GetStudies(dp, &studies, &tooMany))
    return Raise(E_INVALIDARG, source, tooMany ? kTooManyStudies : u"Method GetStudies failed.");
  std::vector<LONG> ids;
  ids.reserve(studies.size());
  for (const auto& study : studies) {
    LONG id = 0;
    if (FAILED(study->GetStudyId(&id))) return Raise(E_INVALIDARG, source, u"Method GetStudyId failed.");
    ids.push_back(id);
  }
  // Each study's id with where the protocol shows it, sorted: the first
  // showing of an id leads its run (registrations are restored there).
  std::vector<std::pair<LONG, size_t>> shown;
  shown.reserve(ids.size());
  for (size_t s = 0; s < ids.size(); ++s) shown.emplace_back(ids[s], s);
  std::sort(shown.begin(), shown.end());
  for (size_t s = 0; s < studies.size(); ++s) {
    auto found = firstEntry.find(ids[s]);
    if (found == firstEntry.end()) continue;
    Entry& entry = entries[found->second];
    if (!entry.server) {
      ATL::CComPtr<IZekAnnotationServer> server;
      if (FAILED(CreateRunning(__uuidof(ZekAnnotationServer), __uuidof(IZekAnnotationServer),
                               reinterpret_cast<void**>(&server))) ||
          !server)
        return Raise(E_INVALIDARG, source, u"Failed to create annotation server.");
      ULONG consumed = 0;
      if (FAILED(server->Deserialize(entry.size, const_cast<BYTE*>(entry.bytes), &consumed)))
        return Raise(E_INVALIDARG, source, u"Method Deserialize failed.");
      if (consumed != entry.size)
        return Raise(E_INVALIDARG, source, u"The saved size of the deserialization buffer is different than the actual one.");
      entry.server = server;
    }
    if (FAILED(studies[s]->SetWorkingSetAnnotationServer(entry.server)))
      return Raise(E_INVALIDARG, source, u"Method SetWorkingSetAnnotationServer failed.");
  }

  if (version == 2) {
    uint32_t forCount = 0;
    if (!cursor.U32(&forCount) || uint64_t{forCount} * 8 > cursor.Left()) return badSize();
    // Each entry for a study of the protocol is restored: the same bound as the working sets'.
    if (forCount > kMostBodyEntries) return Raise(E_INVALIDARG, source, kTooManyEntries);
    if (forCount > 0 && !WalkCorrelations(studies, true)) return Raise(E_INVALIDARG, source, kTooManyElements);
    for (uint32_t i = 0; i < forCount; ++i) {
      int32_t studyId = 0;
      ULONG size = 0;
      if (!cursor.I32(&studyId) || !cursor.Size(&size)) return badSize();
      auto study = std::lower_bound(shown.begin(), shown.end(), std::pair<LONG, size_t>{studyId, 0});
      if (study != shown.end() && study->first == studyId)
        studies[study->second]->RestoreRegistrationInfo(size, const_cast<BYTE*>(cursor.Here()));
      cursor.Skip(size);
    }
  }
  FenwithModule()->TraceW(eCatVerbose, u"CVyKBookmark::InternalDeSerialize() END, this=%x", 0);
  *out = dp.Detach();
  return S_OK;
}

}  // namespace bookmark
