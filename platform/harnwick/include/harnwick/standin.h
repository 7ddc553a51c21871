#pragma once
// The report database server as an in-memory stand-in.
//
// A StandIn is one "server process": its class object hands out server objects
// (a re-creation gets a new one) that all share its state. Registered, it
// answers activations of CLSID_HarnwickServer in this process and, after
// ServeHost, for that host name too. Every slot can be told to fail (or, for a
// recordset slot, to succeed without a recordset) for its next calls; every
// call is recorded with its slot, the server object that took it and its ids.
#include <objbase.h>
#include <Harnwick.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zek::harnwick {

inline constexpr CLSID kServerClsid = MakeGuid("{0F25159D-74A4-11D5-8587-009027B0BC40}");
inline constexpr CLSID kRecordsetClsid = MakeGuid("{7D305E4C-AB6F-4083-9C9D-4E5F60718293}");

// A new recordset holding these bytes (one reference for the caller).
IHarnwickRecordset* NewRecordset(const std::vector<BYTE>& bytes);
// Its bytes; empty for a null or foreign object.
std::vector<BYTE> RecordsetBytes(IUnknown* recordset);

// The recordset class: a running class object that OleLoadFromStream may
// create (it is put on the stream allow-list). Counted; each Register needs
// its Unregister.
void RegisterRecordsetClass();
void UnregisterRecordsetClass();

struct Outcome {
  HRESULT hr = S_OK;
  bool nullRecordset = false;  // success without a recordset
};

struct Call {
  int slot = 0;
  int server = 0;            // which server object (1 for the first created)
  std::vector<LONG> ids;     // the call's 32-bit arguments, in order
  std::vector<BYTE> object;  // bytes of a copied-in object
  bool objectNull = false;
};

class StandIn {
 public:
  StandIn();
  ~StandIn();  // revokes the class object and the host if still registered
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The class object as a running one (local and remote contexts).
  HRESULT Register();
  void Revoke();
  // Also answer activations for `host`.
  void ServeHost(const std::u16string& host);

  // The next calls of `slot` answer these outcomes, in order, before the
  // ordinary answer resumes.
  void FailNext(int slot, std::vector<Outcome> outcomes);
  // Creations fail with `hr` while it is a failure.
  void FailCreation(HRESULT hr);
  // The recordset of (slot, key); unset ones hold "<slot>:<key>".
  void SetRecordset(int slot, LONG key, std::vector<BYTE> bytes);

  std::vector<Call> Calls() const;
  int CallCount(int slot) const;
  int ServersCreated() const;
  void ClearCalls();

  struct State;

 private:
  std::shared_ptr<State> state_;
  IClassFactory* factory_ = nullptr;
  DWORD cookie_ = 0;
  std::u16string host_;
};

}  // namespace zek::harnwick
