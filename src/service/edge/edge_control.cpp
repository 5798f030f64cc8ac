/*
 * Carries rooms and traffic reports as JSON between a terminal and an edge process, and runs the
 * edge's side of that exchange. The agent connects on its own io_context thread, and a closed or
 * failed link leads through a backoff timer to another attempt. An edge_config message has to come
 * first, because it creates the relay that the later room messages act on and the periodic report
 * reads. The link and the relay are shared with calling threads under mtx_, which is released
 * before calling into either, since their callbacks may take it again.
 */
#include "service/edge/edge_control.h"
#include "core/text/text.h"

#include "core/codec/codec.h"
#include "core/proto/tunnel_auth.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kx::service {

using json::Json;
using json::str;

namespace {

// Used both to build and to recognise an edge's name, so the two directions cannot drift apart.
constexpr std::string_view kNamePrefix = "edge-";
// Goes into the derivation of the link key. Both ends must use the same text, or their keys differ
// and no edge can link.
constexpr std::string_view kControlContext = "kavrix edge control 1";
// Bounds what one room message can make the reader store; a room listing more edges is refused
// whole, not cut short.
constexpr std::size_t kMaxEdgesPerRoom = 64;
// A report goes in pieces well inside one Control frame.
constexpr std::size_t kReportPiece = 12 * 1024;


// True for 1 to max visible ASCII characters. Space, control characters and bytes from 0x80 up
// fail, whether char is signed or not.
bool printable(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// Numbers and flags travel as strings, which is how relayRoomFromJson reads them. Secret, link key
// and console token are left out when unset, and the reader tells their absence from a bad value.
Json relayRoomToJson(const RelayRoom& r) {
  Json o = Json::object();
  o["nat_id"] = std::to_string(r.natId);
  o["sn"] = r.sn;
  o["protocol"] = r.protocol;
  o["target"] = r.target;
  o["proxy_version"] = std::to_string(r.proxyVersion);
  o["encrypt"] = r.encrypt ? "1" : "0";
  o["compress"] = r.compress ? "1" : "0";
  std::string edges;
  // Gives "3@a|5@b" for edges 3 and 5 at addresses a and b; no edges give an empty string.
  for (const auto& [id, address] : r.edges) {
    if (!edges.empty()) edges += "|";
    edges += id + "@" + address;
  }
  o["edges"] = edges;
  if (!r.secret.empty()) o["secret"] = r.secret;
  if (r.linkKey) o["link_key"] = codec::hexEncode(std::string_view(reinterpret_cast<const char*>(r.linkKey->data()), r.linkKey->size()));
  o["policy"] = toJson(r.policy);
  if (!r.consoleToken.empty()) {
    o["console_token"] = r.consoleToken;
    o["console_expiry"] = std::to_string(r.consoleExpiry);
  }
  o["rate"] = std::to_string(r.rate.bytesPerSecond);
  o["rate_adaptive"] = r.rate.adaptive ? "1" : "0";
  o["rate_pool"] = r.rate.pool;
  o["rate_pool_bytes"] = std::to_string(r.rate.poolBytesPerSecond);
  return o;
}

// All or nothing: one member out of bounds refuses the room, so a caller never gets one that is
// partly filled. The limits here are the ones the rest of the edge can count on.
std::optional<RelayRoom> relayRoomFromJson(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  RelayRoom r;
  // Room ids run from 1 to 4294967295, with 0 refused, and fit the signed 64-bit field without
  // loss.
  const auto natId = text::parseUnsigned(str(m, "nat_id"), 0xFFFFFFFFu);
  const auto proxy = text::parseUnsigned(str(m, "proxy_version"), 2);
  if (!natId || *natId == 0 || !proxy) return std::nullopt;
  r.natId = static_cast<std::int64_t>(*natId);
  r.proxyVersion = static_cast<std::uint8_t>(*proxy);
  r.sn = str(m, "sn");
  r.protocol = str(m, "protocol");
  r.target = str(m, "target");
  if (!printable(r.sn, relay::kMaxDeviceName) || !printable(r.target, 253)) return std::nullopt;
  if (r.protocol != "TCP" && r.protocol != "UDP" && r.protocol != "HTTP" && r.protocol != "HTTPS") return std::nullopt;
  const std::string encrypt = str(m, "encrypt"), compress = str(m, "compress");
  if ((encrypt != "0" && encrypt != "1") || (compress != "0" && compress != "1")) return std::nullopt;
  r.encrypt = encrypt == "1";
  r.compress = compress == "1";
  const std::string edges = str(m, "edges");
  // For "3@a|5@b" the first pass takes 0 to 3 and moves pos to 4, the second takes 4 to 7 and sets
  // pos to 8, past the end. A bar at the very end is accepted, but an empty entry between two bars
  // has no '@' and refuses the room.
  for (std::size_t pos = 0; pos < edges.size();) {
    std::size_t end = edges.find('|', pos);
    if (end == std::string::npos) end = edges.size();
    const std::string_view one(edges.data() + pos, end - pos);
    const auto at = one.find('@');
    if (at == std::string_view::npos || !text::parseUnsigned(one.substr(0, at), 0xFFFFFFFFu) || !printable(one.substr(at + 1), 64) ||
        r.edges.size() >= kMaxEdgesPerRoom)
      return std::nullopt;
    r.edges.emplace_back(std::string(one.substr(0, at)), std::string(one.substr(at + 1)));
    pos = end + 1;
  }
  r.secret = str(m, "secret");
  if (r.secret.size() > 128) return std::nullopt;
  if (m.contains("link_key")) {
    const auto key = codec::hexDecode(str(m, "link_key"));
    // The length must match exactly before the copy below, which writes into a fixed-size array
    // and does no checking of its own.
    if (!key || key->size() != relay::Key{}.size()) return std::nullopt;
    r.linkKey.emplace();
    std::copy(key->begin(), key->end(), r.linkKey->begin());
  }
  // A room needs at least one of the two credentials, a secret or a link key.
  if (r.secret.empty() && !r.linkKey) return std::nullopt;
  // A room without a policy member comes from an edge-less test or an older terminal: it admits
  // as the default policy does.
  if (m.contains("policy")) {
    // A policy that is present but does not read refuses the room; falling back to the default
    // could admit users the owner meant to keep out.
    auto policy = policyFromJson(m.at("policy"));
    if (!policy) return std::nullopt;
    r.policy = std::move(*policy);
  }
  if (m.contains("console_token")) {
    r.consoleToken = str(m, "console_token");
    const auto expiry = text::parseUnsigned(str(m, "console_expiry"), INT64_MAX);
    if (!printable(r.consoleToken, 128) || !expiry) return std::nullopt;
    r.consoleExpiry = static_cast<std::int64_t>(*expiry);
  }
  // Without a rate (an older terminal) the room is not capped.
  if (m.contains("rate")) {
    // "rate" stands for the whole group: once it is present, the other three members must read as
    // well. Only the pool id may be empty.
    const auto rate = text::parseUnsigned(str(m, "rate"), UINT32_MAX * 1000ULL);
    const auto pool = text::parseUnsigned(str(m, "rate_pool_bytes"), UINT32_MAX * 1000ULL);
    const std::string adaptive = str(m, "rate_adaptive"), poolId = str(m, "rate_pool");
    if (!rate || !pool || (adaptive != "0" && adaptive != "1") || (!poolId.empty() && !text::parseUnsigned(poolId, 0xFFFFFFFFu)))
      return std::nullopt;
    r.rate = {*rate, adaptive == "1", poolId, *pool};
  }
  return r;
}

// Devices are placed first and rooms only after the last device, so a piece can hold the end of
// one list and the start of the other. Every piece but the first continues the same report, so
// they must be sent in order.
std::vector<Json> edgeReportPieces(const EdgeReport& report) {
  // Every entry is short (device codes are at most 64 characters), so each piece takes some.
  std::vector<std::string> devices;
  // Names the reader would skip are dropped here, which also keeps each entry short enough for an
  // empty piece; an entry that never fitted would keep the loop below going for ever.
  for (const std::string& sn : report.devices)
    if (printable(sn, relay::kMaxDeviceName)) devices.push_back(sn);
  std::vector<std::string> rooms;
  for (const auto& [natId, c] : report.rooms)
    rooms.push_back(std::to_string(natId) + ":" + std::to_string(c.connections) + ":" + std::to_string(c.bytesIn) + ":" +
                    std::to_string(c.bytesOut) + ":" + std::to_string(c.consoleCharged));
  std::vector<Json> pieces;
  std::size_t d = 0, r = 0;
  // Runs at least once, so an edge with no devices and no rooms still sends one piece, marked both
  // first and last, which clears what the receiver held.
  do {
    std::string deviceText, roomText;
    // The 1 is for the separator. With 64-character names a piece takes 189 devices: the last one
    // brings 12220 + 64 + 1 = 12285, under 12288, and another would pass it.
    auto fits = [&](const std::string& next) { return deviceText.size() + roomText.size() + next.size() + 1 < kReportPiece; };
    while (d < devices.size() && fits(devices[d]))
      deviceText += (deviceText.empty() ? "" : "|") + devices[d++];
    while (d == devices.size() && r < rooms.size() && fits(rooms[r]))
      roomText += (roomText.empty() ? "" : "|") + rooms[r++];
    Json piece = Json::object();
    piece["type"] = "report";
    piece["first"] = pieces.empty() ? "1" : "0";
    piece["epoch"] = report.epoch;
    piece["last"] = d == devices.size() && r == rooms.size() ? "1" : "0";
    piece["devices"] = deviceText;
    piece["rooms"] = roomText;
    pieces.push_back(std::move(piece));
  } while (d < devices.size() || r < rooms.size());
  return pieces;
}

// The caller keeps one EdgeReport across calls: a first piece empties it and the later ones add to
// it.
bool readEdgeReportPiece(const Json& piece, EdgeReport& into, std::size_t maxEntries) {
  const bool first = str(piece, "first") == "1";
  if (first) {
    into = {};
    // An epoch that is not printable or is over 64 characters leaves the field empty, and the rest
    // of the piece is still read.
    if (const std::string epoch = str(piece, "epoch"); printable(epoch, 64)) into.epoch = epoch;
  }
  // Calls f for each non-empty entry between bars; empty ones are passed over, so an empty list
  // calls nothing.
  auto each = [](const std::string& text, auto f) {
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('|', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) f(std::string_view(text).substr(pos, end - pos));
      pos = end + 1;
    }
  };
  each(str(piece, "devices"), [&](std::string_view sn) {
    if (into.devices.size() < maxEntries && printable(sn, relay::kMaxDeviceName)) into.devices.emplace_back(sn);
  });
  each(str(piece, "rooms"), [&](std::string_view one) {
    // nat_id:connections:bytes in:bytes out[:console bytes charged]
    std::uint64_t v[5] = {};
    std::size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
      // With four fields such as "7:2:100:200", the fourth ends at the end of the text and pos
      // goes one past it, so the charge stays 0.
      if (i == 4 && pos > one.size()) break;  // from an edge that charges no console logs
      std::size_t end = one.find(':', pos);
      if (end == std::string_view::npos) end = one.size();
      // The first three fields must each be followed by a colon, and a fifth must be the last. An
      // entry with too few or too many fields is skipped alone, without harm to its neighbours.
      if (i < 3 && end == one.size()) return;
      if (i == 4 && end != one.size()) return;
      const auto n = text::parseUnsigned(one.substr(pos, end - pos), i == 0 ? 0xFFFFFFFFu : UINT64_MAX);
      if (!n) return;
      v[i] = *n;
      pos = end + 1;
    }
    // A room already in the map is updated even when the map is full; only new rooms count against
    // the limit. If a room is named twice, the later entry wins.
    if (into.rooms.size() < maxEntries || into.rooms.count(static_cast<std::int64_t>(v[0])))
      into.rooms[static_cast<std::int64_t>(v[0])] = {v[1], v[2], v[3], 0, v[4]};
  });
  return first;
}

std::string edgeControlName(std::string_view serverId) { return std::string(kNamePrefix) + std::string(serverId); }

// Undoes edgeControlName, accepting just one spelling for each id: "edge-7" gives "7", while
// "edge-07" and "edge-0" give nothing, so two names cannot mean the same server. Ten digits are
// enough for 4294967295.
std::string edgeControlServerId(std::string_view name) {
  if (!name.starts_with(kNamePrefix)) return {};
  const std::string_view id = name.substr(kNamePrefix.size());
  if (id.size() > 10 || !text::parseUnsigned(id, 0xFFFFFFFFu) || id.front() == '0') return {};
  return std::string(id);
}

// The id takes part in the key, so edges given the same secret would still have different keys.
// Both ends must pass the id as the same text.
relay::Key edgeControlKey(std::string_view secret, std::string_view serverId) {
  return proto::contextKey(kControlContext, secret, serverId);
}

std::optional<EdgeAgentSettings> loadEdgeSettings(const std::string& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "无法读取边缘配置文件 " + file;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  // Text that is not a JSON object leaves the settings at their defaults, so it ends in the same
  // error as a file with members missing.
  const auto j = json::parse(text.str());
  EdgeAgentSettings s;
  if (j && j->is_object()) {
    s.terminalHost = str(*j, "terminal_host");
    s.serverId = str(*j, "server_id");
    s.address = str(*j, "address");
    s.secret = str(*j, "secret");
    if (const auto port = text::parseUnsigned(str(*j, "edge_link_port"), 65535)) s.terminalPort = static_cast<std::uint16_t>(*port);
  }
  // The id is turned into a name and back so that it meets the very rule applied to names on the
  // link. A port that did not read is still 0 here and fails too.
  if (s.terminalHost.empty() || s.terminalPort == 0 || edgeControlServerId(edgeControlName(s.serverId)).empty() ||
      s.address.empty() || s.secret.size() != 64) {
    error = "边缘配置文件 " + file + " 不完整或已损坏，请用 kavrix-service admin edge add 重新生成";
    return std::nullopt;
  }
  return s;
}

// ---- the edge process ----

EdgeAgent::EdgeAgent(EdgeAgentSettings settings)
    : s_(std::move(settings)), retryTimer_(io_), reportTimer_(io_), backoff_(s_.backoff) {}

// The thread must be joined before the members its handlers use go away; destroying a joinable
// std::thread would also end the process.
EdgeAgent::~EdgeAgent() { stop(); }

// Returns at once; connecting happens on the new thread, and failures there show up as retries,
// not to the caller. A second call while running does nothing.
void EdgeAgent::start() {
  if (thread_.joinable()) return;
  asio::post(io_, [this] { connect(); });
  thread_ = std::thread([this] {
    // Keeps run() from returning in moments when no timer or socket operation is pending;
    // io_.stop() is what ends it.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

// Blocks until the thread has ended, so it must not be called from a handler on that thread, which
// would be joining itself.
void EdgeAgent::stop() {
  if (!thread_.joinable()) return;
  std::shared_ptr<relay::MuxLink> link;
  {
    std::lock_guard lk(mtx_);
    // Set before the link is closed, so the retry that follows from onClose finds it and does not
    // connect again.
    stopping_ = true;
    link = link_;
  }
  if (link) link->close("edge stopping");
  // Give the Close a moment to leave before the loop ends.
  for (int i = 0; i < 25; ++i) {
    {
      std::lock_guard lk(mtx_);
      if (!link_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  asio::post(io_, [this] {
    retryTimer_.cancel();
    reportTimer_.cancel();
  });
  io_.stop();
  thread_.join();
  std::unique_ptr<RelayServer> relay;
  {
    std::lock_guard lk(mtx_);
    // Taken out under the lock but stopped after it is released, because the relay's blacklist
    // callback locks mtx_ as well.
    relay = std::move(relay_);
    link_.reset();
  }
  if (relay) relay->stop();
}

bool EdgeAgent::linked() {
  std::lock_guard lk(mtx_);
  return up_;
}

// The pointer is borrowed. It dies when stop runs or when a configuration with different options
// replaces the relay, so callers should not keep it.
RelayServer* EdgeAgent::relay() {
  std::lock_guard lk(mtx_);
  return relay_.get();
}

// One attempt: resolve, connect, then hand the socket to a MuxLink. The handlers share ownership
// of socket, resolver and timer, which keeps them alive after this returns.
void EdgeAgent::connect() {
  {
    std::lock_guard lk(mtx_);
    if (stopping_) return;
  }
  auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(io_);
  // One limit of 10 seconds covers resolving and connecting together; it is cancelled once the TCP
  // connection stands, so it does not cover the link's own handshake.
  auto deadline = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(10));
  // Only aborts what is pending. The resolve or connect handler then gets an error and does the
  // retry, so a timeout does not schedule two.
  deadline->async_wait([socket, resolver](std::error_code ec) {
    if (ec) return;
    resolver->cancel();
    std::error_code ignored;
    socket->close(ignored);
  });
  resolver->async_resolve(
      s_.terminalHost, std::to_string(s_.terminalPort),
      [this, socket, resolver, deadline](std::error_code ec, asio::ip::tcp::resolver::results_type results) {
        if (ec) {
          deadline->cancel();
          std::fprintf(stderr, "无法解析终端服务地址 %s：%s\n", s_.terminalHost.c_str(), ec.message().c_str());
          retry({});
          return;
        }
        asio::async_connect(*socket, results, [this, socket, deadline](std::error_code ec, const auto&) {
          deadline->cancel();
          if (ec) {
            retry({});
            return;
          }
          relay::MuxLink::Events ev;
          ev.onUp = [this](const std::string&) {
            std::lock_guard lk(mtx_);
            up_ = true;
            std::fprintf(stderr, "已连接终端服务 %s:%u\n", s_.terminalHost.c_str(), s_.terminalPort);
          };
          // This link carries control messages only, so any stream the other side opens is
          // refused.
          ev.onOpen = [this](relay::StreamId id, const relay::OpenInfo&) {
            std::shared_ptr<relay::MuxLink> link;
            {
              std::lock_guard lk(mtx_);
              link = link_;
            }
            if (link) link->refuse(id, "control link");
          };
          ev.onControl = [this](const Json& m) { onControl(m); };
          auto upSince = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
          // Clears the state first, so that linked() and the senders see no link while the next
          // attempt is waited for.
          ev.onClose = [this, upSince](std::string_view reason) {
            bool wasUp = false;
            {
              std::lock_guard lk(mtx_);
              wasUp = up_;
              up_ = false;
              link_.reset();
            }
            std::fprintf(stderr, "与终端服务的连接已断开：%.*s\n", static_cast<int>(std::min<std::size_t>(reason.size(), 200)),
                         reason.data());
            // Posted, so the retry runs as a handler of its own and not inside the link's
            // callback. A link that closed before onUp reports 0 ms, the same as a failed connect.
            asio::post(io_, [this, wasUp, upSince] {
              retry(wasUp ? std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *upSince)
                          : std::chrono::milliseconds(0));
            });
          };
          auto link = relay::MuxLink::connect(std::move(*socket), edgeControlName(s_.serverId),
                                              edgeControlKey(s_.secret, s_.serverId), std::move(ev));
          {
            std::lock_guard lk(mtx_);
            if (stopping_) return;
            // Stored before start(), since the callbacks look the link up in link_ and would find
            // nothing if a message came first.
            link_ = link;
          }
          link->start();
        });
      });
}

// upFor is how long the ended link lasted, or zero when none came up; only a positive time is
// passed to linkEnded, so failed attempts in a row just take the next delay.
void EdgeAgent::retry(std::chrono::milliseconds upFor) {
  {
    std::lock_guard lk(mtx_);
    if (stopping_) return;
  }
  // Relaying goes on meanwhile: the rooms stay as the terminal last said until it says again.
  if (upFor.count() > 0) backoff_.linkEnded(upFor);
  retryTimer_.expires_after(backoff_.next());
  retryTimer_.async_wait([this](std::error_code ec) {
    if (!ec) connect();
  });
}

// Builds the options from the message, with defaults for what does not read, and replaces the
// relay only if they changed. Rooms of a replaced relay are not carried over here; they have to be
// sent again.
void EdgeAgent::configure(const Json& m) {
  RelayOptions o;
  auto port = [&](const char* key, std::uint16_t fallback) {
    const auto v = text::parseUnsigned(str(m, key), 65535);
    return v ? static_cast<std::uint16_t>(*v) : fallback;
  };
  o.tunnelPort = port("tunnel_port", o.tunnelPort);
  o.httpPort = port("http_relay_port", o.httpPort);
  o.httpsPort = port("https_relay_port", o.httpsPort);
  // Zero is turned down along with unreadable values, leaving the default idle time in force.
  if (const auto v = text::parseUnsigned(str(m, "udp_idle_seconds"), 86400); v && *v > 0) o.udpIdle = std::chrono::seconds(*v);
  if (const auto v = text::parseUnsigned(str(m, "hello_timeout_seconds"), 3600); v && *v > 0) o.helloLimit = std::chrono::seconds(*v);
  o.consolePort = port("console_port", 0);
  // The terminal stores what the owner blacklists from this edge's console.
  o.onConsoleBlack = [this](std::int64_t natId, const std::string& address) {
    std::shared_ptr<relay::MuxLink> link;
    {
      std::lock_guard lk(mtx_);
      link = link_;
    }
    if (link) link->sendControl(Json{{"type", "console_black"}, {"nat_id", std::to_string(natId)}, {"address", address}});
  };
  std::unique_ptr<RelayServer> old;
  {
    std::lock_guard lk(mtx_);
    // The terminal may send the same configuration after each reconnect; keeping the relay then
    // spares its rooms and live connections. A new option must be compared here too, or changing
    // it alone would have no effect. The callback needs no comparing, as it captures only this
    // agent.
    const bool same = relay_ && o.tunnelPort == relayOptions_.tunnelPort && o.httpPort == relayOptions_.httpPort &&
                      o.httpsPort == relayOptions_.httpsPort && o.udpIdle == relayOptions_.udpIdle &&
                      o.helloLimit == relayOptions_.helloLimit && o.consolePort == relayOptions_.consolePort;
    if (same) return;
    old = std::move(relay_);
  }
  // The old relay stops before the new one starts, since both may want the same ports. Meanwhile
  // relay_ is null, and the lock is free for callbacks.
  if (old) old->stop();
  auto relay = std::make_unique<RelayServer>(o);
  relay->start({{s_.serverId, s_.address}});
  std::lock_guard lk(mtx_);
  relayOptions_ = o;
  relay_ = std::move(relay);
}

// syncing_ and synced_ are touched in this method alone, which is why they go without mtx_.
void EdgeAgent::onControl(const Json& m) {
  const std::string type = str(m, "type");
  if (type == "edge_config") {
    configure(m);
    // Sends the first report without waiting a full interval and sets the timer for those after
    // it.
    asio::post(io_, [this] { report(); });
    return;
  }
  RelayServer* relay = nullptr;
  std::shared_ptr<relay::MuxLink> link;
  {
    std::lock_guard lk(mtx_);
    relay = relay_.get();
    link = link_;
  }
  if (!relay || !link) return;  // nothing before the configuration
  // Starts a full list of rooms. Clearing the set drops what an earlier list left behind if its
  // link broke before rooms_end.
  if (type == "rooms_begin") {
    syncing_ = true;
    synced_.clear();
  } else if (type == "room") {
    auto room = relayRoomFromJson(m);
    Json answer = Json::object();
    answer["type"] = "room_result";
    // Echoed from the request, so the terminal can match the answer to the room it sent, even when
    // the room did not read.
    answer["seq"] = str(m, "seq");
    answer["nat_id"] = str(m, "nat_id");
    if (!room) {
      answer["msg"] = "房间信息无效";
    } else {
      // Only this edge's own address is served here, whatever else the room lists.
      room->edges.erase(std::remove_if(room->edges.begin(), room->edges.end(),
                                       [&](const auto& e) { return e.first != s_.serverId; }),
                        room->edges.end());
      // A room that lists no entry for this edge is still served here, under the edge's own
      // configured address.
      if (room->edges.empty()) room->edges.emplace_back(s_.serverId, s_.address);
      for (auto& e : room->edges) e.second = s_.address;
      if (syncing_) synced_.insert(room->natId);
      answer["msg"] = str(m, "restart") == "1" ? relay->restartRoom(*room) : relay->openRoom(*room);
    }
    link->sendControl(answer);
  } else if (type == "rooms_end") {
    // With rooms 1, 2 and 3 open and a list naming 1 and 3, room 2 is closed. A room that did not
    // read was not noted, so it is closed as well; a rooms_end with no rooms_begin closes nothing.
    if (syncing_)
      for (const std::int64_t natId : relay->openRooms())
        if (!synced_.count(natId)) relay->closeRoom(natId);
    syncing_ = false;
    synced_.clear();
  } else if (type == "room_close") {
    if (const auto natId = text::parseUnsigned(str(m, "nat_id"), 0xFFFFFFFFu)) relay->closeRoom(static_cast<std::int64_t>(*natId));
  } else if (type == "drop_device") {
    relay->dropDevice(str(m, "sn"));
  }
}

// Without a relay or a live link nothing is sent, but the timer is set again all the same, so
// reporting resumes by itself after a reconnect.
void EdgeAgent::report() {
  RelayServer* relay = nullptr;
  std::shared_ptr<relay::MuxLink> link;
  {
    std::lock_guard lk(mtx_);
    relay = relay_.get();
    link = link_;
  }
  if (relay && link && link->isUp()) {
    EdgeReport report;
    report.devices = relay->linkedDevices();
    // Closed rooms too: what they moved since the last report is counted all the same.
    report.rooms = relay->allCounters();
    report.epoch = relay->epoch();
    // After a failed send the remaining pieces are dropped; the counters are running totals, so
    // the next report makes up for it.
    for (const Json& piece : edgeReportPieces(report))
      if (!link->sendControl(piece)) break;
  }
  // Setting a new expiry cancels a wait still pending, whose handler then gets an error and does
  // nothing. A report triggered by a new configuration thus moves the schedule instead of adding a
  // second one.
  reportTimer_.expires_after(s_.reportEvery);
  reportTimer_.async_wait([this](std::error_code ec) {
    if (!ec) report();
  });
}

}  // namespace kx::service
