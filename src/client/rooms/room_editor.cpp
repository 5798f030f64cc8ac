/*
 * Keeps the whole editor state in one view cell, view_, and turns it into a single save_nat_info
 * request. open() fills the view from the stores or with defaults, the choose and set methods
 * change it, currentSettings() maps it to RoomSettings, save() sends that, and onSaveReply()
 * resets the buttons and hides the window on success. Quick creation bypasses the form:
 * createJob() builds its own RoomSettings but gets its answer through the same onSaveReply(). Slow
 * work goes through runJob() onto threads that waitIdle() joins. Button captions in the view
 * double as busy flags, so a caption has to return to idle on every way out.
 */
#include "client/rooms/room_editor.h"

#include "client/rooms/room_actions.h"
#include "client/rooms/room_info.h"
#include "client/rooms/server_list.h"
#include "client/rooms/templates.h"
#include "core/text/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

namespace kx::client {

namespace {

constexpr std::string_view kThisDevice = "（本机）";
constexpr std::string_view kTemplateLoading = "加载中";

// Each search starts again at the front, so a match formed by an erase is removed as well. what
// must not be empty: an empty text is found every time and the loop would not end.
std::string removeAll(std::string text, std::string_view what) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
  return text;
}

// The whole text has to be a number that fits an int. "12" gives 12, while "", "12a", " 12" and an
// overflowing value give the fallback.
int toInt(const std::string& s, int fallback) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return (ec == std::errc() && p == s.data() + s.size()) ? v : fallback;
}

}  // namespace

// Index 0 is day 1, so days 1, 3 and 7 lit give "137" and no lit day gives an empty text.
std::string RoomEditorView::dayDigits() const {
  std::string out;
  for (int d = 0; d < 7; ++d)
    if (days[d]) out += static_cast<char>('1' + d);
  return out;
}

// Shared by save() and createJob(), so edited, new and template rooms all go out in the same form.
// Values are passed on as they stand; nothing is checked here.
std::string saveRoomRequest(const std::string& natId, const RoomSettings& s) {
  json::Json j;
  j["type"] = "save_nat_info";
  // "0" is the id of a room that does not exist yet. An empty id is folded into it, as open() does
  // too.
  j["nat_id"] = natId.empty() ? "0" : natId;
  j["nat_name"] = s.name;
  j["protocol"] = s.protocol;
  j["n_ip"] = s.lanIp;
  j["n_port"] = s.lanPort;
  j["nat_mode"] = s.mode;
  j["nat_type"] = s.type;
  j["nat_server_id"] = s.serverId;
  j["nat_port"] = s.publicPort;
  j["nat_mbps"] = s.bandwidth;
  j["is_open"] = s.visibility;
  j["nat_password"] = s.password;
  j["proxy_protocol"] = s.proxy;
  j["firewall_mode"] = s.firewall;
  j["safe_cycle"] = s.days;
  j["safe_encrypt"] = s.encryption;
  j["safe_time"] = s.accessTime;
  j["safe_compress"] = s.compression;
  j["sn"] = s.sn;
  j["p2p_relay"] = s.p2pRelay;
  return json::write(j);
}

// The group is drawn before the character, so a given digit (1 in 30) turns up more often than a
// given letter (1 in 78). A count of zero or less gives an empty text.
std::string randomRoomChars(int count) {
  // One generator per thread, seeded on first use: jobs and callers can draw at the same time
  // without a lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  static constexpr std::string_view kClasses[] = {"0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                  "abcdefghijklmnopqrstuvwxyz"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::string_view cls = kClasses[std::uniform_int_distribution<int>(0, 2)(rng)];
    out += cls[std::uniform_int_distribution<std::size_t>(0, cls.size() - 1)(rng)];
  }
  return out;
}

// Three seconds after the last operation the text says to wait 7 more. From 10 on the number would
// be zero or negative, hence the limit on the argument.
std::string rateLimitMessage(long long elapsedSeconds) {
  return "操作这个映射太频繁了，请等待 " + std::to_string(10 - elapsedSeconds) +
         " 秒后再操作\r\n保存、启动、停止、重启后，请耐心等待一会，不要频繁重复操作";
}

RoomEditor::RoomEditor(RoomsEnv& env, RoomStores& stores, ChoicePopupModel& popup)
    : env_(env), stores_(stores), popup_(popup) {}

// The jobs capture this, so they must be joined before the members go. closing_ is set first
// because waitIdle() and the job loops read it to end early.
RoomEditor::~RoomEditor() {
  closing_ = true;
  waitIdle();
}

void RoomEditor::setClosePicker(std::function<void()> f) {
  std::lock_guard lock(hooksMtx_);
  closePicker_ = std::move(f);
}

void RoomEditor::setOnSaved(std::function<void(const std::string&)> f) {
  std::lock_guard lock(hooksMtx_);
  onSaved_ = std::move(f);
}

void RoomEditor::setSelectedDevice(std::function<std::pair<std::string, std::string>()> f) {
  std::lock_guard lock(hooksMtx_);
  selectedDevice_ = std::move(f);
}

// Inline, the job runs to its end before this returns, with a token that never reports a stop.
// Callers therefore start jobs outside view_.update callbacks, since the jobs update view_
// themselves. Threaded jobs stay in jobs_ after they finish, until waitIdle() collects them.
void RoomEditor::runJob(std::function<void(std::stop_token)> job) {
  if (env_.inlineJobs) {
    job(std::stop_token{});
    return;
  }
  std::lock_guard lock(jobsMtx_);
  jobs_.emplace_back([job = std::move(job)](std::stop_token st) { job(st); });
}

// The list is swapped out so that jobsMtx_ is free during the join, and the loop goes round again
// for jobs added meanwhile. It must not be called from a job, which would then wait for itself.
void RoomEditor::waitIdle() {
  for (;;) {
    std::vector<std::jthread> jobs;
    {
      std::lock_guard lock(jobsMtx_);
      jobs.swap(jobs_);
    }
    if (jobs.empty()) return;
    // On closing, all jobs are told to stop before the first join, so they wind down together. The
    // jthread destructor also requests a stop, but only when that thread's turn comes.
    if (closing_)
      for (auto& j : jobs) j.request_stop();
    jobs.clear();  // joins
  }
}

// Sets everything in the view that depends on the protocol and the chosen server, so it has to run
// again when either changes. It reads serverId, publicPort and spare from v, which must be filled
// in before the call.
void RoomEditor::applyProtocol(RoomEditorView& v, const std::string& protocol) const {
  const auto server = stores_.server(v.serverId);
  v.protocol = protocol;
  v.publicPortLabel = "公网端口";
  v.publicPortMaxLength = 5;
  v.publicPortHint = "默认 0 代表随机，端口范围 " + (server ? server->portRange : std::string());
  v.customDomainHintShown = false;
  const std::string& plan = env_.account().bandwidth;
  v.bandwidthCaption1 = "按流量计费，峰值带宽 " + peakBandwidth(plan) + " Mbps";
  v.bandwidthCaption2 = "不限流量，固定带宽 " + fixedBandwidth(plan, server ? server->nightFlow : std::string()) + " Mbps";

  if (protocol == "HTTP" || protocol == "HTTPS") {
    v.publicPortLabel = "绑定域名";
    v.publicPortMaxLength = 255;
    v.publicPortHint = protocol == "HTTP" ? "免费域名：" + (server ? server->freeDomain : std::string())
                                          : std::string("免费域名：HTTPS 由于证书关系无法提供");
    v.customDomainHint = "自有域名：CNAME 类型，记录值 " + (server ? server->address : std::string());
    v.customDomainHintShown = true;
    // An emptied domain field takes back only a domain: choosing a server re-applies the
    // protocol, and the spare "0" of a new room would otherwise land in the field.
    if (v.publicPort.size() <= 5 && (!v.publicPort.empty() || v.spare.size() > 5)) std::swap(v.publicPort, v.spare);
  } else {
    if (v.publicPort.empty() || v.publicPort.size() > 5) {
      std::swap(v.publicPort, v.spare);
      // Nothing was kept for the port, so the field falls back to 0, which the hint above
      // describes as a random port.
      if (v.publicPort.empty()) v.publicPort = "0";
    }
  }
  // Has to come last: without a server the texts built above have gaps where its data belongs, so
  // they are cleared or replaced by the prompt to choose one.
  if (v.serverId == "0" || v.serverId.empty()) {
    v.publicPortHint.clear();
    v.customDomainHintShown = false;
    v.bandwidthCaption1 = std::string(kNoServerChosen);
    v.bandwidthCaption2 = std::string(kNoServerChosen);
  }
}

// Fills every setting of the form anew, so nothing typed for the previous room carries over. The
// template cards and their status are left alone, which lets openQuickCreate() set the status
// before calling this.
void RoomEditor::open(const std::string& roomId) {
  const std::string id = roomId.empty() ? "0" : roomId;
  env_.send(R"({"type":"get_server_info"})", true);
  std::pair<std::string, std::string> selected;  // name, code
  {
    std::lock_guard lock(hooksMtx_);
    // Called with hooksMtx_ held, unlike the other two hooks, which are copied out first. This
    // hook must therefore not call an editor method that takes the same mutex, such as a hook
    // setter, cancel() or save().
    if (selectedDevice_) selected = selectedDevice_();
  }
  const auto room = id == "0" ? std::nullopt : stores_.room(id);
  const std::string name = env_.accountName() + " 的房间 " + randomRoomChars(8);

  view_.update([&](RoomEditorView& v) {
    v.quickSwitchShown = true;
    v.templateCaption = std::string(kTemplateIdle);
    v.roomId = id;
    v.section = 1;
    if (id != "0") {
      // A room id the stores do not know opens the form with the defaults of RoomRecord, still
      // under that id.
      const RoomRecord r = room.value_or(RoomRecord{});
      v.templatePage = false;
      v.roomIdShown = true;
      v.name = r.name;
      v.lanIp = r.lanIp;
      v.lanPort = r.lanPort;
      v.mode = r.mode;
      v.type = r.type;
      v.serverId = r.serverId;
      v.serverField = "#" + r.serverId + " " + stores_.serverName(r.serverId);
      v.publicPort = r.publicPort;
      v.spare.clear();
      v.bandwidth = r.bandwidth;
      v.visibility = r.visibility;
      // The stored password carries web authentication as a marker inside it. The form splits it
      // into a plain password and the webAuth choice, and currentSettings() puts the marker back.
      v.password = withoutHttpMarker(r.password);
      v.webAuth = r.password.find(kHttpMarker) != std::string::npos ? "2" : "1";
      const AccessTimeParts parts = splitAccessTime(r.accessTime);
      v.timeout = parts.timeout;
      v.timeRanges = parts.ranges;
      v.firewall = r.firewallMode;
      v.days = {};
      for (char c : r.days)
        if (c >= '1' && c <= '7') v.days[c - '1'] = true;
      v.encryption = r.encryption;
      v.compression = r.compression;
      // Any stored value other than "1", an empty one included, counts as relay allowed.
      v.p2pRelay = r.p2pRelay == "1" ? "1" : "2";
      v.device = removeAll(stores_.deviceName(r.sn), kThisDevice);
      v.deviceCode = r.sn;
      v.proxy = r.proxyProtocol;
      // Runs after serverId and publicPort are set, because the hints and the swap with spare read
      // them.
      applyProtocol(v, r.protocol);
      // The stored value stands even where the protocol rule would move it (a short domain).
      v.publicPort = r.publicPort;
    } else {
      v.templatePage = true;
      v.roomIdShown = false;
      v.name = name;
      v.lanIp = "127.0.0.1";
      v.lanPort.clear();
      v.mode = v.type = "1";
      v.serverField.clear();
      v.serverId = "0";
      v.publicPort = "0";
      v.spare.clear();
      v.bandwidth = v.visibility = "1";
      v.password.clear();
      v.webAuth = "1";
      v.timeout = "30";
      v.timeRanges.clear();
      v.firewall = v.encryption = v.compression = v.proxy = "1";
      v.p2pRelay = "2";
      v.days = {true, true, true, true, true, true, true};
      // The device selected on the main window is the starting choice. Without that hook both
      // parts are empty, and an empty device field is sent as this machine's code.
      v.device = removeAll(selected.first, kThisDevice);
      v.deviceCode = selected.second;
      applyProtocol(v, "TCP");
    }
    // applyProtocol() may just have moved a value here. For an HTTP room with the 4-character
    // domain a.cc it puts a.cc into spare; the field is restored above, and this drops the
    // leftover copy.
    v.spare.clear();
    v.visible = true;
  });
}

// The status goes up before the request, so that a quick answer in onTemplates() is not
// overwritten by "获取中".
void RoomEditor::openQuickCreate() {
  view_.update([](RoomEditorView& v) {
    v.templateStatus = "获取中";
    v.templateStatusShown = true;
  });
  env_.send(R"({"type":"get_template_info"})", true);
  open("0");
}

// The hook is copied under the lock and called outside it, so it may use the editor itself. Jobs
// are not stopped here, but createJob() gives up waiting for a server once the view is hidden.
void RoomEditor::cancel() {
  std::function<void()> closePicker;
  {
    std::lock_guard lock(hooksMtx_);
    closePicker = closePicker_;
  }
  if (closePicker) closePicker();
  view_.update([](RoomEditorView& v) { v.visible = false; });
}

void RoomEditor::selectSection(int section) {
  if (section < 1 || section > 7) return;
  view_.update([&](RoomEditorView& v) {
    v.templatePage = false;
    v.section = section;
  });
}

void RoomEditor::showSettingsPage() {
  view_.update([](RoomEditorView& v) { v.templatePage = false; });
}

void RoomEditor::chooseProtocol(const std::string& protocol) {
  if (protocol != "TCP" && protocol != "UDP" && protocol != "HTTP" && protocol != "HTTPS") return;
  view_.update([&](RoomEditorView& v) {
    applyProtocol(v, protocol);
    // With authentication off, currentSettings() sends the password without the marker.
    if (protocol == "UDP") v.webAuth = "1";
  });
}

namespace {
// Guards the choosers below: a code outside the group's list is dropped and the view stays as it
// was.
bool oneOf(const std::string& code, std::initializer_list<std::string_view> codes) {
  for (auto c : codes)
    if (code == c) return true;
  return false;
}
}  // namespace

void RoomEditor::chooseMode(const std::string& code) {
  if (!oneOf(code, {"1", "2"})) return;
  view_.update([&](RoomEditorView& v) {
    v.mode = code;
    // Choosing mode "2" also makes the room public. Going back to mode "1" does not undo that, and
    // chooseVisibility() can still change it afterwards.
    if (code == "2") v.visibility = "2";
  });
}

void RoomEditor::chooseType(const std::string& code) {
  if (oneOf(code, {"1", "2"})) view_.update([&](RoomEditorView& v) { v.type = code; });
}
void RoomEditor::chooseBandwidth(const std::string& code) {
  if (oneOf(code, {"1", "2", "3"})) view_.update([&](RoomEditorView& v) { v.bandwidth = code; });
}
void RoomEditor::chooseVisibility(const std::string& code) {
  if (oneOf(code, {"1", "2"})) view_.update([&](RoomEditorView& v) { v.visibility = code; });
}
void RoomEditor::chooseWebAuth(const std::string& code) {
  if (oneOf(code, {"1", "2"})) view_.update([&](RoomEditorView& v) { v.webAuth = code; });
}
void RoomEditor::chooseFirewall(const std::string& code) {
  if (oneOf(code, {"1", "2"})) view_.update([&](RoomEditorView& v) { v.firewall = code; });
}
void RoomEditor::chooseEncryption(const std::string& code) {
  if (oneOf(code, {"1", "2"})) view_.update([&](RoomEditorView& v) { v.encryption = code; });
}
void RoomEditor::chooseCompression(const std::string& code) {
  if (oneOf(code, {"1", "2"})) view_.update([&](RoomEditorView& v) { v.compression = code; });
}
void RoomEditor::chooseP2pRelay(const std::string& code) {
  if (oneOf(code, {"1", "2"})) view_.update([&](RoomEditorView& v) { v.p2pRelay = code; });
}
void RoomEditor::chooseProxy(const std::string& code) {
  if (oneOf(code, {"1", "2", "3"})) view_.update([&](RoomEditorView& v) { v.proxy = code; });
}

void RoomEditor::toggleDay(int day) {
  if (day < 1 || day > 7) return;
  view_.update([&](RoomEditorView& v) { v.days[day - 1] = !v.days[day - 1]; });
}

// Replaces the whole selection: "135" lights days 1, 3 and 5 only, and an empty text turns every
// day off. Other characters are skipped and repeats have no effect.
void RoomEditor::setDays(const std::string& digits) {
  view_.update([&](RoomEditorView& v) {
    v.days = {};
    for (char c : digits)
      if (c >= '1' && c <= '7') v.days[c - '1'] = true;
  });
}

void RoomEditor::setField(EditorField field, std::string text) {
  view_.update([&](RoomEditorView& v) {
    switch (field) {
      case EditorField::Name: v.name = std::move(text); break;
      case EditorField::LanIp: v.lanIp = std::move(text); break;
      case EditorField::LanPort: v.lanPort = std::move(text); break;
      case EditorField::PublicPort:
        // Cut to 5 bytes for a port or 255 for a domain. applyProtocol() relies on the port limit,
        // as it takes anything longer than 5 for a domain.
        if (text.size() > static_cast<std::size_t>(v.publicPortMaxLength)) text.resize(v.publicPortMaxLength);
        v.publicPort = std::move(text);
        break;
      case EditorField::Password: v.password = std::move(text); break;
      case EditorField::Timeout: v.timeout = std::move(text); break;
      case EditorField::TimeRanges: v.timeRanges = std::move(text); break;
      case EditorField::Device:
        v.device = std::move(text);
        // The code belonged to the device picked before. Dropping it makes currentSettings() look
        // up the typed name instead.
        v.deviceCode.clear();
        break;
    }
  });
}

void RoomEditor::setLan(const std::string& ip, const std::string& port) {
  view_.update([&](RoomEditorView& v) {
    v.lanIp = ip;
    v.lanPort = port;
  });
}

void RoomEditor::setPickerCaption(std::string caption) {
  view_.update([&](RoomEditorView& v) { v.pickerCaption = std::move(caption); });
}

// The position is kept because onServerList() opens the popup again at the same place to show a
// failure. The popup opens before the request, since the reply handler looks at its kind.
void RoomEditor::openServerChooser(int x, int y) {
  serverPopupX_ = x;
  serverPopupY_ = y;
  popup_.open(ChoiceKind::Server, x, y);
  env_.send(R"({"type":"get_server_info"})", true);
}

void RoomEditor::pickServer(const ChoiceRow& row) {
  view_.update([&](RoomEditorView& v) {
    v.serverField = "#" + row.key;
    // The key "12 Name" gives the id "12" and the field "#12 Name". A key without a space is taken
    // whole as the id.
    v.serverId = row.key.substr(0, row.key.find(' '));
    // The port range, the domain hints and the bandwidth captions come from the server, so they
    // are rebuilt under the same protocol.
    applyProtocol(v, v.protocol);
  });
}

void RoomEditor::clearServer() {
  view_.update([](RoomEditorView& v) { v.serverField.clear(); });
}

void RoomEditor::openDeviceChooser(int x, int y) {
  popup_.open(ChoiceKind::MoveDevice, x, y);
  env_.send(R"({"type":"get_sn_info"})", true);
}

void RoomEditor::pickDevice(const ChoiceRow& row) {
  view_.update([&](RoomEditorView& v) {
    v.device = removeAll(row.text, kThisDevice);
    v.deviceCode = row.key;
  });
}

// Works on one copy of the view, so all values belong to the same moment even if a field changes
// meanwhile.
RoomSettings RoomEditor::currentSettings() const {
  const RoomEditorView v = view_.get();
  RoomSettings s;
  s.name = v.name;
  s.protocol = v.protocol;
  s.lanIp = v.lanIp;
  s.lanPort = v.lanPort;
  s.mode = v.mode;
  s.type = v.type;
  s.serverId = v.serverId.empty() ? "0" : v.serverId;
  s.publicPort = v.publicPort;
  s.bandwidth = v.bandwidth;
  s.visibility = v.visibility;
  s.password = v.webAuth == "2" ? std::string(kHttpMarker) + v.password : v.password;
  s.proxy = v.proxy;
  s.firewall = v.firewall;
  s.days = v.dayDigits();
  s.encryption = v.encryption;
  // The reverse of the split in open(): an empty timeout and no ranges give "[超时=30]", and any
  // ranges follow the bracket as typed.
  s.accessTime = "[超时=" + (v.timeout.empty() ? std::string("30") : v.timeout) + "]" + v.timeRanges;
  s.compression = v.compression;
  s.p2pRelay = v.p2pRelay;
  // An empty device field means this machine; a typed name is looked up.
  if (v.device.empty()) s.sn = env_.deviceCode();
  else s.sn = v.deviceCode.empty() ? stores_.deviceCode(v.device) : v.deviceCode;
  return s;
}

// The busy check comes first so that a second click does not use up the rate limit. The settings
// are then read before the picker closes, and the button is claimed just before the send.
bool RoomEditor::save() {
  const RoomEditorView v = view_.get();
  if (v.saveCaption == kSaveBusy) return false;
  if (v.roomId != "0" && !v.roomId.empty()) {
    // Only an existing room has an id to limit. The claim sets its operation time at once, so an
    // attempt whose send then fails counts too.
    if (auto refused = claimRoomOperation(stores_, v.roomId, env_.now())) {
      env_.ctx->threadMessageBox(*refused);
      return false;
    }
  }
  const RoomSettings s = currentSettings();
  std::function<void()> closePicker;
  {
    std::lock_guard lock(hooksMtx_);
    closePicker = closePicker_;
  }
  if (closePicker) closePicker();
  // Busy before the send: the reply may be handled before send() returns.
  bool claimed = false;
  view_.update([&](RoomEditorView& e) {
    // Checked again because v is a copy that may be out of date: of two calls that both passed the
    // first check, only the one that sets the caption goes on to send.
    if (e.saveCaption == kSaveBusy) return;
    e.saveCaption = std::string(kSaveBusy);
    claimed = true;
  });
  if (!claimed) return false;
  if (!env_.send(saveRoomRequest(v.roomId, s), false)) {
    // No reply will come for a refused request, so the button has to be freed here.
    view_.update([](RoomEditorView& e) { e.saveCaption = std::string(kSaveIdle); });
    return false;
  }
  return true;
}

// Answers both save() and createJob(), which send the same request type, so it frees both buttons
// whatever the result.
void RoomEditor::onSaveReply(const Reply& r) {
  view_.update([](RoomEditorView& v) {
    v.saveCaption = std::string(kSaveIdle);
    v.quickSwitchShown = true;
    v.templateCaption = std::string(kTemplateIdle);
  });
  if (r.ok()) {
    const std::string natId = r.get("nat_id");
    // A new room had no id when it was saved, so its rate limit starts here. For an existing room
    // the time moves on from the click to the reply.
    if (!natId.empty() && natId != "0") stores_.setLastOperation(natId, env_.now());
    env_.send(R"({"type":"get_nat_info"})", true);
    view_.update([](RoomEditorView& v) { v.visible = false; });
    std::function<void(const std::string&)> onSaved;
    {
      std::lock_guard lock(hooksMtx_);
      onSaved = onSaved_;
    }
    if (onSaved) onSaved(natId);
  }
  // The reply may name the section to show, and this is read after a failure too. A missing or
  // unreadable page becomes 0, which leaves the section alone.
  const int page = toInt(r.get("page"), 0);
  if (page >= 1 && page <= 7) selectSection(page);
}

void RoomEditor::checkLan() {
  const RoomEditorView v = view_.get();
  if (v.lanIp.empty() || v.lanPort.empty()) {
    env_.ctx->threadMessageBox("内网信息填写不完整，无法检查");
    return;
  }
  if (v.protocol == "UDP") {
    env_.ctx->threadMessageBox("UDP 协议无需检查，属于无连接协议");
    return;
  }
  bool start = false;
  view_.update([&](RoomEditorView& e) {
    // The caption is the lock: while a check runs it is not idle and a second click does nothing.
    // lanJob() sets it back when done.
    if (e.lanCheckCaption != kLanCheckIdle) return;
    e.lanCheckCaption = std::string(kLanCheckBusy);
    start = true;
  });
  if (!start) return;
  // Address and port go in as copies, so the job tests what was in the form at the click.
  runJob([this, ip = v.lanIp, port = v.lanPort](std::stop_token) { lanJob(ip, port); });
}

void RoomEditor::lanJob(std::string ip, std::string port) {
  // A port that is not a plain number is probed as 0.
  const std::string ms = env_.probes.lan(ip, toInt(port, 0));
  if (ms == "-1" || ms.empty())
    env_.ctx->threadMessageBox("内网信息访问失败，请检查地址和端口");
  else
    env_.ctx->threadMessageBox("你的内网信息没问题，访问延迟：" + ms + " ms");
  view_.update([](RoomEditorView& v) { v.lanCheckCaption = std::string(kLanCheckIdle); });
}

// A failure only changes the status text, so cards already loaded stay usable. An empty list
// clears the cards and the selection.
void RoomEditor::onTemplates(const Reply& r) {
  if (!r.ok()) {
    const std::string text = r.get("text");
    view_.update([&](RoomEditorView& v) {
      v.templateStatus = text.empty() ? std::string("获取失败，请重新尝试") : text;
      v.templateStatusShown = true;
    });
    return;
  }
  const int n = parseTemplates(stores_, r.get("text"));
  // Read after the parse, so that the page count belongs to the new list.
  const TemplateCounters c = stores_.templateCounters();
  bool load = false;
  view_.update([&](RoomEditorView& v) {
    v.templatePageLabel = "1 / " + std::to_string(c.pages);
    v.templateHeading = "可选择模版（" + std::to_string(n) + " 个）";
    if (n == 0) {
      v.templateStatus = "没有可用模版";
      v.templateStatusShown = true;
      for (auto& s : v.templateSlots) s = TemplateSlotView{};
      v.selectedTemplate = 0;
    } else if (v.templateBusy.empty()) {
      // With a page already loading, no second load is started; two jobs would write the same
      // three cards.
      load = true;
    }
  });
  // Started only after the update has ended, because an inline job updates view_ itself.
  if (load) loadTemplatePage(1);
}

void RoomEditor::loadTemplatePage(int page) {
  // Set before the job starts rather than inside it, so a page click right after this one is
  // already refused.
  view_.update([](RoomEditorView& v) { v.templateBusy = std::string(kTemplateLoading); });
  runJob([this, page](std::stop_token) { pageJob(page); });
}

// Each card is shown with its name first and gets its picture once that is fetched, so the names
// do not wait for the downloads.
void RoomEditor::pageJob(int page) {
  const std::filesystem::path cacheDir = env_.ctx->runDir() / "kavrix" / "template";
  text::ensureDirectories(cacheDir.string() + "/");
  TemplateCounters c = stores_.templateCounters();
  c.page = page;
  // selectTemplate() works out the template id from this stored page, so it must change before the
  // new cards appear.
  stores_.setTemplateCounters(c);

  view_.update([&](RoomEditorView& v) {
    v.templatePageLabel = std::to_string(page) + " / " + std::to_string(c.pages);
    v.selectedTemplate = 0;
    for (auto& s : v.templateSlots) s.selected = false;
  });
  for (int k = 1; k <= 3; ++k) {
    const int id = templateSlotId(page, k);
    const auto t = stores_.templateById(std::to_string(id));
    TemplateSlotView slot;
    slot.templateId = id;
    // Ids count up from 10001: with 4 templates, 10005 gives 5 and lies past the end. Such a slot
    // is written with shown false, which empties the card and makes selectTemplate() ignore it.
    if (id - 10000 > c.count || !t || t->name.empty()) {
      view_.update([&](RoomEditorView& v) { v.templateSlots[k - 1] = slot; });
      continue;
    }
    slot.shown = true;
    slot.name = t->name;
    slot.caption = t->name + "模版，图片加载中";
    view_.update([&](RoomEditorView& v) { v.templateSlots[k - 1] = slot; });
    // Checked before each fetch so that closing waits for one picture at most. It leaves the loop
    // rather than the method, so the busy mark below is still cleared.
    if (closing_) break;
    const auto image = templateImage(cacheDir, t->name, t->imageUrl, env_.probes.fetch);
    if (image.empty()) {
      slot.caption = t->name + "模版，图片异常";
    } else {
      slot.caption.clear();
      slot.image = image.string();
    }
    view_.update([&](RoomEditorView& v) { v.templateSlots[k - 1] = slot; });
  }
  view_.update([](RoomEditorView& v) {
    v.templateStatusShown = false;
    v.templateBusy.clear();
  });
}

void RoomEditor::prevTemplatePage() {
  const RoomEditorView v = view_.get();
  if (v.templateBusy == kTemplateLoading) {
    env_.ctx->threadMessageBox(std::string(kTooFast));
    return;
  }
  // The target page is worked out from the label, such as "2 / 5", and page 1 is loaded if the
  // result is not a number.
  loadTemplatePage(toInt(text::decidePage(true, v.templatePageLabel, false), 1));
}

void RoomEditor::nextTemplatePage() {
  const RoomEditorView v = view_.get();
  if (v.templateBusy == kTemplateLoading) {
    env_.ctx->threadMessageBox(std::string(kTooFast));
    return;
  }
  loadTemplatePage(toInt(text::decidePage(false, v.templatePageLabel, false), 1));
}

void RoomEditor::selectTemplate(int slot) {
  if (slot < 1 || slot > 3) return;
  const int page = stores_.templateCounters().page;
  view_.update([&](RoomEditorView& v) {
    if (!v.templateSlots[slot - 1].shown) return;
    v.selectedTemplate = templateSlotId(page, slot);
    for (int k = 0; k < 3; ++k) v.templateSlots[k].selected = k == slot - 1;
    // The prompt to pick a template gives way once one is picked.
    if (v.templateCaption == kTemplateNoneSelected) v.templateCaption = std::string(kTemplateIdle);
  });
}

// The caption acts as the state: anything but idle means that a creation is running or that the
// prompt to pick is up. templateId stays 0 in each refused case, so no job starts.
void RoomEditor::createFromTemplate() {
  int templateId = 0;
  view_.update([&](RoomEditorView& v) {
    if (v.selectedTemplate == 0) {
      v.templateCaption = std::string(kTemplateNoneSelected);
      return;
    }
    if (v.templateCaption != kTemplateIdle) return;
    v.templateCaption = std::string(kTemplateBusy);
    v.quickSwitchShown = false;
    templateId = v.selectedTemplate;
  });
  if (templateId == 0) return;
  runJob([this, templateId](std::stop_token st) { createJob(st, templateId); });
}

void RoomEditor::createJob(std::stop_token st, int templateId) {
  // A template that has left the stores gives an empty record, not an error.
  const TemplateRecord t = stores_.templateById(std::to_string(templateId)).value_or(TemplateRecord{});
  const bool udp = t.protocol == "UDP";
  std::string server;
  bool closed = false;
  // Up to 500 checks 10 ms apart, about 5 seconds, for the server list requested by open() to
  // reach the stores. The server is looked at before the stop conditions, so one that is already
  // there is used even if the window has just been hidden.
  for (int check = 0; check < 500; ++check) {
    server = udp ? stores_.bestUdpServer() : stores_.bestTcpServer();
    if (!server.empty()) break;
    if (!view_.get().visible || st.stop_requested() || closing_) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Frees the template button again. A null message does so silently.
  auto fail = [&](const char* message) {
    view_.update([](RoomEditorView& v) {
      v.quickSwitchShown = true;
      v.templateCaption = std::string(kTemplateIdle);
    });
    if (message) env_.ctx->threadMessageBox(message);
  };
  if (server.empty()) {
    fail(closed ? "模版创建失败，创建过程中请不要关闭界面" : "模版创建失败，没找到可用服务器");
    return;
  }

  const std::time_t now = std::chrono::system_clock::to_time_t(env_.now());
  std::tm tm{};
  // Writes into the caller's own tm, unlike localtime, whose shared result another thread could
  // overwrite. The stamp is 14 digits in local time, well within the buffer.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);

  // Only name, protocol, addresses and ports come from the template; the rest is fixed. The
  // password has no web authentication marker, and p2pRelay keeps its default "2", relay allowed.
  RoomSettings s;
  s.name = t.name + "_" + stamp;
  s.protocol = t.protocol;
  s.lanIp = t.lanIp;
  s.lanPort = t.lanPort;
  s.publicPort = t.publicPort;
  s.mode = "2";
  s.type = "1";
  s.serverId = server;
  s.bandwidth = "3";
  s.visibility = "2";
  s.password = randomRoomChars(6);
  s.proxy = "1";
  s.firewall = "1";
  s.days = "1234567";
  s.encryption = "1";
  s.accessTime = "[超时=30]";
  s.compression = "1";
  s.sn = env_.deviceCode();
  // A request that could not go out would leave the button busy for good.
  if (!env_.send(saveRoomRequest("0", s), false)) fail(nullptr);
}

// The popup is shared with the device chooser, so its kind is checked before anything is shown in
// it. A good reply is parsed into the stores in any case, since the hints and createJob() need the
// servers without a popup too.
void RoomEditor::onServerList(const Reply& r) {
  const RoomEditorView v = view_.get();
  const ChoicePopupView p = popup_.view().get();
  const bool serverPopup = p.kind == ChoiceKind::Server;
  if (!r.ok()) {
    // Only a popup opened for servers comes back; the editor's own request has none to show.
    if (!v.visible || !serverPopup) return;
    const std::string text = r.get("text");
    ChoicePopupModel::OpenOptions keep;
    // Rows loaded earlier stay in the reopened popup, with the failure text as its status.
    keep.keepRows = true;
    popup_.open(ChoiceKind::Server, serverPopupX_, serverPopupY_, keep);
    popup_.setStatus(text.empty() ? std::string("获取失败，请重新尝试") : text);
    return;
  }
  ServerListInput in;
  in.editorOnPublicSettings = v.visible && !v.templatePage && v.section == 2;
  // Rows go only into an empty popup, so a second reply does not list the servers twice.
  in.addRows = in.editorOnPublicSettings && serverPopup && p.rows.empty();
  in.protocol = v.protocol;
  in.publicType = v.type;
  in.planName = env_.account().profile.groupName;
  ServerListResult result = parseServerList(stores_, r.get("text"), in, env_.probes.server);
  if (!result.showRows || !serverPopup) return;

  popup_.view().update([&](ChoicePopupView& pv) {
    // The popup may have changed since p was copied, so its kind, and below that its emptiness,
    // are checked again on the live state.
    if (pv.kind != ChoiceKind::Server) return;
    if (in.addRows && pv.rows.empty()) pv.rows = std::move(result.rows);
    // Compares as numbers, so "9" comes before "10", and a sort value that is not a number counts
    // as 0. Stable, so rows with equal values keep their order.
    std::stable_sort(pv.rows.begin(), pv.rows.end(),
                     [](const ChoiceRow& a, const ChoiceRow& b) { return toInt(a.sort, 0) < toInt(b.sort, 0); });
    pv.height = serverPopupHeight(pv.rows.size());
    if (pv.rows.empty()) {
      pv.status = std::string(kNoServers);
      pv.statusShown = true;
    } else {
      pv.statusShown = false;
    }
  });
}

void RoomEditor::showIntro() {
  env_.ctx->threadMessageBox(
      "一、公网模式\r\n中转服务器：使用第三方服务器转发数据，全国延迟 < 70ms\r\n中转 + P2P：支持使用软件 TCP + UDP "
      "协议打洞，全国延迟 < 40ms\r\n\r\n二、公网类型\r\n单点链路：传统方案，连接一个服务器，宕机需要手动切换，维护困难"
      "\r\n聚合链路：容灾方案，连接多个服务器，宕机自动切换线路，维护简单",
      std::string(kIntroTitle));
}

void RoomEditor::showCertificateNote() {
  // The tunnel program reads them from its run directory (--workdir), not from where it is
  // installed: a system-wide install cannot hold a user's files.
  std::error_code ec;
  // The error_code overload does not throw when the absolute path cannot be found; the path is
  // then empty and the note is still shown.
  const std::string ssl = std::filesystem::absolute(env_.ctx->runDir() / "ssl", ec).string();
  env_.ctx->threadMessageBox(
      "为了安全，HTTPS 房间的证书只放在运行这个房间的设备上：在该设备 Kavrix 运行目录下的 ssl/域名/ 文件夹里放入 "
      "域名.pem 和 域名.key 两个文件（本机是 " + ssl + "）。\r\n例如绑定域名 www.example.com，就放入 " + ssl +
          "/www.example.com/www.example.com.pem 和 " + ssl + "/www.example.com/www.example.com.key",
      "HTTPS 证书");
}

}  // namespace kx::client
