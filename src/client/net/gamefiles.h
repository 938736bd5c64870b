// The client's start-up step that brings the game files up to date before any
// content loads: picks the mode and the download directory from the
// configuration, runs the synchronisation with progress in the window title, and
// decides whether the game can go on (an unreachable server is tolerated when
// game files are already present).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/assetsync.h"

struct SDL_Window;

namespace vrel {

class Config;

// The per-user data directory is SDL's for this organisation and application
// (on Linux $XDG_DATA_HOME/brackenlode/Velocitor/); game files go to "assets" in it.
inline constexpr const char* kUserDirOrg = "brackenlode";
inline constexpr const char* kUserDirApp = "Velocitor";

// The configuration keys the step reads, already looked up.
struct GameFilesConfig {
  std::string mode =
      "auto";  // "asset_sync": "off", "auto" (skip in a developer tree), "verify", other = sync
  std::string assetDir;  // "asset_dir"; empty = the per-user data directory
  int port = 27963;      // "asset_port"
  std::string key;       // "asset_key"
  std::string props;     // "props" as configured
};

// What the caller applies afterwards.
struct GameFilesOutcome {
  bool proceed = true;     // false: the program must stop (exit status 1)
  bool setAssets = false;  // store `assetsDir` as the "assets" key
  std::string assetsDir;
  std::string propsPath;  // non-empty: store as the "props" key
  std::string failure;    // the text shown to the player when !proceed
};

// The window and message-box side, replaceable so tests never open either.
struct GameFilesUi {
  std::function<void(const SyncProgress&)> progress;
  std::function<void()> synced;  // after syncAssets returns
  std::function<void(const std::string&)> showError;
  std::function<std::string()> userDataDir;  // "" when unavailable
};

GameFilesOutcome syncGameFiles(const GameFilesConfig& cfg, const std::string& serverAddress,
                               const GameFilesUi& ui);

// The window title for a progress report at `nowMs`, throttled to one per 100 ms
// except for the final report. False when the title should stay as it is.
bool progressTitle(const SyncProgress& p, uint64_t nowMs, uint64_t& lastUpdateMs,
                   std::string& title);

// The real window side: title progress with SDL_PumpEvents, an error message box,
// SDL's per-user directory.
GameFilesUi sdlGameFilesUi(SDL_Window* window);

// The start-up step as main calls it: reads "asset_sync", "asset_dir", "asset_port",
// "asset_key" and "props" from `cfg` and afterwards stores "assets" (and "props"
// when the download brought a layout and none is configured). False means the
// program must stop with exit status 1. `errorBox` false keeps unattended runs
// from waiting on a message box nobody sees.
bool syncGameAssets(Config& cfg, const std::string& serverAddress, SDL_Window* window,
                    bool errorBox = true);

}  // namespace vrel
