// The "[HTTP]" password gate reads request heads from anyone on the internet. Whatever arrives,
// in whatever pieces: it never crashes, never alters what it forwards, and without the right
// password forwards nothing at all.
#include "tunnel/http_gate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  kx::tunnel::HttpGate locked("pw", [](bool) { return false; });
  kx::tunnel::HttpGate open("pw", [](bool right) { return right; });
  std::string forwarded;
  for (std::size_t i = 0; i < input.size(); i += step) {
    const std::string_view piece = input.substr(i, step);
    if (!locked.feed(piece).forward.empty()) std::abort();
    forwarded += open.feed(piece).forward;
  }
  if (input.substr(0, forwarded.size()) != forwarded) std::abort();
  return 0;
}
