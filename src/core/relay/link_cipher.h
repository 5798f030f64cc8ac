#pragma once
// Per-frame sealing and compression of the tunnel link. Each direction has its own key and a
// frame counter that is the GCM nonce (4 zero bytes, counter big-endian), so no nonce is ever
// sent and none repeats: a key stops before its counter reaches the limit and the link closes,
// a new link bringing new keys. The frame header is the additional data, so a frame cannot be
// moved to another stream or retyped.
#include "core/relay/handshake.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct ZSTD_CCtx_s ZSTD_CCtx;
typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace kx::relay {

/// Frames one key may seal. Far beyond any link's life; it bounds the counter well inside 64 bits.
inline constexpr std::uint64_t kMaxFramesPerKey = std::uint64_t{1} << 48;

std::array<unsigned char, 12> nonceFor(std::uint64_t counter);

class FrameCipher {
public:
  enum class Direction { Seal, Open };
  FrameCipher(const Key& key, Direction dir, std::uint64_t limit = kMaxFramesPerKey);
  ~FrameCipher();
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;

  /// Seal: encrypts data[0..len) in place and writes the tag to tag[0..16). Open: decrypts in
  /// place and checks tag. False on a tag mismatch, a library failure, or an exhausted key
  /// (exhausted() then tells which); after a false nothing more is sealed or opened.
  bool apply(const unsigned char* header, std::size_t headerLen, unsigned char* data, std::size_t len,
             unsigned char* tag) {
    return apply(header, headerLen, data, data, len, tag);
  }
  /// The same from `in` to `out`, which are the same bytes or do not overlap: sealing straight
  /// from the caller's bytes into the send buffer spares a copy.
  bool apply(const unsigned char* header, std::size_t headerLen, const unsigned char* in, unsigned char* out,
             std::size_t len, unsigned char* tag);
  bool exhausted() const { return counter_ >= limit_; }
  std::uint64_t counter() const { return counter_; }

private:
  EVP_CIPHER_CTX* ctx_;
  Direction dir_;
  std::uint64_t counter_ = 0;
  std::uint64_t limit_;
  bool broken_ = false;
};

/// zstd level 1 with a context reused across frames.
class Compressor {
public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  /// The compressed size when it is smaller than len, 0 when the data does not shrink (it then
  /// goes as it is).
  std::size_t compress(const unsigned char* src, std::size_t len, unsigned char* dst, std::size_t cap);

private:
  ZSTD_CCtx* ctx_;
};

class Decompressor {
public:
  Decompressor();
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  /// nullopt for a corrupt frame or one that would not fit in cap bytes.
  std::optional<std::size_t> decompress(const unsigned char* src, std::size_t len, unsigned char* dst,
                                        std::size_t cap);

private:
  ZSTD_DCtx* ctx_;
};

}  // namespace kx::relay
