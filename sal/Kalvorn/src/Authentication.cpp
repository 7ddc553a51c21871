// Authentication: secure tickets, the queued authentication requests and their
// worker, user handles, and the verification of SAL users and their passwords.
//
// Tickets and user handles are sealed with AES-256-GCM under a key made when
// the server starts and held only in memory; each kind has its own associated
// data, and a user handle carries the text of the ticket that asked for it, so
// only that ticket redeems it.
#include <Kalvorn/IdentityDialog.h>
#include <Kalvorn/Resources.h>
#include <Kalvorn/Server.h>
#include <Kalvorn/UserDirectory.h>

#include "AuthState.h"

#include <Peltrow/Peltrow.h>
#include <com/remoting.h>
#include <framework/fenwith_module.h>
#include <win32/message.h>
#include <win32/text.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Associated data is authenticated with the sealed bytes, so the two texts must differ: a ticket
// passed in as a user handle, or the reverse, then fails to open although the key is the same.
constexpr const char* kTicketData = "VyKSal secure ticket";
constexpr const char* kHandleData = "VyKSal user handle";
// A sealed ticket or handle is never longer than this.
constexpr LONG kMaxSealedBytes = 4096;
// The text form of a GUID, as a ticket holds it.
constexpr size_t kTicketTextLength = 38;
// The backslash matters: HandleAuthenticationRequest splits this text as it does a typed login,
// giving the domain "Varnor" and the login "User".
constexpr const char16_t* kDiscUser = u"Varnor\\User";

// Guards g_ulverinName. VerifyUser copies the name under it and loads the library after letting it
// go.
std::mutex g_ulverinLock;
std::u16string g_ulverinName = u"ulverin.dll";

CFenwithModuleBase* Module() { return FenwithModule(); }

// Drops the trace when there is no module. The arguments go on to a printf-style format, so
// strings have to be passed as const char*, as the callers do with Narrow(...).c_str().
template <class... Args>
void TraceA(FENWITH_TRCAT category, const char* format, Args... args) {
  if (CFenwithModuleBase* module = Module()) module->TraceA(category, format, args...);
}

std::string Narrow(const std::u16string& text) { return zek::Utf16ToUtf8(text); }
std::string Narrow(BSTR text) { return zek::Utf16ToUtf8(zek::WideView(text)); }

// Takes the length from the BSTR itself, so a null BSTR gives an empty text and a NUL inside the
// text is kept.
std::u16string Text(BSTR text) { return std::u16string(text ? text : u"", ::SysStringLen(text)); }

// Compares without regard to case by lowering both sides, so "ANNA" and "anna" are the same login.
bool SameText(const std::u16string& a, const std::u16string& b) { return zek::ToLower(a) == zek::ToLower(b); }

// The client whose share a caller's tickets and requests take: a client
// process is one client however many connections it makes; one the kernel did
// not name stands alone. 0 for a caller of this process's own.
uint64_t ClientOf(const zek::remote::CallingPeer& peer) {
  if (peer.connection == 0) return 0;
  // The offset keeps the two kinds of number apart: process ids are 32-bit, so connection 7
  // without a known process becomes 4294967303, which no process id can equal.
  return peer.processId != 0 ? peer.processId : (uint64_t{1} << 32) + peer.connection;
}

// Compares COM identity. Two interface pointers to one object may differ in value, and only the
// pointers that QueryInterface returns for IID_IUnknown can be compared. Null matches nothing, not
// even another null, which VerifyPACSUser relies on when there is no directory.
bool SameObject(IUnknown* a, IUnknown* b) {
  if (a == nullptr || b == nullptr) return false;
  ATL::CComPtr<IUnknown> ua, ub;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub));
  return ua && ua == ub;
}

}  // namespace

// Takes effect at the next VerifyUser call. A call that has already copied the name goes on with
// the old one.
void SetUlverinLibraryNameForTesting(std::u16string name) {
  std::lock_guard<std::mutex> lock(g_ulverinLock);
  g_ulverinName = std::move(name);
}

// ---------------------------------------------------------------------------
// Sealing

HRESULT CVyKSalServer::InitializeCryptSession() {
  util::CXMutexLock lock(m_auth->csCrypt);
  // A key that exists is kept. Replacing it would make each ticket and user handle already given
  // out impossible to open.
  if (m_auth->key) return S_OK;
  m_auth->key = zek::crypto::SealKey::Generate();
  if (!m_auth->key) {
    TraceA(eCatError, "%s: %s.", "CVyKSalServer::InitializeCryptSession", "Failed to generate crypt session key.");
    return E_FAIL;
  }
  return S_OK;
}

// Seals the text as UTF-16 with a closing NUL under the ticket or the handle associated data. On
// success the caller owns *data and frees it with CoTaskMemFree; on failure past the argument
// check *data is null and *length is 0.
HRESULT CVyKSalServer::EncryptDataHelper(const std::u16string& text, bool userHandle, BYTE** data, DWORD* length) {
  if (data == nullptr || length == nullptr) return E_INVALIDARG;
  *data = nullptr;
  *length = 0;
  // One unit more than the text, left at zero as the terminator that DecryptDataHelper cuts at. A
  // 38-character ticket makes (38 + 1) * 2 = 78 bytes before sealing.
  std::vector<uint8_t> plain((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(plain.data(), text.data(), text.size() * sizeof(char16_t));
  std::vector<uint8_t> sealed;
  bool ok;
  {
    // The section covers the use of the key only; the wipe, the allocation and the copy need no
    // lock.
    util::CXMutexLock lock(m_auth->csCrypt);
    ok = m_auth->key && m_auth->key->Seal(plain, userHandle ? kHandleData : kTicketData, sealed);
  }
  // Wiped before the result is looked at, so the plain text is cleared whether or not sealing
  // worked.
  zek::crypto::Wipe(plain);
  if (!ok) {
    TraceA(eCatError, "%s: Failed to encyrpt data: %s.", "CVyKSalServer::EncryptDataHelper",
           "Call to CryptEncyrpt method has failed. Unable to encyrpt data.");
    return E_FAIL;
  }
  auto* buffer = static_cast<BYTE*>(::CoTaskMemAlloc(sealed.size()));
  if (buffer == nullptr) {
    TraceA(eCatError, "%s: Failed to encyrpt data: %s.", "CVyKSalServer::EncryptDataHelper", "Memory Allocation Error.");
    return E_OUTOFMEMORY;
  }
  std::memcpy(buffer, sealed.data(), sealed.size());
  *data = buffer;
  *length = static_cast<DWORD>(sealed.size());
  return S_OK;
}

// The reverse of EncryptDataHelper. It opens only what was sealed under the current key and for
// the same kind; altered bytes, another kind or a missing key all end in E_FAIL with *text left
// empty.
HRESULT CVyKSalServer::DecryptDataHelper(LONG length, const BYTE* data, bool userHandle, std::u16string* text) {
  // The length comes from the caller and is signed. It has to be known positive before the cast to
  // size_t, where a negative value would become a huge one, and a block shorter than the seal's
  // own overhead cannot hold anything.
  if (data == nullptr || text == nullptr || length <= 0 || length > kMaxSealedBytes ||
      static_cast<size_t>(length) < zek::crypto::kSealOverhead) {
    TraceA(eCatError, "%s", "CVyKSalServer::DecryptDataHelper:  Invalid Parameter.");
    return E_INVALIDARG;
  }
  text->clear();
  std::vector<uint8_t> plain;
  bool ok;
  {
    util::CXMutexLock lock(m_auth->csCrypt);
    ok = m_auth->key && m_auth->key->Open(std::span<const uint8_t>(data, static_cast<size_t>(length)),
                                          userHandle ? kHandleData : kTicketData, plain);
  }
  // An odd number of bytes cannot be UTF-16 text and is treated like a failed opening.
  if (!ok || plain.size() % 2 != 0) {
    zek::crypto::Wipe(plain);
    TraceA(eCatError, "CVyKSalServer::DecryptDataHelper: Call to CryptDecrypt has failed %d.", 0);
    return E_FAIL;
  }
  // At most length/2 units, up to the first NUL.
  size_t units = plain.size() / 2;
  text->resize(units);
  std::memcpy(text->data(), plain.data(), units * 2);
  zek::crypto::Wipe(plain);
  // Removes the terminator added when sealing: the 78 bytes of a ticket give 39 units, and the cut
  // at the NUL leaves the 38 that the ticket set knows.
  if (size_t end = text->find(u'\0'); end != std::u16string::npos) text->resize(end);
  return S_OK;
}

// Answers S_OK for a ticket that is held and S_FALSE for anything else, including bytes that do
// not open. Opening alone is not enough: a released ticket still decrypts, so the set decides
// whether it is valid. With remove set, the ticket is forgotten as well.
HRESULT CVyKSalServer::CheckSecureTicket(LONG length, const BYTE* ticket, bool remove, std::u16string* text) {
  std::u16string plain;
  if (FAILED(DecryptDataHelper(length, ticket, false, &plain))) {
    TraceA(eCatWarning, "%s", "CVyKSalServer::CheckSecureTicket: Error decrypting the given encyrpted ticket.");
    return S_FALSE;
  }
  KalvornTickets& tickets = *m_auth->tickets;
  // The lookup and the removal share one hold of the lock, so of two calls releasing the same
  // ticket at once just one gets S_OK.
  std::lock_guard<std::mutex> lock(tickets.lock);
  if (!tickets.set.Contains(plain)) return S_FALSE;
  if (remove) tickets.set.Erase(plain);
  if (text) *text = std::move(plain);
  return S_OK;
}

// Splits at the first backslash: "CLINIC\anna" gives CLINIC and anna, "a\b\c" gives a and "b\c",
// and "anna" gives no domain. "\anna" counts as having a domain, an empty one. The outputs are
// cleared before the text is read, so text must not be the same string as domain or login.
HRESULT CVyKSalServer::RetrieveUserIdFromString(const std::u16string& text, std::u16string* domain,
                                                std::u16string* login, int* hasDomain) {
  if (domain == nullptr || login == nullptr || hasDomain == nullptr) return E_FAIL;
  domain->clear();
  login->clear();
  size_t slash = text.find(u'\\');
  if (slash == std::u16string::npos) {
    *hasDomain = 0;
    *login = text;
  } else {
    *hasDomain = 1;
    *domain = text.substr(0, slash);
    *login = text.substr(slash + 1);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// IVyKSalAuthentication

STDMETHODIMP CVyKSalServer::GetSecureTicket(LONG* opnTicketLength, BYTE** oppTicket) {
  ObjectLock lock(this);
  // Declared outside the try so that both catch blocks can free it. It is handed to the caller
  // only after the last step that can throw.
  BYTE* buffer = nullptr;
  try {
    if (opnTicketLength == nullptr || oppTicket == nullptr)
      throw util::runtime_errorh("Invalid Paramter(s).", E_INVALIDARG);
    *opnTicketLength = 0;
    *oppTicket = nullptr;
    GUID id{};
    util::ThrowIfFailed(::CoCreateGuid(&id), "Call to CoCreateGuid failed.");
    OLECHAR text[39] = {};
    ::StringFromGUID2(id, text, 39);
    // StringFromGUID2 writes 32 hex digits, 4 hyphens and 2 braces, 38 characters, and then a NUL,
    // hence the array of 39 and the explicit length here.
    std::u16string ticket(text, kTicketTextLength);
    DWORD length = 0;
    // Sealed before it is entered in the set, so a failure here leaves no ticket behind that takes
    // a share and that nobody can present.
    util::ThrowIfFailed(EncryptDataHelper(ticket, false, &buffer, &length), "Failed to encrypt data.");
    // The ticket belongs to the connection whose call takes it (none for a
    // caller of this process's own, held to the whole cap alone).
    zek::remote::CallingPeer peer;
    KalvornTicketOwner owner;
    // A call from this process keeps the default owner of 0 and 0. Insert then skips the
    // per-client count, and no connection is watched.
    if (zek::remote::CurrentCallingPeer(&peer)) owner = {peer.connection, ClientOf(peer)};
    const std::shared_ptr<KalvornTickets>& tickets = m_auth->tickets;
    KalvornTicketSet::Taken taken;
    {
      std::lock_guard<std::mutex> guard(tickets->lock);
      // The limits are checked and the ticket is added under one lock, so calls running side by
      // side cannot together go past a cap.
      taken = tickets->set.Insert(ticket, owner, kMaxOutstandingTickets, kMaxOutstandingTicketsPerClient);
    }
    // Full: the new ticket is refused rather than another holder's forgotten.
    if (taken == KalvornTicketSet::Taken::ClientFull)
      throw util::runtime_errorh("This client has too many Security Tickets outstanding; try again later",
                                 RPC_E_SERVERCALL_RETRYLATER);
    if (taken == KalvornTicketSet::Taken::Full)
      throw util::runtime_errorh("Too many Security Tickets are outstanding; try again later",
                                 RPC_E_SERVERCALL_RETRYLATER);
    if (owner.connection != 0) {
      // Its tickets go when the connection closes. The ticket is in the set
      // before the watch is asked for, so a close after the watch finds it;
      // a close before it (while this call was served) is refused here, and
      // the ticket goes now.
      std::weak_ptr<KalvornTickets> book = tickets;
      const uint64_t connection = owner.connection;
      // The callback holds the set by weak pointer and the connection by value, not the server, so
      // it may run after the server is gone; if the set is gone too, it does nothing.
      HRESULT watched = zek::remote::WatchCallingConnection(tickets.get(), [book, connection] {
        if (std::shared_ptr<KalvornTickets> held = book.lock()) {
          std::lock_guard<std::mutex> guard(held->lock);
          held->set.DropConnection(connection);
        }
      });
      if (FAILED(watched)) {
        {
          std::lock_guard<std::mutex> guard(tickets->lock);
          // Undoes the Insert above, which also gives the client its share back.
          tickets->set.Erase(ticket);
        }
        throw util::runtime_errorh("The client has gone.", watched);
      }
    }
    *opnTicketLength = static_cast<LONG>(length);
    *oppTicket = buffer;
    return S_OK;
  } catch (const util::com_exception& e) {
    ::CoTaskMemFree(buffer);
    return Module()->ErrorA(e.hresult(), __uuidof(IVyKSalServer), "CVyKSalServer::GetSecureTicket",
                            "Failed retrieve SAL Security Ticket: %s.", e.what());
  } catch (...) {
    ::CoTaskMemFree(buffer);
    return Module()->ErrorA(E_FAIL, __uuidof(IVyKSalServer), "CVyKSalServer::GetSecureTicket", "%s",
                            "Failed retrieve SAL Security Ticket: Unknown Error.");
  }
}

// Returns S_FALSE for a ticket that is unknown or already released, so releasing twice is harmless
// and leaves only a warning in the trace. User handles bound to the ticket can no longer be
// redeemed afterwards, because RedeemUserHandle looks the ticket up first.
STDMETHODIMP CVyKSalServer::ReleaseSecureTicket(LONG inTicketLength, BYTE* ipTicket) {
  if (ipTicket == nullptr)
    return Module()->ErrorW(E_INVALIDARG, __uuidof(IVyKSalServer), u"CVyKSalServer::ReleaseSecureTicket", u"%s",
                            u"Invalid argument.");
  ObjectLock lock(this);
  HRESULT hr = CheckSecureTicket(inTicketLength, ipTicket, true);
  if (hr == S_FALSE)
    TraceA(eCatWarning, "%s", "CVyKSalServer::ReleaseSecureTicket: Attempt was made to use an invalid Security Ticket.");
  return hr;
}

// Common path of Authenticate and AuthenticateEx. It checks the ticket, copies what the request
// needs and queues it. S_OK therefore means only that the request is waiting; the outcome arrives
// later through OnAuthenticationEvent with the same requestId. S_FALSE means the ticket is not
// valid and nothing was queued.
HRESULT CVyKSalServer::QueueAuthentication(const char* source, LONG inTicketLength, BYTE* ipTicket, BSTR ibstrLogin,
                                           bool verifyPassword, const GUID& requestId, const SalDialogScheme* scheme,
                                           bool wholeScheme, bool showDialog, bool showFailureBox) {
  ObjectLock lock(this);
  try {
    if (inTicketLength == 0 || ipTicket == nullptr) throw util::runtime_errorh("Invalid Paramter(s).", E_INVALIDARG);
    TraceA(eCatVerbose, "%s: Retrieving Security Ticket.", source);
    std::u16string ticket;
    // The ticket stays held, so one ticket can serve many requests. Its text travels with the
    // request because the resulting user handle is bound to it.
    HRESULT hr = CheckSecureTicket(inTicketLength, ipTicket, false, &ticket);
    util::ThrowIfFailed(hr, "Verfication of security ticket has failed.");
    if (hr == S_FALSE) {
      TraceA(eCatWarning, "%s: Attempt was made to use an invalid Security Ticket.", source);
      return S_FALSE;
    }
    SalAuthenticationRequest request;
    request.ticket = std::move(ticket);
    request.login = ibstrLogin;
    // A null login is allowed and later stands for the current Windows user. Only a login that was
    // given but came out null is a failed allocation.
    if (ibstrLogin && !request.login) throw util::runtime_errorh("Out of memory.", E_OUTOFMEMORY);
    request.verifyPassword = verifyPassword;
    request.requestId = requestId;
    if (scheme) {
      // Authenticate reads the scheme up to and including the two colours;
      // its texts and centre point stay empty.
      request.scheme = *scheme;
      // The struct copy took over the caller's string pointers, which are good only during this
      // call, while the request is handled later on the worker. They are cleared here and
      // HandleAuthenticationRequest puts in the request's own texts.
      request.scheme.bstrCaption_ = request.scheme.bstrText2_ = request.scheme.bstrMessagePrefix_ = nullptr;
      if (wholeScheme) {
        request.caption = scheme->bstrCaption_;
        request.text2 = scheme->bstrText2_;
        request.messagePrefix = scheme->bstrMessagePrefix_;
      } else {
        request.scheme.ptCenter_ = 0;
      }
    }
    request.showDialog = showDialog;
    request.showFailureMessageBox = showFailureBox;
    zek::remote::CallingPeer peer;
    // Recorded now because the worker runs outside the client's call. The connection later picks
    // the sinks that must get the answer, and the client says whose share to give back.
    if (zek::remote::CurrentCallingPeer(&peer)) {
      request.connection = peer.connection;
      request.client = ClientOf(peer);
    }
    TraceA(eCatVerbose, "%s: Dispatch Authentication Request.", source);
    // Requests are queued at the rate clients send them; past its share, or
    // what the queue holds, the caller is told to ask again later.
    const uint64_t client = request.client;
    // The share is taken before the request is queued. The worker may finish a request at once and
    // give its share back, which has to find a share already counted.
    if (!TakeAuthenticationShare(client))
      throw util::runtime_errorh("This client has too many authentication requests waiting.",
                                 RPC_E_SERVERCALL_RETRYLATER);
    if (!QueueAuthenticationRequest(std::move(request))) {
      // A refused request never reaches the worker, whose handling would otherwise return the
      // share, so it is returned here. The client was copied beforehand because the request has
      // been moved from.
      GiveAuthenticationShare(client);
      throw util::runtime_errorh("Too many authentication requests are waiting.", RPC_E_SERVERCALL_RETRYLATER);
    }
    return S_OK;
  } catch (const util::com_exception& e) {
    return Module()->ErrorA(e.hresult(), __uuidof(IVyKSalServer), source, "Authentication Opreation has failed: %s.",
                            e.what());
  } catch (...) {
    return Module()->ErrorA(E_FAIL, __uuidof(IVyKSalServer), source, "%s",
                            "Authentication Opreation has failed: Unknown Error.");
  }
}

// The plain form: the scheme's texts and centre point are left out, and no failure message box is
// asked for.
STDMETHODIMP CVyKSalServer::Authenticate(LONG inTicketLength, BYTE* ipTicket, BSTR ibstrLogin, CHAR icVerifyPassword,
                                         GUID iRequestId, SalDialogScheme* ipScheme, CHAR icShowDialog) {
  return QueueAuthentication("CVyKSalServer::Authenticate", inTicketLength, ipTicket, ibstrLogin, icVerifyPassword != 0,
                             iRequestId, ipScheme, false, icShowDialog != 0, false);
}

// The flags are bits: 1 verifies the password, 2 shows the dialog, 4 shows a message box on
// failure. A value of 5 asks for verification with a failure box; the dialog still appears, since
// the worker opens it when either of the first two is set.
STDMETHODIMP CVyKSalServer::AuthenticateEx(LONG inTicketLength, BYTE* ipTicket, BSTR ibstrLogin, GUID iRequestId,
                                           ULONG inFlags, SalDialogScheme* ipScheme) {
  return QueueAuthentication("CVyKSalServer::AuthenticateEx", inTicketLength, ipTicket, ibstrLogin, (inFlags & 1) != 0,
                             iRequestId, ipScheme, true, (inFlags & 2) != 0, (inFlags & 4) != 0);
}

STDMETHODIMP CVyKSalServer::GetSalUser(LONG inTicketLength, BYTE* ipTicket, LONG inHandleLength, BYTE* ipUserHandle,
                                       REFIID iRiid, void** oppSalUser) {
  // The flag is not needed here, because a refused ticket or handle already comes back as S_FALSE.
  bool refused = false;
  return RedeemUserHandle(inTicketLength, ipTicket, inHandleLength, ipUserHandle, iRiid, oppSalUser, &refused);
}

// Opens the handle, checks that it belongs to the ticket and looks the user up. *refused is set
// only when the ticket is unknown or the handle was made for another ticket. GetSalSession needs
// it because S_FALSE alone could also be the directory's answer.
HRESULT CVyKSalServer::RedeemUserHandle(LONG inTicketLength, BYTE* ipTicket, LONG inHandleLength, BYTE* ipUserHandle,
                                        REFIID iRiid, void** oppSalUser, bool* refused) {
  ObjectLock lock(this);
  *refused = false;
  // Outside the try so that the catch blocks can trace them; they are still empty when the failure
  // comes before the handle is parsed.
  std::u16string domain, login;
  try {
    if (oppSalUser == nullptr || inTicketLength == 0 || ipTicket == nullptr || inHandleLength == 0 ||
        ipUserHandle == nullptr)
      throw util::runtime_errorh("Invalid Paramter(s).", E_INVALIDARG);
    *oppSalUser = nullptr;
    std::u16string ticket;
    HRESULT hr = CheckSecureTicket(inTicketLength, ipTicket, false, &ticket);
    util::ThrowIfFailed(hr, "Verification of Security Ticket failed.");
    if (hr == S_FALSE) {
      TraceA(eCatWarning, "%s", "CVyKSalServer::GetSalUser: Attempt was made to use an invalid Security Ticket.");
      *refused = true;
      return S_FALSE;
    }
    std::u16string text;
    util::ThrowIfFailed(DecryptDataHelper(inHandleLength, ipUserHandle, true, &text), "Failed to decrypt user handle.");
    // The handle redeems only with the ticket that asked for it.
    if (text.size() < kTicketTextLength || text.compare(0, kTicketTextLength, ticket) != 0) {
      TraceA(eCatWarning, "%s",
             "CVyKSalServer::GetSalUser: Attempt was made to use a user handle with another Security Ticket.");
      *refused = true;
      return S_FALSE;
    }
    text.erase(0, kTicketTextLength);
    // The separator is present even when the domain is empty, since the worker puts it in each
    // handle. Only the first one splits, as in RetrieveUserIdFromString, so a login may itself
    // contain a backslash.
    size_t slash = text.find(u'\\');
    if (slash == std::u16string::npos)
      throw util::runtime_errorh("User handle was decrypted, but unable to parse the user text information.", E_FAIL);
    domain = text.substr(0, slash);
    login = text.substr(slash + 1);
    ISalUserDirectory* users = SalUserDirectory();
    if (users == nullptr) throw util::runtime_errorh("Failed to retrieve SAL User Collection.", E_FAIL);
    ATL::CComBSTR bstrLogin(static_cast<int>(login.size()), login.data());
    ATL::CComBSTR bstrDomain(static_cast<int>(domain.size()), domain.data());
    hr = users->FindUser(bstrLogin, bstrDomain, iRiid, oppSalUser);
    util::ThrowIfFailed(hr, "Failed to retreive SAL User.");
    return hr;
  } catch (const util::com_exception& e) {
    TraceA(eCatError, "CVyKSalServer::GetSalUser: Failed to retrieve SAL User's (%s\\%s) given user handle",
           Narrow(domain).c_str(), Narrow(login).c_str());
    return Module()->ErrorA(e.hresult(), __uuidof(IVyKSalServer), "CVyKSalServer::GetSalUser", "%s.", e.what());
  } catch (...) {
    TraceA(eCatError, "CVyKSalServer::GetSalUser: Failed to retrieve SAL User (%s\\%s) given user handle.",
           Narrow(domain).c_str(), Narrow(login).c_str());
    return Module()->ErrorA(E_FAIL, __uuidof(IVyKSalServer), "CVyKSalServer::GetSalUser", "%s", "Unknown Error.");
  }
}

STDMETHODIMP CVyKSalServer::GetSalSession(LONG inTicketLength, BYTE* ipTicket, LONG inHandleLength, BYTE* ipUserHandle,
                                          REFIID iRiid, void** oppSalSession) {
  constexpr const char16_t* source = u"CVyKSalServer::GetSalSession";
  if (inTicketLength == 0 || ipTicket == nullptr || inHandleLength == 0 || ipUserHandle == nullptr ||
      oppSalSession == nullptr)
    return Module()->ErrorW(E_INVALIDARG, __uuidof(IVyKSalServer), source, u"%s", u"Invalid argument(s).");
  // RedeemUserHandle takes the object lock again on the same thread, so this lock has to allow
  // re-entry.
  ObjectLock lock(this);
  *oppSalSession = nullptr;
  ATL::CComPtr<IUnknown> user;
  bool refused = false;
  HRESULT hr = RedeemUserHandle(inTicketLength, ipTicket, inHandleLength, ipUserHandle, IID_IUnknown,
                                reinterpret_cast<void**>(&user), &refused);
  if (refused) return S_FALSE;  // an unknown ticket, or another ticket's handle
  // A success code without a user is turned into E_FAIL, so that CreateSession does not get a null
  // user.
  if (FAILED(hr) || !user)
    return Module()->ErrorW(FAILED(hr) ? hr : E_FAIL, __uuidof(IVyKSalServer), source, u"%s",
                            u"Error occurred retrieving User Object.");
  ISalUserDirectory* users = SalUserDirectory();
  if (users == nullptr)
    return Module()->ErrorW(E_FAIL, __uuidof(IVyKSalServer), source, u"%s",
                            u"Error occurred retrieving Session Class Factory.");
  hr = users->CreateSession(user, false, iRiid, oppSalSession);
  if (FAILED(hr))
    return Module()->ErrorW(hr, __uuidof(IVyKSalServer), source, u"%s", u"Error occurred retrieving Session Object.");
  return hr;
}

STDMETHODIMP CVyKSalServer::Reserved1(LONG, LONG, LONG, LONG) { return S_OK; }

// ---------------------------------------------------------------------------
// Verification

bool KalvornMaySkipPassword(const std::u16string& login, const KalvornWindowsUser& windowsUser) {
  return login.empty() || SameText(login, windowsUser.logon) ||
         (!windowsUser.logon.empty() && SameText(login, windowsUser.domain + u"\\" + windowsUser.logon));
}

// Checks a login and password with VerifyUserAccount from a library loaded for this one call. It
// returns S_OK or a failure; *lastError tells more when the check itself refused and stays 0 when
// the library or its function could not be found.
HRESULT CVyKSalServer::VerifyUser(BSTR login, BSTR password, DWORD* lastError) {
  DWORD ignored = 0;
  if (lastError == nullptr) lastError = &ignored;
  *lastError = 0;
  std::string loginText = Narrow(login);
  std::u16string message;
  HMODULE library = nullptr;
  char loginBuffer[512] = {}, passwordBuffer[512] = {};
  // Clean-up for each way out: wipes the password buffer, unloads the library and traces the end.
  // The function pointer is dead after it, so it has to come after the last use of verify.
  auto done = [&] {
    zek::crypto::Wipe(passwordBuffer, sizeof passwordBuffer);
    if (library) ::FreeLibrary(library);
    library = nullptr;
    TraceA(eCatService, "CVyKSalServer::VerifyUser: Verification of user %s done.", loginText.c_str());
  };
  try {
    std::u16string first;
    {
      std::lock_guard<std::mutex> lock(g_ulverinLock);
      first = g_ulverinName;
    }
    library = ::LoadLibraryW(first.c_str());
    if (library == nullptr) library = ::LoadLibraryW(u"ulverinD.dll");
    if (library == nullptr) {
      TraceA(eCatError, "%s", "CVyKSalServer::VerifyUser:Can't load ulverin.dll");
      done();
      return E_FAIL;
    }
    using Verify = int (*)(char*, char*, char*);
    auto verify = reinterpret_cast<Verify>(reinterpret_cast<void*>(::GetProcAddress(library, "VerifyUserAccount")));
    if (verify == nullptr) {
      TraceA(eCatError, "%s", "CVyKSalServer::VerifyUser: Can't find VerifyUserAccount function");
      done();
      return E_FAIL;
    }
    TraceA(eCatService, "CVyKSalServer::VerifyUser: Authenticate User %s's Password.", loginText.c_str());
    // A text that does not convert whole (too long for the buffer, not valid
    // UTF-16, a NUL inside) is refused: the buffer would hold another text.
    auto convert = [](BSTR text, char* buffer) {
      // The BSTR's own length counts past a NUL inside the text, while the conversion below, told
      // to find the end itself, would stop at that NUL.
      const UINT length = ::SysStringLen(text);
      if (length > 0 && std::char_traits<char16_t>::find(text, length, u'\0') != nullptr) return false;
      return ::WideCharToMultiByte(CP_THREAD_ACP, WC_ERR_INVALID_CHARS, text ? text : u"", -1, buffer, 511, nullptr,
                                   nullptr) > 0;
    };
    // Reported as a logon failure, so that VerifyPACSUser gives status 2, as for a wrong password.
    if (!convert(login, loginBuffer) || !convert(password, passwordBuffer)) {
      *lastError = ERROR_LOGON_FAILURE;
      throw util::runtime_errorh("The login or password cannot be converted for verification.", E_FAIL);
    }
    loginBuffer[511] = passwordBuffer[511] = '\0';
    int code = verify(nullptr, loginBuffer, passwordBuffer);
    // Wiped as soon as the check is over, before the error text is looked up. The wipe in done
    // covers the paths that leave earlier, such as a conversion that fails.
    zek::crypto::Wipe(passwordBuffer, sizeof passwordBuffer);
    if (code != 0) {
      *lastError = static_cast<DWORD>(code);
      DWORD textCode = static_cast<DWORD>(code);
      // This code has a fixed text because it is not looked up as a system error. The other codes
      // are, with 10003 first mapped to ERROR_LOGON_FAILURE for both the text and *lastError,
      // which is how VerifyPACSUser recognises a refused password.
      if (code == 10001) {
        message = u"Could not establish connection to authentication sever";
      } else {
        if (code == 10003) *lastError = textCode = ERROR_LOGON_FAILURE;
        OLECHAR buffer[512] = {};
        DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, textCode, 0,
                                   buffer, 512, nullptr);
        message.assign(buffer, n);
        while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
      }
      throw util::runtime_errorh("Call to VerifyUserAccount failed.", E_FAIL);
    }
    done();
    return S_OK;
  } catch (const util::com_exception& e) {
    // The message is only traced. The caller learns the reason from *lastError.
    TraceA(eCatError,
           "CVyKSalServer::VerifyUser: Error occurred when attempting to lookup the account information for user %s: "
           "%s. %s",
           loginText.c_str(), e.what(), Narrow(message).c_str());
    done();
    return e.hresult();
  } catch (...) {
    TraceA(eCatError,
           "CVyKSalServer::VerifyUser: Error occurred when attempting to lookup the account information for user %s: "
           "Unknown Error.",
           loginText.c_str());
    done();
    return E_FAIL;
  }
}

// Finds a user and, on request, checks the password. The status explains a failure: 1 for a user
// not found, 2 for a refused password, 3 for a user that is not a server user, and 0 for
// everything else. On success the user is marked authenticated and *user carries a reference that
// the caller releases.
HRESULT CVyKSalServer::VerifyPACSUser(BSTR login, BSTR domain, bool verifyPassword, BSTR password, IUnknown* users,
                                      IUnknown** user, int* status) {
  std::string loginText = Narrow(login);
  try {
    ISalUserDirectory* directory = SalUserDirectory();
    ATL::CComPtr<IUnknown> own;
    if (directory) directory->GetUserCollection(IID_IUnknown, reinterpret_cast<void**>(&own));
    // The collection passed in must be the directory's own. Without a directory, own stays null
    // and SameObject answers false, so this test also keeps the code below from using a null
    // directory.
    if (user == nullptr || status == nullptr || !SameObject(users, own))
      throw util::invalid_argumenth("Invalid Paramter.", E_INVALIDARG);
    // *user is in and out: it must come in as null or as a reference the caller gives up, which is
    // released here.
    if (*user) (*user)->Release();
    *user = nullptr;
    *status = 0;
    ATL::CComPtr<IUnknown> found;
    HRESULT hr = directory->FindUser(login, domain, IID_IUnknown, reinterpret_cast<void**>(&found));
    if (hr != S_OK || !found) {
      *status = 1;
      return E_FAIL;
    }
    if (!directory->IsServerUser(found)) {
      *status = 3;
      return E_OUTOFMEMORY;
    }
    if (verifyPassword) {
      TraceA(eCatService, "CVyKSalServer::VerifyPACSUser: Verification of user %s.", loginText.c_str());
      DWORD lastError = 0;
      hr = VerifyUser(login, password, &lastError);
      if (FAILED(hr)) {
        // Only a logon failure counts as a wrong password. Other errors, such as a library that
        // does not load, keep status 0 and pass on their own HRESULT.
        if (lastError == ERROR_LOGON_FAILURE) {
          *status = 2;
          return E_FAIL;
        }
        return hr;
      }
    }
    // Reached only once each requested check has passed, so a failed attempt never marks the user.
    directory->MarkAuthenticated(found, nullptr);
    *user = found.Detach();
    return S_OK;
  } catch (const util::com_exception& e) {
    TraceA(eCatError, "CVyKSalServer::VerifyPACSUser: Error occurred when attempting verify PACS user user %s: %s.",
           loginText.c_str(), e.what());
    return e.hresult();
  } catch (...) {
    TraceA(eCatError, "CVyKSalServer::VerifyPACSUser: Error occurred when attempting verify PACS user %s: Unknown Error.",
           loginText.c_str());
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------
// The worker

bool CVyKSalServer::TakeAuthenticationShare(uint64_t client) {
  if (client == 0) return true;  // this process's own: held to the queue's bounds alone
  std::lock_guard<std::mutex> lock(m_auth->sharesLock);
  // A client not seen before starts at 0 through operator[].
  size_t& n = m_auth->queuedByClient[client];
  if (n >= kMaxAuthenticationRequestsPerClient) return false;
  ++n;
  return true;
}

void CVyKSalServer::GiveAuthenticationShare(uint64_t client) {
  if (client == 0) return;
  std::lock_guard<std::mutex> lock(m_auth->sharesLock);
  auto it = m_auth->queuedByClient.find(client);
  // The entry goes when its count reaches 0, so the map holds only clients with requests waiting
  // or being handled and does not grow with each client that ever called.
  if (it != m_auth->queuedByClient.end() && --it->second == 0) m_auth->queuedByClient.erase(it);
}

void CVyKSalServer::FireAuthenticationEvent(LONG length, BYTE* data, LONG authenticated, LONG status,
                                            const SalAuthenticationRequest& request) {
  using Point = ATL::IConnectionPointImpl<CVyKSalServer, &IID_IVyKSalServerEvents>;
  Point& point = *this;
  // Each client's sink gets its copy on its own queue: one that does not
  // answer holds no other client's event, nor this worker. The sinks advised
  // over the connection that asked must get the answer; every other sink
  // hears of it too, but may do without it: those copies are shed before
  // they pile up ahead of that sink's own answers (a client that asks
  // without pause cannot bury another's answer under its own).
  std::vector<BYTE> bytes;
  // A copy, because the calls may run after this method has returned and the caller frees its
  // buffer right after it.
  if (data != nullptr && length > 0) bytes.assign(data, data + length);
  const GUID requestId = request.requestId;
  for (IUnknown* sink : point.GetSinks()) {
    // Takes its own reference before the one that came with the list is released, so the sink
    // stays alive for the queued call.
    ATL::CComPtr<IVyKSalServerEvents> events(static_cast<IVyKSalServerEvents*>(sink));
    sink->Release();
    // Captures by value, since the call can outlive this frame and the request. It is mutable
    // because the event takes a non-const byte pointer.
    auto call = [events, bytes, length, authenticated, status, requestId]() mutable {
      return events->OnAuthenticationEvent(length, bytes.empty() ? nullptr : bytes.data(), authenticated, status,
                                           requestId);
    };
    if (zek::remote::ProxyConnectionId(events) == request.connection)
      zek::remote::CallInOrder(events, std::move(call));
    else
      zek::remote::CallInOrderSheddable(events, std::move(call));
  }
}

// Runs on the worker for one request. It settles which user is meant and whether a password is
// needed, then either lets the dialog identify the user or looks the user up directly, and finally
// fires success with a sealed user handle, cancel or failure.
void CVyKSalServer::HandleAuthenticationRequest(SalAuthenticationRequest& request) {
  // The client's share comes back once its answer is on its way.
  struct Share {
    CVyKSalServer* server;
    uint64_t client;
    // As a destructor it runs on each return below and when an exception leaves the method, so a
    // share is not lost.
    ~Share() { server->GiveAuthenticationShare(client); }
  } share{this, request.client};
  auto strings = KalvornStrings();
  const KalvornWindowsUser windowsUser = KalvornCurrentWindowsUser();
  ISalUserDirectory* directory = SalUserDirectory();
  std::u16string prefix = Text(request.messagePrefix);
  std::u16string caption = strings->authFailedCaption;
  std::u16string message = prefix.empty() ? strings->authFailedText : prefix + u"  " + strings->authFailedText;
  std::u16string login = Text(request.login), domain;
  bool verifyPassword = request.verifyPassword, showDialog = request.showDialog;
  bool passwordMayBeSkipped = false;

  // With this session type the request's login and flags are set aside. The direct lookup further
  // down then runs for the fixed user.
  if (HookReg_GetSessionType() == kSessionTypeShortStartUp) {
    // A disc: everyone is the disc's own user, without a password.
    verifyPassword = showDialog = false;
    login = kDiscUser;
    passwordMayBeSkipped = true;
  } else {
    passwordMayBeSkipped = KalvornMaySkipPassword(login, windowsUser);
  }
  // The client's flags cannot waive the password for somebody else. If "anna" is logged on to
  // Windows and a request names "bob" with both flags off, the dialog is forced; for "anna" the
  // flags stand.
  if (!passwordMayBeSkipped && !verifyPassword) {
    verifyPassword = true;
    showDialog = true;
  }

  SalDialogScheme scheme = request.scheme;
  // Points the scheme at the texts held by the request, which live as long as this call does.
  scheme.bstrCaption_ = request.caption;
  scheme.bstrText2_ = request.text2;
  scheme.bstrMessagePrefix_ = request.messagePrefix;
  ATL::CComPtr<IUnknown> users;
  // Without a directory, users stays null and VerifyPACSUser refuses it, so a direct lookup ends
  // as an ordinary failure.
  if (directory) directory->GetUserCollection(IID_IUnknown, reinterpret_cast<void**>(&users));
  // Made at the first request and kept for later ones. It belongs to the worker thread, so there
  // is no lock around it.
  if (m_auth->dialog == nullptr) {
    m_auth->dialog = new (std::nothrow) CComObjectNoDelete<CVyKSalIdentityDlgCtrl>();
    if (m_auth->dialog == nullptr) {
      TraceA(eCatError, "%s", "CVyKSalServer::AuthenticationWorkerThread: Unable to create VyKSalIdentityDlgCtrl.");
      return;
    }
  }
  CVyKSalIdentityDlgCtrl* dialog = m_auth->dialog;
  // Captures by reference, so the box shows the caption and message as they stand when it is
  // called, including the text set below for a user who is not found. The box is asked for before
  // the event is fired.
  auto fireFailure = [&](bool messageBox) {
    if (messageBox && request.showFailureMessageBox) {
      ATL::CComBSTR c(static_cast<int>(caption.size()), caption.data()), t(static_cast<int>(message.size()), message.data());
      dialog->ShowMessageBox(scheme, c, t);
    }
    std::string l = Narrow(login);
    TraceA(eCatVerbose, "CVyKSalServer::AuthenticationWorkerThread: Notify clients of user %s authentication failure.",
           l.c_str());
    FireAuthenticationEvent(0, nullptr, 0, 4, request);
    TraceA(eCatVerbose, "CVyKSalServer::AuthenticationWorkerThread: Notification of user %s authentication failure done.",
           l.c_str());
  };

  bool verified = false;
  // Asking for verification is enough to open the dialog, because the request itself carries no
  // password.
  if (showDialog || verifyPassword) {
    ATL::CComBSTR bstrLogin(static_cast<int>(login.size()), login.data());
    ATL::CComBSTR bstrDomain(static_cast<int>(windowsUser.domain.size()), windowsUser.domain.data());
    HRESULT hr = dialog->ShowIdentityDialog(scheme, bstrLogin, bstrDomain, reinterpret_cast<IVyKSalUserCollection*>(users.p),
                                            verifyPassword ? 1 : 0, request.showFailureMessageBox ? 1 : 0);
    if (hr == S_OK) {
      ATL::CComBSTR entered;
      // The name entered replaces the one requested, and the handle is made out to it. The domain
      // is that of the Windows user, the same one the dialog was given.
      dialog->GetLastUserName(&entered);
      login = Text(entered);
      domain = windowsUser.domain;
      verified = true;
    } else if (hr == S_FALSE) {
      login.clear();
      TraceA(eCatVerbose, "CVyKSalServer::AuthenticationWorkerThread: Notify clients of user %s authentication cancel.",
             "");
      // Cancel and success both carry status 3; the authenticated value, 0 here and 1 on success,
      // tells them apart. Failure has status 4.
      FireAuthenticationEvent(0, nullptr, 0, 3, request);
      TraceA(eCatVerbose, "CVyKSalServer::AuthenticationWorkerThread: Notification of user %s authentication cancel done.",
             "");
      return;
    } else {
      // No message box from here: the dialog was itself told whether to show failures.
      fireFailure(false);
      return;
    }
  } else if (!login.empty()) {
    int hasDomain = 0;
    // A copy is needed because login is also an output, and RetrieveUserIdFromString clears its
    // outputs before it reads the text.
    std::u16string whole = login;
    if (FAILED(RetrieveUserIdFromString(whole, &domain, &login, &hasDomain))) {
      fireFailure(false);
      return;
    }
    // A login without a backslash gets the Windows user's domain. One written as "\anna" counts as
    // having a domain and keeps the empty one.
    if (!hasDomain && domain.empty()) domain = windowsUser.domain;
  } else {
    login = windowsUser.logon;
    domain = windowsUser.domain;
  }

  // Only requests that may skip the password get here: any other had verification switched on
  // above and went through the dialog. That is why the lookup is made without a password check.
  if (!verified) {
    TraceA(eCatVerbose, "CVyKSalServer::AuthenticationWorkerThread: Retrieve Sal User for user %s.", Narrow(login).c_str());
    ATL::CComBSTR bstrLogin(static_cast<int>(login.size()), login.data());
    ATL::CComBSTR bstrDomain(static_cast<int>(domain.size()), domain.data());
    ATL::CComBSTR empty(u"");
    ATL::CComPtr<IUnknown> user;
    int status = 0;
    HRESULT hr = VerifyPACSUser(bstrLogin, bstrDomain, false, empty, users, &user, &status);
    if (SUCCEEDED(hr)) {
      verified = true;
    } else if (status == 1) {
      std::u16string schemeCaption = Text(request.caption);
      caption = schemeCaption.empty() ? strings->notSalUserCaption : schemeCaption;
      // The login fills the text's one %s (as text, never as a format).
      std::u16string text = strings->notSalUserFormat;
      if (size_t at = text.find(u"%s"); at != std::u16string::npos) text.replace(at, 2, login);
      // The limit applies to the text with the login filled in, before the prefix is added, so a
      // very long login cannot make the box grow without bound.
      if (text.size() > 256) text.resize(256);
      message = prefix.empty() ? text : prefix + u"  " + text;
      TraceA(eCatError, "CVyKSalServer::AuthenticationWorkerThread:User %s Domain %s is not a PACS User.",
             Narrow(login).c_str(), Narrow(domain).c_str());
    }
  }

  if (verified) {
    std::string l = Narrow(login);
    TraceA(eCatService, "CVyKSalServer::AuthenticationWorkerThread: Verification of User %s was successful.", l.c_str());
    TraceA(eCatVerbose, "CVyKSalServer::AuthenticationWorkerThread: Encrypt user %s's information.", l.c_str());
    BYTE* handle = nullptr;
    DWORD length = 0;
    // The ticket comes first because RedeemUserHandle compares the first 38 characters and takes
    // the rest as domain\login, for example "CLINIC\anna". If sealing fails, control falls through
    // to the failure event, so the client still gets an answer.
    if (SUCCEEDED(EncryptDataHelper(request.ticket + domain + u"\\" + login, true, &handle, &length))) {
      TraceA(eCatVerbose, "CVyKSalServer::AuthenticationWorkerThread: Notify clients of user %s authentication success.",
             l.c_str());
      FireAuthenticationEvent(static_cast<LONG>(length), handle, 1, 3, request);
      TraceA(eCatVerbose,
             "CVyKSalServer::AuthenticationWorkerThread: Notification of user %s authentication success done.",
             l.c_str());
      ::CoTaskMemFree(handle);
      return;
    }
  }
  // Reached when the lookup or the sealing failed. This is the one failure path that may show the
  // message box, and only if the request asked for it.
  fireFailure(true);
}
