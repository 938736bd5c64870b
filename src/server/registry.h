#pragma once
// Servers on several machines meet in the shared PostgreSQL database: every game
// server registers itself (public address, UDP port, players, capacity) and keeps
// a heartbeat; the lobby assigns each join to a live game server with room and
// writes the ticket there; the game server looks tickets up and confirms the ones
// in play. Every call blocks on the database (bounded by its time-outs), so the
// lobby calls from worker threads and the game server from its RegistryLink thread,
// never from the thread that runs the battle.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pgstore.h"
#include "tickets.h"

namespace vrel::server {

inline constexpr double kHeartbeatSeconds = 1.0;      // a game server's heartbeat period
inline constexpr double kStaleSeconds = 3.0;          // no heartbeat this long: no new players
inline constexpr double kTicketLifetime = 600.0;      // s a ticket stays valid unless in play
inline constexpr double kTicketConfirmSeconds = 1.0;  // game server: tickets in play rechecked

struct GameServerEntry {
  int64_t id = 0;
  std::string address;  // what clients reach it at (its public address)
  uint16_t port = 0;    // its UDP port
  uint32_t players = 0, capacity = 0;
  uint64_t propsChecksum = 0;  // of the prop layout it plays on
};

// The live game servers together, as the lobby's hello shows them.
struct LiveTotals {
  uint32_t players = 0, capacity = 0;
  uint32_t servers = 0;
  uint64_t propsChecksum = 0;  // the live servers' prop layout (the lowest when they differ)
  bool propsAgree = true;      // every live server plays on the same prop layout
};

enum class Assignment { Ok, Full, NoServer, Error };

class Registry {
 public:
  // Opens the database at `url` (migrating the schema); false with a reason.
  bool open(const std::string& url, const std::string& tag, std::string& error);
  void close();

  // Lobby: the live game server with the most room (players plus the tickets it
  // was handed in the last few seconds, which have not shown in its count yet).
  Assignment assign(GameServerEntry& out);
  // Lobby: stores the ticket for `server`; replaces the account's older ticket.
  // False on a database failure or when the ticket number is already taken.
  bool storeTicket(const TicketInfo& t, int64_t server);
  // Lobby: players and capacity summed over the live game servers, and their
  // prop layout.
  bool liveTotals(LiveTotals& out);
  // Lobby: forgets tickets past their expiry.
  void purgeExpired();

  // Game server: registers or refreshes its row; `id` learns its number. False
  // when the database cannot be reached, or (`conflict` then set) when another
  // live process holds the address and port or another live server the port.
  // `takeOver`: at start-up, with the port bound, a row of the same address and
  // port is a crashed predecessor's and is taken over.
  bool heartbeat(const std::string& instance, const GameServerEntry& self, int64_t& id,
                 bool& conflict, bool takeOver = false);
  // Game server: marks itself gone so that joins stop at once (waiting a second
  // at most for the database).
  void unregister(int64_t id, const std::string& instance);
  // Game server: the tickets among `tickets` issued for `server` and unexpired;
  // nullopt on a database failure.
  std::optional<std::vector<TicketInfo>> lookup(const std::vector<uint64_t>& tickets,
                                                int64_t server);
  // Game server: extends the tickets in play and answers which of them still
  // exist (the others were revoked or replaced); nullopt on a database failure.
  std::optional<std::vector<uint64_t>> confirm(const std::vector<uint64_t>& tickets,
                                               int64_t server);
  // Game server: deletes tickets it has revoked.
  bool revoke(const std::vector<uint64_t>& tickets);

  // Ends every database call in flight and later at once, until resume(): for
  // a stop that must not wait on the database.
  void abandon();
  void resume();

 private:
  PgPool pg_;
};

// The game server's side of the registry, on a thread of its own: heartbeats, and
// the ticket lookups and rechecks that the battle's thread asks for through the
// backed Tickets. A slow or absent database delays admissions, never a tick.
class RegistryLink {
 public:
  RegistryLink(Registry& registry, Tickets& tickets, ServerStatus& status);
  ~RegistryLink();  // stops
  RegistryLink(const RegistryLink&) = delete;
  RegistryLink& operator=(const RegistryLink&) = delete;

  // Registers once (so a wrong setup fails start-up) and starts the thread.
  bool start(const std::string& publicAddress, uint16_t port, std::string& error);
  // Unregisters and joins the thread.
  void stop();

 private:
  void run();
  void beat(bool log);
  void serveLookups();
  void recheck();

  Registry& registry_;
  Tickets& tickets_;
  ServerStatus& status_;
  GameServerEntry self_;
  std::string instance_;
  int64_t id_ = 0;
  bool registered_ = true;  // the last heartbeat succeeded (state changes are logged)
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace vrel::server
