#pragma once
// The client's command line: start-up options, tiling and faction words.

#include <cstdint>
#include <string>

namespace vrel {

class Config;

// The lobby address the client starts with before any configuration.
inline constexpr const char* kDefaultServer = "127.0.0.1:27960";

// "host" or "host:port" (split at the last ':'); the port defaults to 27960
// and must be 1-65535. False when the port text is bad or the host is empty.
bool splitHostPort(const std::string& s, std::string& host, uint16_t& port);

// Automatic play from "--auto USER PASS FACTION".
struct AutoplayArgs {
  bool enabled = false;
  std::string user;
  std::string pass;
  int32_t faction =
      1;  // wire faction number (1 Vored Iziva, 2 Roderud Ezaru, 3 Dozazize du duz Uvivori)
};

// Everything the command line can set; defaults are the run without options.
struct StartOptions {
  std::string cfgPath = "config/client.cfg";
  bool cfgGiven = false;  // CONFIG_FILE was on the command line
  int maxFrames = 0;  // 0: no frame limit
  int tileIdx = 0;    // 1..tileN when tiling, else 0
  int tileN = 0;      // 0: no tiling
  std::string backendOverride;
  std::string serverOverride;
  std::string shotPath;
  float camArg[5] = {0, 0, 0, 0, 0};  // x, height above ground, z, yaw and pitch in degrees
  bool haveCam = false;
  bool startInEditor = false;
  bool startInViewer = false;
  bool auditModels = false;
  bool wantInteriors = false;
  std::string tourDir;
  bool tour = false;  // "--tour" was given: the caller sets the tour's environment
  AutoplayArgs autoplay;
  bool devOpenMap = false;
  std::string recordPath;  // "--record FILE": this run's battle is recorded into FILE
  std::string playPath;    // "--play FILE": the recording is watched instead of playing
};

// Parses argv[1..argc-1] left to right. An option whose values would run past
// the end is not recognised; such arguments and any other argument starting
// with '-' are ignored, every remaining argument becomes the config path.
StartOptions parseCommandLine(int argc, const char* const* argv);

// "I/N" with 1 <= I <= N; false (and both outputs 0) otherwise.
bool parseTile(const char* text, int& idx, int& n);

// Faction words of "--auto": be/vorediziva 1, ds/roderudezaru 2, cop/zurudev 3;
// anything else (case-sensitive) is 1.
int32_t parseFaction(const std::string& word);

// The per-user configuration of an installed client:
// $XDG_CONFIG_HOME/velocitor/client.cfg, with ~/.config when XDG_CONFIG_HOME is
// unset, empty or not absolute; "" when neither gives an absolute directory.
std::string userConfigPath(const char* xdgConfigHome, const char* home);

// What ensureUserConfig did.
enum class UserConfig { Present, Created, Failed };

// Creates the configuration at path (and its directories, owner-only) as a
// copy of the default configuration at templatePath, unless path exists. The
// copy is written to a temporary file and renamed into place, so a failed or
// concurrent first start never leaves half a file. error says why on Failed.
UserConfig ensureUserConfig(const std::string& path, const std::string& templatePath,
                            std::string& error);

// The saved-login file sits beside the configuration file: the directory part
// of cfgPath (up to its last '/' or '\\') followed by "login.cfg".
std::string savedLoginPathFor(const std::string& cfgPath);

// The login screen's fields at start-up, already cut to the screen's buffer
// sizes (127, 31 and 79 characters).
struct LoginStart {
  std::string server;
  std::string user;
  std::string pass;
};

// "--server" beats an explicit "server" key, which beats the saved login's
// server, which beats builtIn. User and password come from the saved login
// (saved is null when it did not load) unless automatic play is on.
LoginStart resolveLogin(const StartOptions& opts, const Config& cfg, const Config* saved,
                        const std::string& builtIn);

// Window placement for "--tile": the usable display area split into n equal
// columns, the window's outer frame filling column idx (1-based).
struct TileRect {
  int x, y, w, h;
};
TileRect tileRect(int usableX, int usableY, int usableW, int usableH, int borderTop, int borderLeft,
                  int borderBottom, int borderRight, int idx, int n);

}  // namespace vrel
