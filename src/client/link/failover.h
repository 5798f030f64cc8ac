#pragma once
// The host choice of the reconnect thread: the primary host (slot 1) and ten alternates
// "s1.<domain>" .. "s10.<domain>" (slots 2-11), one step along the list per reconnection.
#include <array>
#include <functional>
#include <string>

namespace kx::client {

/// Name -> dotted IPv4, "0.0.0.0" or empty when it does not resolve (SYS_GetIPAddress).
using Resolver = std::function<std::string(const std::string&)>;

class FailoverChooser {
public:
  FailoverChooser(std::string primaryHost, std::string altDomain, Resolver resolve);

  /// The host of the next attempt, given the current one. "127.0.0.1" is kept without a
  /// choice. An alternate that does not resolve is skipped and counts as taken; the pass that
  /// takes slot 11 goes back to the primary host, and the next one starts the list again.
  std::string next(const std::string& currentHost);

  const std::string& primaryHost() const { return primary_; }
  /// "s" + number + "." + domain, number 1-10.
  std::string alternate(int number) const;
  /// Slot k (1-11) taken, for inspection.
  bool taken(int slot) const { return slots_.at(static_cast<size_t>(slot - 1)); }

private:
  std::string primary_, domain_;
  Resolver resolve_;
  std::array<bool, 11> slots_{};
};

}  // namespace kx::client
