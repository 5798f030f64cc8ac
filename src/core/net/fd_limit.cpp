/*
 * Lifts the process's soft descriptor limit as far as the system lets it, then reports a shortfall
 * against the wanted number; a failed first query gives no report.
 */
#include "core/net/fd_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace kx::net {

std::string raiseOpenFileLimit(std::uint64_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && lim.rlim_max == RLIM_INFINITY) {
      // An unlimited hard limit still stops at the kernel's per-process ceiling.
      std::uint64_t ceiling = 0;
      std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
      // An unreadable file leaves the ceiling at 0, so this test skips the second attempt too.
      if (ceiling > lim.rlim_cur) {
        raised.rlim_cur = ceiling;
        setrlimit(RLIMIT_NOFILE, &raised);
      }
    }
    // Read back because either attempt may have failed.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= wanted) return {};
  return "打开文件数上限只有 " + std::to_string(lim.rlim_cur) + "（硬上限 " +
         (lim.rlim_max == RLIM_INFINITY ? std::string("无限") : std::to_string(lim.rlim_max)) +
         "），同时连接多时会被拒绝；可用 ulimit -n 或 systemd 的 LimitNOFILE 调高";
}

}  // namespace kx::net
