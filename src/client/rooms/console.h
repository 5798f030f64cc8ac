#pragma once
// 高级控制台: the console page of the more-information window. A hosted room as its edge server
// sees it (figures, the connection log, live connections, visitors joined by P2P), fetched over
// HTTP from the edge's console port by one polling thread per opening. The view's items double
// as requests to that thread: a figure "-", the log box's marker, the connections status
// "信息获取中" and a pending disconnect each ask for one fetch.
#include "client/app/choice_popup_model.h"
#include "client/app/state.h"
#include "client/link/dispatcher.h"
#include "client/rooms/access_lists.h"
#include "client/rooms/rooms_env.h"
#include "client/rooms/stores.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kConsoleTitle = "高级控制台";
inline constexpr std::string_view kConsoleApplying = "申请控制台令牌";
inline constexpr std::string_view kConsoleInitialising = "初始化控制台";
inline constexpr std::string_view kConsoleAddressBad = "连接地址异常";
inline constexpr std::string_view kConsoleFetching = "信息获取中";
inline constexpr std::string_view kConsoleNoConnections = "目前没有在线连接";
inline constexpr std::string_view kConsoleFreePeriod = "近 5 分钟数据，免费获取";
inline constexpr std::string_view kConsoleNoLog = "当前时间段内未产生新日志，可能还没有新的连接加入";
inline constexpr std::string_view kConsoleCostPrefix = "获取云端日志，本次预估扣除流量 ";
inline constexpr std::string_view kConsoleTimeout = "获取控制台数据超时";
inline constexpr std::string_view kConsoleBadData = "数据获取失败，请尝试重新打开高级控制台";
inline constexpr std::string_view kConsoleInfoFailed = "信息获取失败，请尝试重新打开高级控制台";
inline constexpr std::string_view kConsoleLogFailed = "日志获取失败，请尝试重新打开高级控制台";
inline constexpr std::string_view kConsoleConnFailed = "连接获取失败，请尝试重新打开高级控制台";
inline constexpr std::string_view kConsoleDiscFailed = "断开连接失败，请尝试重新打开高级控制台";
inline constexpr std::string_view kConsoleIpCopied = "复制连接 IP 成功";
inline constexpr std::string_view kWhiteListNoBlacklist = "抱歉，房间防火墙模式是白名单，无法实现拉黑功能";
inline constexpr std::string_view kBlackPrefix = "[BLACK]";
inline constexpr int kConsolePort = 1123;
inline constexpr int kConsoleRowsPerPage = 10;

/// One live connection at the edge (a row of the connections page).
struct ConsoleConnection {
  std::string cid;      ///< as the edge sent it
  std::string id;       ///< shown: "0" + cid for 9 or less
  std::string region, ip;
  std::string details;  ///< location, traffic and join time, for the confirmations
  bool suspicious = false;  ///< "可疑" (region "国外"), else "观察"
  bool operator==(const ConsoleConnection&) const = default;
};

/// A visitor joined by P2P (a row of the P2P management page).
struct OnlineP2pRow {
  std::string token, name, netInfo, protocol, flow, ping, onlineTime;
  std::string since;  ///< time since onlineTime, padded days form
  bool operator==(const OnlineP2pRow&) const = default;
};

struct ConsoleView {
  bool visible = false;
  std::string title{kConsoleTitle};
  int page = 1;  ///< 1 health, 2 connections, 3 P2P management
  std::string roomId;  ///< console room id: empty while closed
  std::string address;  ///< host + "，在线"/"，离线", or "连接地址异常"
  std::vector<std::string> addresses;
  std::vector<std::string> logPeriods;
  std::string period{kConsoleFreePeriod};
  std::string status;
  bool statusShown = false;
  std::string connections{"-"}, upSpeed{"-"}, downSpeed{"-"}, flow{"-"}, runTime{"-"};
  std::string startTime;
  std::string log, cost;
  std::string pageIndicator{"1 / 1"};
  std::vector<ConsoleConnection> rows;
  std::string connStatus;
  bool connStatusShown = false;
  std::string disconnect;  ///< pending: a connection ID, or "[BLACK]" + ID
  std::vector<OnlineP2pRow> p2p;
  int p2pSelected = -1;

  bool anyFigurePending() const {
    return connections == "-" || upSpeed == "-" || downSpeed == "-" || flow == "-" || runTime == "-";
  }
  bool operator==(const ConsoleView&) const = default;
};

/// "近 " + minutes + " 分钟，日志获取中": the log box asking for a period's log.
std::string consoleLogMarker(std::string_view minutes);
/// The period chooser's text of the i-th period received (the first is free).
std::string consolePeriodText(std::string_view minutes, bool first);
/// The decimal digits of a text ("近 30 分钟数据，按量计费" -> "30").
std::string digitsOf(std::string_view text);
/// "http://" + resolved host + ":" + port + "/" from a console address; empty when the address is
/// not a tested host.
std::string consoleUrl(std::string_view address, const std::function<std::string(const std::string&)>& resolve,
                       int port = kConsolePort);

class Console {
public:
  /// Posts a request body to the console URL; the reply body, empty on any failure.
  using Post = std::function<std::string(const std::string& url, const std::string& body, std::stop_token stop)>;
  /// Asks an OK / Cancel question ("信息：" on the main window); the answer may come later.
  using Confirm = std::function<void(const std::string& text, std::function<void(bool ok)> answer)>;
  using Clipboard = std::function<void(const std::string& text)>;

  /// Receives the rows of "选择日志周期" and "选择控制台地址".
  Console(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup, AccessLists& lists);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  StateCell<ConsoleView>& view() { return view_; }
  void setPost(Post p);
  void setConfirm(Confirm c);
  void setClipboard(Clipboard c);
  /// The edge's console port (tests serve on their own).
  void setPort(int port) { port_ = port; }
  /// Pause of a polling pass (50 ms).
  void setPassPause(std::chrono::milliseconds p) { passPause_ = p; }

  /// 其他程序集.申请控制台权限令牌: opens the console for a room, applying for a token when the
  /// stored one expires in less than 5 minutes.
  void open(const std::string& natId);
  /// apply_console_token.
  void onApplyToken(const Reply& r);
  /// The close buttons: hides and ends the polling thread.
  void close();
  /// Blocks until no polling thread runs (tests, shutdown).
  void join();

  /// 控制台模块切换: 1 health, 2 connections, 3 P2P management.
  void switchPage(int page);
  void previousPage();
  void nextPage();

  void openPeriodChooser(int x, int y);
  void pickPeriod(const ChoiceRow& row);
  void openAddressChooser(int x, int y);
  void pickAddress(const ChoiceRow& row);

  /// The period of a log the edge offers, as the period chooser picks it; false when not offered.
  bool choosePeriod(const std::string& minute);
  /// Queues a disconnect without asking: a connection ID, or "[BLACK]" + ID (kavrix-cli).
  void requestDisconnect(const std::string& request);

  /// 弹出是否断线信息框 for a row of the page shown.
  void askDisconnect(int row);
  /// 弹出是否断线拉黑信息框: refused in a white-list room before anything is sent.
  void askBlacklist(int row);
  /// Clicking a row's address: copies it with the success notice.
  void copyAddress(int row);

  /// 获取在线P2P列表.
  bool requestP2pList();
  /// get_online_p2p_list.
  void onP2pList(const Reply& r);
  void selectP2p(int row);
  /// "断开" of the P2P page (only with a selected row).
  bool closeP2p();
  /// close_online_p2p.
  void onCloseP2p(const Reply& r);

  /// 其他程序集.数据解析: one reply of the edge's console; with forRoom, a failure closes the
  /// console only while it still shows that room.
  void applyReply(const std::string& text, const std::string& forRoom = {});
  /// The console's address list of a room (latency tests included).
  std::vector<std::string> addressesOf(const std::string& natId);

  /// One console call to url; false when nothing came back (or the URL is empty).
  bool fetchInfo(const std::string& url, std::stop_token stop = {});
  bool fetchLogs(const std::string& url, const std::string& minute, std::stop_token stop = {});
  bool fetchConnections(const std::string& url, const std::string& page, std::stop_token stop = {});
  bool sendDisconnect(const std::string& url, const std::string& conid, std::stop_token stop = {});

private:
  void secondStep(const std::string& natId);
  void poll(const std::string& natId, std::stop_token stop);
  bool call(const std::string& url, const std::string& type, const char* extraKey, const std::string& extraValue,
            std::stop_token stop);
  bool pause(std::stop_token stop);
  void resetHealth(ConsoleView& v) const;
  void failAndClose(const std::string& natId, std::string_view text);
  std::string since(const std::string& dateTime) const;

  RoomsEnv& env_;
  RoomStores& stores_;
  ChoicePopupModel& popup_;
  AccessLists& lists_;
  StateCell<ConsoleView> view_;
  int port_ = kConsolePort;
  std::chrono::milliseconds passPause_{50};
  std::mutex mtx_;  ///< hooks, the pending room and the thread
  Post post_;
  Confirm confirm_;
  Clipboard clipboard_;
  std::string pendingRoom_;  ///< the room whose token was applied for
  struct Poller {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::jthread poller_;
  std::shared_ptr<std::atomic<bool>> pollerDone_;
  std::vector<Poller> retired_;  ///< stopped pollers not yet joined
  std::chrono::steady_clock::time_point lastInfo_{};
};

}  // namespace kx::client
