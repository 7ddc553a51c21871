/*
 * Gives COM clients one object for reading, saving, locking and unlocking forms, reports and audio
 * reports kept by an IHarnwickServer. The private helpers divide the calls by what travels: an
 * object out, an object in, plain values, or a list of ids. The first three take a callable that
 * makes the server call, so a public method supplies its arguments and texts while the helper does
 * the shared work. The object's own state is the server reference, the host and the mutex over
 * both.
 */
#pragma once
// The report database adapter: every method checks its arguments and forwards
// to one method of the report database server, created locally or on a named
// host. A call that finds the server lost re-creates it and tries again;
// recordsets cross by value, copied through a memory stream.
//
// The server reference and the host change only under m_mu (a re-creation
// holds it throughout); a call takes a counted copy of the reference under it
// and calls through the copy, so a re-creation on another thread never
// releases the server under a running call.
#include <atlbase.h>
#include <atlcom.h>

#include <Harnwick.h>
#include <VyKSalProviders.h>
#include <VyKSalUsers.h>

#include <functional>
#include <mutex>
#include <string>

inline constexpr CLSID CLSID_VyKHarnReportDb = MakeGuid("{4AACD9FF-3093-46DF-8C8E-20C1EAAE5D20}");
inline constexpr CLSID CLSID_HarnwickServerObject = MakeGuid("{0F25159D-74A4-11D5-8587-009027B0BC40}");

// ATL_NO_VTABLE leaves the vtable pointer unset during construction, so set-up that makes virtual
// calls belongs in FinalConstruct, not in a constructor. The multi-threaded model makes only the
// reference count thread-safe; the members need m_mu.
class ATL_NO_VTABLE CVyKHarnReportDb : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                       public ATL::CComCoClass<CVyKHarnReportDb, &CLSID_VyKHarnReportDb>,
                                       public ISupportErrorInfo,
                                       public IVyKHarnReportDb {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);
  DECLARE_NOT_AGGREGATABLE(CVyKHarnReportDb)

  BEGIN_COM_MAP(CVyKHarnReportDb)
  COM_INTERFACE_ENTRY(IVyKHarnReportDb)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();
  // Runs once, after the last reference has gone and before the destructor.
  void FinalRelease();

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  // The only interface method that names a host. The string belongs to the caller, so a host kept
  // for a later re-creation must be a copy.
  STDMETHOD(CreateHarnReportDbServer)(IVyKSalSession* ipSession, BSTR ibstrHost) override;
  STDMETHOD(GetFormsOfDomain)(IVyKSalSession* ipSession, LONG inDomain, REFIID riid, IUnknown** oppFormsUnk) override;
  STDMETHOD(GetFormsOfUser)(IVyKSalSession* ipSession, LONG inUser, REFIID riid, IUnknown** oppFormsUnk) override;
  STDMETHOD(HasForm)(IVyKSalSession* ipSession, LONG inValue1, LONG inValue2, LONG* opbVal) override;
  STDMETHOD(SaveForm)(IVyKSalSession* ipSession, REFIID riid, IUnknown* ipForm, LONG* oplNewFormId) override;
  STDMETHOD(DeleteForm)(IVyKSalSession* ipSession, LONG inFormId) override;
  STDMETHOD(GetReport)(IVyKSalSession* ipSession, LONG inReportId, REFIID riid, IUnknown** oppReportUnk) override;
  STDMETHOD(GetReportText)(IVyKSalSession* ipSession, LONG inReportId, REFIID riid,
                           IUnknown** oppReportTextUnk) override;
  STDMETHOD(SaveReport)(IVyKSalSession* ipSession, REFIID riid, IUnknown* ipReport, LONG* oplNewReportId) override;
  STDMETHOD(StudyHasReport)(IVyKSalSession* ipSession, LONG inStudyId, LONG* opbVal) override;
  STDMETHOD(GetReportsOfStudy)(IVyKSalSession* ipSession, LONG inStudyId, REFIID riid,
                               IUnknown** oppReportsUnk) override;
  STDMETHOD(UpdateForm)(IVyKSalSession* ipSession, REFIID riid, IUnknown* ipForm) override;
  STDMETHOD(UpdateReport)(IVyKSalSession* ipSession, REFIID riid, IUnknown* ipReport) override;
  STDMETHOD(GetForm)(IVyKSalSession* ipSession, LONG inFormId, REFIID riid, IUnknown** oppFormUnk) override;
  STDMETHOD(GetFormId)(IVyKSalSession* ipSession, BSTR ibstrFormName, LONG inValue2, LONG* oplFormId) override;
  STDMETHOD(UpdateAudioReport)(IVyKSalSession* ipSession, REFIID riid, IUnknown* ipAudioReport) override;
  STDMETHOD(SaveAudioReport)(IVyKSalSession* ipSession, REFIID riid, IUnknown* ipAudioReport,
                             LONG* oplNewAudioId) override;
  STDMETHOD(GetAudioReport)(IVyKSalSession* ipSession, LONG inAudioReportId, REFIID riid,
                            IUnknown** oppReportUnk) override;
  STDMETHOD(GetAudioData)(IVyKSalSession* ipSession, LONG inReportId, REFIID riid,
                          IUnknown** oppAudioDataUnk) override;
  // One length serves all four arrays: with *oplLen at 3, index 2 in each describes the same, last
  // report. Under COM rules the caller frees the arrays and each title.
  STDMETHOD(GetLatestTextReportInfoOfStudy)(IVyKSalSession* ipSession, LONG inStudyId, LONG* oplLen,
                                            LONG** opplReportIds, BSTR** oppbstrReportTitle,
                                            LONG** opplReportStatus, LONG** opplReportFormat,
                                            DATE** oppSaveTime) override;
  STDMETHOD(GetLatestAudioReportInfoOfStudy)(IVyKSalSession* ipSession, LONG inStudyId, LONG* oplLen,
                                             LONG** opplReportIds, BSTR** oppbstrReportTitle,
                                             LONG** opplUserId) override;
  STDMETHOD(LockReport)(IVyKSalSession* ipSession, LONG inReportId, LONG* ioplUser) override;
  STDMETHOD(LockForm)(IVyKSalSession* ipSession, LONG inFormId, LONG* ioplUser) override;
  STDMETHOD(UnlockReport)(IVyKSalSession* ipSession, LONG inReportId) override;
  STDMETHOD(GetReportAttributesOfStudy)(IVyKSalSession* ipSession, LONG inStudyId, REFIID riid,
                                        IUnknown** oppReportsUnk) override;
  STDMETHOD(GetAudioReportAttributesOfStudy)(IVyKSalSession* ipSession, LONG inStudyId, REFIID riid,
                                             IUnknown** oppReportsUnk) override;
  // A DATE counts days from 30 December 1899 with the time as the fraction, so 2.5 is noon on 1
  // January 1900.
  STDMETHOD(GetCurrentDateTime)(IVyKSalSession* ipSession, DATE* opCurrentTime) override;
  // The array carries no length of its own, so inCount must not exceed the ids it holds.
  STDMETHOD(UnlockReports)(IVyKSalSession* ipSession, LONG inCount, LONG* ipReportIds) override;
  STDMETHOD(UnlockForms)(IVyKSalSession* ipSession, LONG inCount, LONG* ipFormIds) override;
  STDMETHOD(GetReportAttribute)(IVyKSalSession* ipSession, LONG inReportId, LONG inAttributeId,
                                VARIANT* opVal) override;
  STDMETHOD(StudyHasAudioReport)(IVyKSalSession* ipSession, LONG inStudyId, LONG* opbVal) override;
  STDMETHOD(GetNextLockedReport)(IVyKSalSession* ipSession, LONG* oplReportId, LONG* oplUserId) override;
  STDMETHOD(UnlockForm)(IVyKSalSession* ipSession, LONG inFormId) override;
  // Has no REFIID, unlike GetFormsOfDomain, so the caller cannot choose the interface of the
  // result.
  STDMETHOD(GetFormsOfDomainLang)(IVyKSalSession* ipSession, LONG inValue1, LONG inValue2, LONG inValue3,
                                  LONG inValue4, IUnknown** oppFormsUnk) override;
  STDMETHOD(GetFormsOfUserLang)(IVyKSalSession* ipSession, LONG inValue1, LONG inValue2, LONG inValue3,
                                LONG inValue4, IUnknown** oppFormsUnk) override;

  // A recordset copied through a memory stream into a new object (exposed for
  // the benchmark and the tests).
  static HRESULT CopyThroughStream(IPersistStream* source, REFIID riid, IUnknown** out);
  // Accepts any IUnknown, but only an object that offers IPersistStream can be passed on to
  // CopyThroughStream.
  static HRESULT CopyObjectThroughStream(IUnknown* source, REFIID riid, IUnknown** out);

 private:
  using Server = ATL::CComPtr<IHarnwickServer>;
  struct Texts;  // a method's source and failure texts
  using OutCall = std::function<HRESULT(IHarnwickServer*, IUnknown**)>;
  using InCall = std::function<HRESULT(IHarnwickServer*, IUnknown*)>;
  using DirectCall = std::function<HRESULT(IHarnwickServer*)>;

  // Returns a counted copy, which keeps that server alive until the caller drops it, even if
  // m_server is replaced meanwhile.
  Server CurrentServer();
  // Failure leaves as an exception, not as the returned HRESULT, so it must be caught before a COM
  // method returns to its client.
  HRESULT CreateServer(BSTR host);  // throws on failure
  // Sees only the result of the failed call and cannot change the caller's copy, which still
  // refers to the old server. A second try therefore needs a new copy from CurrentServer.
  bool ReconnectIfServerLost(HRESULT hr);
  HRESULT CheckServer(const Texts& t, Server* server);

  // The callable may run twice, the second time on another server, so it must use the pointer it
  // is given and not a captured one, and must leave its captures fit for reuse.
  HRESULT RunCopyOut(const Texts& t, Server server, const OutCall& call, REFIID riid, IUnknown** out);
  HRESULT RunCopyIn(const Texts& t, Server server, const InCall& call, IUnknown* object, REFIID riid);
  HRESULT RunDirect(const Texts& t, Server server, const DirectCall& call);
  // Takes no callable, so only the texts and `slot` can tell one list call from another.
  HRESULT RunList(const Texts& t, Server server, LONG count, const LONG* ids, int slot);
  template <class Work>
  HRESULT Guard(const Texts& t, Work&& work);

  // Not recursive: code that already holds it, such as a re-creation, must not call CurrentServer,
  // which takes it again. Declared first, it is destroyed after the members it guards.
  std::mutex m_mu;
  Server m_server;
  // Owns its string and frees it itself, so it must never be attached to a BSTR that a caller
  // still owns.
  ATL::CComBSTR m_host;
};
