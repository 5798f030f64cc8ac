#pragma once
// The edge's P2P rendezvous on the edge port (1124), over TCP packs and reliable UDP. Each
// channel's first message is the RSA-encrypted p2p_auth; once the visitor's and the host's
// channel of one visit and mode are both there, each is told the other's public address
// (p2p_recon, sealed under the visit key) and the edge lets both go. Relay channels ("relay_cmd",
// "relay_data", TCP only, for visits whose room allows it) are paired the same way but then kept:
// the edge passes each side's packs to the other as they are, sealed under a key it never uses,
// within the bandwidth of the visit's room and only while the public relay relays that room.
#include "core/net/arq_server.h"
#include "core/net/io_pool.h"
#include "core/net/tcp_server.h"
#include "core/proto/envelope.h"
#include "service/config.h"
#include "service/edge/p2p_auth.h"
#include "service/edge/rate_limit.h"
#include "service/edge/visits.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::service {

struct EdgeOptions {
  std::uint16_t port = kEdgePort;
  std::string p2pPrivatePem;
  std::string heartbeat;                 ///< the terminal heartbeat body; ignored on edge channels
  std::int64_t pairWaitMs = 60000;       ///< a channel not paired by then is closed
  std::int64_t pairedGraceMs = 5000;     ///< paired channels stay this long, then the edge closes them
  std::int64_t refusalDelayMs = 1000;    ///< lets the sealed refusal get out before the close
  std::size_t maxChannelsPerSource = 32;  ///< open channels from one IP address
  std::function<std::string(const std::string& ip)> regionOf;  ///< con_location of an address
  /// Relay channels: a side whose partner holds more than this unsent stops being read.
  std::size_t relayHighWater = 1u << 20;
  /// Bytes a relayed visit moved (towards the host, towards the visitor), about every 100 ms, for
  /// the room's traffic; called on the edge's worker thread.
  std::function<void(std::int64_t natId, std::uint64_t toHost, std::uint64_t toVisitor)> onRelayed;
  /// The meter of a room that the public relay relays now; null when it does not (stopped, its
  /// owner's traffic used up). Relayed visits take their bytes from it, so they share the room's
  /// cap, and end when it is retired and the room has no new one. Unset: neither. Called on the
  /// edge's worker thread.
  std::function<std::shared_ptr<RoomMeter>(std::int64_t natId)> roomMeter;
};

class EdgeServer {
public:
  EdgeServer(VisitTable& visits, EdgeOptions options);
  ~EdgeServer();
  EdgeServer(const EdgeServer&) = delete;
  EdgeServer& operator=(const EdgeServer&) = delete;

  /// Listens on the edge port of every address that can be bound here (TCP and UDP both); the
  /// others are skipped with the reason on stderr.
  void start(const std::vector<std::string>& addresses);
  void stop();
  /// Whether the rendezvous runs on this address.
  bool serves(const std::string& address) const;
  /// The addresses the rendezvous runs on.
  std::vector<std::string> addresses() const;
  std::uint16_t port() const { return options_.port; }

private:
  struct Ref {
    std::size_t listener = 0;
    bool udp = false;
    net::ConnId id = 0;
    auto operator<=>(const Ref&) const = default;
  };
  enum class State { Fresh, Waiting, Done, Relaying };
  struct Channel {
    Ref ref;
    std::string ip;
    std::uint16_t port = 0;
    std::int64_t openedMs = 0;
    State state = State::Fresh;
    std::string token, group, mode;
    std::int64_t closeAtMs = 0;       // 0: no close scheduled
    std::int64_t closingSinceMs = 0;  // 0: not asked to close yet
    std::int64_t natId = 0;
    std::string lanIp;  // what the side announced as its own address on its LAN (private only)
    std::uint16_t lanPort = 0;
    std::shared_ptr<RoomMeter> meter;  // relay channels: the room's, when it has one
  };
  /// A relayed pair, as the network threads see it (under relayMtx_).
  struct RelayEnd {
    Ref partner;
    std::int64_t natId = 0;
    bool toHost = false;   // packs from this side go to the host
    bool backlog = false;  // not read until the partner has drained
    bool paced = false;    // not read until the room's bucket lets more go (resumeAt)
    std::chrono::steady_clock::time_point resumeAt{};
    std::shared_ptr<RoomMeter> meter;  // null: not capped
  };
  struct Event {
    enum class Kind { Open, Data, Closed };
    Event(Kind k, Ref r, std::string d = {}) : kind(k), ref(r), data(std::move(d)) {}
    Kind kind;
    Ref ref;
    std::string ip;
    std::uint16_t port = 0;
    std::string data;
  };
  struct Listener {
    std::string address;
    std::unique_ptr<net::TcpPackServer> tcp;
    std::unique_ptr<net::ArqServer> arq;
  };

  /// False when the queue is full (the caller drops the channel).
  bool post(Event event);
  void work(std::stop_token stop);
  void opened(const Event& event);
  void received(const Event& event);
  void closed(const Ref& ref);
  void authenticate(Channel& channel, const std::string& body);
  void refuse(Channel& channel, const std::string& keyNumber, const std::string& msg);
  void pair(Channel& a, Channel& b, const Visit& visit);
  void sweep();
  bool send(const Ref& ref, const std::string& body);
  /// A pack on a relayed channel goes to its partner; false when the channel is not relayed.
  bool forward(const Ref& from, std::string_view body);
  void relayPair(Channel& a, Channel& b, const Visit& visit);
  void relayUnlink(const Ref& ref);
  void relaySweep();
  /// Resumes the ends whose pacing is over; sets paceWake_.
  void relayPace();
  void close(const Ref& ref, bool graceful);
  /// A relayed channel is done: marked so, then closed (graceful: after what it was sent).
  void endRelayed(const Ref& ref, bool graceful);

  VisitTable& visits_;
  EdgeOptions options_;
  net::IoPool pool_{1};
  std::vector<Listener> listeners_;  // fixed after start

  std::mutex queueMtx_;
  std::condition_variable_any queueCv_;
  std::deque<Event> queue_;
  std::size_t queuedBytes_ = 0;
  // The earliest end of a relay side's pacing (under queueMtx_, set under relayMtx_ too): the
  // worker wakes for it, well before its sweep.
  std::chrono::steady_clock::time_point paceWake_ = std::chrono::steady_clock::time_point::max();

  // Owned by the worker thread:
  std::map<Ref, Channel> channels_;
  P2pWaiting<Ref> waiting_;
  std::map<std::string, std::size_t> perSource_;
  std::int64_t lastSweepMs_ = 0;
  // Everything the edge seals, under whichever visit key, counts through one range of IVs that
  // neither visitor nor host uses, so none repeats under a key while the visits live.
  crypto::NonceSequence ivs_{proto::kEdgeIvs.first, proto::kEdgeIvs.end};

  std::mutex relayMtx_;
  std::map<Ref, RelayEnd> relays_;
  std::map<std::int64_t, std::pair<std::uint64_t, std::uint64_t>> relayed_;  // natId: to host, to visitor

  std::jthread worker_;
};

}  // namespace kx::service
