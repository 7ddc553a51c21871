/*
 * Publishes an error's source and description through COM: as the calling thread's error info
 * object and, when one could be created, to a Wisket adapter. The adapter is requested once, on
 * the first report, under the mutex; a failed request is not repeated, and later reports then set
 * the error info alone.
 */
#include <Threnn/ZekComErrorReporter.h>

#include <oaidl.h>

#include <Wisket.h>

namespace {

// A null text becomes an empty one; a longer one keeps its first kTextLength - 1 characters.
void CopyCut(const WCHAR* from, WCHAR (&to)[CZekComErrorReporter::kTextLength]) {
  int i = 0;
  if (from)
    for (; i < CZekComErrorReporter::kTextLength - 1 && from[i]; ++i) to[i] = from[i];
  to[i] = 0;
}

}  // namespace

CZekComErrorReporter::~CZekComErrorReporter() {
  if (m_pAdapter) m_pAdapter->Release();
}

void CZekComErrorReporter::Report(const WCHAR* source, const WCHAR* description, int level, REFIID iid) {
  IWisketAdapter* adapter = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_bAdapterRequested) {
      m_bAdapterRequested = true;
      CoCreateInstance(CLSID_WisketAdapter, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWisketAdapter),
                       reinterpret_cast<void**>(&m_pAdapter));
    }
    adapter = m_pAdapter;
    // This extra reference keeps the adapter alive for the SetMessage call below, which runs
    // outside the lock.
    if (adapter) adapter->AddRef();
  }
  WCHAR src[kTextLength], desc[kTextLength];
  CopyCut(source, src);
  CopyCut(description, desc);
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
    create->SetGUID(iid);
    create->SetSource(src);
    create->SetDescription(desc);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), reinterpret_cast<void**>(&info))) && info) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  if (adapter) {
    BSTR bsrc = SysAllocString(src), bdesc = SysAllocString(desc);
    GUID id = iid;
    adapter->SetMessage(bsrc, bdesc, level, &id);
    SysFreeString(bsrc);
    SysFreeString(bdesc);
    adapter->Release();
  }
}
