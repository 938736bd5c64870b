#pragma once
// The effects test scene shown from the fixed camera when VREL_FX is set: a row of
// eight projectiles crossing the upper half of the view, explosions in the middle
// (one chosen kind at a chosen age, or one of each), and a mine deploying and
// blinking in front of the camera. Everything goes through the same ProjectileFx,
// Effects and drawMine code as a battle.
#include <cstdint>
#include <vector>

#include "render/effects.h"
#include "math.h"

namespace vrel {

class Models;
class Renderer;

struct FxSceneVars {
  bool on = false;     // VREL_FX is set
  float scale = 1.0f;  // VREL_FXSCALE: the scene's distances and sizes
  int kind = -1;       // VREL_FXKIND (base 10): only this explosion; -1 = one of each
  float age = -1.0f;   // VREL_FXAGE (s): the explosions' fixed age; negative = cycling
};
FxSceneVars readFxSceneVars();

// The camera the scene is laid out for.
struct FxCamera {
  Vec3 eye, fwd, right, up;
};

constexpr double kFxCycle = 26.0;         // s for a projectile to cross the view
constexpr double kFxKindOffset = 3.0;     // s between the kinds' crossings
constexpr double kFxBurstCycle = 2.0;     // s an explosion replays when cycling
constexpr double kFxMineCycle = 4.0;      // s of the mine's deploy-and-blink cycle
constexpr float kFxBurstSpacing = 34.0f;  // m between the explosions of the one-of-each row
// The kinds of the scene: every hand weapon that fires something, and the hand grenade.
constexpr uint8_t kFxKinds[8] = {0, 1, 2, 3, 4, 5, 6, 8};

// This frame's projectiles of the row, each with an id that changes every crossing
// (so no trail is drawn across the jump back to the start).
std::vector<ProjectileFx::Shot> fxSceneShots(const FxSceneVars& v, const FxCamera& cam, double now);
// This frame's explosions: the chosen kind in the centre of the view, or the row.
std::vector<ProjectileFx::Burst> fxSceneBursts(const FxSceneVars& v, const FxCamera& cam,
                                               double now);

// Loads the projectile and effect models when "discb" is missing (renderer may be
// null: untextured). Call once before the first scene frame.
void loadFxModels(Models& models, Renderer* renderer);

// Draws one frame of the scene into the frame's lists.
void drawFxScene(const FxSceneVars& v, const FxCamera& cam, double now, float dt, ProjectileFx& pfx,
                 Effects& fx, const Models& models, std::vector<Vertex>& solid,
                 std::vector<Vertex>& glow);

}  // namespace vrel
