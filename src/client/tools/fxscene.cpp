/*
 * Builds the effects test scene from environment settings and a camera frame. readFxSceneVars
 * parses the VREL_FX variables into FxSceneVars. fxSceneShots and fxSceneBursts turn those
 * settings, the camera axes and the clock into this frame's projectiles and explosions.
 * drawFxScene hands both lists to ProjectileFx::frame and then draws a mine on the terrain. Every
 * distance and size is multiplied by FxSceneVars::scale and laid out along the camera's fwd, right
 * and up axes. loadFxModels has to run before the first frame so that the effect models can be
 * found.
 */
#include "tools/fxscene.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "app.h"
#include "datablocks.h"
#include "render/models.h"
#include "world.h"

namespace vrel {

namespace {

// A number from the environment, or `fallback` when unset or unreadable.
double envNumber(const char* name, double fallback) {
  const char* s = getenv(name);
  // An unset or empty variable gives the fallback.
  if (s == nullptr || *s == '\0') return fallback;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  // end == s means strtod read no number at all, and infinities and NaN are also rejected;
  // trailing text is ignored, so "2.5x" reads as 2.5.
  if (end == s || !std::isfinite(v)) return fallback;
  return v;
}

constexpr float kRowDistance = 40.0f;        // m ahead of the camera
constexpr float kRowWidth = 60.0f;           // m crossed per cycle
constexpr float kRowLow = 4.0f;              // m above the view axis: the centre stays free
constexpr float kRowSpacing = 2.2f;          // m between the kinds' lanes
constexpr float kBurstDistance = 25.0f;      // m ahead for a single explosion
constexpr float kRowBurstDistance = 100.0f;  // m ahead for the one-of-each row
constexpr float kMineDistance = 7.0f;        // m ahead, on the ground

}  // namespace

FxSceneVars readFxSceneVars() {
  FxSceneVars v;
  v.on = getenv("VREL_FX") != nullptr;
  const double scale = envNumber("VREL_FXSCALE", 1.0);
  // Only scales strictly between 0.01 and 100 are kept; zero, negatives and out-of-range values
  // fall back to 1.
  v.scale = scale > 0.01 && scale < 100.0 ? static_cast<float>(scale) : 1.0f;
  if (const char* k = getenv("VREL_FXKIND"); k != nullptr && *k != '\0') {
    char* end = nullptr;
    const long kind = std::strtol(k, &end, 10);
    // The kind must parse and lie in 0..255, because fxSceneBursts casts it to uint8_t; otherwise
    // it stays -1 (one of each). Trailing text after the digits is accepted.
    if (end != k && kind >= 0 && kind < 256) v.kind = static_cast<int>(kind);
  }
  const double age = envNumber("VREL_FXAGE", -1.0);
  // A negative or absurdly large age leaves -1, which means the explosions cycle.
  v.age = age >= 0.0 && age < 1e6 ? static_cast<float>(age) : -1.0f;
  return v;
}

std::vector<ProjectileFx::Shot> fxSceneShots(const FxSceneVars& v, const FxCamera& cam,
                                             double now) {
  std::vector<ProjectileFx::Shot> shots;
  const float s = v.scale;
  // This matches the shot's velocity to how fast phase carries it across: 60 m per 26 s is about
  // 2.31 m/s at scale 1.
  const float speed = kRowWidth * s / static_cast<float>(kFxCycle);
  for (int i = 0; i < 8; ++i) {
    // Each kind runs 3 s behind the previous one. Clamping now at 0 keeps the cycle from going
    // negative.
    const double clock = std::max(now, 0.0) + kFxKindOffset * i;
    const double cycle = std::floor(clock / kFxCycle);
    // phase lies in [0, 1). Example: now = 30 and i = 1 give clock 33, cycle 1 and phase 7/26 ≈
    // 0.27, which puts the shot about 13.8 m left of centre.
    const float phase = static_cast<float>((clock - cycle * kFxCycle) / kFxCycle);
    ProjectileFx::Shot shot;
    // Because i < 8 < 16, no two kinds or cycles share an id. The id changes when phase wraps, so
    // the shot counts as a new projectile after it jumps back to the left edge.
    shot.id = 0x100u + static_cast<uint32_t>(i) + 16u * static_cast<uint32_t>(cycle);
    shot.kind = kFxKinds[i];
    shot.pos = cam.eye + cam.fwd * (kRowDistance * s) +
               cam.right * ((phase - 0.5f) * kRowWidth * s) +
               cam.up * ((kRowLow + kRowSpacing * static_cast<float>(i)) * s);
    shot.vel = cam.right * speed;
    shots.push_back(shot);
  }
  return shots;
}

std::vector<ProjectileFx::Burst> fxSceneBursts(const FxSceneVars& v, const FxCamera& cam,
                                               double now) {
  std::vector<ProjectileFx::Burst> bursts;
  const float s = v.scale;
  // With a fixed age the cycle is always 0, so the burst keeps one id and stays frozen. When
  // cycling, the age is the clock modulo 2 s and the cycle counts the replays, so each replay gets
  // a new id.
  auto ageAt = [&](double offset, uint32_t& cycle) {
    if (v.age >= 0.0f) {
      cycle = 0;
      return v.age;
    }
    const double clock = std::max(now, 0.0) + offset;
    cycle = static_cast<uint32_t>(std::floor(clock / kFxBurstCycle));
    return static_cast<float>(std::fmod(clock, kFxBurstCycle));
  };
  auto burst = [&](uint8_t kind, Vec3 pos, double offset) {
    uint32_t cycle = 0;
    const float age = ageAt(offset, cycle);
    const float radius = data::projectile(kind).explosionRadius;
    // Since kind < 256, the id 0x4000 + kind + 256 × cycle is distinct for every kind and replay.
    // The radius is at least 1 m before scaling.
    bursts.push_back(ProjectileFx::Burst{0x4000u + kind + 256u * cycle, kind, pos,
                                         std::max(radius, 1.0f) * s, age});
  };
  // A chosen kind yields a single burst 25 m straight ahead, with no time offset.
  if (v.kind >= 0) {
    burst(static_cast<uint8_t>(v.kind), cam.eye + cam.fwd * (kBurstDistance * s), 0.0);
    return bursts;
  }
  for (int i = 0; i < 8; ++i) {
    const Vec3 pos = cam.eye + cam.fwd * (kRowBurstDistance * s) +
                     cam.right * ((static_cast<float>(i) - 3.5f) * kFxBurstSpacing * s);
    // A 0.25 s stagger per kind keeps the row from all replaying at the same moment.
    burst(kFxKinds[i], pos, 0.25 * i);
  }
  return bursts;
}

void loadFxModels(Models& models, Renderer* renderer) {
  // If "discb" is already present the set counts as loaded and the call returns early, so repeated
  // calls do not load again.
  if (models.find("discb") != nullptr) return;
  const std::vector<std::string> names = {"discb",     "grenade",     "mortar",
                                          "mine",      "shotgunbolt", "plasmabolt",
                                          "shotgunex", "chainspk",    "laserhit"};
  // The candidate directories are g_assetsDir's models folder and three relative paths. n is the
  // number of models loaded.
  const size_t n = models.loadNamed(
      {g_assetsDir + "/models", "assets/models", "../assets/models", "../../assets/models"}, names,
      renderer);
  printf("[client] effect scene: %zu effect models loaded\n", n);
}

void drawFxScene(const FxSceneVars& v, const FxCamera& cam, double now, float dt, ProjectileFx& pfx,
                 Effects& fx, const Models& models, std::vector<Vertex>& solid,
                 std::vector<Vertex>& glow) {
  // The shot and burst lists are rebuilt from the clock every frame; ProjectileFx receives them
  // together with the camera's right and up axes.
  pfx.frame(dt, now, fxSceneShots(v, cam, now), fxSceneBursts(v, cam, now), models, fx, solid, glow,
            cam.right, cam.up);
  Vec3 at = cam.eye + cam.fwd * (kMineDistance * v.scale);
  // The mine stands 7 m ahead (scaled), with its height snapped to the terrain and world up as its
  // up direction.
  at.y = world::terrainHeight(at.x, at.z);
  drawMine(solid, glow, models, at, Vec3{0, 1, 0},
           static_cast<float>(std::fmod(std::max(now, 0.0), kFxMineCycle)), now, cam.right, cam.up);
}

}  // namespace vrel
