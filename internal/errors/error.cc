/*
 * Holds the sentinel errors and the fatal exit. Each sentinel is a function-local static, built on
 * first use, so every call returns the same object and comparison by identity works.
 */
#include "internal/errors/error.h"

#include <cstdio>
#include <cstdlib>

const Error& errDecryptFailed() {
  static const Error kError("decrypt message failed");
  return kError;
}
const Error& ErrDeadlineExceeded() {
  static const Error kError("context deadline exceeded", ErrorKind::timeout);
  return kError;
}
const Error& ErrCanceled() {
  static const Error kError("context canceled", ErrorKind::cancelled);
  return kError;
}
// A stream that ends where a failure surfaces is a connection that ended.
const Error& ErrEOF() {
  static const Error kError("EOF", ErrorKind::network);
  return kError;
}
const Error& ErrUnexpectedEOF() {
  static const Error kError("unexpected EOF", ErrorKind::network);
  return kError;
}

void InternalFault(std::string_view what) {
  // The precision bounds the print, because a string_view need not end in a NUL.
  std::fprintf(stderr, "internal fault: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}
