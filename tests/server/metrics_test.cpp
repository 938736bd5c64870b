// The metrics registry: what a scrape shows in the Prometheus text format.
#include "metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

namespace m = vrel::server::metrics;

// Registering a name again with the same labels returns the series already held, so both
// references point at one counter. The second help text does not replace the first, and each
// family prints its HELP and TYPE lines once above all its series.
TEST(Metrics, RendersFamiliesOnceWithTheirSeries) {
  m::Metrics reg;
  m::Counter& full = reg.counter("vrel_joins_total", "Join answers", "result=\"full\"");
  m::Counter& ok = reg.counter("vrel_joins_total", "ignored second help", "result=\"ok\"");
  EXPECT_EQ(&reg.counter("vrel_joins_total", "", "result=\"ok\""), &ok) << "one series per name";
  full.add(2);
  ok.add();
  reg.gauge("vrel_players", "Players").set(5);
  EXPECT_EQ(reg.render(),
            "# HELP vrel_joins_total Join answers\n"
            "# TYPE vrel_joins_total counter\n"
            "vrel_joins_total{result=\"full\"} 2\n"
            "vrel_joins_total{result=\"ok\"} 1\n"
            "# HELP vrel_players Players\n"
            "# TYPE vrel_players gauge\n"
            "vrel_players 5\n");
}

TEST(Metrics, SummaryQuantilesCoverTheRecentWindow) {
  m::Metrics reg;
  m::Summary& s = reg.summary("vrel_tick_seconds", "Tick time");
  // Old observations fall out of the window: only 1..1024 count for the quantiles.
  for (int i = 0; i < 100; ++i) s.observe(1000.0);
  // Only these 1024 values stay in the window. Each quantile is the rank q·1024 rounded up:
  // 0.5·1024 = 512, 0.9·1024 = 921.6 gives 922, and 0.99·1024 = 1013.76 gives 1014.
  for (int i = 1; i <= int(m::Summary::kWindow); ++i) s.observe(double(i));
  const m::Summary::Snapshot snap = s.snapshot();
  EXPECT_EQ(snap.q50, 512.0);
  EXPECT_EQ(snap.q90, 922.0);
  EXPECT_EQ(snap.q99, 1014.0);
  // The count still includes the 100 observations pushed out of the window, so it is 100 + 1024 =
  // 1124.
  EXPECT_EQ(snap.count, 100u + m::Summary::kWindow);
  const std::string text = reg.render();
  EXPECT_NE(text.find("# TYPE vrel_tick_seconds summary\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vrel_tick_seconds{quantile=\"0.5\"} 512\n"), std::string::npos) << text;
  EXPECT_NE(text.find("vrel_tick_seconds_count 1124\n"), std::string::npos) << text;
}

TEST(Metrics, ReadersAreAskedAtScrapeTimeUntilRemoved) {
  m::Metrics reg;
  int players = 3;
  int owner = 0;
  // The reader is called at each render, not at registration, so changing players to 4 afterwards
  // is what shows. The owner's address only serves as a key for removing its readers together.
  reg.gaugeReader(
      "vrel_game_players", "Players", "", [&] { return double(players); }, &owner);
  reg.counterReader(
      "vrel_in_total", "In", "", [] { return 7.0; }, &owner);
  players = 4;
  std::string text = reg.render();
  EXPECT_NE(text.find("vrel_game_players 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE vrel_in_total counter\nvrel_in_total 7\n"), std::string::npos)
      << text;
  // Every reader registered under this owner goes, and with them their families vanish from later
  // renders.
  reg.removeReaders(&owner);
  text = reg.render();
  EXPECT_EQ(text.find("vrel_game_players"), std::string::npos) << text;
  EXPECT_EQ(text.find("vrel_in_total"), std::string::npos) << text;
}

TEST(Metrics, CountersAddUpFromManyThreads) {
  m::Metrics reg;
  m::Counter& c = reg.counter("vrel_events_total", "Events");
  std::vector<std::thread> threads;
  // Four threads each add 10000 times, so the counter must read exactly 40000; any lost update
  // would leave it lower.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.add();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 40000u);
}

}  // namespace
