// Socket settings both ends of a P2P channel must agree on: the visitor's punch endpoint and the
// hosting tunnel program.
#pragma once

#include "core/json/json.h"
#include "core/net/arq_client.h"

#include <cstddef>

namespace kx::proto {

/// The signal channel takes no datagram above 1350 bytes; the transfer channel keeps the
/// defaults. Neither end times the other out by UDP detection (heartbeats do that), and both
/// reuse the local port so the direct attempt can start from the edge leg's port.
inline net::UdpSettings p2pUdpSettings(bool signal) {
  net::UdpSettings u;
  if (signal) u.maxDatagram = 1350;
  u.detectAttempts = 0;
  u.detectIntervalMs = 0;
  u.reusePolicy = 2;
  return u;
}

inline net::ArqSettings p2pArqSettings(bool signal) {
  net::ArqSettings a;
  if (signal) a.mtu = 1350;
  a.refusalsBeforeReady = true;  // the two ends of a direct channel start a moment apart
  return a;
}

// ---- The faster transfer channel ----
// Other peers read local programs 1 KiB at a time and keep the reliable-UDP defaults, and may not
// take more. Each end of a direct channel says in its p2p_connect that it does (kSpeedMember =
// kSpeedLevel, a member the others ignore); the settings below apply to the transfer channel only
// once both have said it, the host answering only a visitor that asked.

inline constexpr const char* kSpeedMember = "kx_speed";
inline constexpr const char* kSpeedLevel = "1";

inline bool announcesSpeed(const json::Json& p2pConnect) { return json::str(p2pConnect, kSpeedMember) == kSpeedLevel; }

/// Sealed data frame around its payload: the 10 ID digits, IV and tag.
inline constexpr std::size_t kFrameOverhead = 10 + 12 + 16;
/// Local read (one data frame's payload) on a TCP transfer channel.
inline constexpr std::size_t kFastTcpChunk = 64 * 1024;
/// Largest reliable-UDP message on the transfer channel (the classic peers take 4096).
inline constexpr std::size_t kFastArqMessage = 8 * 1024;
/// Local read on a reliable-UDP transfer channel: one frame is one message.
inline constexpr std::size_t kFastArqChunk = kFastArqMessage - kFrameOverhead;

/// The transfer channel's reliable-UDP settings once both ends announced: wider windows, a short
/// flush interval and fast resend, so one lost datagram costs one quick resend. Congestion
/// control stays: without it a full window overruns the receiving socket's buffer on a fast path.
inline net::ArqSettings p2pFastArqSettings() {
  net::ArqSettings a;
  a.nodelay = 1;
  a.intervalMs = 10;
  a.fastResend = 2;
  a.sendWindow = 256;
  a.receiveWindow = 1024;
  a.maxMessage = kFastArqMessage;
  return a;
}

/// What a side that announced takes before it knows the answer: the classic settings, but
/// messages of the faster size already accepted, so the peer may use them as soon as it has
/// heard us. Nothing on the wire changes.
inline net::ArqSettings p2pAnnouncedArqSettings() {
  net::ArqSettings a = p2pArqSettings(false);
  a.maxMessage = kFastArqMessage;
  return a;
}

}  // namespace kx::proto
