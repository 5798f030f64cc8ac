#pragma once
// Ciphers of the terminal envelope and of the stored secrets. Byte strings are std::string.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kx::crypto {

/// A fresh IV: 12 ASCII decimal digits, two draws from 100000-999999 concatenated.
std::string makeIv();

/// IVs that count instead of being drawn, for a key that seals many messages: 12 ASCII decimal
/// digits (zero-padded) running from first up to end (exclusive, at most 10^12). Senders that
/// share a key each take a range of their own, so no IV ever comes twice under it. Safe to call
/// from several threads.
class NonceSequence {
public:
  NonceSequence(std::uint64_t first, std::uint64_t end);
  NonceSequence(const NonceSequence&) = delete;
  NonceSequence& operator=(const NonceSequence&) = delete;
  /// The next IV; nullopt once the range is spent (it never starts over).
  std::optional<std::string> next();
  /// Moves to a new key's range start (the old key must no longer be used).
  void restart();

private:
  const std::uint64_t first_, end_;
  std::atomic<std::uint64_t> next_;
};

/// Sealer: AES-256-GCM, output IV || ciphertext || 16-byte tag. A 12-byte iv is used as given,
/// any other length draws a fresh one. Empty result on any failure (e.g. key not 32 bytes).
std::string seal(std::string_view plain, std::string_view key32, std::string_view iv = {},
                 std::string_view aad = {});
/// The same with the next IV of a counter; empty once the counter is spent.
std::string seal(std::string_view plain, std::string_view key32, NonceSequence& ivs);
/// Opener: nullopt for bodies of 27 bytes or less, a bad key or a tag mismatch.
/// A 28-byte body opens to an empty plaintext.
std::optional<std::string> open(std::string_view sealed, std::string_view key32, std::string_view aad = {});

/// Link key / visit key: the 32 ASCII characters of the lower-case hex MD5 of the number taken
/// as a 32-bit little-endian signed integer.
std::string deriveKey(std::int32_t number);

/// The public-key text as the RSA encryptor reads it: a trailing CRLF is added when missing, and
/// text without a "-----BEGIN" marker is taken as bare Base64 and wrapped in PUBLIC KEY markers.
std::string normalizePublicPem(std::string_view pem);

/// RSAES-PKCS1-v1_5 with the public key (SubjectPublicKeyInfo or PKCS#1 RSAPublicKey PEM, or bare
/// Base64 of the former); data cut into 117-byte pieces, ciphertexts concatenated. Empty on failure.
std::string rsaPublicEncrypt(std::string_view pem, std::string_view data);
/// The inverse with the private key PEM (PKCS#8 or PKCS#1): pieces of the modulus size, plaintexts
/// concatenated. nullopt on failure.
std::optional<std::string> rsaPrivateDecrypt(std::string_view privatePem, std::string_view data);

struct RsaKeyPair {
  std::string publicPem;   ///< SubjectPublicKeyInfo, "-----BEGIN PUBLIC KEY-----", CRLF line ends
  std::string privatePem;  ///< PKCS#8, "-----BEGIN PRIVATE KEY-----"
};
/// A fresh key pair (the service's init); empty members on failure.
RsaKeyPair generateRsaKeyPair(int bits = 2048);

/// RC4 over the bytes (the same call encrypts and decrypts). Empty key gives the input unchanged.
std::string rc4(std::string_view key, std::string_view data);

/// Text scrambler: the GBK bytes of the UTF-8 text reversed, RC4 under key (or under defaultKey
/// when useKey is false or key is empty), lower-case hex.
std::string scramble(std::string_view utf8Text, std::string_view key, bool useKey, std::string_view defaultKey);
/// Inverse of scramble (the service reads the hello fields with it); UTF-8 text, nullopt on bad hex.
std::optional<std::string> unscramble(std::string_view hex, std::string_view key, bool useKey,
                                      std::string_view defaultKey);

/// TEA block function on two big-endian-loaded words, with the given round count and delta.
void teaEncryptBlock(std::uint32_t v[2], const std::uint32_t k[4], unsigned rounds, std::uint32_t delta);
void teaDecryptBlock(std::uint32_t v[2], const std::uint32_t k[4], unsigned rounds, std::uint32_t delta);

/// One layer of the TEA feedback mode with the random header: header byte (random & 0xF8) | fill,
/// fill random bytes, 2 random bytes, the plaintext, 7 zero bytes; the result is n + 10 + fill
/// bytes, a multiple of 8. Only the first 16 key bytes count; a shorter key gives empty.
std::string teaLayerEncrypt(std::string_view plain, std::string_view key, unsigned rounds, std::uint32_t delta);
/// Inverse of teaLayerEncrypt; nullopt when the length is not a multiple of 8 or under 16, the
/// fill does not fit, the 7 trailing bytes are not zero, or the key is shorter than 16 bytes.
std::optional<std::string> teaLayerDecrypt(std::string_view cipher, std::string_view key, unsigned rounds,
                                           std::uint32_t delta);

inline constexpr unsigned kEnvelopeInnerRounds = 16;
inline constexpr std::uint32_t kEnvelopeInnerDelta = 0x9E3779B9u;
inline constexpr unsigned kEnvelopeOuterRounds = 32;
inline constexpr std::uint32_t kEnvelopeOuterDelta = 0x72A91438u;

/// Double TEA envelope of the stored account file and the device code:
/// inner layer 16 rounds / 0x9E3779B9, outer layer 32 rounds / 0x72A91438, both with the same key.
/// Keys shorter than 16 bytes yield empty / nullopt.
std::string envelopeEncrypt(std::string_view plain, std::string_view key);
std::optional<std::string> envelopeDecrypt(std::string_view cipher, std::string_view key);

/// RSAES-OAEP with SHA-256 (and MGF1-SHA-256) of one block under the public key (same key forms
/// as rsaPublicEncrypt). Empty on failure or when data does not fit one block.
std::string rsaOaepEncrypt(std::string_view pem, std::string_view data);
/// The inverse with the private key PEM: exactly one modulus-sized block. nullopt on failure.
std::optional<std::string> rsaOaepDecrypt(std::string_view privatePem, std::string_view data);

/// n bytes from the OS-seeded generator (RAND_bytes); empty if it fails.
std::string randomBytes(std::size_t n);
/// The 32 raw bytes of the SHA-256 digest.
std::string sha256(std::string_view data);

/// Equality of two secrets that does not reveal where they differ (sizes may differ openly).
bool equalSecrets(std::string_view a, std::string_view b);

/// HMAC-SHA256 of data under key: 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

/// Uniform random integer in [lo, hi] (bounds in either order) from the OS generator.
std::int64_t randomInt(std::int64_t lo, std::int64_t hi);

}  // namespace kx::crypto
