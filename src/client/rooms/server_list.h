#pragma once
// 其他程序集.解析服务器列表: the server store, the best TCP and UDP servers and the rows of the
// server choice popup from one get_server_info text.
#include "client/app/choice_popup_model.h"
#include "client/rooms/stores.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kNoServers = "没有可用节点";

/// What the parse reads from the room editor and the plan.
struct ServerListInput {
  /// Rows may be added: the editor is open on 公网设置 and the popup list was empty at the start.
  bool addRows = false;
  /// The editor is open on 公网设置 (sorting and sizing the popup).
  bool editorOnPublicSettings = false;
  std::string protocol = "TCP";  ///< the editor's protocol
  std::string publicType = "1";  ///< "1" 单点链路, "2" 聚合链路
  std::string planName;          ///< the plan label of the main window
};

struct ServerListResult {
  std::vector<ChoiceRow> rows;  ///< sorted by latency when the editor is on 公网设置
  bool showRows = false;        ///< the popup should be refreshed (editor on 公网设置)
  int height = 150;             ///< 58, 98, 140, 180, 228; 150 without rows
  std::string status;           ///< "没有可用节点" without rows
  std::string bestTcp, bestUdp;
};

/// Latency test kind 0 with 100 ms: milliseconds as text or "-1".
using ServerProber = std::function<std::string(const std::string& host, int port)>;

/// Parses, stores every server and the best servers, and builds the rows.
ServerListResult parseServerList(RoomStores& stores, std::string_view text, const ServerListInput& input,
                                 const ServerProber& probe);

/// The server list's own height table: 1-4 rows 58/98/140/180, 5 or more 228, none 150.
int serverPopupHeight(std::size_t rows);

/// Whether a server's need_group lets the plan use it (empty = every plan).
bool planAllowed(std::string_view needGroup, std::string_view planName);

}  // namespace kx::client
