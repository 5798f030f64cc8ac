/*
 * Seals and opens link frames with AES-256-GCM and shrinks payloads with zstd. A FrameCipher is
 * keyed once for one direction and derives each frame's nonce from its own counter, so both ends
 * must process the same frames in the same order. The compressors work on single frames and share
 * no state with the cipher.
 */
#include "core/relay/link_cipher.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <climits>

namespace kx::relay {

// The counter fills bytes 4 to 11, highest byte first: 258 gives n[10] = 1 and n[11] = 2, the rest
// zero.
std::array<unsigned char, 12> nonceFor(std::uint64_t counter) {
  std::array<unsigned char, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
  return n;
}

FrameCipher::FrameCipher(const Key& key, Direction dir, std::uint64_t limit)
    : ctx_(EVP_CIPHER_CTX_new()), dir_(dir), limit_(limit) {
  // The key schedule is done once; each frame only sets its nonce.
  const bool ok = ctx_ && EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                                            dir == Direction::Seal ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, -1) == 1;
  // A failed setup does not throw; it shows as false from the first apply().
  broken_ = !ok;
}

FrameCipher::~FrameCipher() { EVP_CIPHER_CTX_free(ctx_); }

bool FrameCipher::apply(const unsigned char* header, std::size_t headerLen, const unsigned char* in,
                        unsigned char* out, std::size_t len, unsigned char* tag) {
  // OpenSSL takes int lengths. A refusal here leaves the counter as it was.
  if (broken_ || exhausted() || len > INT_MAX) return false;
  const auto nonce = nonceFor(counter_);
  int n = 0;
  // Null cipher and key keep the key schedule, and -1 keeps the direction. The update without an
  // output buffer feeds the header in as additional data.
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &n, header, static_cast<int>(headerLen)) == 1;
  if (ok && len > 0) ok = EVP_CipherUpdate(ctx_, out, &n, in, static_cast<int>(len)) == 1;
  // The expected tag must be set before the final call, which checks it. By then out already holds
  // plaintext, so a caller must drop it on false.
  if (ok && dir_ == Direction::Open) ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx_, out + len, &n) == 1;
  if (ok && dir_ == Direction::Seal) ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  // Counting failures too keeps a nonce from being used twice whatever the caller does next.
  ++counter_;
  if (!ok) broken_ = true;
  return ok;
}

Compressor::Compressor() : ctx_(ZSTD_createCCtx()) {
  if (ctx_) ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, 1);
}

Compressor::~Compressor() { ZSTD_freeCCtx(ctx_); }

std::size_t Compressor::compress(const unsigned char* src, std::size_t len, unsigned char* dst, std::size_t cap) {
  if (!ctx_ || len == 0) return 0;
  const std::size_t n = ZSTD_compress2(ctx_, dst, cap, src, len);
  // A cap that is too small comes back as a zstd error, which here just means "send it
  // uncompressed".
  if (ZSTD_isError(n) || n >= len) return 0;
  return n;
}

Decompressor::Decompressor() : ctx_(ZSTD_createDCtx()) {}

Decompressor::~Decompressor() { ZSTD_freeDCtx(ctx_); }

std::optional<std::size_t> Decompressor::decompress(const unsigned char* src, std::size_t len, unsigned char* dst,
                                                    std::size_t cap) {
  if (!ctx_) return std::nullopt;
  // Output is bounded by cap: zstd stops with an error instead of writing past it.
  const std::size_t n = ZSTD_decompressDCtx(ctx_, dst, cap, src, len);
  if (ZSTD_isError(n)) return std::nullopt;
  return n;
}

}  // namespace kx::relay
