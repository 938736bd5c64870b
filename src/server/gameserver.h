#pragma once
// The game server: one UDP socket speaking game.capnp. Admits players holding a
// ticket the lobby issued, binds each ticket to the address it first came from,
// feeds their input commands to the GameWorld in seq order at most at tick rate,
// relays chat, and sends every joined client a ServerFrame each 32 ms tick.
// tick() is the whole server step and takes the time as an argument, so tests can
// drive it without a clock; start() runs it on its own thread every 32 ms.
#include <capnp/common.h>
#include <kj/array.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "aiplayers.h"
#include "deployables.h"
#include "gameworld.h"
#include "intake.h"
#include "tickets.h"
#include "udp.h"

namespace vrel::server {

inline constexpr double kClientTimeout = 10.0;  // s of silence before a client is removed
inline constexpr double kTicketRecheck = 1.0;   // s between checks that a ticket is still issued
inline constexpr size_t kMaxClients = 128;      // admitted at once
inline constexpr int kMaxCmdsPerTick = 8;       // commands applied to one player per tick
inline constexpr float kCmdBurst = 32.0f;       // commands a player may bank (1 s of ticks)
inline constexpr size_t kMaxQueuedCmds = 64;    // received but not yet applied, per player
inline constexpr int32_t kMaxSeqAhead = 256;    // a command further ahead than this is absurd
// A missing command is waited for until the client's later datagrams have kept
// coming this long without it (s): time on the link, not ticks the server ran.
inline constexpr double kGapWait = 0.125;
inline constexpr size_t kMaxChatText = 200;     // bytes of one relayed chat line
inline constexpr size_t kMaxChatQueue = 64;     // lines waiting for one client's ack
inline constexpr int kChatLinesPerFrame = 3;    // lines repeated in one frame
inline constexpr float kChatBurst = 5.0f;       // lines a client may send at once
inline constexpr float kChatPerSecond = 1.0f;   // sustained lines per second
inline constexpr size_t kMaxStructuresPerFrame = 32;
inline constexpr size_t kMaxProjectilesPerFrame = 16;
inline constexpr size_t kMaxEventsPerFrame = 12;
inline constexpr size_t kMaxSensedPerFrame = 16;
inline constexpr size_t kMaxDeployedPerFrame = 12;
inline constexpr size_t kOthersReserved = 8;  // nearest players always given room
inline constexpr float kOthersKeep =
    0.75f;  // a player already sent competes at this share of his distance
inline constexpr float kEventRange = 300.0f;  // m from the blast's edge: events a client is told of
inline constexpr int kEventRepeats = 6;       // frames an event is repeated in (loss cover)
// m beyond a blast's radius within which it counts as reaching the player (his
// knock-back): such events go in the frame of their tick, before farther ones.
inline constexpr float kEventKnockMargin = 6.0f;
inline constexpr float kSenseRange = deploy::kBaselineSense;  // m: enemies this close are sensed
inline constexpr size_t kReceiveBufferBytes = 4u << 20;       // socket receive buffer asked for

// The notice a player gets for a chat line that would pass for a voice line.
inline constexpr const char* kChatRefused =
    "Chat line not sent: a line starting with \"~\" and holding \"|\" would pass for a voice "
    "line.";

// One outgoing chat line for one client.
struct ChatOut {
  uint32_t seq = 0;
  uint8_t kind = 0;
  uint8_t faction = 0;
  std::string name;
  std::string text;
};

// One admitted client.
struct Client {
  uint64_t ticket = 0;
  uint32_t playerId = 0;
  Endpoint from;
  double lastHeard = 0.0;
  double ticketChecked = 0.0;
  // Commands received and not yet applied, ascending seq, all after player.lastSeq.
  std::vector<sim::Cmd> queue;
  bool seqKnown = false;  // the first command fixes where the sequence starts
  float cmdTokens = kCmdBurst;
  double gapSince = -1.0;  // when the next command was first found missing (< 0: it is not)
  // Chat from the client.
  uint32_t chatAck = 0;
  bool chatKnown = false;
  float chatTokens = kChatBurst;
  // Chat to the client.
  uint32_t chatOutSeq = 0;
  uint32_t chatRecv = 0;
  std::deque<ChatOut> chatOut;
  // Explosion events for the client, in id order: each is chosen once, when it
  // first happens, and then repeated; so the ids the client meets never go back.
  struct EventOut {
    uint32_t id = 0;
    int sends = 0;
  };
  std::deque<EventOut> events;
  uint32_t eventSeen = 0;  // newest event id already decided on
  bool eventsKnown = false;
  std::vector<uint32_t> othersSent;  // players in the previous frame, ascending id
};

struct ServerStats {
  uint64_t datagramsIn = 0;
  uint64_t dropped = 0;     // malformed, foreign, unknown ticket
  uint64_t overBudget = 0;  // read and dropped unparsed: the source had spent its tick's budget
  uint64_t framesOut = 0;
  uint64_t bytesOut = 0;
  uint64_t oversize = 0;  // frames that had to be shrunk to fit a datagram
  // Commands given up after waiting for them (taken for lost in every copy), and
  // commands refused because the player's queue was full.
  uint64_t cmdsSkipped = 0;
  uint64_t cmdsRefused = 0;
  double lastTickSeconds = 0.0;
  // Load figures: bytes received, and the duration of each recent tick in a ring
  // (tick number t at t % kTickRing) for the periodic statistics line.
  static constexpr size_t kTickRing = 1024;
  uint64_t bytesIn = 0;
  uint64_t ticks = 0;
  std::array<float, kTickRing> tickMs{};
};

class GameServer {
 public:
  GameServer(Tickets& tickets, ServerStatus* status = nullptr);
  ~GameServer();
  GameServer(const GameServer&) = delete;
  GameServer& operator=(const GameServer&) = delete;

  // Binds the UDP socket (host order address; port 0 picks a free one).
  bool open(uint16_t port, uint32_t bindAddr, std::string* err);
  uint16_t port() const;

  // One server tick at time `now` (seconds, any monotonic origin): take in every
  // waiting datagram, apply commands, step the world, send the frames.
  void tick(double now);

  // Runs tick(nowSeconds()) every 32 ms on a thread until stop(); false if not open.
  bool start();
  void stop();

  // Every `seconds` of tick time (0 = never), log one load line: clients, tick
  // duration median / 99th percentile / maximum, bytes per client per second.
  void setStatsInterval(double seconds);

  // One received datagram from `from` at time `now`, exactly as the socket's reads
  // take it (bytes beyond the receive buffer are cut, as the socket would). Lets
  // a harness without a socket drive the same path; locks the server.
  void handleDatagram(const uint8_t* data, size_t size, const Endpoint& from, double now);

  // Runs fn with the server locked (safe while the thread runs).
  void inspect(const std::function<void(GameWorld&, const std::unordered_map<uint64_t, Client>&,
                                        const ServerStats&)>& fn);
  size_t clientCount();
  // Sends every admitted client `text` as a notice line (shown on the HUD).
  void announce(const std::string& text);

  // AI players: keep the battle at `count` players or more (0 = none), of
  // skill 1..5, from the random seed `seed`. Safe while the thread runs.
  void setAi(int count, int skill, uint64_t seed = 1);

 private:
  void receive(double now);
  // True when the datagram came from a player of the battle at its own endpoint.
  bool handleFrame(const Endpoint& from, const uint8_t* data, size_t len, double now);
  // refill: commands earned since the previous tick (one per 32 ms of time).
  void applyCommands(Client& c, Player& p, float refill, double now);
  void resyncAfterOutage(Client& c, Player& p, const uint32_t* seqs, size_t n,
                         double silentSeconds);
  void relayChat(Client& from, const Player& p, const std::string& text, bool team);
  void queueChat(Client& to, uint8_t kind, uint8_t faction, const std::string& name,
                 const std::string& text);
  void dropClient(uint64_t ticket, const char* why);
  void sendFrames();
  void logStats(double now);
  void chooseEvents(Client& c, const Player& p);
  size_t buildFrame(Client& c, const Player& p, size_t othersCap, kj::Array<capnp::word>& out);

  Tickets& tickets_;
  ServerStatus* status_;
  UdpSocket sock_;
  std::mutex mu_;
  GameWorld world_;
  AiPlayers ai_;
  std::unordered_map<uint64_t, Client> clients_;  // by ticket
  ServerStats stats_;
  Intake intake_;
  std::vector<uint8_t> ownersPacked_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  double lastTick_ = 0.0;  // time of the previous tick (0 = none yet)
  double statsEvery_ = 0.0;
  double statsAt_ = 0.0;     // time of the previous load line (0 = not started)
  uint64_t statsTicks_ = 0;  // stats_.ticks then
  uint64_t statsOut_ = 0, statsIn_ = 0;
};

}  // namespace vrel::server
