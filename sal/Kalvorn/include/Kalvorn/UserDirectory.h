#pragma once
// What the server's authentication, localisation, configuration reading and
// providers need of its users and sessions, as one narrow seam: the part of
// the program that owns the user collection and the sessions publishes it, and
// tests publish fakes. Users and sessions travel as IUnknown; what each call
// does is that of the user collection, user and session methods it names.
//
//   if (ISalUserDirectory* users = SalUserDirectory()) users->FindUser(login, domain, iid, &user);
#include <atlbase.h>

#include <Pelmaro.h>
#include <VyKSalServer.h>

#include <VyKSalUsers.h>

inline constexpr IID kIID_IVyKSalUserCollection = __uuidof(IVyKSalUserCollection);

class ISalUserDirectory {
 public:
  // The server's user collection through `riid` (GetSalUserWithLoginName's
  // collection); E_FAIL when there is none.
  virtual HRESULT GetUserCollection(REFIID riid, void** out) = 0;
  // Whether the server has its user collection (no reference taken: the
  // server's own reading must not touch the module's lock count).
  virtual bool HasUserCollection() = 0;
  // The user collection's GetSalUserWithLoginName: S_OK with the user, S_FALSE
  // with null when no such user, a failure otherwise.
  virtual HRESULT FindUser(BSTR login, BSTR domain, REFIID riid, void** user) = 0;
  // Whether `user` is one of the server's own user objects.
  virtual bool IsServerUser(IUnknown* user) = 0;
  // The user's MarkAuthenticated (identity may be null).
  virtual HRESULT MarkAuthenticated(IUnknown* user, BSTR identity) = 0;
  // A session for the user through the session class's factory (CreateSalSession).
  // `internal`: a session the server makes for itself, for a user it has not
  // marked authenticated (reading its own configuration).
  virtual HRESULT CreateSession(IUnknown* user, bool internal, REFIID riid, void** session) = 0;
  // IVyKSalSession::GetSessionUser and GetSessionType, answered for the
  // directory's own sessions only (a failure for any other object, which is
  // never called): whoever asks takes the identity from here, never from the
  // object a client passed.
  virtual HRESULT GetSessionUser(IVyKSalSession* session, IUnknown** user) = 0;
  virtual HRESULT GetSessionType(IVyKSalSession* session, LONG* type) = 0;
  // IVyKSalUser::GetUserLoginName, GetUserId, GetConfiguration.
  virtual HRESULT GetUserLoginName(IUnknown* user, BSTR* login) = 0;
  virtual HRESULT GetUserId(IUnknown* user, LONG* id) = 0;
  virtual HRESULT GetUserConfiguration(IUnknown* user, REFIID riid, void** manager) = 0;
  // A new person object (CVyKSalPerson), and its Initialize(id, connection, database).
  virtual HRESULT CreatePerson(IUnknown** person) = 0;
  virtual HRESULT InitializePerson(IUnknown* person, LONG personId, BSTR connection, IKalvornDatabase* database) = 0;

 protected:
  ~ISalUserDirectory() = default;
};

// The published directory, else the server's own users and sessions.
ISalUserDirectory* SalUserDirectory();
// Makes `directory` the published one (null: the server's own again); returns
// the one it replaced.
ISalUserDirectory* PublishSalUserDirectory(ISalUserDirectory* directory);
