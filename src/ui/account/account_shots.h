#pragma once
// Screenshot states of the shop, payment, card-pack and records pages: the pages over the models
// filled by sample replies through the dispatcher, as the service would send them.
#include <QString>

namespace kx::client {
class ClientContext;
class Dispatcher;
class PlanShop;
class AccountRecords;
}  // namespace kx::client

namespace kx::ui {

/// Writes account-shop.png, account-payment.png, account-cardpack.png, account-redemption.png,
/// account-consumption.png and account-traffic.png into dir. The models keep the sample data.
/// The replies are sealed under the classic link key: call it before the link starts.
void saveAccountPageShots(const QString& dir, client::ClientContext& ctx, client::Dispatcher& dispatcher,
                          client::PlanShop& shop, client::AccountRecords& records);

}  // namespace kx::ui
