// The game server's periodic load line: tick-time order statistics over the ticks
// of the interval and traffic per client per second.
#include "loadstats.h"

#include <gtest/gtest.h>

#include <string>

using vrel::server::loadStatsLine;
using vrel::server::ServerStats;

namespace {

// A reading after `ticks` ticks whose durations are 1, 2, 3 ... ms.
ServerStats after(uint64_t from, uint64_t ticks) {
  ServerStats s;
  for (uint64_t t = from; t < from + ticks; ++t)
    s.tickMs[t % ServerStats::kTickRing] = static_cast<float>(t - from + 1);
  s.ticks = from + ticks;
  return s;
}

}  // namespace

TEST(LoadStats, OrderStatisticsOfTheIntervalsTicks) {
  ServerStats before;
  before.ticks = 50;
  ServerStats now = after(50, 200);  // 1..200 ms
  now.bytesOut = 80000;
  now.bytesIn = 20000;
  EXPECT_EQ(loadStatsLine(4, before, now, 10.0),
            "[server] stats: clients 4, tick median 101.000 ms p99 198.000 ms max 200.000 ms, "
            "out 2000 B/s per client, in 500 B/s per client");
}

TEST(LoadStats, OnlyTheNewestRingOfTicksCounts) {
  ServerStats before;  // more ticks passed than the ring holds: the oldest are gone
  ServerStats now = after(0, ServerStats::kTickRing + 100);
  std::string line = loadStatsLine(1, before, now, 1.0);
  EXPECT_NE(line.find("max " + std::to_string(ServerStats::kTickRing + 100) + ".000 ms"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("median 613.000 ms"), std::string::npos) << line;
}

TEST(LoadStats, NoClientsAndNoTicksGiveZeros) {
  ServerStats s;
  EXPECT_EQ(loadStatsLine(0, s, s, 5.0),
            "[server] stats: clients 0, tick median 0.000 ms p99 0.000 ms max 0.000 ms, out 0 B/s "
            "per client, in 0 B/s per client");
}
