/*
 * Turns other players, the weapon in hand, structure equipment, deployables and interior props
 * into vertex lists, drawing a loaded model where g_models or g_interiors holds one and coloured
 * boxes where it does not. Animated models get their pose from layered clips: armorPose, deathPose
 * and weaponPose gather PoseLayer entries through addLayer and addOneShot, hand them to
 * poseMatrices, and drawModel or drawModelYaw apply the result. drawPlayers keeps per-id
 * RemoteAnim memory in the caller's AnimClock across frames, so armorPose must run once per frame
 * with that frame's dt for its jump and landing detection to hold. Clips that need no per-player
 * memory run on visualSeconds, measured from g_visualEpoch. rebuildScenery clears the translucent
 * sinks before drawing props, and they stay cleared until the caller sets them again.
 */
#include "render/players.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "basegeo.h"
#include "deployables.h"
#include "hexmap.h"
#include "props.h"
#include "render/textures.h"

namespace vrel {

namespace {

// A solid box of the placeholder weapon: offset along right, up, forward,
// half sizes, colour.
struct GunBox {
  Vec3 off;
  // Half extents along right, up and forward, in the same unscaled units as off; addGunBox scales
  // both together, so each box keeps its shape and place.
  Vec3 half;
  Color c;
};

constexpr Color kGunLight{150, 154, 162};
constexpr Color kGunDark{62, 64, 72};
constexpr Color kGunMid{110, 114, 122};

// Slot 0's boxes, drawn only when no "disc" model is loaded; every table below is drawn whole at
// one anchor.
constexpr GunBox kDiscBoxes[] = {
    {{0, 0, 0}, {0.055f, 0.06f, 0.34f}, kGunLight},
    {{0, 0.075f, 0.04f}, {0.04f, 0.025f, 0.26f}, kGunDark},
    {{0, 0.02f, 0.3f}, {0.075f, 0.075f, 0.09f}, {70, 200, 255}},
    {{0, 0, -0.34f}, {0.07f, 0.09f, 0.1f}, kGunDark},
    {{-0.07f, -0.02f, 0.05f}, {0.025f, 0.03f, 0.16f}, kGunMid},
};
constexpr GunBox kGrenadeBoxes[] = {
    {{0, 0, 0}, {0.06f, 0.06f, 0.3f}, kGunMid},
    {{0, 0, 0.34f}, {0.075f, 0.075f, 0.08f}, kGunDark},
    {{0, -0.07f, -0.1f}, {0.04f, 0.09f, 0.05f}, kGunLight},
    {{0, 0.07f, -0.05f}, {0.03f, 0.03f, 0.12f}, {255, 170, 60}},
};
constexpr GunBox kMortarBoxes[] = {
    {{0, 0, 0}, {0.09f, 0.09f, 0.34f}, kGunDark},
    {{0, 0, 0.36f}, {0.11f, 0.11f, 0.07f}, kGunLight},
    {{0, 0.1f, -0.1f}, {0.04f, 0.04f, 0.14f}, {255, 80, 70}},
};
constexpr GunBox kPlasmaBoxes[] = {
    {{0, 0, 0}, {0.055f, 0.055f, 0.3f}, kGunLight},
    {{0, 0, 0.3f}, {0.07f, 0.07f, 0.07f}, {110, 255, 130}},
    {{0, -0.07f, -0.12f}, {0.04f, 0.08f, 0.05f}, kGunDark},
};
// The blaster's three barrels sit on a circle at 0, 120 and 240 degrees.
constexpr float kBarrelAngles[3] = {0.0f, 2.0944f, 4.1888f};
constexpr GunBox kBlasterBoxes[] = {
    {{0, 0, -0.1f}, {0.07f, 0.07f, 0.16f}, kGunDark},
    {{0, -0.09f, -0.12f}, {0.035f, 0.08f, 0.05f}, kGunLight},
};
constexpr GunBox kGenericBoxes[] = {
    {{0, 0, 0}, {0.04f, 0.045f, 0.2f}, kGunLight},
    {{0, -0.07f, -0.08f}, {0.03f, 0.07f, 0.04f}, kGunDark},
    {{0, 0, 0.2f}, {0.025f, 0.025f, 0.05f}, {255, 170, 60}},
};

// Shrinks offsets and half sizes alike: a box offset 0.34 forward lands 0.34 * 0.62 = 0.2108 in
// front of the anchor.
constexpr float kGunBoxScale = 0.62f;

// Only the box's numbers are scaled; r, u and f are used as given, so their lengths also stretch
// the box.
void addGunBox(std::vector<Vertex>& out, Vec3 at, Vec3 r, Vec3 u, Vec3 f, const GunBox& b) {
  const Vec3 centre = at + r * (kGunBoxScale * b.off.x) + u * (kGunBoxScale * b.off.y) +
                      f * (kGunBoxScale * b.off.z);
  addBoxAxes(out, centre, r, u, f, b.half * kGunBoxScale, b.c);
}

// N is deduced from the array, so each table is walked in full without a separate count.
template <size_t N>
void addGunBoxes(std::vector<Vertex>& out, Vec3 at, Vec3 r, Vec3 u, Vec3 f, const GunBox (&boxes)[N]) {
  for (const GunBox& b : boxes) addGunBox(out, at, r, u, f, b);
}

// Adds the named clip at time t when the model has it.
void addLayer(std::vector<PoseLayer>& layers, const Model& m, const char* name, float t) {
  // A clip the model lacks adds nothing, so a model that has only some clips still poses with the
  // rest.
  const int c = m.clip(name);
  if (c >= 0) layers.push_back(PoseLayer{c, t});
}

// Adds a one-shot clip started at `start` while it is still playing.
void addOneShot(std::vector<PoseLayer>& layers, const Model& m, const char* name, double start,
                double now) {
  // Nothing is added before the start or once t reaches the duration; the -1e9 defaults put t far
  // past any clip, so an unstarted one-shot stays silent. Example: start 10.0, now 10.4, duration
  // 0.6 gives time 0.4; at now 10.6 it is dropped.
  const int c = m.clip(name);
  if (c < 0 || now < start) return;
  const double t = now - start;
  if (t < double(m.skel.clips[size_t(c)].duration)) layers.push_back(PoseLayer{c, float(t)});
}

// Speed in the x-z plane only, so falling or jetting upward does not count as running.
float horizontalSpeed(Vec3 v) { return std::hypot(v.x, v.z); }

}  // namespace

Color teamColor(int faction) {
  switch (faction) {
    case 1: return Color{205, 45, 45};
    case 2: return Color{60, 120, 225};
    case 3: return Color{235, 165, 35};
    default: return Color{160, 160, 160};
  }
}

std::vector<SkinMat> armorPose(const Model& m, const sim::State& s, RemoteAnim& ra, float dt,
                               double now) {
  // A landing is the first grounded frame after more than 0.35 s airborne, so short hops and
  // step-offs play no landing clip.
  if (s.grounded) {
    if (!ra.wasGrounded && ra.airTime > 0.35f) ra.landStart = now;
    ra.airTime = 0;
    ra.wasGrounded = true;
  } else {
    // A jump is the first airborne frame with upward speed above 1 and no jets; leaving the ground
    // by jetting or walking off an edge starts none.
    if (ra.wasGrounded && s.vel.y > 1.0f && !s.jetting) ra.jumpStart = now;
    ra.airTime += dt;
    ra.wasGrounded = false;
  }
  const float hs = horizontalSpeed(s.vel);
  // Rate is 0.125 per unit of ground speed, clamped to 0.4..1.8: speed 8 gives 1.0, standing still
  // still advances at 0.4, speed 20 caps at 1.8.
  ra.clock += std::clamp(0.125f * hs, 0.4f, 1.8f) * dt;

  std::vector<PoseLayer> layers;
  // On the ground below speed 1.5 no locomotion layer is added, leaving only the one-shots.
  if (s.grounded && hs > 1.5f) {
    // Velocity is split against the facing: yaw 0 faces -z, so forward = -vz and side = vx,
    // positive to the body's right.
    const float sy = std::sin(s.yaw), cy = std::cos(s.yaw);
    const float forward = -(s.vel.x * sy + s.vel.z * cy);
    const float side = s.vel.x * cy - s.vel.z * sy;
    // The larger component picks the clip; a tie goes to running.
    if (std::fabs(forward) >= std::fabs(side)) {
      addLayer(layers, m, forward >= 0 ? "run" : "runback", ra.clock);
    } else {
      // Only a left side step is authored; moving right plays it backwards.
      const float d = m.clipLength("side left");
      float t = 0;
      // With d = 1.2 and clock 2.0, leftward gives t = 0.8 and rightward t = 0.4, so the right
      // step runs the clip in reverse as the clock grows; a zero-length clip keeps t at 0.
      if (d > 0) t = side < 0 ? std::fmod(ra.clock, d) : d - std::fmod(ra.clock, d);
      addLayer(layers, m, "side left", t);
    }
  } else if (!s.grounded) {
    addLayer(layers, m, s.jetting ? "jet" : "fall", ra.clock);
  }
  // The jump one-shot is cut while jetting, and landing plays only on the ground below speed 6, so
  // running straight on cuts it off.
  if (!s.jetting) addOneShot(layers, m, "jump run", ra.jumpStart, now);
  if (s.grounded && hs < 6.0f) addOneShot(layers, m, "landing", ra.landStart, now);
  return poseMatrices(m, layers);
}

std::vector<SkinMat> deathPose(const Model& m, const RemoteAnim& ra, double now) {
  std::vector<PoseLayer> layers;
  // The modulo keeps the index inside kDeath; time counts from deadSince, which drawPlayers sets
  // before calling this.
  addLayer(layers, m, kDeath[unsigned(ra.deathClip) % 12], float(now - ra.deadSince));
  return poseMatrices(m, layers);
}

std::vector<SkinMat> weaponPose(const Model& m, const WeaponClocks& snd, double now) {
  std::vector<PoseLayer> layers;
  addLayer(layers, m, "spin", snd.spinClock);
  addLayer(layers, m, "ambient", snd.ambientClock);
  // The running clock, so the clip keeps playing while the chaingun fires.
  if (snd.chainFiring) addLayer(layers, m, "fire", snd.ambientClock);
  addOneShot(layers, m, "reload", snd.reloadStart, now);
  // Both fire layers can be present at once: the looping one while chainFiring, and the one-shot
  // within its duration after fireStart.
  addOneShot(layers, m, "fire", snd.fireStart, now);
  addOneShot(layers, m, "activation", snd.actStart, now);
  return poseMatrices(m, layers);
}

// Two plane rotations in turn: in the r-f plane, turning forward toward -r, then in the u-f1
// plane, turning forward toward -u; each keeps an orthonormal frame orthonormal.
ViewmodelAxes viewmodelAxes(Vec3 r, Vec3 u, Vec3 f) {
  constexpr float kCosYaw = 0.9915619f, kSinYaw = 0.12963414f;     // 0.13 rad inwards
  constexpr float kCosPitch = 0.99955004f, kSinPitch = 0.0299955f;  // 0.03 rad down the barrel
  const Vec3 r1 = r * kCosYaw + f * kSinYaw;
  const Vec3 f1 = f * kCosYaw - r * kSinYaw;
  const Vec3 u2 = u * kCosPitch + f1 * kSinPitch;
  const Vec3 f2 = f1 * kCosPitch - u * kSinPitch;
  return ViewmodelAxes{r1, u2, f2};
}

Vec3 viewmodelMuzzle(Vec3 at, Vec3 r, Vec3 u, Vec3 f) {
  // The muzzle lies 0.385 along the turned forward axis, so it follows the drawn weapon's tilt.
  return at + viewmodelAxes(r, u, f).f * 0.385f;
}

HandFrame handFrame(Vec3 eye, float yaw, float pitch, const sim::State& predicted, double now) {
  HandFrame h;
  h.fwd = viewForward(yaw, pitch);
  // Right is forward crossed with world up, so it stays level; up then completes the frame.
  h.right = normalize(cross(h.fwd, Vec3{0, 1, 0}));
  h.up = cross(h.right, h.fwd);
  const float speed = horizontalSpeed(predicted.vel);
  // Bob grows linearly with ground speed up to 14 and is zero airborne: speed 7 gives 0.5.
  const float bob = predicted.grounded ? std::min(speed, 14.0f) / 14.0f : 0.0f;
  // Sway at 4.5 rad/s and dip at 9 rad/s give two dips per sway, a figure-eight of at most 0.005
  // by 0.006.
  const float c = float(std::cos(4.5 * now)) * 0.005f * bob;
  const float s = float(std::sin(9.0 * now)) * 0.006f * bob;
  h.anchor = eye + h.fwd * 0.55f + h.right * (0.2f + c) - h.up * (0.17f + s);
  h.muzzle = viewmodelMuzzle(h.anchor, h.right, h.up, h.fwd);
  return h;
}

void drawViewmodel(std::vector<Vertex>& out, Vec3 at, Vec3 r, Vec3 u, Vec3 f, uint8_t weapon,
                   const WeaponClocks& snd, double now) {
  // Slots 8 and above look up no model and fall to the generic boxes below.
  const Model* m = weapon < 8 ? g_models.find(kWeaponModel[weapon]) : nullptr;
  if (m) {
    const ViewmodelAxes ax = viewmodelAxes(r, u, f);
    std::vector<SkinMat> pose;
    if (m->animated()) pose = weaponPose(*m, snd, now);
    // Forward is negated as the model's z axis, so a model's -z points along the view.
    drawModel(out, *m, at, ax.r, ax.u, -ax.f, 0.55f, -1, -1, m->animated() ? &pose : nullptr);
    return;
  }
  // The boxes use the camera axes as given, not viewmodelAxes, so the placeholder is not turned
  // inwards.
  switch (weapon) {
    case 0: addGunBoxes(out, at, r, u, f, kDiscBoxes); break;
    case 1: addGunBoxes(out, at, r, u, f, kGrenadeBoxes); break;
    case 2: addGunBoxes(out, at, r, u, f, kMortarBoxes); break;
    case 3: addGunBoxes(out, at, r, u, f, kPlasmaBoxes); break;
    case 4:
      // Barrel centres sit 0.04 from the axis (0.0248 after scaling) at the three angles, each
      // 0.18 ahead before scaling.
      for (float th : kBarrelAngles)
        addGunBox(out, at, r, u, f,
                  GunBox{{0.04f * std::cos(th), 0.04f * std::sin(th), 0.18f},
                         {0.018f, 0.018f, 0.3f}, kGunMid});
      addGunBoxes(out, at, r, u, f, kBlasterBoxes);
      break;
    default: addGunBoxes(out, at, r, u, f, kGenericBoxes); break;
  }
}

void drawEquipment(std::vector<Vertex>& out, const world::Structure& s, world::Faction owner,
                   int state) {
  // Every kind other than Generator looks up the inventory station model.
  const Model* m = g_models.find(s.kind == world::Generator ? "generator" : "inventory_sta");
  if (m) {
    const std::vector<world::Base>& bases = world::WorldMap::get().bases();
    float yaw = 0;
    // A structure without a valid base index keeps yaw 0; otherwise atan2(dx, dz) makes the drawn
    // z axis, (sin yaw, 0, cos yaw), point at the base.
    if (s.base >= 0 && size_t(s.base) < bases.size()) {
      const world::Base& b = bases[size_t(s.base)];
      yaw = std::atan2(b.x - s.pos.x, b.z - s.pos.z);  // model +z faces the base centre
    }
    drawModelYaw(out, *m, Vec3{s.pos.x, s.pos.y + 0.08f, s.pos.z}, yaw, 1, -1, -1, nullptr);
    return;
  }
  const world::BaseBoxes& bb = world::baseBoxes();
  // Box fallback: ids past the per-structure table draw nothing, and bad box indices are skipped
  // one by one.
  if (s.id >= bb.byStructure.size()) return;
  const Color trim = teamColor(owner);
  for (int i : bb.byStructure[s.id]) {
    if (i < 0 || size_t(i) >= bb.all.size()) continue;
    const world::Box& b = bb.all[size_t(i)];
    Color c;
    // State 0 draws every role lit; other states drop emblems, beacons and lamps and dim trim and
    // screens, and the body colour has steps for 0, 1 and anything else.
    switch (b.role) {
      case world::Trim: c = state == 0 ? trim : Color{50, 50, 54}; break;
      case world::Screen: c = state == 0 ? Color{10, 14, 20} : Color{20, 20, 22}; break;
      case world::Emblem:
        if (state != 0) continue;
        c = trim;
        break;
      case world::Beacon:
        if (state != 0) continue;
        c = Color{120, 220, 255};
        break;
      case world::Lamp:
        if (state != 0) continue;
        c = Color{255, 230, 90};
        break;
      default:
        c = state == 0 ? Color{96, 100, 108} : state == 1 ? Color{58, 58, 64} : Color{34, 32, 31};
        break;
    }
    addBox(out, b.c, b.h, b.yaw, c);
  }
}

namespace {
// nowSeconds() counts from the machine's start; visual time from ours.
double g_visualEpoch = nowSeconds();
}  // namespace

// The difference is taken in double before narrowing, so precision depends on time since the
// epoch, not on the raw nowSeconds value.
float visualSeconds(double now) {
  return float(now - g_visualEpoch);
}

void setVisualEpoch(double epoch) {
  g_visualEpoch = epoch;
}

void drawPlayers(std::vector<Vertex>& dynamic, const std::vector<GameNet::Remote>& players,
                 AnimClock& clock, float dt, double now, const PlayerHooks& hooks) {
  // A server that keeps sending new ids must not grow the memory without end:
  // players not drawn for a while are forgotten (a returning one starts afresh).
  for (auto it = clock.begin(); it != clock.end();)
    it = now - it->second.lastSeen > kForgetAnimAfter ? clock.erase(it) : std::next(it);
  const float visual = visualSeconds(now);
  for (const GameNet::Remote& e : players) {
    const Vec3 pos = e.st.pos;
    const float yaw = e.st.yaw;
    const Color c = teamColor(e.faction);
    // operator[] creates default memory for a new id: grounded, no jump, landing or death.
    RemoteAnim& ra = clock[e.id];
    ra.lastSeen = now;
    const bool own = e.id == kOwnBodyId;
    // A player in a pod counts as alive even at zero health.
    const bool dead = e.health == 0 && !e.st.pod;
    if (!dead) ra.deadSince = -1;
    if (dead && ra.deadSince < 0) {
      ra.deadSince = now;
      // The clip mixes the id with the time in tenths of a second: id 3 at now 100.05 gives (21 +
      // 1000) % 12 = 1, "die chest".
      ra.deathClip = int((e.id * 7u + uint32_t(int64_t(now * 10))) % 12u);
      // Fires only on the frame the death begins, since deadSince is set just above.
      if (!own && hooks.cue) hooks.cue(PlayerCue::Death, e);
    }
    // Pod frames skip everything below, including armorPose, so ground bookkeeping pauses, and the
    // Pod cue goes out on each such frame.
    if (e.st.pod) {
      if (hooks.pod)
        hooks.pod(pos, e.st.vel, yaw, now);
      else
        addBox(dynamic, pos + Vec3{0, 1.2f, 0}, Vec3{0.7f, 1.2f, 0.7f}, yaw, Color{90, 92, 100});
      if (!own && hooks.cue) hooks.cue(PlayerCue::Pod, e);
      ra.wasPod = true;
      continue;
    }
    // The first frame out of the pod sends ten dust puffs and one PodExit cue.
    if (ra.wasPod) {
      ra.wasPod = false;
      if (hooks.puff) {
        for (int i = 0; i < 10; ++i) {
          // Angle i in radians: an uneven spread reads as dust, not a ring.
          PuffSpec p;
          p.pos = pos;
          p.vel = Vec3{5 * std::cos(float(i)), 1.5f, 5 * std::sin(float(i))};
          p.life = 1.2f;
          p.size0 = 0.8f;
          p.size1 = 2.6f;
          p.color = Color{170, 160, 140};
          p.alpha = 0.5f;
          p.drag = 1.2f;
          hooks.puff(p);
        }
      }
      if (!own && hooks.cue) hooks.cue(PlayerCue::PodExit, e);
    }
    const char* name = kArmorModel[std::min<int>(e.st.armor, 2)];
    if (const Model* m = g_models.find(name)) {
      // The base tile is drawn as the faction's variant, e.g. "base.marmor" as "viroru.marmor" for
      // faction 1; an unregistered variant gives -1 and no swap.
      const int swapFrom = g_models.layerOf(std::string("base.") + name);
      const int swapTo = g_models.layerOf(std::string(kTeam[e.faction & 3]) + "." + name);
      if (!m->animated()) {
        drawModelYaw(dynamic, *m, pos, yaw, 1, swapFrom, swapTo, nullptr);
      } else {
        const std::vector<SkinMat> pose =
            dead ? deathPose(*m, ra, now) : armorPose(*m, e.st, ra, dt, now);
        drawModelYaw(dynamic, *m, pos, yaw, 1, swapFrom, swapTo, &pose);
      }
      // Dead bodies get no marker cube, jet flame or burning puffs.
      if (dead) continue;
      // One radian of turn per second.
      addBox(dynamic, pos + Vec3{0, 2.35f, 0}, Vec3{0.12f, 0.12f, 0.12f}, visual, c);
    } else {
      // Box figure for a missing armour model: body, head and a dark visor 0.2 along the facing
      // (-sin yaw, -cos yaw).
      addBox(dynamic, pos + Vec3{0, 0.85f, 0}, Vec3{0.38f, 0.85f, 0.26f}, yaw, c);
      addBox(dynamic, pos + Vec3{0, 1.95f, 0}, Vec3{0.22f, 0.22f, 0.22f}, yaw, Color{220, 206, 190});
      addBox(dynamic,
             Vec3{pos.x - 0.2f * std::sin(yaw), pos.y + 1.97f, pos.z - 0.2f * std::cos(yaw)},
             Vec3{0.17f, 0.07f, 0.05f}, yaw, Color{25, 25, 30});
    }
    if (e.st.jetting && !dead)
      addBox(dynamic, pos + Vec3{0, -0.2f, 0}, Vec3{0.22f, 0.45f, 0.22f}, yaw, Color{255, 170, 40});
    if (e.st.burning && !dead && hooks.puff) {
      for (int i = 0; i < 3; ++i) {
        // Three puffs stacked 0.8 apart, 2.1 rad apart on a 0.3 circle turning at 9 rad/s of
        // visual time.
        const float a = 2.1f * float(i) + 9.0f * visual;
        PuffSpec p;
        p.pos = Vec3{pos.x + 0.3f * std::cos(a), pos.y + 0.3f + 0.8f * float(i),
                     pos.z + 0.3f * std::sin(a)};
        p.vel = Vec3{0, 1.6f, 0};
        p.life = 0.5f;
        p.size0 = 0.45f;
        p.size1 = 0.1f;
        p.color = Color{255, 130, 30};
        p.alpha = 0.7f;
        p.drag = 1.0f;
        hooks.puff(p);
      }
    }
  }
}

void drawDeployables(std::vector<Vertex>& dynamic, const std::vector<GameNet::Deployed>& list,
                     double now) {
  for (const GameNet::Deployed& d : list) {
    // Kinds out of range fall back to spec 0.
    const deploy::Spec& spec = deploy::kSpecs[d.kind < deploy::kKinds ? d.kind : 0];
    const Model* m = g_models.find(spec.model);
    if (!m) continue;
    std::vector<PoseLayer> layers;
    // Visibility at time 0 and deploy at its full length show the unit unfolded; power and ambient
    // run on shared visual time, so all units move in step.
    addLayer(layers, *m, "visibility", 0);
    addLayer(layers, *m, "deploy", m->clipLength("deploy"));  // fully unfolded
    addLayer(layers, *m, "power", visualSeconds(now));
    addLayer(layers, *m, "ambient", visualSeconds(now));
    const std::vector<SkinMat> pose = poseMatrices(*m, layers);
    drawModelYaw(dynamic, *m, d.pos + Vec3{0, spec.headLift, 0}, d.yaw, 1, -1, -1, &pose);
  }
}

void rebuildScenery(Renderer& renderer) {
  // Interior glass stays with the scenery instead of going to a frame's effect lists.
  setTranslucentSinks(nullptr, nullptr);
  std::vector<Vertex> scenery;
  for (const world::Prop& p : world::PropSet::get().props()) {
    if (!p.mesh) continue;
    const Model* m = g_interiors.find(p.mesh->name);
    if (!m) continue;
    int swapFrom = -1, swapTo = -1;
    // A swap needs both names; otherwise the prop keeps its own textures.
    if (!p.texFrom.empty() && !p.texTo.empty()) {
      swapFrom = g_interiors.layerOf(p.texFrom);
      swapTo = g_interiors.layerOf(p.texTo);
      // The name comes from the layout file: a file name in the texture directory only.
      const bool plainName = p.texTo.find('/') == std::string::npos && p.texTo.find("..") == std::string::npos;
      // An unknown target is loaded from the world texture directory as a new skin; on failure or
      // a refused name swapTo stays -1 and the prop draws unswapped.
      if (swapTo < 0)
        swapTo = g_worldTex.dir.empty() || !plainName
                     ? -1
                     : g_interiors.addSkin(p.texTo, g_worldTex.dir + "/" + p.texTo + ".png", renderer);
    }
    // These axes equal drawModelYaw's for the yaw whose cosine and sine are cs and sn.
    drawModel(scenery, *m, p.pos, Vec3{p.cs, 0, -p.sn}, Vec3{0, 1, 0}, Vec3{p.sn, 0, p.cs}, 1,
              swapFrom, swapTo, nullptr);
  }
  renderer.setScenery(scenery);
}

}  // namespace vrel
