// Users and the user collection: the server's own collection over a fixture
// medium (the disc database SAL and the disc back end), collections over a
// database SAL stand-in, and standalone users asking a stand-in authorization
// component where a test needs other answers than the disc's.
#include <gtest/gtest.h>

#include <Kalvorn/Server.h>
#include <Kalvorn/Users.h>

#include <Brennick/MediaBuilder.h>
#include <win32/text.h>
#include <zek/testing/com_alloc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kalvorn_fakes.h"
#include "kalvorn_test_util.h"
#include "users_fixture.h"

using users_test::DiscServer;
using users_test::Session;
using users_test::UserRow;

namespace {

// Keeps the order of the trace, so a test can compare the matching lines one after another.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

// A database SAL whose person-user rows and domains a test sets.
class CUsersDatabase : public CFakeDatabase {
 public:
  // Follows the ownership the collection expects: both arrays come from CoTaskMemAlloc and the
  // receiver frees them, along with the strings in the user rows. A failure returns before any
  // output is written, but it still counts as a call.
  STDMETHOD(GetAllPersonUserAndDomain)(BSTR, CHAR, LONG* domainCount, tagVyKBSDomain** domainsOut, LONG* userCount,
                                       tagVyKBSPersonUser** usersOut) override {
    ++calls;
    if (FAILED(fail)) return fail;
    *domainCount = static_cast<LONG>(domains.size());
    *domainsOut = static_cast<tagVyKBSDomain*>(::CoTaskMemAlloc(std::max<size_t>(domains.size(), 1) * sizeof(tagVyKBSDomain)));
    for (size_t i = 0; i < domains.size(); ++i) {
      // Zeroing the record also ends the name, because the copy below leaves out the terminator. A
      // test's domain name must therefore be shorter than the array in the record.
      std::memset(static_cast<void*>(&(*domainsOut)[i]), 0, sizeof(tagVyKBSDomain));
      (*domainsOut)[i].pkDomainId_ = domains[i].first;
      std::char_traits<char16_t>::copy((*domainsOut)[i].wsDomainName_, domains[i].second.c_str(),
                                       domains[i].second.size());
    }
    *userCount = static_cast<LONG>(rows.size());
    *usersOut = static_cast<tagVyKBSPersonUser*>(::CoTaskMemAlloc(std::max<size_t>(rows.size(), 1) * sizeof(tagVyKBSPersonUser)));
    // Each row makes three new strings (login, last name, first name) on every call.
    // FailedLoadsAndTheirRetry counts on that number.
    for (size_t i = 0; i < rows.size(); ++i) (*usersOut)[i] = rows[i].Record();
    return S_OK;
  }
  std::vector<std::pair<ULONG, std::u16string>> domains;
  std::vector<UserRow> rows;
  HRESULT fail = S_OK;
  int calls = 0;
};

// Reads the enumerator to its end and lists the ids in the order given. Any result but S_OK ends
// the loop, so a failure looks like the end of the list; a test that cares about the code has to
// call NextOne itself.
std::vector<LONG> EnumeratedIds(IZekGEEnumX* e) {
  std::vector<LONG> ids;
  for (;;) {
    // Declared inside the loop so that each round starts with an empty pointer and the previous
    // item is released.
    ATL::CComPtr<IUnknown> item;
    if (e->NextOne(IID_IVyKSalUser, &item, nullptr) != S_OK) break;
    ATL::CComQIPtr<IVyKSalUser> user(item);
    LONG id = 0;
    user->GetUserId(&id);
    ids.push_back(id);
  }
  return ids;
}

class DiscUsers : public DiscServer {};

}  // namespace

TEST_F(DiscUsers, TheDiscsOneUser) {
  CVyKSalUserCollectionObject* users = KalvornServerUsers();
  ASSERT_NE(users, nullptr);
  ATL::CComPtr<IVyKSalUser> user;
  ASSERT_EQ(users->GetSalUserWithId(Session(), 1, IID_IVyKSalUser, reinterpret_cast<void**>(&user)), S_OK);
  // A non-null start value shows that a miss clears the output as well as returning S_FALSE.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(users->GetSalUserWithId(Session(), 2, IID_IVyKSalUser, &none), S_FALSE);
  EXPECT_EQ(none, nullptr);
  ATL::CComPtr<IVyKSalUser> any;
  EXPECT_EQ(users->GetAnyUserWithId(Session(), 1, IID_IVyKSalUser, reinterpret_cast<void**>(&any)), S_OK);
  // IsEqualObject compares the IUnknown identities, so both lookups must give the same object and
  // not two equal copies.
  EXPECT_TRUE(any.IsEqualObject(user));
  EXPECT_TRUE(users->IsOwnUser(user));

  // Logins and domains in any letter case; another domain is not this user.
  struct Case {
    const char16_t *login, *domain;
    HRESULT hr;
  };
  // The first two cases differ from the stored User and Varnor only in letter case and must match.
  // The last two each have one part wrong, so login and domain must both fit.
  for (const Case& c : {Case{u"USER", u"varnor", S_OK}, Case{u"user", u"VARNOR", S_OK}, Case{u"User", u"Elsewhere", S_FALSE},
                        Case{u"Other", u"Varnor", S_FALSE}}) {
    SCOPED_TRACE(zek::Utf16ToUtf8(c.login) + "\\" + zek::Utf16ToUtf8(c.domain));
    ATL::CComPtr<IVyKSalUser> found;
    ATL::CComBSTR login(c.login), domain(c.domain);
    EXPECT_EQ(users->GetSalUserWithLoginName(login, domain, IID_IVyKSalUser, reinterpret_cast<void**>(&found)), c.hr);
    EXPECT_EQ(found.IsEqualObject(user), c.hr == S_OK);
  }

  // The row's attributes.
  ATL::CComBSTR text, first, middle;
  EXPECT_EQ(user->GetUserLoginName(&text), S_OK);
  EXPECT_EQ(Text(text), "User");
  // CComBSTR does not free its old text when its address is passed as an output, so it is emptied
  // before each reuse.
  text.Empty();
  EXPECT_EQ(user->GetUserDomain(&text), S_OK);
  EXPECT_EQ(Text(text), "Varnor");
  text.Empty();
  EXPECT_EQ(user->GetUserName(&text, &first, &middle), S_OK);
  EXPECT_EQ(Text(text) + "|" + Text(first) + "|" + Text(middle), "User|User|");
  text.Empty();
  EXPECT_EQ(user->GetUserFormattedName(1, &text), S_OK);
  EXPECT_EQ(Text(text), "User, User");
  ULONG n = 0;
  EXPECT_EQ(user->GetUserPriority(&n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(user->GetUserOtherId(&n), S_OK);
  EXPECT_EQ(n, 1u);
  CHAR flag = 0;
  EXPECT_EQ(user->IsUserActive(&flag), S_OK);
  EXPECT_EQ(flag, 1);
  tagBSPersonContactInfo contact{};
  EXPECT_EQ(user->GetUserContactInfo(&contact), S_OK);
  EXPECT_EQ(Text(contact.personEmail_), "");
  // The four contact strings belong to the caller, even when they are empty.
  for (BSTR s : {contact.personAddress_, contact.personEmail_, contact.personFax_, contact.personPhone_}) ::SysFreeString(s);

  // 45 activities, by state and then by name; the type follows from them.
  LONG count = 0;
  tagSVyKAuthActivityEx* activities = nullptr;
  ASSERT_EQ(user->GetUserActivitiesEx(&count, &activities), S_OK);
  // The 45 records are nine states with the same five names each. Record 17, for example, has
  // state 17 / 5 = 3 and name 17 % 5 = 2, which is OpenStudy.
  ASSERT_EQ(count, 45);
  const char* names[] = {"FlagImages", "ModPermAnnot", "OpenStudy", "PlayVoiceClips", "ViewJot"};
  for (LONG i = 0; i < count; ++i) {
    EXPECT_EQ(activities[i].studyState_, i / 5);
    EXPECT_EQ(Text(activities[i].bstrActivity_), names[i % 5]);
    EXPECT_EQ(activities[i].bOverridable_, 1);
    ::SysFreeString(activities[i].bstrActivity_);
  }
  ::CoTaskMemFree(activities);
  // Starts at a different value from the expected one, so the check below proves that the method
  // wrote it.
  ESalUserType type = eReportingUser;
  EXPECT_EQ(user->GetUserType(&type), S_OK);
  EXPECT_EQ(type, eOtherUser);

  // Permission questions: exact names only.
  struct Ask {
    StudyStateEnum state;
    const char16_t* activity;
    CHAR allowed, overridable;
  };
  // Unlike logins, activity names are compared with their letter case: openstudy is refused where
  // OpenStudy is allowed. State 8 is the last of the nine states listed above.
  for (const Ask& a : {Ask{StudyStateEnum(3), u"OpenStudy", 1, 1}, Ask{StudyStateEnum(3), u"openstudy", 0, 0},
                       Ask{StudyStateEnum(8), u"ViewJot", 1, 1}, Ask{StudyStateEnum(3), u"Unlisted", 0, 0}}) {
    SCOPED_TRACE(zek::Utf16ToUtf8(a.activity));
    ATL::CComBSTR activity(a.activity);
    // The value 9 is neither yes nor no, so an output left unwritten fails the checks.
    CHAR allowed = 9, overridable = 9;
    EXPECT_EQ(user->IsActivityAllowed(a.state, activity, &allowed), S_OK);
    EXPECT_EQ(allowed, a.allowed);
    EXPECT_EQ(user->IsActivityAllowedEx(a.state, activity, &allowed, &overridable), S_OK);
    EXPECT_EQ(allowed, a.allowed);
    EXPECT_EQ(overridable, a.overridable);
  }

  // Groups: the disc back end has none to give; the failure is remembered.
  LONG groupCount = 5;
  BSTR* groups = reinterpret_cast<BSTR*>(1);
  EXPECT_EQ(user->GetUserGroupsList(&groupCount, &groups), E_FAIL);
  EXPECT_EQ(TakeErrorText().description, "Failed to get user's groups. SAL Backend Authorization Server error.");
  EXPECT_EQ(groupCount, 0);
  EXPECT_EQ(groups, nullptr);
  // The repeated call returns the same code but leaves no new error information; only the call
  // that really asked the back end describes the failure.
  EXPECT_EQ(user->GetUserGroupsList(&groupCount, &groups), E_FAIL);
  EXPECT_FALSE(TakeErrorInfo().present);

  // No configuration service is registered here.
  void* manager = nullptr;
  // The class factory's error code is passed on unchanged, and the text names the user by login.
  EXPECT_EQ(user->GetConfiguration(__uuidof(ISalConfigSupportManager), &manager), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(TakeErrorText().description, "Error retrieve configuration for user User. CoGetClassObject failed.");

  // Enumerations: every active user; the disc's back end knows no user by activity.
  ATL::CComPtr<IZekGEEnumX> all;
  ASSERT_EQ(users->EnumUsers(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&all)), S_OK);
  EXPECT_EQ(EnumeratedIds(all), std::vector<LONG>{1});
  ATL::CComBSTR wanted(u"OpenStudy");
  ATL::CComPtr<IZekGEEnumX> holders;
  // The address of the inner string serves as an array of one name; `wanted` keeps ownership of
  // it.
  ASSERT_EQ(users->EnumUsersWithActivities(Session(), 1, &wanted.m_str, IID_IZekGEEnumX,
                                           reinterpret_cast<void**>(&holders)),
            S_OK);
  EXPECT_TRUE(EnumeratedIds(holders).empty());
}

TEST_F(DiscUsers, EnumUsersWithActivitiesTracesTheRequestInLines) {
  std::vector<ATL::CComBSTR> names;
  for (int i = 0; i < 30; ++i) names.emplace_back((u"Activity" + std::u16string(1, char16_t(u'A' + i % 26))).c_str());
  std::vector<BSTR> raw;
  // These pointers are borrowed from `names`, which must be filled completely before they are
  // taken and must outlive the call.
  for (auto& n : names) raw.push_back(n.m_str);
  ATL::CComPtr<IZekGEEnumX> e;
  ASSERT_EQ(KalvornServerUsers()->EnumUsersWithActivities(Session(), 30, raw.data(), IID_IZekGEEnumX,
                                                          reinterpret_cast<void**>(&e)),
            S_OK);
  std::vector<std::string> lines = LinesWith(traces.Lines(), "EnumUsersWithActivities requested: ");
  ASSERT_EQ(lines.size(), 4u);
  // The four lines add up to all 30 names, so none is lost or repeated at a break. The lines that
  // carry the continuation mark hold fewer names than the first.
  const size_t namesPerLine[] = {10, 8, 8, 4};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].find("(continue from above) ") != std::string::npos, i > 0);
    // Two blanks in the label, three in the continuation mark, one after each name.
    EXPECT_EQ(static_cast<size_t>(std::count(lines[i].begin(), lines[i].end(), ' ')),
              namesPerLine[i] + 2 + (i > 0 ? 3 : 0));
  }
}

TEST_F(DiscUsers, ArgumentsAndUninitialisedObjects) {
  CVyKSalUserCollectionObject* users = KalvornServerUsers();
  void* out = nullptr;
  ULONG count = 0;
  IUnknown** array = nullptr;
  BSTR activity = nullptr;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT hr;
    const char* text;
  };
  // Each case breaks one rule: a null session, a null output, a null count, or a count of zero
  // beside a valid array. The text is compared in full, so the cases also fix which message each
  // method uses.
  const Case cases[] = {
      {"GetSalUserWithId", [&] { return users->GetSalUserWithId(nullptr, 1, IID_IVyKSalUser, &out); }, E_POINTER,
       "oppSalUser and ipSession cannot be NULL"},
      {"GetAnyUserWithId", [&] { return users->GetAnyUserWithId(Session(), 1, IID_IVyKSalUser, nullptr); }, E_POINTER,
       "oppSalUser and ipSession cannot be NULL"},
      {"GetSalUsersWithLoginName", [&] { return users->GetSalUsersWithLoginName(Session(), nullptr, IID_IUnknown, nullptr, &array); },
       E_POINTER, "oppSalUser and ipSession cannot be NULL"},
      {"EnumUsers", [&] { return users->EnumUsers(nullptr, IID_IZekGEEnumX, &out); }, E_POINTER,
       "oppUsersEnum and ipSession cannot be NULL"},
      {"EnumUsersWithActivities", [&] { return users->EnumUsersWithActivities(Session(), 0, &activity, IID_IZekGEEnumX, &out); },
       E_POINTER, "Invalid Parameter(s)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.hr);
    EXPECT_EQ(TakeErrorText().description, c.text);
  }
  // For this method the test looks for the message in the trace and not in the error information.
  EXPECT_EQ(users->GetSalUserWithLoginName(nullptr, nullptr, IID_IVyKSalUser, nullptr), E_POINTER);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "GetSalUserWithLoginName:  oppSalUser cannot be NULL"));
  // The server's collection is already loaded, and a repeated Initialize with a database would
  // answer S_OK. The check for a null database must therefore come before the check for an earlier
  // load.
  EXPECT_EQ(users->Initialize(nullptr, nullptr), E_INVALIDARG);

  // Objects a client makes itself are never initialised.
  ATL::CComPtr<IVyKSalUserCollection> own;
  ASSERT_EQ(CVyKSalUserCollection::CreateInstance(&own), S_OK);
  // A collection that was never loaded answers S_FALSE, the same as for a user it cannot find, and
  // not an error.
  EXPECT_EQ(own->GetSalUserWithId(Session(), 1, IID_IVyKSalUser, &out), S_FALSE);
  EXPECT_EQ(own->GetSalUsersWithLoginName(Session(), nullptr, IID_IUnknown, &count, &array), S_FALSE);
  EXPECT_EQ(own->EnumUsers(Session(), IID_IZekGEEnumX, &out), S_FALSE);
  ATL::CComPtr<IVyKSalUser> user;
  ASSERT_EQ(CVyKSalUser::CreateInstance(&user), S_OK);
  LONG id = 7;
  // The getters of an uninitialised user also answer S_FALSE, and they reset their outputs: the id
  // becomes 0, the permission is denied and the type is eOtherUser.
  EXPECT_EQ(user->GetUserId(&id), S_FALSE);
  EXPECT_EQ(id, 0);
  CHAR allowed = 1;
  ATL::CComBSTR open(u"OpenStudy");
  EXPECT_EQ(user->IsActivityAllowed(StudyStateEnum(3), open, &allowed), S_FALSE);
  EXPECT_EQ(allowed, 0);
  ESalUserType type = eReportingUser;
  EXPECT_EQ(user->GetUserType(&type), S_FALSE);
  EXPECT_EQ(type, eOtherUser);
  EXPECT_FALSE(users->IsOwnUser(user));

  // Null arguments of the user's methods.
  ATL::CComPtr<IVyKSalUser> disc;
  ASSERT_EQ(users->GetSalUserWithId(Session(), 1, IID_IVyKSalUser, reinterpret_cast<void**>(&disc)), S_OK);
  BSTR b = nullptr;
  struct UserCase {
    const char* source;
    std::function<HRESULT()> call;
    HRESULT hr;
    const char* text;
  };
  // These calls use an initialised user, so it is the null argument that stops them. Where a
  // method has several outputs, one null among valid ones is enough. The source must name the
  // method that was called.
  const UserCase userCases[] = {
      {"CVyKSalUser::GetUserId", [&] { return disc->GetUserId(nullptr); }, E_POINTER, "opnUserId cannot be NULL"},
      {"CVyKSalUser::GetUserName", [&] { return disc->GetUserName(&b, nullptr, &b); }, E_POINTER, "Paremters cannot be NULL."},
      {"CVyKSalUser::GetUserFormattedName", [&] { return disc->GetUserFormattedName(0, nullptr); }, E_POINTER,
       "Paremter cannot be NULL."},
      {"CVyKSalUser::IsActivityAllowedEx", [&] { return disc->IsActivityAllowedEx(StudyStateEnum(0), open, &allowed, nullptr); },
       E_POINTER, "Paremters cannot be NULL."},
      {"CVyKSalUser::GetUserType", [&] { return disc->GetUserType(nullptr); }, E_INVALIDARG,
       "Invalid argument opeUserType. Null pointer."},
      {"CVyKSalUser::GetUserGroupsList", [&] { BSTR* groups = nullptr; return disc->GetUserGroupsList(nullptr, &groups); }, E_INVALIDARG,
       "Invalid argument(s): opnCount, oppbstrUserGroups. Null pointer."},
      {"CVyKSalUser::GetConfiguration", [&] { return disc->GetConfiguration(IID_IUnknown, nullptr); }, E_POINTER,
       "oppConfigManager cannot be NULL"},
  };
  for (const UserCase& c : userCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(c.call(), c.hr);
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.description, c.text);
  }
}

// Checks how the name parts are joined. The long form puts a comma before the first name, the
// middle name and the suffix, but only a blank before the prefix. The short form has the last and
// first names alone.
TEST(UserNames, FormattedNames) {
  struct Case {
    const char16_t *last, *first, *middle, *prefix, *suffix;
    const char *full, *brief;
  };
  // The second case shows that the middle name depends on the first: without Jane, the Q is
  // dropped too, while prefix and suffix stay. Empty parts leave no stray separators, and a name
  // with no parts at all gives an empty text.
  const Case cases[] = {
      {u"Doe", u"Jane", u"Q", u"Dr.", u"Jr.", "Doe, Jane, Q Dr., Jr.", "Doe, Jane"},
      {u"Doe", u"", u"Q", u"Dr.", u"Jr.", "Doe Dr., Jr.", "Doe"},
      {u"Doe", u"Jane", u"", u"", u"", "Doe, Jane", "Doe, Jane"},
      {u"Doe", u"Jane", u"", u"", u"III", "Doe, Jane, III", "Doe, Jane"},
      {u"", u"", u"", u"", u"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(zek::Utf16ToUtf8(KalvornFormatName(true, c.last, c.first, c.middle, c.prefix, c.suffix)), c.full);
    EXPECT_EQ(zek::Utf16ToUtf8(KalvornFormatName(false, c.last, c.first, c.middle, c.prefix, c.suffix)), c.brief);
  }
}

TEST_F(DiscUsers, LoginsAcrossDomainsAndInactiveUsers) {
  CUsersDatabase db;
  db.domains = {{1, u"East"}, {2, u"West"}};
  // Users 10 and 11 have the same login but for its letter case, in different domains. User 12 is
  // inactive, and user 13 refers to domain 9, which the database does not list.
  db.rows = {UserRow{10, u"JDoe", 1}, UserRow{11, u"jdoe", 2}, UserRow{12, u"Gone", 1, false},
             UserRow{13, u"Lost", 9}};
  CVyKSalUserCollectionObject* users = nullptr;
  ASSERT_EQ(CVyKSalUserCollectionObject::CreateInstance(&users), S_OK);
  // The test owns the collection through this pointer and not through a COM reference, so it can
  // delete the collection at a chosen moment while an enumerator is still alive.
  std::unique_ptr<CVyKSalUserCollectionObject> owner(users);
  ASSERT_EQ(users->Initialize(nullptr, &db), S_OK);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Found Active User JDoe with id 10."));
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Found InActive User Gone with id 12."));

  // Both domains' users by login alone, in load order.
  ULONG count = 0;
  IUnknown** array = nullptr;
  ATL::CComBSTR login(u"JDOE");
  ASSERT_EQ(users->GetSalUsersWithLoginName(Session(), login, IID_IVyKSalUser, &count, &array), S_OK);
  ASSERT_EQ(count, 2u);
  std::vector<LONG> ids;
  for (ULONG i = 0; i < count; ++i) {
    LONG id = 0;
    // The cast is valid because the call asked for IID_IVyKSalUser, so each entry is that
    // interface although the array is typed as IUnknown. The caller releases each entry and then
    // frees the array.
    static_cast<IVyKSalUser*>(array[i])->GetUserId(&id);
    ids.push_back(id);
    array[i]->Release();
  }
  ::CoTaskMemFree(array);
  EXPECT_EQ(ids, (std::vector<LONG>{10, 11}));

  // Login and domain pick one; a domain the database did not list is empty.
  ATL::CComPtr<IVyKSalUser> west;
  ATL::CComBSTR domain(u"wEST");
  ASSERT_EQ(users->GetSalUserWithLoginName(login, domain, IID_IVyKSalUser, reinterpret_cast<void**>(&west)), S_OK);
  LONG id = 0;
  west->GetUserId(&id);
  EXPECT_EQ(id, 11);
  ATL::CComPtr<IVyKSalUser> lost;
  ATL::CComBSTR lostLogin(u"lost");
  // User 13 is loaded in spite of its unknown domain, and a null domain argument matches the empty
  // one it was given.
  EXPECT_EQ(users->GetSalUserWithLoginName(lostLogin, nullptr, IID_IVyKSalUser, reinterpret_cast<void**>(&lost)), S_OK);

  // An inactive user: only GetAnyUserWithId finds it.
  void* out = nullptr;
  ATL::CComBSTR gone(u"Gone"), east(u"East");
  // The right id, or the right login and domain, is not enough: both of these lookups pass over
  // inactive users.
  EXPECT_EQ(users->GetSalUserWithId(Session(), 12, IID_IVyKSalUser, &out), S_FALSE);
  EXPECT_EQ(users->GetSalUserWithLoginName(gone, east, IID_IVyKSalUser, &out), S_FALSE);
  ATL::CComPtr<IVyKSalUser> inactive;
  ASSERT_EQ(users->GetAnyUserWithId(Session(), 12, IID_IVyKSalUser, reinterpret_cast<void**>(&inactive)), S_OK);
  EXPECT_TRUE(users->IsOwnUser(inactive));
  EXPECT_FALSE(KalvornServerUsers()->IsOwnUser(inactive));  // another collection's user
  ATL::CComPtr<IZekGEEnumX> e;
  ASSERT_EQ(users->EnumUsers(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
  // The enumeration follows the load order and leaves out the inactive user 12.
  EXPECT_EQ(EnumeratedIds(e), (std::vector<LONG>{10, 11, 13}));
  // A second Initialize keeps the first load.
  CUsersDatabase other;
  EXPECT_EQ(users->Initialize(nullptr, &other), S_OK);
  EXPECT_EQ(other.calls, 0);

  // Deleting the collection: live enumerators learn it.
  west.Release();
  lost.Release();
  inactive.Release();
  owner.reset();
  ATL::CComPtr<IUnknown> item;
  EXPECT_EQ(e->NextOne(IID_IUnknown, &item, nullptr), E_ABORT);
}

TEST_F(DiscUsers, FailedLoadsAndTheirRetry) {
  CUsersDatabase db;
  db.domains = {{1, u"East"}};
  db.rows = {UserRow{1, u"a", 1, false}, UserRow{2, u"b", 1}, UserRow{3, u"c", 1}};
  CVyKSalUserCollectionObject* users = nullptr;
  ASSERT_EQ(CVyKSalUserCollectionObject::CreateInstance(&users), S_OK);
  std::unique_ptr<CVyKSalUserCollectionObject> owner(users);

  db.fail = E_UNEXPECTED;
  // The database's own error code comes back, and the collection stays open to another Initialize.
  EXPECT_EQ(users->Initialize(nullptr, &db), E_UNEXPECTED);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Unable to retrieve the records for all the Users from the Database."));
  EXPECT_TRUE(HasLineWith(traces.Lines(), "CVyKSalUserCollection:Initialize: Failed to retrieve all Users"));
  db.fail = S_OK;

  // The second user's copy runs out of memory: the first (inactive) user stays,
  // the collection stays uninitialised.
  {
    // The braces limit the failure to this one Initialize, since the retry below needs its
    // allocations to succeed.
    zek::testing::ComAllocFailureScope scope;
    // The stand-in's rows hold nine strings; a user takes twelve (two domain
    // texts, the row's ten): the 24th is the second user's first row string.
    zek::testing::FailNthComAlloc(9 + 12 + 3, zek::testing::kBstrAlloc);
    EXPECT_EQ(users->Initialize(nullptr, &db), E_OUTOFMEMORY);
  }
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Unable to initialize Sal User Object (Id 2)."));
  void* out = nullptr;
  // User 1 is already held at this point, but lookups find nothing until an Initialize has run to
  // its end.
  EXPECT_EQ(users->GetAnyUserWithId(Session(), 1, IID_IVyKSalUser, &out), S_FALSE);  // not initialised

  // The retry skips the id already held and loads the rest once.
  ASSERT_EQ(users->Initialize(nullptr, &db), S_OK);
  ATL::CComPtr<IZekGEEnumX> e;
  ASSERT_EQ(users->EnumUsers(Session(), IID_IZekGEEnumX, reinterpret_cast<void**>(&e)), S_OK);
  // User 1 is missing here because it is inactive, not because it was lost; the last lookup of the
  // test still finds it.
  EXPECT_EQ(EnumeratedIds(e), (std::vector<LONG>{2, 3}));
  ATL::CComBSTR a(u"a"), east(u"east");
  EXPECT_EQ(users->GetSalUserWithLoginName(a, east, IID_IVyKSalUser, &out), S_FALSE);  // inactive, once
  ATL::CComPtr<IVyKSalUser> first;
  EXPECT_EQ(users->GetAnyUserWithId(Session(), 1, IID_IVyKSalUser, reinterpret_cast<void**>(&first)), S_OK);
}

// --- standalone users asking a stand-in authorization component -----------------

class AuthUsers : public DiscServer {
 protected:
  // Asks the fixture to register its CFakeAuth as the authorization component, so a test sets the
  // answers through auth().
  AuthUsers() : DiscServer(true) {}
};

// Follows one failed retrieval through the methods that depend on it. The permission questions
// turn it into a refusal with S_OK, the activity list into S_FALSE with cleared outputs, and the
// user type into an error.
TEST_F(AuthUsers, ActivitiesThatCannotBeRetrievedDenyEverything) {
  auth().fail = E_UNEXPECTED;
  auto user = users_test::MakeUser(UserRow{5, u"Ann", 1});
  ATL::CComBSTR open(u"OpenStudy");
  CHAR allowed = 9, overridable = 9;
  EXPECT_EQ(user->IsActivityAllowed(StudyStateEnum(3), open, &allowed), S_OK);
  EXPECT_EQ(allowed, 0);
  EXPECT_EQ(user->IsActivityAllowedEx(StudyStateEnum(3), open, &allowed, &overridable), S_OK);
  EXPECT_EQ(allowed, 0);
  EXPECT_EQ(overridable, 0);
  // After a failed retrieval the back end is not asked about overriding either; the answer is
  // simply no.
  EXPECT_EQ(auth().overridableCalls, 0);
  std::vector<std::string> lines = traces.Lines();
  EXPECT_TRUE(HasLineWith(lines, "CVyKSalUser::IsActivityAllowed:\tError occurred when attempting to retrieve the "
                                 "allowed activities for user Ann. Deny activity OpenStudy by default."));
  EXPECT_TRUE(HasLineWith(lines, "IsActivityAllowedEx:\tError occurred when attempting to retrieve the allowed "
                                 "activities for user Ann. Deny activity OpenStudy by default."));
  // The number is E_UNEXPECTED, the component's own code. It appears in the trace although the
  // callers do not get it back.
  EXPECT_TRUE(HasLineWith(lines, "GetAuthActivitiesForUser failed 8000ffff. Unable to retrieve authorized activites "
                                 "for user Ann."));
  LONG count = 9;
  tagSVyKAuthActivity* records = reinterpret_cast<tagSVyKAuthActivity*>(1);
  EXPECT_EQ(user->GetUserActivities(&count, &records), S_FALSE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(records, nullptr);
  ESalUserType type = eReportingUser;
  // This method reports the failure instead of falling back to a type, with E_FAIL in place of the
  // component's code.
  EXPECT_EQ(user->GetUserType(&type), E_FAIL);  // the remembered failure
  EXPECT_NE(TakeErrorText().description.find("Error occurred w hen attempting to retrieve the allowed activities for "
                                             "user Ann."),
            std::string::npos);
  EXPECT_EQ(auth().activityCalls, 1);  // asked once, the failure kept
}

TEST_F(AuthUsers, UserTypeAndRepeatedActivities) {
  struct Case {
    std::vector<std::u16string> activities;
    ESalUserType type;
  };
  // Here the names match in any letter case, unlike in the permission questions, but as whole
  // names: ChgStatusReviewedLater does not count. The first two cases share the reviewed name and
  // differ in the other one, which leads to different types.
  const Case cases[] = {
      {{u"OpenStudy", u"chgstatusreviewed", u"ChgStatusDictated"}, ePerformingUser},
      {{u"CHGSTATUSOVERREAD", u"ChgStatusReviewed"}, eReportingUser},
      {{u"OpenStudy", u"ChgStatusReviewedLater"}, eOtherUser},
      {{}, eOtherUser},
  };
  ULONG id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auth().records.clear();
    for (const auto& a : c.activities) auth().records.push_back({StudyStateEnum(2), a, true});
    // Each case needs a new user, because a user keeps the activities it has once retrieved.
    auto user = users_test::MakeUser(UserRow{++id, u"Bo", 1});
    ESalUserType type = eReportingUser;
    EXPECT_EQ(user->GetUserType(&type), S_OK);
    EXPECT_EQ(type, c.type);
  }
  // A pair given twice is held once, with the first record's flag.
  auth().records = {{StudyStateEnum(1), u"Zoom", false}, {StudyStateEnum(1), u"Zoom", true},
                    {StudyStateEnum(0), u"Zoom", true}};
  auto user = users_test::MakeUser(UserRow{40, u"Cy", 1});
  LONG count = 0;
  tagSVyKAuthActivityEx* records = nullptr;
  ASSERT_EQ(user->GetUserActivitiesEx(&count, &records), S_OK);
  // Three records become two: the pair of state 1 and Zoom is held once, and state 0 sorts before
  // it. The flag 0 comes from the first of the two equal records, so the later 1 did not overwrite
  // it.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(records[0].studyState_, 0);
  EXPECT_EQ(records[1].studyState_, 1);
  EXPECT_EQ(records[1].bOverridable_, 0);
  for (LONG i = 0; i < count; ++i) ::SysFreeString(records[i].bstrActivity_);
  ::CoTaskMemFree(records);
  // Not listed: the back end says whether it could be overridden.
  CHAR allowed = 9, overridable = 9;
  ATL::CComBSTR other(u"Other");
  // This user's activities were retrieved, so an unlisted name leads to one further question to
  // the component. Its yes concerns overriding alone; the activity itself stays refused.
  EXPECT_EQ(user->IsActivityAllowedEx(StudyStateEnum(1), other, &allowed, &overridable), S_OK);
  EXPECT_EQ(allowed, 0);
  EXPECT_EQ(overridable, 1);
  EXPECT_EQ(auth().overridableCalls, 1);
}

TEST_F(AuthUsers, AllocationFailures) {
  auth().records = {{StudyStateEnum(0), u"A", true}, {StudyStateEnum(0), u"B", true}};
  auto user = users_test::MakeUser(UserRow{7, u"Dee", 1});
  LONG count = 0;
  tagSVyKAuthActivity* records = nullptr;
  // The user keeps its activities from here on, so the allocations counted in the cases below are
  // those of the caller's copies and not those of the first retrieval.
  ASSERT_EQ(user->GetUserActivities(&count, &records), S_OK);  // loaded before the failures
  for (LONG i = 0; i < count; ++i) ::SysFreeString(records[i].bstrActivity_);
  ::CoTaskMemFree(records);
  // The loop below checks these two after every case, including those that do not use them, so
  // they must start cleared.
  records = nullptr;
  count = 0;

  // Taken after the first retrieval, whose cached data stays allocated. An equal count after the
  // cases shows that they left nothing behind.
  const long live = zek::testing::LiveComBlocks();
  struct Case {
    const char* name;
    unsigned nth, kinds;
    std::function<HRESULT()> call;
  };
  BSTR text = nullptr, first = nullptr, middle = nullptr;
  // The first allocation is the simple case. Failing the third name part, or the second activity's
  // string, happens when earlier pieces already exist; those must be freed and the outputs
  // returned empty.
  const Case cases[] = {
      {"login", 1, zek::testing::kBstrAlloc, [&] { return user->GetUserLoginName(&text); }},
      {"formatted name", 1, zek::testing::kBstrAlloc, [&] { return user->GetUserFormattedName(1, &text); }},
      {"third name part", 3, zek::testing::kBstrAlloc, [&] { return user->GetUserName(&text, &first, &middle); }},
      {"activity array", 1, zek::testing::kTaskAlloc, [&] { return user->GetUserActivities(&count, &records); }},
      {"second activity", 2, zek::testing::kBstrAlloc, [&] { return user->GetUserActivities(&count, &records); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zek::testing::ComAllocFailureScope scope;
    zek::testing::FailNthComAlloc(c.nth, c.kinds);
    EXPECT_EQ(c.call(), E_OUTOFMEMORY);
    EXPECT_EQ(TakeErrorText().description, "Memory Allocation Error.");
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(zek::testing::LiveComBlocks(), live);

  // A row that cannot be copied leaves the user uninitialised.
  CVyKSalUserObject* failed = nullptr;
  ASSERT_EQ(CVyKSalUserObject::CreateInstance(&failed), S_OK);
  std::unique_ptr<CVyKSalUserObject> owner(failed);
  UserRow row{8, u"Eve", 1};
  tagVyKBSPersonUser record = row.Record();
  ATL::CComBSTR login(u"Eve"), domain(u"East");
  {
    zek::testing::ComAllocFailureScope scope;
    // The login, the domain and the record were made before this line, so the first string counted
    // is one that Initialize makes itself.
    zek::testing::FailNthComAlloc(1, zek::testing::kBstrAlloc);
    EXPECT_EQ(failed->Initialize(login, domain, &record), E_OUTOFMEMORY);
  }
  // The record still belongs to the caller after the failure; Initialize copies from it and does
  // not take its strings.
  FreeUserRecord(record);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Unable to Initialize the VyKSalUser object for user Eve domain East."));
  LONG id = 3;
  EXPECT_EQ(failed->GetUserId(&id), S_FALSE);
  // The missing initialisation decides the answer, even though the argument is null as well.
  EXPECT_EQ(failed->MarkAuthenticated(nullptr), S_FALSE);
}

TEST_F(AuthUsers, GroupsAreAskedOnceAndCopiedForEachCaller) {
  auth().groups = {u"Radiology", u"Night shift"};
  auto user = users_test::MakeUser(UserRow{9, u"Flo", 1});
  // The first round asks the component and the second is served from the user's cache. Each round
  // frees what it received, so the second would fail if the cached strings themselves had been
  // handed out.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    LONG count = 0;
    BSTR* names = nullptr;
    ASSERT_EQ(user->GetUserGroupsList(&count, &names), S_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(Text(names[0]) + "|" + Text(names[1]), "Radiology|Night shift");
    for (LONG i = 0; i < count; ++i) ::SysFreeString(names[i]);
    ::CoTaskMemFree(names);
  }
  EXPECT_EQ(auth().groupCalls, 1);
  // Each name is followed by a blank, which gives the two blanks before "for". This line names the
  // user by id, not by login.
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Retrieved user roles Radiology Night shift  for user 9."));
  auth().groups.clear();
  // A new user is needed, because user 9 would go on answering with its cached groups.
  auto none = users_test::MakeUser(UserRow{10, u"Gus", 1});
  LONG count = 5;
  BSTR* names = nullptr;
  EXPECT_EQ(none->GetUserGroupsList(&count, &names), S_OK);  // the back end's answer, an empty list
  // An empty list is remembered like any other, but the repeated call marks it with S_FALSE where
  // a cached list with names gives S_OK.
  EXPECT_EQ(none->GetUserGroupsList(&count, &names), S_FALSE);  // then from the cache
  EXPECT_EQ(count, 0);
}
