// Hostile bytes on the shared HTTP and HTTPS ports: the Host gate and the ClientHello reader must
// judge any input without crashing, and the gate may only ever pass on a prefix of what came in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/edge/relay_http.h"

using namespace kx::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)readClientHelloName(input);

  // The same bytes in pieces whose sizes come from the input itself, as reads would cut them.
  HttpGate gate(16 * 1024);
  std::string forwarded;
  std::size_t pos = 0, step = size ? data[0] % 61 + 1 : 1;
  while (pos < size) {
    const std::size_t n = std::min(step, size - pos);
    const auto verdict = gate.feed(std::string_view(input).substr(pos, n), forwarded);
    pos += n;
    if (forwarded.size() > pos || input.compare(0, forwarded.size(), forwarded) != 0) __builtin_trap();
    if (verdict == HttpGate::Verdict::Bad || verdict == HttpGate::Verdict::OtherHost) break;
    step = step * 3 % 97 + 1;
  }
  return 0;
}
