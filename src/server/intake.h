#pragma once
// The game server's datagram intake: reads the UDP socket in batches and gives
// every source a budget per tick, so that a flood from one address is read and
// dropped unparsed, costs the tick little, and neither crowds the players already
// in the battle out of the socket's buffer nor delays their frames.
#include <cstddef>
#include <cstdint>
#include <functional>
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
inline constexpr size_t kMaxReadsPerTick = 32768;          // socket reads per tick (flood bound)

class Intake {
 public:
  // `datagramBytes`: room for one datagram; longer ones are cut, as by recvfrom.
  explicit Intake(size_t datagramBytes);

  // One tick's reading at time `now` (seconds): every datagram waiting on `fd`
  // (up to kMaxReadsPerTick), `handle(data, size, from)` called for those within
  // their source's budget, in the order they arrived. `players` are the endpoints
  // (endpointKey) of the players in the battle; `handle` answers true when its
  // datagram came from one (a join makes a stranger a player).
  using Handler = std::function<bool(const uint8_t* data, size_t size, const Endpoint& from)>;
  void drain(int fd, const std::vector<uint64_t>& players, double now, const Handler& handle);

  uint64_t read() const { return read_; }              // datagrams read, all time
  uint64_t overBudget() const { return overBudget_; }  // of those, dropped unparsed

 private:
  bool admit(const Endpoint& from);

  size_t slot_;
  std::vector<uint8_t> buffers_;                      // one batch of datagrams
  std::unordered_map<uint64_t, double> players_;      // endpoint -> datagrams it may still send
  double lastDrain_ = -1.0;                           // time of the previous drain
  std::unordered_map<uint32_t, uint32_t> strangers_;  // IPv4 address -> handled this tick
  uint32_t strangersTotal_ = 0;
  uint64_t read_ = 0;
  uint64_t overBudget_ = 0;
};

}  // namespace vrel::server
