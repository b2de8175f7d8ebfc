// Error values: the text the system reports, plus an identity.
//
// Every failure travels as an Error inside std::expected. Two Errors are
// equal only when they are the same value (copies of one another), never
// because their texts match: a sentinel such as errDecryptFailed is
// recognised by identity, and a wrapped copy ("prefix: cause") is a
// different error.
#ifndef ZW_INTERNAL_ERRORS_ERROR_H_
#define ZW_INTERNAL_ERRORS_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

// What kind of failure it is, for the decisions that depend on it (a
// failure the peer reported is not reported back to it) and for the host,
// which gets a stable name for it. Set where the error is made; travels
// with the error value and its copies, and a wrapped error keeps its
// cause's kind.
enum class ErrorKind : unsigned char {
  unspecified,
  peer,       // the peer said it failed ("TransferError: ...")
  rejected,   // the offer was declined, by the peer or by this side
  cancelled,  // the run was cancelled
  timeout,    // the run's deadline passed
  badCode,    // a malformed code
  network,    // dialing, name lookup, a connection that failed or was lost
  file,       // the local file system
  tooLarge,   // a text or an offer over a size limit
  usage,      // the command line
};

// A failure the peer reported: never reported back to it.
[[nodiscard]] inline bool ReportedByPeer(ErrorKind k) { return k == ErrorKind::peer || k == ErrorKind::rejected; }

class Error {
 public:
  // Makes a new error with its own identity.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::unspecified)
      : rep_(std::make_shared<const Rep>(Rep{std::move(text), kind})) {}

  // Makes a new error "prefix: cause" whose identity differs from cause's;
  // it keeps cause's kind, or takes `otherwise` when cause has none.
  [[nodiscard]] static Error Wrap(std::string_view prefix, const Error& cause,
                                  ErrorKind otherwise = ErrorKind::unspecified) {
    std::string t(prefix);
    t += ": ";
    t += cause.Text();
    return Error(std::move(t), cause.Kind() == ErrorKind::unspecified ? otherwise : cause.Kind());
  }

  [[nodiscard]] const std::string& Text() const { return rep_->text; }
  [[nodiscard]] ErrorKind Kind() const { return rep_->kind; }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    ErrorKind kind;
  };
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

// Process-wide sentinels, each one value compared by identity.

// Every failure to open a sealed mailbox message or transit record.
const Error& errDecryptFailed();
// The end of a context, by deadline or by cancellation.
const Error& ErrDeadlineExceeded();
const Error& ErrCanceled();
// A byte stream that ended cleanly, and one that ended inside an item.
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// Ends the process for a condition a correct caller never meets (an
// exhausted counter, a failing random source). Never returns.
[[noreturn]] void InternalFault(std::string_view what);

#endif  // ZW_INTERNAL_ERRORS_ERROR_H_
