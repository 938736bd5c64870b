#pragma once
// The per-frame loop of the client: one state struct that lives for the run
// and one function per step of a frame, called in order by runFrame. Later
// features join the loop by filling in their step (players and equipment,
// effects, sound cues, editor and viewer scenes, test scenes) instead of
// growing main().

#include <SDL3/SDL.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "render/effects.h"
#include "tools/fxscene.h"
#include "net/gamenet.h"
#include "hexmap.h"
#include "math.h"
#include "render/players.h"
#include "render/renderer.h"
#include "sim.h"
#include "audio/soundcues.h"
#include "tools/testmodes.h"
#include "tools/testscreens.h"

namespace vrel {

class Editor;
class Viewer;
struct Bindings;
struct InputSnapshot;
struct MouseLook;
struct StartOptions;

inline constexpr float kSimTick = 0.032f;    // simulation tick, seconds (used in double arithmetic)
inline constexpr int kMaxTicksPerFrame = 8;  // ticks beyond this are dropped, not carried over
inline constexpr double kMaxFrameTime = 0.25;  // a slower frame counts as this long
inline constexpr uint32_t kQuietSnapshots = 3;  // ownership changes in the first snapshots are not news
// Frames drawn before a picture (outside a battle; in a battle, frames played
// before its first), and the most the environment may ask for (a run without
// its picture gives up at 6000 frames).
inline constexpr int kShotFrames = 90;
inline constexpr int kMaxShotFrames = 5000;

// Everything the loop keeps from frame to frame. The pointers are the run's
// objects owned by main; a test may leave the ones its step does not use null.
struct FrameState {
  // The run's objects.
  AppState* app = nullptr;
  SDL_Window* window = nullptr;
  Renderer* renderer = nullptr;
  const Bindings* binds = nullptr;
  MouseLook* look = nullptr;
  const StartOptions* opts = nullptr;
  float fovH = 1.745f;       // horizontal field of view, radians
  Editor* editor = nullptr;  // the offline tools; null leaves their screens empty
  Viewer* viewer = nullptr;

  // Loop control and counters.
  bool running = true;
  bool shotFailed = false;
  bool shotRequested = false;
  uint32_t playingFrames = 0;  // frames drawn while playing, counted while a screenshot is pending
  uint32_t frames = 0, totalFrames = 0;
  bool noUi = false;  // "VREL_NOUI": the interface is built but not drawn
  // Frames drawn before a picture ("VREL_SHOT_FRAMES", 1-5000), as kShotFrames.
  int shotFrames = kShotFrames;

  // Timing.
  uint64_t last = 0;  // performance counter at the previous frame's end
  uint64_t now = 0;   // performance counter of this frame
  double freq = 1;    // performance counter ticks per second
  double dt = 0;      // this frame's length, seconds, capped at kMaxFrameTime
  double acc = 0;     // simulation time owed, seconds

  // Events and overlays.
  bool menuFromFocusLoss = false;  // the pause menu was opened by losing focus
  bool wasChatOpen = false;        // the chat box was open at the previous frame

  // Battle bookkeeping.
  bool propsEnabled = true;                 // the placed props are in use
  uint32_t inputTicks = 0, totalTicks = 0;  // ticks whose command carried input, all ticks
  bool inStation = false;                   // on a station at the previous tick
  std::vector<world::Faction> shownOwners;  // base owners last used to colour the props
  uint32_t shownOwnersVersion = 0;
  std::vector<GameNet::Remote> remotes;  // other players this frame
  SoundState snd;                        // what the sound cues saw at the previous frame
  bool remotesLog = false;               // "VREL_REMOTES_LOG": log the count of other players
  size_t remotesLogged = 0;
  // With that log, also once each: another player moved away from where he was
  // first seen, and another player's shot flew in view (remoteStart: the first
  // position of the first players seen, a few at most).
  std::vector<std::pair<uint32_t, Vec3>> remoteStart;
  bool remoteMoveLogged = false, remoteShotLogged = false;

  // "VREL_TEST_SCREEN": tests open battle screens by themselves, one picture
  // each (see tools/testscreens.h).
  TestScreens tests;

  // Camera and the frame's geometry.
  double orbit = 0;  // idle camera's angle, radians
  Mat4 proj = Mat4::identity();
  Mat4 view = Mat4::identity();
  Vec3 camPos{0, 0, 0};
  float aspect = 1;
  Vec3 eye{0, 0, 0};      // own eye while playing
  Vec3 fxRight{1, 0, 0};  // camera axes for camera-facing sprites
  Vec3 fxUp{0, 1, 0};
  std::vector<Vertex> dynamic, glow, glowAdd;  // opaque, alpha-blended, additive

  // Bodies: every player's animation memory and the weapon in hand.
  AnimClock animClock;       // per player id, kept for the whole run
  Vec3 gunMuzzle{0, 0, 0};   // muzzle of the weapon in hand this frame
  bool haveMuzzle = false;   // gunMuzzle was placed this frame

  // The fixed camera's test scenes and the tour.
  SceneVars sceneVars;        // "VREL_MODEL", "VREL_ANIM" and their companions
  bool printedBlends = false;  // the "[blend]" line is printed once per run
  std::optional<Tour> tour;   // "--tour DIR"

  // Effects: particles, projectile trails and holes, and their test scene.
  Effects effects;
  ProjectileFx projectileFx;
  std::map<uint32_t, double> shotBorn;  // own predicted shot id -> when first drawn (s)
  FxSceneVars fxVars;                   // "VREL_FX" and its companions
  bool fxModelsTried = false;           // the effect models were looked for

  // Recordings.
  bool recordingsListed = false;  // the login screen's list was read since it opened
  bool playPictureDue = false;    // the frame played now is the one a live picture was of
};

// Sets the loop's timing and switches from the environment; call once before
// the first frame.
void beginFrameLoop(FrameState& fs);

// One whole frame, every step in order. False once the loop should end.
bool runFrame(FrameState& fs);

// The steps of one frame, in the order runFrame calls them.
void eventsStep(FrameState& fs);
void lobbyStep(FrameState& fs);
void chatAndVoiceStep(FrameState& fs);
void timingStep(FrameState& fs);
void simulationStep(FrameState& fs);
void propsAgreementStep(FrameState& fs);
void ownershipStep(FrameState& fs);
void interfaceStep(FrameState& fs);
void requestsStep(FrameState& fs);
void cameraStep(FrameState& fs);
void sceneStep(FrameState& fs);
void screenshotStep(FrameState& fs);
// Ends the recorded frame (view angles, tick phase, frame length, overlays; a
// picture taken of it is marked) and shows the recorder's notice when it stopped.
void recordingStep(FrameState& fs);
void frameEndStep(FrameState& fs);

// The interface step's parts in a battle: the test screens, the HUD, the
// death screen, the map, the inventory and the pause menu.
void battleScreens(FrameState& fs);

// The scene step's parts while playing, in order after the camera is placed.
void soundCuesScene(FrameState& fs);
void playersAndEquipmentScene(FrameState& fs);
void effectsScene(FrameState& fs);
// The editor's and viewer's own scenes (their screens only).
void editorViewerScene(FrameState& fs);

// The offline tools. enterEditor switches to the world editor (the local prop
// layout is loaded when the props are off or empty); enterViewer to the model
// viewer. Both do nothing when their screen is already showing.
void enterEditor(FrameState& fs);
void enterViewer(FrameState& fs);
// The requests step's part for the tools: the login screen's requests, "--viewer"
// on the first frame, and the active tool's update; a tool that asks to exit is
// stopped and the login screen returns.
void toolRequests(FrameState& fs);
// True when the companion asset tools are installed next to the running program.
bool assetToolsPresent();
// Extra geometry for unattended pictures from the fixed camera.
void testScene(FrameState& fs);

// Called after the loop: the exit line about the battle, then the game
// connection is closed.
void endFrameLoop(FrameState& fs);

// The clock the battle is drawn by: the game connection's frame time while a
// recording is made or watched (so both draw the same moment), else the wall clock.
double battleNow(const FrameState& fs);

// --- Window-free rules of the loop --------------------------------------------

// The frames before a picture from "VREL_SHOT_FRAMES": a whole number
// 1..kMaxShotFrames, else (unset, empty, anything else) kShotFrames.
int shotFrames(const char* text);

// A frame's length from two performance-counter readings, capped at kMaxFrameTime.
double frameSeconds(uint64_t now, uint64_t last, double freq);

// Adds seconds to the time owed and runs tick() once per whole kSimTick owed, at
// most kMaxTicksPerFrame times; after the cap the backlog is dropped (acc = 0).
// Returns the number of ticks run.
int advanceTicks(double& acc, double seconds, const std::function<void()>& tick);

// The props agreement for one frame: when the server's verdict differs from
// propsEnabled, the props are loaded again or cleared (with a notice). True
// when they changed, so that the scenery is rebuilt.
bool agreeProps(AppState& app, bool& propsEnabled);

// Takes one frame's base owners. The first list of a battle is taken as it is;
// a new version announces every change ("<base> captured by <faction>") once
// more than kQuietSnapshots snapshots arrived. True when the props need their
// colours again.
bool takeOwners(FrameState& fs, const std::vector<world::Faction>& owners, uint32_t version,
                uint32_t snapshots);

// One tick's command from the keys held. voiceDigit, the digit that last acted
// on the voice menu, is left out of the weapon choice while it is still held
// and forgotten once released, so one press never both picks a voice line and
// switches weapons.
sim::Cmd sampleTickInput(const Bindings& binds, const MouseLook& look, bool active,
                         SDL_Scancode& voiceDigit, const InputSnapshot& in);

// Whether the mouse wheel and the middle button may change weapons now:
// playing, no overlay or voice menu, with a game and a living player.
bool weaponCycleAllowed(const AppState& app, const PlayerView& pv);
// The weapon step of a wheel turn (vertical amount y): -1, +1, or 0 for none.
int wheelWeaponStep(const AppState& app, const PlayerView& pv, float y);

}  // namespace vrel
