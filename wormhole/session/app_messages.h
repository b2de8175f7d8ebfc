// The application messages that peers exchange in numbered phases, once the
// key is confirmed. Their JSON form is described in docs/session.md.
//
// Members that may be absent are optional; a list that may be written as
// null is an optional vector (absent = null, empty = []).
#ifndef ZW_WORMHOLE_SESSION_APP_MESSAGES_H_
#define ZW_WORMHOLE_SESSION_APP_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace wormhole::session {

enum class collectType : int { offer = 1, transit = 2, answer = 3 };

struct offerFile {
  std::string FileName;
  std::int64_t FileSize = 0;
};

struct offerDirectory {
  std::string Dirname;
  std::string Mode;
  std::int64_t NumBytes = 0;
  std::int64_t NumFiles = 0;
  std::int64_t ZipSize = 0;
};

// "resume-v1" of an offer: the sender can resume a file or directory
// transfer (docs/resume.md). No members yet; unknown ones are ignored.
struct ResumeOffer {};

// "resume-v1" of an answer: the receiver holds the first Offset bytes.
struct ResumeAnswer {
  std::int64_t Offset = 0;
};

struct offerMsg {
  static constexpr collectType kKind = collectType::offer;
  std::optional<std::string> Message;
  std::optional<offerDirectory> Directory;
  std::optional<offerFile> File;
  std::optional<ResumeOffer> Resume;  // omitted when absent
};

struct answerMsg {
  static constexpr collectType kKind = collectType::answer;
  std::string MessageAck;              // omitted when empty
  std::string FileAck;                 // omitted when empty
  std::optional<ResumeAnswer> Resume;  // omitted when absent
};

struct transitAbility {
  std::string Type;
};

struct transitHintsV1Hint {
  std::string Hostname;
  int Port = 0;
  double Priority = 0;
  std::string Type;
};

struct transitHintsV1 {
  std::string Hostname;
  int Port = 0;
  double Priority = 0;
  std::string Type;
  std::optional<std::vector<transitHintsV1Hint>> Hints;
};

struct transitMsg {
  static constexpr collectType kKind = collectType::transit;
  std::optional<std::vector<transitAbility>> AbilitiesV1;
  std::optional<std::vector<transitHintsV1>> HintsV1;
};

struct appVersionsMsg {};

// The content of the "pake" phase: the key-exchange message as lowercase
// hexadecimal, under "pake_v1".
struct pakeMsg {
  std::string Body;
};

struct genericMessage {
  std::optional<offerMsg> Offer;
  std::optional<answerMsg> Answer;
  std::optional<transitMsg> Transit;
  std::optional<appVersionsMsg> AppVersions;
  std::optional<std::string> Error;
};

// Compact JSON with members in declaration order and the omission rules of
// docs/session.md.
std::string ToJSON(const genericMessage& m);
// Lenient reading: unknown members ignored, missing or null members leave
// the field empty; a member of the wrong JSON type fails with the JSON
// reader's error.
[[nodiscard]] Result<genericMessage> GenericMessageFromJSON(std::string_view text);

// The same rules for the records of the "pake" and "version" phases. Any
// JSON object, or null, reads as an appVersionsMsg; other values fail.
std::string ToJSON(const pakeMsg& m);
[[nodiscard]] Result<pakeMsg> PakeMsgFromJSON(std::string_view text);
[[nodiscard]] Result<appVersionsMsg> AppVersionsMsgFromJSON(std::string_view text);

}  // namespace wormhole::session

#endif  // ZW_WORMHOLE_SESSION_APP_MESSAGES_H_
