// Models built from code: the three armours as jet-pack soldiers with a rigid
// skeleton and every clip the game plays on them, the eight weapons, projectiles,
// explosion shapes, base equipment, the drop pod and the deployables.
//
// Axes: characters, weapons and equipment face -z (their forward); projectiles fly
// along +z; y is up; metres.
#include <cmath>
#include <functional>

#include "catalog.h"
#include "content.h"
#include "glb.h"
#include "meshkit.h"
#include "paint.h"

namespace vrel::assets {

using assetkit::Builder;
using assetkit::Clip;
using assetkit::Frame;
using assetkit::kFlagAdditive;
using assetkit::kFlagTranslucent;
using assetkit::materialName;
using assetkit::poseKeys;
using assetkit::rotKeys;
using assetkit::scaleKeys;
using assetkit::Track;
using assetkit::transKeys;
using assetkit::V3;

namespace {

constexpr float kPi = 3.14159265f;
const V3 kX{1, 0, 0}, kY{0, 1, 0}, kZ{0, 0, 1};

// Spreads `keys` times evenly from 0 to `duration` inclusive, for example evenTimes(0.4, 5) gives
// 0, 0.1, 0.2, 0.3, 0.4; it needs keys of at least 2, since the step divides by keys − 1.
std::vector<float> evenTimes(float duration, int keys) {
  std::vector<float> t;
  for (int i = 0; i < keys; ++i)
    t.push_back(duration * static_cast<float>(i) / static_cast<float>(keys - 1));
  return t;
}

// A scale track that grows smoothly: scale is held between keys, so keys are dense.
Track growKeys(int joint, float duration, const std::function<float(float)>& scaleAt) {
  // 31 keys give 30 steps, so a 1.2 s clip gets a key every 0.04 s; `scaleAt` receives the
  // normalised time u from 0 to 1, not seconds.
  const int keys = 31;
  std::vector<float> times = evenTimes(duration, keys), scales;
  for (float t : times) scales.push_back(scaleAt(t / duration));
  return scaleKeys(joint, times, scales);
}

Clip clip(const std::string& name, bool cyclic, std::vector<Track> tracks) {
  Clip c;
  c.name = name;
  c.cyclic = cyclic;
  c.tracks = std::move(tracks);
  return c;
}

// Every textured material uses a white tint, so the picture alone sets its colour; `flags`
// defaults to none.
int texMat(Builder& b, const std::string& stem, const Image& img, uint32_t flags = 0) {
  return b.material(materialName(stem, 0xFFFFFF, flags), img.png());
}

// ---------------------------------------------------------------- armours

struct ArmourShape {
  const char* name;
  float k;  // height factor
  float w;  // bulk factor
};

// Heights are multiplied by k and widths by w; for harmor (k 1.14), the head joint sits at 1.6 ×
// 1.14 = 1.824 m.
void armour(Output& out, const ArmourShape& a) {
  Builder b;
  const float k = a.k, w = a.w;
  const int plate = texMat(b, std::string("base.") + a.name, armourPicture({150, 152, 158}, 100));
  const int suit = texMat(b, "armor_suit", metalPicture({58, 60, 66}, 71, false));
  const int visor =
      b.material(materialName("armor_visor", 0x40C8FF, 0), glowPicture({90, 210, 255}, 3).png());
  const int nozzle = texMat(b, "armor_nozzle", metalPicture({90, 80, 70}, 72, false));

  // Each joint gets its parent and a position in model space; clips below animate these joints,
  // and the meshes bind to them through the joint argument of each shape.
  const int root = b.joint("root", -1, {0, 0, 0});
  const int pelvis = b.joint("pelvis", root, {0, 1.0f * k, 0});
  const int torso = b.joint("torso", pelvis, {0, 1.15f * k, 0});
  const int head = b.joint("head", torso, {0, 1.6f * k, 0});
  const int armL = b.joint("arm_l", torso, {-0.3f * w, 1.5f * k, 0});
  const int armR = b.joint("arm_r", torso, {0.3f * w, 1.5f * k, 0});
  const int legL = b.joint("leg_l", pelvis, {-0.12f * w, 0.95f * k, 0});
  const int legR = b.joint("leg_r", pelvis, {0.12f * w, 0.95f * k, 0});
  const int pack = b.joint("jetpack", torso, {0, 1.35f * k, 0.2f * w});

  b.box(plate, pelvis, {0, 0.95f * k, 0}, V3{0.17f, 0.1f, 0.12f} * w);
  b.box(plate, torso, {0, 1.32f * k, 0}, {0.22f * w, 0.21f * k, 0.14f * w});
  b.box(plate, torso, {0, 1.36f * k, -0.12f * w},
        {0.17f * w, 0.14f * k, 0.05f * w});  // chest plate
  // The helmet scales by the mean of k and w, which is 1.22 for harmor, so it neither stretches
  // like a leg nor bulks like a torso.
  b.sphere(plate, head, {0, 1.74f * k, 0}, V3{0.13f, 0.14f, 0.14f} * (k * 0.5f + w * 0.5f), 10, 6);
  b.box(visor, head, {0, 1.76f * k, -0.12f * w}, {0.09f, 0.035f, 0.03f});
  for (int side = 0; side < 2; ++side) {
    const float sx = side ? 1.0f : -1.0f;
    const int arm = side ? armR : armL, leg = side ? legR : legL;
    b.sphere(plate, arm, {sx * 0.31f * w, 1.5f * k, 0}, V3{0.11f, 0.09f, 0.11f} * w, 8, 4);
    b.tube(suit, arm, {sx * 0.31f * w, 1.45f * k, 0}, {sx * 0.33f * w, 1.02f * k, -0.04f},
           0.065f * w, 0.055f * w, 8);
    b.box(plate, arm, {sx * 0.33f * w, 1.1f * k, -0.04f}, V3{0.07f, 0.09f, 0.07f} * w);  // gauntlet
    // The leg tube ends at 0.1 m and the boot sits at 0.07 m with no k factor, so taller armours
    // still keep their feet at ground level.
    b.tube(suit, leg, {sx * 0.12f * w, 0.93f * k, 0}, {sx * 0.13f * w, 0.1f, 0}, 0.09f * w,
           0.07f * w, 8);
    b.box(plate, leg, {sx * 0.13f * w, 0.55f * k, -0.06f},
          V3{0.075f, 0.12f, 0.04f} * w);  // knee guard
    b.box(plate, leg, {sx * 0.13f * w, 0.07f, -0.04f}, V3{0.08f * w, 0.07f, 0.14f * w});  // boot
  }
  // The jet pack: two tanks and their nozzles.
  for (int side = 0; side < 2; ++side) {
    const float sx = side ? 0.1f : -0.1f;
    b.tube(plate, pack, {sx * w, 1.12f * k, 0.2f * w}, {sx * w, 1.55f * k, 0.2f * w}, 0.08f * w,
           0.08f * w, 10);
    b.tube(nozzle, pack, {sx * w, 1.12f * k, 0.2f * w}, {sx * w, 1.02f * k, 0.2f * w}, 0.05f * w,
           0.07f * w, 10);
  }
  // A rifle held in the right hand.
  b.box(suit, armR, {0.33f * w, 1.06f * k, -0.3f}, {0.04f, 0.05f, 0.26f});

  // The pelvis's rest offset from root is handed to every track that moves the pelvis, together
  // with the per-key displacements listed there.
  const V3 rp = b.jointAt(pelvis) - b.jointAt(root);
  std::vector<Clip>& clips = b.model.clips;
  // One stride over five evenly spaced keys: the legs swing in opposite directions, the left arm
  // counters the left leg, and the right arm moves at 40% so the rifle stays steady; the pelvis
  // rises 4 cm at keys 1 and 3, once per step.
  auto swing = [&](float dur, float legA, float armA, float phase) {
    std::vector<float> t = evenTimes(dur, 5);
    std::vector<float> s = {0, 1, 0, -1, 0};
    std::vector<float> l, r, al, ar;
    for (int i = 0; i < 5; ++i) {
      // With phase > 0 the pattern is read from index 2, giving 0, −1, 0, 1, 0 instead of 0, 1, 0,
      // −1, 0, which reverses the stride for running backwards; both patterns end at 0 so the
      // cyclic clip loops smoothly.
      float v = s[static_cast<size_t>((i + (phase > 0 ? 2 : 0)) % 4)];
      l.push_back(legA * v);
      r.push_back(-legA * v);
      al.push_back(-armA * v);
      ar.push_back(armA * v * 0.4f);
    }
    std::vector<V3> bob = {{0, 0, 0}, {0, 0.04f, 0}, {0, 0, 0}, {0, 0.04f, 0}, {0, 0, 0}};
    return std::vector<Track>{rotKeys(legL, kX, t, l), rotKeys(legR, kX, t, r),
                              rotKeys(armL, kX, t, al), rotKeys(armR, kX, t, ar),
                              transKeys(pelvis, rp, t, bob)};
  };
  // Forward run: 0.66 s per stride, legs ±0.65 rad and arms ±0.45 rad; runback is slower, with
  // smaller swings and the stride reversed.
  clips.push_back(clip("run", true, swing(0.66f, 0.65f, 0.45f, 0)));
  clips.push_back(clip("runback", true, swing(0.7f, 0.45f, 0.25f, 1)));
  {
    std::vector<float> t = evenTimes(0.6f, 5);
    // Sideways steps roll the legs and torso about z instead of swinging them about x.
    clips.push_back(clip("side left", true,
                         {rotKeys(legL, kZ, t, {0, -0.35f, 0, 0.05f, 0}),
                          rotKeys(legR, kZ, t, {0, -0.05f, 0, 0.3f, 0}),
                          rotKeys(torso, kZ, t, {0, -0.06f, 0, -0.06f, 0})}));
  }
  {
    std::vector<float> t = evenTimes(1.0f, 5);
    // Jet and fall each hold a pose for a one-second cycle with small wobbles around it; the first
    // and last keys match so the loop doesn't jump.
    clips.push_back(clip("jet", true,
                         {rotKeys(legL, kX, t, {-0.3f, -0.4f, -0.3f, -0.25f, -0.3f}),
                          rotKeys(legR, kX, t, {-0.2f, -0.15f, -0.2f, -0.3f, -0.2f}),
                          rotKeys(armL, kZ, t, {-0.35f, -0.4f, -0.35f, -0.3f, -0.35f}),
                          rotKeys(armR, kX, t, {0.3f, 0.3f, 0.3f, 0.3f, 0.3f}),
                          rotKeys(torso, kX, t, {-0.15f, -0.15f, -0.15f, -0.15f, -0.15f})}));
    clips.push_back(clip("fall", true,
                         {rotKeys(legL, kX, t, {0.2f, 0.1f, 0.2f, 0.3f, 0.2f}),
                          rotKeys(legR, kX, t, {-0.1f, 0, -0.1f, -0.2f, -0.1f}),
                          rotKeys(armL, kZ, t, {-0.9f, -1.0f, -0.9f, -0.8f, -0.9f}),
                          rotKeys(armR, kZ, t, {0.9f, 0.8f, 0.9f, 1.0f, 0.9f})}));
  }
  {
    // The jump is one-shot and returns every joint to 0 at 0.5 s, so whatever plays next starts
    // from the rest pose.
    std::vector<float> t = {0, 0.15f, 0.35f, 0.5f};
    clips.push_back(
        clip("jump run", false,
             {rotKeys(legL, kX, t, {0, 0.9f, 0.5f, 0}), rotKeys(legR, kX, t, {0, 0.3f, 0.6f, 0}),
              rotKeys(armL, kX, t, {0, -0.6f, -0.3f, 0})}));
    std::vector<float> tl = {0, 0.12f, 0.4f};
    // On landing, the pelvis drops 0.28 × k m and tilts 0.25 rad at 0.12 s, while the legs bend
    // and the torso leans, then everything recovers by 0.4 s.
    clips.push_back(clip("landing", false,
                         {poseKeys(pelvis, rp, kX, tl, {0, 0.25f, 0},
                                   {{0, 0, 0}, {0, -0.28f * k, 0.05f}, {0, 0, 0}}),
                          rotKeys(legL, kX, tl, {0, 0.6f, 0}), rotKeys(legR, kX, tl, {0, 0.6f, 0}),
                          rotKeys(torso, kX, tl, {0, -0.35f, 0})}));
  }
  // Deaths: the body turns about the hips and settles on the ground; each has its
  // own direction and limb pose. {axis, angle, slide, head, armL, armR, legL, legR, spin}
  struct Death {
    const char* name;
    V3 axis;
    float angle;
    V3 slide;
    float headA, armLA, armRA, legLA, legRA;
  };
  // For "die spin", the axis, angle and slide values are not read, because that clip builds its
  // pelvis motion separately below; its limb angles are still used.
  const Death deaths[12] = {
      {"die back", kX, 1.5f, {0, 0, 0.5f}, 0.3f, -1.2f, -1.0f, 0.1f, -0.1f},
      {"die chest", kX, -1.45f, {0, 0, -0.4f}, -0.2f, 0.6f, 0.4f, 0.0f, 0.2f},
      {"die head", kX, 1.45f, {0, 0, 0.6f}, 0.8f, -0.8f, -1.5f, 0.2f, 0.0f},
      {"die leg right", kZ, -1.45f, {0.4f, 0, 0}, 0.1f, 0.4f, -0.2f, 0.0f, 0.9f},
      {"die leg left", kZ, 1.45f, {-0.4f, 0, 0}, 0.1f, 0.2f, -0.4f, 0.9f, 0.0f},
      {"die left side", kZ, 1.5f, {-0.5f, 0, 0}, 0.2f, -1.4f, 0.3f, 0.1f, 0.1f},
      {"die grab back", kX, 1.4f, {0, 0, 0.3f}, 0.5f, 2.2f, 2.0f, 0.3f, 0.3f},
      {"die right side", kZ, -1.5f, {0.5f, 0, 0}, -0.2f, 0.3f, -1.4f, 0.1f, 0.1f},
      {"die spin", V3{0.25f, 1, 0}, 4.5f, {0.3f, 0, 0.3f}, 0.4f, -1.6f, 1.6f, 0.4f, -0.4f},
      {"die forward kneel", kX, -1.2f, {0, 0, -0.2f}, -0.4f, 0.8f, 0.8f, 1.4f, 1.4f},
      {"die forward", kX, -1.5f, {0, 0, -0.7f}, -0.3f, 1.2f, 1.2f, 0.1f, 0.1f},
      {"die blown back", kX, 1.55f, {0, 0, 2.2f}, 0.6f, -2.0f, -2.0f, -0.4f, 0.3f},
  };
  for (const Death& d : deaths) {
    // A fall lasts 1.2 s: the pelvis turns 30% of its angle by 0.35 s and 95% by 0.8 s, when it
    // has also dropped to the ground, then settles for the last 0.4 s.
    std::vector<float> t = {0, 0.35f, 0.8f, 1.2f};
    // The drop scales with height, for example −0.82 m for larmor and −0.82 × 1.14 ≈ −0.935 m for
    // harmor.
    const float drop = -0.82f * k;
    std::vector<Track> tracks;
    if (std::string(d.name) == "die spin") {
      // Turn about the vertical first, then fall backwards.
      tracks.push_back(rotKeys(torso, kY, t, {0, 2.0f, 3.6f, 3.6f}));
      tracks.push_back(
          poseKeys(pelvis, rp, kX, t, {0, 0.2f, 1.3f, 1.5f},
                   {{0, 0, 0}, {0, -0.1f, 0}, {0.2f, drop, 0.3f}, {0.3f, drop, 0.3f}}));
    } else {
      // Slide and drop are added together, so at 0.8 s "die forward" is at (0, drop, −0.63) and
      // ends at (0, drop, −0.7).
      tracks.push_back(poseKeys(
          pelvis, rp, d.axis, t, {0, d.angle * 0.3f, d.angle * 0.95f, d.angle},
          {{0, 0, 0}, d.slide * 0.3f, d.slide * 0.9f + V3{0, drop, 0}, d.slide + V3{0, drop, 0}}));
    }
    // The head and legs reach half their final angle by 0.35 s, while the arms reach 60%, so the
    // limbs trail the body slightly.
    tracks.push_back(rotKeys(head, kX, t, {0, d.headA * 0.5f, d.headA, d.headA}));
    tracks.push_back(rotKeys(armL, kX, t, {0, d.armLA * 0.6f, d.armLA, d.armLA}));
    tracks.push_back(rotKeys(armR, kX, t, {0, d.armRA * 0.6f, d.armRA, d.armRA}));
    tracks.push_back(rotKeys(legL, kX, t, {0, d.legLA * 0.5f, d.legLA, d.legLA}));
    tracks.push_back(rotKeys(legR, kX, t, {0, d.legRA * 0.5f, d.legRA, d.legRA}));
    clips.push_back(clip(d.name, false, std::move(tracks)));
  }
  out.add(std::string("models/") + a.name + ".glb", assetkit::writeGlb(b.model));
}

// ---------------------------------------------------------------- weapons

void weapon(Output& out, size_t slot) {
  // `slot` indexes weaponNames() and the eight-entry glowCol below, so it must be below 8; the
  // switch gives slot 7 and any higher slot the repair gun.
  const std::string name = weaponNames()[slot];
  Builder b;
  const int metal = texMat(b, "wpn_metal", metalPicture({140, 146, 156}, 81, false));
  const int dark = texMat(b, "wpn_dark", metalPicture({54, 56, 62}, 82, false));
  const Rgb glowCol[8] = {{70, 200, 255}, {255, 170, 60},  {255, 80, 70},   {110, 255, 130},
                          {255, 220, 90}, {255, 200, 120}, {150, 200, 255}, {120, 255, 200}};
  const Rgb gc = glowCol[slot];
  // The glow colour is packed as 0xRRGGBB for the material name, so slot 0's {70, 200, 255}
  // becomes 0x46C8FF.
  const uint32_t rgb = (static_cast<uint32_t>(gc.r) << 16) | (static_cast<uint32_t>(gc.g) << 8) |
                       static_cast<uint32_t>(gc.b);
  // The weapon's name goes into the material name, so each weapon gets a glow material of its own.
  const int glow = b.material(materialName("wpn_glow_" + name, rgb, 0), flatPicture(gc).png());

  const int root = b.joint("root", -1, {0, 0, 0});
  const int body = b.joint("body", root, {0, 0, 0});
  const int barrel = b.joint("barrel", body, {0, 0, -0.3f});
  const int mag = b.joint("mag", body, {0, -0.08f, 0.05f});
  const int light = b.joint("light", body, {0, 0.06f, -0.2f});

  // Grip and stock common to all; the barrel and chamber make each recognisable.
  b.box(dark, body, {0, -0.11f, 0.12f}, {0.035f, 0.08f, 0.045f});
  b.box(metal, body, {0, 0, 0.18f}, {0.05f, 0.06f, 0.16f});
  switch (slot) {
    case 0:  // disc launcher: a flat drum with a disc ready on top
      b.box(metal, body, {0, 0, -0.15f}, {0.06f, 0.065f, 0.28f});
      b.tube(dark, mag, {0, -0.02f, 0.02f}, {0, 0.05f, 0.02f}, 0.13f, 0.13f, 16);
      b.tube(glow, light, {0, 0.08f, -0.2f}, {0, 0.1f, -0.2f}, 0.09f, 0.09f, 14);
      b.box(dark, barrel, {0, 0, -0.45f}, {0.07f, 0.08f, 0.1f});
      break;
    case 1:  // grenade launcher: wide short tube and a drum
      b.tube(metal, barrel, {0, 0, -0.1f}, {0, 0, -0.62f}, 0.06f, 0.06f, 12);
      b.tube(dark, mag, {-0.08f, -0.08f, 0.05f}, {0.08f, -0.08f, 0.05f}, 0.08f, 0.08f, 12);
      b.box(glow, light, {0, 0.07f, -0.05f}, {0.03f, 0.02f, 0.1f});
      break;
    case 2:  // mortar: a heavy tube
      b.tube(dark, barrel, {0, 0, 0.05f}, {0, 0, -0.7f}, 0.09f, 0.1f, 14);
      b.box(metal, mag, {0, -0.1f, 0.05f}, {0.06f, 0.05f, 0.1f});
      b.box(glow, light, {0, 0.1f, -0.1f}, {0.03f, 0.03f, 0.12f});
      break;
    case 3:  // plasma rifle: a glowing chamber
      b.box(metal, barrel, {0, 0, -0.35f}, {0.05f, 0.05f, 0.25f});
      b.sphere(glow, light, {0, 0.02f, -0.2f}, {0.07f, 0.07f, 0.07f}, 10, 6);
      b.box(dark, mag, {0, -0.08f, 0.0f}, {0.035f, 0.06f, 0.04f});
      break;
    case 4:  // blaster: three thin barrels
      for (int i = 0; i < 3; ++i) {
        // 2.0944 is 2π/3, which puts the three barrels 120° apart on a 4 cm circle around the z
        // axis.
        float th = 2.0944f * static_cast<float>(i);
        b.tube(metal, barrel, {0.04f * std::cos(th), 0.04f * std::sin(th), 0},
               {0.04f * std::cos(th), 0.04f * std::sin(th), -0.6f}, 0.018f, 0.018f, 6);
      }
      b.box(glow, light, {0, 0.06f, -0.05f}, {0.02f, 0.02f, 0.08f});
      b.box(dark, mag, {0, -0.08f, 0}, {0.03f, 0.05f, 0.04f});
      break;
    case 5:  // chaingun: six barrels round the spinning axis
      for (int i = 0; i < 6; ++i) {
        // 1.0472 is π/3, which spaces the six barrels 60° apart on a 4.5 cm circle; the spin clip
        // turns them about z.
        float th = 1.0472f * static_cast<float>(i);
        b.tube(metal, barrel, {0.045f * std::cos(th), 0.045f * std::sin(th), 0},
               {0.045f * std::cos(th), 0.045f * std::sin(th), -0.55f}, 0.017f, 0.017f, 6);
      }
      b.tube(dark, barrel, {0, 0, -0.05f}, {0, 0, -0.12f}, 0.075f, 0.075f, 12);
      b.box(dark, mag, {0, -0.12f, 0.02f}, {0.08f, 0.06f, 0.09f});
      b.box(glow, light, {0, 0.07f, 0.05f}, {0.02f, 0.015f, 0.05f});
      break;
    case 6:  // rail rifle: long barrel and a scope
      b.tube(metal, barrel, {0, 0, 0}, {0, 0, -0.8f}, 0.025f, 0.02f, 8);
      b.tube(dark, light, {0, 0.09f, 0.05f}, {0, 0.09f, -0.2f}, 0.03f, 0.03f, 8);
      b.box(glow, light, {0, 0.09f, -0.205f}, {0.02f, 0.02f, 0.005f});
      b.box(dark, mag, {0, -0.08f, 0.05f}, {0.03f, 0.05f, 0.05f});
      break;
    default:  // repair gun: an emitter dish
      b.tube(metal, barrel, {0, 0, 0}, {0, 0, -0.35f}, 0.04f, 0.04f, 10);
      b.tube(dark, barrel, {0, 0, -0.35f}, {0, 0, -0.45f}, 0.04f, 0.11f, 14);
      b.sphere(glow, light, {0, 0, -0.45f}, {0.04f, 0.04f, 0.04f}, 8, 5);
      b.box(dark, mag, {0, -0.07f, 0.05f}, {0.04f, 0.04f, 0.06f});
      break;
  }

  // Root is at the origin, so `rb` is the body's offset from root; `rm` is the magazine's offset
  // from body, used as the base for the reload track.
  const V3 rb = b.jointAt(body), rm = b.jointAt(mag) - b.jointAt(body);
  std::vector<Clip>& clips = b.model.clips;
  {
    std::vector<float> t = evenTimes(0.4f, 5);
    // One full turn about z every 0.4 s; the last key, 2π, matches the first, so the loop has no
    // seam.
    clips.push_back(
        clip("spin", true, {rotKeys(barrel, kZ, t, {0, kPi * 0.5f, kPi, kPi * 1.5f, kPi * 2})}));
  }
  // The light joint swells and shrinks by 25% on a 1.2 s sine.
  clips.push_back(clip("ambient", true, {growKeys(light, 1.2f, [](float u) {
                         return 1.0f + 0.25f * std::sin(u * 2 * kPi);
                       })}));
  {
    // The disc launcher recoils over 0.5 s and the mortar over 0.7 s; every other weapon recoils
    // over 0.25 s, and each peaks at 20% of its length.
    const float len = slot == 0 ? 0.5f : slot == 2 ? 0.7f : 0.25f;
    std::vector<float> t = {0, len * 0.2f, len};
    // At the peak, the body tilts 0.12 rad about x and moves 7 cm towards +z (backwards, since
    // forward is −z) and 1 cm up.
    clips.push_back(clip(
        "fire", false,
        {poseKeys(body, rb, kX, t, {0, 0.12f, 0}, {{0, 0, 0}, {0, 0.01f, 0.07f}, {0, 0, 0}})}));
  }
  {
    // The magazine drops 12 cm and moves 4 cm back, holds from 0.2 s to 0.45 s while the body
    // rolls 0.3 rad, then both return by 0.7 s.
    std::vector<float> t = {0, 0.2f, 0.45f, 0.7f};
    clips.push_back(
        clip("reload", false,
             {transKeys(mag, rm, t, {{0, 0, 0}, {0, -0.12f, 0.04f}, {0, -0.12f, 0.04f}, {0, 0, 0}}),
              rotKeys(body, kZ, t, {0, 0.3f, 0.3f, 0})}));
  }
  {
    std::vector<float> t = {0, 0.25f, 0.5f};
    // On activation the weapon rises from 1 rad down and 15 cm low to its rest pose in 0.5 s.
    clips.push_back(clip("activation", false,
                         {poseKeys(body, rb, kX, t, {-1.0f, -0.3f, 0},
                                   {{0, -0.15f, 0}, {0, -0.04f, 0}, {0, 0, 0}})}));
  }
  out.add("models/" + name + ".glb", assetkit::writeGlb(b.model));
}

// ---------------------------------------------------------------- projectiles and effects

// A camera-facing glow: two quads in the xy plane (the model's z faces the camera).
void glowQuad(Builder& b, int mat, int joint, float size) {
  // The inner quad is 60% of the size and sits 1 cm nearer +z; with additive blending, the overlap
  // makes the centre brighter.
  b.quad(mat, joint, {-size, -size, 0}, {size, -size, 0}, {size, size, 0}, {-size, size, 0});
  b.quad(mat, joint, {-size * 0.6f, -size * 0.6f, 0.01f}, {size * 0.6f, -size * 0.6f, 0.01f},
         {size * 0.6f, size * 0.6f, 0.01f}, {-size * 0.6f, size * 0.6f, 0.01f});
}

// Glow materials are translucent and additive with a white tint, so their colour comes only from
// the glow picture.
int glowMat(Builder& b, const std::string& stem, Rgb c, float hardness) {
  return b.material(materialName(stem, 0xFFFFFF, kFlagTranslucent | kFlagAdditive),
                    glowPicture(c, hardness).png());
}

void projectiles(Output& out) {
  {  // spinning disc, flat in the xz plane
    Builder b;
    const int m = texMat(b, "proj_disc", metalPicture({170, 180, 196}, 91, false));
    const int g =
        b.material(materialName("proj_disc_glow", 0x78C8FF, 0), flatPicture({120, 200, 255}).png());
    // The disc and shell are built without joints (joint −1), so they have no clips; their spin
    // and flight come from elsewhere.
    b.tube(m, -1, {0, -0.04f, 0}, {0, 0.04f, 0}, 0.3f, 0.3f, 20);
    b.tube(g, -1, {0, 0.04f, 0}, {0, 0.06f, 0}, 0.12f, 0.12f, 14);
    out.add("models/discb.glb", assetkit::writeGlb(b.model));
  }
  {  // mortar shell
    Builder b;
    const int m = texMat(b, "proj_mortar", metalPicture({70, 110, 70}, 92, false));
    b.sphere(m, -1, {0, 0, 0}, {0.22f, 0.22f, 0.26f}, 12, 8);
    out.add("models/mortar.glb", assetkit::writeGlb(b.model));
  }
  // Both bolts are a single glow quad with no joint or clip, and they differ only in colour.
  for (auto [name, col] :
       {std::pair<const char*, Rgb>{"shotgunbolt", {255, 220, 90}}, {"enbolt", {255, 90, 70}}}) {
    Builder b;
    glowQuad(b, glowMat(b, std::string("fx_") + name, col, 1.5f), -1, 0.35f);
    out.add(std::string("models/") + name + ".glb", assetkit::writeGlb(b.model));
  }
  {  // grenade: a ribbed ball whose band turns
    Builder b;
    const int m = texMat(b, "proj_grenade", metalPicture({90, 96, 80}, 93, true));
    const int band = b.material(materialName("proj_grenade_band", 0xFFAA3C, 0),
                                flatPicture({255, 170, 60}).png());
    const int root = b.joint("root", -1, {0, 0, 0});
    const int body = b.joint("body", root, {0, 0, 0});
    b.sphere(m, body, {0, 0, 0}, {0.12f, 0.12f, 0.15f}, 10, 6);
    b.tube(band, body, {0, 0, -0.02f}, {0, 0, 0.02f}, 0.125f, 0.125f, 10);
    // The orange band, and the ball with it, turns once about the flight axis every 0.6 s.
    b.model.clips.push_back(
        clip("ambient", true,
             {rotKeys(body, kZ, evenTimes(0.6f, 5), {0, kPi * 0.5f, kPi, kPi * 1.5f, 2 * kPi})}));
    out.add("models/grenade.glb", assetkit::writeGlb(b.model));
  }
  for (auto [name, col] : {std::pair<const char*, Rgb>{"plasmabolt", {120, 255, 110}},
                           {"fusionbolt", {170, 120, 255}}}) {
    Builder b;
    const int root = b.joint("root", -1, {0, 0, 0});
    const int core = b.joint("core", root, {0, 0, 0});
    glowQuad(b, glowMat(b, std::string("fx_") + name, col, 1.2f), core, 0.45f);
    // The core pulses 20% above and below full size on a 0.4 s loop.
    b.model.clips.push_back(clip("ambient", true, {growKeys(core, 0.4f, [](float u) {
                                   return 1.0f + 0.2f * std::sin(u * 2 * kPi);
                                 })}));
    out.add(std::string("models/") + name + ".glb", assetkit::writeGlb(b.model));
  }
  {  // rocket with a flickering flame at the tail (-z)
    Builder b;
    const int m = texMat(b, "proj_rocket", metalPicture({200, 200, 196}, 94, false));
    const int f = glowMat(b, "fx_rocket_flame", {255, 170, 60}, 1.5f);
    const int root = b.joint("root", -1, {0, 0, 0});
    const int flame = b.joint("flame", root, {0, 0, -0.45f});
    b.tube(m, root, {0, 0, -0.4f}, {0, 0, 0.3f}, 0.08f, 0.08f, 10);
    b.tube(m, root, {0, 0, 0.3f}, {0, 0, 0.5f}, 0.08f, 0.0f, 10);
    // Four fins sit 90° apart at radius 0.12; because the half-extents use |cos| and |sin|, each
    // fin is long (0.062) along its own radial direction and thin (0.012) across it.
    for (int i = 0; i < 4; ++i) {
      float th = kPi * 0.5f * static_cast<float>(i);
      b.box(m, root, {0.12f * std::cos(th), 0.12f * std::sin(th), -0.32f},
            {0.012f + 0.05f * std::fabs(std::cos(th)), 0.012f + 0.05f * std::fabs(std::sin(th)),
             0.08f});
    }
    // The flame is two crossed quads, one in the x = 0 plane and one in the y = 0 plane, running
    // from z −0.45 to −0.85, so it shows from any side angle.
    b.quad(f, flame, {0, -0.12f, -0.45f}, {0, 0.12f, -0.45f}, {0, 0.12f, -0.85f},
           {0, -0.12f, -0.85f});
    b.quad(f, flame, {-0.12f, 0, -0.45f}, {0.12f, 0, -0.45f}, {0.12f, 0, -0.85f},
           {-0.12f, 0, -0.85f});
    b.model.clips.push_back(clip("ambient", true, {growKeys(flame, 0.2f, [](float u) {
                                   // |sin(3πu)| has three humps per loop, so the flame flickers
                                   // between 0.8 and 1.1 three times every 0.2 s.
                                   return 0.8f + 0.3f * std::fabs(std::sin(u * 3 * kPi));
                                 })}));
    out.add("models/rocket.glb", assetkit::writeGlb(b.model));
  }
  {  // mine: a flat puck whose prongs unfold as it deploys
    Builder b;
    const int m = texMat(b, "proj_mine", metalPicture({80, 84, 70}, 95, true));
    const int root = b.joint("root", -1, {0, 0, 0});
    const int body = b.joint("body", root, {0, 0, 0});
    b.tube(m, body, {0, 0, 0}, {0, 0.1f, 0}, 0.25f, 0.2f, 14);
    int prongs[4];
    for (int i = 0; i < 4; ++i) {
      float th = kPi * 0.5f * static_cast<float>(i);
      // Each prong joint sits on the puck's rim at radius 0.2, and its plate lies 8 cm further out
      // along the same direction.
      V3 at{0.2f * std::cos(th), 0.05f, 0.2f * std::sin(th)};
      prongs[i] = b.joint("prong" + std::to_string(i), body, at);
      b.box(m, prongs[i], at + V3{0.08f * std::cos(th), 0, 0.08f * std::sin(th)},
            {0.05f, 0.02f, 0.05f});
    }
    std::vector<float> t = {0, 0.75f, 1.5f};
    std::vector<Track> tracks;
    for (int i = 0; i < 4; ++i) {
      float th = kPi * 0.5f * static_cast<float>(i);
      // (−sin θ, 0, cos θ) is tangent to the rim at the prong, so each prong hinges on the rim,
      // opening from 1.2 rad folded to flat over 1.5 s.
      tracks.push_back(rotKeys(prongs[i], V3{-std::sin(th), 0, std::cos(th)}, t, {1.2f, 0.5f, 0}));
    }
    b.model.clips.push_back(clip("deploy", false, std::move(tracks)));
    out.add("models/mine.glb", assetkit::writeGlb(b.model));
  }
}

// Explosion shapes: a core and a ring on "frame:" joints that grow over one clip.
void effect(Output& out, const std::string& name, Rgb core, Rgb ring, float duration,
            bool flatRing) {
  Builder b;
  const int mc = glowMat(b, "fx_" + name + "_core", core, 1.3f);
  const int mr = glowMat(b, "fx_" + name + "_ring", ring, 0.7f);
  const int root = b.joint("root", -1, {0, 0, 0});
  const int jc = b.joint("frame:core", root, {0, 0, 0});
  const int jr = b.joint("frame:ring", root, {0, 0, 0});
  // In the flat variant, the ring and the filled core disc (inner radius 0) are built with the
  // default frame at heights of 5 and 10 cm.
  if (flatRing) {
    b.ring(mr, jr, {0, 0.05f, 0}, 0.8f, 1.0f, 32);
    b.ring(mc, jc, {0, 0.1f, 0}, 0.0f, 0.6f, 24);
  } else {
    glowQuad(b, mc, jc, 1.0f);
    // The frame maps the ring's y axis to −z and its z axis to y, a quarter turn about x, so the
    // ring is built in a plane turned from the default.
    b.ring(mr, jr, {0, 0, 0.02f}, 0.75f, 1.0f, 28, Frame{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}});
  }
  b.model.clips.push_back(clip(
      "burst", false,
      {growKeys(jc, duration, [](float u) { return 0.3f + 0.9f * std::sqrt(u) - 0.4f * u * u; }),
       growKeys(jr, duration, [](float u) { return 0.2f + 1.3f * u; })}));
  out.add("models/" + name + ".glb", assetkit::writeGlb(b.model));
}

void effects(Output& out) {
  // Ten bursts differ in colour and duration, from 0.3 s (chainspk) to 1.2 s (mortarex); only
  // shockwave_large uses the flat ring.
  effect(out, "bluex", {170, 205, 255}, {120, 170, 255}, 0.9f, false);
  effect(out, "fiery", {255, 190, 90}, {255, 120, 40}, 1.0f, false);
  effect(out, "mortarex", {140, 255, 120}, {255, 220, 120}, 1.2f, false);
  effect(out, "plasmaex", {255, 255, 120}, {200, 255, 90}, 1.0f, false);
  effect(out, "shotgunex", {255, 230, 140}, {255, 200, 80}, 0.6f, false);
  effect(out, "chainspk", {255, 245, 200}, {255, 200, 120}, 0.3f, false);
  effect(out, "laserhit", {220, 240, 255}, {150, 200, 255}, 0.5f, false);
  effect(out, "shockwave", {200, 230, 255}, {160, 200, 255}, 0.8f, false);
  effect(out, "shockwave_large", {210, 230, 255}, {170, 210, 255}, 1.0f, true);
  effect(out, "enex", {255, 120, 100}, {255, 80, 60}, 0.6f, false);
}

// ---------------------------------------------------------------- equipment

void equipment(Output& out) {
  {  // generator: a turbine housing with cooling fins, facing its base along +z
    Builder b;
    // Each model has its own Builder, so eq_metal and eq_dark are created again for every model,
    // with the same names, colours and seeds.
    const int m = texMat(b, "eq_metal", metalPicture({120, 126, 136}, 101, true));
    const int d = texMat(b, "eq_dark", metalPicture({52, 54, 60}, 102, false));
    const int g =
        b.material(materialName("eq_gen_glow", 0x50DCFF, 0), flatPicture({80, 220, 255}).png());
    b.box(d, -1, {0, 0.2f, 0}, {1.4f, 0.2f, 1.0f});
    b.tube(m, -1, {-1.0f, 1.3f, 0}, {1.0f, 1.3f, 0}, 0.9f, 0.9f, 20);
    // Seven fins 0.3 m apart, from x = −0.9 to 0.9, each slightly larger than the 0.9 m turbine
    // radius so their edges stand out.
    for (int i = 0; i < 7; ++i)
      b.box(d, -1, {-0.9f + 0.3f * static_cast<float>(i), 1.3f, 0}, {0.04f, 1.05f, 1.05f});
    b.box(g, -1, {0, 1.3f, 0.93f}, {0.5f, 0.15f, 0.02f});
    out.add("models/generator.glb", assetkit::writeGlb(b.model));
  }
  {  // inventory station: a deck with an arch and a screen
    Builder b;
    const int m = texMat(b, "eq_metal", metalPicture({120, 126, 136}, 101, true));
    const int d = texMat(b, "eq_dark", metalPicture({52, 54, 60}, 102, false));
    const int s =
        b.material(materialName("eq_screen", 0x46B4FF, 0), glowPicture({70, 180, 255}, 4).png());
    b.tube(d, -1, {0, 0, 0}, {0, 0.15f, 0}, 1.2f, 1.1f, 20);
    b.box(m, -1, {-1.0f, 1.4f, 0}, {0.12f, 1.3f, 0.2f});
    b.box(m, -1, {1.0f, 1.4f, 0}, {0.12f, 1.3f, 0.2f});
    b.box(m, -1, {0, 2.75f, 0}, {1.12f, 0.12f, 0.22f});
    b.box(d, -1, {0, 1.4f, 0.9f}, {0.5f, 0.6f, 0.08f});
    b.box(s, -1, {0, 1.5f, 0.81f}, {0.4f, 0.4f, 0.01f});
    out.add("models/inventory_sta.glb", assetkit::writeGlb(b.model));
  }
  {  // base sensor: a pole with a dish
    Builder b;
    const int m = texMat(b, "eq_metal", metalPicture({120, 126, 136}, 101, true));
    const int d = texMat(b, "eq_dark", metalPicture({52, 54, 60}, 102, false));
    b.tube(d, -1, {0, 0, 0}, {0, 3.0f, 0}, 0.15f, 0.1f, 10);
    b.tube(m, -1, {0, 3.0f, 0}, {0, 3.5f, -0.4f}, 0.1f, 0.9f, 16);
    out.add("models/sensor.glb", assetkit::writeGlb(b.model));
  }
  {  // drop pod
    Builder b;
    const int m = texMat(b, "eq_pod", metalPicture({120, 126, 138}, 103, false));
    const int d = texMat(b, "eq_dark", metalPicture({52, 54, 60}, 102, false));
    b.tube(m, -1, {0, 0, 0}, {0, 2.0f, 0}, 0.95f, 0.95f, 16);
    b.tube(d, -1, {0, 2.0f, 0}, {0, 2.8f, 0}, 0.75f, 0.0f, 16);
    b.tube(d, -1, {0, -0.5f, 0}, {0, 0, 0}, 0.5f, 0.7f, 16);
    // Four legs at radius 1.05, 90° apart, at +x, −z, −x and +z.
    for (int i = 0; i < 4; ++i)
      b.box(d, -1, {1.05f * std::cos(kPi * 0.5f * i), 0.1f, -1.05f * std::sin(kPi * 0.5f * i)},
            {0.1f, 0.55f, 0.1f});
    out.add("models/pod.glb", assetkit::writeGlb(b.model));
  }
}

// Deployables: a base, a head that rises while deploying and sweeps when powered,
// and a status light on a "vis:" joint, hidden until the visibility clip shows it.
void deployable(Output& out, const std::string& name) {
  Builder b;
  const int m = texMat(b, "dep_metal", metalPicture({112, 118, 126}, 111, true));
  const int d = texMat(b, "dep_dark", metalPicture({50, 52, 58}, 112, false));
  const int light =
      b.material(materialName("dep_light", 0x50FF78, 0), flatPicture({80, 255, 120}).png());
  const int root = b.joint("root", -1, {0, 0, 0});
  const int base = b.joint("base", root, {0, 0, 0});
  // rfind(..., 0) == 0 is a prefix test, so every name that starts with "forcefield" gets the flat
  // field layout, with its head at the base (height 0).
  const bool field = name.rfind("forcefield", 0) == 0;
  const float height = field ? 0.0f : 0.5f;
  const int head = b.joint("head", base, {0, height, 0});
  const int vis = b.joint("vis:light", head, {0, height + 0.35f, 0.1f}, 0);
  const int glow = b.joint("glow", head, {0, height + 0.2f, 0});

  if (field) {
    // Half-width of the sheet: 8.5 m for forcefield_4x17 and 4 m for every other field.
    const float wide = name == "forcefield_4x17" ? 8.5f : 4.0f;
    const int sheet = b.material(materialName("dep_field", 0x64B4FF, kFlagTranslucent),
                                 [] {
                                   Image img(16, 16);
                                   for (int y = 0; y < 16; ++y)
                                     for (int x = 0; x < 16; ++x)
                                       img.set(x, y, {100, 180, 255}, (x + y) % 4 == 0 ? 170 : 110);
                                   return img;
                                 }()
                                     .png());
    for (int s = -1; s <= 1; s += 2) b.box(m, base, {s * (wide + 0.1f), 0, 0}, {0.1f, 2.25f, 0.1f});
    // The same rectangle is added twice with its corners in opposite order, so it has one face
    // towards each side.
    b.quad(sheet, head, {-wide, -2.2f, 0}, {wide, -2.2f, 0}, {wide, 2.2f, 0}, {-wide, 2.2f, 0});
    b.quad(sheet, head, {wide, -2.2f, 0}, {-wide, -2.2f, 0}, {-wide, 2.2f, 0}, {wide, 2.2f, 0});
    b.box(light, vis, {-wide - 0.1f, 2.3f, 0}, {0.08f, 0.08f, 0.08f});
    b.box(light, glow, {wide + 0.1f, 2.3f, 0}, {0.06f, 0.06f, 0.06f});
  } else {
    b.tube(d, base, {0, 0, 0}, {0, height, 0}, 0.35f, 0.22f, 12);
    // Names containing "sensor" or "radar" get a dish; other non-field names get a turret head
    // with barrels.
    if (name.find("sensor") != std::string::npos || name.find("radar") != std::string::npos) {
      b.tube(m, head, {0, height, 0}, {0, height + 0.3f, -0.15f}, 0.05f, 0.4f, 14);
    } else if (name == "sensor_jammer") {
      b.box(m, head, {0, height + 0.15f, 0}, {0.2f, 0.15f, 0.2f});
    } else {
      b.box(m, head, {0, height + 0.15f, 0}, {0.22f, 0.16f, 0.26f});
      // chainturret gets three barrels and missileturret two; every other turret name gets one.
      const int barrels = name == "chainturret" ? 3 : name == "missileturret" ? 2 : 1;
      for (int i = 0; i < barrels; ++i) {
        // Barrels are centred on x and spaced 0.12 m apart, so three barrels sit at −0.12, 0 and
        // 0.12.
        float x = (static_cast<float>(i) - (barrels - 1) * 0.5f) * 0.12f;
        b.tube(d, head, {x, height + 0.15f, -0.2f}, {x, height + 0.15f, -0.75f}, 0.04f, 0.035f, 8);
      }
    }
    if (name == "sensor_jammer")
      b.tube(d, head, {0, height + 0.3f, 0}, {0, height + 1.1f, 0}, 0.02f, 0.01f, 6);
    b.box(light, vis, {0, height + 0.35f, 0.1f}, {0.05f, 0.05f, 0.05f});
    b.sphere(light, glow, {0, height + 0.2f, 0.27f}, {0.04f, 0.04f, 0.02f}, 8, 4);
  }

  const V3 rh = b.jointAt(head) - b.jointAt(base);
  std::vector<Clip>& clips = b.model.clips;
  // A single key at time 0 with scale 1 is how this clip shows the hidden status light.
  clips.push_back(clip("visibility", false, {scaleKeys(vis, {0}, {1})}));
  // The head starts 0.45 m below its rest position (2 m for fields) and 20% of its size, reaches
  // −0.1 m (−0.5 m) at 0.6 s, and is at rest and full size at 1 s.
  clips.push_back(
      clip("deploy", false,
           {transKeys(head, rh, {0, 0.6f, 1.0f},
                      {{0, field ? -2.0f : -0.45f, 0}, {0, field ? -0.5f : -0.1f, 0}, {0, 0, 0}}),
            growKeys(head, 1.0f, [](float u) { return 0.2f + 0.8f * std::sqrt(u); })}));
  // |sin(πu)| peaks mid-loop, so the glow swells from 0.7 to 1.2 and back every second.
  clips.push_back(clip("power", true, {growKeys(glow, 1.0f, [](float u) {
                         return 0.7f + 0.5f * std::fabs(std::sin(u * kPi));
                       })}));
  // Turret and sensor heads sweep 0.6 rad to each side over 4 s; fields get a still track on their
  // glow joint in place of a sweep.
  clips.push_back(clip("ambient", true,
                       {rotKeys(field ? glow : head, kY, evenTimes(4.0f, 5),
                                field ? std::vector<float>{0, 0, 0, 0, 0}
                                      : std::vector<float>{0, 0.6f, 0, -0.6f, 0})}));
  out.add("models/" + name + ".glb", assetkit::writeGlb(b.model));
}

}  // namespace

void makeModels(Output& out) {
  // Each armour scales the same skeleton and clips: marmor is 6% taller and 12% bulkier than
  // larmor, and harmor 14% and 30%.
  const ArmourShape armours[3] = {
      {"larmor", 1.0f, 1.0f}, {"marmor", 1.06f, 1.12f}, {"harmor", 1.14f, 1.3f}};
  for (const ArmourShape& a : armours) armour(out, a);
  // One model per weapon name; the count must not exceed the eight glow colours in weapon().
  for (size_t s = 0; s < weaponNames().size(); ++s) weapon(out, s);
  projectiles(out);
  effects(out);
  equipment(out);
  for (const std::string& d : deployableNames()) deployable(out, d);
}

}  // namespace vrel::assets
