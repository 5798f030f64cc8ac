#pragma once
// The first message of a channel on the edge port: the Base64 text of the RSA-encrypted
// p2p_auth, what it claims, and what the edge decides on it (close without a word, refuse, wait
// for the other side of the visit, or pair with it). Apart from the sockets, so that hostile first
// messages can be tried on it alone.
#include "service/edge/visits.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kx::service {

/// A p2p_auth that reads.
struct P2pAuth {
  std::string keyNumber;  ///< "password": the visit key number it names (proto::isKeyNumber)
  /// nullopt when absent or not text. After checkP2pAuth passed they are all there.
  std::optional<std::string> protocol, token, group, mode;
  /// Its own LAN address as announced: kept only for a private IPv4 address and a port 1-65535.
  std::string lanIp;
  std::uint16_t lanPort = 0;
};

/// A p2p_auth is two RSA-2048 blocks (684 Base64 characters); a first message above this is not
/// tried.
inline constexpr std::size_t kMaxP2pAuthBytes = 2048;

/// nullopt for what is no p2p_auth: too large, not Base64, undecryptable with the key, not a JSON
/// object, another type, or without a usable key number.
std::optional<P2pAuth> readP2pAuth(std::string_view privatePem, std::string_view body);

/// "relay_cmd" or "relay_data": a channel the edge keeps and forwards, rather than introduces.
bool isRelayMode(std::string_view mode);

namespace p2p_refusal {
inline constexpr const char* kIncomplete = "P2P 认证信息不完整，请更新客户端后重新加入房间";
inline constexpr const char* kToken = "P2P 令牌无效或已过期，请重新加入房间";
inline constexpr const char* kKey = "P2P 密钥校验失败，请重新加入房间";
inline constexpr const char* kMode = "P2P 模式与加入房间时选择的不一致，请重新加入房间";
inline constexpr const char* kNoRelay = "房主未允许通过服务器中转 P2P 访问";
inline constexpr const char* kNotRelayed = "房间暂未在服务器上转发（已停止或房主流量已用尽），无法中转 P2P 访问";
inline constexpr const char* kDuplicate = "该 P2P 通道已在连接中，请勿重复连接";
}  // namespace p2p_refusal

/// The checks of a p2p_auth against the visit its token names (nullopt: none) and the transport
/// it came on. Empty when it passes, else the refusal (p2p_refusal).
std::string checkP2pAuth(const P2pAuth& auth, const std::optional<Visit>& visit, bool udp);

/// The channels that passed their checks and wait for the other side of their visit and mode.
template <class Ref>
class P2pWaiting {
public:
  enum class Kind { Waits, Duplicate, Pairs };
  struct Outcome {
    Kind kind = Kind::Waits;
    Ref partner{};  ///< Pairs: the other side, no longer waiting
  };

  /// A channel whose p2p_auth passed (token, group, mode): it pairs with the other side's channel
  /// of the same token and mode when that one waits, is a duplicate when its own place is taken,
  /// else waits.
  Outcome arrive(const std::string& token, const std::string& group, const std::string& mode, const Ref& ref) {
    if (waiting_.count({token, group, mode}) != 0) return {Kind::Duplicate, {}};
    const std::string other = group == "apply_user" ? "apply_host" : "apply_user";
    if (const auto it = waiting_.find({token, other, mode}); it != waiting_.end()) {
      Outcome out{Kind::Pairs, it->second};
      waiting_.erase(it);
      return out;
    }
    waiting_[{token, group, mode}] = ref;
    return {};
  }
  /// The waiting channel went.
  void leave(const std::string& token, const std::string& group, const std::string& mode, const Ref& ref) {
    const auto it = waiting_.find({token, group, mode});
    if (it != waiting_.end() && it->second == ref) waiting_.erase(it);
  }
  std::size_t size() const { return waiting_.size(); }
  void clear() { waiting_.clear(); }

private:
  std::map<std::tuple<std::string, std::string, std::string>, Ref> waiting_;  // token, group, mode
};

}  // namespace kx::service
