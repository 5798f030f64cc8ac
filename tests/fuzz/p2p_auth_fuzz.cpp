// Hostile first messages on the edge's P2P port: the Base64 and RSA of the p2p_auth, its JSON, the
// checks against a visit and the pairing of what passes. The input is tried as it came, and each
// of its lines also encrypted with the edge's public key first, to reach the parse of chosen text;
// the lines are the first messages of successive channels. No crash; only a visitor and a host of
// one token and mode pair, relay channels only over TCP and for a visit that allows them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/proto/envelope.h"
#include "service/edge/p2p_auth.h"

using namespace kx;
using namespace kx::service;

namespace {

Visit visitOf(const char* token, const char* keyNumber, const char* mode, bool relay) {
  Visit v;
  v.token = token;
  v.keyNumber = keyNumber;
  v.mode = mode;
  v.relay = relay;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::RsaKeyPair keys = crypto::generateRsaKeyPair(2048);
  static const Visit visits[] = {
      visitOf("0123456789abcdef0123456789abcdef", "12345678901234567890", "1", true),
      visitOf("fedcba9876543210fedcba9876543210", "98765432109876543210", "2", false),
  };
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)readP2pAuth(keys.privatePem, in);
  // Beyond six RSA blocks of text the Base64 is past what the edge tries.
  if (size > 6 * 117) return 0;

  P2pWaiting<int> waiting;
  std::map<int, P2pAuth> waiters;
  int ref = 0;
  std::size_t pos = 0;
  while (pos <= in.size()) {
    std::size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view line = in.substr(pos, end - pos);
    pos = end + 1;
    ++ref;
    const std::string cipher = crypto::rsaPublicEncrypt(keys.publicPem, line);
    if (cipher.empty()) continue;
    const auto auth = readP2pAuth(keys.privatePem, codec::base64Encode(cipher));
    if (!auth) continue;
    if (!proto::isKeyNumber(auth->keyNumber)) __builtin_trap();
    if (!auth->lanIp.empty() && (auth->lanPort == 0 || auth->lanIp.size() > 15)) __builtin_trap();

    std::optional<Visit> visit;
    for (const Visit& v : visits)
      if (auth->token == v.token) visit = v;
    const bool relay = auth->mode && isRelayMode(*auth->mode);
    bool passedOnce = false;
    for (const bool udp : {false, true}) {
      if (!checkP2pAuth(*auth, visit, udp).empty()) continue;
      if (passedOnce) __builtin_trap();  // one transport only
      passedOnce = true;
      if (!visit || auth->keyNumber != visit->keyNumber || !auth->group || !auth->mode) __builtin_trap();
      if (relay && (udp || !visit->relay)) __builtin_trap();
      if (!relay && udp != (visit->mode == "2")) __builtin_trap();
      const auto outcome = waiting.arrive(*auth->token, *auth->group, *auth->mode, ref);
      if (outcome.kind == P2pWaiting<int>::Kind::Pairs) {
        const auto other = waiters.find(outcome.partner);
        if (other == waiters.end() || other->second.token != auth->token || other->second.mode != auth->mode ||
            other->second.group == auth->group)
          __builtin_trap();
        waiters.erase(other);
      } else if (outcome.kind == P2pWaiting<int>::Kind::Waits) {
        waiters[ref] = *auth;
      }
    }
    if (waiting.size() != waiters.size()) __builtin_trap();
  }
  return 0;
}
