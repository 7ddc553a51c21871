// The back end's singleton holder: its module locks against the life of the
// object they stand for.
#include <gtest/gtest.h>

#include <Tosharn/SingletonHolder.h>

#include "TestModule.h"

namespace {

LONG g_locksWhileMembersGo = -1;

// A member whose destruction notes the module's lock count.
struct LockCountProbe {
  ~LockCountProbe() { g_locksWhileMembersGo = _AtlModule.GetLockCount(); }
};

class ATL_NO_VTABLE CProbe : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public ISupportErrorInfo {
 public:
  BEGIN_COM_MAP(CProbe)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID) override { return S_FALSE; }
  static const PublisherEntry* GetPublisherTable() {
    static const PublisherEntry none[] = {{nullptr, nullptr}};
    return none;
  }
  CEventSourceBase* SourceOf(const PublisherEntry&) { return nullptr; }

 private:
  LockCountProbe m_probe;
};

using CProbeObject = CComSingletonEOHOLDER<CComSingletonEOHOLDER<CProbe>>;

}  // namespace

// Each level holds one module lock from before the class is built until all of
// it is destroyed: while the members go, the module still reads as busy, so an
// unload check cannot answer S_OK with the object's code still running.
TEST(SingletonHolder, ModuleLocksOutliveTheObjectsMembers) {
  const LONG before = _AtlModule.GetLockCount();
  {
    ATL::CComPtr<ISupportErrorInfo> object;
    ASSERT_EQ(CProbeObject::CreateInstance(nullptr, __uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(_AtlModule.GetLockCount(), before + 2);
    ATL::CComPtr<ISupportErrorInfo> again;  // the same live object
    ASSERT_EQ(CProbeObject::CreateInstance(nullptr, __uuidof(ISupportErrorInfo), reinterpret_cast<void**>(&again)),
              S_OK);
    EXPECT_EQ(again.p, object.p);
  }
  EXPECT_FALSE(CProbeObject::HasInstanceForTesting());
  EXPECT_EQ(g_locksWhileMembersGo, before + 2);
  EXPECT_EQ(_AtlModule.GetLockCount(), before);
}
