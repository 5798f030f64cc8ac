/*
 * Fills and drives the window that shows one room. Opening it takes a snapshot of the stored room,
 * its server and the account plan into a single view state, and the copy and action methods later
 * start from the room id kept in that view. Copy texts read the store again, so they can be newer
 * than the labels on screen. Switching and deleting run in two halves: the request marks the view
 * as busy, and the matching reply handler clears the mark. Hooks set from outside are copied under
 * one mutex and called after it is released.
 */
#include "client/rooms/room_info.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace kx::client {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Builds the address line in order of preference: the web address, then the list of members, then
// the record's own public address. For HTTP and HTTPS rooms publicPort holds the domain, not a
// number. Members "a" and "b" with port 7000 give "a:7000 / b:7000".
std::string RoomInfo::shownPublicAddress(const RoomRecord& r, const std::optional<ServerRecord>& server) const {
  // A web room is reached by its domain, not at the edge's address; a cluster room at every member.
  if (r.protocol == "HTTP" || r.protocol == "HTTPS") return lower(r.protocol) + "://" + r.publicPort;
  const auto members = server ? server->memberIds() : std::vector<std::string>{};
  if (members.empty()) return r.publicAddress;
  std::string shown;
  for (const auto& id : members) {
    // A member that is not stored, or has no address yet, is left out. If that removes them all,
    // the record's public address is shown instead.
    const std::string address = stores_.server(id).value_or(ServerRecord{}).address;
    if (address.empty()) continue;
    if (!shown.empty()) shown += " / ";
    shown += address + ":" + r.publicPort;
  }
  return shown.empty() ? r.publicAddress : shown;
}

// Cuts the time-out marker out of the text and joins what stood before and after it. "1-5[超时=45]"
// gives timeout "45" and ranges "1-5". Without a marker, or with one that is never closed, the
// whole text goes to ranges and timeout stays empty. The value between the brackets is not checked
// to be a number.
AccessTimeParts splitAccessTime(std::string_view accessTime) {
  AccessTimeParts out;
  const std::string_view open = "[超时=";
  const std::size_t start = accessTime.find(open);
  if (start != std::string_view::npos) {
    const std::size_t end = accessTime.find(']', start + open.size());
    if (end != std::string_view::npos) {
      out.timeout = std::string(accessTime.substr(start + open.size(), end - start - open.size()));
      out.ranges = std::string(accessTime.substr(0, start)) + std::string(accessTime.substr(end + 1));
      return out;
    }
  }
  out.ranges = std::string(accessTime);
  return out;
}

RoomInfo::RoomInfo(RoomsEnv& env, RoomStores& stores, RoomActions& actions)
    : env_(env), stores_(stores), actions_(actions) {}

// The hook setters take the same mutex under which the callers copy a hook. Because the call
// itself happens outside the lock, a hook may call a setter without blocking on itself.
void RoomInfo::setClipboard(Clipboard c) {
  std::lock_guard lock(hooksMtx_);
  clipboard_ = std::move(c);
}
void RoomInfo::setConfirm(Confirm c) {
  std::lock_guard lock(hooksMtx_);
  confirm_ = std::move(c);
}
void RoomInfo::setOnCardFrames(std::function<void(int)> f) {
  std::lock_guard lock(hooksMtx_);
  cardFrames_ = std::move(f);
}
void RoomInfo::setOnEdit(std::function<void(const std::string&)> f) {
  std::lock_guard lock(hooksMtx_);
  onEdit_ = std::move(f);
}

// Marks the card first, then rebuilds the room's fields in the view from the stores. An unknown
// room id yields an empty record, so the labels fall to their default branches instead of keeping
// the previous room's values. The pin and the edit and delete captions are not reset here and
// carry over from the last opening.
void RoomInfo::open(int card, const std::string& natId) {
  std::function<void(int)> frames;
  {
    std::lock_guard lock(hooksMtx_);
    frames = cardFrames_;
  }
  if (frames) frames(card);

  const RoomRecord r = stores_.room(natId).value_or(RoomRecord{});
  const auto server = stores_.server(r.serverId);
  const AccountView account = env_.account();
  const AccessTimeParts access = splitAccessTime(r.accessTime);
  const std::string password = withoutHttpMarker(r.password);
  // Only this exact status counts as running; any other one shows the switch off and hides the
  // restart button.
  const bool running = r.status == "正常";

  view_.update([&](RoomInfoView& v) {
    v.natId = natId;
    v.card = card;
    v.roomNumber = r.roomNumber;
    v.name = r.name;
    v.protocol = r.protocol;
    v.lanAddress = r.lanIp + ":" + r.lanPort;
    v.publicAddress = shownPublicAddress(r, server);
    v.serverName = stores_.serverName(r.serverId);
    v.deviceName = stores_.deviceName(r.sn);
    v.switchOn = running;
    v.restartShown = running;
    // Clears a disabled state left by a request for the room shown before.
    v.switchEnabled = true;
    if (r.bandwidth == "1") {
      v.bandwidthTitle = "峰值带宽";
      v.bandwidthValue = peakBandwidth(account.bandwidth) + " Mbps";
    } else if (r.bandwidth == "2") {
      v.bandwidthTitle = "固定带宽";
      // The fixed rate also depends on the server's nightFlow, which is passed as empty text when
      // the server is not stored.
      v.bandwidthValue = fixedBandwidth(account.bandwidth, server ? server->nightFlow : std::string()) + " Mbps";
    } else {
      v.bandwidthTitle = "智能带宽";
      v.bandwidthValue = "自适应";
    }
    v.publicType = r.type == "1" ? "单点链路" : "聚合链路";
    v.publicMode = r.mode == "1" ? "中转服务器" : "中转 + P2P";
    v.privacy = r.visibility == "1" ? "隐藏不公开" : "公开可搜索";
    v.passwordButton = password.empty() ? "没有" : "复制";
    // Tests the raw password, because the marker that signals web access protection is already
    // stripped from the local copy used for the button above.
    v.webAccess = r.password.find(kHttpMarker) != std::string::npos ? "需要密码" : "无需密码";
    v.timeout = (access.timeout.empty() ? std::string("30") : access.timeout) + " 秒";
    v.firewall = r.firewallMode == "1" ? "黑名单" : "白名单";
    v.encryption = r.encryption == "1" ? "禁用" : "RSA 加密";
    v.proxy = r.proxyProtocol == "2" ? "Proxy Protocol V1" : r.proxyProtocol == "3" ? "Proxy Protocol V2" : "禁用";
    // The view outlives each opening, so the previous room's days must be cleared first. Digits
    // then map to indexes from zero: "135" lights 0, 2 and 4, and other characters are skipped.
    v.days = {};
    for (char c : r.days)
      if (c >= '1' && c <= '7') v.days[c - '1'] = true;
    v.accessTime = access.ranges.empty() ? "全天可访问" : access.ranges;
    v.visible = true;
  });
  // Starts the grace period that focusLost() measures, so both must use the same steady clock.
  shownAt_ = env_.steady();
}

// Returns true only when this call hid the window. A focus loss up to and including 50 ms after
// opening is ignored, so one that comes with the opening itself does not close the window again.
bool RoomInfo::focusLost() {
  const RoomInfoView v = view_.get();
  if (!v.visible || v.pinned) return false;
  if (env_.steady() - shownAt_ <= std::chrono::milliseconds(50)) return false;
  hide();
  return true;
}

void RoomInfo::togglePin() {
  view_.update([](RoomInfoView& v) { v.pinned = !v.pinned; });
}

// Frame 0 returns the cards to normal. The room id stays in the view, and so does the pin.
void RoomInfo::hide() {
  view_.update([](RoomInfoView& v) { v.visible = false; });
  std::function<void(int)> frames;
  {
    std::lock_guard lock(hooksMtx_);
    frames = cardFrames_;
  }
  if (frames) frames(0);
}

namespace {
void copy(const RoomInfo::Clipboard& clipboard, const std::string& text) {
  if (clipboard) clipboard(text);
}
}  // namespace

// Reads number and password from the store at the moment of the click. The password goes out
// without the web marker, and an empty one is written as "无". The text is returned even when no
// clipboard hook is set.
std::string RoomInfo::copyRoomNumber() {
  const RoomInfoView v = view_.get();
  const RoomRecord r = stores_.room(v.natId).value_or(RoomRecord{});
  const std::string password = withoutHttpMarker(r.password);
  const std::string text = "房间号：" + r.roomNumber + "\r\n房间密码：" + (password.empty() ? "无" : password) +
                           "\r\nKavrix 端口映射下载地址：" + env_.ctx->deploy().downloadUrl;
  Clipboard clipboard;
  {
    std::lock_guard lock(hooksMtx_);
    clipboard = clipboard_;
  }
  copy(clipboard, text);
  env_.ctx->showNotice("复制房间信息成功", 0, 3);
  return text;
}

std::string RoomInfo::copyPassword() {
  const RoomInfoView v = view_.get();
  // The button label doubles as the permission to copy: open() sets it to "复制" only for a password
  // that is not empty without its marker.
  if (v.passwordButton != "复制") return {};
  const std::string text = withoutHttpMarker(stores_.room(v.natId).value_or(RoomRecord{}).password);
  // The stored password may have been removed since the window opened, so the fresh value is
  // checked as well.
  if (text.empty()) return {};
  Clipboard clipboard;
  {
    std::lock_guard lock(hooksMtx_);
    clipboard = clipboard_;
  }
  copy(clipboard, text);
  env_.ctx->showNotice("复制房间密码成功", 0, 3);
  return text;
}

std::string RoomInfo::copyAccessAddress() {
  const RoomInfoView v = view_.get();
  const RoomRecord r = stores_.room(v.natId).value_or(RoomRecord{});
  std::string text;
  if (r.protocol == "HTTP" || r.protocol == "HTTPS") {
    text = lower(r.protocol) + "://" + r.publicPort + "/";
  } else {
    auto numeric = [&](const std::string& host) {
      const std::string ip = host.empty() ? std::string() : env_.probes.resolve(host);
      return ip.empty() ? std::string("0.0.0.0") : ip;
    };
    const auto server = stores_.server(r.serverId);
    // A type "2" room lists its members one per line under the combined address, each with its own
    // fallback. Other rooms get the public address and the fallback of their single server.
    if (r.type == "2") {
      text = "聚合地址：" + r.publicAddress;
      for (const auto& id : server ? server->memberIds() : std::vector<std::string>{}) {
        const ServerRecord m = stores_.server(id).value_or(ServerRecord{});
        text += "\r\n" + m.name + "：" + m.address + ":" + r.publicPort + "【备用地址：" + numeric(m.address) + ":" +
                r.publicPort + "】";
      }
    } else {
      text = r.publicAddress + "【备用地址：" + numeric(server ? server->address : std::string()) + ":" + r.publicPort +
             "】";
    }
  }
  Clipboard clipboard;
  {
    std::lock_guard lock(hooksMtx_);
    clipboard = clipboard_;
  }
  copy(clipboard, text);
  env_.ctx->showNotice("复制访问地址成功", 0, 3);
  return text;
}

ActionResult RoomInfo::toggleSwitch() {
  const RoomInfoView v = view_.get();
  if (!v.switchEnabled || v.natId.empty()) return ActionResult::NotSent;
  // Disabled before the send: the reply may be handled before send() returns.
  view_.update([](RoomInfoView& e) { e.switchEnabled = false; });
  // Asks for the opposite of what the switch shows. The switch itself moves only when
  // onChangeNat() handles the reply, so a refused request leaves it as it was.
  const ActionResult result = actions_.setRunning(v.natId, !v.switchOn);
  // No reply follows a request that was not sent, so the switch has to be enabled again here.
  if (result != ActionResult::Sent) view_.update([](RoomInfoView& e) { e.switchEnabled = true; });
  return result;
}

ActionResult RoomInfo::restart() {
  const RoomInfoView v = view_.get();
  if (v.natId.empty()) return ActionResult::NotSent;
  return actions_.restart(v.natId);
}

// The delete caption serves as the busy flag: while it differs from the idle text, another click
// does nothing. Without a confirm hook nothing is deleted.
void RoomInfo::askDelete() {
  const RoomInfoView v = view_.get();
  if (v.natId.empty() || v.deleteCaption != kDeleteIdle) return;
  Confirm confirm;
  {
    std::lock_guard lock(hooksMtx_);
    confirm = confirm_;
  }
  if (!confirm) return;
  // The answer may arrive after the window has moved to another room, so the id is captured by
  // value and the deletion applies to the room that was asked about. The callback also holds this
  // object's pointer, which must still be valid when the answer comes.
  const std::string natId = v.natId;
  confirm(std::string(kConfirmDelete), [this, natId](bool ok) {
    if (!ok) return;
    // Set before sending, so that a reply handled early can put the idle caption back without
    // being overwritten.
    view_.update([](RoomInfoView& e) { e.deleteCaption = std::string(kDeleteBusy); });
    if (!actions_.remove(natId)) view_.update([](RoomInfoView& e) { e.deleteCaption = std::string(kDeleteIdle); });
  });
}

void RoomInfo::edit() {
  const RoomInfoView v = view_.get();
  if (v.editCaption != kEditRoomCaption || v.natId.empty()) return;
  std::function<void(const std::string&)> onEdit;
  {
    std::lock_guard lock(hooksMtx_);
    onEdit = onEdit_;
  }
  if (onEdit) onEdit(v.natId);
}

// Any reply enables the switch again, including a failure. The new state is taken only from a
// successful reply that names the shown room or names none. Here "online" means on, whereas the
// stored record uses "正常".
void RoomInfo::onChangeNat(const Reply& r) {
  view_.update([&](RoomInfoView& v) {
    v.switchEnabled = true;
    if (!r.ok()) return;
    const std::string natId = r.get("nat_id");
    if (!natId.empty() && natId != v.natId) return;
    const bool on = r.get("status") == "online";
    v.switchOn = on;
    v.restartShown = on;
  });
}

void RoomInfo::onRemoveNat(const Reply& r) {
  // Restored on failure too, so that the user can try again.
  view_.update([](RoomInfoView& v) { v.deleteCaption = std::string(kDeleteIdle); });
  if (r.ok()) hide();
}

}  // namespace kx::client
