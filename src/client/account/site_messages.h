#pragma once
// 站内信: the home page's message list (eight cards a page with read and highlight marks), the
// message view of the more-information window with its read count, and the read-id text that
// the list reply brings and each opened message extends.
#include "client/app/state.h"
#include "client/link/dispatcher.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kx::client {

inline constexpr int kMessagesPerPage = 8;
inline constexpr std::string_view kMessagesLoading = "获取中";
inline constexpr std::string_view kMessagesEmpty = "这里什么都没有，空空如也";
inline constexpr std::string_view kMessagesFailed = "获取失败，请重新尝试";

/// How a card's title and time are drawn.
enum class MessageMark { Unread, UnreadHighlight, Read, ReadHighlight };

struct MessageCard {
  std::string id, title, time;
  MessageMark mark = MessageMark::Unread;
  bool operator==(const MessageCard&) const = default;
};

struct SiteMessagesView {
  // The list (main window, message page).
  std::string countLine;
  std::vector<MessageCard> cards;  ///< the cards shown, at most eight
  std::string status{kMessagesLoading};
  bool statusShown = true;
  std::string pageLabel{"1 / 1"};
  int frameHeight = 53;
  // The message view (more-information window).
  std::string viewId, viewTitle, viewTime, viewReadCount, viewContent, viewStatus;
  bool viewStatusShown = false;
  std::uint64_t viewOpenings = 0;  ///< each opening asks the window to show the view
  std::uint64_t listReplies = 0, contentReplies = 0;
  bool operator==(const SiteMessagesView&) const = default;
};

/// The list frame's height for m cards shown: 61 × (m + 1), 53 without any.
int messageFrameHeight(int shown);
/// Whether id is one of the comma-separated read ids (whole ids: "123" does not hold "12").
bool messageIdRead(std::string_view readIds, std::string_view id);

class SiteMessages {
public:
  /// send: the authenticated send (request JSON, auto flag) → sent.
  using Send = std::function<bool(const std::string& request, bool autoFlag)>;
  /// Installs the handlers of get_msg_info and get_msg_content.
  SiteMessages(Send send, Dispatcher& dispatcher);

  StateCell<SiteMessagesView>& view() { return view_; }

  /// 其他程序集.获取站内信: when the message page opens.
  bool request();
  /// 其他程序集.站内信跳转页数 from the kept list text.
  void showPage(std::int64_t page);
  /// The paging buttons: the page rule on the page label; no request.
  void previous();
  void next();
  /// 其他程序集.获取站内信内容 for the card at index (0-7) of the page shown.
  bool open(std::size_t card);
  /// The same for a message named by its card's fields (kavrix-cli reads one by id).
  bool openMessage(const MessageCard& card);

  /// What the get_msg_info and get_msg_content handlers do with a reply's members.
  void listReceived(bool ok, const std::string& text, const std::string& readIds);
  void contentReceived(bool ok, const std::string& text);

  std::string listText() const;
  std::string readIds() const;
  int pageCount() const { return pageCount_.load(); }

private:
  void onList(const Reply& r);
  void onContent(const Reply& r);
  void parseList(const std::string& text);
  void showContent(const std::string& content, const std::string& readCount);

  Send send_;
  StateCell<SiteMessagesView> view_;
  mutable std::mutex mtx_;
  std::string listText_, readIds_;
  std::atomic<int> pageCount_{0};
};

}  // namespace kx::client
