/*
 * Picks the next host by walking eleven slots, remembered between calls.
 */
#include "client/link/failover.h"

namespace kx::client {

FailoverChooser::FailoverChooser(std::string primaryHost, std::string altDomain, Resolver resolve)
    : primary_(std::move(primaryHost)), domain_(std::move(altDomain)), resolve_(std::move(resolve)) {}

std::string FailoverChooser::alternate(int number) const { return "s" + std::to_string(number) + "." + domain_; }

std::string FailoverChooser::next(const std::string& currentHost) {
  if (currentHost == "127.0.0.1") return currentHost;
  // With every alternate resolving, successive calls give primary, s1 to s9, then primary as slot
  // 11 is taken; the next call clears all slots and gives primary again.
  if (slots_[10]) slots_.fill(false);
  std::string host = currentHost;
  for (int k = 1; k <= 11; ++k) {
    bool& slot = slots_[static_cast<size_t>(k - 1)];
    if (slot) continue;  // a taken slot can neither be chosen nor become more taken
    std::string candidate = primary_;
    if (k >= 2) {
      candidate = alternate(k - 1);
      const std::string ip = resolve_ ? resolve_(candidate) : std::string();
      if (ip.empty() || ip == "0.0.0.0") {
        // If no alternate resolves, one call looks up all ten and ends at the primary.
        slot = true;
        continue;
      }
    }
    slot = true;
    host = candidate;
    break;
  }
  if (slots_[10]) host = primary_;
  return host;
}

}  // namespace kx::client
