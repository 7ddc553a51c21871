// The program's object map: every class of the server, from the server object
// down. Only the module's class-object registration reads it.
#include <Kalvorn/AsyncNotification.h>
#include <Kalvorn/IdentityDialog.h>
#include <Kalvorn/Module.h>
#include <Kalvorn/Persons.h>
#include <Kalvorn/RefData.h>
#include <Kalvorn/ReportDbAdapter.h>
#include <Kalvorn/ReportDistributorAdapter.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/Sessions.h>
#include <Kalvorn/StudyList.h>
#include <Kalvorn/Users.h>

// The object map, in the order of the class table.
OBJECT_ENTRY_AUTO(CLSID_VyKHarnReportDb, CVyKHarnReportDb);
// Each entry ties a CLSID to the C++ class that serves it. ATL's macro uses static members of the
// class, so the full class definition must be included above; a new class needs both its header
// and a line here.
OBJECT_ENTRY_AUTO(CLSID_VyKHarnReportDistributor, CVyKHarnReportDistributor);
// The entries form the list that starts at _AtlObjectMapHead, which
// CVyKSalModule::ReleaseClassObjects walks at exit to drop each cached factory.
OBJECT_ENTRY_AUTO(CLSID_VyKSalProcedureTypeInfo, CVyKSalProcedureTypeInfo);
OBJECT_ENTRY_AUTO(CLSID_VyKSalProcedureTypeCollection, CVyKSalProcedureTypeCollection);
OBJECT_ENTRY_AUTO(CLSID_VyKSalBodyPartInfo, CVyKSalBodyPartInfo);
OBJECT_ENTRY_AUTO(CLSID_VyKSalBodyPartCollection, CVyKSalBodyPartCollection);
OBJECT_ENTRY_AUTO(CLSID_VyKSalContextInfo, CVyKSalContextInfo);
OBJECT_ENTRY_AUTO(CLSID_VyKSalSourceInfo, CVyKSalSourceInfo);
OBJECT_ENTRY_AUTO(CLSID_VyKSalContextCollection, CVyKSalContextCollection);
OBJECT_ENTRY_AUTO(CLSID_VyKSalDiagnosisInfo, CVyKSalDiagnosisInfo);
OBJECT_ENTRY_AUTO(CLSID_VyKSalDiagnosisCollection, CVyKSalDiagnosisCollection);
OBJECT_ENTRY_AUTO(CLSID_VyKSalUser, CVyKSalUser);
OBJECT_ENTRY_AUTO(CLSID_VyKSalUserCollection, CVyKSalUserCollection);
OBJECT_ENTRY_AUTO(CLSID_VyKSalFacilityInfo, CVyKSalFacilityInfo);
OBJECT_ENTRY_AUTO(CLSID_VyKSalFacilityCollection, CVyKSalFacilityCollection);
OBJECT_ENTRY_AUTO(CLSID_VyKSalSourceCollection, CVyKSalSourceCollection);
OBJECT_ENTRY_AUTO(CLSID_VyKSalAsyncNotification, CVyKSalAsyncNotification);
OBJECT_ENTRY_AUTO(CLSID_VyKSalServer, CVyKSalServer);
// The CLSID's name ends in "Class" while the C++ name does not, so one cannot be derived from the
// other.
OBJECT_ENTRY_AUTO(CLSID_VyKSalIdentityDlgCtrlClass, CVyKSalIdentityDlgCtrl);
// CVyKSalPerson::UpdateRegistry names this same CLSID; change both together, or the class is
// registered under one id and served under another.
OBJECT_ENTRY_AUTO(CLSID_VyKSalPerson, CVyKSalPerson);
OBJECT_ENTRY_AUTO(CLSID_VyKSalSession, CVyKSalSession);
OBJECT_ENTRY_AUTO(CLSID_VyKSalStudyList, CVyKSalStudyList);
