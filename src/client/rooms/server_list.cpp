/*
 * Turns one server-list text into stored server records, the ids of the quickest single servers
 * for TCP and UDP, and, on request, rows for the server popup. parseServerList goes through the
 * records once: it reads the fields, may build a row, stores the server, then lets it compete for
 * best. A latency measured for a row is reused in that contest. After the loop the winners go to
 * the store, and the rows are sorted and sized if the editor is on the public settings.
 */
#include "client/rooms/server_list.h"

#include <algorithm>
#include <charconv>

namespace kx::client {

namespace {

// Start value of both contests and the mark of a server not yet probed. A failed probe counts as
// 9999, which is lower, so a silent server can still win when nothing faster exists.
constexpr int kNoLatency = 99999;

// The whole string must be a number: "12ms" or an empty text gives the fallback.
int toInt(const std::string& s, int fallback) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && p == s.data() + s.size()) ? v : fallback;
}

/// "-1" (no answer) sorts last as "9999".
std::string latencyText(const ServerProber& probe, const std::string& host, const std::string& port) {
  std::string ms = probe(host, toInt(port, 0));
  return ms == "-1" || ms.empty() ? std::string("9999") : ms;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// An empty plan name is refused explicitly, because an empty needle would be found in every group
// text.
bool planAllowed(std::string_view needGroup, std::string_view planName) {
  return needGroup.empty() || (!planName.empty() && contains(needGroup, planName));
}

int serverPopupHeight(std::size_t rows) {
  switch (rows) {
    case 0: return 150;
    case 1: return 58;
    case 2: return 98;
    case 3: return 140;
    case 4: return 180;
    default: return 228;
  }
}

ServerListResult parseServerList(RoomStores& stores, std::string_view text, const ServerListInput& input,
                                 const ServerProber& probe) {
  ServerListResult out;
  int bestTcp = kNoLatency, bestUdp = kNoLatency;

  for (const auto& o : json::splitRecords(text)) {
    auto s = [&](const char* key) { return json::str(o, key); };
    ServerRecord server;
    server.id = s("server_id");
    server.name = s("server_name");
    server.address = s("server_ip");
    server.port = s("server_port");
    server.protocols = s("protocol");
    server.members = s("multi_id");
    server.portRange = s("port_range");
    server.freeDomain = s("freedomain");
    server.nightFlow = s("night_flow");
    server.dayFlow = s("day_flow");
    const bool up = s("status") == "true" && s("heartbeat_status") == "正常";
    const bool single = server.members.empty();
    const bool allowed = planAllowed(s("need_group"), input.planName);
    std::string latency = std::to_string(kNoLatency);

    // Type "2" takes clusters, any other type takes single servers.
    if (input.addRows && up && contains(server.protocols, input.protocol) &&
        (input.publicType == "2" ? !single : single)) {
      latency = latencyText(probe, server.address, server.port);
      ChoiceRow row;
      row.key = server.id + " " + server.name;
      row.sort = latency;
      if (!single) {
        row.text = server.name + "，延迟 " + latency + " ms，集群 " + std::to_string(server.memberIds().size()) + " 台";
      } else if (allowed) {
        row.text = server.name + "，延迟 " + latency + " ms，总带宽 " + s("mbps") + " Mbps";
      } else {
        row.text = server.name + "，开通其他套餐才能使用";
        // Only the sort key changes, so a locked server lands at the end beside the silent ones.
        row.sort = "9999";
      }
      out.rows.push_back(std::move(row));
    }

    // Stored even when down or barred by the plan, so rooms on it can still show its name and
    // address.
    stores.storeServer(server);

    if (single && up) {
      if (latency == std::to_string(kNoLatency)) latency = latencyText(probe, server.address, server.port);
      const int ms = toInt(latency, kNoLatency);
      // The strict comparison keeps the earlier record on a tie: of 20, 20 and 15 ms the third
      // wins, of 20 and 20 the first.
      if (allowed && ms < bestTcp && contains(server.protocols, "TCP")) {
        bestTcp = ms;
        out.bestTcp = server.id;
      }
      if (allowed && ms < bestUdp && contains(server.protocols, "UDP")) {
        bestUdp = ms;
        out.bestUdp = server.id;
      }
    }
  }
  // Written even when empty, so a pass without a candidate clears the previous winners.
  stores.setBestServers(out.bestTcp, out.bestUdp);

  if (input.editorOnPublicSettings) {
    out.showRows = true;
    // Compared as numbers, since as text "100" would come before "20"; equal latencies stay in
    // list order.
    std::stable_sort(out.rows.begin(), out.rows.end(), [](const ChoiceRow& a, const ChoiceRow& b) {
      return toInt(a.sort, 0) < toInt(b.sort, 0);
    });
    out.height = serverPopupHeight(out.rows.size());
    if (out.rows.empty()) out.status = std::string(kNoServers);
  }
  return out;
}

}  // namespace kx::client
