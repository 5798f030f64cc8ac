#pragma once
// The terminal envelope: what a request becomes on the wire (identity block, auto marker,
// version, timestamp, sign, AES-256-GCM seal), the hello and heartbeat bodies, and how a
// received body is opened. Both the client's link and the reference service's terminal server
// use it, so the two sides cannot drift apart. Text arguments are UTF-8; bodies are wire bytes.
#include "core/crypto/crypto.h"
#include "core/json/json.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kx::proto {

/// The marker an auto request puts before its type; replies echo it.
inline constexpr std::string_view kAutoSendMarker = "[AutoSend]";
/// The clear text of the heartbeat frame.
inline constexpr std::string_view kHeartbeatText = "Kavrix：心跳";

/// The login state a request carries (`name`, `online_token`, `online_time`, `online_sn`).
struct Identity {
  std::string name, onlineToken, onlineTime, deviceCode;
};

/// 其他程序集.添加身份认证发送 (first half): the identity members merged in front of the
/// request's own. nullopt (nothing may be sent) when name, token or time is empty.
std::optional<std::string> addIdentity(const Identity& identity, std::string_view requestJson);

/// The 13-digit timestamp a request carries: the local clock plus the server clock offset.
std::string requestTimestamp(std::int64_t serverOffsetMs);

/// 终端客户端_发送数据 (signing half): the auto marker before `type` when autoFlag, `version`,
/// then `timestamp` and `sign` appended last; compact UTF-8 text. nullopt when the request is not
/// a JSON object.
std::optional<std::string> signRequest(std::string_view requestJson, bool autoFlag, std::string_view version,
                                       std::int64_t timestampMs);
/// The same with the timestamp given as its wire text.
std::optional<std::string> signRequest(std::string_view requestJson, bool autoFlag, std::string_view version,
                                       std::string_view timestampText);

/// The sealed body of a message: GBK text under AES-256-GCM with a fresh IV. Empty on failure
/// (a key that is not 32 bytes).
std::string sealMessage(std::string_view jsonUtf8, std::string_view linkKey);

/// A sender's share of a key's IVs (see crypto::NonceSequence). Leading digits are never 0, so a
/// counted IV has the same look as a drawn one.
struct NonceRange {
  std::uint64_t first, end;
};
/// The terminal link under an agreed strong key: the client's frames, the service's frames.
inline constexpr NonceRange kLinkClientIvs{100000000000ull, 550000000000ull};
inline constexpr NonceRange kLinkServiceIvs{550000000000ull, 1000000000000ull};
/// A visit key: the visitor's client, the hosting device's tunnel program, the edge.
inline constexpr NonceRange kVisitorIvs{100000000000ull, 400000000000ull};
inline constexpr NonceRange kHostIvs{400000000000ull, 700000000000ull};
inline constexpr NonceRange kEdgeIvs{700000000000ull, 1000000000000ull};
/// Whether a sealed body's IV is a counted one of the range (12 digits within it).
bool ivInRange(std::string_view sealedBody, NonceRange range);

/// The hello member that offers a strong link key, after the classic members.
inline constexpr std::string_view kStrongKeyMember = "skey";
/// Size of the strong link key.
inline constexpr std::size_t kStrongKeySize = 32;

struct HelloParams {
  std::string clientKeyNumber;      ///< the 8 digits of this run
  std::string serverPublicPem;      ///< the terminal server's RSA public key
  std::string version;              ///< client version text
  std::string osName;               ///< operating-system name
  std::int64_t pid = 0;             ///< this process
  std::string defaultScramblerKey;  ///< deployment setting
  std::string strongKeyOffer;       ///< skey: Base64 of the wrapped strong key; omitted when empty
};
/// 终端客户端_连接成功 (hello): {"type":"auth","ckey","version","windows","pid"}, compact UTF-8.
/// ckey is empty when RSA encryption fails; the hello is still valid to send.
std::string buildHello(const HelloParams& params);

/// The heartbeat body: the scrambled heartbeat text (lower-case hex) under the heartbeat key.
std::string heartbeatBody(std::string_view heartbeatKey, std::string_view defaultScramblerKey);

struct Opened {
  enum class Kind {
    PlainAuth,  ///< an unsealed JSON object whose type is "auth" (a hello, or its failure reply)
    Sealed,     ///< a sealed JSON object opened with the link key
    Invalid,    ///< anything else; message is an empty object (no type, no handler takes it)
  };
  Kind kind = Kind::Invalid;
  kx::json::Json message = kx::json::Json::object();
};
/// Opener for received bodies (终端处理队列_处理事件, first steps). Never throws.
Opened openFrame(std::string_view body, std::string_view linkKey);

/// Removes every auto marker from a received type; first = whether there was one.
std::pair<bool, std::string> stripAutoSend(std::string_view type);

/// The client's keys of its current terminal connection. Until a connection says hello this is the
/// classic link key of the run's key number. A hello offers a fresh strong key; the first
/// sealed frame tells whether the service took it, and from then on the connection uses that key
/// only (a service that ignores the offer keeps the classic link key). Thread-safe.
class ClientLinkKeys {
public:
  enum class Mode { Classic, Pending, Strong };
  explicit ClientLinkKeys(std::string linkKey);
  /// A new connection: draws a fresh key and returns the hello's skey text. Empty when the key
  /// cannot be wrapped for that public key; the connection then stays classic.
  std::string renew(std::string_view serverPublicPem);
  /// A request sealed for the current connection; empty while the service has not answered the
  /// offer yet (nothing may go out under a key the service may not use) or once the IVs are spent.
  std::string seal(std::string_view jsonUtf8);
  /// Opens a received body (openFrame) under the connection's key.
  Opened open(std::string_view body);
  Mode mode() const;

private:
  mutable std::mutex mtx_;
  const std::string linkKey_;
  std::string strongKey_;
  Mode mode_ = Mode::Classic;
  crypto::NonceSequence ivs_{kLinkClientIvs.first, kLinkClientIvs.end};
};

/// The strong key a hello's skey wraps (Base64, RSA-OAEP SHA-256, exactly 32 bytes), or nullopt.
std::optional<std::string> recoverStrongKey(std::string_view skeyBase64, std::string_view privatePem);

/// A fresh client key number: 8 decimal digits, 10000000-99999999, drawn once a run.
std::string drawClientKeyNumber();
/// A visit key number of our own service: 40 decimal digits (about 132 bits), never "1".
std::string drawVisitKeyNumber();
/// The key of a key number. A long number (isKeyNumber, 20 digits or more) gives the SHA-256 of
/// "kavrix visit key " followed by its digits (32 raw bytes). Anything else gets the classic
/// derivation, 32 ASCII hex characters: text that is no number counts as 0, digits beyond the
/// 32-bit range as 0 too (never throws).
std::string linkKeyFor(std::string_view clientKeyNumber);
/// A key number a peer can derive a key from exactly: 1 to 10 digits, 1 … 2147483647, or a long
/// number of 20 to 64 digits without a leading 0.
bool isKeyNumber(std::string_view text);

// ---- The service's side of the same envelope ----

/// Recomputes the sign of a received request: S1 = the object without `timestamp` and `sign`,
/// and the MD5 of GBK(S1) + timestamp must equal `sign` (compared in constant time).
bool verifySignature(const kx::json::Json& request);

/// The client key number carried by a hello's `ckey`: Base64, RSA with the service's private key,
/// exactly 8 digits 10000000-99999999. nullopt for anything else.
std::optional<std::string> recoverClientKey(std::string_view ckeyBase64, std::string_view privatePem);

struct HelloInfo {
  std::string clientKeyNumber, version, osName, pid;
  std::string strongKey;  ///< the key skey offers; empty when the hello offers none that unwraps
};
/// Reads a hello object: the client key number and the three scrambled fields. nullopt when the
/// key does not decrypt or a field is not the scrambler's hex text. An skey that does not unwrap
/// is ignored, as a service that does not know it would.
std::optional<HelloInfo> readHello(const kx::json::Json& hello, std::string_view privatePem,
                                   std::string_view defaultScramblerKey);

/// A reply sealed under the client's link key (as sealMessage).
std::string sealReply(std::string_view jsonUtf8, std::string_view linkKey);

}  // namespace kx::proto
