// IDispatch basics: names to DISPIDs, Invoke with arguments in reverse order,
// and an event fired to dispatch sinks through a connection point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_interfaces.h"

// A dispatch-only outgoing interface with one method, NotifyMessage(level, text).
inline constexpr IID DIID_ZekTestDispEvents = MakeGuid("{6B1D1E60-7E0E-4A55-9F0B-2C5B7E0A0601}");

namespace {

// Answers to the event IID with its plain IDispatch pointer. Advise queries a sink for the
// outgoing interface, so without that second map entry the connection would be refused.
class ATL_NO_VTABLE CDispSink : public CComObjectRootEx<CComMultiThreadModel>,
                                public IDispatchImpl<IDispatch, &__uuidof(IDispatch)> {
 public:
  BEGIN_COM_MAP(CDispSink)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY_IID(DIID_ZekTestDispEvents, IDispatch)
  END_COM_MAP()
  BEGIN_DISPATCH_MAP(CDispSink)
  DISPATCH_ENTRY(u"NotifyMessage", 1, OnNotifyMessage)
  END_DISPATCH_MAP()

  HRESULT OnNotifyMessage(WORD wFlags, DISPPARAMS* params, VARIANT*) {
    // A call without the method flag, such as a property read, is treated as if the member did not
    // exist.
    if (!(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    CComVariant level, text;
    // Takes the argument's position as the caller wrote it, not its index in the array: with two
    // arguments, 0 (level) is rgvarg[1] and 1 (text) is rgvarg[0].
    HRESULT hr = AtlGetDispArg(params, 0, VT_I4, &level);
    if (SUCCEEDED(hr)) hr = AtlGetDispArg(params, 1, VT_BSTR, &text);
    if (FAILED(hr)) return hr;
    // A null BSTR stands for empty text. Level 3 with "text" is stored as "3:text".
    seen.push_back(std::to_string(level.lVal) + ":" + zek::Utf16ToUtf8(text.bstrVal ? text.bstrVal : u""));
    return S_OK;
  }
  std::vector<std::string> seen;
};

class ATL_NO_VTABLE CDispSource : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IConnectionPointContainerImpl<CDispSource>,
                                  public IConnectionPointImpl<CDispSource, &DIID_ZekTestDispEvents> {
 public:
  BEGIN_COM_MAP(CDispSource)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()
  BEGIN_CONNECTION_POINT_MAP(CDispSource)
  CONNECTION_POINT_ENTRY(DIID_ZekTestDispEvents)
  END_CONNECTION_POINT_MAP()

  // NotifyMessage(level, text): the arguments go into DISPPARAMS last first.
  void FireNotifyMessage(LONG level, const char16_t* text) {
    Fire<IDispatch>([&](IDispatch* sink) {
      // Built anew for each sink. The variant owns a copy of the text and frees it when the lambda
      // returns, so a sink that wants to keep the text must copy it.
      CComVariant args[2] = {CComVariant(text), CComVariant(level)};
      DISPPARAMS params = {args, nullptr, 2, 0};
      return sink->Invoke(1, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    });
  }
};

TEST(Dispatch, NamesAndInvokeFollowTheDispatchMap) {
  CComObject<CDispSink>* sink = nullptr;
  ASSERT_EQ(CComObject<CDispSink>::CreateInstance(&sink), S_OK);
  // Takes the first reference to the new object; sink stays usable only as long as disp holds it.
  CComPtr<IDispatch> disp(sink);

  struct NameCase {
    const char16_t* name;
    HRESULT hr;
    DISPID id;
  };
  // Names match without regard to case, but only as a whole: "Notify" is not accepted as a prefix.
  const NameCase names[] = {{u"NotifyMessage", S_OK, 1}, {u"notifymessage", S_OK, 1}, {u"Notify", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}};
  for (auto& c : names) {
    LPOLESTR n = const_cast<LPOLESTR>(c.name);
    // Starts at 99 to show that an unknown name overwrites it with DISPID_UNKNOWN.
    DISPID id = 99;
    EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id), c.hr);
    EXPECT_EQ(id, c.id);
  }

  CComVariant args[2] = {CComVariant(u"text"), CComVariant(LONG(3))};
  DISPPARAMS params = {args, nullptr, 2, 0};
  struct InvokeCase {
    DISPID id;
    UINT cArgs;
    HRESULT hr;
  };
  // The second case fails in the dispatch map and the third in the handler's count check, so only
  // the first adds to seen.
  const InvokeCase invokes[] = {{1, 2, S_OK}, {2, 2, DISP_E_MEMBERNOTFOUND}, {1, 1, DISP_E_BADPARAMCOUNT}};
  for (auto& c : invokes) {
    params.cArgs = c.cArgs;
    EXPECT_EQ(disp->Invoke(c.id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              c.hr);
  }
  EXPECT_EQ(sink->seen, std::vector<std::string>{"3:text"});
  UINT count = 9;
  EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
  // The interface is served from the dispatch map alone and reports no type information.
  EXPECT_EQ(count, 0u);
}

TEST(Dispatch, EventReachesDispatchSinksThroughAConnectionPoint) {
  CComObject<CDispSource>* source = nullptr;
  ASSERT_EQ(CComObject<CDispSource>::CreateInstance(&source), S_OK);
  CComPtr<IUnknown> sourceHold(source->GetUnknown());
  CComObject<CDispSink>* sink = nullptr;
  ASSERT_EQ(CComObject<CDispSink>::CreateInstance(&sink), S_OK);
  CComPtr<IUnknown> sinkHold(sink->GetUnknown());

  CComQIPtr<IConnectionPointContainer> cpc(sourceHold);
  CComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID_ZekTestDispEvents, &cp), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sinkHold, &cookie), S_OK);
  source->FireNotifyMessage(0, u"Error: disk full Source: here\n");
  // The colons and the line break in the text arrive unchanged; only the leading "0:" comes from
  // the sink.
  EXPECT_EQ(sink->seen, std::vector<std::string>{"0:Error: disk full Source: here\n"});
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
}

}  // namespace
