#include "frameloop.h"

#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlgpu3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "audio/audio.h"
#include "cmdline.h"
#include "tools/editor.h"
#include "faction.h"
#include "ui/hud.h"
#include "input.h"
#include "ui/inventory.h"
#include "render/models.h"
#include "render/players.h"
#include "props.h"
#include "tools/replayview.h"
#include "ui/stratmap.h"
#include "udp.h"
#include "ui/ui.h"
#include "tools/viewer.h"
#include "world.h"
#include "render/worldgeo.h"

namespace vrel {

// --- Window-free rules ---------------------------------------------------------

double frameSeconds(uint64_t now, uint64_t last, double freq) {
  if (!(freq > 0)) return 0;
  return std::min(double(now - last) / freq, kMaxFrameTime);
}

int advanceTicks(double& acc, double seconds, const std::function<void()>& tick) {
  acc += seconds;
  int ticks = 0;
  while (acc >= double(kSimTick) && ticks < kMaxTicksPerFrame) {
    if (tick) tick();
    acc -= double(kSimTick);
    ticks++;
  }
  if (ticks == kMaxTicksPerFrame) acc = 0;  // drop the backlog rather than carry it
  return ticks;
}

bool agreeProps(AppState& app, bool& propsEnabled) {
  // Collision props differing from the game server's would make every
  // prediction near them wrong, so they go when the checksums differ.
  if (app.serverPropsMatch == propsEnabled) return false;
  propsEnabled = app.serverPropsMatch;
  if (propsEnabled) {
    world::PropSet::get().load(g_assetsDir, g_propsPath);
  } else {
    world::PropSet::get().clear();
    say(app, "This server's props differ from yours: props switched off");
    printf(
        "[client] the server's props (checksum %016llx) differ from ours (%016llx): props "
        "switched off\n",
        (unsigned long long)app.serverInfo.propsChecksum, (unsigned long long)g_propsChecksum);
  }
  return true;
}

namespace {

// One base changed hands after the first snapshots of a battle.
void announceCapture(FrameState& fs, const world::Base& base, world::Faction from,
                     world::Faction to) {
  say(*fs.app, base.name + " captured by " + world::factionName(to));
  if (fs.app->game) towerSound(from, to, fs.app->game->faction());
}

}  // namespace

bool takeOwners(FrameState& fs, const std::vector<world::Faction>& owners, uint32_t version,
                uint32_t snapshots) {
  if (fs.shownOwners.empty()) {
    // First frame in a battle: take the owners as they are, no announcements.
    fs.shownOwners = owners;
    fs.shownOwnersVersion = version;
    return true;
  }
  if (version == fs.shownOwnersVersion) return false;
  if (snapshots > kQuietSnapshots) {
    const std::vector<world::Base>& bases = world::WorldMap::get().bases();
    for (size_t i = 0; i < owners.size() && i < fs.shownOwners.size() && i < bases.size(); ++i)
      if (owners[i] != fs.shownOwners[i])
        announceCapture(fs, bases[i], fs.shownOwners[i], owners[i]);
  }
  fs.shownOwners = owners;
  fs.shownOwnersVersion = version;
  return true;
}

sim::Cmd sampleTickInput(const Bindings& binds, const MouseLook& look, bool active,
                         SDL_Scancode& voiceDigit, const InputSnapshot& in) {
  if (voiceDigit != SDL_SCANCODE_UNKNOWN && !in.held(voiceDigit)) voiceDigit = SDL_SCANCODE_UNKNOWN;
  if (voiceDigit == SDL_SCANCODE_UNKNOWN || in.numKeys <= 0 || !in.keys)
    return sampleInput(binds, look, active, in);
  // The same keys without the voice digit.
  static bool masked[SDL_SCANCODE_COUNT];
  const int n = std::min(in.numKeys, int(SDL_SCANCODE_COUNT));
  std::copy(in.keys, in.keys + n, masked);
  masked[voiceDigit] = false;
  InputSnapshot without = in;
  without.keys = masked;
  without.numKeys = n;
  return sampleInput(binds, look, active, without);
}

bool weaponCycleAllowed(const AppState& app, const PlayerView& pv) {
  const bool overlay = app.menuOpen || app.mapOpen || app.invOpen || app.chatOpen;
  return app.screen == Screen::Playing && !overlay && app.vgsPage < 0 && pv.game && pv.alive;
}

int wheelWeaponStep(const AppState& app, const PlayerView& pv, float y) {
  if (y == 0 || !weaponCycleAllowed(app, pv)) return 0;
  return y > 0 ? -1 : +1;
}

// --- The loop ----------------------------------------------------------------------

int shotFrames(const char* text) {
  if (!text || !*text) return kShotFrames;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || n < 1 || n > kMaxShotFrames) return kShotFrames;
  return int(n);
}

void beginFrameLoop(FrameState& fs) {
  fs.noUi = getenv("VREL_NOUI") != nullptr;
  fs.shotFrames = shotFrames(getenv("VREL_SHOT_FRAMES"));
  fs.tests = readTestScreens();
  holdAtTestFactionScreen(fs);
  // Diagnostic: log the number of other players in view whenever it changes.
  fs.remotesLog = getenv("VREL_REMOTES_LOG") != nullptr;
  fs.sceneVars = readSceneVars();
  if (fs.opts && !fs.opts->tourDir.empty()) fs.tour.emplace(fs.opts->tourDir, fs.opts->wantInteriors);
  fs.fxVars = readFxSceneVars();
  fs.last = SDL_GetPerformanceCounter();
  fs.freq = double(SDL_GetPerformanceFrequency());
}

bool runFrame(FrameState& fs) {
  if (!fs.running || fs.app->quit) return false;
  eventsStep(fs);
  lobbyStep(fs);
  chatAndVoiceStep(fs);
  timingStep(fs);
  simulationStep(fs);
  propsAgreementStep(fs);
  ownershipStep(fs);
  interfaceStep(fs);
  requestsStep(fs);
  cameraStep(fs);
  sceneStep(fs);
  screenshotStep(fs);
  recordingStep(fs);
  frameEndStep(fs);
  return fs.running && !fs.app->quit;
}

void eventsStep(FrameState& fs) {
  AppState& app = *fs.app;
  const PlayerView pv = playerView(app);
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    ImGui_ImplSDL3_ProcessEvent(&e);
    // An earlier event of this frame may have opened or closed an overlay.
    const bool playing = app.screen == Screen::Playing;
    const bool overlay = app.menuOpen || app.mapOpen || app.invOpen || app.chatOpen;
    // The tools take every event but quitting; the playing rules below do not apply.
    if (app.screen == Screen::Editor || app.screen == Screen::Viewer) {
      const bool uiMouse = ImGui::GetIO().WantCaptureMouse;
      if (e.type == SDL_EVENT_QUIT) {
        fs.running = false;
      } else if (app.screen == Screen::Editor && fs.editor) {
        fs.editor->event(e, fs.window, uiMouse);
      } else if (app.screen == Screen::Viewer && fs.viewer) {
        fs.viewer->event(e, fs.window, uiMouse);
      }
      continue;
    }
    // Watching a recording: the playback keys, and the mouse turns the free
    // camera while the right button is held.
    if (app.playback && playing) {
      if (e.type == SDL_EVENT_QUIT) {
        fs.running = false;
      } else if (e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat) {
        playbackKey(app, e.key.scancode, fs.remotes);
      } else if (e.type == SDL_EVENT_MOUSE_MOTION && app.freeCam &&
                 (e.motion.state & SDL_BUTTON_RMASK)) {
        MouseLook free = *fs.look;
        free.yaw = app.freeCamYaw;
        free.pitch = app.freeCamPitch;
        free.apply(e.motion.xrel, e.motion.yrel);
        app.freeCamYaw = free.yaw;
        app.freeCamPitch = free.pitch;
      }
      continue;
    }
    switch (e.type) {
      case SDL_EVENT_QUIT:
        fs.running = false;
        break;
      case SDL_EVENT_WINDOW_FOCUS_LOST:
        handleFocus(app, false, fs.window, fs.menuFromFocusLoss);
        break;
      case SDL_EVENT_WINDOW_FOCUS_GAINED:
        handleFocus(app, true, fs.window, fs.menuFromFocusLoss);
        fs.menuFromFocusLoss = false;
        break;
      case SDL_EVENT_MOUSE_MOTION:
        if (playing && !overlay) fs.look->apply(e.motion.xrel, e.motion.yrel);
        break;
      case SDL_EVENT_MOUSE_BUTTON_DOWN:
        if (e.button.button == SDL_BUTTON_MIDDLE && weaponCycleAllowed(app, pv)) cycleWeapon(+1);
        break;
      case SDL_EVENT_MOUSE_WHEEL:
        if (int step = wheelWeaponStep(app, pv, e.wheel.y)) cycleWeapon(step);
        break;
      case SDL_EVENT_KEY_DOWN:
        if (playing)
          handlePlayingKey(app, e.key.scancode, e.key.repeat, *fs.binds, pv, fs.window,
                           fs.menuFromFocusLoss);
        break;
      default:
        break;
    }
  }
}

void lobbyStep(FrameState& fs) {
  while (std::optional<LobbyEvent> ev = fs.app->lobby.poll())
    handleLobbyEvent(*fs.app, *ev, fs.window, *fs.look);
}

void chatAndVoiceStep(FrameState& fs) {
  AppState& app = *fs.app;
  // A chat box closed from the HUD (a message was sent) hands the mouse back.
  if (fs.wasChatOpen && !app.chatOpen && app.screen == Screen::Playing && !app.menuOpen &&
      !app.mapOpen && !app.invOpen)
    setCapture(fs.window, true);
  fs.wasChatOpen = app.chatOpen;
  if (app.game && !(app.screen == Screen::Playing && !app.menuOpen && !app.mapOpen &&
                    !app.invOpen && !app.chatOpen))
    app.vgsPage = -1;
  if (app.game) playVoiceLines(app.game->chatLog());
}

void timingStep(FrameState& fs) {
  fs.now = SDL_GetPerformanceCounter();
  fs.dt = frameSeconds(fs.now, fs.last, fs.freq);
  // The recorded frame starts here; its time is the game connection's clock
  // for the whole frame.
  if (fs.app->recorder && fs.app->game && fs.app->screen == Screen::Playing)
    fs.app->recorder->beginFrame(nowSeconds());
  fs.app->fps = 0.95f * fs.app->fps + 0.05f * (fs.dt > 0 ? float(1.0 / fs.dt) : 0.0f);
}

void simulationStep(FrameState& fs) {
  AppState& app = *fs.app;
  if (app.screen != Screen::Playing || !app.game) return;
  if (app.playback) {
    playbackFrame(fs);
    return;
  }
  GameNet& game = *app.game;
  // Each tick samples the input into one command.
  const int ticks = advanceTicks(fs.acc, fs.dt - game.takePhaseShift(), [&] {
    const Vec3 v = game.predicted().vel;
    stationTick(app, game.station(), std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), fs.inStation,
                fs.window);
    g_weaponMask = game.weapons();
    const bool active =
        !app.menuOpen && !app.mapOpen && !app.invOpen && !app.chatOpen && app.vgsPage < 0;
    sim::Cmd cmd =
        sampleTickInput(*fs.binds, *fs.look, active, app.voiceDigit, InputSnapshot::current());
    testScreensTrigger(fs.tests, cmd);
    if (cmd.buttons != 0 || cmd.moveX != 0 || cmd.moveZ != 0) fs.inputTicks++;
    game.tick(cmd);
  });
  game.poll();
  if (game.takeServerGone()) say(app, GameNet::kServerGoneText);
  fs.totalTicks += uint32_t(ticks);
}

void propsAgreementStep(FrameState& fs) {
  if (fs.app->screen == Screen::Editor) return;
  if (agreeProps(*fs.app, fs.propsEnabled)) {
    // The drawn interiors follow the collision props.
    if (fs.renderer) rebuildScenery(*fs.renderer);
  }
}

// The diagnostic's evidence that the battle lives: someone else moving, and
// someone else's shot (server projectiles carry ids with bit 31 clear; the
// player's own shots fly as ghosts until they are linked to them).
static void logOthersActivity(FrameState& fs, const GameNet& game) {
  constexpr size_t kTracked = 16;
  constexpr float kMoved = 10.0f;  // m from the first sighting
  for (const GameNet::Remote& r : fs.remotes) {
    if (fs.remoteMoveLogged) break;
    auto it = std::find_if(fs.remoteStart.begin(), fs.remoteStart.end(),
                           [&](const auto& e) { return e.first == r.id; });
    if (it == fs.remoteStart.end()) {
      if (fs.remoteStart.size() < kTracked) fs.remoteStart.emplace_back(r.id, r.st.pos);
      continue;
    }
    const float moved = length(r.st.pos - it->second);
    if (moved > kMoved) {
      printf("[client] other player %u moved %.0f m\n", r.id, moved);
      fs.remoteMoveLogged = true;
    }
  }
  if (!fs.remoteShotLogged) {
    size_t shots = 0;
    for (const GameNet::Proj& p : game.projectiles())
      if (!(p.id & 0x80000000u)) ++shots;
    if (shots > 0) {
      printf("[client] shots of other players in view: %zu\n", shots);
      fs.remoteShotLogged = true;
    }
  }
}

void ownershipStep(FrameState& fs) {
  AppState& app = *fs.app;
  if (app.screen != Screen::Playing || !app.game) {
    fs.shownOwners.clear();
    fs.inStation = false;
    return;
  }
  GameNet& game = *app.game;
  game.remotes(fs.remotes);
  app.remoteView = fs.remotes;
  if (fs.remotesLog && fs.remotes.size() != fs.remotesLogged) {
    fs.remotesLogged = fs.remotes.size();
    printf("[client] other players in view: %zu\n", fs.remotesLogged);
  }
  if (fs.remotesLog) logOthersActivity(fs, game);
  if (takeOwners(fs, game.owners(), game.ownersVersion(), game.snapshots()) && fs.renderer)
    fs.renderer->setProps(buildProps(fs.shownOwners));
}

void interfaceStep(FrameState& fs) {
  AppState& app = *fs.app;
  ImGui_ImplSDLGPU3_NewFrame();
  ImGui_ImplSDL3_NewFrame();
  ImGui::NewFrame();
  switch (app.screen) {
    case Screen::Login:
      drawLogin(app);
      if (app.recordingsOpen) drawRecordingsList(app);
      break;
    case Screen::Faction:
      drawFactionSelect(app);
      break;
    case Screen::Joining:
      drawJoining(app);
      break;
    case Screen::Playing:
      if (!app.playback || !app.hudHidden) battleScreens(fs);
      drawPlaybackBar(app);
      break;
    case Screen::Editor:
      if (fs.editor) fs.editor->ui(fs.window);
      break;
    case Screen::Viewer:
      if (fs.viewer) fs.viewer->ui();
      break;
  }
  ImGui::Render();
}

void battleScreens(FrameState& fs) {
  AppState& app = *fs.app;
  testScreensStep(fs);
  if (app.game) {
    GameNet& game = *app.game;
    drawHud(app, fs.renderer ? fs.renderer->driver().c_str() : "");
    if (game.health() == 0 || fs.tests.death)
      drawDeath(app, app.deathStart >= 0 ? nowSeconds() - app.deathStart
                     : fs.tests.death    ? 5.0
                                         : 0.0);
    if (app.mapOpen) drawMap(app, game.predicted(), fs.remotes);
  }
  drawInventory(app, fs.window);
  if (app.menuOpen) drawPauseMenu(app);
}

void requestsStep(FrameState& fs) {
  toolRequests(fs);
  applyPauseRequests(*fs.app, fs.window);
  AppState& app = *fs.app;
  // The login screen's recordings: listed when the list opens, played when chosen.
  if (app.recordingsOpen && !fs.recordingsListed)
    app.recordingList = listRecordings(app.recordingsDir, 50);
  fs.recordingsListed = app.recordingsOpen;
  if (!app.wantPlay.empty() && app.screen == Screen::Login) {
    const std::string path = app.wantPlay;
    app.wantPlay.clear();
    app.recordingsOpen = false;
    if (startPlayback(app, path)) setCapture(fs.window, false);
  }
}

void recordingStep(FrameState& fs) {
  AppState& app = *fs.app;
  if (!app.recorder) return;
  rec::View v;
  if (fs.look) {
    v.yaw = fs.look->yaw;
    v.pitch = fs.look->pitch;
  }
  v.alpha = float(fs.acc / double(kSimTick));
  v.dt = float(fs.dt);
  v.overlays = (app.menuOpen ? rec::OvMenu : 0u) | (app.mapOpen ? rec::OvMap : 0u) |
               (app.invOpen ? rec::OvInventory : 0u) | (app.chatOpen ? rec::OvChat : 0u) |
               (app.game && app.game->dead() ? rec::OvDeath : 0u);
  app.recorder->endFrame(v);
  const std::string notice = app.recorder->takeNotice();
  if (!notice.empty()) {
    say(app, notice);
    printf("[client] %s\n", notice.c_str());
  }
}

double battleNow(const FrameState& fs) {
  const AppState& app = *fs.app;
  if (app.playback) return app.playback->clock();
  if (app.recorder) return app.recorder->time();
  return nowSeconds();
}

bool assetToolsPresent() {
  const char* base = SDL_GetBasePath();  // ends with a separator; owned by SDL
  std::string dir = base ? base : "./";
  return access((dir + "vrel_manifest").c_str(), X_OK) == 0 &&
         access((dir + "vrel_shape2glb").c_str(), X_OK) == 0;
}

void enterEditor(FrameState& fs) {
  AppState& app = *fs.app;
  if (app.screen == Screen::Editor || !fs.editor) return;
  // The editor always works on the local layout, whatever the game server said.
  if (!fs.propsEnabled || world::PropSet::get().empty()) {
    world::PropSet::get().load(g_assetsDir, g_propsPath);
    fs.propsEnabled = true;
  }
  Editor::Env env;
  env.assetsDir = g_assetsDir;
  env.propsPath = g_propsPath;
  env.manifestPath =
      (std::filesystem::path(g_propsPath).parent_path() / "assets.manifest").string();
  env.fovH = fs.fovH;
  // Without the companion tools the editor says the build cannot run them.
  if (assetToolsPresent()) {
    std::string manifest = env.manifestPath;
    env.rebuildAssets = [manifest] { return rebuildAssets(manifest, g_assetsDir); };
  }
  Renderer* renderer = fs.renderer;
  env.interiors = &g_interiors;
  env.forgetVisual = [](const std::string& name) { g_interiors.forget(name); };
  env.ensureVisual = [renderer](const std::string& name) {
    g_interiors.loadNamed(
        {g_assetsDir + "/interiors", "assets/interiors", "../../assets/interiors"}, {name},
        renderer);
  };
  env.rebuild = [renderer] {
    if (renderer) rebuildScenery(*renderer);
  };
  fs.editor->start(env);
  if (renderer) rebuildScenery(*renderer);
  app.screen = Screen::Editor;
}

void enterViewer(FrameState& fs) {
  AppState& app = *fs.app;
  if (app.screen == Screen::Viewer || !fs.viewer) return;
  fs.viewer->start({&g_models, &g_audio});
  app.screen = Screen::Viewer;
}

void toolRequests(FrameState& fs) {
  AppState& app = *fs.app;
  const ImGuiIO& io = ImGui::GetIO();
  if (app.wantEditor) {
    app.wantEditor = false;
    enterEditor(fs);
  }
  // "--viewer" is honoured on the first frame, once the loop runs.
  const bool viewerOnStart = fs.opts && fs.opts->startInViewer && fs.totalFrames == 0;
  if (app.wantViewer || viewerOnStart) {
    app.wantViewer = false;
    enterViewer(fs);
  }
  if (app.screen == Screen::Viewer && fs.viewer) {
    fs.viewer->update(float(fs.dt));
    if (fs.viewer->wantsExit()) {
      fs.viewer->stop(fs.window);
      app.screen = Screen::Login;
    }
  }
  if (app.screen == Screen::Editor && fs.editor) {
    fs.editor->update(float(fs.dt), *fs.binds, fs.window, io.WantCaptureKeyboard,
                      io.WantCaptureMouse);
    if (fs.editor->wantsExit()) {
      fs.editor->stop(fs.window);
      // The lobby compares the server's props with these from now on: the
      // edited placement, not the one loaded at start-up.
      g_propsChecksum = world::PropSet::get().checksum();
      app.screen = Screen::Login;
    }
  }
}

void cameraStep(FrameState& fs) {
  // Projection: the configured field of view is horizontal.
  int pw = 1, ph = 1;
  if (!fs.window || !SDL_GetWindowSizeInPixels(fs.window, &pw, &ph) || pw <= 0 || ph <= 0)
    pw = ph = 1;
  fs.aspect = float(pw) / float(std::max(ph, 1));
  const float fovV = 2.0f * std::atan(std::tan(fs.fovH / 2.0f) / fs.aspect);
  fs.proj = perspective(fovV, fs.aspect, 0.2f, 60000.0f);
  fs.view = Mat4::identity();
  fs.camPos = Vec3{0, 0, 0};
  fs.dynamic.clear();
  fs.glow.clear();
  fs.glowAdd.clear();
  fs.haveMuzzle = false;
  setTranslucentSinks(&fs.glow, &fs.glowAdd);
}

namespace {

// The own body between the last two predicted ticks, by the time owed; the
// first-person eye, or a third-person camera when dead or in a drop pod.
void playingCamera(FrameState& fs) {
  AppState& app = *fs.app;
  GameNet& game = *app.game;
  const MouseLook& look = *fs.look;
  const float alpha = float(fs.acc / double(kSimTick));
  const Vec3 prevPos = game.previous().pos;
  const Vec3 pos = prevPos + (game.predicted().pos - prevPos) * alpha;
  fs.eye = pos + Vec3{0, 1.7f, 0};
  const bool deadNow = game.health() == 0;
  const bool podNow = game.predicted().pod;
  if (!app.playback) deathFrame(app, deadNow, fs.window);  // watching keeps the mouse free
  if (deadNow || podNow) {
    // Third person, behind and above the body, never below the ground.
    const Vec3 target = pos + Vec3{0, 1.2f, 0};
    const float dist = podNow ? 9.0f : 5.0f;
    Vec3 cam = target - viewForward(look.yaw, std::max(look.pitch, -0.2f)) * dist;
    cam.y = std::max(cam.y, world::terrainHeight(cam.x, cam.z) + 0.6f);
    fs.camPos = cam;
    fs.view = lookAt(cam, target, Vec3{0, 1, 0});
  } else {
    fs.camPos = fs.eye;
    fs.view = lookAt(fs.eye, fs.eye + viewForward(look.yaw, look.pitch), Vec3{0, 1, 0});
  }
  const Vec3 fwd = viewForward(look.yaw, look.pitch);
  fs.fxRight = normalize(cross(fwd, Vec3{0, 1, 0}));
  fs.fxUp = cross(fs.fxRight, fwd);
}

// Fixed camera for unattended pictures: eye above the ground at (x, z).
void fixedCamera(FrameState& fs) {
  const float* c = fs.opts->camArg;
  constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;
  fs.camPos = Vec3{c[0], world::terrainHeight(c[0], c[2]) + c[1], c[2]};
  fs.view = lookAt(fs.camPos, fs.camPos + viewForward(c[3] * kDeg, c[4] * kDeg), Vec3{0, 1, 0});
}

// Idle orbit around the continent, one revolution in about 126 s.
void idleCamera(FrameState& fs) {
  fs.orbit += fs.dt * 0.05;
  const float ex = float(6000.0 * std::cos(fs.orbit)), ez = float(6000.0 * std::sin(fs.orbit));
  fs.camPos = Vec3{ex, world::terrainHeight(ex, ez) + 2400.0f, ez};
  fs.view = lookAt(fs.camPos, Vec3{0, 0, 0}, Vec3{0, 1, 0});
}

// Outside a battle: the fixed camera with its test scenes when one was asked
// for, else the idle orbit.
void backgroundCamera(FrameState& fs) {
  if (fs.opts && fs.opts->haveCam) {
    fixedCamera(fs);
    testScene(fs);
  } else {
    idleCamera(fs);
  }
}

}  // namespace

void sceneStep(FrameState& fs) {
  AppState& app = *fs.app;
  if (app.screen == Screen::Editor || app.screen == Screen::Viewer) {
    editorViewerScene(fs);
  } else if (app.screen == Screen::Playing && app.game) {
    playingCamera(fs);
    playbackCamera(fs);
    soundCuesScene(fs);
    playersAndEquipmentScene(fs);
    effectsScene(fs);
  } else {
    backgroundCamera(fs);
  }
}

void soundCuesScene(FrameState& fs) {
  AppState& app = *fs.app;
  const GameNet& game = *app.game;
  // The trigger as the weapon sounds see it: held by a living player outside the
  // pod with no menu, map or inventory in the way.
  bool fireHeld = false;
  if (fs.binds && game.health() != 0 && !game.predicted().pod && !app.menuOpen && !app.mapOpen &&
      !app.invOpen) {
    float mx = 0, my = 0;
    fireHeld = (SDL_GetMouseState(&mx, &my) & fs.binds->fire1) != 0;
  }
  soundFrame(app, fs.snd, fs.eye, fs.look ? fs.look->yaw : 0.0f, float(fs.dt), fs.remotes,
             fireHeld);
  app.reticleSpread = fs.snd.chainSpin;  // the chaingun's wind-up opens the reticle
}

void playersAndEquipmentScene(FrameState& fs) {
  GameNet& game = *fs.app->game;
  const double now = battleNow(fs);
  const bool dead = game.health() == 0;
  // Other players, and the own body while dead (seen from behind).
  std::vector<GameNet::Remote> bodies = fs.remotes;
  if (dead) {
    GameNet::Remote own;
    own.id = kOwnBodyId;
    own.faction = game.faction();
    own.st = game.predicted();
    own.health = 0;
    bodies.push_back(own);
  }
  PlayerHooks hooks;
  // The drawing hands over other players' death and pod cues; a pod cue on the
  // frame the player boards comes before the animation memory notes the pod.
  hooks.cue = [&fs](PlayerCue cue, const GameNet::Remote& r) {
    auto it = fs.animClock.find(r.id);
    playerCue(cue, r, it == fs.animClock.end() || !it->second.wasPod);
  };
  hooks.pod = [&fs](Vec3 pos, Vec3 vel, float yaw, double t) {
    drawPod(fs.dynamic, fs.glow, fs.effects, pos, vel, yaw, t, fs.fxRight, fs.fxUp);
  };
  hooks.puff = [&fs](const PuffSpec& p) {
    fs.effects.puff(p.pos, p.vel, p.life, p.size0, p.size1, p.color, p.alpha, p.drag, p.rise);
  };
  drawPlayers(fs.dynamic, bodies, fs.animClock, float(fs.dt), now, hooks);

  // Equipment of the structures the snapshot reports.
  const std::vector<world::Structure>& structs = world::structures();
  const std::vector<world::Faction>& owners = game.owners();
  for (const auto& [id, gear] : game.gear()) {
    if (id >= structs.size()) continue;
    const world::Structure& s = structs[id];
    const world::Faction owner =
        s.base >= 0 && size_t(s.base) < owners.size() ? owners[size_t(s.base)] : world::Unassigned;
    drawEquipment(fs.dynamic, s, owner, gear.state);
  }

  // The weapon in hand: its muzzle every frame (own shots start there), the
  // weapon itself while alive and out of the pod.
  if (fs.look) {
    const HandFrame h = handFrame(fs.eye, fs.look->yaw, fs.look->pitch, game.predicted(), now);
    fs.gunMuzzle = h.muzzle;
    fs.haveMuzzle = true;
    if (!dead && !game.predicted().pod)
      drawViewmodel(fs.dynamic, h.anchor, h.right, h.up, h.fwd, game.weapon(),
                    weaponClocksOf(fs.snd), now);
  }

  drawDeployables(fs.dynamic, game.deployed(), now);
}

void effectsScene(FrameState& fs) {
  GameNet& game = *fs.app->game;
  const MouseLook& look = *fs.look;
  const double now = battleNow(fs);
  const Vec3 fwd = viewForward(look.yaw, look.pitch);
  // The player's own shots fly from the eye; drawn, they start at the gun.
  const Vec3 muzzleOffset =
      fs.haveMuzzle ? fs.gunMuzzle - (fs.eye + fwd * combat::kMuzzleOffset) : Vec3{};
  std::vector<ProjectileFx::Shot> shots;
  shots.reserve(game.projectiles().size());
  for (const GameNet::Proj& p : game.projectiles()) {
    Vec3 at = p.pos + p.vel * float(now - p.t);  // extrapolated to this frame
    if (int32_t(p.id) < 0) {
      const double born = fs.shotBorn.try_emplace(p.id, now).first->second;
      at = pullOntoMuzzle(at, p.kind, born, now, muzzleOffset);
    }
    shots.push_back(ProjectileFx::Shot{p.id, p.kind, at, p.vel});
  }
  std::erase_if(fs.shotBorn, [now](const auto& e) { return now - e.second > 2.0; });
  std::vector<ProjectileFx::Burst> bursts;
  for (const GameNet::Boom& b : game.explosions())
    bursts.push_back(ProjectileFx::Burst{b.id, b.kind, b.pos, b.radius, float(now - b.t)});
  fs.projectileFx.frame(float(fs.dt), now, shots, bursts, g_models, fs.effects, fs.dynamic,
                        fs.glow, fs.fxRight, fs.fxUp);
}

void editorViewerScene(FrameState& fs) {
  if (fs.app->screen == Screen::Editor && fs.editor) {
    fs.editor->camera(fs.camPos, fs.aspect, fs.view);
    fs.editor->draw(fs.dynamic);
    return;
  }
  if (fs.app->screen == Screen::Viewer && fs.viewer) {
    fs.viewer->camera(fs.camPos, fs.aspect, fs.view);
    fs.viewer->draw(fs.dynamic, fs.glow, float(fs.dt));
    return;
  }
  backgroundCamera(fs);
}

void testScene(FrameState& fs) {
  const float* c = fs.opts->camArg;
  constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;
  SceneView v;
  v.eye = fs.camPos;
  v.fwd = viewForward(c[3] * kDeg, c[4] * kDeg);
  v.right = normalize(cross(v.fwd, Vec3{0, 1, 0}));
  if (v.right == Vec3{}) v.right = Vec3{1, 0, 0};  // looking straight up or down
  v.up = cross(v.right, v.fwd);
  const std::vector<std::string> interiorDirs = {g_assetsDir + "/interiors", "assets/interiors",
                                                 "../../assets/interiors"};
  drawCamScene(fs.dynamic, fs.sceneVars, v, nowSeconds(), fs.printedBlends, interiorDirs,
               fs.renderer);
  if (fs.tour && fs.renderer && !fs.tour->frame(fs.dynamic, v, *fs.renderer)) fs.running = false;
  // The effect scene: projectiles, explosions and a mine in front of the camera.
  if (fs.fxVars.on) {
    if (!fs.fxModelsTried) {
      loadFxModels(g_models, fs.renderer);
      fs.fxModelsTried = true;
    }
    fs.fxRight = v.right;
    fs.fxUp = v.up;
    drawFxScene(fs.fxVars, FxCamera{v.eye, v.fwd, v.right, v.up}, nowSeconds(), float(fs.dt),
                fs.projectileFx, fs.effects, g_models, fs.dynamic, fs.glow);
  }
}

void screenshotStep(FrameState& fs) {
  const StartOptions& opts = *fs.opts;
  AppState& app = *fs.app;
  fs.frames++;
  if (opts.shotPath.empty() || fs.shotRequested) return;
  // In a battle: once 90 frames (or as many as the environment asks for) were
  // drawn while playing and more than 30 snapshots arrived, so that the world
  // and the other players are there.
  if (app.screen == Screen::Playing && app.game && app.playback) {
    // Watching: the picture is of the recorded frame the live picture was taken of.
    if (fs.playPictureDue) {
      fs.renderer->requestScreenshot(opts.shotPath);
      fs.shotRequested = true;
    }
  } else if (app.screen == Screen::Playing && app.game) {
    fs.playingFrames++;
    if (fs.playingFrames >= uint32_t(fs.shotFrames) && app.game->snapshots() > 30) {
      if (!testPictureDue(fs.tests)) return;
      fs.renderer->requestScreenshot(shotPathNow(fs));
      fs.shotRequested = true;
      if (app.recorder) app.recorder->uiEvent(rec::UiPicture, int32_t(fs.tests.index));
    }
  }
  if (!fs.shotRequested && factionPictureDue(fs)) {
    fs.renderer->requestScreenshot(shotPathNow(fs));
    fs.shotRequested = true;
  }
  // Outside a battle once 90 frames are drawn, or as many as the environment
  // asks for (with automatic play the battle's own rule applies).
  if (!fs.shotRequested && app.screen != Screen::Playing && !opts.autoplay.enabled &&
      fs.frames >= uint32_t(fs.shotFrames)) {
    fs.renderer->requestScreenshot(opts.shotPath);
    fs.shotRequested = true;
  }
}

void frameEndStep(FrameState& fs) {
  const StartOptions& opts = *fs.opts;
  Renderer& renderer = *fs.renderer;
  // Particles are camera-facing and blend over everything else.
  fs.effects.update(float(fs.dt));
  fs.effects.draw(fs.glow, fs.fxRight, fs.fxUp, fs.dynamic.size());
  renderer.setEffects(fs.glow, fs.glowAdd);
  renderer.render(fs.proj * fs.view, fs.camPos, fs.dynamic,
                  fs.noUi ? nullptr : ImGui::GetDrawData());
  if (!opts.shotPath.empty() && fs.running) {
    if (renderer.screenshotDone() && fs.shotRequested) {
      printf("[client] screenshot %s: %s\n", shotPathNow(fs).c_str(), "saved");
      for (const std::string& name : windowsCuttingText())
        printf("[client] text cut at the edge of window \"%s\"\n", name.c_str());
      logTestPictureLayout(fs);
      if (leaveTestFactionScreen(fs) ||
          (fs.app->screen == Screen::Playing && nextTestScreen(fs.tests))) {
        fs.shotRequested = false;  // the next test screen, with its own picture
      } else {
        fs.running = false;
      }
    } else if (fs.frames >= 6000) {
      printf("[client] screenshot %s: %s\n", opts.shotPath.c_str(), "FAILED");
      fs.shotFailed = true;
      fs.running = false;
    }
  }
  fs.totalFrames++;
  if (opts.maxFrames > 0 && fs.totalFrames >= uint32_t(opts.maxFrames)) fs.running = false;
  fs.last = fs.now;
}

void endFrameLoop(FrameState& fs) {
  AppState& app = *fs.app;
  stopRecording(app);  // the file is finished before the connection goes
  if (app.playback)
    printf("[client] playback ended at %.1f of %.1f s, %llu frames played\n",
           app.playback->position(), app.playback->length(),
           (unsigned long long)app.playback->framesPlayed());
  if (!app.game) return;
  const Vec3 p = app.game->predicted().pos;
  printf(
      "[client] exit: pos %.1f %.1f %.1f, %u/%u ticks carried input, max prediction error %.3f m\n",
      p.x, p.y, p.z, fs.inputTicks, fs.totalTicks, app.game->maxCorrection());
  app.game.reset();
}

}  // namespace vrel
