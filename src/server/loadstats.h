#pragma once
// Periodic load figures of the game server, for load tests and operators: one log
// line per interval with the number of clients, the distribution of the tick time
// and the traffic per client.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "gameserver.h"

namespace vrel::server {

// "[server] stats: clients N, tick median A ms p99 B ms max C ms, out D B/s per
// client, in E B/s per client" for the interval between two readings of the
// server's statistics `seconds` apart. Ticks older than the ring holds are left out.
std::string loadStatsLine(size_t clients, const ServerStats& before, const ServerStats& now,
                          double seconds);

class LoadStats {
 public:
  LoadStats() = default;
  ~LoadStats();
  LoadStats(const LoadStats&) = delete;
  LoadStats& operator=(const LoadStats&) = delete;

  // Prints loadStatsLine every intervalSeconds on a thread of its own until stop().
  void start(GameServer& game, double intervalSeconds);
  void stop();

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace vrel::server
