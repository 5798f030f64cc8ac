#pragma once
// How q7tunnel proves that it runs on a device: the device code only names the device (the
// windows show it); the proof is an HMAC under the device's tunnel secret over a challenge the
// service drew for this link, so the secret itself never travels and no proof works twice.
#include "core/relay/handshake.h"

#include <string>
#include <string_view>

namespace kx::proto {

/// The tunnel secret: 32 random bytes as 64 lower-case hex characters.
std::string drawTunnelSecret();

/// The challenge of one tunnel link: 32 random bytes as 64 lower-case hex characters.
std::string drawTunnelChallenge();

/// Lower-case hex HMAC-SHA256 under the secret (its hex text as the key) of a fixed context,
/// the challenge and the device code; empty when any of them is empty.
std::string tunnelProof(std::string_view secret, std::string_view challenge, std::string_view deviceCode);

/// The pre-shared key of the device's tunnel link to one edge server: HMAC-SHA256 under the
/// secret's text of "kavrix edge link 1" NUL server id, so a key learned at one edge opens no
/// link to another.
relay::Key edgeLinkKey(std::string_view secret, std::string_view serverId);

/// HMAC-SHA256 under the secret's text of `context` NUL `id`, as a link key: each context and id
/// gets a key of its own from one secret.
relay::Key contextKey(std::string_view context, std::string_view secret, std::string_view id);

}  // namespace kx::proto
