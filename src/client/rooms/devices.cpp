#include "client/rooms/devices.h"

#include "client/account/profile.h"

namespace kx::client {

namespace {

constexpr std::string_view kThisDevice = "（本机）";

std::size_t countOccurrences(std::string_view haystack, std::string_view needle) {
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
    row.rooms = "房间 " + std::to_string(countOccurrences(roomListText, row.sn)) + " 个";
    const auto reported = parseLocalDateTime(json::str(o, "status_time"));
    const bool online =
        reported && std::chrono::system_clock::to_time_t(now) - *reported <= 60;
    row.status = online ? "在线" : "-";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string maskedDeviceLine(const std::string& name, const std::string& code) {
  const std::string head = code.substr(0, 8);
  const std::string tail = code.size() > 8 ? code.substr(code.size() - 8) : code;
  return name + "，" + head + std::string(16, '*') + tail;
}

DeviceList::DeviceList(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup)
    : env_(env), stores_(stores), popup_(popup) {}

void DeviceList::setLabels(Labels labels) {
  std::lock_guard lock(mtx_);
  labels_ = std::move(labels);
}

bool DeviceList::request(bool) { return env_.send(R"({"type":"get_sn_info"})", true); }

void DeviceList::onReply(const Reply& r) {
  const std::string own = env_.deviceCode();
  const ChoicePopupView popup = popup_.view().get();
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
      stores_.setDevice(sn, name);
    }
    popup_.view().update([&](ChoicePopupView& v) {
      v.rows = std::move(rows);
      v.statusShown = false;
      v.height = choicePopupHeight(v.rows.size());
    });
    return;
  }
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

void DeviceList::onRemoved(const Reply& r) {
  if (r.ok()) stores_.removeDevice(r.get("sn"));
}

}  // namespace kx::client
