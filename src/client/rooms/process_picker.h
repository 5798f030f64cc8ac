#pragma once
// 进程程序集: the room editor's "选择本机进程" page. Lists the programs listening on this
// machine (TCP listeners, or UDP endpoints) with their address and port; choosing a row hands
// the address and port to the editor.
#include "client/app/state.h"
#include "platform/platform.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::client {

inline constexpr std::string_view kPickerIdleCaption = "选择本机进程";
inline constexpr std::string_view kPickerBusyCaption = "获取进程中...";
inline constexpr std::string_view kPickerLoading = "获取中";

/// One list row, one per distinct local port.
struct PickerRow {
  std::string name;  ///< column 0: process name
  std::string ip;    ///< column 1: dotted address, "127.0.0.1" for "0.0.0.0"
  std::string port;  ///< column 2: decimal port
  int nameKey = 0;   ///< column 3: code of the upper-cased first character of the name, minus 96
  bool operator==(const PickerRow&) const = default;
};

struct ProcessPickerView {
  bool visible = false;
  std::string protocol;  ///< the editor's protocol the page was opened for
  std::string title;     ///< "选择本机进程，" + protocol + " 协议" (+ "，" + N + " 个" once filled)
  bool loading = false;  ///< "获取中" shown
  std::vector<PickerRow> rows;
  bool operator==(const ProcessPickerView&) const = default;
};

/// 进程程序集.进程_端口取状态: the name of a MIB TCP state number (1 "已关闭" … 12 "删除"); any
/// other number as its decimal text.
std::string tcpStateName(int state);

/// Column 3 of a row: the upper-cased first character's code minus 96 (0 for an empty name).
int pickerNameKey(std::string_view name);

class ProcessPicker {
public:
  /// (ip, port) of the chosen row.
  using ChooseHandler = std::function<void(const std::string& ip, const std::string& port)>;
  /// The editor's button caption: kPickerBusyCaption while filling, kPickerIdleCaption after.
  using CaptionHandler = std::function<void(const std::string& caption)>;

  /// platform must outlive this object.
  explicit ProcessPicker(platform::Platform& platform);
  ~ProcessPicker();  ///< stops and joins a running fill
  ProcessPicker(const ProcessPicker&) = delete;
  ProcessPicker& operator=(const ProcessPicker&) = delete;

  StateCell<ProcessPickerView>& view() { return view_; }
  void setOnChoose(ChooseHandler h);
  void setOnCaption(CaptionHandler h);

  /// Opening the page: the TCP listener fill (进程程序集.获取TCP进程端口) for "TCP", "HTTP" and
  /// "HTTPS", the UDP fill (进程程序集.获取UDP进程端口) for "UDP", on a thread of its own. False,
  /// with nothing changed, while a fill is still running (the button does not read
  /// "选择本机进程" then).
  bool open(const std::string& protocol);
  /// Hides the page; a running fill stops at its next row.
  void close();
  /// Whether a fill is running.
  bool filling() const { return filling_.load(); }
  /// Blocks until no fill runs (tests, shutdown).
  void waitIdle();

  /// "按名称排序" (column 3) and "按端口排序" (column 2), numeric ascending.
  void sortByName();
  void sortByPort();
  /// A click on row index: hands its address and port to the editor and hides the page. An
  /// index outside the rows does nothing.
  void choose(int index);

private:
  void fill(bool tcp, std::stop_token stop);
  void caption(std::string_view text);

  platform::Platform& platform_;
  StateCell<ProcessPickerView> view_;
  std::mutex handlersMtx_;
  ChooseHandler onChoose_;
  CaptionHandler onCaption_;
  std::mutex threadMtx_;
  std::jthread worker_;
  std::atomic<bool> filling_{false};
};

}  // namespace kx::client
