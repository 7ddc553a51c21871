// The table of the program's classes and the one registration helper every
// class calls (through Kalvorn/Registration.h). It knows no class: the classes
// stand above it, and the object map above them (ObjectMap.cpp).
#include <Kalvorn/Registration.h>

#include <atlbase.h>

#include <embedded/kInprocClassNoAppIdRgs.h>
#include <embedded/kInprocClassRgs.h>
#include <embedded/kKalvornAppIdRgs.h>
#include <embedded/kLocalClassRgs.h>

#include <string>

// Turns a CLSID into a registry update. KalvornUpdateRegistry formats the CLSID as text, finds its
// row in kClasses, builds the substitution values from that row and hands them to ATL with the
// script that fits the row's server kind. The resource numbers bound here are the same ones that
// function picks from, so the two places must change together; 101 is bound here but is not among
// its choices. KalvornClasses exposes the same constant rows read-only.
ZEK_REGISTRY_RESOURCE(101, kKalvornAppIdRgs);
ZEK_REGISTRY_RESOURCE(102, kLocalClassRgs);
ZEK_REGISTRY_RESOURCE(103, kInprocClassRgs);
ZEK_REGISTRY_RESOURCE(104, kInprocClassNoAppIdRgs);

namespace {

// Every Local row uses this type library. The in-process rows name another one, either the
// constant below or a literal of their own.
constexpr const char16_t* kServerTypeLib = u"{3E636608-9157-41B3-9AE3-36A231A142AC}";
constexpr const char16_t* kHarnTypeLib = u"{A74B2E7D-21C5-4CE5-A4B5-620BCF425B28}";
using K = KalvornServerKind;

// Each CLSID must be written as StringFromGUID2 prints it, with braces, hyphens and uppercase hex
// digits, because the lookup compares characters exactly. A lowercase digit would make the class
// impossible to find.
constexpr KalvornClassInfo kClasses[] = {
    {u"HRDatabaseSal.VyKHarnReportDb", u"{4AACD9FF-3093-46DF-8C8E-20C1EAAE5D20}", K::Inproc, kHarnTypeLib},
    {u"HRDatabaseSal.VyKHarnReportDistributor", u"{F719CCF9-FE2D-441D-9FCF-D26133B19D1A}", K::Inproc, kHarnTypeLib},
    {u"VyKSal.VyKSalProcedureTypeInfo", u"{141B125E-656A-485F-8EB2-DB942C72F5FD}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalProcedureTypeCollection", u"{640459E1-C75B-43B7-8E52-E7701E8D4EBF}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalBodyPartInfo", u"{242D1EAA-77A0-481F-94A3-0D2B431C6310}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalBodyPartCollection", u"{8822E85A-28E8-4295-8A22-52CF0A494CDE}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalContextInfo", u"{B830025D-E08D-4671-9937-89D1B12F860B}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalSourceInfo", u"{96F129DC-65DD-496A-835D-71685D615289}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalContextCollection", u"{94FA25C7-7127-4842-A2A2-00DFFA76647B}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalDiagnosisInfo", u"{F354D256-D164-4823-8F00-DE139ACF21CA}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalDiagnosisCollection", u"{9196C75B-8267-4189-AB40-D18C1662519E}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalUser", u"{A7D633F3-A2F4-4176-ACFA-817FA25E16F7}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalUserCollection", u"{D54984FC-EB92-4500-A386-F07CCC41E45C}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalFacilityInfo", u"{C2EEF66E-23CA-43D1-9603-0202FC6174A0}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalFacilityCollection", u"{F663A636-67CD-441F-A130-88F8572E9EE2}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalSourceCollection", u"{009D33D4-DAEE-4B37-9741-A73E85991BCC}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalAsyncNotification", u"{6C0D8920-0F96-4C4E-A6EE-D87C7501D859}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalServer", u"{245A886D-E775-4B78-9F3E-54905DD1943B}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalIdentityDlgCtrl", u"{BA32E1B5-A414-4D9D-BFF0-250C9C8A4DD9}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalStudy", u"{B14C34C6-B46F-47AB-9F51-3D7E2379FA27}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalPatient", u"{70873882-ED56-459D-92EC-04B9F749310D}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalPerson", u"{5C94209A-F8BF-45B9-B658-8987E2E2DA19}", K::InprocNoAppId,
     u"{EE0805F0-8F35-41BA-98F6-172F008EC3DD}"},
    {u"VyKSal.VyKSalSession", u"{7DBB6493-54E1-4E5C-BBFC-1AFF6D5CDCC9}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalStudyList", u"{F2B865AF-388A-4200-A57D-5F316A01125A}", K::Inproc,
     u"{007658AA-9403-4159-BA53-32DC553FA655}"},
    {u"VyKSal.VyKSalUserFactory", u"{14E95806-A123-4A63-A391-5560C1B31998}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalStudyFactory", u"{AF1E6C9E-C6F6-4F73-B56A-B52B3C51286A}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalSessionFactory", u"{D39E928D-0B0C-4250-8219-D6E65CFF66BC}", K::Local, kServerTypeLib},
    {u"VyKSal.VyKSalPatientFactory", u"{792C8874-5311-498E-8C7F-F2D17620F451}", K::Local, kServerTypeLib},
};

}  // namespace

// The span points at static constant data, so callers may keep it for the life of the program.
std::span<const KalvornClassInfo> KalvornClasses() { return kClasses; }

// Registering and unregistering take the same path; bRegister is only passed on to ATL. The ATL
// module object must exist before this call, since _pAtlModule is dereferenced.
HRESULT KalvornUpdateRegistry(const CLSID& clsid, BOOL bRegister) {
  // A GUID in text form takes 38 characters, and the terminating null makes 39.
  OLECHAR text[39] = {};
  ::StringFromGUID2(clsid, text, 39);
  for (const KalvornClassInfo& c : kClasses) {
    // Compares the 38 visible characters without the null. The first matching row wins, so a
    // repeated CLSID further down would never be reached.
    if (std::char_traits<char16_t>::compare(c.clsid, text, 38) != 0) continue;
    std::u16string progId = c.progId;
    // Keeps what follows the first dot: "VyKSal.VyKSalUser" gives "VyKSalUser Class". Without a
    // dot, find returns npos, adding 1 wraps to 0, and the whole ProgID is kept.
    std::u16string name = progId.substr(progId.find(u'.') + 1) + u" Class";
    // ATL replaces %PROGID%, %CLSID% and the other keys in the script with these values and stops
    // at the null pair, which must stay last. The NAME entry borrows the buffer of name, so that
    // string must outlive the update call.
    const ATL::_ATL_REGMAP_ENTRY entries[] = {
        {u"PROGID", c.progId}, {u"CLSID", c.clsid}, {u"NAME", name.c_str()}, {u"TYPELIB", c.typeLib}, {nullptr, nullptr}};
    // Any kind other than Local or Inproc falls through to 104, so a new enumerator needs its own
    // branch here if it needs another script.
    UINT script = c.kind == KalvornServerKind::Local ? 102 : c.kind == KalvornServerKind::Inproc ? 103 : 104;
    return ATL::_pAtlModule->UpdateRegistryFromResource(script, bRegister, entries);
  }
  // Reached only when no row carries the CLSID; the registry has not been touched.
  return E_UNEXPECTED;
}
