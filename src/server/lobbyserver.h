#pragma once
// The lobby server: the Gateway/Account RPC interfaces over Cap'n Proto two-party
// RPC on TCP, backed by the account database. Runs its own event loop thread, a
// small pool of password-hashing threads and a pool for the other database calls,
// so neither slow Argon2id hashes nor a slow database stall other connections.
// With accounts in PostgreSQL the lobby is one of possibly several: it assigns
// each join to a live game server from the shared registry and stores the ticket
// there; otherwise tickets go to the game server in this process.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts.h"
#include "protocol.h"
#include "tickets.h"

namespace vrel::server {

constexpr uint32_t kLobbyProtocol = kProtocolVersion;  // the only client protocol accepted

struct SpawnPoint {
  float x = 0.0f, y = 0.0f, z = 0.0f;  // metres
  float yaw = 0.0f;                    // radians
};

struct LobbyConfig {
  std::string bind = "127.0.0.1";
  uint16_t port = kDefaultLobbyPort;  // 0: pick a free port (see LobbyServer::port)
  std::string databasePath;           // SQLite file (created when missing) or postgresql:// address
  std::string name = "Velocitor";
  uint32_t protocol = kLobbyProtocol;  // the client protocol this server accepts
  HashCost hashCost = kHashInteractive;
  int hashThreads = 2;                // concurrent Argon2id hashes (each takes memLimit bytes)
  int maxQueuedHashes = 64;           // beyond this, signup/login answer busy
  int maxConnections = 256;           // further connections are closed at once
  int maxPerAddress = 32;             // connections open at once from one client address
  double helloTimeoutSeconds = 30.0;  // a connection must say hello within this
  // A connection with no account logged in closes after this long without a call;
  // one with an account logged in (a player in the battle) never idles out.
  double idleSeconds = 300.0;
  // TCP keep-alive: a silent peer is probed after this long (then every 10 s, six
  // times), so the connection of a client that vanished is reclaimed.
  int keepAliveSeconds = 60;
  // Failed logins for one name from one address before that pair is locked out for
  // a while. Counted per address as well as per name, so nobody can lock another
  // player out by failing logins under his name from elsewhere.
  int failLimit = 5;
  double lockoutSeconds = 30.0;  // how long a locked-out name answers busy
  // Per-address budgets (token buckets: `burst` at once, one more each `refill`
  // seconds). Failed logins beyond theirs answer busy; sign-ups beyond theirs
  // answer busy; joins beyond theirs are held back until a token is due, or
  // refused (server error) when that would take longer than joinMaxWaitSeconds.
  int loginFailBurst = 20;
  double loginFailRefillSeconds = 6.0;
  int signupBurst = 5;
  double signupRefillSeconds = 60.0;
  int joinBurst = 20;
  double joinRefillSeconds = 1.0;
  double joinMaxWaitSeconds = 5.0;
  double dbAnswerSeconds = 10.0;  // a call still queued this long answers an error
  // Addresses exempt from the per-address limits above (not from maxConnections):
  // by default this machine's own 127.0.0.1, where an operator's bots and load
  // tests run.
  std::vector<std::string> trustedAddresses = {"127.0.0.1"};
  // First spawn point of a player of faction 1-3; a built-in ring when empty.
  std::function<SpawnPoint(uint8_t faction)> spawnFor;
};

class LobbyServer {
 public:
  // `tickets` and `status` are shared with the game server and must outlive this.
  // With a shared database, `status` shows the totals of the live game servers.
  LobbyServer(Tickets& tickets, ServerStatus& status);
  ~LobbyServer();  // stops
  LobbyServer(const LobbyServer&) = delete;
  LobbyServer& operator=(const LobbyServer&) = delete;

  // Opens the database and starts listening; false with a reason on failure.
  bool start(const LobbyConfig& config, std::string& error);
  // The TCP port actually listened on (0 before start).
  uint16_t port() const;
  // Closes every connection, waits for the hashing threads and closes the database.
  void stop();
  // For operators and tests (bans); valid between start and stop.
  Accounts& accounts();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrel::server
