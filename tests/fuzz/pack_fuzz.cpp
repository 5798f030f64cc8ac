// Hostile bytes on a pack-framed TCP link (the P2P channels of mode one, the terminal and tunnel
// links): fed whole or cut anywhere, the decoder yields the same packs and the same verdict,
// every pack within the maximum, and each re-encodes to the bytes it came from.
#include "core/net/pack.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace kx::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  PackOptions opt;
  opt.maxBody = 1 + static_cast<std::uint32_t>(data[0]) * 97;  // small bounds reach TooLong
  opt.flag = data[1] & 3;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> whole, cut;
  PackDecoder one(opt);
  const auto verdict = one.feed(in, [&](std::string_view body) {
    if (body.empty() || body.size() > opt.maxBody) __builtin_trap();
    whole.emplace_back(body);
  });
  PackDecoder pieces(opt);
  auto error = PackDecoder::Error::None;
  for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step % 13 + 1) {
    error = pieces.feed(in.substr(at, step), [&](std::string_view body) { cut.emplace_back(body); });
    if (error != PackDecoder::Error::None) break;
  }
  if (error != verdict || cut != whole) __builtin_trap();

  std::string again;
  for (const auto& body : whole)
    if (!appendPack(again, body, opt)) __builtin_trap();
  // Received flags are checked only when one is set; only then is the header reproduced.
  if (opt.flag != 0 && in.substr(0, again.size()) != again) __builtin_trap();
  return 0;
}
