#pragma once
// A small edge console over real HTTP on loopback: answers each POST with what the test's
// handler returns for the request's JSON, and records the requests.
#include "core/json/json.h"

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::client::testing {

class FakeConsole {
public:
  using Handler = std::function<std::string(const json::Json& request)>;

  FakeConsole(const std::string& host, Handler handler) : handler_(std::move(handler)) {
    server_.set_keep_alive_max_count(1);
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      const json::Json j = json::parse(req.body).value_or(json::Json::object());
      {
        std::lock_guard lock(mtx_);
        requests_.push_back(j);
      }
      res.set_content(handler_(j), "text/html");
    });
    port_ = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the loop running for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeConsole() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::vector<json::Json> requests() const {
    std::lock_guard lock(mtx_);
    return requests_;
  }
  std::vector<json::Json> requestsOf(const std::string& type) const {
    std::vector<json::Json> out;
    for (auto& r : requests())
      if (json::str(r, "type") == type) out.push_back(r);
    return out;
  }

  /// The reply envelope around a data object.
  static std::string ok(const json::Json& data) {
    json::Json e = json::Json::object();
    e["result"] = "yes";
    e["data"] = json::write(data);
    return json::write(e);
  }

private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mtx_;
  std::vector<json::Json> requests_;
};

}  // namespace kx::client::testing
