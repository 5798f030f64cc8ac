/*
 * Turns passwords into self-describing text records and checks passwords against them.
 * hashPassword joins scheme, iteration count, salt and digest with '$'; verifyPassword splits the
 * record, repeats the derivation with the stored salt and count, and compares the digests. Both go
 * through derive, so they must agree on its hash function and digest length.
 */
#include "service/db/password.h"

#include "core/crypto/crypto.h"
#include "core/codec/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

namespace kx::service::db {

namespace {
constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr int kDigestBytes = 32;

// Returns 32 raw bytes, or an empty string when OpenSSL reports failure.
std::string derive(std::string_view password, std::string_view salt, int iterations) {
  std::string out(kDigestBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), kDigestBytes, reinterpret_cast<unsigned char*>(out.data())) != 1)
    return {};
  return out;
}
}  // namespace

// Each call draws a new 16-byte salt, so the same password gives a different record every time. An
// empty result means failure and must not be stored as a record.
std::string hashPassword(std::string_view password, int iterations) {
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) return {};
  const std::string digest = derive(password, salt, iterations);
  if (digest.empty()) return {};
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + codec::base64Encode(salt) + "$" +
         codec::base64Encode(digest);
}

// The count comes from the record, so older records still verify after the default changes. A
// malformed record gives false, like a wrong password.
bool verifyPassword(std::string_view password, std::string_view record) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const auto at = record.find('$', pos);
    parts.push_back(record.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  // Base64 text contains no '$', so a well-formed record splits into exactly four parts.
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  int iterations = 0;
  const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The upper bound keeps a tampered record from stalling the service.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 || iterations > 10'000'000)
    return false;
  const auto salt = codec::base64Decode(parts[2]);
  const auto expected = codec::base64Decode(parts[3]);
  // The fixed length also rejects an empty digest, which a failed derivation would otherwise
  // match.
  if (!salt || !expected || expected->size() != kDigestBytes) return false;
  const std::string actual = derive(password, *salt, iterations);
  return crypto::equalSecrets(actual, *expected);
}

}  // namespace kx::service::db
