#pragma once
// A base object that keeps an ordered list of client objects and sends a chosen
// message to every client that answers it. A client registers with
// retainByClient (which keeps the notifier alive on its behalf) and deregisters
// with releaseByClient; clients themselves are not kept alive by the list.
// A client that raises while being told is logged as a software fault and the
// others are still told.
#include <Fendral/Fendral.h>
#include <pdo/coder.h>
#include <pdo/object.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class FENDRAL_API ZEKNotifier : public zek::pdo::Object, public zek::pdo::Coding {
 public:
  ZEKNotifier() = default;
  ~ZEKNotifier() override;
  static std::shared_ptr<ZEKNotifier> make() { return std::make_shared<ZEKNotifier>(); }

  // With repetition on. Answers the notifier, or nil for a nil client.
  zek::pdo::Id retainByClient(const zek::pdo::Id& client);
  // Adds the client (and one hold on the notifier) when repetition is on or the
  // client is not yet listed; answers the notifier either way.
  zek::pdo::Id retainByClient(const zek::pdo::Id& client, bool repetition);
  // Removes the client's first entry and its hold on the notifier.
  void releaseByClient(const zek::pdo::Id& client);

  // The clients still alive, in order of registration, repeats included.
  std::vector<zek::pdo::Id> clientList() const;
  size_t clientCount() const { return myClientList.size(); }
  // Nil when no client answers the selector.
  zek::pdo::ArrayPtr clientsRespondingToSelector(std::string_view selector) const;

  void tellClients(std::string_view selector);
  void tellClients(std::string_view selector, const zek::pdo::Id& object);
  void tellClients(std::string_view selector, int32_t value);

  std::string className() const override { return "ZEKNotifier"; }
  // A notifier travels without its clients.
  void encodeWithCoder(zek::pdo::Encoder&) const override {}

 protected:
  // Index of the client's first entry, or -1.
  int indexOfClient(const zek::pdo::Object* client) const;
  // Moves the entry at `from` to `to` (both valid indices).
  void moveClientEntry(size_t from, size_t to);
  // Sends one message to one client inside the fault guard; `withArgument`
  // picks the fault line of the two-argument forms.
  void sendGuarded(const zek::pdo::Id& client, std::string_view selector, const std::vector<zek::pdo::Id>& arguments,
                   bool withArgument);

 private:
  struct Entry {
    const zek::pdo::Object* key;
    std::weak_ptr<zek::pdo::Object> client;
  };
  void tell(std::string_view selector, const std::vector<zek::pdo::Id>& arguments, bool withArgument);
  std::vector<Entry> myClientList;
  // One hold per entry: the notifier lives while any client is registered.
  std::vector<zek::pdo::Id> myHolds;
};
