/*
 * Base classes for test fakes, which derive from one and override only the methods their test
 * needs. The remaining calls fail with E_NOTIMPL, so code that strays into an unexpected method
 * gets an error instead of a made-up result. The classes hold no data and define no
 * QueryInterface, AddRef or Release, which are left to the fake or to whatever wraps it.
 */
#pragma once
// The provided objects' interfaces with every method but the first answering
// E_NOTIMPL, for fakes that only record how they were connected.
#include <VyKSalProviders.h>

// Since each method is marked override, a signature changed in the interface stops this class from
// compiling until it is changed here too. A fake that replaces a method has to repeat the exact
// parameter list, and should mark it override as well, or it may merely hide the one here.
class CReportDbStub : public IVyKHarnReportDb {
 public:
  // Output arguments are unnamed and never written, here and in the methods below. A caller must
  // go by the HRESULT and not read them after the failure.
  STDMETHOD(GetFormsOfDomain)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(GetFormsOfUser)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(HasForm)(IVyKSalSession*, LONG, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(SaveForm)(IVyKSalSession*, REFIID, IUnknown*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(DeleteForm)(IVyKSalSession*, LONG) override { return E_NOTIMPL; }
  STDMETHOD(GetReport)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(GetReportText)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(SaveReport)(IVyKSalSession*, REFIID, IUnknown*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(StudyHasReport)(IVyKSalSession*, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetReportsOfStudy)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(UpdateForm)(IVyKSalSession*, REFIID, IUnknown*) override { return E_NOTIMPL; }
  STDMETHOD(UpdateReport)(IVyKSalSession*, REFIID, IUnknown*) override { return E_NOTIMPL; }
  STDMETHOD(GetForm)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(GetFormId)(IVyKSalSession*, BSTR, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(UpdateAudioReport)(IVyKSalSession*, REFIID, IUnknown*) override { return E_NOTIMPL; }
  STDMETHOD(SaveAudioReport)(IVyKSalSession*, REFIID, IUnknown*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetAudioReport)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(GetAudioData)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  // None of the output arrays is allocated, so after this failure the caller has nothing to free.
  STDMETHOD(GetLatestTextReportInfoOfStudy)(IVyKSalSession*, LONG, LONG*, LONG**, BSTR**, LONG**, LONG**,
                                            DATE**) override {
    return E_NOTIMPL;
  }
  STDMETHOD(GetLatestAudioReportInfoOfStudy)(IVyKSalSession*, LONG, LONG*, LONG**, BSTR**, LONG**) override {
    return E_NOTIMPL;
  }
  // The lock methods fail without writing their LONG result, so a caller cannot take the answer
  // for a granted lock or for one held by somebody else.
  STDMETHOD(LockReport)(IVyKSalSession*, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(LockForm)(IVyKSalSession*, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(UnlockReport)(IVyKSalSession*, LONG) override { return E_NOTIMPL; }
  STDMETHOD(GetReportAttributesOfStudy)(IVyKSalSession*, LONG, REFIID, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(GetAudioReportAttributesOfStudy)(IVyKSalSession*, LONG, REFIID, IUnknown**) override {
    return E_NOTIMPL;
  }
  STDMETHOD(GetCurrentDateTime)(IVyKSalSession*, DATE*) override { return E_NOTIMPL; }
  STDMETHOD(UnlockReports)(IVyKSalSession*, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(UnlockForms)(IVyKSalSession*, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetReportAttribute)(IVyKSalSession*, LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(StudyHasAudioReport)(IVyKSalSession*, LONG, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(GetNextLockedReport)(IVyKSalSession*, LONG*, LONG*) override { return E_NOTIMPL; }
  STDMETHOD(UnlockForm)(IVyKSalSession*, LONG) override { return E_NOTIMPL; }
  // Unlike GetFormsOfDomain, the two Lang variants take four LONG values and no interface id, so
  // an override cannot be copied from one to the other.
  STDMETHOD(GetFormsOfDomainLang)(IVyKSalSession*, LONG, LONG, LONG, LONG, IUnknown**) override { return E_NOTIMPL; }
  STDMETHOD(GetFormsOfUserLang)(IVyKSalSession*, LONG, LONG, LONG, LONG, IUnknown**) override { return E_NOTIMPL; }
};

// ExportReport, PrintReport and EmailReport share one parameter list, so the compiler will not
// notice if a fake mixes them up.
class CReportDistributorStub : public IVyKHarnReportDistributor {
 public:
  STDMETHOD(ExportReport)(IVyKSalSession*, BSTR, LONG, LONG, ULONG, BSTR, ULONG, BYTE*) override { return E_NOTIMPL; }
  STDMETHOD(PrintReport)(IVyKSalSession*, BSTR, LONG, LONG, ULONG, BSTR, ULONG, BYTE*) override { return E_NOTIMPL; }
  STDMETHOD(EmailReport)(IVyKSalSession*, BSTR, LONG, LONG, ULONG, BSTR, ULONG, BYTE*) override { return E_NOTIMPL; }
  STDMETHOD(GetEnterprisePrinters)(IVyKSalSession*, LONG*, EnterprisePrinterEntry**) override { return E_NOTIMPL; }
};

// Both methods fail, so a caller gets no recordset, whether or not it calls Execute first.
class CStudyListStub : public IVyKSalStudyList {
 public:
  STDMETHOD(Execute)(IVyKSalSession*, BSTR) override { return E_NOTIMPL; }
  STDMETHOD(GetRecordset)(IVyKSalSession*, BSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }
};
