#pragma once
// What the lobby and the game server share inside one server process: the join
// tickets the lobby hands out (the game server admits only those) and a small
// live status the game server keeps current and the lobby reports in hello.
// When the lobby runs elsewhere, the tickets live in the shared database and a
// game server's Tickets is a cache of them, filled off the battle's thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

inline constexpr size_t kMaxTicketLookups = 256;      // unknown tickets waiting for a lookup
inline constexpr size_t kMaxUnknownTickets = 4096;    // remembered misses (flood bound)
inline constexpr double kUnknownTicketSeconds = 2.0;  // a miss is not asked about again so soon

// Thread-safe registry of live tickets. An account holds at most one: issuing a
// new ticket for it revokes the older one.
class Tickets {
 public:
  // Stores the ticket (ticket 0 is ignored); replaces any earlier ticket of the account.
  void issue(const TicketInfo& info);
  // Never blocks. When backed, a ticket not held here is queued for a lookup in
  // the database, and a later call finds it if it was issued there.
  std::optional<TicketInfo> find(uint64_t ticket) const;
  // When backed, a ticket held here is also deleted from the database, and
  // never looked up again until that deletion is confirmed (revokedDeleted).
  void revoke(uint64_t ticket);
  void revokeAccount(int64_t accountId);
  size_t size() const;

  // Backed mode (a game server whose lobby runs elsewhere) and what its link to
  // the database takes from and gives to it.
  void setBacked(bool backed);
  std::vector<uint64_t> takeLookups();
  // Revoked tickets not yet confirmed deleted from the database (kept until then,
  // however long the database is away: each was a real admission).
  std::vector<uint64_t> takeRevoked() const;
  void revokedDeleted(const std::vector<uint64_t>& tickets);
  // Tickets the database does not know (or that were revoked here): not asked
  // about again for `seconds`.
  void noteUnknown(const std::vector<uint64_t>& tickets, double seconds = kUnknownTicketSeconds);
  // Drops a ticket the database no longer holds, without queuing a deletion.
  void forget(uint64_t ticket);
  std::vector<uint64_t> all() const;

 private:
  void dropLocked(uint64_t ticket);

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, TicketInfo> byTicket_;
  std::unordered_map<int64_t, uint64_t> byAccount_;
  bool backed_ = false;
  mutable std::vector<uint64_t> lookups_;                      // asked for by find
  mutable std::unordered_map<uint64_t, double> unknownUntil_;  // steady seconds
  std::unordered_set<uint64_t> revoked_;  // awaiting deletion from the database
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
