#pragma once
// The game server's datagram intake: reads the UDP socket in batches and gives
// every source a budget per tick, so that a flood from one address is read and
// dropped unparsed and neither crowds the players already in the battle out of
// the socket's buffer nor delays their frames. While the server runs, reading
// happens on a thread of its own, so that the cost of reading a flood falls on
// that thread and not on the tick; the tick takes what was admitted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "udp.h"

namespace vrel::server {

// A player's own endpoint earns kPlayerDatagramsPerTick a tick (it sends one) and
// saves up to kPlayerBurst, so that a stalled tick finds every frame that came
// meanwhile; anyone else gets a fresh budget each tick and saves nothing.
inline constexpr uint32_t kPlayerDatagramsPerTick = 4;
inline constexpr uint32_t kPlayerBurst = 4096;
inline constexpr uint32_t kStrangerDatagramsPerTick = 96;  // from one address not playing (joins)
inline constexpr uint32_t kStrangersPerTick = 512;         // from all such addresses together
inline constexpr size_t kMaxReadsPerTick = 32768;          // socket reads per drain (flood bound)
inline constexpr size_t kMaxWaiting = 8192;           // admitted datagrams waiting for the tick
inline constexpr size_t kMaxWaitingBytes = 4u << 20;  // and their bytes

class Intake {
 public:
  // `datagramBytes`: room for one datagram; longer ones are cut, as by recvfrom.
  explicit Intake(size_t datagramBytes);
  ~Intake();  // stops
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // `handle(data, size, from)` gets one admitted datagram; it answers true when
  // the datagram came from a player of the battle (a join makes a stranger one).
  using Handler = std::function<bool(const uint8_t* data, size_t size, const Endpoint& from)>;

  // Reads `fd` on a thread of its own until stop(), keeping what it admits.
  void start(int fd);
  void stop();
  bool running() const { return thread_.joinable(); }
  // With the thread: the tick's share. Every datagram admitted since the last
  // call is handed to `handle`, in the order it arrived; `players` are the
  // endpoints (endpointKey) of the players in the battle, whose budgets hold
  // from the reading thread's next tick on.
  void take(const std::vector<uint64_t>& players, const Handler& handle);
  // Without the thread (a tick driven by hand): one tick's reading now, every
  // datagram waiting on `fd` (up to kMaxReadsPerTick) read and those within
  // budget handed to `handle` at once.
  void drain(int fd, const std::vector<uint64_t>& players, double now, const Handler& handle);

  uint64_t read() const { return read_; }              // datagrams read, all time
  uint64_t overBudget() const { return overBudget_; }  // of those, dropped unparsed

 private:
  struct Waiting {
    Endpoint from;
    size_t offset, size;  // in waitingBytes_
  };
  void newTick(const std::vector<uint64_t>& players, double now);
  bool admit(const Endpoint& from);
  // Reads up to `maxReads` datagrams; false when the socket had fewer waiting.
  bool readSome(int fd, size_t maxReads, const Handler& handle);
  void run(int fd);

  size_t slot_;
  std::vector<uint8_t> buffers_;  // one batch of datagrams
  // The budgets: the reading thread's alone.
  std::unordered_map<uint64_t, double> players_;      // endpoint -> datagrams it may still send
  std::unordered_map<uint32_t, uint32_t> strangers_;  // IPv4 address -> handled this tick
  uint32_t strangersTotal_ = 0;
  double lastTick_ = -1.0;  // time of the previous tick's budgets
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> overBudget_{0};

  // Between the reading thread and the tick.
  std::mutex mu_;
  std::vector<Waiting> waiting_;
  std::vector<uint8_t> waitingBytes_;
  std::vector<uint64_t> playersNow_;  // the tick's latest list of players
  bool playersChanged_ = false;
  std::vector<Waiting> taken_;  // the tick's side of the swap, kept for its capacity
  std::vector<uint8_t> takenBytes_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace vrel::server
