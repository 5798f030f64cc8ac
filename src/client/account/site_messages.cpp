/*
 * Keeps the last message list and the read ids as raw text and derives the shown page from them,
 * so paging and read marks need no new request. A list reply is stored, counted and then cut into
 * cards by showPage; an opened message's reply fills the message view, adds its id to the read ids
 * and redraws the current page. The mutex guards just the two texts, and is released before
 * showPage, which locks it again.
 */
#include "client/account/site_messages.h"

#include "core/json/json.h"
#include "core/text/text.h"

#include <algorithm>

namespace kx::client {

using json::str;

// Three cards give 61 × 4 = 244; a count outside 1 to 8, even a larger one, gives 53.
int messageFrameHeight(int shown) { return shown >= 1 && shown <= kMessagesPerPage ? 61 * (shown + 1) : 53; }

bool messageIdRead(std::string_view readIds, std::string_view id) {
  // Without this, an empty id would match the empty item at the front of ",12", the form that
  // appending to an empty read list produces.
  if (id.empty()) return false;
  while (!readIds.empty()) {
    const auto comma = readIds.find(',');
    // For the last item comma is npos, and substr then takes the rest, so that item is compared
    // before the loop ends.
    if (readIds.substr(0, comma) == id) return true;
    if (comma == std::string_view::npos) break;
    readIds.remove_prefix(comma + 1);
  }
  return false;
}

// Both handlers capture this, so the object must stay alive and in place while the dispatcher can
// call them.
SiteMessages::SiteMessages(Send send, Dispatcher& dispatcher) : send_(std::move(send)) {
  dispatcher.on("get_msg_info", [this](const Reply& r) { onList(r); });
  dispatcher.on("get_msg_content", [this](const Reply& r) { onContent(r); });
}

std::string SiteMessages::listText() const {
  std::lock_guard lock(mtx_);
  return listText_;
}

std::string SiteMessages::readIds() const {
  std::lock_guard lock(mtx_);
  return readIds_;
}

bool SiteMessages::request() {
  // The list shows its loading state alone until the reply replaces it; set before the request
  // goes, since the reply may be handled on the link's thread before send returns.
  view_.update([](SiteMessagesView& v) {
    v.countLine.clear();
    v.cards.clear();
    v.frameHeight = messageFrameHeight(0);
    v.status = std::string(kMessagesLoading);
    v.statusShown = true;
  });
  return send_(json::write(json::Json{{"type", "get_msg_info"}}), true);
}

void SiteMessages::onList(const Reply& r) { listReceived(r.ok(), r.get("text"), r.get("read_ids")); }

void SiteMessages::listReceived(bool ok, const std::string& text, const std::string& readIds) {
  {
    // Stored before parseList runs, because showPage reads the texts back from the members.
    std::lock_guard lock(mtx_);
    listText_ = text;
    readIds_ = readIds;
  }
  if (ok) {
    parseList(text);
  } else {
    // The cards shown before stay hidden: a failed list shows only its reason.
    view_.update([&](SiteMessagesView& v) {
      v.cards.clear();
      v.frameHeight = messageFrameHeight(0);
      v.status = text.empty() ? std::string(kMessagesFailed) : text;
      v.statusShown = true;
    });
  }
  // Counted last, for failed replies too: whoever sees the number change finds the outcome already
  // in the view.
  view_.update([](SiteMessagesView& v) { ++v.listReplies; });
}

void SiteMessages::parseList(const std::string& text) {
  const auto records = json::splitRecords(text);
  const auto unread = std::count_if(records.begin(), records.end(), [](const json::Json& m) { return str(m, "is_read") == "0"; });
  const int n = static_cast<int>(records.size());
  // Rounds up: 16 records make 2 pages, 17 make 3. Set before showPage, which puts it in the page
  // label.
  pageCount_ = n / kMessagesPerPage + (n % kMessagesPerPage != 0 ? 1 : 0);
  view_.update([&](SiteMessagesView& v) {
    v.countLine = "（共 " + std::to_string(n) + " 封，其中 " + std::to_string(unread) + " 封未读）";
  });
  showPage(1);
}

void SiteMessages::showPage(std::int64_t page) {
  std::string text, read;
  {
    // Copied under the lock so that the parsing and the view update below run without it.
    std::lock_guard lock(mtx_);
    text = listText_;
    read = readIds_;
  }
  std::vector<MessageCard> cards;
  const auto records = json::splitRecords(text);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The record's place on the page, from 1: on page 2, record index 8 gives 9 - 8 = 1 and index
    // 15 gives 8. A page past the end collects no cards and shows the empty text.
    const std::int64_t k = static_cast<std::int64_t>(i) + 1 - (page - 1) * kMessagesPerPage;
    if (k < 1 || k > kMessagesPerPage) continue;
    const json::Json& m = records[i];
    MessageCard c{str(m, "message_id"), str(m, "title"), str(m, "publish_time")};
    const bool highlight = str(m, "is_red") == "true";
    // The mark follows the read ids rather than the record's is_read, which is how a message
    // opened since the list arrived turns read.
    const bool isRead = messageIdRead(read, c.id);
    c.mark = isRead ? (highlight ? MessageMark::ReadHighlight : MessageMark::Read)
                    : (highlight ? MessageMark::UnreadHighlight : MessageMark::Unread);
    cards.push_back(std::move(c));
  }
  const int count = pageCount_.load();
  view_.update([&](SiteMessagesView& v) {
    // The sizes and empty checks must come before cards is moved into the view at the end.
    v.frameHeight = messageFrameHeight(static_cast<int>(cards.size()));
    v.pageLabel = std::to_string(page) + " / " + std::to_string(count);
    v.statusShown = cards.empty();
    if (cards.empty()) v.status = std::string(kMessagesEmpty);
    v.cards = std::move(cards);
  });
}

void SiteMessages::previous() {
  // atoll gives 0 for text without a leading number, which the lower bound turns into page 1.
  showPage(std::max<std::int64_t>(1, std::atoll(text::decidePage(true, view_.get().pageLabel, false).c_str())));
}

void SiteMessages::next() {
  showPage(std::max<std::int64_t>(1, std::atoll(text::decidePage(false, view_.get().pageLabel, false).c_str())));
}

bool SiteMessages::open(std::size_t card) {
  // One snapshot serves both the index check and the card, so a list reply arriving in between
  // cannot invalidate the index.
  const SiteMessagesView shown = view_.get();
  if (card >= shown.cards.size()) return false;
  return openMessage(shown.cards[card]);
}


bool SiteMessages::openMessage(const MessageCard& c) {
  // The view is filled before the request leaves: its reply may come back at once.
  view_.update([&](SiteMessagesView& v) {
    v.viewId = c.id;
    v.viewTitle = c.title;
    v.viewTime = "发布时间：" + c.time;
    v.viewReadCount.clear();
    v.viewContent.clear();
    v.viewStatus = std::string(kMessagesLoading);
    v.viewStatusShown = true;
  });
  if (!send_(json::write(json::Json{{"type", "get_msg_content"}, {"msg_id", c.id}}), false)) return false;
  // Moves only after a successful send, so a failed one does not ask the window to show the view.
  view_.update([](SiteMessagesView& v) { ++v.viewOpenings; });
  return true;
}

void SiteMessages::onContent(const Reply& r) { contentReceived(r.ok(), r.get("text")); }

void SiteMessages::contentReceived(bool ok, const std::string& text) {
  if (ok) {
    const auto body = json::parse(text);
    showContent(body ? str(*body, "content") : std::string(), body ? str(*body, "read_count") : std::string());
  } else {
    view_.update([&](SiteMessagesView& v) {
      v.viewStatus = text.empty() ? std::string(kMessagesFailed) : text;
      v.viewStatusShown = true;
    });
  }
  view_.update([](SiteMessagesView& v) { ++v.contentReplies; });
}

void SiteMessages::showContent(const std::string& content, const std::string& readCount) {
  std::string id;
  view_.update([&](SiteMessagesView& v) {
    v.viewReadCount = "阅读人数：" + readCount;
    v.viewContent = content;
    v.viewStatusShown = false;
    id = v.viewId;
  });
  {
    std::lock_guard lock(mtx_);
    // "3,7" becomes "3,7,12". Opening a message again appends its id twice, which does not change
    // the lookup's answer.
    readIds_ += "," + id;
  }
  // The opened card turns read at once, on the page the user is on.
  showPage(std::max<std::int64_t>(1, std::atoll(text::currentPage(view_.get().pageLabel).c_str())));
}

}  // namespace kx::client
