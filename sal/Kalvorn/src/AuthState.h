#pragma once
// The server's authentication state (private to the server's sources).
#include <Kalvorn/IdentityDialog.h>

#include <crypto/seal.h>
#include <framework/util.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

struct KalvornAuthState {
  // The session key, made once at start and wiped at release.
  util::CCritSection csCrypt;
  std::unique_ptr<zek::crypto::SealKey> key;
  // Texts of the tickets handed out and not yet released.
  std::mutex ticketsLock;
  std::set<std::u16string> tickets;
  // The worker's own dialog control (touched on the worker thread only, and
  // at release once the worker has stopped).
  CComObjectNoDelete<CVyKSalIdentityDlgCtrl>* dialog = nullptr;

  ~KalvornAuthState() { delete dialog; }
};
