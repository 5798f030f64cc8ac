/*
 * Completes the environment of the room features by giving each empty callback a default, while
 * callbacks already set, such as those injected by tests, are kept. The probe defaults differ in
 * time limit and connection kind but all go through one latency test. It has to run before the
 * callbacks are used, since the room code calls them without checking.
 */
#include "client/rooms/rooms_env.h"

#include "core/proto/envelope.h"
#include "core/net/resolver.h"
#include "core/probe/probe.h"
#include "core/web/web.h"

namespace kx::client {

void completeRoomsEnv(RoomsEnv& env) {
  if (!env.now) env.now = [] { return std::chrono::system_clock::now(); };
  if (!env.steady) env.steady = [] { return std::chrono::steady_clock::now(); };
  if (!env.accountName) env.accountName = [] { return std::string(); };
  if (!env.deviceCode) env.deviceCode = [] { return std::string(); };
  if (!env.account) env.account = [] { return AccountView{}; };
  // Reports that nothing went out, so callers take their not-sent path.
  if (!env.send) env.send = [](const std::string&, bool) { return false; };

  RoomProbes& p = env.probes;
  if (!p.server) {
    p.server = [](const std::string& host, int port) {
      probe::Options o;
      o.timeoutMs = 100;
      o.kind = probe::Kind::IcmpThenTcp;
      return probe::latencyTest(host, port, o);
    };
  }
  if (!p.member) {
    p.member = [](const std::string& host, int port) {
      probe::Options o;
      o.timeoutMs = 500;
      o.kind = probe::Kind::Tcp;
      return probe::latencyTest(host, port, o);
    };
  }
  if (!p.lan) {
    p.lan = [](const std::string& host, int port) {
      probe::Options o;
      o.timeoutMs = 100;
      o.kind = probe::Kind::Tcp;
      return probe::latencyTest(host, port, o);
    };
  }
  // The UDP payload is built once and copied into the callback. The context must therefore be set
  // beforehand, or the payload stays empty, and later changes to the deployment settings have no
  // effect on it.
  if (!p.room) {
    std::string payload;
    if (env.ctx) {
      const auto& d = env.ctx->deploy();
      payload = proto::heartbeatBody(d.heartbeatKey, d.scramblerKey);
    }
    p.room = [payload](const std::string& protocol, const std::string& host, int port) {
      probe::Options o;
      o.timeoutMs = 500;
      o.kind = probe::Kind::Tcp;
      // Plain TCP, like any unknown protocol, keeps the bare connect test.
      if (protocol == "UDP") {
        o.udp = true;
        o.udpPayload = payload;
      } else if (protocol == "HTTP") {
        o.http = true;
      } else if (protocol == "HTTPS") {
        o.https = true;
      }
      return probe::latencyTest(host, port, o);
    };
  }
  if (!p.fetch) p.fetch = [](const std::string& url) { return web::httpGet(url); };
  if (!p.resolve) p.resolve = [](const std::string& host) { return net::resolve(host); };
}

}  // namespace kx::client
