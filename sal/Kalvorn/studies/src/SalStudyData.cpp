// Bulk data of a study: the bodies of bookmarks, presentations and sequence
// orders travel through the transfer component's resources; bookmark and
// sequence-order bodies are also kept in the study's data cache, so a body
// stored in this process reads back without the component.
//
// What is kept is kept under what identifies it: the study, the kind of body
// and the item's id (ItemKey), never under a file name, which a back end may
// leave empty (the disc's does) or give to several items. Where the back end
// names no file, the stored attributes get "::cached::" and the study id: the
// body lives only in this process. The transfer component follows only the
// server's own sessions (found in the server's table, never by calling the
// object): what a client-made session stores stays with the transfer session.
#include <Kalvorn/ResourceAccessor.h>
#include <Kalvorn/SalStudy.h>

#include <objbase.h>
#include <windows.h>
#include <win32/text.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using kalvorn::ReportW;
using kalvorn::TraceW;

namespace {
// In-process server, in-process handler, local server, remote server.
constexpr DWORD kAnyServer = 0x17;
constexpr LONG kWrite = 1, kRead = 0;
constexpr ULONGLONG kReadSize = 100000;

// The registry form of a GUID, the name of a bookmark's body in the data cache.
BSTR CacheName(const GUID& id) {
  OLECHAR text[40] = {};
  ::StringFromGUID2(id, text, 40);
  return ::SysAllocString(text);
}

// A body read from a disc file a caller named, in the data cache: under the
// bookmark's id and that name, so that one caller's name never answers another's.
BSTR FileCacheName(const GUID& id, const OLECHAR* file) {
  OLECHAR text[40] = {};
  ::StringFromGUID2(id, text, 40);
  return ::SysAllocString((u"File:" + std::u16string(text) + u":" + file).c_str());
}

// A sequence order's body in the data cache: apart from bookmarks', so an order
// can never stand for a bookmark of the same GUID.
BSTR SeqOrderCacheName(const GUID& id) {
  OLECHAR text[40] = {};
  ::StringFromGUID2(id, text, 40);
  return ::SysAllocString((u"SeqOrder:" + std::u16string(text)).c_str());
}

// A fixed text field up to its terminator or its array's end.
template <size_t N>
std::u16string FieldText(const WCHAR (&field)[N]) {
  return std::u16string(field, std::find(field, field + N, u'\0'));
}

constexpr char16_t kCachedPrefix[] = u"::cached::";
constexpr size_t kCachedPrefixLength = sizeof kCachedPrefix / sizeof kCachedPrefix[0] - 1;

bool IsCachedName(const OLECHAR* name) {
  return name != nullptr && std::u16string_view(name).substr(0, kCachedPrefixLength) == kCachedPrefix;
}

// The file name stored attributes get for a body kept only in this process.
std::u16string CachedName(LONG studyId) {
  return kCachedPrefix + zek::Utf8ToUtf16(std::to_string(studyId));
}

// The name a body is kept under in the transfer component: its study, its
// kind and its item's id, never empty and never another item's.
std::u16string ItemKey(LONG studyId, const char16_t* kind, const GUID& id) {
  OLECHAR text[40] = {};
  ::StringFromGUID2(id, text, 40);
  return CachedName(studyId) + u"::" + kind + u"::" + text;
}

// A transfer resource with its window: the steps every upload and download takes.
struct ResourceTransfer {
  ATL::CComPtr<IVyKSTResourceFactory> factory;
  ATL::CComPtr<IVyKSTResource> resource;
  std::optional<VyKST::CVyKSTResourceAccessor> accessor;

  HRESULT GetFactory() {
    HRESULT hr = ::CoGetClassObject(__uuidof(VyKSTResource), kAnyServer, nullptr, __uuidof(IVyKSTResourceFactory),
                                    reinterpret_cast<void**>(&factory));
    return SUCCEEDED(hr) && !factory ? E_FAIL : hr;
  }
  HRESULT GetResource(LONG mode, const OLECHAR* name, ULONGLONG size) {
    HRESULT hr = factory->GetSTResource(__uuidof(IVyKSTResource), reinterpret_cast<IUnknown**>(&resource), mode, name,
                                        size, 0);
    return SUCCEEDED(hr) && !resource ? E_FAIL : hr;
  }
  // Copies the bytes into a window of the whole allocation; false when no window.
  bool Copy(const BYTE* data, ULONG size) {
    accessor.emplace(resource);
    tagVyKSTMappingInfo info = VyKST::NewMappingInfo();
    ULONGLONG length = size, offset = 0;
    BYTE* window = accessor->GetWriteBuffer(&info, &length, &offset);
    if (window == nullptr) return false;
    std::memcpy(window, data, size);
    return true;
  }
};

// The texts of an upload through the assistant, which bookmarks and sequence
// orders word each their own way.
struct AssistedTexts {
  const char16_t* source;
  const char16_t* factory;      // %x
  const char16_t* resource;     // %s %x
  const char16_t* allocate;     // %s %x
  const char16_t* assistant;    // %x
  const char16_t* addResource;  // %s %x
  const char16_t* setSession;   // %s %x
  const char16_t* sync;         // %s %x
};

const AssistedTexts kBookmarkTexts{
    u"CVyKSalStudy::AddBookmarkWithData",
    u"Failed to retreive Resource Class Factory %x.",
    u"Failed to retreive Resource for file %s. Error %x.",
    u"Failed to allocate Resource for file %s. Error %x.",
    u"Failed to create instance of VyKSTAssistant %x.",
    u"Failed to allocate Resource for file %s. Error %x.",
    u"Failed to allocate Resource for file %s. %x.",
    u"Failed to save file %s. Call to Sync Transfer failed %x.",
};

const AssistedTexts kSeqOrderTexts{
    u"CVyKSalStudy::SaveSeqOrderWithData",
    u"Failed to retrieve resource class factory %x.",
    u"Failed to retrieve resource for file %s. Error %x.",
    u"Failed to allocate resource for file %s. Error %x.",
    u"Failed to create instance of VyKSTAssistant %x.",
    u"Failed to allocate resource file %s. Error %x.",
    u"Failed to allocate resource for file %s. %x.",
    u"Failed to save file %s. Call to sync transfer failed %x.",
};

// Writes the bytes under `name` (an item's key) through a resource handed to
// the assistant and a synchronous transfer, for `session` (null: for the
// transfer session only). Failures are reported as E_FAIL with the call's
// HRESULT in the text (a missing window as E_OUTOFMEMORY).
HRESULT UploadAssisted(IVyKSalSession* session, const OLECHAR* name, const BYTE* data, ULONG size,
                       const AssistedTexts& t) {
  const IID& iid = __uuidof(IVyKSalStudy);
  ResourceTransfer upload;
  HRESULT hr = upload.GetFactory();
  if (FAILED(hr)) return ReportW(E_FAIL, iid, t.source, t.factory, hr);
  hr = upload.GetResource(kWrite, name, size);
  if (FAILED(hr)) return ReportW(E_FAIL, iid, t.source, t.resource, name, hr);
  hr = upload.resource->Allocate(size);
  if (FAILED(hr)) return ReportW(E_FAIL, iid, t.source, t.allocate, name, hr);
  if (!upload.Copy(data, size))
    return ReportW(E_OUTOFMEMORY, iid, t.source, u"Failed to create buffer with GetWriteBuffer()");
  ATL::CComPtr<IVyKSTAssistant> assistant;
  hr = ::CoCreateInstance(__uuidof(VyKSTAssistant), nullptr, kAnyServer, __uuidof(IVyKSTAssistant),
                          reinterpret_cast<void**>(&assistant));
  if (FAILED(hr) || !assistant) return ReportW(E_FAIL, iid, t.source, t.assistant, FAILED(hr) ? hr : E_FAIL);
  hr = assistant->AddResource(upload.resource, 0, 0, 0);
  if (FAILED(hr)) return ReportW(E_FAIL, iid, t.source, t.addResource, name, hr);
  hr = assistant->SetSession(session, 0);
  if (FAILED(hr)) return ReportW(E_FAIL, iid, t.source, t.setSession, name, hr);
  ATL::CComPtr<IVyKSTSyncSession> sync;
  hr = ::CoCreateInstance(__uuidof(VyKSTSyncSession), nullptr, kAnyServer, __uuidof(IVyKSTSyncSession),
                          reinterpret_cast<void**>(&sync));
  if (FAILED(hr) || !sync)
    return ReportW(E_FAIL, iid, t.source, u"Failed to create VyKSTSyncSession object %x.", FAILED(hr) ? hr : E_FAIL);
  hr = sync->SyncTransfer(assistant);
  if (FAILED(hr)) return ReportW(E_FAIL, iid, t.source, t.sync, name, hr);
  return S_OK;
}

// The session the transfer component may follow to its end: the server's own
// session only, found in the server's table without calling the object. A
// session a client made itself is never handed on, so nothing the transfer
// does can call into a client's object (this runs before any study lock, and
// the transfer may run under one).
IVyKSalSession* FollowableSession(ISalServerServices* server, IVyKSalSession* session) {
  ATL::CComPtr<IVyKSalUser> user;
  if (server == nullptr || session == nullptr || FAILED(server->GetSessionUser(session, &user)) || !user)
    return nullptr;
  return session;
}
}  // namespace

// ---------------------------------------------------------------------------
// Bookmarks

STDMETHODIMP CVyKSalStudy::AddBookmarkWithData(IVyKSalSession* s, tagBookmarkAttributes bookmark, BYTE* ipData,
                                               ULONG inSize) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = u"CVyKSalStudy::AddBookmarkWithData";
  if (s == nullptr)
    return ReportW(E_INVALIDARG, iid, u"CVyKSalStudy::AddBookmark", u"Invalid argument. ipUserSession can be NULL.");
  // Bytes are copied from the caller's buffer: a size without one would be read through null.
  if (ipData == nullptr && inSize != 0)
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument ipData. Null pointer.");
  // The transfer component keeps no empty body, and no bookmark is one: refused here, not after it was asked.
  if (inSize == 0) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument ipData. The body is empty.");
  // The body is kept under the bookmark's id: a null id would be every such bookmark's.
  if (::IsEqualGUID(bookmark.basicAttrib_.id_, GUID_NULL))
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument. The bookmark has no id.");
  IVyKSalSession* follow = FollowableSession(m_pServer, s);
  if (!IsValid()) return S_FALSE;

  tagBSFileExInfo file{};
  if (FAILED(GetFileName(s, eSalBookmark, &file))) return ReportW(E_FAIL, iid, source, u"Method GetFileName failed.");
  // No file named by the back end (the disc): the body lives in this process.
  const std::u16string fileName = FieldText(file.sFilePath_);
  ATL::CComBSTR path(fileName.empty() ? CachedName(m_nStudyId).c_str() : fileName.c_str());
  if (!path) return ReportW(E_FAIL, iid, source, u"Memory Allocation Error.");
  bookmark.exAttrib_.bkFileName_ = path;  // the local copy only: the caller's text stays the caller's
  const std::u16string key = ItemKey(m_nStudyId, u"Bookmark", bookmark.basicAttrib_.id_);

  // Refused before anything is stored when the server's stored bodies are full
  // (the body this one replaces gives its room back).
  ATL::CComBSTR cacheName;
  cacheName.Attach(CacheName(bookmark.basicAttrib_.id_));
  if (!cacheName) return ReportW(E_FAIL, iid, source, u"Memory Allocation Error.");
  if (!m_dataCache.HasRoomForStored(cacheName, inSize))
    return ReportW(E_OUTOFMEMORY, iid, source, u"The bodies stored in this server take all of their %u MiB.",
                   unsigned(CVyKDataCache::kStoredItemBudgetBytes >> 20));
  // One store of the bookmark's body at a time, in both places: the component
  // and the cache, so neither is left with a body the other has replaced.
  std::lock_guard<std::mutex> stores(m_bookmarkStores);
  HRESULT hr = UploadAssisted(follow, key.c_str(), ipData, inSize, kBookmarkTexts);
  if (FAILED(hr)) return hr;
  hr = AddBookmark(s, bookmark);
  if (FAILED(hr)) return ReportW(hr, iid, source, u"AddBookmark failed() %x.", hr);
  hr = m_dataCache.AddItemToCache(CacheName(bookmark.basicAttrib_.id_), ipData, inSize, 1);
  if (FAILED(hr)) {
    TraceW(eCatWarning, u"CVyKSalStudy::AddBookmarkWithDataFailed AddItemToCache() %x.", hr);
    return hr;
  }
  return S_OK;
}

STDMETHODIMP CVyKSalStudy::GetBookmarkData(IVyKSalSession* s, tagBookmarkAttributes bookmark, BYTE** oppData,
                                           ULONG* opnSize) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = u"CVyKSalStudy::GetBookmarkData";
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument ipUserSession. Null pointer.");
  if (oppData == nullptr) return ReportW(E_POINTER, iid, source, u"Caller passed in NULL pointer for Data pointer.");
  if (opnSize == nullptr) return ReportW(E_POINTER, iid, source, u"Caller passed in NULL pointer for Size pointer.");
  *oppData = nullptr;  // a failed transfer leaves nothing for the caller to free
  *opnSize = 0;

  // The body stored for this bookmark answers first, whatever file the caller
  // names; then a body read before from the disc file the caller names.
  const OLECHAR* named = bookmark.exAttrib_.bkFileName_;
  const bool onDisc = named != nullptr && named[0] != u'\0' && !IsCachedName(named);
  {
    ATL::CComBSTR name;
    name.Attach(CacheName(bookmark.basicAttrib_.id_));
    if (m_dataCache.Contains(name)) return m_dataCache.GetItemFromCache(name.Detach(), oppData, opnSize);
    if (onDisc) {
      name.Attach(FileCacheName(bookmark.basicAttrib_.id_, named));
      if (!name) return ReportW(E_OUTOFMEMORY, iid, source, u"Memory Allocation Error.");
      if (m_dataCache.Contains(name)) return m_dataCache.GetItemFromCache(name.Detach(), oppData, opnSize);
    }
  }
  // The body kept for this bookmark of this study, else the disc's file the
  // bookmark names; a bookmark with neither has no body ("not found"), never
  // another item's.
  const std::u16string key = ItemKey(m_nStudyId, u"Bookmark", bookmark.basicAttrib_.id_);
  IVyKSalSession* follow = FollowableSession(m_pServer, s);
  ATL::CComPtr<IVyKSTSyncSession> sync;
  HRESULT hr = ::CoCreateInstance(__uuidof(VyKSTSyncSession), nullptr, kAnyServer, __uuidof(IVyKSTSyncSession),
                                  reinterpret_cast<void**>(&sync));
  if (FAILED(hr) || !sync)
    return ReportW(FAILED(hr) ? hr : E_FAIL, iid, source, u"Failed to create VyKSTSyncSession object %x.", hr);
  ResourceTransfer download;
  hr = download.GetFactory();
  if (FAILED(hr)) return ReportW(hr, iid, source, u"Failed to retrieve class object for VyKSTResource %x.", hr);
  const OLECHAR* file = key.c_str();
  bool made = false;  // the resource, for the failure's text
  auto transfer = [&](const OLECHAR* name) {
    file = name;
    download.resource.Release();
    HRESULT result = download.GetResource(kRead, name, kReadSize);
    made = SUCCEEDED(result);
    return made ? sync->TransferResource(download.resource, follow) : result;
  };
  hr = transfer(key.c_str());
  const bool fromDisc = hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) && onDisc;
  if (fromDisc) hr = transfer(named);
  if (FAILED(hr) && !made)
    return ReportW(hr, iid, source, u"Failed to retrieve VyKSTResource object for file %s. %x", file, hr);
  if (hr == HRESULT_FROM_WIN32(ERROR_BUSY))
    return ReportW(hr, iid, source,
                   u"Failed Transfer Resource %s. The bodies being read in this server take all of their room; "
                   u"try again later.",
                   file);
  if (FAILED(hr))
    return ReportW(hr, iid, source, u"Failed Transfer Resource %s. Call to TransferResource failed %x.", file, hr);
  // The caller's copy is the one copy made of the section, which goes before
  // the cache keeps its own: a reader holds the body at most twice at once.
  BYTE* copy = nullptr;
  ULONG copied = 0;
  {
    VyKST::CVyKSTResourceAccessor accessor(download.resource);
    tagVyKSTMappingInfo info = VyKST::NewMappingInfo();
    ULONGLONG size = 0;
    const BYTE* window = accessor.GetReadBuffer(&info, &size, 0);
    if (window == nullptr) return ReportW(E_FAIL, iid, source, u"%s", accessor.Failure());
    copy = static_cast<BYTE*>(::CoTaskMemAlloc(size ? size : 1));
    if (copy == nullptr) return ReportW(E_OUTOFMEMORY, iid, source, u"Failed AddItemToCache() %x.", E_OUTOFMEMORY);
    if (size) std::memcpy(copy, window, static_cast<size_t>(size));
    copied = static_cast<ULONG>(size);
  }
  download.resource.Release();
  // A body read from the file a caller named is kept under the id and that
  // name: another caller naming the record's own file never gets it.
  BSTR keptName = fromDisc ? FileCacheName(bookmark.basicAttrib_.id_, named) : CacheName(bookmark.basicAttrib_.id_);
  hr = keptName ? m_dataCache.KeepReadItem(keptName, copy, copied) : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    ::CoTaskMemFree(copy);
    return ReportW(hr, iid, source, u"Failed AddItemToCache() %x.", hr);
  }
  // A body stored while this one was read is newer: the cache keeps it, and it answers.
  {
    ATL::CComBSTR stored;
    stored.Attach(CacheName(bookmark.basicAttrib_.id_));
    if (m_dataCache.Contains(stored)) {
      ::CoTaskMemFree(copy);
      return m_dataCache.GetItemFromCache(stored.Detach(), oppData, opnSize);
    }
  }
  *oppData = copy;
  *opnSize = copied;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Sequence orders

STDMETHODIMP CVyKSalStudy::SaveSeqOrderWithData(IVyKSalSession* s, tagSeqOrderDescriptor descriptor, BYTE* ipData,
                                                ULONG inSize) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = u"CVyKSalStudy::SaveSeqOrderWithData";
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Invalid argument. ipUserSession can be NULL.");
  if (ipData == nullptr || inSize == 0)
    return ReportW(E_INVALIDARG, iid, source, u"Input parameter for SaveSequenceOrder null");
  // The body is kept under the order's id: a null id would be every such order's.
  if (::IsEqualGUID(descriptor.cacheId_, GUID_NULL))
    return ReportW(E_INVALIDARG, iid, source, u"Invalid argument. The sequence order has no id.");
  IVyKSalSession* follow = FollowableSession(m_pServer, s);
  ObjectLock lock(this);
  if (!IsValid()) return S_FALSE;
  if (descriptor.pwsFileName_ == nullptr) return ReportW(E_FAIL, iid, source, u"Filename for sequence order is null.");
  ATL::CComBSTR cacheName;
  cacheName.Attach(SeqOrderCacheName(descriptor.cacheId_));
  if (!cacheName) return ReportW(E_FAIL, iid, source, u"Memory Allocation Error.");
  if (!m_dataCache.HasRoomForStored(cacheName, inSize))
    return ReportW(E_OUTOFMEMORY, iid, source, u"The bodies stored in this server take all of their %u MiB.",
                   unsigned(CVyKDataCache::kStoredItemBudgetBytes >> 20));
  const std::u16string key = ItemKey(m_nStudyId, u"SeqOrder", descriptor.cacheId_);
  HRESULT hr = UploadAssisted(follow, key.c_str(), ipData, inSize, kSeqOrderTexts);
  if (FAILED(hr)) return hr;
  hr = m_dataCache.AddItemToCache(SeqOrderCacheName(descriptor.cacheId_), ipData, inSize, 1);
  if (FAILED(hr)) {
    TraceW(eCatWarning, u"CVyKSalStudy::SaveSeqOrderWithDataFailed AddItemToCache() %x.", hr);
    return hr;
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Presentations

HRESULT CVyKSalStudy::SaveFile(IVyKSalSession* s, IVyKSalSession* follow, const GUID& item, tagEKalvornFileType ieType,
                               BSTR* opbstrFileName, const BYTE* ipData, LONG inSize) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = u"CVyKSalStudy::SaveFile";
  if (ieType != eSalAnnotation && ieType != eSalStyle && ieType != eSalStudyPresentation)
    return ReportW(E_INVALIDARG, iid, u"VyKSalStudy::SaveFile", u" Invalid parameters.");
  *opbstrFileName = nullptr;
  if (inSize <= 0) return S_OK;
  const ULONG size = static_cast<ULONG>(inSize);
  tagBSFileExInfo file{};
  HRESULT hr = GetFileName(s, ieType, &file);
  if (FAILED(hr))
    return ReportW(hr, iid, source,
                   u" Unable to add a new Study Presentation for study %d. Call to SysAllocString method failed.",
                   m_nStudyId);
  const char16_t* kind = ieType == eSalAnnotation ? u"Annotation" : ieType == eSalStyle ? u"Style" : u"Presentation";
  const std::u16string key = ItemKey(m_nStudyId, kind, item);
  // No file named by the back end (the disc): the body lives in this process.
  std::u16string stored = FieldText(file.sFilePath_);
  if (stored.empty()) stored = CachedName(m_nStudyId);
  ResourceTransfer upload;
  hr = upload.GetFactory();
  if (FAILED(hr))
    return ReportW(hr, iid, source,
                   u" Unable to add a new Study Presentation for study %d. CoGetClassObject VyKSTResource failed.",
                   m_nStudyId);
  hr = upload.GetResource(kWrite, key.c_str(), size);
  if (FAILED(hr))
    return ReportW(hr, iid, source, u" Unable to add a new Study Presentation for study %d. Call to GetSTResource failed.",
                   m_nStudyId);
  hr = upload.resource->Allocate(size);
  if (FAILED(hr))
    return ReportW(hr, iid, source, u" Unable to add a new Study Presentation for study %d. Call to Allocate failed.",
                   m_nStudyId);
  if (!upload.Copy(ipData, size)) return ReportW(E_FAIL, iid, source, u"%s", upload.accessor->Failure());
  ATL::CComPtr<IVyKSTSyncSession> sync;
  hr = ::CoCreateInstance(__uuidof(VyKSTSyncSession), nullptr, kAnyServer, __uuidof(IVyKSTSyncSession),
                          reinterpret_cast<void**>(&sync));
  if (FAILED(hr) || !sync)
    return ReportW(FAILED(hr) ? hr : E_FAIL, iid, source,
                   u" Unable to add a new Study Presentation for study %d. Cannot create VyKSTSyncSession.", m_nStudyId);
  hr = sync->TransferResource(upload.resource, follow);
  if (hr != S_OK)
    return ReportW(hr, iid, source, u" Unable to add a new Study Presentation for study %d. Cannot TransferResource.",
                   m_nStudyId);
  *opbstrFileName = ::SysAllocStringLen(stored.data(), static_cast<UINT>(stored.size()));
  return *opbstrFileName ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CVyKSalStudy::AddStudyPresentationWithData(IVyKSalSession* s, tagStudyPresentationInfo info,
                                                        BYTE* ipAnnotationData, LONG inAnnotationSize,
                                                        BYTE* ipStyleData, LONG inStyleSize, BYTE* ipPresentationData,
                                                        LONG inPresentationSize, BSTR* opbstrAnnotationFile,
                                                        BSTR* opbstrStyleFile, BSTR* opbstrPresentationFile) {
  const IID& iid = __uuidof(IVyKSalStudy);
  const char16_t* source = u"CVyKSalStudy::AddStudyPresentationWithData";
  const eSpChangeStatus change = info.identifyingAttributes_.changeStatus_;
  if (s == nullptr) return ReportW(E_INVALIDARG, iid, source, u"Input argument nul (UserSession)");
  if (ipPresentationData == nullptr || inPresentationSize == 0)
    return ReportW(E_INVALIDARG, iid, source, u"Input parameter for PresentationData null");
  if ((change == eSpChangeAnnotation || change == eSpChangeAnnotationStyle) &&
      (ipAnnotationData == nullptr || inAnnotationSize == 0))
    return ReportW(E_INVALIDARG, iid, source, u"Input parameter for AnnotationData null");
  if ((change == eSpChangeStyle || change == eSpChangeAnnotationStyle) && (ipStyleData == nullptr || inStyleSize == 0))
    return ReportW(E_INVALIDARG, iid, source, u"Input parameter for StyleData null");
  if (opbstrAnnotationFile == nullptr || opbstrStyleFile == nullptr || opbstrPresentationFile == nullptr)
    return ReportW(E_POINTER, iid, source, u"Output parameter nul");
  *opbstrAnnotationFile = *opbstrStyleFile = *opbstrPresentationFile = nullptr;
  // The bodies are kept under the presentation's id: a null id would be every such presentation's.
  const GUID item = info.identifyingAttributes_.id_;
  if (::IsEqualGUID(item, GUID_NULL)) return ReportW(E_INVALIDARG, iid, source, u"Input parameter: presentation id null");
  IVyKSalSession* follow = FollowableSession(m_pServer, s);
  ObjectLock lock(this);
  if (!IsValid()) return S_FALSE;

  // Saves one file; a failure, or no name, is raised with `text`.
  auto save = [&](tagEKalvornFileType type, const BYTE* data, LONG size, ATL::CComBSTR& name, const char16_t* text) {
    HRESULT hr = SaveFile(s, follow, item, type, &name, data, size);
    if (FAILED(hr) || !name) return ReportW(FAILED(hr) ? hr : E_FAIL, iid, source, text, m_nStudyId);
    return S_OK;
  };
  ATL::CComBSTR annotation, style, presentation;
  const bool hasAnnotation = ipAnnotationData != nullptr && inAnnotationSize != 0;
  const bool hasStyle = ipStyleData != nullptr && inStyleSize != 0;
  HRESULT hr = S_OK;
  if (hasAnnotation &&
      FAILED(hr = save(eSalAnnotation, ipAnnotationData, inAnnotationSize, annotation, u" Cannot Save Annotation File for study %d.")))
    return hr;
  if (hasStyle && FAILED(hr = save(eSalStyle, ipStyleData, inStyleSize, style, u" Cannot Save Style File for study %d.")))
    return hr;
  if (FAILED(hr = save(eSalStudyPresentation, ipPresentationData, inPresentationSize, presentation,
                       u"Cannot Save Study Presentation File for study %d.")))
    return hr;

  info.fileInfo_.StudyPresentationFileName_ = presentation;
  if (hasAnnotation) info.fileInfo_.annotationFileName_ = annotation;
  if (hasStyle) info.fileInfo_.styleFileName_ = style;
  hr = m_spBackendPacs ? m_spBackendPacs->AddStudyPresentation(m_nStudyId, info) : E_POINTER;
  if (FAILED(hr))
    return ReportW(hr, iid, source, u" Call to Backend Pacs SAL AddStudyPresentation failed for Study &d.");
  *opbstrPresentationFile = presentation.Detach();
  if (annotation && annotation[0]) *opbstrAnnotationFile = annotation.Detach();
  if (style && style[0]) *opbstrStyleFile = style.Detach();
  return hr;
}
