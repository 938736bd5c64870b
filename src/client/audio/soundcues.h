// The game's sound cues. Sounds are made from state, not from messages: once per
// frame soundFrame compares what the game connection reports now (the predicted
// body, the carried gear, projectiles, explosions, other players) with what it saw
// the frame before, starts one-shots for the differences and refreshes loops for
// what goes on. weaponSounds does the same for the weapon in hand and keeps the
// clocks the first-person weapon's animation is posed from. Everything goes
// through g_audio by clip name; a missing clip, or no output device, is silent.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "net/gamenet.h"
#include "hexmap.h"
#include "math.h"
#include "udp.h"

namespace vrel {

struct AppState;
enum class PlayerCue : uint8_t;  // the drawing of other players names its cues (players.h)

// What the cues saw at the previous frame, plus the weapon clocks. One instance
// lives in the frame loop for the whole run; everything in it belongs to one
// battle and starts afresh when soundFrame meets a new game connection.
struct SoundState {
  uint64_t battle = 0;                     // GameNet::serial() of the connection heard
  uint32_t shots = 0;                      // GameNet::shotsFired() at the previous frame
  std::unordered_set<uint32_t> projSeen;   // projectile ids present at the previous frame
  std::unordered_set<uint32_t> boomsDone;  // explosion ids already sounded
  uint32_t teleports = 0;                  // last GameNet::teleports()
  uint32_t loadoutHeard = 0;               // loadout request number whose confirmation was sounded
  bool grounded = false;                   // on the ground at the previous frame
  bool jetBefore = false;                  // kept with the state; no cue reads it
  bool invWas = false;                     // the inventory was open at the previous frame
  bool shield = false;                     // the carried gear had a shield at the previous frame
  bool started = false;                    // event cues armed (after more than 3 snapshots)
  float airTime = 0.0f;                    // s airborne since the last ground contact
  float fallSpeed = 0.0f;                  // m/s downwards at the last airborne frame
  float stepTimer = 0.0f;                  // s until the next footstep
  uint8_t prevLock = 0;                    // the body's landLock at the previous frame
  bool leftFoot = false;                   // the next footstep is the left one
  uint8_t kits = 0;                        // repair kits carried at the previous frame
  int weapon = -1;                         // weapon slot in hand at the previous frame
  double nextFire = 0.0;                   // earliest time of the next repair pulse
  double reloadAt = 0.0;                   // when the reload sound is due
  bool fireHeldBefore = false;
  bool reloadPending = false;    // a reload sound is due at reloadAt
  float chainSpin = 0.0f;        // chaingun wind-up 0..1 by the firing rule; the reticle's spread
  double lastChainRemote = 0.0;  // when another player's chaingun shot was last sounded

  // Clocks of the weapon in hand, read by its animation (all nowSeconds() values
  // except the two accumulated clocks).
  double actStart = -1e9;     // when the weapon in hand was drawn
  double fireStart = -1e9;    // when it last fired
  double reloadStart = -1e9;  // when its reload animation starts
  double spinClock = 0.0;     // accumulated chainSpin x seconds: the barrel's phase
  double ambientClock = 0.0;  // accumulated seconds, for idle animation
  bool chainFiring = false;   // the chaingun is spun up and firing
  bool wasDead = false;       // the player was dead at the previous frame
  bool wasPod = false;        // the player was in a drop pod at the previous frame
};

// Loop keys (Audio::loop): fixed ones for the player's own sounds; a sound that
// belongs to another player or a projectile has its owner's kind in the top four
// bits and the owner's id in the rest, so no two owners share a key (player ids
// are account row ids and may be large; ids beyond 28 bits wrap within a kind).
inline constexpr uint32_t kLoopJets = 1;
inline constexpr uint32_t kLoopWind = 2;
inline constexpr uint32_t kLoopDiscIdle = 3;
inline constexpr uint32_t kLoopMortarIdle = 4;
inline constexpr uint32_t kLoopChaingun = 5;
inline constexpr uint32_t kLoopRepairOrPod = 6;  // the repair beam and the own pod never overlap
enum class LoopOwner : uint32_t { RemoteJets = 1, Projectile = 2, RemotePod = 3 };
inline constexpr uint32_t kLoopOwnerShift = 28;
constexpr uint32_t loopKey(LoopOwner kind, uint32_t id) {
  return (static_cast<uint32_t>(kind) << kLoopOwnerShift) | (id & ((1u << kLoopOwnerShift) - 1));
}

// Once per frame while playing (after the simulation and the snapshot intake):
// the weapon cues, the listener at eye facing yaw, then every other cue in order.
// Nothing happens without app.game. now is nowSeconds() except in tests.
void soundFrame(AppState& app, SoundState& snd, Vec3 eye, float yaw, float dt,
                const std::vector<GameNet::Remote>& remotes, bool fireHeld,
                double now = nowSeconds());
// The weapon in hand: switching, firing, dry fire, reloads, the chaingun's wind-up
// and the idle hums; advances the weapon clocks. Called first by soundFrame. Shots
// and the wind-up are the shared firing rule's, as the connection predicts them:
// one shot sound per shot the rule fired, the chaingun spun up when the rule is.
void weaponSounds(AppState& app, SoundState& snd, Vec3 eye, float dt, bool fireHeld,
                  double now = nowSeconds());

// Another player's cues, from the drawing of other players (never for the own
// body): the first frame it is seen dead; every frame in a drop pod (firstFrame on
// boarding); the frame it leaves the pod.
void remoteDeathSound(const GameNet::Remote& r);
void remotePodSound(const GameNet::Remote& r, bool firstFrame);
void remotePodExitSound(const GameNet::Remote& r);
// The same three as the player drawing's cue hook hands them over; firstPodFrame
// tells a pod cue on the frame the player boards.
void playerCue(PlayerCue cue, const GameNet::Remote& r, bool firstPodFrame);

// A base changed hands: the captured fanfare when the new owner is the player's
// faction, the lost one when the old owner was, nothing otherwise.
void towerSound(world::Faction oldOwner, world::Faction newOwner, world::Faction mine);

// The clip of a voice line as a sender is heard with it: the sender's voice pack,
// a dot and the line's code, for example "male3.wyes".
std::string voiceClip(const std::string& sender, const std::string& code);
// Received voice lines younger than 4 s and not yet heard are played once each
// (non-positional, volume 0.9) and marked heard, newest first. The player's own
// lines come back from the server like everyone else's.
void playVoiceLines(std::deque<GameNet::ChatMsg>& chatLog, double now = nowSeconds());

}  // namespace vrel
