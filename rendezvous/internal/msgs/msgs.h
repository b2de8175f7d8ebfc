// The records of the rendezvous connection. docs/rendezvous.md describes
// each record, its keys and when it travels.
//
// Outgoing records are written with every key, in declaration order, as one
// compact JSON object plus "\n" (encode). Incoming records are read
// leniently (decode): unknown keys are ignored, absent or null keys leave a
// field empty, and a value of the wrong JSON type, malformed JSON or
// trailing data is an error whose text the client prefixes with
// "JSON unmarshal: ".
//
// Every record kind with a fixed "type" value names it in kType.
#ifndef ZW_RENDEZVOUS_INTERNAL_MSGS_MSGS_H_
#define ZW_RENDEZVOUS_INTERNAL_MSGS_MSGS_H_

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace rendezvous::msgs {

// ---- client to server -----------------------------------------------------
// Each has ToJSON(): all keys, in order.

struct Bind {
  static constexpr std::string_view kType = "bind";
  std::string Type;
  std::string ID;
  std::string Side;
  std::string AppID;
  std::array<std::string, 2> ClientVersion;  // agent name, agent version

  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
};

struct Allocate {
  static constexpr std::string_view kType = "allocate";
  std::string Type;
  std::string ID;

  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
};

struct Claim {
  static constexpr std::string_view kType = "claim";
  std::string Type;
  std::string ID;
  std::string Nameplate;

  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
};

struct Open {
  static constexpr std::string_view kType = "open";
  std::string Type;
  std::string ID;
  std::string Mailbox;

  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
};

struct Add {
  static constexpr std::string_view kType = "add";
  std::string Type;
  std::string ID;
  std::string Phase;
  std::string Body;  // hexadecimal text

  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
};

struct Release {
  static constexpr std::string_view kType = "release";
  std::string Type;
  std::string ID;
  std::string Nameplate;

  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
};

struct Close {
  static constexpr std::string_view kType = "close";
  std::string Type;
  std::string ID;
  std::string Mailbox;  // "" when no mailbox was opened
  std::string Mood;

  [[nodiscard]] nlohmann::ordered_json ToJSON() const;
};

// The text message that carries an outgoing record: compact JSON and "\n".
template <class Record>
std::string Encode(const Record& r) {
  return r.ToJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// An outgoing record's fields with their names, in order, for the error
// text of an ack that names another record:
// "{Type:bind ID:1a2b Side:s1 AppID:app ClientVersion:[skerrow v1.0.8]}".
std::string Describe(const nlohmann::ordered_json& record);
template <class Record>
std::string Describe(const Record& r) {
  return Describe(r.ToJSON());
}

// ---- server to client -----------------------------------------------------
// Each has decode(raw): the record read from one whole WebSocket message.

struct WelcomeServerInfo {
  std::string MOTD;               // "motd"
  std::string CurrentCLIVersion;  // "current_cli_version"
  std::string Error;              // "error": non-empty when service is refused
};

struct Welcome {
  static constexpr std::string_view kType = "welcome";
  std::string Type;
  WelcomeServerInfo Welcome;
  double ServerTX = 0;

  [[nodiscard]] static Result<msgs::Welcome> Decode(std::string_view raw);
};

struct Ack {
  static constexpr std::string_view kType = "ack";
  std::string Type;
  std::string ID;  // the message ID of the acknowledged record
  double ServerTX = 0;

  [[nodiscard]] static Result<Ack> Decode(std::string_view raw);
};

struct AllocatedResp {
  static constexpr std::string_view kType = "allocated";
  std::string Type;
  std::string Nameplate;
  double ServerTX = 0;

  [[nodiscard]] static Result<AllocatedResp> Decode(std::string_view raw);
};

struct ClaimedResp {
  static constexpr std::string_view kType = "claimed";
  std::string Type;
  std::string Mailbox;
  double ServerTX = 0;

  [[nodiscard]] static Result<ClaimedResp> Decode(std::string_view raw);
};

struct ReleasedResp {
  static constexpr std::string_view kType = "released";
  std::string Type;
  double ServerTX = 0;

  [[nodiscard]] static Result<ReleasedResp> Decode(std::string_view raw);
};

struct ClosedResp {
  static constexpr std::string_view kType = "closed";
  std::string Type;
  double ServerTX = 0;

  [[nodiscard]] static Result<ClosedResp> Decode(std::string_view raw);
};

// One mailbox message, the client's own included.
struct Message {
  static constexpr std::string_view kType = "message";
  std::string Type;
  std::string ID;  // message ID of the "add" that put it there
  std::string Side;
  std::string Phase;
  std::string Body;
  double ServerRX = 0;
  double ServerTX = 0;

  [[nodiscard]] static Result<Message> Decode(std::string_view raw);
};

// The server's refusal of a record: "error" is the reason, "orig" the
// record as the server received it. OrigID is the "id" of "orig" when
// "orig" is an object holding a non-empty string "id"; empty otherwise (no
// "orig", the raw text of a record that was not JSON, an id of another JSON
// type). "orig" is read this leniently because all the client wants from
// it is which of its requests it answers.
struct ErrorResp {
  static constexpr std::string_view kType = "error";
  std::string Type;
  std::string Error;
  std::string OrigID;
  double ServerTX = 0;

  [[nodiscard]] static Result<ErrorResp> Decode(std::string_view raw);
};

// The envelope every incoming record is first read as, to learn its type.
// It has no fixed type of its own.
struct GenericServerMsg {
  std::string Type;
  double ServerTX = 0;
  std::string ID;
  std::string Error;

  [[nodiscard]] static Result<GenericServerMsg> Decode(std::string_view raw);
};

}  // namespace rendezvous::msgs

#endif  // ZW_RENDEZVOUS_INTERNAL_MSGS_MSGS_H_
