// Socket settings both ends of a mode-two P2P channel must agree on: the visitor's punch endpoint
// and the hosting tunnel program.
#pragma once

#include "core/net/arq_client.h"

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

}  // namespace kx::proto
