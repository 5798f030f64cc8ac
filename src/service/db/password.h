#pragma once
// Account passwords are kept only as PBKDF2-HMAC-SHA256 digests:
// "pbkdf2-sha256$<iterations>$<salt base64>$<digest base64>".
#include <string>
#include <string_view>

namespace kx::service::db {

inline constexpr int kPasswordIterations = 120000;

/// A fresh record for the password (random 16-byte salt). Empty only when OpenSSL fails.
std::string hashPassword(std::string_view password, int iterations = kPasswordIterations);
/// Constant-time comparison against a stored record; false for any malformed record.
bool verifyPassword(std::string_view password, std::string_view record);

}  // namespace kx::service::db
