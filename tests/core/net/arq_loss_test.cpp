// Reliable UDP across a lossy, slow link: two network namespaces joined by a veth pair. Needs
// root and `ip netns`; skips with the reason otherwise. Loss and delay come from netem when the
// kernel has it; without netem the loss comes from an nftables rule and no delay is added.
#include "core/net/arq_client.h"
#include "core/net/arq_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>
#include <cerrno>

#include "udp_raw.h"

using namespace kx::net;
using kx::net::testing::EventLog;

namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Fnv64 {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::string_view d) {
    for (unsigned char c : d) h = (h ^ c) * 1099511628211ull;
  }
};

// Runs f on a thread that has entered the namespace: sockets it opens live there.
template <class F>
void inNamespace(const std::string& ns, F&& f) {
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    f();
  });
  t.join();
}

class Lab {
public:
  Lab() : a_("kxarq_a" + std::to_string(::getpid())), b_("kxarq_b" + std::to_string(::getpid())) {}
  ~Lab() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

  /// Empty when the lab is up, else why not.
  std::string build() {
    if (::geteuid() != 0) return "needs root";
    removeStale();
    if (!sh("ip netns add " + a_)) return "ip netns add failed (no rights or no iproute2)";
    if (!sh("ip netns add " + b_)) return "ip netns add failed";
    const bool ok = sh("ip link add kxva netns " + a_ + " type veth peer name kxvb netns " + b_) &&
                    sh("ip -n " + a_ + " addr add 10.77.0.1/24 dev kxva") &&
                    sh("ip -n " + b_ + " addr add 10.77.0.2/24 dev kxvb") && sh("ip -n " + a_ + " link set kxva up") &&
                    sh("ip -n " + b_ + " link set kxvb up") && sh("ip -n " + a_ + " link set lo up") &&
                    sh("ip -n " + b_ + " link set lo up");
    if (!ok) return "veth setup failed";
    return {};
  }
  /// 5 % loss and 20 ms delay each way; says what could be applied (empty: nothing).
  std::string impair() {
    if (sh("ip netns exec " + a_ + " tc qdisc add dev kxva root netem loss 5% delay 20ms") &&
        sh("ip netns exec " + b_ + " tc qdisc add dev kxvb root netem loss 5% delay 20ms")) {
      netem_ = true;
      return "netem loss 5% delay 20ms";
    }
    for (const auto* ns : {&a_, &b_}) {
      if (!sh("ip netns exec " + *ns + " nft add table inet kxlab") ||
          !sh("ip netns exec " + *ns + " nft 'add chain inet kxlab out { type filter hook output priority 0; }'") ||
          !sh("ip netns exec " + *ns + " nft add rule inet kxlab out udp dport != 0 numgen random mod 100 '<' 5 counter drop"))
        return {};
    }
    return "nftables loss 5% (netem unavailable: no added delay)";
  }
  /// Datagrams dropped by the loss rule so far (nftables only; -1 when unknown).
  long dropped() {
    if (netem_) return -1;
    long total = 0;
    for (const auto* ns : {&a_, &b_}) {
      FILE* f = ::popen(("ip netns exec " + *ns + " nft list chain inet kxlab out").c_str(), "r");
      if (!f) return -1;
      char line[512];
      while (std::fgets(line, sizeof line, f))
        if (const char* c = std::strstr(line, "counter packets ")) total += std::atol(c + 16);
      ::pclose(f);
    }
    return total;
  }
  /// Drops everything between the two from now on.
  bool cut() {
    if (netem_)
      return sh("ip netns exec " + a_ + " tc qdisc change dev kxva root netem loss 100%") &&
             sh("ip netns exec " + b_ + " tc qdisc change dev kxvb root netem loss 100%");
    return sh("ip netns exec " + a_ + " nft add rule inet kxlab out udp dport != 0 drop") &&
           sh("ip netns exec " + b_ + " nft add rule inet kxlab out udp dport != 0 drop");
  }

private:
  // A run that crashed cannot clean up after itself: remove labs whose process is gone.
  static void removeStale() {
    FILE* f = ::popen("ip netns list", "r");
    if (!f) return;
    char line[256];
    std::vector<std::string> stale;
    while (std::fgets(line, sizeof line, f)) {
      int pid = 0;
      char side = 0;
      if (std::sscanf(line, "kxarq_%c%d", &side, &pid) == 2 && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
        stale.push_back(std::string("kxarq_") + side + std::to_string(pid));
    }
    ::pclose(f);
    for (const auto& ns : stale) sh("ip netns del " + ns);
  }

  std::string a_, b_;
  bool netem_ = false;
};

TEST(ArqLossyLink, TenMebibytesArriveIntactAndASilentPeerIsDetected) {
  Lab lab;
  if (auto why = lab.build(); !why.empty()) GTEST_SKIP() << "network namespace lab unavailable: " << why;
  const std::string impairment = lab.impair();
  if (impairment.empty()) GTEST_SKIP() << "neither netem nor nftables can impair the veth link";

  // Wide windows and quick resends for a long fat lossy link; the library defaults (128/512,
  // no fast resend, 60 ms interval, congestion control) are measured by kx-netbench.
  ArqSettings arq;
  arq.nodelay = 1;
  arq.intervalMs = 10;
  arq.fastResend = 2;
  arq.noCongestion = true;
  arq.sendWindow = 1024;
  arq.receiveWindow = 1024;
  UdpSettings udp;
  udp.detectAttempts = 2;
  udp.detectIntervalMs = 1000;
  udp.maxDatagram = 1400;  // below the veth MTU

  EventLog slog, clog;
  Fnv64 serverHash;
  std::atomic<std::size_t> serverBytes{0};
  ArqServer server(arq, udp);
  server.onReceive = [&](ConnId, std::string& m) {
    serverHash.add(m);  // one session: its events never overlap
    serverBytes += m.size();
  };
  server.onHandshake = [&](ConnId) { slog.add("ready"); };
  server.onClose = [&](ConnId, CloseReason r) { slog.add(std::string("close ") + toString(r)); };
  ArqClient client(arq, udp);
  client.onConnect = [&] { clog.add("connect"); };
  client.onClose = [&](CloseReason r) { clog.add(std::string("close ") + toString(r)); };

  bool started = false;
  inNamespace(lab.a(), [&] { started = server.start("10.77.0.1", 0); });
  ASSERT_TRUE(started);
  inNamespace(lab.b(), [&] { started = client.start("10.77.0.1", server.localPort(), "10.77.0.2"); });
  ASSERT_TRUE(started);
  ASSERT_TRUE(clog.waitCount("connect", 1, 10000));

  constexpr std::size_t kTotal = 10u << 20, kChunk = 4096;
  Fnv64 clientHash;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
    std::string m(kChunk, '\0');
    for (auto& ch : m) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      ch = char(x);
    }
    clientHash.add(m);
    while (client.pendingSegments() > 2 * arq.sendWindow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(client.send(m));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (serverBytes < kTotal && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(serverBytes.load(), kTotal);
  EXPECT_EQ(serverHash.h, clientHash.h);
  std::cout << "[ figures  ] " << impairment << ": 10 MiB in " << secs << " s = " << (kTotal / secs / 1e6)
            << " MB/s; datagrams dropped by the lab: " << lab.dropped() << "\n";
  EXPECT_EQ(slog.count("close"), 0u);
  EXPECT_EQ(clog.count("close"), 0u);

  // Cut the link: both ends find the silence through detection, without any notice getting through.
  ASSERT_TRUE(lab.cut());
  EXPECT_TRUE(clog.waitCount("close timeout", 1, 8000));
  EXPECT_TRUE(slog.waitCount("close timeout", 1, 8000));
  EXPECT_EQ(client.state(), ClientState::Stopped);
}

}  // namespace
