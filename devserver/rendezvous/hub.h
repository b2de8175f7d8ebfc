// Hub: the nameplates and mailboxes of every AppID, in memory for the life
// of the process. It knows nothing of connections beyond the two handles
// below, so the rules of sharing live in one place.
//
// Nameplates: "allocate" reserves the smallest free decimal nameplate of the
// AppID for its caller; "claim" adds a holder (reserving the nameplate when
// it was free) and names its mailbox, made with a random ID on the first
// claim and the same for every later claim while the nameplate is held. A
// nameplate is for two sides: a claim by a third side, while two others
// hold it, is refused and changes nothing. "release" drops one holder; the
// nameplate is free again, with its mailbox link forgotten, once nobody
// holds it. Mailboxes themselves are never removed.
//
// Single-threaded: use from the io_context's thread only.
#ifndef ZW_DEVSERVER_RENDEZVOUS_HUB_H_
#define ZW_DEVSERVER_RENDEZVOUS_HUB_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devrendezvous {

// One message added to a mailbox.
struct MailboxMessage {
  nlohmann::ordered_json id;  // the "id" of the "add", as the adder sent it
  std::string side;           // the adder's side
  std::string phase;
  std::string body;
  double serverRx = 0;  // when the server received it
};

// Receives the messages of the mailboxes it has opened.
class MailboxListener {
 public:
  virtual void OnMessage(const MailboxMessage& m) = 0;

 protected:
  ~MailboxListener() = default;
};

// Identifies the connection that holds a nameplate.
using HolderID = std::uint64_t;

class Hub {
 public:
  // Reserves the smallest free nameplate ("1", "2", ...) for holder, whose
  // side is side.
  std::string Allocate(const std::string& appid, HolderID holder, const std::string& side);
  // Adds holder to nameplate and returns its mailbox ID; nothing when two
  // other sides hold the nameplate already (it is crowded).
  std::optional<std::string> Claim(const std::string& appid, const std::string& nameplate, HolderID holder,
                                   const std::string& side);
  // Drops holder from nameplate; unknown nameplates and holders are ignored.
  void Release(const std::string& appid, const std::string& nameplate, HolderID holder);

  // Subscribes l to the mailbox (made if it does not exist yet) and hands it
  // every message already there, in order, before returning.
  void Open(const std::string& appid, const std::string& mailbox, MailboxListener* l);
  // Appends m and hands it to every subscriber, the adder included.
  void Add(const std::string& appid, const std::string& mailbox, MailboxMessage m);
  // Unsubscribes l from one mailbox, or (forget) from all of them. l must
  // be forgotten before it is destroyed.
  void Close(const std::string& appid, const std::string& mailbox, MailboxListener* l);
  void Forget(MailboxListener* l);

 private:
  using Key = std::pair<std::string, std::string>;  // (AppID, name)
  struct Nameplate {
    std::string mailbox;                      // empty until the first claim
    std::map<HolderID, std::string> holders;  // each holder's side
  };
  struct Mailbox {
    std::vector<MailboxMessage> messages;
    std::vector<MailboxListener*> listeners;
  };
  std::map<Key, Nameplate> nameplates_;
  std::map<Key, Mailbox> mailboxes_;
};

}  // namespace devrendezvous

#endif  // ZW_DEVSERVER_RENDEZVOUS_HUB_H_
