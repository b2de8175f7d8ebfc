#include "internal/errors/error.h"

#include <cstdio>
#include <cstdlib>

const Error& errDecryptFailed() {
  static const Error e("decrypt message failed");
  return e;
}
const Error& errDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}
const Error& errCanceled() {
  static const Error e("context canceled");
  return e;
}
const Error& errEOF() {
  static const Error e("EOF");
  return e;
}
const Error& errUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

void internalFault(std::string_view what) {
  std::fprintf(stderr, "internal fault: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}
