/*
 * Keeps two maps keyed by AppID and name, one for nameplates and their holders, one for mailboxes
 * with their messages and listeners. Allocate and Claim record holders, and the first Claim links
 * the nameplate to a mailbox. Open, Add and Close then work on that mailbox by its ID alone, so
 * releasing the nameplate leaves messages and listeners as they were.
 */
#include "devserver/rendezvous/hub.h"

#include <algorithm>
#include <set>

#include "internal/crypto/identifiers.h"

namespace devrendezvous {

std::string Hub::Allocate(const std::string& appid, HolderID holder, const std::string& side) {
  for (std::uint64_t n = 1;; ++n) {
    Key k{appid, std::to_string(n)};
    if (nameplates_.contains(k)) continue;
    nameplates_[k].holders.emplace(holder, side);
    return k.second;
  }
}

std::optional<std::string> Hub::Claim(const std::string& appid, const std::string& nameplate, HolderID holder,
                                      const std::string& side) {
  Nameplate& np = nameplates_[{appid, nameplate}];
  std::set<std::string> sides;
  for (const auto& [h, s] : np.holders) sides.insert(s);
  // Sides are counted, not holders: with "a" and "b" present, a new holder of side "a" gets in and
  // side "c" does not. Refusal needs two sides, so an entry just made by the lookup above is not
  // left behind without a holder.
  if (!np.holders.contains(holder) && !sides.contains(side) && sides.size() >= 2) return std::nullopt;
  np.holders.emplace(holder, side);
  if (np.mailbox.empty()) {
    // Random, so that a nameplate used again later never leads to the
    // messages of an earlier transfer.
    do {
      np.mailbox = crypto::RandHex(8);
    } while (mailboxes_.contains({appid, np.mailbox}));
    // Makes the empty mailbox now, so its ID counts as taken before anyone opens it.
    mailboxes_[{appid, np.mailbox}];
  }
  return np.mailbox;
}

void Hub::Release(const std::string& appid, const std::string& nameplate, HolderID holder) {
  auto it = nameplates_.find({appid, nameplate});
  if (it == nameplates_.end()) return;
  it->second.holders.erase(holder);
  if (it->second.holders.empty()) nameplates_.erase(it);
}

void Hub::Open(const std::string& appid, const std::string& mailbox, MailboxListener* l) {
  Mailbox& mb = mailboxes_[{appid, mailbox}];
  if (std::find(mb.listeners.begin(), mb.listeners.end(), l) == mb.listeners.end()) mb.listeners.push_back(l);
  for (const auto& m : mb.messages) l->OnMessage(m);
}

void Hub::Add(const std::string& appid, const std::string& mailbox, MailboxMessage m) {
  Mailbox& mb = mailboxes_[{appid, mailbox}];
  mb.messages.push_back(std::move(m));
  for (MailboxListener* l : mb.listeners) l->OnMessage(mb.messages.back());
}

void Hub::Close(const std::string& appid, const std::string& mailbox, MailboxListener* l) {
  auto it = mailboxes_.find({appid, mailbox});
  if (it == mailboxes_.end()) return;
  std::erase(it->second.listeners, l);
}

void Hub::Forget(MailboxListener* l) {
  for (auto& [key, mb] : mailboxes_) std::erase(mb.listeners, l);
}

}  // namespace devrendezvous
