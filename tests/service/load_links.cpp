// kx-loadlinks: opens many client links (hello, then a heartbeat a second) against one
// kavrix-service process and prints that process's CPU and memory. Figures, not a test.
//   kx-loadlinks [--service PATH] [--links N] [--seconds S] [--host 127.0.0.x]
#include "harness.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

using namespace kx::service;
using namespace kx::service::test;

namespace {

// Starts args[0] as a child process with the given arguments and returns its pid without waiting;
// the caller reaps it with waitpid. The path goes to execv, which does not search PATH.
pid_t spawn(const std::vector<std::string>& args, bool quiet) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only standard output is silenced; the child's error messages still reach the terminal.
    if (quiet) {
      std::freopen("/dev/null", "w", stdout);
    }
    // execv wants a null-terminated array of mutable pointers. They point into args, which stays
    // alive in the child's own copy of the memory.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed, since it does not return on success. _exit skips the exit
    // handlers and buffers inherited from the parent, and the non-zero code lets the init step
    // notice the failure.
    std::perror("execv");
    ::_exit(127);
  }
  return pid;
}

// Figures of one process at one moment. CPU time is the total since the process started, so a
// phase is measured by subtracting two samples; the memory figures are in KiB.
struct ProcSample {
  double cpuSeconds = 0;
  long rssKb = 0, peakKb = 0, threads = 0;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which may hold spaces: it ends at the last ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // f[0] is the third field of the stat line, the state, so f[11] and f[12] are fields 14 and 15:
  // user and system time in clock ticks. With 100 ticks a second, 150 and 50 ticks give 2.0 s.
  if (f.size() > 12) s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    // stol skips the blanks after the label and stops before the unit, so only the number is
    // taken. VmHWM is the highest resident size so far.
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.peakKb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  return s;
}

std::string defaultServicePath() {
  char buf[4096];
  // readlink does not terminate the string, so one byte is held back for the zero written below.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "kavrix-service";
  buf[n] = '\0';
  // <build>/tests/service/kx-loadlinks -> <build>/src/service/kavrix-service
  return (std::filesystem::path(buf).parent_path().parent_path().parent_path() / "src/service/kavrix-service").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string service = defaultServicePath(), host = "127.0.0.60";
  int links = 1000, seconds = 15;
  // Options are read in pairs of flag and value. A last flag without a value is ignored, and an
  // unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--service") service = argv[i + 1];
    else if (a == "--links") links = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--host") host = argv[i + 1];
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one, as each link takes a descriptor here and another in the
  // service.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);  // the child inherits it
  std::printf("open-file limit: %llu\n", static_cast<unsigned long long>(lim.rlim_cur));

  const auto dir = std::filesystem::temp_directory_path() / ("kx-loadlinks-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  int status = 0;
  ::waitpid(spawn({service, "init", "--dir", dir.string(), "--host", host}, true), &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "init failed\n");
    return 1;
  }
  {
    // Every link comes from one address here, far past the per-address cap meant for the open net.
    const auto file = dir / kConfigFileName;
    // The edit has to come after init writes the file and before both the load below and the
    // service's start, so that both see the same settings.
    std::ifstream in(file);
    auto cfg = kx::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!cfg) {
      std::fprintf(stderr, "bad %s\n", file.c_str());
      return 1;
    }
    (*cfg)["max_links_per_address"] = 0;
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // read again.
    std::ofstream(file) << cfg->dump(2) << "\n";
  }
  std::string error;
  const auto config = loadServiceConfig(dir, error);
  if (!config) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const pid_t pid = spawn({service, "run", "--dir", dir.string()}, true);
  kx::net::IoPool pool(2);
  {
    bool up = false;
    // Connecting is the sign that the service listens. The pauses alone allow it about 10 s.
    for (int attempt = 0; attempt < 100 && !up; ++attempt) {
      ClientLink probe(pool);
      up = probe.connect(host, config->port);
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) {
      std::fprintf(stderr, "the service did not start\n");
      ::kill(pid, SIGTERM);
      return 1;
    }
  }
  // Taken once the service is up, so start-up cost stays out of the hello figures.
  const auto idle = sample(pid);

  std::vector<std::unique_ptr<ClientLink>> all;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < links; ++i) {
    auto link = std::make_unique<ClientLink>(pool);
    if (!link->connect(host, config->port)) {
      std::fprintf(stderr, "link %d did not connect\n", i);
      continue;
    }
    // The reply is not awaited here, so many hellos are under way at once; the next loop collects
    // the answers.
    link->hello(config->deploy.serverPublicKey, config->deploy.scramblerKey);
    all.push_back(std::move(link));
  }
  int accepted = 0;
  for (auto& link : all) {
    const auto auth = link->next("auth", 30s);
    if (auth && kx::json::str(*auth, "result") == "yes") ++accepted;
  }
  // The span includes connecting, and the CPU share is taken over it: 0.5 s of CPU in 2 s prints
  // as 25%.
  const double helloSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto afterHello = sample(pid);

  for (int s = 0; s < seconds; ++s) {
    for (auto& link : all) link->heartbeat(*config);
    std::this_thread::sleep_for(1s);
  }
  const auto end = sample(pid);
  int alive = 0;
  for (auto& link : all) alive += link->connected() ? 1 : 0;

  std::printf("links: %d opened, %d hellos accepted in %.2f s, %d still connected after %d s of heartbeats\n", links,
              accepted, helloSeconds, alive, seconds);
  std::printf("service before load: RSS %ld KiB, threads %ld\n", idle.rssKb, idle.threads);
  std::printf("service CPU during hellos: %.2f s (%.1f%% of one core)\n", afterHello.cpuSeconds - idle.cpuSeconds,
              100.0 * (afterHello.cpuSeconds - idle.cpuSeconds) / helloSeconds);
  std::printf("service CPU during heartbeats: %.3f s over %d s (%.2f%% of one core)\n",
              end.cpuSeconds - afterHello.cpuSeconds, seconds,
              100.0 * (end.cpuSeconds - afterHello.cpuSeconds) / seconds);
  std::printf("service memory: RSS %ld KiB, peak %ld KiB, threads %ld\n", end.rssKb, end.peakKb, end.threads);

  // The links close first, then the service is stopped and reaped, and only then is its directory
  // removed, so it is not deleted under a running process.
  all.clear();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  // Only the hellos decide the exit code. A link that never connected also counts against it,
  // while one lost during the heartbeats shows only in the printed figures.
  return accepted == links ? 0 : 1;
}
