// Velocitor client entry point: start-up, the frame loop and shut-down.

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>

#include "app.h"
#include "cmdline.h"
#include "config.h"
#include "input.h"
#include "ui.h"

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

  // [start-up: game-file synchronisation joins here; false -> return 1]
  // [start-up: sounds join here]

  if (opts.tileN > 0) tileWindow(window, opts.tileIdx, opts.tileN);

  // [start-up: renderer init joins here; failure -> stderr, errorBox, return 1]

  // --- Dear ImGui --------------------------------------------------------------
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no layout file is ever written
  float dpi = SDL_GetWindowDisplayScale(window) / std::max(SDL_GetWindowPixelDensity(window), 1.0f);
  if (!(dpi > 0)) dpi = 1.0f;
  applyStyle(dpi);
  ImGui_ImplSDL3_InitForSDLGPU(window);
  // [start-up: the SDL GPU renderer backend joins here]
  if (!io.BackendRendererUserData) {
    // Without a renderer backend nobody uploads the font atlas; build it on
    // the CPU so that interface frames can still be built (and tested).
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }

  // [start-up: world textures, models, skins, props, interiors, scenery,
  //  initial ownership and the audit join here]

  // --- Settings --------------------------------------------------------------
  // [start-up: interp_ms and gamma join here]
  Bindings binds = Bindings::load(cfg);
  MouseLook look;
  look.sensitivity = cfg.real("mouse_sensitivity", 0.0022f);
  look.invertY = cfg.boolean("invert_y", false);
  float fovH = cfg.real("fov", 100) * std::numbers::pi_v<float> / 180.0f;
  (void)fovH;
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
  bool menuFromFocusLoss = false;
  double acc = 0;
  uint32_t frames = 0, totalFrames = 0;
  uint64_t last = SDL_GetPerformanceCounter();
  const double freq = double(SDL_GetPerformanceFrequency());
  while (running && !app.quit) {
    // [frame: the player's view (game, alive, station) is read from the game connection here]
    PlayerView pv;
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

    // [frame: simulation ticks join here: acc += dt - phase shift; at most
    //  kMaxTicksPerFrame ticks of kTick; acc = 0 after a full batch; poll]
    (void)acc;
    (void)kTick;
    (void)kMaxTicksPerFrame;

    // [frame: props agreement, remote players and ownership join here]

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
    // [frame: projection, scene and effects join here]

    frames++;
    // [frame: screenshot request joins here]
    // [frame: renderer.render joins here; until then, pace the loop]
    SDL_Delay(16);
    totalFrames++;
    if (opts.maxFrames > 0 && totalFrames >= uint32_t(opts.maxFrames)) running = false;
    last = now;
  }
  // [exit line of a running game joins here]

  // --- Shut-down, in reverse order of start-up ---------------------------------
  // [shut-down: wait for the GPU to go idle here]
  // [shut-down: the SDL GPU renderer backend shuts down here]
  ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext();
  // [shut-down: renderer.shutdown() here]
  SDL_DestroyWindow(window);
  SDL_Quit();
  return shotFailed ? 3 : 0;
}
