/*
 * Gives the room tests a client that runs without a server. SetUp writes a test deployment,
 * creates the context and fills a RoomsEnv whose functions read the fixture's own members, so a
 * test steers account, device, clocks and link by changing those. makeRooms builds the rooms on
 * that environment; their requests end up in a list that sent and sentOf copy out, and deliver
 * plays a reply into a handler. The clocks stand still until a test moves them, and no reply comes
 * unless the test delivers one.
 */
#pragma once
// A client context with a recording UI, a RoomsEnv whose send records requests, and helpers
// that build replies the way the dispatcher hands them to handlers.
#include "client/rooms/hosted_rooms.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kx::client::testing {

struct SentRequest {
  json::Json body;
  bool autoFlag = false;
  std::string type() const { return json::str(body, "type"); }
};

class RoomsFixture : public ::testing::Test {
protected:
  void SetUp() override {
    writeTestDeploy(dir_.path(), "127.0.0.1");
    std::string error;
    ctx_ = ClientContext::create(dir_.path(), ui_, nullptr, error);
    ASSERT_TRUE(ctx_) << error;
    env_.ctx = ctx_.get();
    env_.send = [this](const std::string& request, bool autoFlag) {
      std::lock_guard lock(mtx_);
      // A link that is down refuses the request before it is recorded, so a failed send leaves no
      // trace in the list.
      if (!linkUp_) return false;
      // Text that does not parse is recorded as a null value, so the number of requests still
      // comes out right.
      sent_.push_back({json::parse(request).value_or(json::Json{}), autoFlag});
      return true;
    };
    env_.accountName = [] { return std::string("alice"); };
    env_.deviceCode = [this] { return ownCode_; };
    env_.account = [this] { return account_; };
    env_.now = [this] { return now_; };
    env_.steady = [this] { return steady_; };
    env_.inlineJobs = true;
    env_.probes.server = [](const std::string&, int) { return std::string("-1"); };
    env_.probes.fetch = [](const std::string&) { return std::string(); };
    env_.probes.resolve = [](const std::string& host) { return host == "edge.test" ? std::string("10.0.0.7") : std::string("0.0.0.0"); };
    account_.bandwidth = "100";
    account_.roomLimit = "10";
    account_.profile.groupName = "专业版";
  }

  std::unique_ptr<HostedRooms> makeRooms() {
    return std::make_unique<HostedRooms>(env_, dispatcher(), popup_, form_);
  }
  Dispatcher& dispatcher() {
    // Built at the first use, since it needs the context that SetUp creates; later calls share it.
    if (!dispatcher_) dispatcher_ = std::make_unique<Dispatcher>(*ctx_);
    return *dispatcher_;
  }

  std::vector<SentRequest> sent() {
    std::lock_guard lock(mtx_);
    return sent_;
  }
  std::vector<SentRequest> sentOf(const std::string& type) {
    std::vector<SentRequest> out;
    // sent takes the lock and returns a copy, so this method must not hold mtx_ itself: the mutex
    // is not recursive.
    for (auto& s : sent())
      if (s.type() == type) out.push_back(s);
    return out;
  }
  void clearSent() {
    std::lock_guard lock(mtx_);
    sent_.clear();
  }
  void setLinkUp(bool up) {
    std::lock_guard lock(mtx_);
    linkUp_ = up;
  }

  /// A handler call as the dispatcher makes it.
  static void deliver(const std::function<void(const Reply&)>& handler, const json::Json& message, bool autoSent = false) {
    handler(Reply{message, json::str(message, "type"), autoSent});
  }

  TempDir dir_;
  RecordingUi ui_;
  std::unique_ptr<ClientContext> ctx_;
  RoomsEnv env_;
  AccountView account_;
  std::string ownCode_ = "SN000001AAAAAAAABBBBBBBB12345678";
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  ChoicePopupModel popup_{[this] { return steady_; }};
  FormModel form_;
  // Declared after ctx_, so it is destroyed before the context it was built on.
  std::unique_ptr<Dispatcher> dispatcher_;

private:
  std::mutex mtx_;
  std::vector<SentRequest> sent_;
  bool linkUp_ = true;
};

/// One room object of a get_nat_info text.
inline json::Json roomJson(const std::string& natId, const std::string& sn, const std::string& protocol = "TCP",
                           const std::string& serverId = "1", const std::string& publicPort = "20001") {
  json::Json j;
  j["nat_id"] = natId;
  j["uid_rand"] = "88";
  j["nat_name"] = "房间" + natId;
  j["protocol"] = protocol;
  j["n_ip"] = "127.0.0.1";
  j["n_port"] = "8080";
  j["nat_mode"] = "1";
  j["nat_type"] = "1";
  j["nat_server_id"] = serverId;
  j["nat_port"] = publicPort;
  j["nat_mbps"] = "1";
  j["is_open"] = "1";
  j["nat_password"] = "";
  j["proxy_protocol"] = "1";
  j["firewall_mode"] = "1";
  j["safe_cycle"] = "1234567";
  j["safe_encrypt"] = "1";
  j["safe_time"] = "[超时=30]";
  j["safe_compress"] = "1";
  j["status"] = "正常";
  j["sn"] = sn;
  return j;
}

inline std::string joinRecords(const std::vector<json::Json>& items) {
  std::string out;
  // The records follow each other without a separator, the form in which the tests set the room
  // list text.
  for (const auto& i : items) out += json::write(i);
  return out;
}

}  // namespace kx::client::testing
