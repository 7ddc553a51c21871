#pragma once
// The report distributor adapter: exports, prints and e-mails reports and lists
// enterprise printers through the report distribution client library. Calls
// that find the library uninitialised share one initialisation: the first user
// initialises it, the last one terminates it; a library another party
// initialised is left alone.
#include <atlbase.h>
#include <atlcom.h>

#include <VyKSalProviders.h>
#include <VyKSalUsers.h>

#include <string>

inline constexpr CLSID CLSID_VyKHarnReportDistributor = MakeGuid("{F719CCF9-FE2D-441D-9FCF-D26133B19D1A}");

class ATL_NO_VTABLE CVyKHarnReportDistributor
    : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
      public ATL::CComCoClass<CVyKHarnReportDistributor, &CLSID_VyKHarnReportDistributor>,
      public ISupportErrorInfo,
      public IVyKHarnReportDistributor {
 public:
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);
  DECLARE_NOT_AGGREGATABLE(CVyKHarnReportDistributor)

  BEGIN_COM_MAP(CVyKHarnReportDistributor)
  COM_INTERFACE_ENTRY(IVyKHarnReportDistributor)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  HRESULT FinalConstruct();

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(CreateHarnReportDistributorServer)(IVyKSalSession* ipSession, BSTR ibstrHost) override;
  STDMETHOD(ExportReport)(IVyKSalSession* ipSession, BSTR ibstrProcessName, LONG inStudyId, LONG inPatientId,
                          ULONG inReportId, BSTR ibstrDestination, ULONG inDataSize, BYTE* ipData) override;
  STDMETHOD(PrintReport)(IVyKSalSession* ipSession, BSTR ibstrProcessName, LONG inStudyId, LONG inPatientId,
                         ULONG inReportId, BSTR ibstrPrinter, ULONG inDataSize, BYTE* ipData) override;
  STDMETHOD(EmailReport)(IVyKSalSession* ipSession, BSTR ibstrProcessName, LONG inStudyId, LONG inPatientId,
                         ULONG inReportId, BSTR ibstrAddress, ULONG inDataSize, BYTE* ipData) override;
  STDMETHOD(GetEnterprisePrinters)(IVyKSalSession* ipSession, LONG* oplCount,
                                   EnterprisePrinterEntry** oppPrinters) override;
};

namespace kalvorn {
// UTF-8 of `text` in at most 255 bytes, cut on a character boundary.
std::string ReportFieldText(const char16_t* text, size_t length);
// Initialisations and terminations the adapters' shared bracket has made.
struct ReportLibraryBrackets {
  int inits = 0;
  int terms = 0;
};
ReportLibraryBrackets ReportLibraryBracketsForTesting();
}  // namespace kalvorn
