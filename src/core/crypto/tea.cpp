/*
 * Encrypts and decrypts byte strings with TEA in a chained mode that mixes each block with the
 * previous ciphertext block and the previous cipher input. A layer puts a random header before the
 * payload and seven zero bytes after it; decryption checks the zeros and strips both. The envelope
 * functions run two such layers under one key with separate round and delta settings, so opening
 * has to undo the outer layer first. No state outlives a call.
 */
#include <openssl/rand.h>

#include <array>

#include "core/crypto/crypto.h"

namespace kx::crypto {
namespace {

using Block = std::array<unsigned char, 8>;

// Packs the first 16 key bytes into four big-endian words, so 01 02 03 04 becomes 0x01020304.
// Further bytes are ignored, and a shorter key fails before k is written.
bool loadKey(std::string_view key, std::uint32_t k[4]) {
  if (key.size() < 16) return false;
  for (int i = 0; i < 4; ++i)
    k[i] = (std::uint32_t{static_cast<unsigned char>(key[4 * i])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(key[4 * i + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(key[4 * i + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(key[4 * i + 3])};
  return true;
}

std::uint32_t load32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void store32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

Block cipherBlock(const Block& in, const std::uint32_t k[4], unsigned rounds, std::uint32_t delta, bool encrypt) {
  std::uint32_t v[2] = {load32(in.data()), load32(in.data() + 4)};
  if (encrypt)
    teaEncryptBlock(v, k, rounds, delta);
  else
    teaDecryptBlock(v, k, rounds, delta);
  Block out;
  store32(out.data(), v[0]);
  store32(out.data() + 4, v[1]);
  return out;
}

// The caller must ensure off + 8 <= s.size(); both layer loops do so by stepping through lengths
// that are multiples of 8.
Block blockAt(std::string_view s, std::size_t off) {
  Block b;
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(s[off + i]);
  return b;
}

Block operator^(const Block& a, const Block& b) {
  Block r;
  for (std::size_t i = 0; i < 8; ++i) r[i] = a[i] ^ b[i];
  return r;
}

}  // namespace

void teaEncryptBlock(std::uint32_t v[2], const std::uint32_t k[4], unsigned rounds, std::uint32_t delta) {
  std::uint32_t y = v[0], z = v[1], sum = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    // Sums wrap modulo 2^32, which the inverse relies on. The z update uses the new y, so the two
    // updates cannot be swapped.
    sum += delta;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
  v[0] = y;
  v[1] = z;
}

void teaDecryptBlock(std::uint32_t v[2], const std::uint32_t k[4], unsigned rounds, std::uint32_t delta) {
  // Starts from the sum that encryption ended with, modulo 2^32, and undoes z before y because z
  // was changed last.
  std::uint32_t y = v[0], z = v[1], sum = delta * rounds;
  for (unsigned r = 0; r < rounds; ++r) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= delta;
  }
  v[0] = y;
  v[1] = z;
}

std::string teaLayerEncrypt(std::string_view plain, std::string_view key, unsigned rounds, std::uint32_t delta) {
  std::uint32_t k[4];
  if (!loadKey(key, k)) return {};
  const std::size_t n = plain.size();
  // Makes 10 + fill + n a multiple of 8. For n = 5, 15 % 8 = 7 gives fill 1 and 16 bytes in total;
  // for n = 0, fill is 6 and the total is 16 again.
  const std::size_t fill = (8 - (n + 10) % 8) % 8;

  // Header: 1 + fill + 2 random bytes; the first carries the fill in its low 3 bits.
  unsigned char head[10];
  const std::size_t headLen = 1 + fill + 2;
  if (RAND_bytes(head, static_cast<int>(headLen)) != 1)
    for (std::size_t i = 0; i < headLen; ++i) head[i] = static_cast<unsigned char>(randomInt(0, 255));
  head[0] = static_cast<unsigned char>((head[0] & 0xF8) | fill);

  std::string buf(reinterpret_cast<const char*>(head), headLen);
  buf.append(plain);
  buf.append(7, '\0');

  std::string out(buf.size(), '\0');
  Block prevC{}, prevX{};
  for (std::size_t off = 0; off < buf.size(); off += 8) {
    // x must be kept as well as c, since the next block's output is masked with it. The first
    // block sees zeros for both.
    const Block x = blockAt(buf, off) ^ prevC;
    const Block c = cipherBlock(x, k, rounds, delta, true) ^ prevX;
    std::copy(c.begin(), c.end(), out.begin() + static_cast<std::ptrdiff_t>(off));
    prevX = x;
    prevC = c;
  }
  return out;
}

std::optional<std::string> teaLayerDecrypt(std::string_view cipher, std::string_view key, unsigned rounds,
                                           std::uint32_t delta) {
  std::uint32_t k[4];
  // Sixteen bytes is the shortest layer teaLayerEncrypt produces, the one for an empty payload.
  if (!loadKey(key, k) || cipher.size() % 8 != 0 || cipher.size() < 16) return std::nullopt;

  std::string buf(cipher.size(), '\0');
  Block prevC{}, prevX{};
  for (std::size_t off = 0; off < cipher.size(); off += 8) {
    const Block c = blockAt(cipher, off);
    const Block x = cipherBlock(c ^ prevX, k, rounds, delta, false);
    const Block b = x ^ prevC;
    std::copy(b.begin(), b.end(), buf.begin() + static_cast<std::ptrdiff_t>(off));
    prevX = x;
    prevC = c;
  }

  const std::size_t fill = static_cast<unsigned char>(buf[0]) & 7u;
  // The fill is read from decrypted data and may not fit: fill 7 needs 17 bytes, one more than a
  // 16-byte buffer has.
  if (buf.size() < 1 + fill + 2 + 7) return std::nullopt;
  // Decrypting with a wrong key normally leaves a non-zero byte in this tail.
  if (buf.find_first_not_of('\0', buf.size() - 7) != std::string::npos) return std::nullopt;
  // With 16 bytes and fill 1, the payload starts at offset 4 and is 16 - 10 - 1 = 5 bytes long.
  return buf.substr(1 + fill + 2, buf.size() - 10 - fill);
}

std::string envelopeEncrypt(std::string_view plain, std::string_view key) {
  // A usable key gives non-empty output even for empty plain text, so an empty result means the
  // key was too short.
  if (key.size() < 16) return {};
  return teaLayerEncrypt(teaLayerEncrypt(plain, key, kEnvelopeInnerRounds, kEnvelopeInnerDelta), key,
                         kEnvelopeOuterRounds, kEnvelopeOuterDelta);
}

std::optional<std::string> envelopeDecrypt(std::string_view cipher, std::string_view key) {
  auto inner = teaLayerDecrypt(cipher, key, kEnvelopeOuterRounds, kEnvelopeOuterDelta);
  if (!inner) return std::nullopt;
  return teaLayerDecrypt(*inner, key, kEnvelopeInnerRounds, kEnvelopeInnerDelta);
}

}  // namespace kx::crypto
