#pragma once
// The lobby connection: account sign-up, login, faction choice and joining the
// battle. Every call only queues a job for the lobby worker thread and returns at
// once; each job's outcome comes back as exactly one LobbyEvent through poll().
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hexmap.h"
#include "math.h"

namespace vrel {

// What the server said in answer to hello.
struct ServerInfoData {
  std::string name;
  bool compatible = false;  // the server accepts our protocol version
  uint32_t online = 0;      // players currently in the battle
  uint32_t maxPlayers = 0;
  uint64_t propsChecksum = 0;  // compare with the local prop layout's checksum
};

// The logged-in account as the server sees it.
struct ProfileInfo {
  std::string username;
  world::Faction faction = world::Faction::Unassigned;  // 1-3, anything else reads as Unassigned
  bool locked = false;                                  // the faction can no longer change
};

// Everything the game connection needs after a successful join.
struct JoinInfo {
  uint64_t ticket = 0;    // carried by every game datagram
  uint32_t playerId = 0;  // our id in the game server's frames
  uint16_t udpPort = 0;   // game server port, on the lobby server's host
  Vec3 spawn;             // metres
  float spawnYaw = 0.0f;  // radians
};

// One finished lobby operation. All fields of a fresh event are zero/false/empty.
struct LobbyEvent {
  enum Kind : int32_t { Connected = 0, Signup = 1, Login = 2, Choose = 3, Join = 4 };

  Kind kind = Connected;
  bool ok = false;
  bool notConnected = false;  // only for signup/login attempted with no connection
  std::string message;        // user-facing text
  ServerInfoData server;      // Connected events
  ProfileInfo profile;        // successful Login events and every answered Choose event
  JoinInfo join;              // successful Join events
};

// Owns the lobby worker thread and, on it, every RPC object. Jobs run one at a time
// in call order; their events come out of poll() in the same order. No time limit
// is applied: a connection attempt blocks the worker (not the caller) until the
// operating system gives up.
class LobbyClient {
 public:
  LobbyClient();
  // Runs every job still queued (they may still wait on the network), then joins
  // the worker. No event is delivered after destruction.
  ~LobbyClient();
  LobbyClient(const LobbyClient&) = delete;
  LobbyClient& operator=(const LobbyClient&) = delete;

  // Drops any previous connection, connects to host:port and says hello.
  void connect(const std::string& host, uint16_t port);
  void signup(const std::string& username, const std::string& password);
  void login(const std::string& username, const std::string& password);
  // A value outside 1-3 is sent as unassigned.
  void chooseFaction(world::Faction faction);
  void join();

  // The oldest finished event, or nothing; call until empty every frame.
  std::optional<LobbyEvent> poll();
  // True from any operation call until that operation's event has been queued.
  bool busy() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrel
