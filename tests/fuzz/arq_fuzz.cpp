// Hostile datagrams on a reliable-UDP port: handshakes and KCP segments in any order and at any
// time, at the client and at the server end of a session, read on and off hold. No crash, no
// datagram above the MTU goes out, and every message that comes out is within the maximum.
#include "core/net/arq_session.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace kx::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const unsigned options = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);

  ArqSettings settings;
  settings.maxMessage = 4096;
  settings.mtu = (options & 4) ? 1350 : 0;
  constexpr std::size_t kMaxDatagram = 1432;
  const std::size_t mtu = settings.mtu ? settings.mtu : kMaxDatagram;
  std::uint32_t now = 1000 + (options >> 4) * 0x10000000u;  // the clock also near its wrap
  arq::Session session(settings, kMaxDatagram, options & 1, now, [&](std::string_view d) {
    if (d.empty() || d.size() > mtu) __builtin_trap();
  });
  session.begin(now);
  if (options & 2) {
    // Already paired, so that the input reaches KCP at once.
    std::vector<std::string> none;
    session.onDatagram(arq::encodeHandshake({true, 77, session.selfId()}), now, none);
  }

  std::vector<std::string> messages;
  bool held = false;
  // Each datagram: two length bytes (the top bit of the first toggles the hold), then the bytes.
  while (in.size() >= 2) {
    const unsigned a = static_cast<unsigned char>(in[0]), b = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    if (options & 8 && (a & 0x80)) {
      held = !held;
      if (session.hold(held, now, messages).verdict != arq::Session::Verdict::Ok) break;
    }
    const std::size_t n = std::min<std::size_t>(((a & 0x7f) << 8 | b) % 2048, in.size());
    const std::string_view d = in.substr(0, n);
    in.remove_prefix(n);
    now += 1 + (b & 0x3f);
    if (const auto h = arq::decodeHandshake(d)) {
      if (arq::encodeHandshake(*h) != d) __builtin_trap();
    }
    if (d.empty()) {
      if (session.tick(now).verdict != arq::Session::Verdict::Ok) break;
      continue;
    }
    const auto r = session.onDatagram(d, now, messages);
    if (r.verdict != arq::Session::Verdict::Ok) break;  // the owner closes the session here
    if (session.tick(now).verdict != arq::Session::Verdict::Ok) break;
    if (session.ready() && (a & 0x40)) session.send(std::string(1 + b * 17, 'x'), now);
  }
  if (held) session.hold(false, now, messages);
  for (const auto& m : messages)
    if (m.size() > settings.maxMessage) __builtin_trap();
  return 0;
}
