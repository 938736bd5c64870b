#pragma once
// Goal choice of an AI player: what to do next in the battle. Defend an own
// base that is being taken, restock at a friendly station when low, take the
// nearest base the faction may capture, or else head for the nearest enemy base.
// Movement (ai_move) and weapons (ai_aim) then carry the goal out.
#include <cstdint>

#include "ai_view.h"
#include "math.h"

namespace vrel::server {
struct Player;
}

namespace vrel::server::ai {

enum class GoalKind : uint8_t { None, Capture, Defend, Restock, Roam };

struct Goal {
  GoalKind kind = GoalKind::None;
  int base = -1;        // base to capture, defend or roam to
  int station = -1;     // structure id of the station to restock at
  Vec3 at;              // where to stand
  float arrive = 1.5f;  // m from `at` that counts as there
};

inline constexpr float kRestockReach = 700.0f;  // m: farther stations are not worth the trip
inline constexpr float kRefitReach = 250.0f;    // m: a station this near is worth a refit
inline constexpr float kDefendReach = 600.0f;   // m: own bases farther away are left to others
inline constexpr float kLowHealth = 0.45f;      // health share below which a kit or station helps

// Whether the player runs short of what fighting needs: ammunition of the
// weapons he carries, or health with no kit left.
bool needsRestock(const Player& self);

// The goal for `self` now. `previous` is kept when it still holds, so that a
// player does not dither between two equal choices. `wantWeapons` (0 = any) is
// the weapon set the player's class fights with: a player carrying another
// one goes to a nearby station for it.
Goal chooseGoal(const View& view, const Player& self, const Goal& previous,
                uint8_t wantWeapons = 0);

// Where to stand on a base's capture terminal, approaching from `from`: a clear
// spot inside the capture circle on the near side of the pad marker.
Vec3 terminalSpot(int base, Vec3 from);
// Where to stand to use a station (its reach), on the side facing its base.
Vec3 stationSpot(int station);

}  // namespace vrel::server::ai
