#pragma once
// Account requests of the terminal server: e-mail codes, register, login with device binding,
// password and e-mail changes, logout, the profile, and the version check.
#include "core/json/json.h"
#include "service/config.h"
#include "service/terminal/meter.h"
#include "service/db/store.h"
#include "service/terminal/mailer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx::service {

using kx::json::Json;

/// What a request knows about the link it came on.
struct RequestContext {
  std::string peerIp;
  std::string deviceName;                ///< the operating-system name of the hello
  std::string clientVersion;             ///< from the hello
  std::optional<std::int64_t> accountId;  ///< set when the identity members were checked
  std::string onlineToken;
  std::string deviceSn;                   ///< the device code of the checked identity
  std::uint64_t linkId = 0;               ///< the terminal link the request came on
  bool announced = false;                 ///< the hello offered a strong key: one of our own clients
};

/// A device that must leave: its client links are logged out and its tunnel link is told to go.
struct DeviceDrop {
  std::int64_t accountId = 0;
  std::int64_t deviceId = 0;
  std::string sn;
  std::string logoutText;  ///< the `msg` of the logout push to its client links
};

struct Outcome {
  Outcome() = default;
  Outcome(Json r) : reply(std::move(r)) {}  // NOLINT: a bare reply is the common case

  Json reply = Json::object();              ///< members after `type`
  std::optional<std::int64_t> bindAccount;  ///< the link now belongs to this account
  bool unbind = false;                      ///< the link's account logged out
  std::optional<std::int64_t> logoutOthers;  ///< push `logout` to every link of this account
  std::optional<Json> push;                 ///< an extra message for this link after the reply
  std::optional<DeviceDrop> dropDevice;     ///< after the reply
  std::vector<std::int64_t> endVisitsOf;    ///< rooms whose P2P visits end, after the reply
};

/// A reply body with `result` and `msg` first, in the order the client reads them.
Json replyOf(bool ok, const std::string& msg = {});
/// Adds `msg2`, `msg2_color` (0 green, 1 red, 2 orange) and `msg2_time` in seconds.
void addNotice(Json& reply, const std::string& text, int color, int seconds = 3);

class AccountService {
public:
  AccountService(db::Store& store, Mailer& mailer, const ServiceConfig& config);

  /// Types that may be sent before login (no identity members).
  static bool isPublic(const std::string& type);
  /// Handles one opened, checked request; type is without the auto marker.
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);

  /// The profile members of the login and get_user_info replies.
  void addProfile(Json& reply, const db::Account& account, bool withEmail);
  /// The `update_info` push for a release; see updateInfoMessage.
  static Json updateInfo(const db::Release& release, const std::string& base, bool extended);
  /// "http://host:port" of the service's HTTP port, where stored builds are served.
  void setReleaseBase(std::string base) { releaseBase_ = std::move(base); }

private:
  Outcome emailCode(const Json& request, RequestContext& ctx);
  Outcome registerAccount(const Json& request, RequestContext& ctx);
  Outcome login(const Json& request, RequestContext& ctx);
  Outcome changePassword(const Json& request, RequestContext& ctx);
  Outcome changeEmail(const Json& request, RequestContext& ctx);
  Outcome logout(const Json& request, RequestContext& ctx);
  Outcome userInfo(const Json& request, RequestContext& ctx);
  Outcome checkVersion(const Json& request, RequestContext& ctx);

  db::Store& store_;
  Mailer& mailer_;
  const ServiceConfig& config_;
  std::string releaseBase_;
  TrafficMeter meter_{store_};
  std::string dummyRecord_;  // keeps an unknown account as slow as a wrong password
};

/// Region text of an address as the profile shows it.
std::string regionOf(const std::string& ip);

}  // namespace kx::service
