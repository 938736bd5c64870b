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

inline constexpr uint32_t kPlayerDatagramsPerTick = 16;    // from a player's own address and port
inline constexpr uint32_t kStrangerDatagramsPerTick = 96;  // from one address not playing (joins)
inline constexpr uint32_t kStrangersPerTick = 512;         // from all such addresses together
inline constexpr size_t kMaxReadsPerTick = 32768;          // socket reads per tick (flood bound)

class Intake {
 public:
  // `datagramBytes`: room for one datagram; longer ones are cut, as by recvfrom.
  explicit Intake(size_t datagramBytes);

  // One tick's reading: every datagram waiting on `fd` (up to kMaxReadsPerTick),
  // `handle(data, size, from)` called for those within their source's budget, in
  // the order they arrived. `players` are the endpoints (endpointKey) of the
  // players in the battle.
  using Handler = std::function<void(const uint8_t* data, size_t size, const Endpoint& from)>;
  void drain(int fd, const std::vector<uint64_t>& players, const Handler& handle);

  uint64_t read() const { return read_; }              // datagrams read, all time
  uint64_t overBudget() const { return overBudget_; }  // of those, dropped unparsed

 private:
  bool admit(const Endpoint& from);

  size_t slot_;
  std::vector<uint8_t> buffers_;  // one batch of datagrams
  std::unordered_map<uint64_t, uint32_t> players_;    // endpoint -> handled this tick
  std::unordered_map<uint32_t, uint32_t> strangers_;  // IPv4 address -> handled this tick
  uint32_t strangersTotal_ = 0;
  uint64_t read_ = 0;
  uint64_t overBudget_ = 0;
};

}  // namespace vrel::server
