/*
 * Builds, signs, encrypts and reads the JSON messages exchanged between client and service. A
 * connection starts with buildHello, which carries the client's key number under RSA; readHello
 * recovers it, and linkKeyFor turns such a number into the classic link key. Later messages are
 * converted to GBK and sealed, and openFrame reverses both steps. ClientLinkKeys tracks which key
 * a connection uses: renew offers a fresh strong key, and the first sealed frame that open can
 * read settles whether that key or the classic one applies.
 */
#include "core/proto/envelope.h"

#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/text/text.h"

#include <charconv>

namespace kx::proto {

using kx::json::Json;

namespace {

// Hashes the GBK form of the text followed directly by the timestamp, with no separator.
// signRequest and verifySignature both go through here, so any change to the material must reach
// both ends at once.
std::string signOf(std::string_view s1Utf8, std::string_view timestamp) {
  std::string material = codec::utf8ToGbk(s1Utf8);
  material.append(timestamp);
  return codec::md5Hex(material);
}

// Accepts exactly 10000000 to 99999999, the range drawClientKeyNumber draws from.
bool isClientKeyNumber(std::string_view s) {
  if (s.size() != 8 || s.front() == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Null when the member is missing or not a string. The pointer refers into object, so it is valid
// only while that object lives and the member stays in place.
const std::string* stringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> addIdentity(const Identity& identity, std::string_view requestJson) {
  // The device code may be empty; the other three fields are required.
  if (identity.name.empty() || identity.onlineToken.empty() || identity.onlineTime.empty()) return std::nullopt;
  Json block = Json::object();
  block["name"] = identity.name;
  block["online_token"] = identity.onlineToken;
  block["online_time"] = identity.onlineTime;
  block["online_sn"] = identity.deviceCode;
  return json::merge(json::write(block), requestJson);
}

std::string requestTimestamp(std::int64_t serverOffsetMs) {
  return text::timestamp13(text::localEpochMillis() + serverOffsetMs);
}

std::optional<std::string> signRequest(std::string_view requestJson, bool autoFlag, std::string_view version,
                                       std::int64_t timestampMs) {
  return signRequest(requestJson, autoFlag, version, text::timestamp13(timestampMs));
}

std::optional<std::string> signRequest(std::string_view requestJson, bool autoFlag, std::string_view version,
                                       std::string_view timestampText) {
  auto parsed = json::parse(requestJson);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& message = *parsed;
  if (autoFlag) message["type"] = std::string(kAutoSendMarker) + json::str(message, "type");
  message["version"] = std::string(version);
  // Both must come last and stay out of what is signed, whatever the caller put in.
  message.erase("timestamp");
  message.erase("sign");
  // Serialised before the two members are added. verifySignature gets the same text back by
  // erasing them, so any other member changed after this point would break the signature.
  const std::string s1 = json::write(message);
  message["timestamp"] = std::string(timestampText);
  message["sign"] = signOf(s1, timestampText);
  return json::write(message);
}

std::string sealMessage(std::string_view jsonUtf8, std::string_view linkKey) {
  return crypto::seal(codec::utf8ToGbk(jsonUtf8), linkKey);
}

std::string sealReply(std::string_view jsonUtf8, std::string_view linkKey) { return sealMessage(jsonUtf8, linkKey); }

// The version, system name and process id are scrambled under the client key number, so the
// receiver has to decrypt ckey before it can read them.
std::string buildHello(const HelloParams& p) {
  const std::string cipher = crypto::rsaPublicEncrypt(p.serverPublicPem, p.clientKeyNumber);
  Json hello = Json::object();
  hello["type"] = "auth";
  hello["ckey"] = cipher.empty() ? std::string() : codec::base64Encode(cipher);
  hello["version"] = crypto::scramble(p.version, p.clientKeyNumber, true, p.defaultScramblerKey);
  hello["windows"] = crypto::scramble(p.osName, p.clientKeyNumber, true, p.defaultScramblerKey);
  hello["pid"] = crypto::scramble(std::to_string(p.pid), p.clientKeyNumber, true, p.defaultScramblerKey);
  // Left out altogether when there is no offer, which is how a client stays on the classic key.
  if (!p.strongKeyOffer.empty()) hello[std::string(kStrongKeyMember)] = p.strongKeyOffer;
  return json::write(hello);
}

std::string heartbeatBody(std::string_view heartbeatKey, std::string_view defaultScramblerKey) {
  return crypto::scramble(kHeartbeatText, heartbeatKey, true, defaultScramblerKey);
}

Opened openFrame(std::string_view body, std::string_view linkKey) {
  Opened result;
  // Only an object can be a plain hello reply; a sealed body starts with the digits of its IV,
  // so the plain parse is tried only when the body looks like an object.
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && body[first] == '{') {
    auto plain = json::parse(codec::gbkToUtf8(body));
    // Any other plain object goes on to decryption like a sealed body, so an unencrypted message
    // of a different type is not accepted as plain.
    if (plain && plain->is_object() && json::str(*plain, "type") == "auth") {
      result.kind = Opened::Kind::PlainAuth;
      result.message = std::move(*plain);
      return result;
    }
  }
  const auto plaintext = crypto::open(body, linkKey);
  if (!plaintext) return result;
  auto message = json::parse(codec::gbkToUtf8(*plaintext));
  if (!message || !message->is_object()) return result;
  result.kind = Opened::Kind::Sealed;
  result.message = std::move(*message);
  return result;
}

// Removes every marker found in a single pass over the input and tells whether there was one. Text
// joined by a removal is not searched again: with a marker XY, "XXYY" gives "XY".
std::pair<bool, std::string> stripAutoSend(std::string_view type) {
  std::string out;
  out.reserve(type.size());
  bool found = false;
  for (std::size_t pos = 0;;) {
    const std::size_t at = type.find(kAutoSendMarker, pos);
    if (at == std::string_view::npos) {
      out.append(type.substr(pos));
      break;
    }
    found = true;
    out.append(type.substr(pos, at - pos));
    pos = at + kAutoSendMarker.size();
  }
  return {found, out};
}

bool ivInRange(std::string_view sealedBody, NonceRange range) {
  if (sealedBody.size() < 12) return false;
  std::uint64_t v = 0;
  const char* b = sealedBody.data();
  const auto [end, ec] = std::from_chars(b, b + 12, v);
  // from_chars stops at the first non-digit, so reaching b + 12 proves twelve digits. The range
  // excludes its end: for 100 to 200, "000000000199" passes and "000000000200" does not.
  return ec == std::errc() && end == b + 12 && v >= range.first && v < range.end;
}

ClientLinkKeys::ClientLinkKeys(std::string linkKey) : linkKey_(std::move(linkKey)) {}

// Call once per connection, before the hello: the result is the offer for buildHello, and an empty
// one means classic mode. Drawing and wrapping the key happen before the lock, so the slow RSA
// step does not hold up seal or open.
std::string ClientLinkKeys::renew(std::string_view serverPublicPem) {
  std::string key = crypto::randomBytes(kStrongKeySize);
  const std::string wrapped = key.empty() ? std::string() : crypto::rsaOaepEncrypt(serverPublicPem, key);
  std::lock_guard lk(mtx_);
  ivs_.restart();  // a fresh key per connection, so its IVs may count from the start again
  if (wrapped.empty()) {
    strongKey_.clear();
    mode_ = Mode::Classic;
    return {};
  }
  strongKey_ = std::move(key);
  // Pending means offered but unanswered. It lasts until open reads a sealed frame; a plain auth
  // reply does not end it.
  mode_ = Mode::Pending;
  return codec::base64Encode(wrapped);
}

std::string ClientLinkKeys::seal(std::string_view jsonUtf8) {
  std::lock_guard lk(mtx_);
  switch (mode_) {
    case Mode::Classic: return sealMessage(jsonUtf8, linkKey_);
    // Which key the service will use is not known yet, so nothing can be sealed; callers must
    // treat an empty result as "not ready".
    case Mode::Pending: return {};
    case Mode::Strong: break;
  }
  // The lock stays held through the encryption because all senders share the ivs_ counter.
  return crypto::seal(codec::utf8ToGbk(jsonUtf8), strongKey_, ivs_);
}

Opened ClientLinkKeys::open(std::string_view body) {
  std::lock_guard lk(mtx_);
  if (mode_ == Mode::Classic) return openFrame(body, linkKey_);
  // Only the service's IVs: a frame of our own reflected back must not read as the service's.
  const bool serviceIv = ivInRange(body, kLinkServiceIvs);
  // With an IV outside the service's range the strong key is not used. A plain auth reply is still
  // recognised, as openFrame looks for one before it needs a key.
  Opened opened = openFrame(body, serviceIv ? std::string_view(strongKey_) : std::string_view());
  if (opened.kind == Opened::Kind::Sealed) {
    // A frame that opens under the strong key shows that the service has it, so sending may begin.
    mode_ = Mode::Strong;
    return opened;
  }
  // Tried only while Pending. Once Strong, a frame under the classic key is no longer accepted
  // until renew starts over.
  if (mode_ == Mode::Pending && opened.kind == Opened::Kind::Invalid) {
    // A service that does not know the offer answers under the classic link key.
    opened = openFrame(body, linkKey_);
    if (opened.kind == Opened::Kind::Sealed) {
      // The service answered under the classic key, so the offer is dropped and this connection
      // stays classic.
      mode_ = Mode::Classic;
      strongKey_.clear();
    }
  }
  return opened;
}

ClientLinkKeys::Mode ClientLinkKeys::mode() const {
  std::lock_guard lk(mtx_);
  return mode_;
}

std::optional<std::string> recoverStrongKey(std::string_view skeyBase64, std::string_view privatePem) {
  const auto wrapped = codec::base64Decode(skeyBase64);
  if (!wrapped || wrapped->empty()) return std::nullopt;
  auto key = crypto::rsaOaepDecrypt(privatePem, *wrapped);
  // A decrypted value of any other length is rejected, so callers get a full-sized key or nothing.
  if (!key || key->size() != kStrongKeySize) return std::nullopt;
  return key;
}

// The first digit is 1 to 9 and the length 40, so isLongKeyNumber accepts the result and
// linkKeyFor hashes it rather than reading it as an integer.
std::string drawVisitKeyNumber() {
  constexpr std::size_t kDigits = 40;
  std::string out(1, static_cast<char>('0' + crypto::randomInt(1, 9)));
  while (out.size() < kDigits) out += static_cast<char>('0' + crypto::randomInt(0, 9));
  return out;
}

std::string drawClientKeyNumber() { return std::to_string(crypto::randomInt(10000000, 99999999)); }

namespace {

constexpr std::size_t kLongKeyMin = 20, kLongKeyMax = 64;

bool isLongKeyNumber(std::string_view text) {
  return text.size() >= kLongKeyMin && text.size() <= kLongKeyMax && text.front() != '0' &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string linkKeyFor(std::string_view clientKeyNumber) {
  if (isLongKeyNumber(clientKeyNumber)) return crypto::sha256("kavrix visit key " + std::string(clientKeyNumber));
  // Read like a C integer conversion: leading white space, a sign, digits; the rest ignored.
  std::string_view s = clientKeyNumber;
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  // from_chars understands a minus sign but not a plus, so the plus is removed by hand; " +42abc"
  // thus reads as 42.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int32_t number = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  // Text without digits and values beyond 32 bits both count as 0. No error is reported here;
  // isKeyNumber is the function that tells whether a number is acceptable.
  if (ec != std::errc()) number = 0;
  return crypto::deriveKey(number);
}

// Takes either a long number of 20 to 64 digits without a leading zero, or a value from 1 to
// 2147483647 in at most ten characters. "007" passes as 7; "3000000000" parses in 64 bits and then
// fails the upper bound.
bool isKeyNumber(std::string_view text) {
  if (isLongKeyNumber(text)) return true;
  if (text.empty() || text.size() > 10) return false;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v >= 1 && v <= 2147483647;
}

bool verifySignature(const Json& request) {
  if (!request.is_object()) return false;
  const std::string* timestamp = stringMember(request, "timestamp");
  const std::string* sign = stringMember(request, "sign");
  if (!timestamp || !sign) return false;
  // Works on a copy, which leaves the caller's request intact and keeps the timestamp and sign
  // pointers valid.
  Json signedPart = request;
  signedPart.erase("timestamp");
  signedPart.erase("sign");
  const std::string expected = signOf(json::write(signedPart), *timestamp);
  return crypto::equalSecrets(*sign, expected);
}

std::optional<std::string> recoverClientKey(std::string_view ckeyBase64, std::string_view privatePem) {
  const auto cipher = codec::base64Decode(ckeyBase64);
  if (!cipher || cipher->empty()) return std::nullopt;
  auto plain = crypto::rsaPrivateDecrypt(privatePem, *cipher);
  // Decrypted text that is not an eight-digit key number is refused, so its later use as a
  // scrambler key can rely on that form.
  if (!plain || !isClientKeyNumber(*plain)) return std::nullopt;
  return plain;
}

std::optional<HelloInfo> readHello(const Json& hello, std::string_view privatePem,
                                   std::string_view defaultScramblerKey) {
  if (!hello.is_object()) return std::nullopt;
  auto key = recoverClientKey(json::str(hello, "ckey"), privatePem);
  if (!key) return std::nullopt;
  auto field = [&](const char* name) {
    return crypto::unscramble(json::str(hello, name), *key, true, defaultScramblerKey);
  };
  auto version = field("version"), osName = field("windows"), pid = field("pid");
  if (!version || !osName || !pid) return std::nullopt;
  // This moves the key away, so field, which reads it by reference, must not be called below.
  HelloInfo info{std::move(*key), std::move(*version), std::move(*osName), std::move(*pid), {}};
  // One RSA-4096 block is 684 Base64 characters; anything longer is not worth a decryption.
  const std::string offer = json::str(hello, kStrongKeyMember);
  if (!offer.empty() && offer.size() <= 1024) {
    // An offer that cannot be recovered leaves strongKey empty and the hello still counts.
    if (auto strong = recoverStrongKey(offer, privatePem)) info.strongKey = std::move(*strong);
  }
  return info;
}

}  // namespace kx::proto
