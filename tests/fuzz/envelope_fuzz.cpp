// Hostile user.dat / device-code bytes: the envelope must reject or decode, never crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kx::crypto::envelopeDecrypt(in, "KavrixAccountKey24chars!");
  // Key taken from the input: first byte picks its length (0-31 bytes, so short keys too).
  if (!in.empty()) {
    const std::size_t keyLen = std::min<std::size_t>(static_cast<unsigned char>(in[0]) % 32, in.size() - 1);
    const std::string_view key = in.substr(1, keyLen), body = in.substr(1 + keyLen);
    if (auto plain = kx::crypto::envelopeDecrypt(body, key)) {
      // Whatever decodes must survive a round trip under the same key.
      auto again = kx::crypto::envelopeDecrypt(kx::crypto::envelopeEncrypt(*plain, key), key);
      if (!again || *again != *plain) __builtin_trap();
    }
  }
  return 0;
}
