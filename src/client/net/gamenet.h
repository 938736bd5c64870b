#pragma once
// The client's live link to the game server. tick() predicts the player's own body,
// weapons and grenades with the shared rules and sends one ClientFrame per
// simulation tick; poll() takes in the server's snapshots, treats the server's state
// as the truth, replays the commands it has not yet processed (reconciliation), hands
// projectiles over from local ghosts to the server's, and keeps everything else the
// screens draw: equipment, bases, structures, deployables, chat and the other
// players, which are shown slightly in the past.
//
// Used from the frame loop's thread only; tick() and poll() never block.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "arms.h"
#include "combat.h"
#include "hexmap.h"
#include "loadout.h"
#include "net/lobby.h"
#include "math.h"
#include "sim.h"
#include "udp.h"

namespace vrel {

// Interpolation delay of other players, process-wide so that the adapted value
// carries over to the next game. interp_ms in the configuration fixes it.
extern double g_interpDelay;  // s, initially 0.1
extern bool g_interpAuto;     // adapt to the measured arrival jitter, initially true

// The "interp_ms" setting: above 0 it fixes g_interpDelay at ms clamped to
// 40-300, divided by 1000, and stops the adaptation; 0 or less changes nothing.
void configureInterp(float ms);

class GameNet {
 public:
  static constexpr int kRedundantCmds = 4;    // newest commands repeated in every ClientFrame
  static constexpr size_t kMaxPending = 120;  // unacknowledged commands kept for replay
  static constexpr size_t kMaxChatQueue = 8;  // lines waiting behind the one in flight
  static constexpr size_t kChatLogSize = 100;
  static constexpr size_t kHistoryLen = 6;  // snapshots kept per other player
  // Phase search of the client's tick against the server's.
  static constexpr float kStepMs = 2;     // forward step per window
  static constexpr float kBackMs = 6;     // back-off after crossing the server's tick
  static constexpr float kJumpMs = 10;    // round-trip rise that counts as crossing
  static constexpr int kWindow = 10;      // samples per window
  static constexpr float kSettle = 6;     // tolerance while settled, ms
  static constexpr double kSlide = 0.33;  // s over which a linked projectile slides home
  // Receive buffer: a longer datagram is cut by the socket and then fails to parse.
  static constexpr size_t kRxBytes = 1400;
  // The server gives up a player it has not heard from for 10 s and revokes his
  // ticket; after as long without a snapshot this connection is taken for lost.
  static constexpr double kServerGoneSeconds = 10.0;
  static constexpr const char* kServerGoneText =
      "Connection to the game server lost: no answer for 10 s. Join again from the lobby.";

  struct ChatMsg {
    uint32_t seq = 0;
    uint8_t kind = 0;  // 0 all, 1 team, 2 server notice
    uint8_t faction = 0;
    std::string name;
    std::string text;
    std::string voice;   // voice line name, empty for plain text
    double t = 0.0;      // local receive time
    bool heard = false;  // the voice line has been played
  };
  struct GearState {
    uint8_t state = 0;  // 0 working, higher = non-working conditions
    uint8_t hp = 0;
  };
  struct Deployed {
    uint16_t id = 0;
    uint8_t kind = 0;  // deploy::Kind, always < deploy::kKinds
    uint8_t team = 0;
    uint8_t hp = 0;
    Vec3 pos;
    float yaw = 0.0f;
    float pitch = 0.0f;
  };
  // A projectile as drawn: a server projectile (t = receive time) or a ghost (t =
  // time of its last step). Local ids have bit 31 set.
  struct Proj {
    uint32_t id = 0;
    uint8_t kind = 0;
    Vec3 pos;
    Vec3 vel;
    double t = 0.0;
  };
  struct Boom {
    uint32_t id = 0;
    uint8_t kind = 0;
    Vec3 pos;
    float radius = 0.0f;
    double t = 0.0;
  };
  // Another player, interpolated for the render time.
  struct Remote {
    uint32_t id = 0;
    world::Faction faction = world::Unassigned;
    sim::State st;
    uint16_t health = 0;
  };

  // What passes into the connection, for a recording: every datagram from the
  // server as poll() takes it, each command after its tick, the end of each
  // poll, and the player's requests. Called on the frame loop's thread.
  struct Tap {
    virtual ~Tap() = default;
    virtual void received(const uint8_t* data, size_t size) = 0;
    virtual void ticked(const sim::Cmd& cmd, const GameNet& net) = 0;
    virtual void polled(const GameNet& net) = 0;
    virtual void said(const std::string& text, bool team) = 0;
    virtual void loadoutRequested(uint8_t cls, uint8_t weaponMask, uint8_t pack) = 0;
    virtual void spawnRequested(uint16_t id) = 0;
  };

  GameNet();

  // Null (the default) records nothing; the tap must outlive its use here.
  void setTap(Tap* tap) { tap_ = tap; }

  // Playback: the connection as start() leaves it but without a socket. The
  // datagrams come in through receive() from serverEndpoint(); frames go nowhere.
  void startDetached(const JoinInfo& join);
  const Endpoint& serverEndpoint() const { return server_; }

  // Resolves host (IPv4), opens a non-blocking socket on an ephemeral port and
  // primes the predicted state at the spawn point. False when the host does not
  // resolve (an open socket is kept) or the socket cannot be opened.
  bool start(const std::string& host, const JoinInfo& join);

  // One simulation tick: number the command, predict, send the ClientFrame.
  void tick(sim::Cmd cmd);
  // Drains every received datagram, reconciles, updates the drawn projectiles.
  void poll();

  // The byte-level entry of poll(): one received datagram from `from`. Wrongly
  // sized, foreign or malformed datagrams are dropped whole.
  void receive(const uint8_t* data, size_t size, const Endpoint& from);
  // Ends a batch of receive() calls as poll() does (rebuilds the drawn projectiles).
  void finishPoll();

  const sim::State& predicted() const { return state_; }
  const sim::State& previous() const { return prev_; }
  uint32_t playerId() const { return playerId_; }
  world::Faction faction() const { return faction_; }
  uint16_t health() const { return health_; }
  uint8_t weapons() const { return weapons_; }
  uint8_t weapon() const { return weapon_; }
  const loadout::Gear& carry() const { return carry_; }
  bool dead() const { return health_ == 0; }
  bool inPod() const { return state_.pod; }

  // Queues a chat line; empty lines and lines beyond 8 waiting are dropped.
  void say(const std::string& text, bool team);
  const std::deque<ChatMsg>& chatLog() const { return chatLog_; }
  std::deque<ChatMsg>& chatLog() { return chatLog_; }  // the voice player marks lines heard

  uint8_t station() const { return station_; }
  uint16_t stationId() const { return stationId_; }
  uint8_t loadoutResult() const { return loadoutResult_; }
  uint32_t loadoutSeq() const { return loadoutSeq_; }
  bool loadoutAnswered() const;
  void requestLoadout(uint8_t cls, uint8_t weaponMask, uint8_t pack);
  void requestSpawn(uint16_t id);

  const std::unordered_map<uint16_t, GearState>& gear() const { return gear_; }
  const std::vector<Deployed>& deployed() const { return deployed_; }
  bool sensedEnemy(uint32_t id) const;
  const std::vector<world::Faction>& owners() const { return owners_; }
  uint32_t ownersVersion() const { return ownersVersion_; }
  uint16_t captureBase() const { return capBase_; }
  float captureProgress() const { return capProgress_; }
  uint8_t captureFaction() const { return capFaction_; }

  // True once a snapshot had arrived and then none for kServerGoneSeconds: the
  // seat is gone and the player has to join again (poll() logs it once).
  bool serverGone() const;
  // serverGone(), reported once: true on the first call after it became true.
  bool takeServerGone();

  uint32_t teleports() const { return teleports_; }
  uint32_t snapshots() const { return snapshots_; }
  double secondsSinceSnapshot() const;
  float pingMs() const { return pingMs_; }
  float maxCorrection() const { return maxCorrection_; }
  uint32_t lastServerTick() const { return lastServerTick_; }
  size_t pendingCount() const { return pending_.size(); }
  uint16_t localPort() const { return sock_.localPort(); }

  // Weapons and projectiles.
  const std::vector<Proj>& projectiles() const { return view_; }
  const std::deque<Boom>& explosions() const { return booms_; }
  // Throw strength of the grenade being primed (0..1), negative when none is.
  float primeCharge() const;
  size_t ghostCount() const { return ghosts_.size(); }
  // A view id the client gave: a shot of this player's, predicted or the server's
  // projectile matched to that prediction (the server's own ids never have bit 31).
  static bool ownShotId(uint32_t viewId) { return (viewId & 0x80000000u) != 0; }
  // The shared firing rule as predicted for this player: seconds the trigger has
  // been held (wind-up; 0 once released), and the shots it has fired, each counted
  // once on the command that fired it.
  float windUp() const { return spin_; }
  uint32_t shotsFired() const { return shots_; }
  // Different for every connection made in this process: a new battle.
  uint64_t serial() const { return serial_; }

  // One tick of the trigger on the given ammunition; true = a shot is fired.
  bool triggerStep(const sim::Cmd& cmd, uint8_t* ammo, uint8_t& weapon);
  // One tick of grenades, kits and shield; true = a grenade is thrown.
  bool itemStep(const sim::Cmd& cmd, uint32_t& prevButtons, float& throwCd, loadout::Gear& gear,
                arms::Prime& prime, uint8_t& kind, float& heldOut);

  // Other players at the current render time (now - g_interpDelay).
  void remotes(std::vector<Remote>& out) const;
  // Seconds the frame loop's tick clock should fall behind; reset by the call.
  double takePhaseShift();
  // One round-trip sample for the phase search.
  void phaseSample(float rttMs, double now);
  double phaseTotal() const { return phaseTotal_; }

  // Time source, nowSeconds() unless a test replaces it.
  void setClock(std::function<double()> clock) { clock_ = std::move(clock); }

 private:
  struct Ghost {
    combat::Projectile p;
    Vec3 origin;       // launch position
    uint32_t seq = 0;  // command that fired it
    uint32_t viewId = 0;
    double t = 0.0;  // time of its last step
  };
  struct Link {
    uint32_t viewId = 0;
    Vec3 off;
    double t = 0.0;
  };
  struct Impulse {
    uint32_t seq = 0;  // command at which it was applied
    uint32_t boomId = 0;
    Vec3 dv;
    double t = 0.0;
  };
  struct PredBoom {
    uint32_t id = 0;
    uint8_t kind = 0;
    Vec3 pos;
    double t = 0.0;
  };
  struct ChatOutgoing {
    std::string text;
    bool team = false;
  };
  struct Snap {
    double t = 0.0;
    Remote r;
  };
  struct Event {
    uint32_t id = 0;
    uint8_t kind = 0;
    Vec3 pos;
    float radius = 0.0f;
  };
  // A ServerFrame read completely into plain values before any of it is applied,
  // so a frame that fails half-way leaves no trace. Kept as a member so its
  // vectors keep their capacity from frame to frame.
  struct Frame {
    uint32_t serverTick = 0, ackSeq = 0;
    bool selfHealth = false;  // self carries the health field
    Remote self;
    uint8_t selfWeapons = 0;
    loadout::Gear selfGear;
    std::vector<Remote> others;
    std::vector<Proj> projs;
    std::vector<Event> events;
    std::vector<std::pair<uint16_t, GearState>> structures;
    uint8_t station = 0, loadoutResult = 0, capProgress = 0, capFaction = 0;
    uint16_t stationId = 0, capBase = 0;
    uint32_t loadoutAck = 0, chatAck = 0;
    std::vector<uint8_t> owners;
    uint8_t cooldownTicks = 0, spinTicks = 0, throwTicks = 0, primeTicks = 0;
    std::vector<ChatMsg> chat;
    std::vector<Deployed> deployed;
    std::vector<uint32_t> sensed;
  };

  void prime(const JoinInfo& join);
  bool decode(const uint8_t* data, size_t size);
  void apply(double now);
  void reconcile(float& dist, bool& considered);
  void replayTimers();
  void takeChat(double now);
  void matchEvents(double now);
  void linkGhosts(uint32_t ack, double now);
  void takeExplosions(double now);
  void recordOthers(double now);
  void adaptDelay(double now);
  void fireLocal(const sim::Cmd& cmd, double now);
  void launchGhost(uint8_t kind, const sim::Cmd& cmd, float speedOverride, float age, double now);
  void stepGhosts(double now, uint32_t seq);
  void ghostEnded(const Ghost& g, const combat::StepResult& r, uint32_t seq, double now);
  void rebuildView(double now);
  void send();
  uint32_t nextLocalId();
  double now() const { return clock_(); }

  std::function<double()> clock_;
  Tap* tap_ = nullptr;

  // Connection.
  UdpSocket sock_;
  Endpoint server_;
  uint64_t ticket_ = 0;
  uint32_t playerId_ = 0;
  world::Faction faction_ = world::Unassigned;

  // Prediction.
  sim::State state_;
  sim::State prev_;
  uint32_t seq_ = 0;
  std::deque<sim::Cmd> pending_;
  std::array<double, 256> sentAt_{};
  uint32_t ackedButtons_ = 0;
  uint8_t weapon_ = 0;

  // Snapshot bookkeeping.
  uint32_t lastServerTick_ = 0;
  uint32_t snapshots_ = 0;
  double lastSnapshotAt_ = 0.0;
  bool goneLogged_ = false;
  bool goneTaken_ = false;
  float pingMs_ = 0.0f;
  uint16_t health_ = 100;
  uint8_t weapons_ = loadout::kDefaultMask;
  loadout::Gear carry_;
  std::vector<world::Faction> owners_;
  std::vector<world::Faction> ownersScratch_;
  uint32_t ownersVersion_ = 0;
  uint16_t capBase_ = 0xFFFF;
  float capProgress_ = 0.0f;
  uint8_t capFaction_ = 0;
  uint8_t station_ = 0;
  uint16_t stationId_ = 0xFFFF;
  uint8_t loadoutResult_ = 0;
  uint32_t loadoutAck_ = 0;
  uint32_t pendingLoadout_ = 0;
  uint32_t loadoutSeq_ = 0;
  int loadoutRepeat_ = 0;
  uint16_t pendingSpawn_ = 0;
  std::unordered_map<uint16_t, GearState> gear_;
  std::vector<Deployed> deployed_;
  std::vector<uint32_t> sensed_;

  // Chat.
  std::deque<ChatOutgoing> outChat_;
  uint32_t chatSeq_ = 0;
  std::string chatText_;
  bool chatTeam_ = false;
  uint32_t chatRecvSeq_ = 0;
  std::deque<ChatMsg> chatLog_;

  // Correction statistics.
  float maxCorrection_ = 0.0f;
  uint32_t teleports_ = 0;

  // Weapons, ghosts and explosions.
  std::vector<Proj> projs_;
  std::vector<Proj> view_;
  std::vector<Ghost> ghosts_;
  std::unordered_map<uint32_t, Link> linked_;
  std::vector<uint32_t> prevProjIds_;
  std::vector<uint8_t> taken_;
  uint32_t ghostCounter_ = 0;
  float cooldown_ = 0.0f;
  float spin_ = 0.0f;
  uint32_t shots_ = 0;  // shots the firing rule fired, predicted
  uint64_t serial_ = 0;
  uint32_t prevButtons_ = 0;
  float throwCd_ = 0.0f;
  arms::Prime prime_;
  std::vector<Impulse> impulses_;
  std::vector<PredBoom> predBooms_;
  std::unordered_map<uint32_t, bool> eventsMatched_;
  std::deque<Boom> booms_;
  uint32_t lastEvent_ = 0;

  // Other players and the clock phase.
  std::unordered_map<uint32_t, std::deque<Snap>> history_;
  double gapDev_ = 0.01;
  double phaseShift_ = 0.0;
  double phaseTotal_ = 0.0;
  double phaseHoldUntil_ = 0.0;
  int phaseSkip_ = 6;
  int phaseN_ = 0;
  float phaseSum_ = 0.0f;
  float phaseBest_ = -1.0f;
  float phaseSettled_ = -1.0f;

  Frame frame_;
  alignas(8) uint8_t rx_[kRxBytes];
};

}  // namespace vrel
