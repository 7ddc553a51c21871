// Authentication on the disc: every user may do the same five things with a
// study in every state.
#include <Tosharn/BackendClasses.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <Tosharn/Report.h>

namespace {

// The order here is the order of the records within each state, and the array's size sets the size
// of the local name array and of kRecords, so a sixth name needs no other change in this code.
constexpr std::array<const char16_t*, 5> kActivities = {u"OpenStudy", u"PlayVoiceClips", u"ViewJot", u"FlagImages",
                                                        u"ModPermAnnot"};
constexpr int kStates = eTeaching + 1;  // eScheduled to eTeaching; the unknown state is not covered
// Serves as the reservation size for the list; the count that callers receive comes from the
// list's actual size.
constexpr size_t kRecords = kActivities.size() * kStates;

// The built records, state-major; frees whatever it still owns.
class ActivityList {
 public:
  // Entries whose string has been handed over hold null by now, and SysFreeString ignores null, so
  // this frees just the strings that never reached a caller's array.
  ~ActivityList() {
    for (auto& [state, name] : m_records) SysFreeString(name);
  }
  // Returned by mutable reference because Activities nulls the strings in place as it takes them.
  std::vector<std::pair<StudyStateEnum, BSTR>>& Records() { return m_records; }

 private:
  std::vector<std::pair<StudyStateEnum, BSTR>> m_records;
};

const char16_t* MachineText(BSTR machine) { return machine ? machine : u"(null)"; }

// The format must take the user as %d and then the machine name as %s, in that order, since the
// arguments are passed as varargs. Returns what ReportError returns, so callers can return the
// result directly.
HRESULT AuthError(HRESULT hr, const char16_t* source, const char16_t* format, LONG user, BSTR machine) {
  char16_t text[1024];
  zek::FormatVarargs(text, 1024, format, static_cast<int>(user), MachineText(machine));
  return tosharn::ReportError(hr, __uuidof(IVyKSalBackendAuth), source, text);
}

// The class's own step behind both activity getters.
HRESULT RetrieveActivitiesForUser(LONG user, BSTR machine, ActivityList* list) {
  // A failed allocation is thrown as bad_alloc and ends in the catch below, so callers see S_OK or
  // E_FAIL and no exception leaves through the COM methods.
  try {
    std::array<BSTR, kActivities.size()> names{};
    for (size_t i = 0; i < names.size(); ++i) {
      names[i] = SysAllocString(kActivities[i]);
      if (!names[i]) {
        // The array starts out all null, so freeing every slot also works when, say, the third
        // allocation fails and slots 2 to 4 were never filled.
        for (BSTR b : names) SysFreeString(b);
        throw std::bad_alloc();
      }
    }
    // With the room reserved, emplace_back need not grow the vector while the loop adds no more
    // than kRecords entries, so a fresh copy enters the list without a further allocation that
    // could throw.
    list->Records().reserve(kRecords);
    bool failed = false;
    for (int state = eScheduled; state < kStates && !failed; ++state) {
      for (BSTR name : names) {
        // Each record gets a string of its own because the records end up in an array whose
        // strings are owned one by one.
        BSTR copy = SysAllocStringLen(name, SysStringLen(name));
        if (!copy) {
          // The break leaves just the inner loop; this flag stops the outer one and delays the
          // throw until the template names are freed.
          failed = true;
          break;
        }
        list->Records().emplace_back(static_cast<StudyStateEnum>(state), copy);
      }
    }
    for (BSTR b : names) SysFreeString(b);
    if (failed) throw std::bad_alloc();
    return S_OK;
  } catch (...) {
    tosharn::TraceLine(eCatError,
                       u"CVyKSalBackendAuth::RetrieveActivitiesForUser:  Failed to retrieve the Authentication Info "
                       u"for the given user %d on the given machine %s.  Unkonwn Error has occurred.",
                       static_cast<int>(user), MachineText(machine));
    return E_FAIL;
  }
}

// This overload pair lets the one Activities template fill both record types: the plain record has
// nothing to set, the Ex record is marked overridable.
void SetOverridable(tagSVyKAuthActivity&) {}
void SetOverridable(tagSVyKAuthActivityEx& record) { record.bOverridable_ = 1; }

}  // namespace

STDMETHODIMP CVyKSalBackendAuth::InterfaceSupportsErrorInfo(REFIID riid) {
  return IsEqualGUID(riid, __uuidof(IVyKSalBackendAuth)) ? S_OK : S_FALSE;
}

// Record is deduced from oppRecords, so both getters share this body. On success the caller owns a
// CoTaskMemAlloc array and the strings in it; on failure after the argument checks the outputs
// stay 0 and null.
template <class Record>
HRESULT CVyKSalBackendAuth::Activities(const char16_t* source, LONG inUserId, BSTR ibstrMachineName, ULONG* opnCount,
                                       Record** oppRecords) {
  // A null machine name is accepted, since it is used for message text alone.
  if (inUserId < 1 || opnCount == nullptr || oppRecords == nullptr)
    return tosharn::ReportError(E_INVALIDARG, __uuidof(IVyKSalBackendAuth), source, u"  Invalid Parameter(s).");
  *opnCount = 0;
  *oppRecords = nullptr;
  // Owns the strings until the loop below moves them, so the early returns release them through
  // its destructor.
  ActivityList list;
  HRESULT hr = RetrieveActivitiesForUser(inUserId, ibstrMachineName, &list);
  if (FAILED(hr))
    return AuthError(hr, source,
                     u" Failed to retrieve the Authentication Information (i.e. the Activity List for All statuses) "
                     u"for the given user %d on the given machine %s.",
                     inUserId, ibstrMachineName);
  const size_t count = list.Records().size();
  auto* records = static_cast<Record*>(CoTaskMemAlloc(count * sizeof(Record)));
  if (records == nullptr)
    return AuthError(E_OUTOFMEMORY, source,
                     u" Failed to retrieve the Authentication Info for the given user %d on the given machine %s.  "
                     u"Memory Allocation Error.",
                     inUserId, ibstrMachineName);
  // Clears the fields that the loop does not set, so the caller never reads uninitialised memory.
  std::memset(records, 0, count * sizeof(Record));
  // The array takes the strings over: nothing is copied twice.
  for (size_t i = 0; i < count; ++i) {
    records[i].studyState_ = list.Records()[i].first;
    // Nulling the list's entry is what makes this a transfer: without it the list's destructor
    // would free strings that the caller now holds.
    records[i].bstrActivity_ = std::exchange(list.Records()[i].second, nullptr);
    SetOverridable(records[i]);
  }
  *opnCount = static_cast<ULONG>(count);
  *oppRecords = records;
  return S_OK;
}

STDMETHODIMP CVyKSalBackendAuth::GetAuthActivitiesForUser(LONG inUserId, BSTR ibstrMachineName,
                                                          ULONG* opnNumAuthActivities,
                                                          tagSVyKAuthActivity** oppAuthActivities) {
  return Activities(u"CVyKSalBackendAuth::GetAuthActivitiesForUser:", inUserId, ibstrMachineName,
                    opnNumAuthActivities, oppAuthActivities);
}

STDMETHODIMP CVyKSalBackendAuth::GetAuthActivitiesForUserEx(LONG inUserId, BSTR ibstrMachineName,
                                                            ULONG* opnNumAuthActivities,
                                                            tagSVyKAuthActivityEx** oppAuthActivities) {
  return Activities(u"CVyKSalBackendAuth::GetAuthActivitiesForUserEx:", inUserId, ibstrMachineName,
                    opnNumAuthActivities, oppAuthActivities);
}

// Valid arguments give S_OK with a count of 0 and a null array; the activity names themselves are
// not looked at.
STDMETHODIMP CVyKSalBackendAuth::GetUsersWithGivenActivities(ULONG inNumActivities, BSTR* ipbstrActvities,
                                                             ULONG* opnNumUsers, tagVyKSalBackendUserName** oppUsers) {
  if (inNumActivities == 0 || ipbstrActvities == nullptr || opnNumUsers == nullptr || oppUsers == nullptr)
    return tosharn::ReportError(E_INVALIDARG, __uuidof(IVyKSalBackendAuth),
                                u"CVyKSalBackendAuth::GetUsersWithGivenActivities:", u"  Invalid Parameter(s).");
  *opnNumUsers = 0;
  *oppUsers = nullptr;  // no user is known on the disc
  return S_OK;
}

STDMETHODIMP CVyKSalBackendAuth::IsActivityOverridable(BSTR, char* opbOverridable) {
  if (opbOverridable == nullptr)
    return tosharn::ReportError(E_INVALIDARG, __uuidof(IVyKSalBackendAuth),
                                u"CVyKSalBackendAuth::IsActivityOverridable:", u"  Invalid Parameter.");
  *opbOverridable = FALSE;
  return E_NOTIMPL;
}

STDMETHODIMP CVyKSalBackendAuth::GetUserGroupsList(LONG, ULONG*, BSTR**) { return E_NOTIMPL; }
