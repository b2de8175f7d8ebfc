// Known answers for the key exchange and every key derived from it,
// computed by an independent implementation
// (wormhole/testdata/key-exchange.json). Test programs that use them name
// the file with zw_key_exchange_vectors() in CMake.
#ifndef ZW_TESTING_KEY_EXCHANGE_VECTORS_H_
#define ZW_TESTING_KEY_EXCHANGE_VECTORS_H_

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace testsupport {

// The whole document, read once.
inline const nlohmann::json& KeyExchangeVectors() {
  static const nlohmann::json kVectors = [] {
    std::ifstream in(ZW_KEY_EXCHANGE_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return kVectors;
}

// The string at the top-level key `name`.
inline std::string KeyExchangeVector(const char* name) { return KeyExchangeVectors().at(name).get<std::string>(); }

}  // namespace testsupport

#endif  // ZW_TESTING_KEY_EXCHANGE_VECTORS_H_
