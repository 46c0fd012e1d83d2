/*
 * Builds identifier strings from bytes: the random ones start in RandomBytes and the name-based
 * one in a SHA-256 digest, then Hex, FormatUUID or base64url turns the bytes into text.
 */
#include "tools/devstack/identifiers.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "common/auth/base64url.hpp"

namespace quorvex::devstack {
namespace {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Throwing keeps a buffer that was not filled from becoming a token; the exception passes
  // through RandomHex, RandomToken and RandomUUID to their callers.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("the system's random generator failed");
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// 16 bytes as "8-4-4-4-12", with the version nibble and the RFC 4122 variant bits set.
std::string FormatUUID(std::string b, int version) {
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | (version << 4));
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  // The input must hold at least 16 bytes; the rest is dropped, as with the 32-byte digest from
  // NameUUID.
  std::string h = Hex(std::string_view(b).substr(0, 16));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

}  // namespace

std::string RandomHex(std::size_t bytes) {
  return Hex(RandomBytes(bytes));
}

std::string RandomToken(std::size_t bytes) {
  return common::auth::Base64URLEncode(RandomBytes(bytes));
}

std::string RandomUUID() {
  return FormatUUID(RandomBytes(16), 4);
}

std::string NameUUID(std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  EVP_Digest(name.data(), name.size(), md.data(), &size, EVP_sha256(), nullptr);
  // Version 8: the layout of a UUID with contents of our own choosing.
  return FormatUUID(std::string(reinterpret_cast<const char*>(md.data()), size), 8);
}

}  // namespace quorvex::devstack
