#pragma once
// The SAL server's users: one user object per person-user row of the database
// SAL, made and owned by the user collection, which finds them by id or by
// login name and domain. Users are CComObjectNoDelete objects: clients'
// references keep the module locked, the collection deletes them.
//
//   auto* users = new CComObjectNoDelete<CVyKSalUserCollection>();
//   users->FinalConstruct();                       // the back-end authorization component
//   users->Initialize(connection, database);       // reads every row once
//   CComPtr<IVyKSalUser> user;
//   users->GetSalUserWithLoginName(login, domain, __uuidof(IVyKSalUser), (void**)&user);
//   users->OwnUser(user)->MarkAuthenticated(nullptr);   // one of this collection's objects
//   delete users;                                  // live enumerators see "gone"
//
// A user or collection that a client makes itself is never initialised and
// answers S_FALSE. Activities and groups are asked of the back end once per
// user, on first demand, through the process's server object.
#include <atlbase.h>
#include <atlcom.h>

#include <ConfigSupport.h>
#include <Pelmaro.h>
#include <Tosharn.h>
#include <VyKRecords.h>
#include <VyKSalUsers.h>
#include <framework/enumx.h>
#include <framework/fenwith_module.h>
#include <framework/lifetime.h>
#include <framework/util.h>

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline constexpr CLSID CLSID_VyKSalUser = MakeGuid("{A7D633F3-A2F4-4176-ACFA-817FA25E16F7}");
inline constexpr CLSID CLSID_VyKSalUserCollection = MakeGuid("{D54984FC-EB92-4500-A386-F07CCC41E45C}");
// The site configuration service's class object (in-process).
inline constexpr CLSID CLSID_KalvornConfigSupportFactory = MakeGuid("{31F3C594-F7F6-4EFA-AA88-8752CBF082C0}");
// The configuration manager the site configuration service makes for a login;
// throws util::runtime_errorh with the server's texts when it cannot be had.
ATL::CComPtr<ISalConfigSupportManager> KalvornConfigManagerFor(BSTR login);

// The order of the OLE string comparison for the user's default locale without
// flags (case-sensitive): VarBstrCmp answering "less".
struct KalvornBstrLess {
  bool operator()(const ATL::CComBSTR& a, const ATL::CComBSTR& b) const;
};

// A person's name as users and persons format it: the full form is "last,
// first, middle prefix, suffix", the short form "last, first"; empty parts are
// left out with their separators (the middle name also when the first is empty).
std::u16string KalvornFormatName(bool fullForm, std::u16string_view last, std::u16string_view first,
                                 std::u16string_view middle, std::u16string_view prefix,
                                 std::u16string_view suffix);

// A login or domain name lower-cased with the system's character lowering
// (null gives empty).
std::u16string KalvornLowered(const OLECHAR* text);
// The key of a login: the lower-cased text as a collation key of the OLE string
// comparison without flags. Keys compare as their texts do, without collating
// again on every comparison.
std::string KalvornLoginKey(const OLECHAR* text);

class ATL_NO_VTABLE CVyKSalUser : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                  public ATL::CComCoClass<CVyKSalUser, &CLSID_VyKSalUser>,
                                  public ISupportErrorInfo,
                                  public IVyKSalUser {
 public:
  CVyKSalUser() = default;

  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalUser)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IVyKSalUser)
  END_COM_MAP()

  void FinalRelease();

  // Copies the row once (a second call changes nothing); a failed copy leaves
  // the user uninitialised.
  HRESULT Initialize(BSTR ibstrLoginName, BSTR ibstrDomainName, const tagVyKBSPersonUser* ipRecord);
  // S_FALSE for an uninitialised user; otherwise the user is authenticated
  // from now on. `identity` names the account it was authenticated as.
  HRESULT MarkAuthenticated(BSTR identity);
  // The activity retrieval (once; a failure is remembered). The caller holds
  // the object lock.
  HRESULT RetrieveUserActivities();

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  // IVyKSalUser
  STDMETHOD(GetUserId)(LONG* opnUserId) override;
  STDMETHOD(GetUserLoginName)(BSTR* opbstrUserLoginName) override;
  STDMETHOD(GetUserName)(BSTR* opbstrLastName, BSTR* opbstrFirstName, BSTR* opbstrMiddleName) override;
  STDMETHOD(GetUserFormattedName)(LONG inFullForm, BSTR* opbstrFormattedName) override;
  STDMETHOD(GetUserNamePrefix)(BSTR* opbstrUserNamePrefix) override;
  STDMETHOD(GetUserNameSuffix)(BSTR* opbstrUserNameSuffix) override;
  STDMETHOD(IsAuthenticated)(CHAR* opbAuthenticated) override;
  STDMETHOD(GetUserActivities)(LONG* opnCount, tagSVyKAuthActivity** oppActivities) override;
  STDMETHOD(IsActivityAllowed)(StudyStateEnum ieState, BSTR ibstrActivity, CHAR* opbAllowed) override;
  STDMETHOD(GetConfiguration)(REFIID iRiid, void** oppConfigManager) override;
  STDMETHOD(IsUserActive)(CHAR* opbActive) override;
  STDMETHOD(GetUserPriority)(ULONG* opnPriority) override;
  STDMETHOD(GetUserOtherId)(ULONG* opnOtherId) override;
  STDMETHOD(GetUserContactInfo)(tagBSPersonContactInfo* opContactInfo) override;
  STDMETHOD(GetUserDomain)(BSTR* opbstrDomain) override;
  STDMETHOD(GetUserType)(ESalUserType* opeUserType) override;
  STDMETHOD(GetUserActivitiesEx)(LONG* opnCount, tagSVyKAuthActivityEx** oppActivities) override;
  STDMETHOD(IsActivityAllowedEx)(StudyStateEnum ieState, BSTR ibstrActivity, CHAR* opbAllowed,
                                 CHAR* opbOverridable) override;
  STDMETHOD(GetUserGroupsList)(LONG* opnCount, BSTR** oppbstrUserGroups) override;

 private:
  struct ActivityKey {
    LONG state;
    ATL::CComBSTR activity;
  };
  struct ActivityLess {
    bool operator()(const ActivityKey& a, const ActivityKey& b) const {
      if (a.state != b.state) return a.state < b.state;
      return KalvornBstrLess()(a.activity, b.activity);
    }
  };

  bool IsInitialized();
  HRESULT CopyText(BSTR* out, BSTR field, const char16_t* source, const char16_t* nullText);
  template <class T, class Field>
  HRESULT CopyNumber(T* out, const Field& field, const char16_t* source, const char16_t* nullText);
  template <class Record>
  HRESULT ListActivities(LONG* opnCount, Record** oppActivities, const char16_t* source, const char16_t* failText);
  HRESULT CheckActivity(StudyStateEnum state, BSTR activity, CHAR* allowed, CHAR* overridable,
                        const char16_t* failText);
  const OLECHAR* Login() const { return m_record.userLogin_ ? m_record.userLogin_ : u""; }

  bool m_bInitialized = false;
  util::CCritSection m_initLock;
  bool m_bAuthenticated = false;
  ATL::CComBSTR m_domainName;
  tagVyKBSPersonUser m_record{};
  ATL::CComPtr<ISalConfigSupportManager> m_configManager;
  ESalUserType m_userType = eOtherUser;
  std::map<ActivityKey, bool, ActivityLess> m_activities;
  bool m_bActivitiesLoaded = false, m_bActivitiesFailed = false;
  std::vector<ATL::CComBSTR> m_groups;
  bool m_bGroupsLoaded = false, m_bGroupsFailed = false;
};

using CVyKSalUserObject = CComObjectNoDelete<CVyKSalUser>;

class ATL_NO_VTABLE CVyKSalUserCollection : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                            public ATL::CComCoClass<CVyKSalUserCollection, &CLSID_VyKSalUserCollection>,
                                            public ISupportErrorInfo,
                                            public IVyKSalUserCollection {
 public:
  using UserMap = std::map<LONG, CVyKSalUserObject*>;
  struct LoginEntry {
    CVyKSalUserObject* user;
    UserMap::iterator position;
    std::u16string domain;  // the user's domain lower-cased (a user's domain never changes)
  };
  // The users of each login key, in load order (a multimap whose look-up is one
  // hash of the key).
  using LoginMap = std::unordered_map<std::string, std::vector<LoginEntry>>;
  using UserList = std::vector<ATL::CComPtr<IVyKSalUser>>;
  class CVyKEnumUsers : public CEnumXObject<UserMap, CVyKSalMapCollectionRef> {};
  class CVyKEnumUserList : public CEnumXObject<UserList, AdaptRef> {};

  CVyKSalUserCollection() = default;

  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalUserCollection)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IVyKSalUserCollection)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT Initialize(BSTR ibstrConnection, IKalvornDatabase* ipDatabase);
  HRESULT GetAllUsersAndDomainsFromDb();
  // The active user with that login and domain (letter case ignored);
  // S_FALSE when none.
  HRESULT GetSalUserWithLoginName(BSTR ibstrLoginName, BSTR ibstrDomainName, REFIID riid, void** oppSalUser);
  // The user object behind `candidate` when it is one of this collection's (by
  // COM identity), active or not; null for any other object. The server's
  // authentication marks users authenticated through it.
  CVyKSalUserObject* OwnUser(IUnknown* candidate);
  bool IsOwnUser(IUnknown* candidate) { return OwnUser(candidate) != nullptr; }

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  // IVyKSalUserCollection
  STDMETHOD(EnumUsers)(IVyKSalSession* ipSession, REFIID iRiid, void** oppUsersEnum) override;
  STDMETHOD(EnumUsersWithActivities)(IVyKSalSession* ipSession, ULONG inCount, BSTR* ipbstrActivities, REFIID iRiid,
                                     void** oppUsersEnum) override;
  STDMETHOD(GetSalUserWithId)(IVyKSalSession* ipSession, LONG inUserId, REFIID iRiid, void** oppSalUser) override;
  STDMETHOD(GetSalUsersWithLoginName)(IVyKSalSession* ipSession, BSTR ibstrLoginName, REFIID iRiid, ULONG* opnCount,
                                      IUnknown*** oppSalUsers) override;
  STDMETHOD(GetAnyUserWithId)(IVyKSalSession* ipSession, LONG inUserId, REFIID iRiid, void** oppSalUser) override;

 private:
  bool IsInitialized();
  HRESULT FindById(const UserMap& users, LONG id, REFIID riid, void** out);
  void Clear();

  ATL::CComPtr<IVyKSalBackendAuth> m_pAuth;
  ATL::CComPtr<IKalvornDatabase> m_pDatabase;
  CEnumXHostCreatorImpl<UserMap> m_activeUsersEnum;
  UserMap m_activeUsers;
  UserMap m_inactiveUsers;
  ATL::CComBSTR m_connection;
  bool m_bInitialized = false;
  util::CCritSection m_initLock;
  std::map<ULONG, tagVyKBSDomain> m_domains;
  LoginMap m_activeLogins;
  LoginMap m_inactiveLogins;
  // Every user by its IUnknown and by its IVyKSalUser pointer, for OwnUser;
  // written only by the load.
  std::map<IUnknown*, CVyKSalUserObject*> m_identities;
  std::shared_mutex m_identitiesLock;
};

using CVyKSalUserCollectionObject = CComObjectNoDelete<CVyKSalUserCollection>;

// The server's own user collection while the server object lives, else null.
CVyKSalUserCollectionObject* KalvornServerUsers();
