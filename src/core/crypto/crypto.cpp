#include "core/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>

#include "core/codec/codec.h"

namespace kx::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::uint64_t random64() {
  std::uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) == 1) return r;
  // The DRBG failing to seed is rare; the kernel source is still a sound fallback.
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) | rd();
}

// Draws below 2^64 mod span would favour the low residues; they are rejected.
std::uint64_t rejectionThreshold(std::uint64_t span) { return (0 - span) % span; }

}  // namespace

std::int64_t randomInt(std::int64_t lo, std::int64_t hi) {
  if (lo > hi) std::swap(lo, hi);
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
  if (span == 0) return static_cast<std::int64_t>(random64());  // the whole 64-bit range
  const std::uint64_t threshold = rejectionThreshold(span);
  std::uint64_t r;
  do r = random64();
  while (r < threshold);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + r % span);
}

std::string makeIv() {
  // One generator call for both halves: it is the dominant cost of sealing a small message.
  constexpr std::uint64_t kSpan = 900000;
  std::uint64_t r[2];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(r), sizeof r) != 1 || r[0] < rejectionThreshold(kSpan) ||
      r[1] < rejectionThreshold(kSpan))
    return std::to_string(randomInt(100000, 999999)) + std::to_string(randomInt(100000, 999999));
  return std::to_string(100000 + r[0] % kSpan) + std::to_string(100000 + r[1] % kSpan);
}

NonceSequence::NonceSequence(std::uint64_t first, std::uint64_t end)
    : first_(first), end_(std::min<std::uint64_t>(end, 1000000000000ull)), next_(first) {}

std::optional<std::string> NonceSequence::next() {
  std::uint64_t n = next_.load();
  do {
    if (n >= end_) return std::nullopt;
  } while (!next_.compare_exchange_weak(n, n + 1));
  std::string iv(kIvSize, '0');
  for (auto it = iv.rbegin(); n != 0; ++it, n /= 10) *it = static_cast<char>('0' + n % 10);
  return iv;
}

void NonceSequence::restart() { next_ = first_; }

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > INT_MAX) return {};
  if (n != 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) return {};
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string seal(std::string_view plain, std::string_view key32, std::string_view iv, std::string_view aad) {
  if (key32.size() != kKeySize || plain.size() > INT_MAX - 64 || aad.size() > INT_MAX) return {};
  const std::string nonce = iv.size() == kIvSize ? std::string(iv) : makeIv();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), bytes(nonce)) != 1)
    return {};
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
    return {};
  std::string out(kIvSize + plain.size() + kTagSize, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned char* ct = bytes(out) + kIvSize;
  if (!plain.empty() &&
      (EVP_EncryptUpdate(ctx.get(), ct, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
       static_cast<std::size_t>(len) != plain.size()))
    return {};
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &len) != 1 || len != 0) return {};
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1) return {};
  return out;
}

std::string seal(std::string_view plain, std::string_view key32, NonceSequence& ivs) {
  if (key32.size() != kKeySize) return {};
  const auto iv = ivs.next();
  return iv ? seal(plain, key32, *iv) : std::string();
}

std::optional<std::string> open(std::string_view sealed, std::string_view key32, std::string_view aad) {
  if (sealed.size() < kIvSize + kTagSize || key32.size() != kKeySize || sealed.size() > INT_MAX ||
      aad.size() > INT_MAX)
    return std::nullopt;
  const std::string_view iv = sealed.substr(0, kIvSize);
  const std::string_view ct = sealed.substr(kIvSize, sealed.size() - kIvSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key32), bytes(iv)) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  std::string out(ct.size(), '\0');
  if (!ct.empty() &&
      (EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(ct), static_cast<int>(ct.size())) != 1 ||
       static_cast<std::size_t>(len) != ct.size()))
    return std::nullopt;
  unsigned char tail[16];
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) return std::nullopt;  // tag mismatch
  return out;
}

std::string deriveKey(std::int32_t number) {
  const auto u = static_cast<std::uint32_t>(number);
  const char le[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                      static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
  return codec::md5Hex(std::string_view(le, 4));
}

// OpenSSL 3 keeps RC4 in the legacy provider, which may not be loadable, so it is written out here.
std::string rc4(std::string_view key, std::string_view data) {
  std::string out(data);
  if (key.empty()) return out;
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  unsigned j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  unsigned i = 0;
  j = 0;
  for (char& c : out) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    c = static_cast<char>(static_cast<unsigned char>(c) ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

std::string scramble(std::string_view utf8Text, std::string_view key, bool useKey, std::string_view defaultKey) {
  std::string gbk = codec::utf8ToGbk(utf8Text);
  std::reverse(gbk.begin(), gbk.end());
  return codec::hexEncode(rc4(useKey && !key.empty() ? key : defaultKey, gbk));
}

std::optional<std::string> unscramble(std::string_view hex, std::string_view key, bool useKey,
                                      std::string_view defaultKey) {
  auto raw = codec::hexDecode(hex);
  if (!raw) return std::nullopt;
  std::string gbk = rc4(useKey && !key.empty() ? key : defaultKey, *raw);
  std::reverse(gbk.begin(), gbk.end());
  return codec::gbkToUtf8(gbk);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &n))
    return {};
  return std::string(reinterpret_cast<const char*>(out), n);
}

bool equalSecrets(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kx::crypto
