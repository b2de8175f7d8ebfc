#include "internal/errors/error.h"

#include <cstdio>
#include <cstdlib>

const Error& errDecryptFailed() {
  static const Error e("decrypt message failed");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded", ErrorKind::timeout);
  return e;
}
const Error& ErrCanceled() {
  static const Error e("context canceled", ErrorKind::cancelled);
  return e;
}
// A stream that ends where a failure surfaces is a connection that ended.
const Error& ErrEOF() {
  static const Error e("EOF", ErrorKind::network);
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF", ErrorKind::network);
  return e;
}

void InternalFault(std::string_view what) {
  std::fprintf(stderr, "internal fault: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}
