#pragma once
// Latency test: how long a host takes to answer an ICMP echo, a TCP connect, a UDP heartbeat
// datagram or an HTTP(S) request. Called from many threads at once; every call owns its socket
// or request and nothing is shared. Never throws.
#include <string>
#include <string_view>

namespace kx::probe {

/// What the plain (non-UDP, non-HTTP) test does.
enum class Kind : int {
  IcmpThenTcp = 0,  ///< ICMP echo; when that gets no answer, TCP connect
  Icmp = 1,
  Tcp = 2,
};

struct Options {
  /// Milliseconds; 0 means 500.
  int timeoutMs = 0;
  /// Values other than 1 and 2 behave as IcmpThenTcp.
  Kind kind = Kind::IcmpThenTcp;
  /// Send `udpPayload` as one datagram and wait time-out + 500 ms for any reply.
  bool udp = false;
  /// HTTP GET of "http://" + host (HTTPS: "https://" + host); port is unused, host may carry
  /// ":port". Any status counts as an answer. HTTPS wins when both flags are set.
  bool http = false;
  bool https = false;
  /// The heartbeat datagram: the text scrambler applied to "Kavrix：心跳" under the heartbeat key
  /// (kx::crypto::scramble), computed once by the caller since the key is a deployment setting.
  std::string udpPayload;
};

/// 其他程序集.延迟测试: the latency in whole milliseconds as decimal text, or "-1" when the host
/// did not resolve or gave no answer.
std::string latencyTest(std::string_view host, int port, const Options& options = {});

/// The same as a number: milliseconds, or -1.
int latencyMs(std::string_view host, int port, const Options& options = {});

/// Individual probes against an IPv4 address in dotted form; -1 when there is no answer within
/// the limit. Exposed for callers that already hold an address.
int icmpEcho(const std::string& ipv4, int timeoutMs);
int tcpConnect(const std::string& ipv4, int port, int timeoutMs);
int udpHeartbeat(const std::string& ipv4, int port, std::string_view payload, int waitMs);

/// First IPv4 address of a host name or dotted address; empty when none (or "0.0.0.0").
std::string resolveIpv4(std::string_view host);

}  // namespace kx::probe
