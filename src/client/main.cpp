// Velocitor client entry point: start-up, the frame loop (frameloop.h) and shut-down.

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
#include "audio/audio.h"
#include "cmdline.h"
#include "config.h"
#include "tools/editor.h"
#include "faction.h"
#include "frameloop.h"
#include "net/gamefiles.h"
#include "net/gamenet.h"
#include "hexmap.h"
#include "input.h"
#include "render/models.h"
#include "render/players.h"
#include "props.h"
#include "render/renderer.h"
#include "tools/testmodes.h"
#include "render/textures.h"
#include "udp.h"
#include "ui/ui.h"
#include "tools/viewer.h"
#include "world.h"
#include "render/worldgeo.h"

using namespace vrel;

namespace {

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

// Shut-down of the window, the interface and the renderer, in reverse order of
// start-up.
void shutDown(Renderer& renderer, SDL_Window* window) {
  SDL_WaitForGPUIdle(renderer.device());
  ImGui_ImplSDLGPU3_Shutdown();
  ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext();
  renderer.shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

// An installed client keeps its configuration per user, created from the
// installed default on the first start; run from a build or source tree it
// reads config/client.cfg where it is started, as before. A file named on the
// command line always wins.
void useInstalledConfig(StartOptions& opts) {
  if (opts.cfgGiven) return;
  const std::string shared = installedDataDir(programDir());
  if (shared.empty()) return;
  const std::string path = userConfigPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (path.empty()) return;
  opts.cfgPath = path;
  std::string error;
  switch (ensureUserConfig(path, shared + "/client.cfg", error)) {
    case UserConfig::Created:
      printf("[client] wrote the default configuration to %s\n", path.c_str());
      break;
    case UserConfig::Failed:
      printf("[client] config: %s\n", error.c_str());
      break;
    case UserConfig::Present:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);

  // --- Command line -------------------------------------------------------
  StartOptions opts = parseCommandLine(argc, argv);
  useInstalledConfig(opts);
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
      SDL_CreateWindow("Velocitor", cfg.integerIn(kCfgWidth), cfg.integerIn(kCfgHeight), flags);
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
    renderer.setAnisotropy(cfg.integerIn(kCfgAnisotropy));
    const WorldGeo geo = buildWorldGeo();
    if (!renderer.init(window, backend, cfg.boolean("vsync", true), cfg.boolean("gpu_debug", false),
                       worldMeshes(geo), err)) {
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
  loadFonts(defaultFontDir());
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
    if (!g_worldTex.sky.empty()) renderer.setSky(buildSky(g_worldTex.sky));
    if (n > 0)
      printf("[client] %zu world textures (terrain and sky)\n", n);
    else
      printf("[client] no world textures found (run: vrel assets); flat terrain colours\n");
  }
  {
    // Player, weapon, effect and equipment models.
    size_t n = g_models.load(
        {ad + "/models", "assets/models", "../assets/models", "../../assets/models"}, &renderer);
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
    shutDown(renderer, window);
    return 0;
  }

  // --- Settings --------------------------------------------------------------
  configureInterp(cfg.realIn(kCfgInterpMs));  // a fixed delay for other players
  renderer.setGamma(cfg.realIn(kCfgGamma));
  Bindings binds = Bindings::load(cfg);
  MouseLook look;
  look.sensitivity = cfg.realIn(kCfgMouseSensitivity);
  look.invertY = cfg.boolean("invert_y", false);
  float fovH = cfg.realIn(kCfgFov) * std::numbers::pi_v<float> / 180.0f;
  if (app.autoplay.enabled) {
    setField(app.user, app.autoplay.user);
    beginAuth(app, false);
  }
  // --- Recordings ----------------------------------------------------------------
  // "record = on" keeps every battle in the per-user "recordings/"; "--record FILE"
  // records this run's battle into FILE; "--play FILE" watches one.
  app.recordPath = opts.recordPath;
  app.recordAll = cfg.boolean("record", false);
  app.recordMaxBytes = uint64_t(cfg.integerIn("record_max_mb", 256, 1, 65536)) << 20;
  if (char* pref = SDL_GetPrefPath(kUserDirOrg, kUserDirApp)) {
    app.recordingsDir = std::string(pref) + "recordings";
    SDL_free(pref);
  }
  if (!opts.playPath.empty() && !startPlayback(app, opts.playPath)) {
    fprintf(stderr, "[client] %s\n", app.status.c_str());
    shutDown(renderer, window);
    return 2;
  }

  Viewer viewer;
  Editor editor;
  auto say = [&app](const std::string& text) { vrel::say(app, text); };
  (void)say;

  // --- Frame loop --------------------------------------------------------------
  FrameState fs;
  fs.app = &app;
  fs.window = window;
  fs.renderer = &renderer;
  fs.binds = &binds;
  fs.look = &look;
  fs.opts = &opts;
  fs.fovH = fovH;
  fs.editor = &editor;
  fs.viewer = &viewer;
  if (opts.startInEditor) enterEditor(fs);
  beginFrameLoop(fs);
  while (runFrame(fs)) {
  }
  endFrameLoop(fs);

  shutDown(renderer, window);
  return fs.shotFailed ? 3 : 0;
}
