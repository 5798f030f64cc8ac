/*
 * Turns each get_sn_info reply into rows for whichever view is waiting: an open device popup takes
 * it alone, otherwise the devices page if it shows, then the device store and the main window's
 * labels. The page's edit, remove, kick and copy actions all start from the code of the selected
 * row, and removal and kicking go out only after a confirmed question. Rows and selection live
 * together in page_. The callbacks set from outside are guarded by mtx_, copied under it and
 * called after it is released.
 */
#include "client/rooms/devices.h"

#include "client/account/profile.h"

namespace kx::client {

namespace {

constexpr std::string_view kThisDevice = "（本机）";

// Counts overlapping matches too, because each search resumes one character after the last hit:
// "aa" occurs 3 times in "aaaa".
std::size_t countOccurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle would match at every position and give size() + 1, so a record without a code
  // must stop here and count 0.
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

}  // namespace

std::vector<DevicePageRow> devicePageRows(std::string_view text, std::string_view ownCode,
                                          std::string_view roomListText, std::chrono::system_clock::time_point now) {
  std::vector<DevicePageRow> rows;
  for (const auto& o : json::splitRecords(text)) {
    DevicePageRow row;
    row.sn = json::str(o, "sn");
    row.name = json::str(o, "sn_name") + (row.sn == ownCode ? std::string(kThisDevice) : std::string());
    row.created = json::str(o, "create_time");
    row.lastLogin = json::str(o, "last_login");
    // This counts matches in the raw room-list text, not parsed rooms, so the number is only as
    // current as the text passed in.
    row.rooms = "房间 " + std::to_string(countOccurrences(roomListText, row.sn)) + " 个";
    const auto reported = parseLocalDateTime(json::str(o, "status_time"));
    // The limit is inclusive: a report 60 seconds old is still online, one 61 seconds old shows
    // "-". A status_time that does not parse counts as offline, and one ahead of this clock gives
    // a negative age and counts as online.
    const bool online =
        reported && std::chrono::system_clock::to_time_t(now) - *reported <= 60;
    row.status = online ? "在线" : "-";
    rows.push_back(std::move(row));
  }
  return rows;
}

// The run of stars has a fixed length, so it does not show how many characters are left out: a
// 20-character code gives characters 1-8, 16 stars, then characters 13-20.
std::string maskedDeviceLine(const std::string& name, const std::string& code) {
  const std::string head = code.substr(0, 8);
  // Without the size test, size() - 8 would wrap around for a shorter code and substr would throw
  // std::out_of_range.
  const std::string tail = code.size() > 8 ? code.substr(code.size() - 8) : code;
  return name + "，" + head + std::string(16, '*') + tail;
}

DeviceList::DeviceList(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup, FormModel& form)
    : env_(env), stores_(stores), popup_(popup), form_(form) {}

void DeviceList::setPageShown(std::function<bool()> shown) {
  std::lock_guard lock(mtx_);
  pageShown_ = std::move(shown);
}

void DeviceList::setConfirm(Confirm confirm) {
  std::lock_guard lock(mtx_);
  confirm_ = std::move(confirm);
}

void DeviceList::setClipboard(std::function<void(const std::string&)> copy) {
  std::lock_guard lock(mtx_);
  clipboard_ = std::move(copy);
}

void DeviceList::setLabels(Labels labels) {
  std::lock_guard lock(mtx_);
  labels_ = std::move(labels);
}

bool DeviceList::request(bool quiet) {
  if (!quiet) {
    // The selection is a row index, so it has to be reset together with the rows it points into.
    page_.update([](DevicesPageView& v) {
      v.status = "获取中";
      v.statusShown = true;
      v.rows.clear();
      v.selected = -1;
    });
  }
  // Only starts the exchange; the rows arrive later through onReply, which decides by what is
  // visible then, not by who asked.
  return env_.send(R"({"type":"get_sn_info"})", true);
}

void DeviceList::onReply(const Reply& r) {
  const std::string own = env_.deviceCode();
  const ChoicePopupView popup = popup_.view().get();
  // While the popup shows a device kind it consumes the reply, failed or not: both paths below
  // return, so the page and the labels stay as they were.
  if (popup.visible && (popup.kind == ChoiceKind::PickDevice || popup.kind == ChoiceKind::MoveDevice)) {
    if (!r.ok()) {
      popup_.setStatus("获取失败，请重新获取");
      return;
    }
    std::vector<ChoiceRow> rows;
    for (const auto& o : json::splitRecords(r.get("text"))) {
      const std::string sn = json::str(o, "sn");
      const std::string name = json::str(o, "sn_name");
      rows.push_back({sn, name + (sn == own ? std::string(kThisDevice) : std::string()), {}});
      // The popup branch returns before the general store update further down, so it has to record
      // the names itself, without the this-device mark.
      stores_.setDevice(sn, name);
    }
    popup_.view().update([&](ChoicePopupView& v) {
      v.rows = std::move(rows);
      v.statusShown = false;
      // The height is taken from v.rows because the local rows have already been moved from at
      // this point.
      v.height = choicePopupHeight(v.rows.size());
    });
    return;
  }
  std::function<bool()> pageShown;
  {
    // The callback is copied out and run unlocked; mtx_ is not recursive, so a callback that came
    // back to one of the setters would otherwise deadlock.
    std::lock_guard lock(mtx_);
    pageShown = pageShown_;
  }
  if (pageShown && pageShown()) {
    if (!r.ok()) {
      page_.update([](DevicesPageView& v) {
        v.rows.clear();
        v.selected = -1;
        v.status = "获取失败，请重新获取";
        v.statusShown = true;
      });
      return;
    }
    auto rows = devicePageRows(r.get("text"), own, stores_.roomListText(), env_.now());
    page_.update([&](DevicesPageView& v) {
      // The heading and both status fields read the local rows, so they must be set before the
      // move into v.rows.
      v.heading = std::string(kDevicesHeading) + "，共享账号资源 (" + std::to_string(rows.size()) + "个)";
      v.statusShown = rows.empty();
      v.status = rows.empty() ? "请先创建设备码" : "";
      v.rows = std::move(rows);
      v.selected = -1;
    });
  }
  // Failed replies end here when neither view wanted them, leaving the store and labels with their
  // last good values.
  if (!r.ok()) return;
  for (const auto& o : json::splitRecords(r.get("text"))) stores_.setDevice(json::str(o, "sn"), json::str(o, "sn_name"));
  const std::string name = stores_.deviceName(own);
  Labels labels;
  {
    std::lock_guard lock(mtx_);
    labels = labels_;
  }
  if (labels) labels(own, name, maskedDeviceLine(name, own));
}

// Drops only the store entry; the visible list is refreshed by the new request HostedRooms sends
// after this call.
void DeviceList::onRemoved(const Reply& r) {
  if (r.ok()) stores_.removeDevice(r.get("sn"));
}

void DeviceList::select(int row) {
  page_.update([&](DevicesPageView& v) {
    // The range is checked inside the update, against the very rows being indexed: with 3 rows, 0
    // to 2 are kept, while 3 or -1 become -1.
    v.selected = row >= 0 && static_cast<std::size_t>(row) < v.rows.size() ? row : -1;
  });
}

// Works on one copy of the view, so index and rows belong together even if a reply replaces the
// list meanwhile. An empty result means no selection, and every row action returns on it.
std::string DeviceList::selectedCode() const {
  const DevicesPageView v = page_.get();
  return v.selected >= 0 && static_cast<std::size_t>(v.selected) < v.rows.size() ? v.rows[v.selected].sn : std::string();
}

void DeviceList::createDevice(int left, int top) {
  form_.open("", "创建设备码", std::string(kDeviceFormPrompt), "", left, top, "", false, "", false, "");
}

void DeviceList::editDevice(int left, int top) {
  const std::string sn = selectedCode();
  if (sn.empty()) return;
  // The last argument carries the code being edited; createDevice leaves it empty.
  form_.open(stores_.deviceName(sn), "编辑设备码", std::string(kDeviceFormPrompt), "", left, top, "", false, "", false,
             sn);
}

void DeviceList::removeDevice() {
  const std::string sn = selectedCode();
  if (sn.empty()) return;
  const std::string own = env_.deviceCode();
  // This device is refused because it is also the one that receives the removed device's rooms.
  if (sn == own) {
    if (env_.ctx) env_.ctx->threadMessageBox("不能删除本机设备");
    return;
  }
  Confirm confirm;
  {
    std::lock_guard lock(mtx_);
    confirm = confirm_;
  }
  if (!confirm) return;
  // Both codes are captured by value, so the answer applies to the device that was asked about
  // even if the selection has changed by then. The object itself must still exist when the answer
  // comes.
  confirm("确认删除该设备吗，房间将会全部转移到当前本机设备码名下", [this, sn, own](bool ok) {
    if (!ok) return;
    json::Json j;
    j["type"] = "remove_sn";
    j["sn"] = sn;
    j["new_sn"] = own;
    env_.send(json::write(j), false);
  });
}

void DeviceList::kickDevice() {
  const std::string sn = selectedCode();
  if (sn.empty()) return;
  if (sn == env_.deviceCode()) {
    if (env_.ctx) env_.ctx->threadMessageBox("不能强制下线本机设备");
    return;
  }
  Confirm confirm;
  {
    std::lock_guard lock(mtx_);
    confirm = confirm_;
  }
  if (!confirm) return;
  // Unlike removal, the request names no successor: the question tells the user that the rooms
  // stop rather than move.
  confirm("确认强制下线该设备吗，名下房间会停止并且退出登录", [this, sn](bool ok) {
    if (!ok) return;
    json::Json j;
    j["type"] = "kick_sn";
    j["sn"] = sn;
    env_.send(json::write(j), false);
  });
}

void DeviceList::copyCode() {
  const std::string sn = selectedCode();
  if (sn.empty()) return;
  std::function<void(const std::string&)> copy;
  {
    std::lock_guard lock(mtx_);
    copy = clipboard_;
  }
  if (copy) copy(sn);
  if (env_.ctx) env_.ctx->showNotice("复制设备码成功", 0, 0);
}

}  // namespace kx::client
