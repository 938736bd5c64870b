#pragma once
// The game server's authoritative battle: players' bodies, gear and health,
// projectiles and explosions, structures, stations and base capture. Pure
// simulation in whole ticks — no sockets and no clock — so tests drive it directly.
// Every player movement and weapon decision goes through the shared rules
// (sim::step, arms::step, combat::*), which the client runs for its prediction.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "arms.h"
#include "combat.h"
#include "hexmap.h"
#include "loadout.h"
#include "sim.h"

namespace vrel::server {

inline constexpr uint16_t kMaxHealth = 100;
inline constexpr int kRespawnRequestTicks = 125;       // 4 s dead before a requested respawn
inline constexpr int kAutoRespawnTicks = 469;          // 15 s dead: sent down without a request
inline constexpr float kPodDropHeight = 120.0f;        // m above the landing point
inline constexpr float kPodSpeed = 60.0f;              // m/s straight down
inline constexpr int kEventTicks = 31;                 // an explosion is reported for about 1 s
inline constexpr size_t kMaxProjectiles = 2048;        // beyond this, new shots are not launched
inline constexpr size_t kMaxEvents = 256;              // explosions remembered at once
inline constexpr float kRepairRange = 12.0f;           // m reach of the repair tool
inline constexpr float kRepairPerPulse = 0.06f;        // damage removed per repair pulse (0.1 s)
inline constexpr float kKitRepair = 0.5f;              // share of the armour's damage a kit heals
inline constexpr float kShieldFactor = 0.5f;           // damage taken with the shield switched on
inline constexpr int kLoadoutRepeats = 6;              // commands the client repeats a request on
inline constexpr size_t kMaxDeployed = 512;            // deployables in the world at once
inline constexpr float kDeployReachDown = 3.0f;        // m the ground ahead may lie below the feet
inline constexpr uint32_t kTurretOwner = 0xFFFF0000u;  // projectile owner of turret shots (+ id)
inline constexpr float kStationReachHeight = 3.0f;     // m above or below the station's floor

// Live condition of a base structure.
enum StructCondition : uint8_t { Working = 0, Disabled = 1, Destroyed = 2 };

struct Player {
  uint32_t id = 0;
  std::string name;
  world::Faction faction = world::Unassigned;
  sim::State st;
  loadout::Gear gear;
  uint8_t weapons = loadout::kDefaultMask;  // carried weapon slots
  arms::Arms arms;
  float damage = 0.0f;  // in armour units; dead at the armour's maxDamage
  bool dead = false;
  uint32_t deathTick = 0;
  bool spawnWanted = false;  // a respawn was requested while dead
  float podGround = 0.0f;    // landing height of the current drop
  // Station answers.
  uint8_t loadoutResult = loadout::None;
  uint32_t loadoutAck = 0;      // seq of the command whose request was answered
  uint32_t lastLoadout = 0;     // word of the newest command that carried a request
  uint32_t lastLoadoutSeq = 0;  // and that command's seq
  uint32_t lastSeq = 0;         // newest command applied to this player
  uint32_t lastHitBy = 0;       // owner of the last projectile that hurt him (0 none)
};

struct Explosion {
  uint32_t id = 0;
  uint8_t kind = 0;
  Vec3 pos;
  float radius = 0.0f;
  uint32_t tick = 0;  // server tick it happened in
};

// An item a player set down from a deploy pack.
struct Deployable {
  uint16_t id = 0;
  uint8_t kind = 0;  // deploy::Kind
  world::Faction team = world::Unassigned;
  Vec3 pos;  // on the ground
  float yaw = 0.0f;
  float pitch = 0.0f;
  float damage = 0.0f;  // destroyed at the kind's maxDamage
  float reload = 0.0f;  // s until a turret may fire again
};

struct StructureLive {
  float damage = 0.0f;  // 0 .. the structure's maxDamage
};

struct CaptureLive {
  world::Faction faction = world::Unassigned;  // faction making progress
  float progress = 0.0f;                       // 0..1
};

// What the server tells players about, besides the frame fields.
struct Notice {
  std::string text;
};

class GameWorld {
 public:
  GameWorld();

  // A new player at the join point: alive, standing, light armour (the state the
  // client starts predicting from), default weapons. Replaces a player of that id.
  Player& addPlayer(uint32_t id, const std::string& name, world::Faction faction, Vec3 spawn,
                    float spawnYaw);
  void removePlayer(uint32_t id);
  // Sends the player down in the drop pod now, fitted out for his class (how
  // AI players enter the battle).
  void dropIn(Player& p) { startPod(p); }
  Player* find(uint32_t id);
  const std::map<uint32_t, Player>& players() const { return players_; }

  // One input command for a player, in seq order, exactly once. Moves the body
  // (unless dead or in the pod), runs the weapon and item timers, launches shots,
  // answers loadout requests and notes spawn requests. cmd must be sanitised.
  void applyCmd(Player& p, const sim::Cmd& cmd);

  // One server tick after the tick's commands: projectiles, blasts, deaths,
  // respawns and drop pods, capture. Increments tick().
  void step();

  uint32_t tick() const { return tick_; }
  const std::vector<combat::Projectile>& projectiles() const { return projectiles_; }
  const std::deque<Explosion>& explosions() const { return explosions_; }
  const std::vector<world::Faction>& owners() const { return owners_; }
  const std::vector<StructureLive>& structures() const { return structs_; }
  const std::vector<CaptureLive>& captures() const { return captures_; }
  const std::vector<Deployable>& deployed() const { return deployed_; }
  // Whether faction `by` senses the enemy player: a friendly pulse sensor in range,
  // or a motion sensor in range while the enemy moves, unless an enemy jammer covers him.
  bool sensedBySensors(world::Faction by, const Player& enemy) const;
  // Deployable hp on the wire: 255 intact .. 0.
  static uint8_t deployHp(const Deployable& d);
  // Notices since the last call (captures), oldest first.
  std::vector<Notice> takeNotices();

  // Health on the wire: 0 dead .. 100 unhurt.
  static uint16_t health(const Player& p);
  StructCondition condition(size_t structure) const;
  // Structure hp on the wire: 255 intact .. 0.
  uint8_t structureHp(size_t structure) const;
  // The station in reach of the player (-1 none) and its status.
  int stationInReach(const Player& p) const;
  loadout::StationStatus stationStatus(const Player& p, int station) const;
  // The base whose capture terminal the player stands on, -1 none.
  int terminalOf(const Player& p) const;
  bool powered(int base) const;

  // Records an explosion event (reported for kEventTicks) and returns its id; the
  // blast itself is explode()'s. Public so tests can stage a battle's events.
  uint32_t addEvent(uint8_t kind, Vec3 pos, float radius);

  // Test hooks: set a structure's damage, a base's owner, a player's damage.
  void setStructureDamage(size_t structure, float damage);
  void setOwner(int base, world::Faction f);
  void hurt(Player& p, float damage);

 private:
  void launch(Player& p, unsigned kind, const sim::Cmd& cmd, float speedOverride, float age);
  void answerLoadout(Player& p, const sim::Cmd& cmd);
  void repairPulse(Player& p, const sim::Cmd& cmd);
  void stepProjectiles();
  void explode(const combat::Projectile& pr, const combat::StepResult& r);
  void damageStructure(size_t s, float amount, world::Faction by);
  void kill(Player& p);
  void startPod(Player& p);
  static void resetArms(Player& p);
  void stepLife();
  void stepCapture();
  void refill(Player& p);
  bool deployPack(Player& p, float yaw);
  void stepTurrets();

  uint32_t tick_ = 0;
  uint32_t nextProjectileId_ = 1;
  uint32_t nextEventId_ = 1;
  std::map<uint32_t, Player> players_;
  std::vector<combat::Projectile> projectiles_;
  std::deque<Explosion> explosions_;
  std::vector<world::Faction> owners_;
  std::vector<StructureLive> structs_;
  std::vector<int> generatorOf_;  // base id -> its generator's structure id, -1 none
  std::vector<CaptureLive> captures_;
  std::vector<Notice> notices_;
  std::vector<Deployable> deployed_;
  uint16_t nextDeployId_ = 1;
};

}  // namespace vrel::server
