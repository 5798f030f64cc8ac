/*
 * Gives client tests a UiPort that keeps what it is told, a temporary directory and deployment
 * settings to put in it. Code under test calls RecordingUi, possibly from another thread, and the
 * test reads back copies as Box and Notice values and compares them with ==. A test that needs
 * deploy.ini calls writeTestDeploy on its run directory before anything reads the settings there.
 */
#pragma once
// A throw-away run directory with a complete deploy.ini, and a UiPort that records.
#include "client/app/context.h"
#include "client/app/ui_port.h"
#include "core/crypto/crypto.h"
#include "core/ini/deploy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace kx::client::testing {

struct Box {
  std::string text, title;
  bool kill = false;
  bool operator==(const Box&) const = default;
};
struct Notice {
  std::string text;
  NoticeColour colour;
  int seconds = 0;
  bool operator==(const Notice&) const = default;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of Box
// and Notice.
inline void PrintTo(const Box& b, std::ostream* os) { *os << "box{" << b.text << "|" << b.title << (b.kill ? "|kill" : "") << "}"; }
inline void PrintTo(const Notice& n, std::ostream* os) {
  *os << "notice{" << n.text << "|" << static_cast<int>(n.colour) << "|" << n.seconds << "}";
}

class RecordingUi : public UiPort {
public:
  void messageBox(const std::string& text, const std::string& title, bool kill) override {
    std::lock_guard lock(mtx_);
    boxes_.push_back({text, title, kill});
  }
  void notice(const std::string& text, NoticeColour colour, int seconds) override {
    std::lock_guard lock(mtx_);
    notices_.push_back({text, colour, seconds});
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads still add
  // boxes.
  std::vector<Box> boxes() const {
    std::lock_guard lock(mtx_);
    return boxes_;
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(mtx_);
    return notices_;
  }
  void clear() {
    std::lock_guard lock(mtx_);
    boxes_.clear();
    notices_.clear();
  }

private:
  // Guards both vectors; mutable so that the const readers can lock it.
  mutable std::mutex mtx_;
  std::vector<Box> boxes_;
  std::vector<Notice> notices_;
};

/// A fresh temporary directory, removed with the object.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kx-client-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a local
    // string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which would end the
    // program inside a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

/// Deployment settings for a service on host whose public keys (terminal and P2P) are publicPem.
inline ini::DeploySettings testDeploySettings(const std::string& host, const std::string& publicPem) {
  ini::DeploySettings s;
  s.terminalHost = host;
  s.altDomain = "kavrix.invalid";
  s.serverPublicKey = publicPem;
  s.p2pPublicKey = publicPem;
  s.heartbeatKey = std::string(21, 'h');
  s.scramblerKey = std::string(11, 's');
  s.accountFileKey = std::string(24, 'a');
  s.deviceCodeKey = std::string(20, 'd');
  s.referenceHost = "reference.invalid";
  s.supportGroup = "10000";
  s.downloadUrl = "http://127.0.0.1/";
  return s;
}

/// deploy.ini for a service on host, with fresh keys.
inline void writeTestDeploy(const std::filesystem::path& runDir, const std::string& host) {
  // Only the public half is kept; the private key is gone after this statement, so no test can act
  // as the server for these settings.
  const ini::DeploySettings s = testDeploySettings(host, crypto::generateRsaKeyPair(2048).publicPem);
  std::string error;
  // A failed ASSERT returns from this function only; a caller that must stop too has to wrap the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(ini::writeDeployIni(ini::deployIniPath(runDir), s, &error)) << error;
}

}  // namespace kx::client::testing
