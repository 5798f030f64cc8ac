/*
 * Lists the local programs that own listening TCP ports or UDP endpoints and hands a chosen
 * address and port to a callback. open() starts one worker that reads the socket table and
 * publishes rows into view_ one at a time, so the page can show them while the fill goes on.
 * filling_ admits a single fill from open() until the worker's last step; threadMtx_ guards the
 * thread object and handlersMtx_ the callbacks.
 */
#include "client/rooms/process_picker.h"

#include "client/app/thread_name.h"
#include "core/codec/codec.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace kx::client {

namespace {

bool isUdp(std::string_view protocol) {
  // The casts matter: std::toupper is undefined for a negative char, which a non-ASCII byte can
  // be.
  return protocol.size() == 3 && std::toupper(static_cast<unsigned char>(protocol[0])) == 'U' &&
         std::toupper(static_cast<unsigned char>(protocol[1])) == 'D' &&
         std::toupper(static_cast<unsigned char>(protocol[2])) == 'P';
}

// Used so that ports sort by value: as text "443" would come before "80". Reading stops at the
// first non-digit, and an empty string gives 0.
long portNumber(const std::string& port) {
  long v = 0;
  for (char c : port) {
    // The bound is tested before multiplying, so v never passes 10,000,009 and cannot overflow
    // even a 32-bit long.
    if (c < '0' || c > '9' || v > 1'000'000) return v;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string tcpStateName(int state) {
  switch (state) {
    case 1: return "已关闭";
    case 2: return "正在监听";
    case 3: return "同步发送";
    case 4: return "同步接收";
    case 5: return "已建立";
    case 6: return "FIN_WAIT1";
    case 7: return "FIN_WAIT2";
    case 8: return "关闭等待";
    case 9: return "正在关闭";
    case 10: return "最后确认";
    case 11: return "延时等待";
    case 12: return "删除";
    default: return std::to_string(state);
  }
}

int pickerNameKey(std::string_view name) {
  if (name.empty()) return 0;
  // The key is the first byte of the name's GBK form, as the list always sorted it.
  size_t len = 1;
  while (len < name.size() && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) ++len;
  // Only the first whole UTF-8 character is converted, since a cut sequence would not be valid
  // input.
  const std::string gbk = codec::utf8ToGbk(name.substr(0, len));
  const unsigned char first = gbk.empty() ? static_cast<unsigned char>(name[0]) : static_cast<unsigned char>(gbk[0]);
  // ASCII letters give negative keys: "chrome" and "Code" both start with C, 67 - 96 = -29. Only
  // the order of the keys matters.
  return std::toupper(first) - 96;
}

ProcessPicker::ProcessPicker(platform::Platform& platform) : platform_(platform) {}

ProcessPicker::~ProcessPicker() {
  // The mutex is held during the join, which works because fill itself does not take threadMtx_.
  std::lock_guard lock(threadMtx_);
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void ProcessPicker::setOnChoose(ChooseHandler h) {
  std::lock_guard lock(handlersMtx_);
  onChoose_ = std::move(h);
}

void ProcessPicker::setOnCaption(CaptionHandler h) {
  std::lock_guard lock(handlersMtx_);
  onCaption_ = std::move(h);
}

// Called from the opening thread and from the worker, so the handler is copied under the lock and
// run outside it.
void ProcessPicker::caption(std::string_view text) {
  CaptionHandler h;
  {
    std::lock_guard lock(handlersMtx_);
    h = onCaption_;
  }
  if (h) h(std::string(text));
}

bool ProcessPicker::open(const std::string& protocol) {
  // The exchange both tests and claims the flag, so of two simultaneous calls only one goes on.
  // After close() this still refuses until the stopped worker has finished.
  if (filling_.exchange(true)) return false;
  std::lock_guard lock(threadMtx_);
  if (worker_.joinable()) worker_.join();  // the last fill has ended (filling_ was false)
  // Set before the worker starts; otherwise a very short fill could restore the idle caption first
  // and leave the busy one standing.
  caption(kPickerBusyCaption);
  view_.update([&](ProcessPickerView& v) {
    v.visible = true;
    v.protocol = protocol;
    v.title = "选择本机进程，" + protocol + " 协议";
    v.loading = true;
    v.rows.clear();
  });
  const bool tcp = !isUdp(protocol);
  worker_ = std::jthread([this, tcp](std::stop_token st) { fill(tcp, st); });
  return true;
}

// Hides the page at once and only asks the worker to stop, without waiting for it.
void ProcessPicker::close() {
  view_.update([](ProcessPickerView& v) { v.visible = false; });
  std::lock_guard lock(threadMtx_);
  if (worker_.joinable()) worker_.request_stop();
}

void ProcessPicker::waitIdle() {
  std::lock_guard lock(threadMtx_);
  // The id check keeps the worker from joining itself, which std::jthread reports as an error.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ProcessPicker::fill(bool tcp, std::stop_token stop) {
  nameThisThread("kx-picker");
  const std::vector<platform::SocketRow> table = tcp ? platform_.tcpTable() : platform_.udpTable();
  std::map<long, std::string> names;  // one look-up per process
  for (const auto& row : table) {
    if (stop.stop_requested()) break;
    // Only TCP rows are filtered by state, because UDP sockets have no listening state.
    if (tcp && row.state != platform::kTcpListen) continue;
    if (row.port == 0 || row.pid <= 0) continue;
    auto it = names.find(row.pid);
    if (it == names.end()) it = names.emplace(row.pid, platform_.processName(row.pid)).first;
    // Empty names are cached in names as well, so a process without one is looked up once and all
    // its rows are skipped.
    if (it->second.empty()) continue;
    const std::string port = std::to_string(row.port);
    std::string ip = row.addressText();
    if (ip == "0.0.0.0") ip = "127.0.0.1";
    view_.update([&](ProcessPickerView& v) {
      // The first table row with a port wins: if two processes hold 8080, only the first is
      // listed.
      const bool seen = std::any_of(v.rows.begin(), v.rows.end(), [&](const PickerRow& r) { return r.port == port; });
      if (!seen) v.rows.push_back({it->second, ip, port, pickerNameKey(it->second)});
    });
  }
  // A stopped fill comes through here too, so the caption, the count and the loading flag are
  // settled for the rows found so far.
  caption(kPickerIdleCaption);
  view_.update([](ProcessPickerView& v) {
    v.title += "，" + std::to_string(v.rows.size()) + " 个";
    std::stable_sort(v.rows.begin(), v.rows.end(),
                     [](const PickerRow& a, const PickerRow& b) { return portNumber(a.port) < portNumber(b.port); });
    v.loading = false;
  });
  // Must stay last: once it is false, open() may reset the view for the next fill, and the steps
  // above would then alter the new one.
  filling_ = false;
}

void ProcessPicker::sortByName() {
  view_.update([](ProcessPickerView& v) {
    // The sort is stable and the key covers only the first character, so names with the same
    // initial keep their earlier order, such as by port.
    std::stable_sort(v.rows.begin(), v.rows.end(),
                     [](const PickerRow& a, const PickerRow& b) { return a.nameKey < b.nameKey; });
  });
}

void ProcessPicker::sortByPort() {
  view_.update([](ProcessPickerView& v) {
    std::stable_sort(v.rows.begin(), v.rows.end(),
                     [](const PickerRow& a, const PickerRow& b) { return portNumber(a.port) < portNumber(b.port); });
  });
}

void ProcessPicker::choose(int index) {
  // The index is resolved against one snapshot, so a sort or a new row during the call cannot swap
  // the row that is handed over.
  const ProcessPickerView v = view_.get();
  if (index < 0 || static_cast<size_t>(index) >= v.rows.size()) return;
  const PickerRow row = v.rows[static_cast<size_t>(index)];
  ChooseHandler h;
  {
    std::lock_guard lock(handlersMtx_);
    h = onChoose_;
  }
  if (h) h(row.ip, row.port);
  close();
}

}  // namespace kx::client
