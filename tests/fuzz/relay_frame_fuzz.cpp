// Hostile bytes on the tunnel link: the frame reader, the Open decoder, the edge's side of the
// handshake and the decompressor must reject or decode, never crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/relay/frame.h"
#include "core/relay/handshake.h"
#include "core/relay/link_cipher.h"
#include "core/relay/proxy_header.h"

using namespace kx::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that ASan sees any read past the input.
  std::vector<unsigned char> bytes(data, data + size);
  std::span<unsigned char> rest(bytes);
  static Decompressor decompressor;
  static std::vector<unsigned char> out(kMaxPayload);
  AcceptorHandshake edge([](std::string_view) { return std::optional<Key>(Key{}); });
  bool helloTried = false;
  for (;;) {
    auto r = FrameReader::next(rest);
    if (r.status != FrameReader::Status::Frame) break;
    if (r.used > rest.size() || r.payload.size() != r.header.length) __builtin_trap();
    switch (r.header.type) {
      case FrameType::Open:
        if (auto info = decodeOpen(r.payload)) {
          // What decodes survives a round trip, and both PROXY headers can be built from it.
          const std::string again = encodeOpen(*info);
          auto back = decodeOpen({reinterpret_cast<const unsigned char*>(again.data()), again.size()});
          if (!back || !(*back == *info)) __builtin_trap();
          const ProxyEndpoints e{info->transport, info->source, info->sourcePort, info->destination,
                                 info->destinationPort};
          if (proxyV1(e).empty() || proxyV2(e).size() < 16) __builtin_trap();
        }
        break;
      case FrameType::Hello: {
        // One key agreement per input keeps the fuzzer fast.
        if (helloTried) break;
        helloTried = true;
        std::string error;
        if (auto welcome = edge.hello(r.payload, error)) {
          if (welcome->size() != 97) __builtin_trap();
        }
        break;
      }
      case FrameType::Auth: {
        std::string error;
        if (edge.auth(r.payload, error)) __builtin_trap();  // nobody guesses an HMAC
        break;
      }
      case FrameType::Data:
      case FrameType::Datagram:
        if (r.header.flags & flag::kCompressed) {
          auto n = decompressor.decompress(r.payload.data(), r.payload.size(), out.data(), out.size());
          if (n && *n > out.size()) __builtin_trap();
        }
        break;
      default:
        break;
    }
    rest = rest.subspan(r.used);
  }
  return 0;
}
