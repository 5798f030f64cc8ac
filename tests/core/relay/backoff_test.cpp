#include "core/relay/backoff.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kx::relay;
using std::chrono::milliseconds;

TEST(Backoff, DoublesUpToTheCapWithinItsJitterAndResetsAfterAGoodLink) {
  const Backoff::Settings s{milliseconds(1000), milliseconds(60000), milliseconds(30000)};
  // Drawing the top of the range gives the base itself, the bottom gives half of it.
  const std::vector<std::int64_t> bases = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (bool top : {true, false}) {
    Backoff b(s, [top](std::int64_t lo, std::int64_t hi) { return top ? hi : lo; });
    for (std::size_t i = 0; i < bases.size(); ++i)
      EXPECT_EQ(b.next().count(), top ? bases[i] : bases[i] - bases[i] / 2) << "attempt " << i;
  }

  Backoff b(s, [](std::int64_t, std::int64_t hi) { return hi; });
  for (int i = 0; i < 4; ++i) b.next();
  b.linkEnded(milliseconds(29999));  // a short-lived link is still a failure
  EXPECT_EQ(b.next().count(), 16000);
  b.linkEnded(milliseconds(30000));
  EXPECT_EQ(b.next().count(), 1000);

  // With the real generator every wait stays in [base/2, base], and many failures do not overflow.
  Backoff real(s);
  for (int i = 0; i < 200; ++i) {
    const auto w = real.next().count();
    const std::int64_t base = i < 6 ? 1000ll << i : 60000;
    EXPECT_GE(w, base - base / 2);
    EXPECT_LE(w, base);
  }
}
