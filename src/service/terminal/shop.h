#pragma once
// The plan shop: get_shop_group, get_coupon_info, shop_buy, remove_shop_buy, success_shop_buy
// and apply_pid. Prices come from the products table and are settled here; the client's own
// figure is only its estimate.
#include "service/db/shop_store.h"
#include "service/db/store.h"
#include "service/terminal/accounts.h"
#include "service/terminal/payment.h"

#include <string>

namespace kx::service {

/// How long an order waits for its payment.
inline constexpr int kOrderMinutes = 30;
/// Coupons per card-pack page.
inline constexpr int kCouponsPerPage = 4;

class ShopService {
public:
  ShopService(db::Store& store, PaymentProvider& payment);

  static bool handles(const std::string& type);
  /// Handles one request of a logged-in account; type is without the auto marker.
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);

private:
  Outcome groups();
  Outcome coupons(const Json& request, RequestContext& ctx);
  Outcome buy(const Json& request, RequestContext& ctx);
  Outcome cancel(const Json& request, RequestContext& ctx);
  Outcome confirm(const Json& request, RequestContext& ctx);
  Outcome reconcile(const Json& request, RequestContext& ctx);

  db::Store& store_;
  db::ShopStore shop_;
  PaymentProvider& payment_;
};

}  // namespace kx::service
