// Velocitor client entry point: start-up, the frame loop and shut-down.

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlgpu3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "audio.h"
#include "cmdline.h"
#include "config.h"
#include "faction.h"
#include "gamefiles.h"
#include "gamenet.h"
#include "hexmap.h"
#include "input.h"
#include "models.h"
#include "players.h"
#include "props.h"
#include "renderer.h"
#include "testmodes.h"
#include "textures.h"
#include "udp.h"
#include "ui.h"
#include "world.h"
#include "worldgeo.h"

using namespace vrel;

namespace {

constexpr float kTick = 0.032f;         // simulation tick, seconds (used in double arithmetic)
constexpr int kMaxTicksPerFrame = 8;    // ticks beyond this are dropped, not carried over
constexpr double kMaxFrameTime = 0.25;  // a slower frame counts as this long

// Runs meant for scripts (screenshots, tours, audits, frame limits) must never
// wait for a click on a modal box that nobody will see.
bool g_unattended = false;

// A fatal start-up error: the text already went to standard error; an
// interactive user also gets a box.
[[maybe_unused]] void errorBox(SDL_Window* window, const std::string& text) {
  if (g_unattended) return;
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Velocitor", text.c_str(), window);
}

// Places the window in column idx of n across the primary display's usable area.
void tileWindow(SDL_Window* window, int idx, int n) {
  SDL_Rect usable;
  if (!SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &usable)) return;
  int top = 0, left = 0, bottom = 0, right = 0;
  SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right);
  TileRect r = tileRect(usable.x, usable.y, usable.w, usable.h, top, left, bottom, right, idx, n);
  SDL_SetWindowSize(window, r.w, r.h);
  SDL_SetWindowPosition(window, r.x, r.y);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);

  // --- Command line -------------------------------------------------------
  StartOptions opts = parseCommandLine(argc, argv);
  if (opts.tour) {
    setenv("VREL_ANIM", "-tour-", 1);
    setenv("VREL_NOUI", "1", 1);
  }
  g_unattended =
      !opts.shotPath.empty() || !opts.tourDir.empty() || opts.auditModels || opts.maxFrames > 0;

  AppState app;
  app.autoplay.enabled = opts.autoplay.enabled;
  app.autoplay.user = opts.autoplay.user;
  app.autoplay.pass = opts.autoplay.pass;
  app.autoplay.faction = world::Faction(opts.autoplay.faction);
  app.devOpenMap = opts.devOpenMap;

  // --- Configuration and saved login ---------------------------------------
  Config cfg;
  if (!cfg.load(opts.cfgPath))
    printf("[client] no config at %s, using defaults\n", opts.cfgPath.c_str());
  std::string backend =
      !opts.backendOverride.empty() ? opts.backendOverride : cfg.str("renderer", "auto");
  savedLoginPath = savedLoginPathFor(opts.cfgPath);
  LoginStart login;
  {
    Config saved;
    bool savedLoaded = saved.load(savedLoginPath);
    login = resolveLogin(opts, cfg, savedLoaded ? &saved : nullptr, app.server);
  }
  setField(app.server, login.server);
  setField(app.user, login.user);
  setField(app.pass, login.pass);

  // --- SDL and the window ----------------------------------------------------
  if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS)) {
    fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
    return 1;
  }
  SDL_WindowFlags flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
  if (cfg.boolean("fullscreen", false)) flags |= SDL_WINDOW_FULLSCREEN;
  if (!opts.shotPath.empty() || !opts.tourDir.empty() || opts.auditModels)
    flags |= SDL_WINDOW_HIDDEN;
  SDL_Window* window =
      SDL_CreateWindow("Velocitor", cfg.integer("width", 1600), cfg.integer("height", 900), flags);
  if (!window) {
    fprintf(stderr, "cannot create window: %s\n", SDL_GetError());
    return 1;
  }

  // --- Game files ----------------------------------------------------------------
  // The asset server sits on the lobby's host; a saved login's server counts
  // when the configuration names none.
  std::string assetServer =
      !opts.serverOverride.empty() ? opts.serverOverride : cfg.str("server", app.server);
  if (!syncGameAssets(cfg, assetServer, window, !g_unattended)) return 1;

  // --- Sounds ----------------------------------------------------------------------
  {
    const std::string assets = cfg.str("assets", "assets");
    size_t n = g_audio.init(
        {assets + "/sounds", "assets/sounds", "../assets/sounds", "../../assets/sounds"});
    if (n > 0)
      printf("[client] %zu sounds loaded\n", n);
    else
      printf("[client] no imported sounds found (run: vrel assets); playing silently\n");
  }

  if (opts.tileN > 0) tileWindow(window, opts.tileIdx, opts.tileN);

  // --- Renderer ------------------------------------------------------------------
  Renderer renderer;
  {
    std::string err;
    if (!renderer.init(window, backend, cfg.boolean("vsync", true), cfg.boolean("gpu_debug", false),
                       err)) {
      fprintf(stderr, "[client] renderer init failed: %s\n", err.c_str());
      errorBox(window, err);
      return 1;
    }
    printf("[client] renderer: %s (requested %s)\n", renderer.driver().c_str(), backend.c_str());
  }

  // --- Dear ImGui --------------------------------------------------------------
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no layout file is ever written
  float dpi = SDL_GetWindowDisplayScale(window) / std::max(SDL_GetWindowPixelDensity(window), 1.0f);
  if (!(dpi > 0)) dpi = 1.0f;
  applyStyle(dpi);
  ImGui_ImplSDL3_InitForSDLGPU(window);
  {
    ImGui_ImplSDLGPU3_InitInfo gpuInfo;
    gpuInfo.Device = renderer.device();
    gpuInfo.ColorTargetFormat = renderer.colorFormat();
    gpuInfo.MSAASamples = SDL_GPU_SAMPLECOUNT_1;
    // This backend version renders to whatever target it is handed; the
    // swapchain's composition and present mode are the renderer's.
    ImGui_ImplSDLGPU3_Init(&gpuInfo);
  }
  if (!io.BackendRendererUserData) {
    // Without a renderer backend nobody uploads the font atlas; build it on
    // the CPU so that interface frames can still be built (and tested).
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }

  const std::string ad = cfg.str("assets", "assets");
  {
    size_t n = loadWorldTextures(renderer, {ad + "/textures", "assets/textures",
                                            "../assets/textures", "../../assets/textures"});
    if (n > 0)
      printf("[client] %zu world textures (terrain and sky)\n", n);
    else
      printf("[client] no world textures found (run: vrel assets); flat terrain colours\n");
  }
  {
    // Player, weapon, effect and equipment models.
    size_t n = g_models.load({ad + "/models", "assets/models", "../assets/models",
                              "../../assets/models"},
                             &renderer);
    if (n > 0)
      printf("[client] %zu models from %s\n", n, g_models.dir().c_str());
    else
      printf("[client] no imported models found (run: vrel assets); using built-in shapes\n");
    // The faction variants of the armour skins, drawn in place of the base skin.
    if (n > 0 && !g_worldTex.dir.empty()) {
      for (const char* team : {"viroru", "rovira", "zarodida"})
        for (const char* armour : {"larmor", "marmor", "harmor"}) {
          const std::string skin = std::string(team) + "." + armour;
          g_models.addSkin(skin, g_worldTex.dir + "/" + skin + ".png", renderer);
        }
    }
  }
  const std::vector<std::string> interiorDirs = {ad + "/interiors", "assets/interiors",
                                                 "../../assets/interiors"};
  {
    // The placed props; a client started from inside the build tree finds the
    // layout and meshes two levels up. The checksum is taken whatever the retry
    // gives, so that it always describes the set actually in use.
    const std::string layout = cfg.str("props", "data/props.layout");
    g_assetsDir = ad;
    g_propsPath = layout;
    size_t placed = world::PropSet::get().load(g_assetsDir, g_propsPath);
    if (placed == 0) {
      g_assetsDir = "../../" + ad;
      g_propsPath = "../../" + layout;
      placed = world::PropSet::get().load(g_assetsDir, g_propsPath);
    }
    g_propsChecksum = world::PropSet::get().checksum();
    if (placed > 0) {
      std::vector<std::string> meshes;
      for (const world::Prop& p : world::PropSet::get().props())
        if (p.mesh) meshes.push_back(p.mesh->name);
      g_interiors.loadNamed(interiorDirs, meshes, &renderer);
      printf("[client] props: %zu placed (checksum %016llx)\n", placed,
             (unsigned long long)g_propsChecksum);
    }
  }
  if (opts.wantInteriors) {
    const size_t n = g_interiors.load(interiorDirs, &renderer);
    printf("[client] %zu interiors loaded for the audit/tour\n", n);
  }
  rebuildScenery(renderer);
  {
    // Base ownership for the first frame, as the map lays it out.
    std::vector<world::Faction> owners;
    for (const world::Base& b : world::WorldMap::get().bases()) owners.push_back(b.owner);
    renderer.setProps(buildProps(owners));
  }
  if (opts.auditModels) {
    printAudit(opts.wantInteriors ? g_interiors : g_models, stdout);
    SDL_WaitForGPUIdle(renderer.device());
    ImGui_ImplSDLGPU3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    renderer.shutdown();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
  }

  // --- Settings --------------------------------------------------------------
  {
    // A fixed delay for other players replaces the adaptive one.
    float ms = cfg.real("interp_ms", 0);
    if (ms > 0) {
      g_interpAuto = false;
      g_interpDelay = std::min(std::max(ms, 40.0f), 300.0f) / 1000.0;
    }
  }
  renderer.setGamma(cfg.real("gamma", 1.4f));
  Bindings binds = Bindings::load(cfg);
  MouseLook look;
  look.sensitivity = cfg.real("mouse_sensitivity", 0.0022f);
  look.invertY = cfg.boolean("invert_y", false);
  float fovH = cfg.real("fov", 100) * std::numbers::pi_v<float> / 180.0f;
  if (app.autoplay.enabled) {
    setField(app.user, app.autoplay.user);
    beginAuth(app, false);
  }
  // [start-up: viewer and editor join here]
  auto say = [&app](const std::string& text) { vrel::say(app, text); };
  (void)say;
  // [start-up: "--edit" enters the editor here]

  // --- Frame loop --------------------------------------------------------------
  bool running = true;
  bool shotFailed = false;
  bool shotRequested = false;
  uint32_t playingFrames = 0;  // frames drawn while playing, counted while a screenshot is pending
  double orbit = 0;  // idle camera's angle, radians
  const bool noUi = getenv("VREL_NOUI") != nullptr;
  std::vector<Vertex> dynamic, glow, glowAdd;
  bool menuFromFocusLoss = false;
  double acc = 0;                    // simulation time owed, seconds
  bool propsEnabled = true;          // the placed props are in use
  uint32_t inputTicks = 0, totalTicks = 0;  // ticks whose command carried input, all ticks
  bool inStation = false;            // on a station at the previous tick
  std::vector<world::Faction> shownOwners;  // base owners last used to colour the props
  uint32_t shownOwnersVersion = 0;
  std::vector<GameNet::Remote> remotes;  // other players this frame
  // Diagnostic: log the number of other players in view whenever it changes.
  const bool remotesLog = getenv("VREL_REMOTES_LOG") != nullptr;
  size_t remotesLogged = 0;
  uint32_t frames = 0, totalFrames = 0;
  uint64_t last = SDL_GetPerformanceCounter();
  const double freq = double(SDL_GetPerformanceFrequency());
  while (running && !app.quit) {
    const PlayerView pv = playerView(app);
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      ImGui_ImplSDL3_ProcessEvent(&e);
      // An earlier event of this frame may have opened or closed an overlay.
      const bool playing = app.screen == Screen::Playing;
      const bool overlay = app.menuOpen || app.mapOpen || app.invOpen || app.chatOpen;
      // [frame: viewer and editor take their events here]
      switch (e.type) {
        case SDL_EVENT_QUIT:
          running = false;
          break;
        case SDL_EVENT_WINDOW_FOCUS_LOST:
          handleFocus(app, false, window, menuFromFocusLoss);
          break;
        case SDL_EVENT_WINDOW_FOCUS_GAINED:
          handleFocus(app, true, window, menuFromFocusLoss);
          menuFromFocusLoss = false;
          break;
        case SDL_EVENT_MOUSE_MOTION:
          if (playing && !overlay) look.apply(e.motion.xrel, e.motion.yrel);
          break;
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
          if (e.button.button == SDL_BUTTON_MIDDLE && playing && !overlay && app.vgsPage < 0 &&
              pv.game && pv.alive)
            cycleWeapon(+1);
          break;
        case SDL_EVENT_MOUSE_WHEEL:
          if (playing && !overlay && app.vgsPage < 0 && pv.game && pv.alive && e.wheel.y != 0)
            cycleWeapon(e.wheel.y > 0 ? -1 : +1);
          break;
        case SDL_EVENT_KEY_DOWN:
          if (playing)
            handlePlayingKey(app, e.key.scancode, e.key.repeat, binds, pv, window,
                             menuFromFocusLoss);
          break;
        default:
          break;
      }
    }
    while (std::optional<LobbyEvent> ev = app.lobby.poll())
      handleLobbyEvent(app, *ev, window, look);
    // A chat box closed from the HUD (a message was sent) hands the mouse back.
    static bool wasChatOpen = false;
    if (wasChatOpen && !app.chatOpen && app.screen == Screen::Playing && !app.menuOpen &&
        !app.mapOpen && !app.invOpen)
      setCapture(window, true);
    wasChatOpen = app.chatOpen;
    if (pv.game && !(app.screen == Screen::Playing && !app.menuOpen && !app.mapOpen &&
                     !app.invOpen && !app.chatOpen))
      app.vgsPage = -1;
    // [frame: voice playback of received chat joins here]

    uint64_t now = SDL_GetPerformanceCounter();
    double dt = std::min(double(now - last) / freq, kMaxFrameTime);
    app.fps = 0.95f * app.fps + 0.05f * (dt > 0 ? float(1.0 / dt) : 0.0f);

    // Simulation: fixed ticks, each sampling the input into one command.
    if (app.screen == Screen::Playing && app.game) {
      GameNet& game = *app.game;
      acc += dt - game.takePhaseShift();
      int ticks = 0;
      while (acc >= double(kTick) && ticks < kMaxTicksPerFrame) {
        const Vec3 v = game.predicted().vel;
        stationTick(app, game.station(), std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), inStation,
                    window);
        g_weaponMask = game.weapons();
        const bool active =
            !app.menuOpen && !app.mapOpen && !app.invOpen && !app.chatOpen && app.vgsPage < 0;
        sim::Cmd cmd = sampleInput(binds, look, active);
        if (cmd.buttons != 0 || cmd.moveX != 0 || cmd.moveZ != 0) inputTicks++;
        game.tick(cmd);
        acc -= double(kTick);
        ticks++;
      }
      if (ticks == kMaxTicksPerFrame) acc = 0;  // drop the backlog rather than carry it
      game.poll();
      totalTicks += uint32_t(ticks);
    }

    // Props agreement: collision props differing from the game server's would
    // make every prediction near them wrong, so they go when the checksums differ.
    if (app.screen != Screen::Editor && app.serverPropsMatch != propsEnabled) {
      propsEnabled = app.serverPropsMatch;
      if (propsEnabled) {
        world::PropSet::get().load(g_assetsDir, g_propsPath);
      } else {
        world::PropSet::get().clear();
        say("This server's props differ from yours: props switched off");
        printf("[client] the server's props (checksum %016llx) differ from ours (%016llx): props "
               "switched off\n",
               (unsigned long long)app.serverInfo.propsChecksum,
               (unsigned long long)g_propsChecksum);
      }
      // [frame: rebuildScenery(renderer) joins here]
    }

    // Other players and base ownership.
    if (app.screen == Screen::Playing && app.game) {
      GameNet& game = *app.game;
      game.remotes(remotes);
      app.remoteView = remotes;
      if (remotesLog && remotes.size() != remotesLogged) {
        remotesLogged = remotes.size();
        printf("[client] other players in view: %zu\n", remotesLogged);
      }
      if (shownOwners.empty()) {
        // First frame in a battle: take the owners as they are, no announcements.
        shownOwners = game.owners();
        shownOwnersVersion = game.ownersVersion();
        renderer.setProps(buildProps(shownOwners));
      } else if (game.ownersVersion() != shownOwnersVersion) {
        const std::vector<world::Faction>& owners = game.owners();
        if (game.snapshots() > 3) {
          const std::vector<world::Base>& bases = world::WorldMap::get().bases();
          for (size_t i = 0; i < owners.size() && i < shownOwners.size() && i < bases.size(); ++i) {
            if (owners[i] == shownOwners[i]) continue;
            say(bases[i].name + " captured by " + world::factionName(owners[i]));
            // [frame: the captured and lost tower sounds join here]
          }
        }
        shownOwners = owners;
        shownOwnersVersion = game.ownersVersion();
        renderer.setProps(buildProps(shownOwners));
      }
    } else {
      shownOwners.clear();
      inStation = false;
    }

    ImGui_ImplSDLGPU3_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    ImGui::NewFrame();
    switch (app.screen) {
      case Screen::Login:
        drawLogin(app);
        break;
      case Screen::Faction:
        drawFactionSelect(app);
        break;
      default:
        break;  // [frame: joining, HUD, editor and viewer screens join here]
    }
    ImGui::Render();
    // [frame: editor and viewer requests and tool updates join here]
    applyPauseRequests(app, window);

    // Projection: the configured field of view is horizontal.
    int pw = 1, ph = 1;
    if (!SDL_GetWindowSizeInPixels(window, &pw, &ph) || pw <= 0 || ph <= 0) pw = ph = 1;
    float aspect = float(pw) / float(std::max(ph, 1));
    float fovV = 2.0f * std::atan(std::tan(fovH / 2.0f) / aspect);
    Mat4 proj = perspective(fovV, aspect, 0.2f, 60000.0f);
    Mat4 view = Mat4::identity();
    Vec3 camPos{0, 0, 0};
    dynamic.clear();
    glow.clear();
    glowAdd.clear();
    // [frame: translucent sinks for models join here]

    // [frame: viewer and editor scenes join here]
    if (app.screen == Screen::Playing && app.game) {
      GameNet& game = *app.game;
      // The own body between the last two predicted ticks, by the time owed.
      const float alpha = float(acc / double(kTick));
      const Vec3 prevPos = game.previous().pos;
      const Vec3 pos = prevPos + (game.predicted().pos - prevPos) * alpha;
      const Vec3 eye = pos + Vec3{0, 1.7f, 0};
      const bool deadNow = game.health() == 0;
      const bool podNow = game.predicted().pod;
      if (deadNow && app.deathStart < 0) {
        app.deathStart = nowSeconds();
        setCapture(window, false);
      } else if (!deadNow && app.deathStart >= 0) {
        app.deathStart = -1;
        if (!app.menuOpen && !app.mapOpen) setCapture(window, true);
      }
      if (deadNow || podNow) {
        // Third person, behind and above the body, never below the ground.
        const Vec3 target = pos + Vec3{0, 1.2f, 0};
        const float dist = podNow ? 9.0f : 5.0f;
        Vec3 cam = target - viewForward(look.yaw, std::max(look.pitch, -0.2f)) * dist;
        cam.y = std::max(cam.y, world::terrainHeight(cam.x, cam.z) + 0.6f);
        camPos = cam;
        view = lookAt(cam, target, Vec3{0, 1, 0});
      } else {
        camPos = eye;
        view = lookAt(eye, eye + viewForward(look.yaw, look.pitch), Vec3{0, 1, 0});
      }
      // [frame: sound cues, players, equipment, weapon, projectiles and effects join here]
    } else if (opts.haveCam) {
      // Fixed camera for unattended pictures: eye above the ground at (x, z).
      const float* c = opts.camArg;
      constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;
      camPos = Vec3{c[0], world::terrainHeight(c[0], c[2]) + c[1], c[2]};
      view = lookAt(camPos, camPos + viewForward(c[3] * kDeg, c[4] * kDeg), Vec3{0, 1, 0});
      // [frame: the fixed camera's test scenes join here]
    } else {
      // Idle orbit around the continent, one revolution in about 126 s.
      orbit += dt * 0.05;
      float ex = float(6000.0 * std::cos(orbit)), ez = float(6000.0 * std::sin(orbit));
      camPos = Vec3{ex, world::terrainHeight(ex, ez) + 2400.0f, ez};
      view = lookAt(camPos, Vec3{0, 0, 0}, Vec3{0, 1, 0});
    }

    frames++;
    // Screenshot request: outside a battle once 90 frames are drawn (with
    // automatic play the battle's own rule applies).
    // In a battle: once more than 89 frames were drawn while playing and more
    // than 30 snapshots arrived, so that the world and the other players are there.
    if (!opts.shotPath.empty() && !shotRequested && app.screen == Screen::Playing && app.game) {
      playingFrames++;
      if (playingFrames > 89 && app.game->snapshots() > 30) {
        renderer.requestScreenshot(opts.shotPath);
        shotRequested = true;
      }
    }
    if (!opts.shotPath.empty() && !shotRequested && app.screen != Screen::Playing &&
        !opts.autoplay.enabled && frames > 89) {
      renderer.requestScreenshot(opts.shotPath);
      shotRequested = true;
    }
    // [frame: effects update and draw join here]
    renderer.setEffects(glow, glowAdd);
    renderer.render(proj * view, camPos, dynamic, noUi ? nullptr : ImGui::GetDrawData());
    if (!opts.shotPath.empty() && running) {
      if (renderer.screenshotDone()) {
        printf("[client] screenshot %s: %s\n", opts.shotPath.c_str(), "saved");
        running = false;
      } else if (frames >= 6000) {
        printf("[client] screenshot %s: %s\n", opts.shotPath.c_str(), "FAILED");
        shotFailed = true;
        running = false;
      }
    }
    totalFrames++;
    if (opts.maxFrames > 0 && totalFrames >= uint32_t(opts.maxFrames)) running = false;
    last = now;
  }
  if (app.game) {
    const Vec3 p = app.game->predicted().pos;
    printf("[client] exit: pos %.1f %.1f %.1f, %u/%u ticks carried input, max prediction error %.3f m\n",
           p.x, p.y, p.z, inputTicks, totalTicks, app.game->maxCorrection());
    app.game.reset();
  }

  // --- Shut-down, in reverse order of start-up ---------------------------------
  SDL_WaitForGPUIdle(renderer.device());
  ImGui_ImplSDLGPU3_Shutdown();
  ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext();
  renderer.shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
  return shotFailed ? 3 : 0;
}
