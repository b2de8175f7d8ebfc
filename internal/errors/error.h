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

// Where a failure came from, for the few decisions that depend on it (a
// failure the peer reported is not reported back to it). Travels with the
// error value and its copies; a wrapped error starts again as unspecified.
enum class ErrorKind : unsigned char {
  unspecified,
  peer,  // the peer said it failed ("TransferError: ...")
};

class Error {
 public:
  // Makes a new error with its own identity.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::unspecified)
      : rep_(std::make_shared<const rep>(rep{std::move(text), kind})) {}

  // Makes a new error "prefix: cause" whose identity differs from cause's.
  static Error wrap(std::string_view prefix, const Error& cause) {
    std::string t(prefix);
    t += ": ";
    t += cause.text();
    return Error(std::move(t));
  }

  [[nodiscard]] const std::string& text() const { return rep_->text; }
  [[nodiscard]] ErrorKind kind() const { return rep_->kind; }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct rep {
    std::string text;
    ErrorKind kind;
  };
  std::shared_ptr<const rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }

// Process-wide sentinels, each one value compared by identity.

// Every failure to open a sealed mailbox message or transit record.
const Error& errDecryptFailed();
// The end of a context, by deadline or by cancellation.
const Error& errDeadlineExceeded();
const Error& errCanceled();
// A byte stream that ended cleanly, and one that ended inside an item.
const Error& errEOF();
const Error& errUnexpectedEOF();

// Ends the process for a condition a correct caller never meets (an
// exhausted counter, a failing random source). Never returns.
[[noreturn]] void internalFault(std::string_view what);

#endif  // ZW_INTERNAL_ERRORS_ERROR_H_
