/*
 * Runs both ends of a three-message handshake that agrees on two traffic keys and proves that each
 * end holds the same device key. The order is fixed: ConnectorHandshake::hello,
 * AcceptorHandshake::hello, ConnectorHandshake::welcome, AcceptorHandshake::auth, each output
 * being the next call's input. Both ends feed an X25519 secret, the device key and the exact
 * message bytes to derive, so they reach equal keys only when all three match. Each object serves
 * one link and keeps its progress in members: hello_ on the connector, ready_ on the acceptor.
 */
#include "core/relay/handshake.h"

#include "core/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace kx::relay {

namespace {

constexpr std::size_t kPub = 32;
constexpr std::size_t kNonce = 32;
constexpr std::size_t kProof = 32;
constexpr std::string_view kLabel = "kavrix tunnel link v1";

struct Ephemeral {
  EVP_PKEY* key = nullptr;
  unsigned char pub[kPub]{};
  ~Ephemeral() { EVP_PKEY_free(key); }
  bool make() {
    // Freeing first lets make run again after a failed attempt without leaking the earlier pair;
    // freeing null does nothing.
    EVP_PKEY_free(key);
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    std::size_t n = kPub;
    return key && EVP_PKEY_get_raw_public_key(key, pub, &n) == 1 && n == kPub;
  }
  // False for a peer key of low order (all-zero secret) or any library failure.
  bool agree(const unsigned char* peerPub, unsigned char out[32]) const {
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub, kPub);
    EVP_PKEY_CTX* ctx = peer ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    std::size_t n = 32;
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, out, &n) == 1 && n == 32;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    static const unsigned char zero[32]{};
    return ok && CRYPTO_memcmp(out, zero, 32) != 0;
  }
};

bool hkdf(const unsigned char* salt, std::size_t saltLen, const unsigned char* ikm, std::size_t ikmLen,
          std::string_view info, unsigned char* out, std::size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once, whether or
  // not the context was created.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), saltLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm), ikmLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, out, outLen, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

struct Derived {
  Key connectorToAcceptor{}, acceptorToConnector{}, connectorProof{}, acceptorProof{};
};

// Both proofs and both traffic keys come from one secret salted by the transcript, so a change
// to any handshake byte gives the two sides different everything.
bool derive(const unsigned char shared[32], const Key& deviceKey, const std::string& transcript, Derived& d) {
  unsigned char th[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size(), th);
  // The input is the X25519 secret followed by the device key, so neither alone yields the
  // outputs. The transcript hash is the salt, and a different info string per call keeps the four
  // results independent.
  unsigned char ikm[64];
  std::memcpy(ikm, shared, 32);
  std::memcpy(ikm + 32, deviceKey.data(), 32);
  Key macC{}, macA{};
  bool ok = hkdf(th, sizeof th, ikm, sizeof ikm, "connector to acceptor", d.connectorToAcceptor.data(), 32) &&
            hkdf(th, sizeof th, ikm, sizeof ikm, "acceptor to connector", d.acceptorToConnector.data(), 32) &&
            hkdf(th, sizeof th, ikm, sizeof ikm, "connector proof", macC.data(), 32) &&
            hkdf(th, sizeof th, ikm, sizeof ikm, "acceptor proof", macA.data(), 32);
  // Each proof is an HMAC of the transcript hash under its own key, so the acceptor's proof sent
  // back would not pass as the connector's.
  unsigned int n = 32;
  ok = ok && HMAC(EVP_sha256(), macC.data(), 32, th, sizeof th, d.connectorProof.data(), &n) && n == 32;
  ok = ok && HMAC(EVP_sha256(), macA.data(), 32, th, sizeof th, d.acceptorProof.data(), &n) && n == 32;
  OPENSSL_cleanse(ikm, sizeof ikm);
  OPENSSL_cleanse(macC.data(), 32);
  OPENSSL_cleanse(macA.data(), 32);
  return ok;
}

// Accepts 1 to kMaxDeviceName printable ASCII characters without spaces. The limit must stay at
// 255 or below, as hello sends the length in one byte.
bool validDevice(std::string_view d) {
  if (d.empty() || d.size() > kMaxDeviceName) return false;
  for (unsigned char c : d)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string bytes(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

bool equalProof(const unsigned char* a, const Key& b) {
  return crypto::equalSecrets(std::string_view(reinterpret_cast<const char*>(a), kProof),
                              std::string_view(reinterpret_cast<const char*>(b.data()), kProof));
}

}  // namespace

struct ConnectorHandshake::State {
  Ephemeral eph;
};

ConnectorHandshake::ConnectorHandshake(std::string device, const Key& deviceKey)
    : s_(new State), device_(std::move(device)), deviceKey_(deviceKey) {}

ConnectorHandshake::~ConnectorHandshake() {
  OPENSSL_cleanse(deviceKey_.data(), deviceKey_.size());
  OPENSSL_cleanse(keys_.send.data(), keys_.send.size());
  OPENSSL_cleanse(keys_.receive.data(), keys_.receive.size());
  delete s_;
}

// version u8 | device length u8 | device | X25519 public key (32) | nonce (32)
std::string ConnectorHandshake::hello() {
  // welcome hashes hello_, so a repeated call must return the very bytes already sent; a new nonce
  // would change the transcript and fail the proof.
  if (!hello_.empty()) return hello_;  // one key pair and nonce per handshake
  if (!validDevice(device_) || !s_->eph.make()) return {};
  unsigned char nonce[kNonce];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return {};
  hello_.clear();
  hello_.push_back(static_cast<char>(kLinkVersion));
  hello_.push_back(static_cast<char>(device_.size()));
  hello_ += device_;
  hello_ += bytes(s_->eph.pub, kPub);
  hello_ += bytes(nonce, kNonce);
  return hello_;
}

// version u8 | X25519 public key (32) | nonce (32) | acceptor proof (32)
std::optional<std::string> ConnectorHandshake::welcome(std::span<const unsigned char> p, std::string& error) {
  if (hello_.empty()) {
    error = "welcome before hello";
    return std::nullopt;
  }
  // 97 bytes in all: version at 0, public key at 1, nonce at 33, proof at 65.
  if (p.size() != 1 + kPub + kNonce + kProof || p[0] != kLinkVersion) {
    error = "malformed welcome";
    return std::nullopt;
  }
  unsigned char shared[32];
  if (!s_->eph.agree(p.data() + 1, shared)) {
    error = "unusable key agreement";
    return std::nullopt;
  }
  // The acceptor's proof is left out because it is computed from this transcript; the acceptor
  // hashes the same label, hello and first 65 welcome bytes.
  const std::string transcript = std::string(kLabel) + hello_ + bytes(p.data(), 1 + kPub + kNonce);
  Derived d;
  const bool ok = derive(shared, deviceKey_, transcript, d);
  OPENSSL_cleanse(shared, sizeof shared);
  if (!ok) {
    error = "key derivation failed";
    return std::nullopt;
  }
  // Checked before keys_ is filled and before the connector's own proof is returned, so an
  // acceptor without the device key receives no proof.
  if (!equalProof(p.data() + 1 + kPub + kNonce, d.acceptorProof)) {
    error = "edge did not prove the device key";
    return std::nullopt;
  }
  keys_.send = d.connectorToAcceptor;
  keys_.receive = d.acceptorToConnector;
  keys_.device = device_;
  return bytes(d.connectorProof.data(), kProof);
}

struct AcceptorHandshake::State {
  Ephemeral eph;
};

AcceptorHandshake::AcceptorHandshake(KeyLookup lookup) : s_(new State), lookup_(std::move(lookup)) {}

AcceptorHandshake::~AcceptorHandshake() {
  OPENSSL_cleanse(expectedProof_.data(), expectedProof_.size());
  OPENSSL_cleanse(keys_.send.data(), keys_.send.size());
  OPENSSL_cleanse(keys_.receive.data(), keys_.receive.size());
  delete s_;
}

std::optional<std::string> AcceptorHandshake::hello(std::span<const unsigned char> p, std::string& error) {
  if (ready_) {
    error = "second hello";
    return std::nullopt;
  }
  // Set ahead of the checks so the early returns that follow carry a reason; success clears it.
  error = "malformed hello";
  if (p.size() < 2 || p[0] != kLinkVersion) return std::nullopt;
  const std::size_t nameLen = p[1];
  // An 8-character name makes the hello 74 bytes; the exact match keeps later offsets in bounds.
  if (p.size() != 2 + nameLen + kPub + kNonce) return std::nullopt;
  const std::string device = bytes(p.data() + 2, nameLen);
  if (!validDevice(device)) return std::nullopt;
  error = "unusable key agreement";
  if (!s_->eph.make()) return std::nullopt;
  unsigned char shared[32];
  if (!s_->eph.agree(p.data() + 2 + nameLen, shared)) return std::nullopt;

  Key deviceKey{};
  // A device without a key gets a random one, so the reply has the usual form and the mismatch
  // appears when the connector checks the acceptor's proof.
  if (auto k = lookup_ ? lookup_(device) : std::nullopt) {
    deviceKey = *k;
  } else if (RAND_bytes(deviceKey.data(), 32) != 1) {
    error = "no randomness";
    return std::nullopt;
  }
  unsigned char nonce[kNonce];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    error = "no randomness";
    return std::nullopt;
  }
  std::string welcome;
  welcome.push_back(static_cast<char>(kLinkVersion));
  welcome += bytes(s_->eph.pub, kPub);
  welcome += bytes(nonce, kNonce);
  const std::string transcript = std::string(kLabel) + bytes(p.data(), p.size()) + welcome;
  Derived d;
  const bool ok = derive(shared, deviceKey, transcript, d);
  OPENSSL_cleanse(shared, sizeof shared);
  OPENSSL_cleanse(deviceKey.data(), deviceKey.size());
  if (!ok) {
    error = "key derivation failed";
    return std::nullopt;
  }
  // The directions mirror the connector's: what it sends with is what this end receives with. At
  // this point the device name is only claimed; auth returning true is what confirms it.
  keys_.send = d.acceptorToConnector;
  keys_.receive = d.connectorToAcceptor;
  keys_.device = device;
  expectedProof_ = d.connectorProof;
  // Set last, so a hello that failed earlier can be tried again, with a new key pair.
  ready_ = true;
  error.clear();
  return welcome + bytes(d.acceptorProof.data(), kProof);
}

bool AcceptorHandshake::auth(std::span<const unsigned char> p, std::string& error) {
  if (!ready_) {
    error = "auth before hello";
    return false;
  }
  // The size test must come first, as equalProof reads 32 bytes whatever it is given.
  if (p.size() != kProof || !equalProof(p.data(), expectedProof_)) {
    error = "device authentication failed";
    return false;
  }
  return true;
}

}  // namespace kx::relay
