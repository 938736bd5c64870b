#pragma once
// AI players inside the game server. They are players of the GameWorld like any
// other — an id, a name ("AI 3"), a faction, a class, the drop pod — and act
// only through one input command per tick, applied by GameWorld::applyCmd under
// exactly the rules a person's commands meet. Each has a brain of three parts
// over one shared view of the battle: goals (ai_goals), movement (ai_move) and
// weapon handling (ai_aim). The roster keeps the battle at the configured
// number of players, factions even, and lets an AI player step aside when a
// person joins a faction that already holds its share. Seeded: the same seed
// and the same world give the same battle.
#include <array>
#include <cstdint>
#include <vector>

#include "ai_aim.h"
#include "ai_goals.h"
#include "ai_move.h"
#include "ai_view.h"
#include "hexmap.h"
#include "sim.h"

namespace vrel::server {

class GameWorld;
struct Player;

inline constexpr uint32_t kAiIdBase = 0x7FFF0000u;  // AI player ids: kAiIdBase + number
inline constexpr int kMaxAiPlayers = 96;            // most AI players one server runs

// Figures of the battle since configure(), for logs and benchmarks.
struct AiStats {
  std::array<uint32_t, 4> captures{};  // bases taken, by the taking faction
  std::array<uint32_t, 4> deaths{};    // AI players killed, by their faction
  std::array<uint32_t, 4> kills{};  // AI players killed by another faction's shot, by the shooter's
  uint32_t selfKills = 0;           // AI players killed by their own shot or a fall
  uint32_t joined = 0, left = 0;    // AI players added and removed
};

// One AI player's brain: everything it keeps between ticks.
struct AiBrain {
  uint32_t id = 0;
  int number = 0;  // the n of "AI n"
  ai::Rng rng;
  ai::Goal goal;
  ai::MoveState move;
  ai::AimState aim;
  uint32_t nextGoal = 0;     // tick of the next goal choice
  uint32_t lastRequest = 0;  // tick of the last loadout request
  bool requested = false;
  float lastDamage = 0.0f;  // to notice being hit
  bool wasDead = false;
  bool kitHeld = false;  // the kit button was down last tick (a kit needs a press)
  int strafeSide = 1;
  uint32_t strafeFlip = 0;  // tick of the next change of strafing side
  int throwLeft = -1;       // ticks the grenade button is still held (-1: not throwing)
  float throwHold = 0.0f;   // s the grenade is held: its speed and the fuse spent
  uint32_t nextThrow = 0;   // tick before which no grenade is thrown
};

class AiPlayers {
 public:
  // count: AI players wanted when nobody else plays (0 = none); skill 1..5;
  // seed: the battle's random seed.
  void configure(int count, int skill, uint64_t seed);
  int count() const { return count_; }
  int skillLevel() const { return skill_; }

  // One tick, before GameWorld::step: fits the roster to the players present,
  // then applies one command per AI player.
  void tick(GameWorld& w);
  // The roster rule alone: adds or removes AI players so that the battle holds
  // at least count() players and no faction holds more than its share because
  // of AI players.
  void balance(GameWorld& w);
  // The brains alone: one command for every AI player (plan, then act).
  void think(GameWorld& w);
  // The two halves of think: every brain decides on the same view of the
  // battle, then the commands are applied in id order.
  void plan(const GameWorld& w);
  void act(GameWorld& w);
  // The commands plan() made, one per brain in brains() order (until act()).
  const std::vector<sim::Cmd>& planned() const { return planned_; }

  // Adds an AI player of faction f and class cls. With `at`, he stands there at
  // once (tests); without, he comes down in the drop pod.
  Player& add(GameWorld& w, world::Faction f, uint8_t cls, const Vec3* at = nullptr);
  void remove(GameWorld& w, uint32_t id);

  static bool isAi(uint32_t id) { return id >= kAiIdBase && id < kAiIdBase + 0x10000u; }
  const std::vector<AiBrain>& brains() const { return brains_; }
  AiBrain* brain(uint32_t id);
  const AiStats& stats() const { return stats_; }

 private:
  sim::Cmd decide(const GameWorld& w, const Player& p, AiBrain& b);
  void countFigures(const GameWorld& w);

  int count_ = 0;
  int skill_ = ai::kDefaultSkill;
  uint64_t seed_ = 1;
  std::vector<AiBrain> brains_;  // ascending id
  ai::View view_;
  AiStats stats_;
  std::vector<world::Faction> owners_;  // base owners at the previous tick
  std::vector<sim::Cmd> planned_;       // per brain, from plan()
  std::vector<uint8_t> hasPlan_;        // per brain: its player was found
};

}  // namespace vrel::server
