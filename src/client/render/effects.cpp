#include "render/effects.h"

#include <algorithm>
#include <cmath>

#include "combat.h"
#include "render/models.h"
#include "world.h"

namespace vrel {

namespace {

bool finite(float v) {
  return std::isfinite(v);
}
bool finite(Vec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
// Inside the range any real projectile or explosion can occupy.
bool plausible(Vec3 v) {
  return finite(v) && std::fabs(v.x) < combat::kFarLimit && std::fabs(v.y) < combat::kFarLimit &&
         std::fabs(v.z) < combat::kFarLimit;
}

// The renderer draws the opaque list first, then the alpha-blended list in the
// room left, within one budget of vertices; anything appended past that point is
// never drawn. Both lists only grow during a frame, so once a test fails it fails
// for the rest of the frame.
bool opaqueRoom(const std::vector<Vertex>& solid) {
  return solid.size() < kDynamicVertices;
}
bool alphaRoom(const std::vector<Vertex>& solid, const std::vector<Vertex>& glow) {
  return solid.size() + glow.size() < kDynamicVertices;
}

Vertex vert(Vec3 p, Color c, uint8_t a, float u, float v) {
  return Vertex{p.x, p.y, p.z, c.r, c.g, c.b, a, u, v, kLayerSprite};
}

// One quad with corners in the order (-,-), (+,-), (+,+), (-,+) as two triangles,
// written at o; false, with nothing written, when a corner is not finite. The
// corners go straight to their place: building the six vertices on the stack and
// copying them costs several times more (the copies stall on the partly written
// stack slots).
bool writeQuad(Vertex* o, const Vec3 q[4], Color c, float alpha) {
  if (!finite(q[0]) || !finite(q[1]) || !finite(q[2]) || !finite(q[3])) return false;
  const uint8_t a = effectAlphaByte(alpha);
  o[0] = vert(q[0], c, a, -1, -1);
  o[1] = vert(q[1], c, a, 1, -1);
  o[2] = vert(q[2], c, a, 1, 1);
  o[3] = vert(q[0], c, a, -1, -1);
  o[4] = vert(q[2], c, a, 1, 1);
  o[5] = vert(q[3], c, a, -1, 1);
  return true;
}

void emitQuad(std::vector<Vertex>& out, const Vec3 q[4], Color c, float alpha) {
  const size_t n = out.size();
  out.resize(n + 6);
  if (!writeQuad(out.data() + n, q, c, alpha)) out.resize(n);
}

// The corners of a camera-facing sprite, in quad order.
void spriteCorners(Vec3 c, float size, Vec3 right, Vec3 up, Vec3 q[4]) {
  const Vec3 r = right * size;
  const Vec3 u = up * size;
  q[0] = c - r - u;
  q[1] = c + r - u;
  q[2] = c + r + u;
  q[3] = c - r + u;
}

enum class Motion : uint8_t { None, Flat, Rolled, Facing };
enum class Glow : uint8_t { None, Sprite, Pulse, Streaks };

constexpr Color kNone{0, 0, 0};

struct TrailRow {
  bool on = false;
  ProjectileFx::TrailLook look{};
};

// How one projectile kind looks in flight; a row names only what differs from
// these defaults.
struct ShotLook {
  const char* model = nullptr;  // nullptr: no model
  float scale = 1;
  bool ambient = false;  // posed by its "ambient" clip at the game clock
  Motion motion = Motion::None;
  float idMul = 1;  // theta = id * idMul + spin * t
  float spin = 0;   // rad/s
  TrailRow trail{};
  Glow glow = Glow::None;
  Color glowColor = kNone;  // sprite colour, or the outer streak's
  float glowSize = 0;       // sprite half-size, or the outer streak's half-width
  float glowAlpha = 0;
  Color coreColor = kNone;  // inner streak
  float coreWidth = 0;
  float coreAlpha = 0;
  float tail = 0;  // m, streak length cap
  // Stand-in when the model is missing: a box (boxHalf > 0) and/or a sprite.
  Vec3 boxHalf{};
  Color boxColor = kNone;
  float fallbackSize = 0;  // sprite half-size; 0 = none
  Color fallbackColor = kNone;
};

constexpr ProjectileFx::TrailLook kMortarTrail{.step = 0.45f,
                                               .life = 1.6f,
                                               .s0 = 0.4f,
                                               .s1 = 1.6f,
                                               .color = {90, 235, 90},
                                               .alpha = 0.6f,
                                               .rise = 0.3f,
                                               .spread = 0.6f};

// Both hand-thrown grenades look alike in flight.
constexpr ShotLook kThrownGrenade{.model = "grenade",
                                  .ambient = true,
                                  .motion = Motion::Rolled,
                                  .spin = 11,
                                  .glow = Glow::Pulse,
                                  .glowColor = {255, 220, 40},
                                  .boxHalf = {0.09f, 0.09f, 0.09f},
                                  .boxColor = {80, 80, 70}};

// Indexed by projectile kind.
constexpr ShotLook kShotLooks[combat::kKindCount] = {
    // Disc
    {.model = "discb",
     .motion = Motion::Flat,
     .spin = 26,
     .trail = {.on = true,
               .look = {.step = 0.9f,
                        .life = 0.7f,
                        .s0 = 0.25f,
                        .s1 = 0.9f,
                        .color = {190, 215, 255},
                        .alpha = 0.45f,
                        .rise = 0,
                        .spread = 0.4f}},
     .glow = Glow::Sprite,
     .glowColor = {170, 205, 255},
     .glowSize = 0.55f,
     .glowAlpha = 0.5f,
     .boxHalf = {0.22f, 0.05f, 0.22f},
     .boxColor = {110, 130, 160}},
    // Grenade
    {.model = "grenade",
     .ambient = true,
     .motion = Motion::Rolled,
     .spin = 9,
     .trail = {.on = true,
               .look = {.step = 0.6f,
                        .life = 1.4f,
                        .s0 = 0.3f,
                        .s1 = 1.3f,
                        .color = {240, 240, 240},
                        .alpha = 0.5f,
                        .rise = 0.6f,
                        .spread = 0.5f}},
     .boxHalf = {0.1f, 0.1f, 0.14f},
     .boxColor = {70, 90, 60}},
    // Mortar
    {.model = "mortar",
     .trail = {.on = true, .look = kMortarTrail},
     .glow = Glow::Sprite,
     .glowColor = {120, 255, 120},
     .glowSize = 0.7f,
     .glowAlpha = 0.5f,
     .boxHalf = {0.16f, 0.16f, 0.16f},
     .boxColor = {60, 80, 60}},
    // Plasma
    {.model = "plasmabolt",
     .ambient = true,
     .motion = Motion::Facing,
     .idMul = 1.3f,
     .fallbackSize = 0.45f,
     .fallbackColor = {255, 220, 60}},
    // Blaster
    {.model = "shotgunbolt",
     .motion = Motion::Facing,
     .spin = 6.2832f,
     .fallbackSize = 0.3f,
     .fallbackColor = {255, 140, 190}},
    // Chaingun
    {.glow = Glow::Streaks,
     .glowColor = {225, 231, 125},
     .glowSize = 0.09f,
     .glowAlpha = 0.35f,
     .coreColor = {255, 255, 235},
     .coreWidth = 0.035f,
     .coreAlpha = 0.95f,
     .tail = 30},
    // Rail
    {.model = "discb",
     .scale = 0.3f,
     .motion = Motion::Flat,
     .spin = 40,
     .glow = Glow::Streaks,
     .glowColor = {150, 200, 255},
     .glowSize = 0.12f,
     .glowAlpha = 0.35f,
     .coreColor = {235, 245, 255},
     .coreWidth = 0.04f,
     .coreAlpha = 0.95f,
     .tail = 12,
     .fallbackSize = 0.15f,
     .fallbackColor = {200, 230, 255}},
    // Repair: never drawn
    {},
    kThrownGrenade,  // HandGrenade
    kThrownGrenade,  // ConcussionGrenade
    // TurretBolt
    {.model = "enbolt",
     .motion = Motion::Facing,
     .spin = 6.2832f,
     .fallbackSize = 0.35f,
     .fallbackColor = {120, 200, 255}},
    // FusionBolt
    {.model = "fusionbolt",
     .ambient = true,
     .motion = Motion::Facing,
     .spin = 4.19f,
     .fallbackSize = 0.5f,
     .fallbackColor = {150, 255, 200}},
    // TurretMissile
    {.model = "rocket",
     .ambient = true,
     .trail = {.on = true,
               .look = {.step = 0.6f,
                        .life = 1.2f,
                        .s0 = 0.3f,
                        .s1 = 1.2f,
                        .color = {235, 235, 235},
                        .alpha = 0.45f,
                        .rise = 0.4f,
                        .spread = 0.4f}},
     .boxHalf = {0.09f, 0.09f, 0.4f},
     .boxColor = {190, 190, 185}},
    // TurretShell
    {.model = "mortar",
     .trail = {.on = true, .look = kMortarTrail},
     .boxHalf = {0.16f, 0.16f, 0.16f},
     .boxColor = {60, 80, 60}},
    // TurretShock: never drawn
    {},
    // TurretLaser
    {.glow = Glow::Streaks,
     .glowColor = {255, 70, 60},
     .glowSize = 0.14f,
     .glowAlpha = 0.4f,
     .coreColor = {255, 220, 210},
     .coreWidth = 0.05f,
     .coreAlpha = 0.95f,
     .tail = 40},
};
// A kind no table knows (only from a corrupt or newer server) still shows as a spark.
constexpr ShotLook kUnknownShot{.fallbackSize = 0.25f, .fallbackColor = {255, 255, 255}};

const ShotLook& shotLook(uint8_t kind) {
  return kind < combat::kKindCount ? kShotLooks[kind] : kUnknownShot;
}

// How an explosion looks: its animated mesh, how that mesh scales over the
// explosion's progress, and the stand-in flash when the mesh is missing.
struct ExplosionLook {
  const char* shape;  // nullptr: nothing
  bool faceCamera;
  bool randomSpin;
  float timeScale;  // clip seconds per second of the explosion's age
  // Progress (0..1 of the longest clip) at which the scale reaches rad[1], then rad[2].
  float timeZero, timeOne;
  float rad[3];    // mesh scale at the start, at timeZero and from timeOne on
  Color fallback;  // stand-in flash colour
};

enum Look : uint8_t {
  LookDisc,
  LookGrenade,
  LookMortar,
  LookPlasma,
  LookEnergy,
  LookSpark,
  LookLaserHit,
  LookHand,
  LookConcussion,
  LookTurret,
  LookNone,
};

// Indexed by Look.
constexpr ExplosionLook kExplosionLooks[] = {
    {.shape = "bluex",
     .faceCamera = true,
     .randomSpin = true,
     .timeScale = 1.5f,
     .timeZero = 0.25f,
     .timeOne = 0.85f,
     .rad = {0.5f, 1, 1},
     .fallback = {150, 190, 255}},
    {.shape = "fiery",
     .faceCamera = true,
     .randomSpin = true,
     .timeScale = 1.5f,
     .timeZero = 0.15f,
     .timeOne = 0.5f,
     .rad = {0, 1, 0.9f},
     .fallback = {255, 170, 80}},
    {.shape = "mortarex",
     .faceCamera = true,
     .randomSpin = false,
     .timeScale = 1.5f,
     .timeZero = 0,
     .timeOne = 0.5f,
     .rad = {0, 1, 1},
     .fallback = {160, 255, 120}},
    {.shape = "plasmaex",
     .faceCamera = true,
     .randomSpin = true,
     .timeScale = 1.0f,
     .timeZero = 0.2f,
     .timeOne = 0.95f,
     .rad = {0.375f, 1, 0.9f},
     .fallback = {255, 230, 80}},
    {.shape = "shotgunex",
     .faceCamera = true,
     .randomSpin = true,
     .timeScale = 1.0f,
     .timeZero = 0.45f,
     .timeOne = 0.75f,
     .rad = {1, 1, 1},
     .fallback = {255, 150, 200}},
    {.shape = "chainspk",
     .faceCamera = true,
     .randomSpin = true,
     .timeScale = 1.0f,
     .timeZero = 0.1f,
     .timeOne = 0.9f,
     .rad = {0, 0.6f, 0},
     .fallback = {255, 240, 170}},
    {.shape = "laserhit",
     .faceCamera = true,
     .randomSpin = true,
     .timeScale = 1.0f,
     .timeZero = 0,
     .timeOne = 1,
     .rad = {1, 1, 1},
     .fallback = {200, 230, 255}},
    {.shape = "shockwave",
     .faceCamera = true,
     .randomSpin = true,
     .timeScale = 1.5f,
     .timeZero = 0,
     .timeOne = 0.5f,
     .rad = {0, 1, 1},
     .fallback = {255, 220, 120}},
    {.shape = "shockwave_large",
     .faceCamera = false,
     .randomSpin = false,
     .timeScale = 1.0f,
     .timeZero = 0.1f,
     .timeOne = 0.3f,
     .rad = {1, 0.5f, 0},
     .fallback = {230, 230, 255}},
    {.shape = "enex",
     .faceCamera = true,
     .randomSpin = true,
     .timeScale = 1.0f,
     .timeZero = 0.45f,
     .timeOne = 0.75f,
     .rad = {1, 1, 1},
     .fallback = {120, 200, 255}},
    {.shape = nullptr,
     .faceCamera = false,
     .randomSpin = false,
     .timeScale = 1,
     .timeZero = 0,
     .timeOne = 1,
     .rad = {0, 0, 0},
     .fallback = kNone},
};

// Indexed by projectile kind.
constexpr Look kLookOfKind[combat::kKindCount] = {
    LookDisc,        // Disc
    LookGrenade,     // Grenade
    LookMortar,      // Mortar
    LookPlasma,      // Plasma
    LookEnergy,      // Blaster
    LookSpark,       // Chaingun
    LookLaserHit,    // Rail
    LookNone,        // Repair
    LookHand,        // HandGrenade
    LookConcussion,  // ConcussionGrenade
    LookTurret,      // TurretBolt
    LookPlasma,      // FusionBolt
    LookDisc,        // TurretMissile
    LookMortar,      // TurretShell
    LookHand,        // TurretShock
    LookLaserHit,    // TurretLaser
};

const ExplosionLook& lookFor(uint8_t kind) {
  // An unknown kind still flashes, with the disc's look.
  return kExplosionLooks[kind < combat::kKindCount ? kLookOfKind[kind] : LookDisc];
}

// Kinds whose explosion always has its own flash sprites.
bool hasFlash(uint8_t kind) {
  switch (kind) {
    case combat::Disc:
    case combat::Grenade:
    case combat::Mortar:
    case combat::Plasma:
    case combat::HandGrenade:
    case combat::ConcussionGrenade:
      return true;
    default:
      return false;
  }
}

constexpr float kFallbackFlashTime = 0.3f;  // s a stand-in explosion flash lasts

// Draws the named effect model along the axes, posed by `clip` at `time` when the
// model has that clip; false when the model is missing (the caller draws a stand-in).
bool drawEffectModel(std::vector<Vertex>& out, const Models& models, const char* name,
                     const char* clip, double time, Vec3 at, Vec3 ax, Vec3 ay, Vec3 az,
                     float scale) {
  const Model* m = models.find(name);
  if (m == nullptr) return false;
  const int c = m->animated() ? m->clip(clip) : -1;
  if (c < 0) {
    drawModel(out, *m, at, ax, ay, az, scale, -1, -1, nullptr);
    return true;
  }
  // A looping clip is wrapped here in double precision: the game clock runs to
  // hundreds of thousands of seconds, where a float keeps only centiseconds.
  const Clip& cl = m->skel.clips[static_cast<size_t>(c)];
  if (cl.cyclic && cl.duration > 1e-6f) time = std::fmod(std::max(time, 0.0), cl.duration);
  const std::vector<SkinMat> pose = poseMatrices(*m, {PoseLayer{c, static_cast<float>(time)}});
  drawModel(out, *m, at, ax, ay, az, scale, -1, -1, &pose);
  return true;
}

enum class MeshResult : uint8_t { Drawn, Finished, Missing };

// Rotates x and y about their common normal by theta.
void spin(Vec3& x, Vec3& y, double theta);

// The explosion's animated mesh, grown and shrunk over its progress; Missing when
// the model is absent or not animated, Finished once its longest clip has played.
MeshResult burstMesh(const ProjectileFx::Burst& b, const ExplosionLook& look, const Models& models,
                     std::vector<Vertex>& out, Vec3 camRight, Vec3 camUp) {
  if (look.shape == nullptr) return MeshResult::Finished;
  const Model* m = models.find(look.shape);
  if (m == nullptr || !m->animated()) return MeshResult::Missing;
  const float c = b.age * look.timeScale;
  float longest = 0.05f;
  for (const Clip& clip : m->skel.clips) longest = std::max(longest, clip.duration);
  const float u = c / longest;
  if (u >= 1.0f) return MeshResult::Finished;
  float s = look.rad[2];
  if (u < look.timeZero) {
    s = look.rad[0] + (look.rad[1] - look.rad[0]) * (u / look.timeZero);
  } else if (u < look.timeOne) {
    s = look.rad[1] +
        (look.rad[2] - look.rad[1]) * ((u - look.timeZero) / (look.timeOne - look.timeZero));
  }
  if (s <= 0.01f) return MeshResult::Drawn;  // invisible this instant, not missing
  std::vector<PoseLayer> layers;
  layers.reserve(m->skel.clips.size());
  for (size_t i = 0; i < m->skel.clips.size(); ++i)
    layers.push_back(PoseLayer{static_cast<int>(i), c});
  const std::vector<SkinMat> pose = poseMatrices(*m, layers);
  Vec3 ax{1, 0, 0}, ay{0, 1, 0}, az{0, 0, 1};
  if (look.faceCamera) {
    ax = camRight;
    ay = camUp;
    az = cross(camRight, camUp);
    if (look.randomSpin) {
      const uint32_t h = b.id * static_cast<uint32_t>(-1640531535);
      spin(ax, ay, static_cast<double>(h % 6283u) / 1000.0);
    }
  }
  drawModel(out, *m, b.pos, ax, ay, az, s, -1, -1, &pose);
  return MeshResult::Drawn;
}

void spin(Vec3& x, Vec3& y, double theta) {
  const float c = static_cast<float>(std::cos(theta));
  const float s = static_cast<float>(std::sin(theta));
  const Vec3 nx = x * c + y * s;
  const Vec3 ny = y * c - x * s;
  x = nx;
  y = ny;
}

}  // namespace

uint8_t effectAlphaByte(float alpha) {
  if (!(alpha >= 0.0f)) return 1;  // also NaN
  if (alpha > 1.0f) return 255;
  return static_cast<uint8_t>(static_cast<int>(alpha * 254.0f) + 1);
}

void addSprite(std::vector<Vertex>& out, Vec3 c, float size, Color col, float alpha, Vec3 right,
               Vec3 up) {
  Vec3 q[4];
  spriteCorners(c, size, right, up, q);
  emitQuad(out, q, col, alpha);
}

void addStreak(std::vector<Vertex>& out, Vec3 a, Vec3 b, float halfWidth, Color col, float alpha,
               Vec3 view) {
  const Vec3 d = b - a;
  const float len = length(d);
  if (!(len >= 0.0001f) || !finite(len)) return;
  Vec3 side = cross(view, d * (1.0f / len));
  if (!(length(side) >= 0.001f)) return;
  side = normalize(side) * halfWidth;
  const Vec3 q[4] = {a - side, a + side, b + side, b - side};
  emitQuad(out, q, col, alpha);
}

void addDecal(std::vector<Vertex>& out, Vec3 c, Vec3 n, float size, Color col, float alpha) {
  const Vec3 ref = std::fabs(n.y) > 0.9f ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  const Vec3 t1 = normalize(cross(n, ref)) * size;
  const Vec3 t2 = normalize(cross(n, t1)) * size;
  const Vec3 q[4] = {c - t1 - t2, c + t1 - t2, c + t1 + t2, c - t1 + t2};
  emitQuad(out, q, col, alpha);
}

void Effects::puff(Vec3 pos, Vec3 vel, float life, float size0, float size1, Color c, float alpha,
                   float drag, float rise) {
  if (parts_.size() >= kMaxParticles) return;
  if (!finite(pos) || !finite(vel) || !finite(life) || !finite(size0) || !finite(size1) ||
      !finite(drag) || !finite(rise)) {
    return;
  }
  Particle p;
  p.pos = pos;
  p.vel = vel;
  p.life = std::max(life, kMinLife);
  p.size0 = size0;
  p.size1 = size1;
  p.alpha = alpha;
  p.drag = drag;
  p.rise = rise;
  p.color = c;
  parts_.push_back(p);
}

void Effects::update(float dt) {
  if (!(dt > 0.0f) || !finite(dt)) return;
  for (Particle& p : parts_) {
    p.age += dt;
    const float k = std::max(0.0f, 1.0f - p.drag * dt);
    p.vel.x *= k;
    p.vel.z *= k;
    p.vel.y = p.vel.y * k + p.rise * dt;
    p.pos += p.vel * dt;
  }
  parts_.erase(std::remove_if(parts_.begin(), parts_.end(),
                              [](const Particle& p) { return p.age >= p.life; }),
               parts_.end());
}

void Effects::draw(std::vector<Vertex>& out, Vec3 camRight, Vec3 camUp,
                   size_t opaqueVerts) const {
  const size_t room = kDynamicVertices - std::min<size_t>(opaqueVerts, kDynamicVertices);
  const size_t start = out.size();
  if (start >= room) return;
  // Whole sprites while their first corner is within the room; the list grows
  // once for all of them and shrinks back if any is skipped.
  const size_t sprites = std::min(parts_.size(), (room - start + 5) / 6);
  out.resize(start + sprites * 6);
  Vertex* const first = out.data() + start;
  Vertex* o = first;
  for (const Particle& p : parts_) {
    if (o == first + sprites * 6) break;
    const float u = p.age / p.life;
    float a = (1.0f - u) * (1.0f - u);
    const float f = u * 12.0f + 0.35f;  // quick fade-in so puffs do not pop
    if (f < 1.0f) a *= f;
    Vec3 q[4];
    spriteCorners(p.pos, p.size0 + (p.size1 - p.size0) * u, camRight, camUp, q);
    if (writeQuad(o, q, p.color, a * p.alpha)) o += 6;
  }
  out.resize(start + static_cast<size_t>(o - first));
}

void ProjectileFx::trail(State& st, Vec3 pos, const TrailLook& look, Effects& fx, uint32_t id) {
  const Vec3 delta = pos - st.last;
  const float d = length(delta);
  if (!(d >= 0.0001f) || !finite(d) || !(look.step > 0.0f)) return;
  const Vec3 dir = delta * (1.0f / d);
  // Cheap deterministic jitter so neighbouring puffs do not line up.
  uint32_t l = static_cast<uint32_t>(static_cast<int32_t>(pos.x * 7.0f)) - id * 1640531535u;
  float at = look.step - st.carry;
  for (int n = 0; at <= d && n < kMaxTrailPuffs; ++n, at += look.step) {
    const float r = static_cast<float>(l % 1000u) / 1000.0f - 0.5f;
    l += 40503u;
    const Vec3 vel{look.spread * r, look.spread * std::fabs(r) * 0.3f, -look.spread * r};
    fx.puff(st.last + dir * at, vel, look.life, look.s0, look.s1, look.color, look.alpha, 1.5f,
            look.rise);
  }
  st.carry = std::fmod(d + st.carry, look.step);
}

void ProjectileFx::remember(uint8_t kind, Vec3 pos, Vec3 vel, double t) {
  if (kind != combat::Chaingun && kind != combat::Rail) return;
  const float speed = length(vel);
  if (!(speed > 1.0f) || !finite(speed)) return;
  recent_.push_back(Recent{pos, vel * (1.0f / speed), t});
  if (recent_.size() > kMaxRecent) recent_.erase(recent_.begin(), recent_.begin() + kRecentTrim);
}

void ProjectileFx::addHole(Vec3 at, double t) {
  if (!plausible(at)) return;
  Vec3 d{0, -1, 0};
  float best = 0.0f;
  bool found = false;
  for (const Recent& r : recent_) {
    if (t - r.t >= 1.5) continue;
    const Vec3 off = r.pos - at;
    const float dd = dot(off, off);
    if (!found || dd < best) {
      best = dd;
      d = r.dir;
      found = true;
    }
  }
  Vec3 n = -d;
  const float h = world::terrainHeight(at.x, at.z);
  if (std::fabs(at.y - h) <= 0.6f) {
    const float hx0 = world::terrainHeight(at.x - 1, at.z);
    const float hx1 = world::terrainHeight(at.x + 1, at.z);
    const float hz0 = world::terrainHeight(at.x, at.z - 1);
    const float hz1 = world::terrainHeight(at.x, at.z + 1);
    n = normalize(Vec3{hx0 - hx1, 2.0f, hz0 - hz1});
  }
  if (decals_.size() >= kMaxDecals) decals_.erase(decals_.begin());
  decals_.push_back(Decal{at + n * 0.05f, n, t});
}

void ProjectileFx::takeHoles(const std::vector<Burst>& bursts, double t) {
  for (const Burst& b : bursts) {
    if (b.kind != combat::Chaingun) continue;
    if (!decalSeen_.insert(b.id).second) continue;
    addHole(b.pos, t);
    if (decalSeen_.size() > kMaxSeen) decalSeen_.clear();
  }
}

void ProjectileFx::pruneDecals(double t) {
  decals_.erase(std::remove_if(decals_.begin(), decals_.end(),
                               [t](const Decal& d) { return t - d.born > kDecalLife; }),
                decals_.end());
}

void ProjectileFx::drawDecals(std::vector<Vertex>& out, double t) {
  pruneDecals(t);
  for (const Decal& d : decals_) {
    const double age = t - d.born;
    const float fade =
        age > kDecalLife - kDecalFade ? static_cast<float>((kDecalLife - age) / kDecalFade) : 1.0f;
    addDecal(out, d.pos, d.n, 0.34f, Color{40, 34, 26}, 0.3f * fade);
    addDecal(out, d.pos, d.n, 0.13f, Color{8, 7, 6}, 0.85f * fade);
  }
}

void ProjectileFx::frame(float dt, double t, const std::vector<Shot>& shots,
                         const std::vector<Burst>& bursts, const Models& models, Effects& fx,
                         std::vector<Vertex>& solid, std::vector<Vertex>& glow, Vec3 camRight,
                         Vec3 camUp) {
  (void)dt;
  const Vec3 view = cross(camRight, camUp);
  next_.clear();
  const size_t shotCount = std::min(shots.size(), kMaxShots);
  for (size_t i = 0; i < shotCount; ++i) {
    const Shot& s = shots[i];
    if (!plausible(s.pos)) continue;
    const Vec3 vel = finite(s.vel) ? s.vel : Vec3{};
    auto found = state_.find(s.id);
    State st = found != state_.end() ? found->second : State{s.pos, 0.0f, s.pos};

    // Flight frame: F along the flight, R to its right, U up.
    const float speed = length(vel);
    const Vec3 f = speed > 0.01f ? vel * (1.0f / speed) : Vec3{0, 0, -1};
    const Vec3 r = std::fabs(f.y) > 0.98f ? Vec3{1, 0, 0} : normalize(cross(f, Vec3{0, 1, 0}));
    const Vec3 u = cross(r, f);

    const ShotLook& look = shotLook(s.kind);
    if (look.trail.on) trail(st, s.pos, look.trail.look, fx, s.id);

    const double theta = static_cast<double>(static_cast<float>(s.id)) * look.idMul + look.spin * t;
    Vec3 ax = r, ay = u, az = f;
    switch (look.motion) {
      case Motion::Flat:
        spin(ax, az, theta);  // x and z turn about U
        break;
      case Motion::Rolled:
        spin(ax, ay, theta);
        break;
      case Motion::Facing:
        ax = camRight;
        ay = camUp;
        az = view;
        spin(ax, ay, theta);
        break;
      case Motion::None:
        break;
    }
    // Past the opaque budget nothing of this shot can be drawn (the alpha list's
    // room is gone too), but its trail, state and tracer memory still count.
    const bool anyRoom = opaqueRoom(solid);
    bool drawn = !anyRoom;
    if (look.model != nullptr && anyRoom) {
      drawn = drawEffectModel(solid, models, look.model, "ambient", look.ambient ? t : 0.0, s.pos,
                              ax, ay, az, look.scale);
    }
    if (!drawn) {
      if (look.boxHalf.x > 0.0f) addBoxAxes(solid, s.pos, r, u, f, look.boxHalf, look.boxColor);
      if (look.fallbackSize > 0.0f && alphaRoom(solid, glow)) {
        addSprite(glow, s.pos, look.fallbackSize, look.fallbackColor, 0.9f, camRight, camUp);
      }
    }

    switch (alphaRoom(solid, glow) ? look.glow : Glow::None) {
      case Glow::Sprite:
        addSprite(glow, s.pos, look.glowSize, look.glowColor, look.glowAlpha, camRight, camUp);
        break;
      case Glow::Pulse: {
        const float p = static_cast<float>(std::sin(18.0 * t)) * 0.5f + 0.5f;
        addSprite(glow, s.pos, 0.2f * p + 0.55f, look.glowColor, 0.4f * p + 0.5f, camRight, camUp);
        break;
      }
      case Glow::Streaks: {
        const Vec3 tail = s.pos - f * std::min(look.tail, length(s.pos - st.origin));
        addStreak(glow, tail, s.pos, look.glowSize, look.glowColor, look.glowAlpha, view);
        addStreak(glow, tail, s.pos, look.coreWidth, look.coreColor, look.coreAlpha, view);
        break;
      }
      case Glow::None:
        break;
    }

    st.last = s.pos;
    next_[s.id] = st;
    remember(s.kind, s.pos, vel, t);
  }
  // Projectiles not listed this frame are gone; their state goes with them.
  state_.swap(next_);

  takeHoles(bursts, t);
  if (alphaRoom(solid, glow))
    drawDecals(glow, t);
  else
    pruneDecals(t);
  for (const Burst& raw : bursts) {
    if (!plausible(raw.pos) || !finite(raw.age)) continue;
    if (!opaqueRoom(solid)) break;  // neither mesh nor flash could be drawn
    Burst b = raw;
    b.radius = finite(b.radius) ? std::clamp(b.radius, 0.0f, kMaxBurstRadius) : 0.0f;
    b.age = std::max(b.age, 0.0f);
    const ExplosionLook& look = lookFor(b.kind);
    const MeshResult mesh = burstMesh(b, look, models, solid, camRight, camUp);

    if (b.kind == combat::Plasma && b.age <= 1.6f) {
      float rad = std::max(b.radius, 1.0f);
      if (b.age < 0.35f) rad *= b.age / 0.35f * 0.65f + 0.35f;
      const float pulse = 1.0f + static_cast<float>(std::sin(22.0 * t)) * 0.12f;
      const float fade = 1.0f - b.age / 1.6f;
      addSprite(glow, b.pos, pulse * rad, Color{255, 255, 0}, 0.45f * fade, camRight, camUp);
      addSprite(glow, b.pos, 0.6f * rad * pulse, Color{255, 255, 190}, 0.65f * fade, camRight,
                camUp);
    } else if (hasFlash(b.kind) && b.age <= 0.22f) {
      const float fade = 1.0f - b.age / 0.22f;
      const float size = (0.45f * b.age / 0.22f + 0.25f) * std::max(b.radius, 2.0f);
      addSprite(glow, b.pos, size, Color{255, 190, 90}, 0.3f * fade, camRight, camUp);
      addSprite(glow, b.pos, size * 0.5f, Color{255, 250, 220}, 0.45f * fade, camRight, camUp);
    } else if (mesh == MeshResult::Missing && !hasFlash(b.kind) && b.age <= kFallbackFlashTime) {
      // No mesh for this burst: a plain flash keeps it from passing unseen.
      const float u = b.age / kFallbackFlashTime;
      const float size = (0.5f + 0.5f * u) * std::max(b.radius, 0.6f);
      addSprite(glow, b.pos, size, look.fallback, 0.8f * (1.0f - u), camRight, camUp);
    }
  }
}

Vec3 pullOntoMuzzle(Vec3 at, uint8_t kind, double born, double now, Vec3 muzzleOffset) {
  // Fast rounds catch up with their path sooner, or they would trail the crosshair.
  const double life = kind == combat::Blaster || kind == combat::Chaingun ? 0.06 : 0.14;
  const float k = static_cast<float>(1.0 - (now - born) / life);
  if (!(k > 0.0f) || !finite(muzzleOffset)) return at;
  return at + muzzleOffset * std::min(k, 1.0f);
}

void drawPod(std::vector<Vertex>& solid, std::vector<Vertex>& glow, Effects& fx, Vec3 pos, Vec3 vel,
             float yaw, double t, Vec3 camRight, Vec3 camUp) {
  if (!plausible(pos) || !finite(yaw)) return;
  const Color hull{120, 126, 138}, dark{58, 62, 72}, band{210, 150, 60};
  addBox(solid, pos + Vec3{0, 1, 0}, Vec3{0.95f, 1.0f, 0.95f}, yaw, hull);
  addBox(solid, pos + Vec3{0, 2.15f, 0}, Vec3{0.75f, 0.2f, 0.75f}, yaw, dark);
  addBox(solid, pos + Vec3{0, 2.55f, 0}, Vec3{0.5f, 0.25f, 0.5f}, yaw, hull);
  addBox(solid, pos + Vec3{0, -0.3f, 0}, Vec3{0.7f, 0.25f, 0.7f}, yaw, dark);
  addBox(solid, pos + Vec3{0, 1, 0}, Vec3{1.05f, 0.08f, 1.05f}, yaw, band);
  for (int i = 0; i < 4; ++i) {
    const float a = yaw + static_cast<float>(i) * 1.5708f;
    addBox(solid, pos + Vec3{1.05f * std::cos(a), 0.1f, -1.05f * std::sin(a)},
           Vec3{0.08f, 0.55f, 0.35f}, a, dark);
  }
  const float e = 0.85f + static_cast<float>(std::sin(40.0 * t)) * 0.15f;
  addSprite(glow, pos + Vec3{0, -0.7f, 0}, 1.5f * e, Color{255, 140, 40}, 0.7f, camRight, camUp);
  addSprite(glow, pos + Vec3{0, -0.55f, 0}, 0.75f * e, Color{255, 235, 170}, 0.95f, camRight,
            camUp);
  if (finite(vel) && length(vel) > 1.0f) {
    for (int i = 0; i < 2; ++i) {
      fx.puff(pos + Vec3{0, -0.9f, 0}, Vec3{0, 6, 0}, 1.1f, 0.6f, 1.8f, Color{200, 200, 205}, 0.35f,
              0.5f, 0);
    }
  }
}

void drawMine(std::vector<Vertex>& solid, std::vector<Vertex>& glow, const Models& models, Vec3 at,
              Vec3 surfaceNormal, float age, double t, Vec3 camRight, Vec3 camUp) {
  if (!plausible(at) || !finite(surfaceNormal) || !finite(age)) return;
  Vec3 n = normalize(surfaceNormal);
  if (n == Vec3{}) n = Vec3{0, 1, 0};
  const float deploy = std::clamp(age / 1.5f, 0.0f, 1.0f);
  const Vec3 p = at - n * (0.18f * deploy);
  const Vec3 x = std::fabs(n.y) > 0.95f ? Vec3{1, 0, 0} : normalize(cross(n, Vec3{0, 1, 0}));
  const Vec3 z = cross(x, n);
  if (!drawEffectModel(solid, models, "mine", "deploy", age, p, x, n, z, 1.0f)) {
    addBoxAxes(solid, p, x, n, z, Vec3{0.22f, 0.06f, 0.22f}, Color{70, 74, 66});
  }
  if (deploy >= 1.0f) {
    const float blink = static_cast<float>(std::sin(6.0 * t)) * 0.5f + 0.5f;
    addSprite(glow, p + n * 0.25f, 0.18f, Color{255, 40, 30}, blink * 0.5f + 0.4f, camRight, camUp);
  }
}

}  // namespace vrel
