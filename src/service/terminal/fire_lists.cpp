/*
 * Lets a room's owner read and change its black and white lists, and takes blacklisted addresses
 * from the room's console. The request handlers check the mode and the ownership of the room
 * before they touch a list, and they repeat `nat_id` and `mode` in each reply. Both ways of adding
 * an entry read the list and write to it inside one transaction, so the duplicate and size checks
 * belong to the same step as the write.
 */
#include "service/terminal/fire_lists.h"

#include "service/edge/room_policy.h"

#include <algorithm>
#include <charconv>

namespace kx::service {

using kx::json::str;

namespace {

constexpr const char* kNoRoom = "房间不存在或已被删除";
constexpr const char* kNoEntry = "记录不存在或已被删除";
constexpr std::size_t kMaxRemarkChars = 64;

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Accepts only a whole number above zero: "12" passes, while "", "0", "-5" and "12a" do not. At
// most 18 characters are allowed, which keeps the value well inside 64 bits.
std::optional<std::int64_t> positive(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || s.size() > 18 || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Anything but "black" is named as the white list, so the mode must have been checked before.
const char* kindName(const std::string& mode) { return mode == "black" ? "黑名单" : "白名单"; }

/// The members every reply of the three carries, so the client reloads the right list.
Outcome answer(bool ok, const std::string& msg, const std::string& natId, const std::string& mode) {
  Outcome out{replyOf(ok, msg)};
  out.reply["nat_id"] = natId;
  out.reply["mode"] = mode;
  return out;
}

}  // namespace

bool FireListService::handles(const std::string& type) {
  return type == "get_fire_list" || type == "save_fire_list" || type == "remove_fire_list";
}

// The last type is not tested, so ask `handles` first.
Outcome FireListService::handle(const std::string& type, const Json& request, RequestContext& ctx) {
  if (type == "get_fire_list") return list(request, ctx);
  if (type == "save_fire_list") return save(request, ctx);
  return remove(request, ctx);
}

// An unknown mode and a room of another account are both refused, the latter with the same words
// as a deleted room.
Outcome FireListService::list(const Json& request, RequestContext& ctx) {
  const std::string natId = str(request, "nat_id"), mode = str(request, "mode");
  const auto id = positive(natId);
  std::string error;
  if (mode != "black" && mode != "white") error = "名单类型不正确，请更新客户端后再试";
  else if (!id || !store_.room(*ctx.accountId, *id)) error = kNoRoom;
  // The list page shows a failure's text in its status line; a message box on top would say it twice.
  if (!error.empty()) {
    Outcome out = answer(false, {}, natId, mode);
    out.reply["text"] = error;
    return out;
  }
  std::string text;
  for (const db::FireEntry& e : store_.fireList(*id, mode)) {
    if (!text.empty()) text += ",";
    // The id goes out as text, the form in which `save` and `remove` read it back. The objects are
    // joined by commas without brackets, and an empty list gives an empty string.
    text += kx::json::write(Json{{"lid", std::to_string(e.lid)}, {"remark", e.remark}, {"info", e.info}, {"time", e.time}});
  }
  Outcome out = answer(true, {}, natId, mode);
  out.reply["text"] = text;
  return out;
}

// An empty `lid` adds an entry, any other edits that entry. The checks on the input alone come
// first; those that need the stored list follow inside the transaction.
Outcome FireListService::save(const Json& request, RequestContext& ctx) {
  const std::string natId = str(request, "nat_id"), mode = str(request, "mode");
  if (mode != "black" && mode != "white") return answer(false, "名单类型不正确，请更新客户端后再试", natId, mode);
  const auto id = positive(natId);
  if (!id || !store_.room(*ctx.accountId, *id)) return answer(false, kNoRoom, natId, mode);

  db::FireEntry entry;
  const std::string lid = trim(str(request, "lid"));
  if (!lid.empty()) {
    const auto n = positive(lid);
    if (!n) return answer(false, kNoEntry, natId, mode);
    entry.lid = *n;
  }
  entry.info = trim(str(request, "info"));
  // `checkListEntry` returns the reason for a refusal, so an empty string means the address is
  // acceptable.
  if (const std::string why = checkListEntry(entry.info); !why.empty()) return answer(false, why, natId, mode);
  entry.remark = trim(str(request, "remark"));
  const auto chars = std::count_if(entry.remark.begin(), entry.remark.end(),
                                   [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (static_cast<std::size_t>(chars) > kMaxRemarkChars) return answer(false, "备注不能超过 64 个字符", natId, mode);
  // The cast matters: where `char` is signed, the bytes of Chinese text are negative and would
  // count as control characters.
  if (std::any_of(entry.remark.begin(), entry.remark.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return answer(false, "备注不能包含换行或控制字符", natId, mode);

  db::Transaction tx(store_.database());
  const auto existing = store_.fireList(*id, mode);
  // The id must be in this list of this room, so an entry of the other list or of another room
  // cannot be edited by its number.
  if (entry.lid != 0 && std::none_of(existing.begin(), existing.end(), [&](const db::FireEntry& e) { return e.lid == entry.lid; }))
    return answer(false, kNoEntry, natId, mode);
  // The entry itself is left out, so an edit that changes only the remark is no duplicate.
  if (std::any_of(existing.begin(), existing.end(), [&](const db::FireEntry& e) { return e.lid != entry.lid && e.info == entry.info; }))
    return answer(false, entry.info + " 已在" + kindName(mode) + "中", natId, mode);
  // Only a new entry (`lid` 0) counts against the limit; a full list can still be edited.
  if (entry.lid == 0 && existing.size() >= kMaxListEntries)
    return answer(false, std::string("每个房间的") + kindName(mode) + "最多 " + std::to_string(kMaxListEntries) + " 条，请删除不用的记录", natId, mode);
  if (!store_.saveFireEntry(*id, mode, entry)) return answer(false, kNoEntry, natId, mode);
  tx.commit();
  return answer(true, "保存成功", natId, mode);
}

// No account is looked at here, so the caller must have settled that the room may be changed. A
// malformed address, a full list, a duplicate and a failed write all give false.
bool FireListService::addFromConsole(std::int64_t natId, const std::string& address) {
  if (!checkListEntry(address).empty()) return false;
  db::Transaction tx(store_.database());
  const auto existing = store_.fireList(natId, "black");
  if (existing.size() >= kMaxListEntries ||
      std::any_of(existing.begin(), existing.end(), [&](const db::FireEntry& e) { return e.info == address; }))
    return false;
  db::FireEntry entry;
  entry.info = address;
  entry.remark = "控制台手动强制拉黑";
  if (!store_.saveFireEntry(natId, "black", entry)) return false;
  tx.commit();
  return true;
}

Outcome FireListService::remove(const Json& request, RequestContext& ctx) {
  const std::string natId = str(request, "nat_id"), mode = str(request, "mode");
  if (mode != "black" && mode != "white") return answer(false, "名单类型不正确，请更新客户端后再试", natId, mode);
  const auto id = positive(natId);
  // The room is kept, not just tested, because its firewall mode decides the wording of the reply
  // below.
  const auto room = id ? store_.room(*ctx.accountId, *id) : std::nullopt;
  if (!room) return answer(false, kNoRoom, natId, mode);
  const auto lid = positive(trim(str(request, "lid")));
  // Room and mode go along with the id, which ties the removal to the list whose owner was
  // checked.
  if (!lid || !store_.removeFireEntry(*id, mode, *lid)) return answer(false, kNoEntry, natId, mode);
  // A white-list room with an empty white list lets nobody in: the owner hears it now.
  if (mode == "white" && room->firewallMode == "2" && store_.fireCount(*id, mode) == 0)
    return answer(true, "删除成功。白名单已空，白名单拦截模式下所有访问都会被拦截", natId, mode);
  return answer(true, "删除成功", natId, mode);
}

}  // namespace kx::service
