#pragma once
// The shop's storage: products with their options, coupons, orders with their payment tokens,
// redemption codes and what was redeemed. Money is held in cents; texts on the wire are yuan.
// Works on any connection to the service database, so the payment page (on the HTTP thread)
// and the admin command settle orders through the same code as the terminal worker.
#include "service/db/sqlite.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kx::service::db {

inline constexpr char kFlowProduct[] = "流量包";

struct ProductOption {
  int index = 0;       ///< 1 to 5, the price_id of shop_buy
  int quantity = 0;    ///< months, or GB for the traffic package
  std::int64_t cents = 0;
};

struct Product {
  std::int64_t id = 0;
  std::string name, text, discountText;
  bool coupon = false;
  std::int64_t planId = 0;  ///< 0 for the traffic package
  std::vector<ProductOption> options;
  bool isFlow() const { return planId == 0; }
};

struct Coupon {
  std::int64_t id = 0, accountId = 0;
  std::string kind;  ///< "all", "group" (plans) or "flow" (traffic package)
  std::int64_t thresholdCents = 0, offCents = 0;
  std::string timeout, use, origin;
  bool used = false;
  /// "满 X-Y 元": the form the client reads the threshold and the discount from.
  std::string text() const;
};

struct Order {
  std::int64_t id = 0, accountId = 0, productId = 0, couponId = 0;
  std::int64_t planId = 0;  ///< the plan sold, 0 for traffic
  std::string pid;  ///< merchant order number
  std::string productName, config, couponText;
  bool flow() const { return planId == 0; }
  int quantity = 0;
  std::int64_t priceCents = 0, couponCents = 0, payCents = 0;
  std::string status;  ///< pending, paid, cancelled, refund_requested, refunded, refund_rejected
  std::string created, timeout, paidTime, payMethod, token;
  std::int64_t refundCents = 0;
};

struct RedeemCode {
  std::string code, reward;  ///< reward as shown: "流量包 10 GB", "优惠券 满 30-10 元"
  std::int64_t flowGb = 0, thresholdCents = 0, offCents = 0;
  int usesLeft = 0;
  std::string expires;  ///< empty = never
};

struct Redemption {
  std::string time, code, reward;
};

enum class Settle { Paid, AlreadyPaid, NotPayable, NoOrder };

/// Cents as a plain yuan number without trailing zeros ("9.9", "15", "0.01").
std::string yuanText(std::int64_t cents);
/// A yuan text ("9.9", "15", "0.01") as cents; nullopt for anything else or more than 2 decimals.
std::optional<std::int64_t> parseYuan(const std::string& text);
/// "yyyy-MM-dd hh:mm:ss" of local time, and back (nullopt when the text is not one).
std::string localTimeText(std::time_t t);
std::optional<std::time_t> parseLocalTime(const std::string& text);
/// What a coupon takes off a price: nothing unless the price exceeds the threshold; never below
/// one cent to pay.
std::int64_t priceAfterCoupon(std::int64_t priceCents, std::int64_t thresholdCents, std::int64_t offCents);

class ShopStore {
public:
  using Clock = std::time_t (*)();
  explicit ShopStore(Database& db, Clock clock = nullptr);

  /// Creates the tables and seeds the products once (the plans must be seeded before).
  void initialize();

  std::vector<Product> products();
  std::optional<Product> productByName(const std::string& name);

  // Coupons
  std::int64_t addCoupon(const Coupon& coupon);
  std::optional<Coupon> coupon(std::int64_t accountId, std::int64_t couponId);
  /// status "未使用" (usable now), "已使用", "已过期", or "" (usable now); kind "all" lists every kind,
  /// "group" and "flow" those usable on that kind. page 0 = every row.
  std::vector<Coupon> coupons(std::int64_t accountId, const std::string& kind, const std::string& status, int page,
                              int perPage, int* total);

  // Orders
  /// Cancels the account's pending orders (a new order takes their place), then inserts this one;
  /// its id, pid and token are written back.
  void placeOrder(Order& order);
  std::optional<Order> order(std::int64_t accountId, const std::string& pid);
  std::optional<Order> orderByPid(const std::string& pid);
  std::optional<Order> orderByToken(const std::string& token);
  bool cancelOrder(std::int64_t orderId);
  /// Marks a pending order paid and applies what it bought, exactly once, in one transaction.
  /// Without lateOk an order past its time-out is not payable.
  Settle settle(const std::string& pid, const std::string& method, bool lateOk);
  /// Paid orders of a year ("yyyy"), newest first.
  std::vector<Order> paidOrders(std::int64_t accountId, const std::string& year, int limit);
  bool setOrderStatus(std::int64_t orderId, const std::string& from, const std::string& to,
                      std::int64_t refundCents = -1);
  std::vector<Order> refundRequests();

  // Redemption codes
  void addRedeemCode(const RedeemCode& code);
  std::optional<RedeemCode> redeemCode(const std::string& code);
  /// Redeems for the account in one transaction; the reward text, or nullopt when the code is not
  /// usable by this account (unknown, used up, expired, redeemed before).
  std::optional<std::string> redeem(std::int64_t accountId, const std::string& code);
  std::vector<Redemption> redemptions(std::int64_t accountId, int limit);

  std::time_t now() const;

private:
  void applyOrder(const Order& order);

  Database& db_;
  Clock clock_;
};

}  // namespace kx::service::db
