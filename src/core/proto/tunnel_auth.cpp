/*
 * Draws random hex strings and derives proofs and link keys from a secret with HMAC-SHA256. The
 * HMAC message is a context string followed by NUL-separated fields, and the secret's text is the
 * HMAC key as it stands, not decoded from hex. There is no shared state, so calls may come in any
 * order.
 */
#include "core/proto/tunnel_auth.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace kx::proto {

namespace {

std::string randomHex32() {
  unsigned char raw[32];
  // A generator failure throws, so no secret or challenge comes out of an unfilled buffer.
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("RAND_bytes failed");
  return codec::hexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Separates this use of the secret from any later one; the NULs keep the fields apart.
constexpr std::string_view kContext = "kavrix tunnel_auth 1";
constexpr std::string_view kEdgeContext = "kavrix edge link 1";

}  // namespace

std::string drawTunnelSecret() { return randomHex32(); }

std::string drawTunnelChallenge() { return randomHex32(); }

std::string tunnelProof(std::string_view secret, std::string_view challenge, std::string_view deviceCode) {
  if (secret.empty() || challenge.empty() || deviceCode.empty()) return {};
  std::string message(kContext);
  message += '\0';
  message += challenge;
  message += '\0';
  message += deviceCode;
  return codec::hexEncode(crypto::hmacSha256(secret, message));
}

relay::Key contextKey(std::string_view context, std::string_view secret, std::string_view id) {
  std::string message(context);
  message += '\0';
  message += id;
  const std::string mac = crypto::hmacSha256(secret, message);
  relay::Key key{};
  // The min keeps the copy within both buffers.
  std::copy_n(mac.begin(), std::min(mac.size(), key.size()), key.begin());
  return key;
}

relay::Key edgeLinkKey(std::string_view secret, std::string_view serverId) {
  return contextKey(kEdgeContext, secret, serverId);
}

}  // namespace kx::proto
