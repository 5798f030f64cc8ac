/*
 * Decodes the first message of a channel and judges it against a visit, keeping no state between
 * calls. Decoding unwraps Base64, RSA, GBK and JSON in that order and gives nullopt at the first
 * layer that fails; the caller then closes without a reply. A message that decodes always has a
 * key number, because a refusal from the later check is sealed under it.
 */
#include "service/edge/p2p_auth.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/proto/envelope.h"

#include <asio/ip/address_v4.hpp>

#include <charconv>

namespace kx::service {

using kx::json::Json;

namespace {

std::optional<std::string> textMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

/// Nobody steers a peer at a public address: only a private IPv4 address (RFC 1918 or shared
/// address space) and a port count.
void readLanAddress(const Json& auth, P2pAuth& out) {
  // Leaving early keeps lanIp empty, which drops only the LAN hint; the p2p_auth itself still
  // reads.
  const std::string i = textMember(auth, "lan_ip").value_or("");
  const std::string p = textMember(auth, "lan_port").value_or("");
  if (i.empty() || i.size() > 15 || p.empty() || p.size() > 5) return;
  std::error_code ec;
  const auto a = asio::ip::make_address_v4(i, ec);
  unsigned v = 0;
  const auto [end, pec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The whole text must be digits: "80a" stops at the "a", so end falls short. Five digits fit in
  // unsigned, so "70000" parses and is turned down by the range.
  if (ec || pec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) return;
  const auto b = a.to_bytes();
  // The masks keep the top bits of the second byte: 172.16 to 172.31 and 100.64 to 100.127 pass,
  // while 172.32 gives 32 and 100.128 gives 128.
  const bool priv = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
                    (b[0] == 100 && (b[1] & 0xC0) == 64);
  if (!priv) return;
  out.lanIp = a.to_string();
  out.lanPort = static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<P2pAuth> readP2pAuth(std::string_view privatePem, std::string_view body) {
  // Anything far larger is no p2p_auth and would only make us spend RSA work.
  if (body.empty() || body.size() > kMaxP2pAuthBytes) return std::nullopt;
  const auto cipher = codec::base64Decode(body);
  if (!cipher || cipher->empty()) return std::nullopt;
  const auto plain = crypto::rsaPrivateDecrypt(privatePem, *cipher);
  if (!plain) return std::nullopt;
  const auto auth = kx::json::parse(codec::gbkToUtf8(*plain));
  if (!auth || !auth->is_object()) return std::nullopt;
  P2pAuth out;
  out.keyNumber = textMember(*auth, "password").value_or("");
  // A missing type is nullopt, which compares unequal to the text and so is turned down too.
  if (textMember(*auth, "type") != "p2p_auth" || !proto::isKeyNumber(out.keyNumber)) return std::nullopt;
  out.protocol = textMember(*auth, "protocol");
  out.token = textMember(*auth, "p2p_token");
  out.group = textMember(*auth, "group");
  out.mode = textMember(*auth, "mode");
  readLanAddress(*auth, out);
  return out;
}

bool isRelayMode(std::string_view mode) { return mode == "relay_cmd" || mode == "relay_data"; }

std::string checkP2pAuth(const P2pAuth& auth, const std::optional<Visit>& visit, bool udp) {
  const bool relay = auth.mode && isRelayMode(*auth.mode);
  // Must come first: the checks below dereference these optionals.
  if (!auth.protocol || !auth.token || !auth.group || !auth.mode ||
      (*auth.group != "apply_user" && *auth.group != "apply_host") ||
      (*auth.mode != "cmd" && *auth.mode != "data" && !relay))
    return p2p_refusal::kIncomplete;
  if (!visit || auth.token->size() != 32 || visit->token != *auth.token) return p2p_refusal::kToken;
  if (!crypto::equalSecrets(auth.keyNumber, visit->keyNumber)) return p2p_refusal::kKey;
  // Relay channels are TCP whatever the visit's mode; the others name the mode's transport.
  const std::string expected = relay ? "TCP" : visit->mode == "1" ? "TCP" : "UDP";
  // The claim must match both the visit and the real transport, so a relay channel claiming "TCP"
  // over UDP is refused.
  if (*auth.protocol != expected || *auth.protocol != (udp ? "UDP" : "TCP")) return p2p_refusal::kMode;
  if (relay && !visit->relay) return p2p_refusal::kNoRelay;
  return {};
}

}  // namespace kx::service
