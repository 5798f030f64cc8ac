#pragma once
// Identity verification: auth_face_id opens a face check whose QR text points at a simulated
// provider page on the service's HTTP port; new_auth_face_id draws a new code, auth_face_id_yes
// takes a passed check into the profile, auth_face_id_no gives up at the cost of an attempt.
// Identity numbers are checked, kept only masked, and never written to a log.
#include "service/db/store.h"
#include "service/terminal/accounts.h"
#include "service/terminal/pictures.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kx::service {

/// Whether number is a well-formed document number of type 1-6 (1: mainland identity card;
/// 4, 5: residence permits and 6: the newer permanent residence card carry its checksum).
bool validIdentityNumber(int type, std::string_view number);
/// What the profile shows: 18 characters, the middle starred (a verified profile shows 18).
std::string maskIdentityNumber(std::string_view number);

class IdentityService {
public:
  /// pageBase: where the provider pages are reached, e.g. "http://host:port" (no slash at the
  /// end); clock: Unix milliseconds.
  IdentityService(db::Store& store, std::string pageBase, std::function<std::int64_t()> clock = {});

  static constexpr std::int64_t kCheckLifetimeMs = 10 * 60 * 1000;
  static constexpr std::string_view kPagePrefix = "/face/";

  static bool handles(const std::string& type);
  /// One request of a logged-in account; type is without the auto marker.
  Outcome handle(const std::string& type, const Json& request, RequestContext& ctx);

  /// The provider's page for a path under kPagePrefix: GET shows the check, POST …/pass or
  /// …/fail reports the face check's result. Called on the HTTP server's thread.
  std::optional<HttpPage> page(std::string_view method, std::string_view path);

private:
  enum class State { Waiting, Passed, Failed };
  struct Check {
    std::string authId, token;
    std::string realName, maskedNumber;
    std::int64_t expiresMs = 0;
    State state = State::Waiting;
  };

  Outcome open(const Json& request, RequestContext& ctx);
  Outcome refresh(const Json& request, RequestContext& ctx);
  Outcome done(RequestContext& ctx);
  Outcome giveUp(RequestContext& ctx);
  std::string qrText(const std::string& token) const;
  std::string expiryText(std::int64_t ms) const;
  /// A failed check costs its attempt once, on the worker thread that owns the store.
  void settleFailure(std::int64_t accountId);
  int spendAttempt(std::int64_t accountId);

  db::Store& store_;
  std::string pageBase_;
  std::function<std::int64_t()> clock_;
  std::mutex mtx_;  // checks_ is read by the HTTP thread too
  std::map<std::int64_t, Check> checks_;  // account -> its open check
};

}  // namespace kx::service
