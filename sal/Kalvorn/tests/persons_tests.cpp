// Persons over the disc database SAL and over a stand-in that holds a record.
#include <gtest/gtest.h>

#include <Kalvorn/Persons.h>

#include <zek/testing/com_alloc.h>

#include <string>

#include "users_fixture.h"

using users_test::DiscServer;

namespace {

// A database SAL that answers one person record, or a failure.
class CPersonDatabase : public CFakeDatabase {
 public:
  // A set failure returns before the record is touched, so the caller gets the bare HRESULT and no
  // data.
  STDMETHOD(GetPersonWithId)(BSTR, LONG id, tagVyKPerson* record) override {
    if (FAILED(fail)) return fail;
    *record = person;
    // The id asked for replaces the one in the prepared record: Initialize(42) yields a record
    // with id 42 whatever the test put there.
    record->pkPersonId_ = static_cast<ULONG>(id);
    return S_OK;
  }
  tagVyKPerson person{};
  HRESULT fail = S_OK;
};

// Copies at most N characters and adds no terminator. Shorter text ends properly only because the
// record starts zeroed; text of N characters or more fills the field to its last element.
template <size_t N>
void Put(WCHAR (&field)[N], std::u16string_view text) {
  std::char_traits<char16_t>::copy(field, text.data(), std::min(text.size(), N));
}

using Person = ATL::CComPtr<ATL::CComObject<CVyKSalPerson>>;

// CreateInstance hands out an object with a reference count of zero; the returned smart pointer
// takes the first reference and so owns it.
Person NewPerson() {
  ATL::CComObject<CVyKSalPerson>* p = nullptr;
  ATL::CComObject<CVyKSalPerson>::CreateInstance(&p);
  return Person(p);
}

// Joins last, first and middle name with bars so that an empty part stays visible: a record
// without names gives "||". Any result but S_OK, S_FALSE included, gives "<failed>".
std::string Names(IVyKSalPerson* p) {
  ATL::CComBSTR last, first, middle;
  if (p->GetPersonName(&last, &first, &middle) != S_OK) return "<failed>";
  return Text(last) + "|" + Text(first) + "|" + Text(middle);
}

// Works without a disc. The tests pass the address of db to Initialize; as a member it outlives
// the person objects, which are locals of the test body.
class Persons : public ::testing::Test {
 protected:
  users_test::ModuleLock module;
  TraceCapture traces;
  CPersonDatabase db;
};

class DiscPersons : public DiscServer {};

}  // namespace

TEST_F(DiscPersons, TheDiscKnowsNoPersonsButTheyInitialise) {
  ATL::CComPtr<IKalvornDatabase> database;
  ASSERT_EQ(SalServer()->GetDatabaseSal(&database), S_OK);
  Person person = NewPerson();
  // Id 0 first: refused, and the same object takes a valid id afterwards.
  EXPECT_EQ(person->Initialize(0, nullptr, database), E_INVALIDARG);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Failed to retrieve Person data from the database - invalid Id."));
  // S_FALSE here still counts as initialised: the getters below answer S_OK with empty values, and
  // the id reads 0, not the 5 asked for.
  EXPECT_EQ(person->Initialize(5, nullptr, database), S_FALSE);
  // Starts at a value that is neither 0 nor 5, so the 0 checked below must have been written by
  // the call.
  LONG id = 9;
  EXPECT_EQ(person->GetPersonId(&id), S_OK);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(Names(person), "||");
  ATL::CComBSTR name;
  EXPECT_EQ(person->GetPersonFormattedName(1, &name), S_OK);
  EXPECT_EQ(Text(name), "");
  tagBSPersonContactInfo contact{};
  EXPECT_EQ(person->GetPersonContactInfo(&contact), S_OK);
  EXPECT_EQ(Text(contact.personPhone_), "");
  // The caller owns the four strings; SysFreeString accepts null, so absent ones need no test.
  for (BSTR s : {contact.personAddress_, contact.personEmail_, contact.personFax_, contact.personPhone_}) ::SysFreeString(s);
}

TEST_F(Persons, AttributesFromTheRecord) {
  Put(db.person.wsLastName_, u"Doe");
  Put(db.person.wsFirstName_, u"Jane");
  Put(db.person.wsMiddleName_, u"Q");
  Put(db.person.wsNamePrefix_, u"Dr.");
  Put(db.person.wsNameSuffix_, u"Jr.");
  Put(db.person.wsEmail_, u"jane@example.org");
  Put(db.person.wsPhone_, u"555");
  Put(db.person.wsOtherId_, u"X-17");
  Person person = NewPerson();
  ASSERT_EQ(person->Initialize(42, nullptr, &db), S_OK);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Successfully retrieved Person data from the database for person id 42."));
  // A second Initialize keeps the first record.
  CPersonDatabase other;
  // This database would fail if it were asked, so S_OK from the second Initialize and the id still
  // being 42 show that it was not consulted.
  other.fail = E_UNEXPECTED;
  EXPECT_EQ(person->Initialize(43, nullptr, &other), S_OK);

  LONG id = 0;
  EXPECT_EQ(person->GetPersonId(&id), S_OK);
  EXPECT_EQ(id, 42);
  EXPECT_EQ(Names(person), "Doe|Jane|Q");
  // A nonzero first argument asks for the full form, "Last, First, Middle Prefix, Suffix"; zero
  // leaves only "Last, First".
  for (auto [full, text] : {std::pair{1L, "Doe, Jane, Q Dr., Jr."}, std::pair{0L, "Doe, Jane"}}) {
    ATL::CComBSTR name;
    EXPECT_EQ(person->GetPersonFormattedName(full, &name), S_OK);
    EXPECT_EQ(Text(name), text);
  }
  ATL::CComBSTR prefix, suffix, otherId;
  EXPECT_EQ(person->GetPersonNamePrefix(&prefix), S_OK);
  EXPECT_EQ(person->GetPersonNameSuffix(&suffix), S_OK);
  EXPECT_EQ(person->GetPersonOtherId(&otherId), S_OK);
  EXPECT_EQ(Text(prefix) + Text(suffix) + Text(otherId), "Dr.Jr.X-17");
  tagBSPersonContactInfo contact{};
  EXPECT_EQ(person->GetPersonContactInfo(&contact), S_OK);
  // Address and fax were not put in the record. The bars show that they come back empty and that
  // no value slips into a neighbouring field.
  EXPECT_EQ(Text(contact.personAddress_) + "|" + Text(contact.personEmail_) + "|" + Text(contact.personFax_) + "|" +
                Text(contact.personPhone_),
            "|jane@example.org||555");
  for (BSTR s : {contact.personAddress_, contact.personEmail_, contact.personFax_, contact.personPhone_}) ::SysFreeString(s);

  // A field filled to its end has no terminator: its text stops at the field's end.
  CPersonDatabase full;
  // Put cuts the 40 letters to the field's 32, leaving no zero in it. The middle name is set as
  // well, so a read past the end would show up in the result.
  Put(full.person.wsFirstName_, std::u16string(40, u'a'));
  Put(full.person.wsMiddleName_, u"M");
  Person crowded = NewPerson();
  ASSERT_EQ(crowded->Initialize(1, nullptr, &full), S_OK);
  EXPECT_EQ(Names(crowded), "|" + std::string(32, 'a') + "|M");
}

TEST_F(Persons, FailuresAndArguments) {
  // The database SAL fails: the person stays uninitialised and may try again.
  db.fail = E_UNEXPECTED;
  Person person = NewPerson();
  EXPECT_EQ(person->Initialize(3, nullptr, &db), E_UNEXPECTED);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "Failed to retrieve Person data from the database - DatabaseSal error."));
  EXPECT_EQ(person->Initialize(3, nullptr, nullptr), E_INVALIDARG);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "- invalid pointer to DatabaseSal."));
  LONG id = 5;
  // Before a successful Initialize a getter answers S_FALSE, not an error, and still resets its
  // output: 5 becomes 0.
  EXPECT_EQ(person->GetPersonId(&id), S_FALSE);
  EXPECT_EQ(id, 0);
  ATL::CComBSTR text;
  EXPECT_EQ(person->GetPersonOtherId(&text), S_FALSE);
  // The same object now succeeds, so the two earlier failures left no lasting state. The cases
  // below therefore run on an initialised person, and only the null argument can cause their
  // E_POINTER.
  db.fail = S_OK;
  ASSERT_EQ(person->Initialize(3, nullptr, &db), S_OK);

  BSTR b = nullptr;
  struct Case {
    const char* source;
    std::function<HRESULT()> call;
    const char* text;
  };
  // The texts are compared character for character, down to the full stop that some have and
  // others lack, so a change of wording in the class must be made here too.
  const Case cases[] = {
      {"CVyKSalPerson::GetPersonId", [&] { return person->GetPersonId(nullptr); }, "opnPersonId cannot be NULL."},
      {"CVyKSalPerson::GetPersonContactInfo", [&] { return person->GetPersonContactInfo(nullptr); },
       "opContactInfo cannot be NULL."},
      {"CVyKSalPerson::GetPersonName", [&] { return person->GetPersonName(&b, &b, nullptr); }, "Paremters cannot be NULL."},
      {"CVyKSalPerson::GetPersonFormattedName", [&] { return person->GetPersonFormattedName(1, nullptr); },
       "Paremter cannot be NULL."},
      {"CVyKSalPerson::GetPersonNamePrefix", [&] { return person->GetPersonNamePrefix(nullptr); },
       "opbstrPersonNamePrefix cannot be NULL"},
      {"CVyKSalPerson::GetPersonNameSuffix", [&] { return person->GetPersonNameSuffix(nullptr); },
       "opbstrPersonNameSuffix cannot be NULL"},
      {"CVyKSalPerson::GetPersonOtherId", [&] { return person->GetPersonOtherId(nullptr); }, "opbstrOtherId cannot be NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(c.call(), E_POINTER);
    ErrorText e = TakeErrorText();
    EXPECT_EQ(e.source, c.source);
    // The narrow form's description is its whole trace line.
    EXPECT_EQ(e.description, std::string("Source: ") + c.source + "  Message: " + c.text);
    EXPECT_TRUE(IsEqualGUID(e.iid, IID_IVyKSalPerson));
  }

  // Out of memory while filling the contact information: nothing is left made,
  // the failure is traced, and no error object is set.
  tagBSPersonContactInfo contact{};
  // Taken just before the failing call: strings held by earlier steps are counted on both sides
  // and cancel out.
  const long live = zek::testing::LiveComBlocks();
  {
    zek::testing::ComAllocFailureScope scope;
    // The third string allocation fails after two have succeeded, so an equal block count
    // afterwards proves that those two were freed again.
    zek::testing::FailNthComAlloc(3, zek::testing::kBstrAlloc);
    EXPECT_EQ(person->GetPersonContactInfo(&contact), E_OUTOFMEMORY);
  }
  EXPECT_EQ(zek::testing::LiveComBlocks(), live);
  // The fields must be null and not merely freed, or a caller that frees the structure after a
  // failure would free the strings twice.
  EXPECT_EQ(contact.personAddress_, nullptr);
  EXPECT_EQ(contact.personEmail_, nullptr);
  EXPECT_FALSE(TakeErrorInfo().present);
  EXPECT_TRUE(HasLineWith(traces.Lines(), "CVyKSalPerson::GetPersonContactInfo(): Memory Allocation Error."));
}
