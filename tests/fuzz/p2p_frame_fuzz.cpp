// Hostile bodies on a visit's channels: what the visitor and the host open under the visit key
// (random bytes never pass the tag, so the input is also sealed to drive the parse of chosen
// plaintext), data frames' connection IDs, the messages' JSON in GBK, and the hosting device's
// reading of a visit order. No crash; a frame ID reads back as it was written.
#include "client/p2p/local_access.h"
#include "core/codec/codec.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/proto/envelope.h"
#include "tunnel/host_visit.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace kx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key = proto::linkKeyFor("123456789012345678901234");
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (crypto::open(in, key) && size < 28) __builtin_trap();

  static crypto::NonceSequence ivs{proto::kHostIvs.first, proto::kHostIvs.end};
  const std::string sealed = crypto::seal(in, key, ivs);
  const auto plain = crypto::open(sealed, key);
  if (!plain || *plain != in) __builtin_trap();

  if (const auto id = client::frameConnectionId(*plain)) {
    if (client::padConnectionId(*id) != plain->substr(0, 10)) __builtin_trap();
  }
  const auto m = json::parse(codec::gbkToUtf8(*plain));
  if (m && m->is_object()) {
    (void)json::str(*m, "type");
    std::string error;
    if (const auto order = tunnel::VisitOrder::from(*m, error)) {
      if (order->lanPort == 0 || order->edgePort == 0 || (order->mode != "1" && order->mode != "2"))
        __builtin_trap();
    } else if (error.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
