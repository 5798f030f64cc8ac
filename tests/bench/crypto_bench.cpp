// Sealer/opener throughput beside bare EVP AES-256-GCM on the same sizes; the gap is the cost of
// the wrapper (the IV draw from the OS generator and the result buffers).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/crypto/crypto.h"

namespace {

// Derived once at start-up, so the timed loops never pay for key derivation.
const std::string kKey = kx::crypto::deriveKey(12345678);
// Twelve bytes is the default GCM IV length in EVP, so the raw loop needs no call to set it.
const std::string kIv = "123456654321";

// One iteration seals and opens the message but counts its bytes once, so the rate is that of the
// round trip, not of one direction.
void BM_SealOpen(benchmark::State& state) {
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    auto opened = kx::crypto::open(kx::crypto::seal(plain, kKey), kKey);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same work straight on EVP, one context per message as the wrapper does.
void BM_RawEvpGcm(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string plain(n, 'k');
  std::string ct(n, '\0'), back(n, '\0');
  unsigned char tag[16];
  const auto* key = reinterpret_cast<const unsigned char*>(kKey.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(kIv.data());
  for (auto _ : state) {
    int len = 0;
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(e, reinterpret_cast<unsigned char*>(ct.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(n));
    // GCM's final step writes no ciphertext, so tag is only a valid output pointer here; the call
    // after it fetches the real tag.
    EVP_EncryptFinal_ex(e, tag, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(d, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(d, reinterpret_cast<unsigned char*>(back.data()), &len,
                      reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(n));
    // The expected tag has to be in place before EVP_DecryptFinal_ex, which compares against it
    // and reports the verdict in its return value.
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, tag);
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(d, tag, &len));
    EVP_CIPHER_CTX_free(d);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// The sizes become part of the run names, such as "BM_SealOpen/16384". printRatios looks those
// names up, so a size added here needs an entry there too.
BENCHMARK(BM_SealOpen)->Arg(1024)->Arg(16 * 1024);
BENCHMARK(BM_RawEvpGcm)->Arg(1024)->Arg(16 * 1024);

namespace {

// Prints what the console reporter prints, then each size's seal+open rate as a share of raw EVP.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // SetBytesProcessed is what creates this counter; a run without it has no rate to compare.
      if (run.error_occurred || it == run.counters.end()) continue;
      rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void printRatios() const {
    for (const char* size : {"1024", "16384"}) {
      auto wrapped = rates_.find(std::string("BM_SealOpen/") + size);
      auto raw = rates_.find(std::string("BM_RawEvpGcm/") + size);
      // A benchmark filtered out on the command line leaves no rate, and its size is then skipped.
      if (wrapped == rates_.end() || raw == rates_.end() || raw->second <= 0) continue;
      std::printf("seal+open %5s bytes: %8.1f MB/s, raw EVP %8.1f MB/s, ratio %.2f\n", size, wrapped->second / 1e6,
                  raw->second / 1e6, wrapped->second / raw->second);
    }
  }

private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Fills the reporter's rates as the runs finish, so the ratios can only be printed afterwards.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
