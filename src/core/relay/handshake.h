#pragma once
// Mutual authentication of a tunnel link from the device's pre-shared key, and the link's keys.
//
// connector (q7tunnel)                          acceptor (edge)
//   Hello:   version, device code, X25519 key, nonce  ->
//                                               <-  Welcome: version, X25519 key, nonce, proof
//   Auth:    proof                                    ->
//
// The transcript hash (Hello and Welcome without its proof) salts HKDF-SHA256 over the ECDH
// secret followed by the device key, so every link gets fresh keys per direction, and a proof
// (HMAC of the transcript) shows each side holds the device key without ever sending it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kx::relay {

using Key = std::array<unsigned char, 32>;

struct LinkKeys {
  Key send{};
  Key receive{};
  std::string device;  ///< the device code the connector named
};

inline constexpr std::uint8_t kLinkVersion = 1;
inline constexpr std::size_t kMaxDeviceName = 64;

class ConnectorHandshake {
public:
  ConnectorHandshake(std::string device, const Key& deviceKey);
  ~ConnectorHandshake();
  ConnectorHandshake(const ConnectorHandshake&) = delete;
  ConnectorHandshake& operator=(const ConnectorHandshake&) = delete;

  /// The Hello payload; empty when the device code is not 1..64 printable ASCII characters or
  /// no key could be made.
  std::string hello();
  /// Checks the Welcome; on success returns the Auth payload and keys() is ready. On failure
  /// `error` says why.
  std::optional<std::string> welcome(std::span<const unsigned char> payload, std::string& error);
  const LinkKeys& keys() const { return keys_; }

private:
  struct State;
  State* s_;
  std::string device_;
  Key deviceKey_;
  std::string hello_;
  LinkKeys keys_;
};

class AcceptorHandshake {
public:
  /// The device key of a device code, or nullopt for a device this edge does not serve.
  using KeyLookup = std::function<std::optional<Key>(std::string_view device)>;
  explicit AcceptorHandshake(KeyLookup lookup);
  ~AcceptorHandshake();
  AcceptorHandshake(const AcceptorHandshake&) = delete;
  AcceptorHandshake& operator=(const AcceptorHandshake&) = delete;

  /// Checks the Hello and returns the Welcome payload. An unknown device still gets a Welcome
  /// (under a random key), so a guesser learns nothing the wrong-key case does not tell.
  std::optional<std::string> hello(std::span<const unsigned char> payload, std::string& error);
  /// Checks the connector's proof; true when the link is authenticated and keys() is ready.
  bool auth(std::span<const unsigned char> payload, std::string& error);
  const LinkKeys& keys() const { return keys_; }

private:
  struct State;
  State* s_;
  KeyLookup lookup_;
  LinkKeys keys_;
  Key expectedProof_{};
  bool ready_ = false;
};

}  // namespace kx::relay
