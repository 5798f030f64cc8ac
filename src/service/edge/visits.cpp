/*
 * Keeps visits in one hash map keyed by token, with one mutex around each access. Lookups return
 * copies, so a caller's Visit outlives the erased entry, and a change reaches the table only
 * through update or another add. Callbacks run with the mutex held and must not call the table
 * again: it is not recursive, so that would deadlock.
 */
#include "service/edge/visits.h"

#include <chrono>

namespace kx::service {

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void VisitTable::add(Visit visit) {
  std::lock_guard lk(mtx_);
  const std::string token = visit.token;
  // A token already in the table has its visit replaced, not kept beside the new one.
  visits_[token] = std::move(visit);
}

std::optional<Visit> VisitTable::find(const std::string& token) const {
  std::lock_guard lk(mtx_);
  const auto it = visits_.find(token);
  if (it == visits_.end()) return std::nullopt;
  return it->second;
}

bool VisitTable::update(const std::string& token, const std::function<void(Visit&)>& f) {
  std::lock_guard lk(mtx_);
  const auto it = visits_.find(token);
  if (it == visits_.end()) return false;
  f(it->second);
  return true;
}

std::vector<Visit> VisitTable::removeIf(const std::function<bool(const Visit&)>& match) {
  std::vector<Visit> out;
  std::lock_guard lk(mtx_);
  for (auto it = visits_.begin(); it != visits_.end();) {
    if (match(it->second)) {
      out.push_back(std::move(it->second));
      it = visits_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<Visit> VisitTable::select(const std::function<bool(const Visit&)>& match) const {
  std::vector<Visit> out;
  std::lock_guard lk(mtx_);
  for (const auto& [token, visit] : visits_)
    if (match(visit)) out.push_back(visit);
  return out;
}

std::size_t VisitTable::size() const {
  std::lock_guard lk(mtx_);
  return visits_.size();
}

}  // namespace kx::service
