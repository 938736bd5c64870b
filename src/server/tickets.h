#pragma once
// What the lobby and the game server share inside one server process: the join
// tickets the lobby hands out (the game server admits only those) and a small
// live status the game server keeps current and the lobby reports in hello.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vrel::server {

// One admission to the battle, bound to the account that joined.
struct TicketInfo {
  uint64_t ticket = 0;    // never 0; from a cryptographically secure source
  int64_t accountId = 0;  // accounts table row id
  uint32_t playerId = 0;  // the player's id in the game server's frames
  std::string name;       // account name as registered
  uint8_t faction = 0;    // 1-3 (the wire's faction numbering)
  float spawnX = 0.0f, spawnY = 0.0f, spawnZ = 0.0f;  // first spawn point, metres
  float spawnYaw = 0.0f;                              // radians
};

// Thread-safe registry of live tickets. An account holds at most one: issuing a
// new ticket for it revokes the older one.
class Tickets {
 public:
  // Stores the ticket (ticket 0 is ignored); replaces any earlier ticket of the account.
  void issue(const TicketInfo& info);
  std::optional<TicketInfo> find(uint64_t ticket) const;
  void revoke(uint64_t ticket);
  void revokeAccount(int64_t accountId);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, TicketInfo> byTicket_;
  std::unordered_map<int64_t, uint64_t> byAccount_;
};

// Live figures reported by the lobby's hello. The game server updates
// onlinePlayers; main sets the rest at start-up.
struct ServerStatus {
  std::atomic<uint32_t> onlinePlayers{0};  // players currently in the battle
  std::atomic<uint32_t> maxPlayers{64};
  std::atomic<uint64_t> propsChecksum{0};  // checksum of the server's prop layout
  std::atomic<uint16_t> gamePort{27961};   // UDP port handed out with every ticket
  std::atomic<uint16_t> tickRate{31};      // simulation steps per second (31.25)
  std::atomic<uint16_t> snapshotRate{31};  // server frames per second
};

}  // namespace vrel::server
