// Cost of the AI players' brains per player and tick, and the figures of a
// ten-minute battle of 24 AI players on a world stepped directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "aiplayers.h"
#include "gameworld.h"

namespace {

using namespace vrel;
using namespace vrel::server;
using Clock = std::chrono::steady_clock;

constexpr int kTicksPerSecond = 31;

// Brains only (plan: goals, movement, aim for every AI player on one shared
// view), after a minute of battle so that they are spread out and fighting.
// Applying the commands (the shared movement and weapon rules, the same for
// people) and the world step run outside the timing.
void BM_AiBrains(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GameWorld w;
  AiPlayers ai;
  ai.configure(n, 3, 1);
  ai.balance(w);
  for (int t = 0; t < 60 * kTicksPerSecond; ++t) {
    ai.think(w);
    w.step();
  }
  double total = 0.0;
  int64_t ticks = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ai.plan(w);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
    ++ticks;
    ai.act(w);
    w.step();
  }
  state.counters["us_per_ai_tick"] = total * 1e6 / static_cast<double>(ticks * n);
}
BENCHMARK(BM_AiBrains)->Arg(8)->Arg(24)->Arg(32)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Ten minutes of battle with 24 AI players: bases taken and players killed per
// faction, and the cost of one world tick (brains, commands and step).
void BM_TenMinuteBattle(benchmark::State& state) {
  for (auto _ : state) {
    GameWorld w;
    AiPlayers ai;
    ai.configure(24, 3, 1);
    ai.balance(w);
    std::vector<double> tickMs;
    tickMs.reserve(600 * 32);
    double brains = 0.0;
    for (int t = 0; t < 600 * 125 / 4; ++t) {  // 18750 ticks of 32 ms
      const auto t0 = Clock::now();
      ai.plan(w);
      const auto t1 = Clock::now();
      ai.act(w);
      w.step();
      const auto t2 = Clock::now();
      brains += std::chrono::duration<double>(t1 - t0).count();
      tickMs.push_back(std::chrono::duration<double>(t2 - t0).count() * 1e3);
    }
    std::sort(tickMs.begin(), tickMs.end());
    const AiStats& s = ai.stats();
    state.counters["captures_1"] = s.captures[1];
    state.counters["captures_2"] = s.captures[2];
    state.counters["captures_3"] = s.captures[3];
    state.counters["deaths_1"] = s.deaths[1];
    state.counters["deaths_2"] = s.deaths[2];
    state.counters["deaths_3"] = s.deaths[3];
    state.counters["kills_1"] = s.kills[1];
    state.counters["kills_2"] = s.kills[2];
    state.counters["kills_3"] = s.kills[3];
    state.counters["self_or_fall"] = s.selfKills;
    state.counters["tick_ms_median"] = tickMs[tickMs.size() / 2];
    state.counters["tick_ms_p99"] = tickMs[tickMs.size() * 99 / 100];
    state.counters["tick_ms_max"] = tickMs.back();
    state.counters["brain_us_per_ai_tick"] = brains * 1e6 / (18750.0 * 24.0);
  }
}
BENCHMARK(BM_TenMinuteBattle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
