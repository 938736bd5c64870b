/*
 * Decides at start-up whether the game files need syncing, builds the sync options from the
 * configuration and the server address, runs syncAssets, and turns its result into a
 * GameFilesOutcome. syncGameFiles does the deciding and reports only through the GameFilesUi
 * callbacks. sdlGameFilesUi supplies those callbacks for a real SDL window. syncGameAssets reads
 * the Config keys, runs syncGameFiles with the SDL callbacks, and writes "assets" and "props" back
 * only when the outcome allows the game to go on.
 */
#include "net/gamefiles.h"

#include <SDL3/SDL.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "config.h"

namespace fs = std::filesystem;

namespace vrel {

namespace {

// Errors go into the error_code, so a missing or unreadable path counts as not a directory instead
// of throwing.
bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

bool progressTitle(const SyncProgress& p, uint64_t nowMs, uint64_t& lastUpdateMs,
                   std::string& title) {
  // A report less than 100 ms after the last accepted one is dropped unless the run has finished.
  // Example: last 1000, now 1050, 5 of 10 MB done gives false. Any report with bytesDone >=
  // bytesTotal always passes.
  if (nowMs - lastUpdateMs < 100 && p.bytesDone < p.bytesTotal) return false;
  lastUpdateMs = nowMs;
  // The percentage follows bytes, not files. For example, 3 of 12 MB gives 25. A run with nothing
  // to download shows 100 instead of dividing by zero.
  int percent = p.bytesTotal == 0 ? 100 : int(p.bytesDone * 100 / p.bytesTotal);
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "Velocitor - downloading game files: %d%% (%zu of %zu files, %.0f MB)", percent,
                p.filesDone, p.filesTotal, double(p.bytesTotal) / 1048576.0);
  title = buf;
  return true;
}

GameFilesOutcome syncGameFiles(const GameFilesConfig& cfg, const std::string& serverAddress,
                               const GameFilesUi& ui) {
  GameFilesOutcome out;
  // A source checkout next to the working directory brings its own files.
  bool devTree = isDir("assets/models") || isDir("../../assets/models");
  // Returning the default outcome (proceed true, setAssets false) leaves the configuration as it
  // was.
  if (cfg.mode == "off" || (cfg.mode == "auto" && devTree)) return out;

  std::string dir = cfg.assetDir;
  if (dir.empty()) {
    std::string base = ui.userDataDir ? ui.userDataDir() : "";
    // With no per-user directory the files go to a relative "assets". Otherwise "assets" is
    // appended directly, so userDataDir must end in a separator, as SDL_GetPrefPath's result does.
    dir = base.empty() ? "assets" : base + "assets";
  }

  SyncOptions opt;
  // The host is the text before the first colon, so "example:27960" gives "example". Without a
  // colon the whole address is used. The port always comes from the configuration.
  opt.host = serverAddress.substr(0, serverAddress.find(':'));
  opt.port = uint16_t(cfg.port);
  opt.key = cfg.key;
  opt.dir = dir;
  // Any mode other than "off", "auto" and "verify" syncs with the conditional request.
  opt.verify = cfg.mode == "verify";
  opt.progress = ui.progress;
  std::printf("[client] game files: %s <- %s:%u\n", dir.c_str(), opt.host.c_str(),
              unsigned(opt.port));
  SyncResult r = syncAssets(opt);
  // This runs on success and failure alike, so the window title is restored before any error box
  // appears.
  if (ui.synced) ui.synced();

  if (r.ok) {
    if (r.unchanged)
      std::printf("[client] game files are up to date (%zu files)\n", r.total);
    else
      std::printf(
          "[client] game files updated: %zu downloaded (%.1f MB), %zu removed, %zu in all\n",
          r.downloaded, double(r.bytes) / 1048576.0, r.removed, r.total);
  } else if (r.unreachable && isDir(dir + "/models")) {
    // An unreachable server is tolerated only when a "models" directory shows an earlier download.
    // The code then falls through and uses that directory.
    std::printf(
        "[client] cannot reach the asset server (%s); using the game files already downloaded\n",
        r.error.c_str());
  } else {
    // Every other failure stops the game, including an unreachable server with no files present.
    out.proceed = false;
    out.failure = "Cannot download the game files from " + opt.host + ":" +
                  std::to_string(opt.port) + ".\n\n" + r.error;
    std::fprintf(stderr, "[client] %s\n", out.failure.c_str());
    if (ui.showError) ui.showError(out.failure);
    return out;
  }

  out.setAssets = true;
  out.assetsDir = dir;
  std::error_code ec;
  // A downloaded layout is used only when no "props" is configured. A filesystem error counts as
  // not existing.
  if (fs::exists(dir + "/props.layout", ec) && cfg.props.empty())
    out.propsPath = dir + "/props.layout";
  return out;
}

GameFilesUi sdlGameFilesUi(SDL_Window* window) {
  GameFilesUi ui;
  // The throttle time is shared, so every copy of the progress function keeps one common 100 ms
  // clock.
  auto lastUpdate = std::make_shared<uint64_t>(0);
  ui.progress = [window, lastUpdate](const SyncProgress& p) {
    std::string title;
    if (!progressTitle(p, SDL_GetTicks(), *lastUpdate, title)) return;
    SDL_SetWindowTitle(window, title.c_str());
    SDL_PumpEvents();  // keeps the window responsive while the main thread waits
  };
  ui.synced = [window] { SDL_SetWindowTitle(window, "Velocitor"); };
  ui.showError = [window](const std::string& text) {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Velocitor", text.c_str(), window);
  };
  // This yields "" when SDL cannot give a per-user path. The string SDL allocated is freed after
  // copying.
  ui.userDataDir = [] {
    std::string dir;
    if (char* p = SDL_GetPrefPath(kUserDirOrg, kUserDirApp)) {
      dir = p;
      SDL_free(p);
    }
    return dir;
  };
  return ui;
}

bool syncGameAssets(Config& cfg, const std::string& serverAddress, SDL_Window* window,
                    bool errorBox) {
  GameFilesConfig gc;
  gc.mode = cfg.str("asset_sync", "auto");
  gc.assetDir = cfg.str("asset_dir", "");
  gc.port = cfg.integerIn(kCfgAssetPort);
  gc.key = cfg.str("asset_key", "");
  gc.props = cfg.str("props", "");
  GameFilesUi ui = sdlGameFilesUi(window);
  // Without a showError callback, syncGameFiles only prints the failure to stderr.
  if (!errorBox) ui.showError = nullptr;
  GameFilesOutcome out = syncGameFiles(gc, serverAddress, ui);
  if (!out.proceed) return false;
  // Both keys are written only after a successful or tolerated sync.
  if (out.setAssets) cfg.set("assets", out.assetsDir);
  if (!out.propsPath.empty()) cfg.set("props", out.propsPath);
  return true;
}

}  // namespace vrel
