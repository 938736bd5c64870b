#pragma once
// Everything of the battle that glows, smokes or leaves a mark: camera-facing
// particles, the look of every projectile in flight with its trail, muzzle glow and
// tracer, explosions with their flash, bullet holes, the drop pod and mines. All of
// it is CPU geometry appended to the frame's vertex lists (opaque, alpha-blended);
// nothing here touches the GPU. Where an effect model is missing, sprites, streaks
// and boxes stand in for it, so no projectile or burst is ever invisible.
//
// Every position, velocity, radius and kind may come from a hostile server: the
// builders emit nothing for non-finite input, bursts are clamped to a sane size, and
// per-projectile state lives only while the projectile is listed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "math.h"
#include "render/renderer.h"

namespace vrel {

class Models;

// Alpha byte of effect vertices: 1 below 0, 255 above 1, else int(alpha * 254) + 1.
// Never 0, which would mark a sky vertex.
uint8_t effectAlphaByte(float alpha);

// Soft round sprite (layer -3) centred on c, corners c +- right*size +- up*size,
// uv at the corners (+-1, +-1); two triangles. Nothing for non-finite input.
void addSprite(std::vector<Vertex>& out, Vec3 c, float size, Color col, float alpha, Vec3 right,
               Vec3 up);
// Camera-facing strip from a to b, halfWidth to each side; nothing when the segment
// is shorter than 0.1 mm or points along the view.
void addStreak(std::vector<Vertex>& out, Vec3 a, Vec3 b, float halfWidth, Color col, float alpha,
               Vec3 view);
// Quad of half-size `size` lying in the plane through c with normal n.
void addDecal(std::vector<Vertex>& out, Vec3 c, Vec3 n, float size, Color col, float alpha);

struct Particle {
  Vec3 pos;
  Vec3 vel;
  float age = 0.0f;
  float life = 0.05f;  // s, at least 0.05
  float size0 = 0.0f;  // half-size at birth, m
  float size1 = 0.0f;  // half-size at death, m
  float alpha = 1.0f;  // peak opacity
  float drag = 0.0f;   // per-second damping of the horizontal and vertical speed
  float rise = 0.0f;   // upward acceleration, m/s^2
  Color color{255, 255, 255};
};

// Smoke, sparks and flames: short-lived camera-facing sprites.
class Effects {
 public:
  static constexpr size_t kMaxParticles = 6000;  // further puffs are dropped
  static constexpr float kMinLife = 0.05f;       // s

  // Adds one particle; dropped when the set is full or the input is not finite.
  void puff(Vec3 pos, Vec3 vel, float life, float size0, float size1, Color c, float alpha,
            float drag, float rise);
  // Ages and moves every particle, then removes the dead ones keeping the order.
  void update(float dt);
  // One sprite per particle into the alpha-blended list `out`: fades in over the
  // first few percent of its life and out with the square of the remaining life.
  // The renderer draws that list only in the room the frame's `opaqueVerts` leave
  // in its 65,536-vertex budget, so the sprites stop where that room ends (whole
  // sprites only): one past it could never be drawn.
  void draw(std::vector<Vertex>& out, Vec3 camRight, Vec3 camUp, size_t opaqueVerts = 0) const;
  size_t count() const { return parts_.size(); }
  const std::vector<Particle>& particles() const { return parts_; }
  void clear() { parts_.clear(); }

 private:
  std::vector<Particle> parts_;
};

// Draws the projectiles and explosions of one frame and keeps what must outlive a
// frame: trail progress per projectile, bullet holes and the recent tracer rounds
// that orient them.
class ProjectileFx {
 public:
  static constexpr size_t kMaxDecals = 160;
  static constexpr double kDecalLife = 45.0;       // s
  static constexpr double kDecalFade = 8.0;        // s of fading at the end
  static constexpr size_t kMaxRecent = 96;         // tracer rounds remembered
  static constexpr size_t kRecentTrim = 32;        // oldest dropped when over the limit
  static constexpr size_t kMaxSeen = 512;          // burst ids remembered for holes
  static constexpr int kMaxTrailPuffs = 40;        // per projectile per frame
  static constexpr size_t kMaxShots = 1024;        // drawn per frame; the rest are skipped
  static constexpr float kMaxBurstRadius = 40.0f;  // m; the largest real blast is 30

  struct Shot {
    uint32_t id = 0;
    uint8_t kind = 0;  // projectile kind 0..15
    Vec3 pos;
    Vec3 vel;
  };
  struct Burst {
    uint32_t id = 0;
    uint8_t kind = 0;
    Vec3 pos;
    float radius = 0.0f;  // m
    float age = 0.0f;     // s since the explosion
  };
  struct State {
    Vec3 last;           // where the projectile was last frame
    float carry = 0.0f;  // m travelled since the last trail puff
    Vec3 origin;         // where it was first seen
  };
  struct Decal {
    Vec3 pos;
    Vec3 n;
    double born = 0.0;
  };
  struct Recent {
    Vec3 pos;
    Vec3 dir;  // unit flight direction
    double t = 0.0;
  };
  // Trail puff parameters of one projectile kind.
  struct TrailLook {
    float step;  // m between puffs
    float life, s0, s1;
    Color color;
    float alpha, rise, spread;
  };

  // One frame: every shot in list order, then holes, decals and bursts. t is the game
  // clock (s); models may lack any effect model (fallbacks are drawn instead).
  // solid and glow are the frame's opaque and alpha-blended lists: geometry the
  // renderer's 65,536-vertex budget could no longer draw is not built (trails,
  // holes and per-projectile state still advance).
  void frame(float dt, double t, const std::vector<Shot>& shots, const std::vector<Burst>& bursts,
             const Models& models, Effects& fx, std::vector<Vertex>& solid,
             std::vector<Vertex>& glow, Vec3 camRight, Vec3 camUp);

  // Puffs along the way from st.last to pos, one every look.step metres of travel
  // (not per frame), at most 40; keeps the remainder in st.carry.
  static void trail(State& st, Vec3 pos, const TrailLook& look, Effects& fx, uint32_t id);
  // Leaves one hole per chaingun burst id (however many frames the burst is listed).
  void takeHoles(const std::vector<Burst>& bursts, double t);
  // A bullet hole at `at`, facing back along the nearest recent round, or the
  // terrain's normal near the ground.
  void addHole(Vec3 at, double t);
  // Drops decals older than 45 s, draws the rest (fading over their last 8 s).
  void drawDecals(std::vector<Vertex>& out, double t);
  // Drops decals older than 45 s without drawing.
  void pruneDecals(double t);
  // Remembers a chaingun or rail round for orienting holes.
  void remember(uint8_t kind, Vec3 pos, Vec3 vel, double t);

  const std::vector<Decal>& decals() const { return decals_; }
  const std::map<uint32_t, State>& states() const { return state_; }
  size_t recentCount() const { return recent_.size(); }
  size_t seenCount() const { return decalSeen_.size(); }

 private:
  std::map<uint32_t, State> state_;
  std::map<uint32_t, State> next_;  // this frame's states, swapped into state_
  std::vector<Decal> decals_;
  std::vector<Recent> recent_;
  std::unordered_set<uint32_t> decalSeen_;
};

// Where the player's own predicted shot is drawn: it leaves the gun's muzzle and
// converges onto its real path (which starts at the eye) within `life` seconds of
// being first drawn. muzzleOffset = muzzle - (eye + forward * 0.9).
Vec3 pullOntoMuzzle(Vec3 at, uint8_t kind, double born, double now, Vec3 muzzleOffset);

// The drop pod with its base at pos: hull, collar, nose, thruster block, band and
// four fins as boxes, a flickering thruster glow and exhaust smoke while moving.
void drawPod(std::vector<Vertex>& solid, std::vector<Vertex>& glow, Effects& fx, Vec3 pos, Vec3 vel,
             float yaw, double t, Vec3 camRight, Vec3 camUp);
// A mine sinking into its surface over 1.5 s, then blinking red.
void drawMine(std::vector<Vertex>& solid, std::vector<Vertex>& glow, const Models& models, Vec3 at,
              Vec3 surfaceNormal, float age, double t, Vec3 camRight, Vec3 camUp);

}  // namespace vrel
