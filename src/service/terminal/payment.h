#pragma once
// Payment of shop orders. Orders only ask a provider for the codes a payer scans; the provider
// settles through ShopStore::settle when it learns of a payment. The reference service has no
// real provider: its simulated one serves a "模拟支付" page on the service's HTTP port, and
// opening the page's pay button settles the order.
#include "service/db/shop_store.h"
#include "service/db/store.h"
#include "service/terminal/pictures.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kx::service {

inline constexpr char kAlipay[] = "支付宝";
inline constexpr char kWechatPay[] = "微信支付";

/// What the payment page of the client shows for one order.
struct PaymentCodes {
  std::string alipaySid, wechatSid;    ///< the provider's order numbers; empty = method not offered
  std::string alipayCode, wechatCode;  ///< the texts of the QR codes
};

class PaymentProvider {
public:
  virtual ~PaymentProvider() = default;
  virtual PaymentCodes open(const db::Order& order) = 0;
};

class SimulatedPayment : public PaymentProvider {
public:
  /// baseUrl: "http://host:port" of the service's HTTP port; database: the service database,
  /// opened afresh for each payment (the page runs on the HTTP thread).
  SimulatedPayment(std::string baseUrl, std::filesystem::path database);
  /// Once the HTTP port is known; read only by open().
  void setBaseUrl(std::string baseUrl) { baseUrl_ = std::move(baseUrl); }

  PaymentCodes open(const db::Order& order) override;
  /// The pages under /pay/: GET shows the order with its pay button, POST pays it.
  std::optional<HttpPage> page(std::string_view method, std::string_view path);

  /// The URL of an order's page for one method ("alipay" or "wxpay").
  std::string pageUrl(const std::string& token, const std::string& method) const;

private:
  std::string baseUrl_;
  std::filesystem::path database_;
};

/// Pays an order as a provider would report it and tells the running service to apply it (the
/// admin command table). The answer in Chinese.
std::string settleAndNotify(db::Store& store, const std::string& pid, const std::string& method, bool lateOk,
                            db::Settle* outcome = nullptr);

}  // namespace kx::service
