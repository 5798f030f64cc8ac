/*
 * Keeps the black or white list of one room as a view and turns page actions into requests to the
 * service. Requests and answers are separate: fetch() empties the view and sends, and onList()
 * fills it when the reply comes. Adding, editing and removing do not touch the shown entries;
 * onChanged() fetches the list again once a change is confirmed. The room ID in the view decides
 * whether a reply still belongs to the page.
 */
#include "client/rooms/access_lists.h"

#include "core/json/json.h"

namespace kx::client {

namespace {

// Builds a flat JSON object whose values are all strings.
std::string request(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  json::Json j = json::Json::object();
  for (const auto& [k, v] : members) j[k] = std::string(v);
  return json::write(j);
}

// Anything but "black" counts as the white list, the same rule that fetch() and onList() apply to
// a mode.
std::string kindOf(std::string_view mode) { return std::string(mode == "black" ? kBlackList : kWhiteList); }

}  // namespace

std::string accessListHeading(std::string_view mode, std::size_t count) {
  return std::string(mode == "black" ? "编辑黑名单（" : "编辑白名单（") + std::to_string(count) + " 条）";
}

// The receiver captures this object, so the popup must not deliver a row after it is destroyed.
AccessLists::AccessLists(RoomsEnv& env, ChoicePopupModel& popup, FormModel& form)
    : env_(env), popup_(popup), form_(form) {
  popup_.setReceiver(ChoiceKind::AccessList, [this](const ChoiceRow& row) { pickKind(row); });
}

bool AccessLists::fetch(const std::string& natId, const std::string& mode) {
  const std::string m = mode == "black" ? "black" : "white";
  // The page first: the answer may be handled on the queue thread before the send returns, and
  // would then be ignored or overwritten, leaving "获取中" for ever.
  view_.update([&](AccessListView& v) {
    v.natId = natId;
    v.entries.clear();
    v.selected = -1;
    v.heading = accessListHeading(m, 0);
    v.kind = kindOf(m);
    v.status = kListLoading;
    v.statusShown = true;
  });
  return env_.send(request({{"type", "get_fire_list"}, {"nat_id", natId}, {"mode", m}}), false);
}

// The mode is derived from the kind text in the same snapshot as the room ID, so the two belong
// together.
bool AccessLists::refresh() {
  const AccessListView v = view_.get();
  return fetch(v.natId, v.mode());
}

// A reply without a room ID is accepted for the room shown. A failure empties the list and shows
// the service's text, or the general failure text when there is none.
void AccessLists::onList(const Reply& r) {
  const std::string natId = r.get("nat_id");
  // A late answer for a room the page no longer shows would fill it with the wrong list.
  if (!natId.empty() && natId != view_.get().natId) return;
  if (!r.ok()) {
    const std::string text = r.get("text");
    view_.update([&](AccessListView& v) {
      v.entries.clear();
      v.selected = -1;
      v.status = text.empty() ? std::string(kListFetchFailed) : text;
      v.statusShown = true;
    });
    return;
  }
  const std::string mode = r.get("mode") == "black" ? "black" : "white";
  std::vector<AccessEntry> entries;
  for (const auto& o : json::splitRecords(r.get("text")))
    entries.push_back({json::str(o, "lid"), json::str(o, "remark"), json::str(o, "info"), json::str(o, "time")});
  view_.update([&](AccessListView& v) {
    // The heading must be made before the entries are moved on; afterwards their count would be
    // lost.
    v.heading = accessListHeading(mode, entries.size());
    v.kind = kindOf(mode);
    v.entries = std::move(entries);
    // The selection is an index, and after a reload the same index may stand for another entry.
    v.selected = -1;
    v.statusShown = false;
  });
}

void AccessLists::onChanged(const Reply& r) {
  if (!r.ok()) return;  // the dispatcher showed msg
  const std::string natId = r.get("nat_id");
  // Stricter than onList(): without a room ID nothing is fetched.
  if (natId.empty() || natId != view_.get().natId) return;
  // The mode comes from the reply, so the page turns to the list that was changed even if the
  // other kind is shown by now.
  fetch(natId, r.get("mode"));
}

void AccessLists::openKindChooser(int x, int y) { popup_.open(ChoiceKind::AccessList, x, y); }

void AccessLists::pickKind(const ChoiceRow& row) {
  // The row's text is preferred and its key is used only when the text is empty. The result must
  // equal one of the two kind names, otherwise the row is ignored.
  const std::string& picked = row.text.empty() ? row.key : row.text;
  if (picked != kBlackList && picked != kWhiteList) return;
  fetch(view_.get().natId, picked == kBlackList ? "black" : "white");
}

// One form serves both actions: add() passes a blank entry and so an empty lid, while edit()
// passes the lid of the selected row.
void AccessLists::openForm(const std::string& verb, const AccessListView& v, const AccessEntry& e, int left, int top) {
  form_.open(e.remark, verb + v.kind + "记录", "备注", std::string(kListFormHint), left, top, e.info, true, "信息", true,
             e.lid);
}

void AccessLists::add(int left, int top) { openForm("新增", view_.get(), AccessEntry{}, left, top); }

bool AccessLists::edit(int left, int top) {
  const AccessListView v = view_.get();
  if (!v.hasSelection()) return false;
  openForm("修改", v, v.entries[static_cast<std::size_t>(v.selected)], left, top);
  return true;
}

bool AccessLists::remove() {
  // Mode, lid and room come from one snapshot, so a list switched meanwhile cannot mix its values
  // into the request.
  const AccessListView v = view_.get();
  if (!v.hasSelection()) return false;
  return env_.send(request({{"type", "remove_fire_list"},
                            {"mode", v.mode()},
                            {"lid", v.entries[static_cast<std::size_t>(v.selected)].lid},
                            {"nat_id", v.natId}}),
                   false);
}

void AccessLists::select(int row) {
  // The bound is checked inside the update, against the entries of that moment. With three
  // entries, row 2 is selected and row 3 gives -1.
  view_.update([&](AccessListView& v) { v.selected = row >= 0 && row < static_cast<int>(v.entries.size()) ? row : -1; });
}

void AccessLists::clearSelection() { select(-1); }

void AccessLists::showTutorial() {
  if (env_.ctx) env_.ctx->ui().messageBox(std::string(kListTutorial), std::string(kListTutorialTitle), false);
}

// Works without the list page, for whatever room is named. The empty lid is what add() also uses
// for an entry that does not exist yet.
bool AccessLists::quickBlacklist(const std::string& natId, const std::string& remark, const std::string& info) {
  return env_.send(request({{"type", "save_fire_list"},
                            {"mode", "black"},
                            {"lid", ""},
                            {"remark", remark},
                            {"info", info},
                            {"nat_id", natId}}),
                   false);
}

}  // namespace kx::client
