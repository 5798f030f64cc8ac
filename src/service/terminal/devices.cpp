/*
 * Serves the requests that list, create, rename, delete and force offline the devices of an
 * account. `handle` picks the handler, and each handler reads `*ctx.accountId` unchecked, so the
 * link must be logged in already. Refusals return before the first write. Deleting and kicking
 * change several records in one transaction and then hand a `DeviceDrop` to the caller, which cuts
 * the links after the reply.
 */
#include "service/terminal/devices.h"

#include <algorithm>

namespace kx::service {

using kx::json::str;

namespace {

// Counted in characters, not bytes: a name of 32 Chinese characters takes 96 bytes and still fits.
constexpr std::size_t kMaxNameChars = 32;
constexpr const char* kNoDevice = "设备不存在或已被删除";
constexpr const char* kNeverSeen = "0000-00-00 00:00:00";  // far enough back to read as offline

// Text of nothing but blanks comes back empty, which `save` then refuses as a missing name.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "设备" with its 6 bytes
// counts as 2.
std::size_t charCount(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

DeviceService::DeviceService(db::Store& store, std::function<bool(std::int64_t)> tunnelOnline)
    : store_(store), tunnelOnline_(std::move(tunnelOnline)) {}

bool DeviceService::handles(const std::string& type) {
  return type == "get_sn_info" || type == "save_sn" || type == "remove_sn" || type == "kick_sn";
}

// Whatever is not one of the first three types ends in `kick`, so ask `handles` before calling
// this.
Outcome DeviceService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "get_sn_info") return list(ctx);
  if (type == "save_sn") return save(request, ctx);
  if (type == "remove_sn") return remove(request, ctx);
  return kick(request, ctx);
}

// The list travels as one string of JSON objects joined by commas, without brackets; an account
// with no devices gets an empty string.
Outcome DeviceService::list(RequestContext& ctx) {
  std::string text;
  for (const db::Device& d : store_.devices(*ctx.accountId)) {
    Json o = Json::object();
    o["sn"] = d.sn;
    o["sn_name"] = d.name;
    o["create_time"] = d.created;
    o["last_login"] = d.lastLogin.empty() ? "-" : d.lastLogin;
    // A device with a live tunnel is stamped with the present time whatever the store holds;
    // otherwise the stored time counts, or the far past when there is none.
    o["status_time"] = tunnelOnline_(d.id) ? db::nowText() : d.statusTime.empty() ? kNeverSeen : d.statusTime;
    if (!text.empty()) text += ",";
    text += kx::json::write(o);
  }
  Outcome out{replyOf(true)};
  out.reply["text"] = text;
  return out;
}

// An `sn` in the request means rename that device, an empty one means create a device.
Outcome DeviceService::save(const Json& request, RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  const std::string name = trim(str(request, "sn_name"));
  const std::string sn = str(request, "sn");
  if (name.empty()) return {replyOf(false, "设备名称不能为空")};
  if (charCount(name) > kMaxNameChars) return {replyOf(false, "设备名称不能超过 32 个字符")};
  const auto devices = store_.devices(accountId);
  // The device being renamed is left out, so saving it under the name it already has is no clash.
  const bool taken = std::any_of(devices.begin(), devices.end(),
                                 [&](const db::Device& d) { return d.name == name && d.sn != sn; });

  // An unknown code is reported before a name clash, so the user hears first that the device is
  // gone.
  if (!sn.empty()) {
    const auto device = store_.device(accountId, sn);
    if (!device) return {replyOf(false, kNoDevice)};
    if (taken) return {replyOf(false, "设备名称“" + name + "”已存在，请换一个名称")};
    store_.renameDevice(device->id, name);
    return {replyOf(true, "设备名称已修改")};
  }

  if (taken) return {replyOf(false, "设备名称“" + name + "”已存在，请换一个名称")};
  const auto account = store_.accountById(accountId);
  if (!account) return {replyOf(false, "登录状态已失效，请重新登录")};
  const db::Plan plan = store_.plan(account->planId);
  // Tested only on creation: with a limit of 5 and 5 devices a sixth is refused, while renaming
  // still works for an account that holds more than its plan allows.
  if (static_cast<int>(devices.size()) >= plan.snNum)
    return {replyOf(false, "设备码数量已达套餐上限（" + std::to_string(plan.snNum) + " 个），请删除不用的设备或升级套餐")};
  const db::Device device = store_.createDevice(accountId, name);
  Outcome out{replyOf(true, "设备码创建成功")};
  out.reply["sn"] = device.sn;
  return out;
}

// The rooms of the deleted device need a new owner, so the request must also name a second device
// in `new_sn`.
Outcome DeviceService::remove(const Json& request, RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  const std::string sn = str(request, "sn"), newSn = str(request, "new_sn");
  auto answer = [&](bool ok, const std::string& msg) {
    Outcome out{replyOf(ok, msg)};
    out.reply["sn"] = sn;
    return out;
  };
  const auto device = sn.empty() ? std::nullopt : store_.device(accountId, sn);
  if (!device) return answer(false, kNoDevice);
  if (sn == ctx.deviceSn) return answer(false, "不能删除本机设备");
  const auto heir = newSn.empty() ? std::nullopt : store_.device(accountId, newSn);
  // The heir must be another device of the same account; otherwise the rooms would move to the
  // very record that is deleted below.
  if (!heir || heir->id == device->id) return answer(false, "接收房间的设备不存在，请重新登录后再试");

  // The rooms move before their device goes, and all three changes take effect with the commit.
  db::Transaction tx(store_.database());
  store_.moveRooms(accountId, sn, newSn);
  store_.closeDeviceSessions(device->id);
  store_.deleteDevice(device->id);
  tx.commit();

  Outcome out = answer(true, "设备已删除，名下房间已转移到“" + heir->name + "”");
  // Set only after the commit, so no link is dropped for a deletion that did not happen.
  out.dropDevice = DeviceDrop{accountId, device->id, sn, "该设备已被删除，请重新登录"};
  return out;
}

// Unlike `remove`, this keeps the device with its name and code: its rooms are marked stopped and
// its sessions closed.
Outcome DeviceService::kick(const Json& request, RequestContext& ctx) {
  const std::int64_t accountId = *ctx.accountId;
  const std::string sn = str(request, "sn");
  auto answer = [&](bool ok, const std::string& msg) {
    Outcome out{replyOf(ok, msg)};
    out.reply["sn"] = sn;
    return out;
  };
  const auto device = sn.empty() ? std::nullopt : store_.device(accountId, sn);
  if (!device) return answer(false, kNoDevice);
  if (sn == ctx.deviceSn) return answer(false, "不能强制下线本机设备");

  db::Transaction tx(store_.database());
  store_.setDeviceRoomsStatus(accountId, sn, "已停止");
  store_.closeDeviceSessions(device->id);
  tx.commit();

  Outcome out = answer(true, "设备已强制下线，名下房间已停止");
  out.dropDevice = DeviceDrop{accountId, device->id, sn, "该设备已被强制下线，请重新登录"};
  return out;
}

}  // namespace kx::service
