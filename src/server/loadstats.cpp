/*
 * Prints periodic load figures of the game server. `loadStatsLine` turns two readings of
 * `ServerStats` into one line: tick-time percentiles over the ticks between them, and bytes per
 * second per client. `LoadStats` runs a thread that takes a reading through `game.inspect` at
 * every interval, prints the line and keeps that reading as the next baseline, until `stop()`
 * wakes it through the condition variable.
 */
#include "loadstats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "udp.h"

namespace vrel::server {

std::string loadStatsLine(size_t clients, const ServerStats& before, const ServerStats& now,
                          double seconds) {
  // A tick count that went backwards yields no fresh ticks instead of a wrapped huge count.
  const uint64_t fresh = now.ticks >= before.ticks ? now.ticks - before.ticks : 0;
  // Only the last kTickRing tick times survive in the ring; older ones are overwritten.
  const uint64_t n = std::min<uint64_t>(fresh, ServerStats::kTickRing);
  std::vector<float> ms;
  ms.reserve(static_cast<size_t>(n));
  for (uint64_t t = now.ticks - n; t < now.ticks; ++t)
    ms.push_back(now.tickMs[t % ServerStats::kTickRing]);
  std::sort(ms.begin(), ms.end());
  float median = 0, p99 = 0, worst = 0;
  if (!ms.empty()) {
    median = ms[ms.size() / 2];
    const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(ms.size())));
    // Nearest rank: 200 ticks give rank ceil(198) = 198, so ms[197]; a single tick gives ms[0].
    p99 = ms[std::min(ms.size(), std::max<size_t>(rank, 1)) - 1];
    worst = ms.back();
  }
  double outRate = 0, inRate = 0;
  // With no clients or a zero interval, both rates stay 0 rather than dividing by zero.
  if (clients > 0 && seconds > 0) {
    const double per = static_cast<double>(clients) * seconds;
    outRate = static_cast<double>(now.bytesOut - before.bytesOut) / per;
    inRate = static_cast<double>(now.bytesIn - before.bytesIn) / per;
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "[server] stats: clients %zu, tick median %.3f ms p99 %.3f ms max %.3f ms, out %.0f "
                "B/s per client, in %.0f B/s per client",
                clients, median, p99, worst, outRate, inRate);
  return line;
}

LoadStats::~LoadStats() { stop(); }

void LoadStats::start(GameServer& game, double intervalSeconds) {
  // A second start ends the previous thread first.
  stop();
  stop_ = false;
  thread_ = std::thread([this, &game, intervalSeconds] {
    ServerStats before;
    // The first reading only sets the baseline, so the first line covers a full interval.
    game.inspect([&](GameWorld&, const std::unordered_map<uint64_t, Client>&,
                     const ServerStats& s) { before = s; });
    double since = nowSeconds();
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::duration<double>(intervalSeconds),
                         [this] { return stop_; })) {
      ServerStats now;
      size_t clients = 0;
      game.inspect([&](GameWorld&, const std::unordered_map<uint64_t, Client>& c,
                       const ServerStats& s) {
        now = s;
        clients = c.size();
      });
      const double t = nowSeconds();
      std::printf("%s\n", loadStatsLine(clients, before, now, t - since).c_str());
      before = now;
      since = t;
    }
  });
}

void LoadStats::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting the flag under mu_ means the waiting thread cannot check it and then miss the
    // notification.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vrel::server
