// Everything with a body, turned into one frame's triangles: the other players
// (and the own body while dead) with their clips chosen from movement, the
// weapon in hand, the equipment of the structures, deployed turrets and
// sensors, and the static interior scenery. Where a model file is missing,
// simple coloured boxes stand in, so every player and every piece of equipment
// is visible on a client without imported models.
//
// Times are nowSeconds() values passed in by the caller, so the animation rules
// can be checked without a clock; what is drawn from them alone runs on
// visualSeconds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "net/gamenet.h"
#include "math.h"
#include "render/models.h"
#include "render/renderer.h"
#include "sim.h"
#include "structures.h"

namespace vrel {

// The animation memory of one player, kept for the rest of the run.
struct RemoteAnim {
  float clock = 0.0f;         // locomotion clock, seconds, advanced at a speed-dependent rate
  float airTime = 0.0f;       // seconds airborne since the last ground contact
  bool wasGrounded = true;    // on the ground at the previous update
  double jumpStart = -1e9;    // when the last jump began
  double landStart = -1e9;    // when the last landing began
  double deadSince = -1;      // when the current death began; -1 while alive or in a pod
  int deathClip = 0;          // index into kDeath of the current death
  bool wasPod = false;        // in a drop pod at the previous frame
  double lastSeen = 0;        // when the player was last drawn
};
// Per player id; drawPlayers forgets a player not drawn for kForgetAnimAfter.
using AnimClock = std::map<uint32_t, RemoteAnim>;
constexpr double kForgetAnimAfter = 30.0;  // seconds unseen before a player's memory goes

// Visual time for clips and effects that run on their own (the marker cube's
// turn, burning puffs, the equipment's "power" and "ambient" clips): seconds
// since the process started, so that a float keeps fine steps however long
// the machine has been up. now is a nowSeconds() value.
float visualSeconds(double now);
// Moves the start of visual time (tests that stand for a long-running machine).
void setVisualEpoch(double epoch);

constexpr uint32_t kOwnBodyId = 0xFFFFFFF0u;  // the player's own body, drawn while dead

constexpr const char* kArmorModel[3] = {"larmor", "marmor", "harmor"};
constexpr const char* kTeam[4] = {"base", "viroru", "rovira", "zarodida"};
constexpr const char* kWeaponModel[8] = {"disc",   "grenadel",  "mortargun", "plasma",
                                         "energygun", "chaingun", "sniper",    "repairgun"};
constexpr const char* kDeath[12] = {
    "die back",      "die chest",       "die head",       "die leg right",
    "die leg left",  "die left side",   "die grab back",  "die right side",
    "die spin",      "die forward kneel", "die forward",  "die blown back"};

// Marker cube, box figure and equipment trim colour of a faction (grey for
// unassigned and anything else).
Color teamColor(int faction);

// The weapon-in-hand clocks that the sound cues keep (seconds).
struct WeaponClocks {
  float spinClock = 0.0f;     // chaingun barrel, turning with the wind-up
  float ambientClock = 0.0f;  // the weapon's idle clip
  bool chainFiring = false;
  double reloadStart = -1e9;  // one-shot starts, nowSeconds() values
  double fireStart = -1e9;
  double actStart = -1e9;
};
// The clocks out of any state record with these field names.
template <class S>
WeaponClocks weaponClocksOf(const S& snd) {
  return WeaponClocks{float(snd.spinClock),   float(snd.ambientClock), bool(snd.chainFiring),
                      double(snd.reloadStart), double(snd.fireStart),  double(snd.actStart)};
}

// The frame of the weapon in hand: right, up, forward.
struct ViewmodelAxes {
  Vec3 r, u, f;
};

// Pose of a living armour model; updates ra (ground, jump and landing bookkeeping).
std::vector<SkinMat> armorPose(const Model& m, const sim::State& s, RemoteAnim& ra, float dt,
                               double now);
// Pose of a dead armour model: its death clip since deadSince.
std::vector<SkinMat> deathPose(const Model& m, const RemoteAnim& ra, double now);
// Pose of the weapon in hand from the sound cues' clocks.
std::vector<SkinMat> weaponPose(const Model& m, const WeaponClocks& snd, double now);

// The camera frame turned into the weapon frame (a little inwards and down).
ViewmodelAxes viewmodelAxes(Vec3 r, Vec3 u, Vec3 f);
// The muzzle point of the weapon anchored at `at`.
Vec3 viewmodelMuzzle(Vec3 at, Vec3 r, Vec3 u, Vec3 f);

// Where the weapon in hand sits this frame, with its camera axes and muzzle.
struct HandFrame {
  Vec3 anchor, right, up, fwd, muzzle;
};
// The anchor in front of the eye, bobbing with the predicted body's ground speed.
HandFrame handFrame(Vec3 eye, float yaw, float pitch, const sim::State& predicted, double now);
// The weapon of slot `weapon` at `at`: its model when loaded, else solid boxes.
void drawViewmodel(std::vector<Vertex>& out, Vec3 at, Vec3 r, Vec3 u, Vec3 f, uint8_t weapon,
                   const WeaponClocks& snd, double now);

// A generator or inventory station: its model when loaded (facing its base),
// else its boxes coloured by role and state (0 working).
void drawEquipment(std::vector<Vertex>& out, const world::Structure& s, world::Faction owner,
                   int state);

// A puff of smoke or flame for the particle system.
struct PuffSpec {
  Vec3 pos, vel;
  float life = 1.0f;   // seconds
  float size0 = 1.0f;  // metres at birth
  float size1 = 1.0f;  // metres at death
  Color color{255, 255, 255};
  float alpha = 1.0f;
  float drag = 0.0f;
  float rise = 0.0f;
};
enum class PlayerCue : uint8_t { Death, Pod, PodExit };

// Where the player drawing reaches other systems: the drop pod's look and the
// puffs belong to the effects, the cues to the sounds. Unset hooks are skipped
// (a pod without its drawer shows as a box).
struct PlayerHooks {
  std::function<void(Vec3 pos, Vec3 vel, float yaw, double now)> pod;
  std::function<void(const PuffSpec&)> puff;
  std::function<void(PlayerCue, const GameNet::Remote&)> cue;  // never for the own body
};

// Draws every entry (other players, and the own body with kOwnBodyId): armour
// model or box figure, marker cube, jet flame, burning puffs, the drop pod.
void drawPlayers(std::vector<Vertex>& dynamic, const std::vector<GameNet::Remote>& players,
                 AnimClock& clock, float dt, double now, const PlayerHooks& hooks);

// The deployed turrets and sensors that have a model.
void drawDeployables(std::vector<Vertex>& dynamic, const std::vector<GameNet::Deployed>& list,
                     double now);

// Draws the placed props' interior models into the renderer's static scenery.
void rebuildScenery(Renderer& renderer);

}  // namespace vrel
