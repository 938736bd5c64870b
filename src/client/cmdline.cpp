/*
 * Turns the client's start-up inputs into settings. parseCommandLine walks argv into StartOptions,
 * using parseTile and parseFaction for option values. userConfigPath, ensureUserConfig and
 * savedLoginPathFor find the per-user configuration, create it on first start, and place the login
 * file beside it. resolveLogin then chooses the login screen's server, user and password from the
 * options, the configuration and the saved login. None of the functions keep state between calls.
 */
#include "cmdline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "config.h"
#include "protocol.h"

namespace vrel {

bool parseTile(const char* text, int& idx, int& n) {
  int i = 0, count = 0;
  // sscanf stops after the second number, so "2/3x" parses as tile 2 of 3, while "0/3" and "4/3"
  // fail.
  if (std::sscanf(text, "%d/%d", &i, &count) == 2 && count >= 1 && i >= 1 && i <= count) {
    idx = i;
    n = count;
    return true;
  }
  idx = n = 0;
  return false;
}

int32_t parseFaction(const std::string& word) {
  if (word == "be" || word == "vorediziva") return 1;
  if (word == "ds" || word == "roderudezaru") return 2;
  if (word == "cop" || word == "zurudev") return 3;
  return 1;
}

std::string userConfigPath(const char* xdgConfigHome, const char* home) {
  if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/velocitor/client.cfg";
  if (home && home[0] == '/') return std::string(home) + "/.config/velocitor/client.cfg";
  return "";
}

UserConfig ensureUserConfig(const std::string& path, const std::string& templatePath,
                            std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An existing file is left untouched, whatever it contains.
  if (fs::exists(path, ec)) return UserConfig::Present;
  // The default configuration is a small text file; a larger one is not ours.
  constexpr std::streamsize kMaxTemplateBytes = 1 << 20;
  std::ifstream in(templatePath, std::ios::binary);
  if (!in) {
    error = "cannot read the default configuration " + templatePath;
    return UserConfig::Failed;
  }
  std::string text(size_t(kMaxTemplateBytes), '\0');
  in.read(text.data(), kMaxTemplateBytes);
  text.resize(size_t(in.gcount()));
  // A template of exactly 1 MiB passes because peek then meets end of file; one byte more fails.
  if (in.gcount() == kMaxTemplateBytes && in.peek() != std::char_traits<char>::eof()) {
    error = "the default configuration " + templatePath + " is too large";
    return UserConfig::Failed;
  }
  const fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    // Only the directory made for us is narrowed to its owner: the saved
    // login lives in it too.
    const bool made = fs::create_directories(dir, ec);
    if (ec) {
      error = "cannot create " + dir.string() + ": " + ec.message();
      return UserConfig::Failed;
    }
    // create_directories returns false when the directory already existed, so an existing
    // directory keeps its permissions.
    if (made) fs::permissions(dir, fs::perms::owner_all, ec);
  }
  std::string tmp = path + ".XXXXXX";
  // mkstemp replaces the six X's in place and creates the file beside path, so the link below
  // stays within one directory.
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return UserConfig::Failed;
  }
  fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  size_t done = 0;
  bool ok = true;
  // Partial writes resume where they stopped and EINTR retries; a write of zero bytes counts as
  // failure, so the loop cannot spin forever.
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  // link() keeps a configuration another first start wrote in the meantime.
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  // errno is saved before unlink can overwrite it; on every outcome the temporary name is removed,
  // leaving at most path.
  const int saved = errno;
  unlink(tmp.c_str());
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(saved);
    return UserConfig::Failed;
  }
  return UserConfig::Created;
}

std::string savedLoginPathFor(const std::string& cfgPath) {
  size_t slash = cfgPath.find_last_of("/\\");
  // For example "/a/b/client.cfg" gives "/a/b/login.cfg", and "client.cfg" with no separator gives
  // the relative "login.cfg".
  std::string dir = slash == std::string::npos ? std::string() : cfgPath.substr(0, slash + 1);
  return dir + "login.cfg";
}

LoginStart resolveLogin(const StartOptions& opts, const Config& cfg, const Config* saved,
                        const std::string& builtIn) {
  LoginStart l;
  l.server = !opts.serverOverride.empty() ? opts.serverOverride : cfg.str("server", builtIn);
  // Under automatic play the saved login is ignored entirely, including its server.
  if (saved && !opts.autoplay.enabled) {
    l.user = saved->str("user", "");
    l.pass = saved->str("pass", "");
    std::string savedServer = saved->str("server", "");
    // An empty "server" key counts as absent, so the saved server then replaces builtIn.
    if (opts.serverOverride.empty() && !savedServer.empty() && cfg.str("server", "").empty())
      l.server = savedServer;
  }
  l.server = l.server.substr(0, 127);
  l.user = l.user.substr(0, 31);
  l.pass = l.pass.substr(0, 79);
  return l;
}

TileRect tileRect(int usableX, int usableY, int usableW, int usableH, int borderTop, int borderLeft,
                  int borderBottom, int borderRight, int idx, int n) {
  // n must be at least 1. For example, usableW 1920 and n 3 give slot 640, and idx 2 starts 640
  // pixels plus borderLeft into the area; a remainder of the integer division stays unused at the
  // right edge.
  int slot = usableW / n;
  return {usableX + (idx - 1) * slot + borderLeft, usableY + borderTop,
          slot - borderLeft - borderRight, usableH - borderTop - borderBottom};
}

StartOptions parseCommandLine(int argc, const char* const* argv) {
  StartOptions o;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    // Values still available after argument i.
    const int left = argc - 1 - i;
    // A name without enough values left does not match; it is then skipped as a dash argument, and
    // its values are read as ordinary arguments.
    auto is = [&](const char* name, int values) {
      return std::strcmp(a, name) == 0 && left >= values;
    };
    if (is("--interiors", 0)) {
      o.wantInteriors = true;
    } else if (is("--audit", 0)) {
      o.auditModels = true;
    } else if (is("--tour", 1)) {
      o.tourDir = argv[++i];
      o.camArg[1] = 12;
      o.camArg[2] = -2500;
      o.haveCam = true;
      o.tour = true;
    } else if (is("--auto", 3)) {
      o.autoplay.enabled = true;
      o.autoplay.user = argv[i + 1];
      o.autoplay.pass = argv[i + 2];
      o.autoplay.faction = parseFaction(argv[i + 3]);
      i += 3;
    } else if (is("--shot", 1)) {
      o.shotPath = argv[++i];
    } else if (is("--cam", 5)) {
      for (int k = 0; k < 5; k++) o.camArg[k] = float(std::atof(argv[i + 1 + k]));
      o.haveCam = true;
      i += 5;
    } else if (is("--viewer", 0)) {
      o.startInViewer = true;
    } else if (is("--edit", 0)) {
      o.startInEditor = true;
    } else if (is("--map", 0)) {
      o.devOpenMap = true;
    } else if (is("--frames", 1)) {
      long n = std::strtol(argv[++i], nullptr, 10);
      // Text that is not a number gives 0, which means no limit; the clamp keeps a 64-bit long
      // inside int.
      o.maxFrames = int(n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n);
    } else if (is("--backend", 1)) {
      o.backendOverride = argv[++i];
    } else if (is("--server", 1)) {
      o.serverOverride = argv[++i];
    } else if (is("--record", 1)) {
      o.recordPath = argv[++i];
    } else if (is("--play", 1)) {
      o.playPath = argv[++i];
    } else if (is("--tile", 1)) {
      // A bad tile text sets both fields to 0, so tiling stays off.
      parseTile(argv[++i], o.tileIdx, o.tileN);
    } else if (a[0] != '-') {
      // Each later plain argument replaces the earlier one.
      o.cfgPath = a;
      o.cfgGiven = true;
    }
  }
  return o;
}

bool splitHostPort(const std::string& s, std::string& host, uint16_t& port) {
  // The port is set first, so it holds the default when the text has no colon.
  port = kDefaultLobbyPort;
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    host = s;
    return !host.empty();
  }
  host = s.substr(0, colon);
  std::string rest = s.substr(colon + 1);
  const char* text = rest.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Text after the digits is not checked, so "host:80x" gives port 80, while "host:" and "host:0"
  // fail.
  if (end == text || errno == ERANGE || v < 1 || v > 65535) return false;
  port = uint16_t(v);
  return !host.empty();
}

}  // namespace vrel
