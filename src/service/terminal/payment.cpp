/*
 * Serves the simulated payment pages for shop orders and settles the orders paid there. Opening an
 * order yields one page URL per payment method, built from the order's token; a GET of that URL
 * shows the order, and the POST from its button settles it. The method travels in the path because
 * request bodies are not read. Settling also queues a command for the order's account, and no
 * order state is kept in memory between requests.
 */
#include "service/terminal/payment.h"

#include "service/db/store.h"

#include <cstdio>

namespace kx::service {

namespace {

constexpr std::string_view kPagePrefix = "/pay/";

// Makes text fit for element content and double-quoted attributes: a<b becomes a&lt;b. Single
// quotes pass through unchanged, so attributes built from the result need double quotes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Accepts exactly 32 lower-case hex digits. This runs before the database is opened, and it is
// also why the token can go into the form's action unescaped.
bool isToken(std::string_view s) {
  if (s.size() != 32) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Only the title is escaped here. The content is inserted as markup, so callers must escape any
// order text they put in it.
HttpPage html(std::string status, const std::string& title, const std::string& content) {
  HttpPage a;
  a.status = std::move(status);
  a.body = "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width\"><title>" + htmlEscape(title) + "</title><style>body{font-family:sans-serif;"
           "background:#181a21;color:#fff;display:flex;justify-content:center;padding-top:40px}main{background:#23252c;"
           "padding:24px 32px;border-radius:6px;min-width:300px}button{background:#fac865;border:0;border-radius:4px;"
           "padding:10px 28px;font-size:16px}td{padding:4px 12px 4px 0}</style></head><body><main><h2>" +
           htmlEscape(title) + "</h2>" + content + "</main></body></html>";
  return a;
}

}  // namespace

SimulatedPayment::SimulatedPayment(std::string baseUrl, std::filesystem::path database)
    : baseUrl_(std::move(baseUrl)), database_(std::move(database)) {}

// The base URL must not end in a slash, since the prefix starts with one. The result has to match
// the split made in page().
std::string SimulatedPayment::pageUrl(const std::string& token, const std::string& method) const {
  return baseUrl_ + std::string(kPagePrefix) + token + "/" + method;
}

PaymentCodes SimulatedPayment::open(const db::Order& order) {
  // One page per method, so the record says how it was paid; the order number is the merchant's.
  return {order.pid, order.pid, pageUrl(order.token, "alipay"), pageUrl(order.token, "wxpay")};
}

// Returns nothing only for paths outside the prefix; every other outcome, errors included, is a
// complete page.
std::optional<HttpPage> SimulatedPayment::page(std::string_view method, std::string_view path) {
  if (!path.starts_with(kPagePrefix)) return std::nullopt;
  path.remove_prefix(kPagePrefix.size());
  const auto slash = path.find('/');
  const std::string_view token = path.substr(0, slash);
  // For /pay/TOKEN/wxpay this is "wxpay". Without a second slash it is empty, and with a further
  // segment it matches neither method, so both cases end in the 404 below.
  const std::string_view how = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  const char* methodName = how == "alipay" ? kAlipay : how == "wxpay" ? kWechatPay : nullptr;
  if (!isToken(token) || !methodName) return html("404 Not Found", "模拟支付", "<p>支付链接无效</p>");
  if (method != "GET" && method != "POST") {
    HttpPage a = html("405 Method Not Allowed", "模拟支付", "<p>不支持的请求</p>");
    return a;
  }
  try {
    db::Store store(database_);
    auto order = db::ShopStore(store.database()).orderByToken(std::string(token));
    if (!order) return html("404 Not Found", "模拟支付", "<p>支付链接无效</p>");
    if (method == "POST") {
      // Whatever settling answers is shown with status 200, so a repeated POST reports the order's
      // state instead of failing.
      const std::string said = settleAndNotify(store, order->pid, methodName, false);
      return html("200 OK", "模拟支付", "<p>" + htmlEscape(said) + "</p><p>请回到客户端点击“已完成支付”。</p>");
    }
    std::string content = "<p>这是参考服务的模拟支付页面，不会产生真实扣款。</p><table>"
                          "<tr><td>支付方式</td><td>" + std::string(methodName) + "</td></tr>"
                          "<tr><td>商家订单号</td><td>" + htmlEscape(order->pid) + "</td></tr>"
                          "<tr><td>购买商品</td><td>" + htmlEscape(order->productName + " " + order->config) + "</td></tr>"
                          "<tr><td>实付金额</td><td>" + db::yuanText(order->payCents) + " 元</td></tr>"
                          "<tr><td>有效期</td><td>" + htmlEscape(order->timeout) + " 失效</td></tr></table>";
    // The button depends on the status read for this GET; the order may change before the POST, so
    // settle() decides again.
    if (order->status == "pending")
      content += "<form method=\"post\" action=\"" + std::string(kPagePrefix) + std::string(token) + "/" +
                 std::string(how) + "\"><p><button type=\"submit\">确认支付 " + db::yuanText(order->payCents) +
                 " 元</button></p></form>";
    else
      content += order->status == "cancelled" ? "<p>订单已取消</p>" : "<p>订单已支付</p>";
    return html("200 OK", "模拟支付", content);
  } catch (const std::exception& e) {
    // The exception's text goes to stderr only; the payer sees a general message.
    std::fprintf(stderr, "模拟支付页面出错：%s\n", e.what());
    return html("500 Internal Server Error", "模拟支付", "<p>服务器繁忙，请稍后再试</p>");
  }
}

std::string settleAndNotify(db::Store& store, const std::string& pid, const std::string& method, bool lateOk,
                            db::Settle* outcome) {
  db::ShopStore shop(store.database());
  const db::Settle settled = shop.settle(pid, method, lateOk);
  // Set before the switch, so a caller gets the exact result even where the text alone would not
  // do.
  if (outcome) *outcome = settled;
  switch (settled) {
    // Only this case queues a command, so an order reported as already paid does not trigger a
    // second one.
    case db::Settle::Paid: {
      const auto order = shop.orderByPid(pid);
      // The running service applies a plan or traffic change to the account's rooms at once.
      if (order) store.addCommand(order->flow() ? "traffic" : "plan", std::to_string(order->accountId));
      return "支付成功";
    }
    case db::Settle::AlreadyPaid: return "订单已支付";
    case db::Settle::NotPayable: return "订单已取消或已过期，无法支付";
    case db::Settle::NoOrder: break;
  }
  return "订单不存在";
}

}  // namespace kx::service
