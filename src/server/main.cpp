// vrel_server: our lobby, game and asset servers, all three in one process by
// default or any of them alone (--role), so that a community can run several
// lobbies and many game servers on a shared PostgreSQL database and its game files
// behind an HTTP cache. Parses the command line, starts each service, waits for
// SIGINT or SIGTERM and stops the services in reverse order.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "assetserver.h"
#include "config.h"
#include "gameserver.h"
#include "hexmap.h"
#include "lobbyserver.h"
#include "log.h"
#include "metrics.h"
#include "pgstore.h"
#include "props.h"
#include "registry.h"
#include "serverconfig.h"
#include "tickets.h"
#include "udp.h"
#include "world.h"

namespace {

namespace srv = vrel::server;

struct Options {
  uint16_t lobbyPort = vrel::kDefaultLobbyPort;  // TCP, Cap'n Proto RPC; 0 picks a free port
  uint16_t gamePort = vrel::kDefaultGamePort;    // UDP
  uint16_t assetPort = 27963;                    // TCP, HTTP
  uint16_t statusPort = 0;   // TCP, HTTP health and metrics of the lobby and game roles; 0 = off
  std::string dataDir;       // accounts database; per-user data directory when empty
  std::string assetsDir;     // files served by the asset server
  std::string assetKey;      // asset clients must send it as X-Vrel-Key when set
  std::string propsPath;     // prop layout; empty: the served props.layout when present
  std::string collisionDir;  // collision meshes; empty: "collision" in the served files
  int statsSeconds = 0;      // game server load line every N seconds, 0 = none
  int aiPlayers = 0;         // AI players keep the battle at this many players, 0 = none
  int aiSkill = 3;           // 1..5
  std::string bind = "127.0.0.1";
  bool lobby = true, game = true, assets = true;  // the services this process runs
  std::string publicAddress;      // what clients reach this game server at; --bind when empty
  std::string accounts;           // postgresql:// address or SQLite file; DIR of --data when empty
  uint32_t maxPlayers = 64;       // the game server's capacity
  double stopGraceSeconds = 3.0;  // players are warned and get this long before a stop
  srv::LobbyConfig lobbyConfig;   // limits and hash settings (address and port set below)
  vrel::server::HttpLimits assetLimits{.trustedAddresses = {"127.0.0.1"}};
  std::string ban, unban;  // account names for the admin commands
  bool help = false;
};

bool parseLong(const std::string& text, long lo, long hi, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseSeconds(const std::string& text, double lo, double hi, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0' || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

bool parsePort(const std::string& text, uint16_t& out) {
  long v = 0;
  if (!parseLong(text, 0, 65535, v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

template <typename T>
bool parseCount(const std::string& text, long lo, long hi, T& out) {
  long v = 0;
  if (!parseLong(text, lo, hi, v)) return false;
  out = static_cast<T>(v);
  return true;
}

// "lobby,game,assets" or any non-empty subset, in any order.
bool parseRoles(const std::string& list, Options& o) {
  o.lobby = o.game = o.assets = false;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    const std::string role = list.substr(pos, comma - pos);
    if (role == "lobby")
      o.lobby = true;
    else if (role == "game")
      o.game = true;
    else if (role == "assets")
      o.assets = true;
    else
      return false;
    pos = comma + 1;
  }
  return true;
}

// "interactive", or "OPS,MIB": Argon2id passes and memory in MiB (at least 8).
bool parseHashCost(const std::string& text, srv::HashCost& out) {
  if (text == "interactive") {
    out = srv::kHashInteractive;
    return true;
  }
  const size_t comma = text.find(',');
  long ops = 0, mib = 0;
  if (comma == std::string::npos || !parseLong(text.substr(0, comma), 1, 64, ops) ||
      !parseLong(text.substr(comma + 1), 8, 4096, mib))
    return false;
  out.opsLimit = static_cast<unsigned long long>(ops);
  out.memLimit = static_cast<size_t>(mib) << 20;
  return true;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    if (comma > pos) out.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return out;
}

// One command-line option (or configuration file line). `apply` returns false
// when the value is bad; the message then names the option and `what`.
struct OptionSpec {
  const char* name;  // without the leading "--"
  const char* arg;   // the value's placeholder in the usage text
  const char* help;  // may hold "\n" followed by more text
  const char* what;  // "bad <what> for --name: value"
  bool (*apply)(Options&, const std::string&);
};

const OptionSpec kOptionTable[] = {
    {"config", "FILE",
     "options from FILE, one \"name = value\" a line (flags given\n"
     "here win over the file's)",
     "file", [](Options&, const std::string&) { return true; }},
    {"lobby-port", "N", "lobby TCP port (default 27960)", "port",
     [](Options& o, const std::string& v) { return parsePort(v, o.lobbyPort); }},
    {"game-port", "N", "game UDP port (default 27961)", "port",
     [](Options& o, const std::string& v) { return parsePort(v, o.gamePort); }},
    {"asset-port", "N",
     "asset HTTP port (default 27963; also answers /health\n"
     "and /metrics)",
     "port", [](Options& o, const std::string& v) { return parsePort(v, o.assetPort); }},
    {"status-port", "N",
     "HTTP port answering /health and /metrics for the lobby\n"
     "and game roles (default off)",
     "port", [](Options& o, const std::string& v) { return parsePort(v, o.statusPort); }},
    {"data", "DIR", "server data directory (default: per-user data directory)", "directory",
     [](Options& o, const std::string& v) { return !(o.dataDir = v).empty(); }},
    {"assets", "DIR",
     "game files to serve (default: DIR of --data + /assets when\n"
     "it holds models, else the default set built next to\n"
     "vrel_server or installed with it, else the empty DIR of\n"
     "--data + /assets;\n"
     "SIGHUP republishes them)",
     "directory", [](Options& o, const std::string& v) { return !(o.assetsDir = v).empty(); }},
    {"asset-key", "KEY", "access key asset clients must send (or VREL_ASSET_KEY)", "key",
     [](Options& o, const std::string& v) { return !(o.assetKey = v).empty(); }},
    {"props", "FILE",
     "prop layout the battle collides with (default: props.layout\n"
     "of the served game files when present, else no props)",
     "file", [](Options& o, const std::string& v) { return !(o.propsPath = v).empty(); }},
    {"collision", "DIR",
     "collision meshes of the props (default: collision/ of the\n"
     "served game files)",
     "directory", [](Options& o, const std::string& v) { return !(o.collisionDir = v).empty(); }},
    {"bind", "ADDR", "address to listen on (default 127.0.0.1)", "address",
     [](Options& o, const std::string& v) { return !(o.bind = v).empty(); }},
    {"stats", "N", "game server load figures every N seconds (default off)", "interval",
     [](Options& o, const std::string& v) { return parseCount(v, 0, 3600, o.statsSeconds); }},
    {"ai", "N",
     "AI players keep the battle at N players or more, factions\n"
     "even; one steps aside when a person joins a full faction\n"
     "(0..96, default 0 = none)",
     "count", [](Options& o, const std::string& v) { return parseCount(v, 0, 96, o.aiPlayers); }},
    {"ai-skill", "N", "how well AI players play, 1 (novice) .. 5 (veteran); default 3", "skill",
     [](Options& o, const std::string& v) { return parseCount(v, 1, 5, o.aiSkill); }},
    {"role", "LIST", "services to run, any of lobby,game,assets (default all)",
     "--role (any of lobby,game,assets)",
     [](Options& o, const std::string& v) { return parseRoles(v, o); }},
    {"accounts", "WHERE",
     "account database: a postgresql:// address (shared by\n"
     "lobbies and game servers on several machines) or an\n"
     "SQLite file (default: accounts.db in DIR of --data);\n"
     "or VREL_ACCOUNTS. Separate lobby and game processes\n"
     "need PostgreSQL.",
     "database", [](Options& o, const std::string& v) { return !(o.accounts = v).empty(); }},
    {"public-address", "HOST",
     "the address this game server's players reach it at,\n"
     "recorded in the shared registry (default: --bind)",
     "address", [](Options& o, const std::string& v) { return !(o.publicAddress = v).empty(); }},
    {"max-players", "N", "players the game server takes (default 64)", "count",
     [](Options& o, const std::string& v) { return parseCount(v, 1, 1024, o.maxPlayers); }},
    {"hash-cost", "COST", "password hashing: interactive (default) or OPS,MIB", "cost",
     [](Options& o, const std::string& v) { return parseHashCost(v, o.lobbyConfig.hashCost); }},
    {"hash-threads", "N", "concurrent password hashes (default 2)", "count",
     [](Options& o, const std::string& v) {
       return parseCount(v, 1, 64, o.lobbyConfig.hashThreads);
     }},
    {"lobby-max-connections", "N", "lobby connections open at once (default 256)", "count",
     [](Options& o, const std::string& v) {
       return parseCount(v, 1, 100000, o.lobbyConfig.maxConnections);
     }},
    {"lobby-max-per-address", "N", "lobby connections from one address (default 32)", "count",
     [](Options& o, const std::string& v) {
       return parseCount(v, 1, 100000, o.lobbyConfig.maxPerAddress);
     }},
    {"lobby-idle", "SECONDS",
     "a lobby connection with nobody logged in closes after\n"
     "this long without a call (default 300)",
     "time",
     [](Options& o, const std::string& v) {
       return parseSeconds(v, 1, 86400, o.lobbyConfig.idleSeconds);
     }},
    {"hello-timeout", "SECONDS", "a lobby connection must say hello within this (default 30)",
     "time",
     [](Options& o, const std::string& v) {
       return parseSeconds(v, 1, 3600, o.lobbyConfig.helloTimeoutSeconds);
     }},
    {"login-fail-burst", "N", "failed logins one address may make at once (default 20)", "count",
     [](Options& o, const std::string& v) {
       return parseCount(v, 1, 100000, o.lobbyConfig.loginFailBurst);
     }},
    {"login-fail-refill", "SECONDS", "then one more every this long (default 6)", "time",
     [](Options& o, const std::string& v) {
       return parseSeconds(v, 0.001, 86400, o.lobbyConfig.loginFailRefillSeconds);
     }},
    {"signup-burst", "N", "accounts one address may create at once (default 5)", "count",
     [](Options& o, const std::string& v) {
       return parseCount(v, 1, 100000, o.lobbyConfig.signupBurst);
     }},
    {"signup-refill", "SECONDS", "then one more every this long (default 60)", "time",
     [](Options& o, const std::string& v) {
       return parseSeconds(v, 0.001, 86400, o.lobbyConfig.signupRefillSeconds);
     }},
    {"join-burst", "N", "joins one address may make at once (default 20)", "count",
     [](Options& o, const std::string& v) {
       return parseCount(v, 1, 100000, o.lobbyConfig.joinBurst);
     }},
    {"join-refill", "SECONDS",
     "then one more every this long (default 1); a join\n"
     "waits for its turn up to 5 s, else fails",
     "time",
     [](Options& o, const std::string& v) {
       return parseSeconds(v, 0.001, 86400, o.lobbyConfig.joinRefillSeconds);
     }},
    {"trusted", "LIST",
     "addresses exempt from the per-address limits of the\n"
     "lobby and the asset server (this machine's bots, a CDN\n"
     "in front of the asset server), comma-separated\n"
     "(default 127.0.0.1; empty for none)",
     "list",
     [](Options& o, const std::string& v) {
       o.lobbyConfig.trustedAddresses = splitList(v);
       o.assetLimits.trustedAddresses = o.lobbyConfig.trustedAddresses;
       return true;
     }},
    {"asset-max-connections", "N", "asset server connections open at once (default 256)", "count",
     [](Options& o, const std::string& v) {
       return parseCount(v, 1, 100000, o.assetLimits.maxConnections);
     }},
    {"asset-max-per-address", "N", "asset server connections from one address (default 16)",
     "count",
     [](Options& o, const std::string& v) {
       return parseCount(v, 1, 100000, o.assetLimits.maxPerAddress);
     }},
    {"header-timeout", "SECONDS", "an HTTP request's head must arrive within this (default 10)",
     "time",
     [](Options& o, const std::string& v) {
       return parseSeconds(v, 0.1, 3600, o.assetLimits.headerSeconds);
     }},
    {"stop-grace", "SECONDS",
     "on SIGINT/SIGTERM, players are told and get this long\n"
     "before the game server stops (default 3, at most 4)",
     "time",
     [](Options& o, const std::string& v) { return parseSeconds(v, 0, 4, o.stopGraceSeconds); }},
    {"ban", "NAME", "ban the account NAME in the accounts store and exit", "name",
     [](Options& o, const std::string& v) { return !(o.ban = v).empty(); }},
    {"unban", "NAME", "lift the ban of the account NAME and exit", "name",
     [](Options& o, const std::string& v) { return !(o.unban = v).empty(); }},
};

const OptionSpec* findOption(const std::string& name) {
  for (const OptionSpec& spec : kOptionTable)
    if (name == spec.name) return &spec;
  return nullptr;
}

std::string usage() {
  std::string out = "usage: vrel_server [options]\n";
  for (const OptionSpec& spec : kOptionTable) {
    std::string left = std::string("  --") + spec.name + " " + spec.arg;
    left.resize(std::max<size_t>(left.size() + 1, 24), ' ');
    std::string help = spec.help;
    for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
      help.insert(nl + 1, std::string(24, ' '));
    out += left + help + "\n";
  }
  out += "  --help                show this text\n";
  return out;
}

bool applyOption(Options& o, const OptionSpec& spec, const std::string& value, std::string& error) {
  if (spec.apply(o, value)) return true;
  const std::string what = spec.what;
  error = what.rfind("--", 0) == 0 ? "bad " + what + ": " + value
                                   : "bad " + what + " for --" + spec.name + ": " + value;
  return false;
}

// The configuration file's options first, then the command line's, so that a flag
// given on the command line wins.
bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  std::vector<std::pair<const OptionSpec*, std::string>> given;
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    const OptionSpec* spec = arg.rfind("--", 0) == 0 ? findOption(arg.substr(2)) : nullptr;
    if (!spec) {
      error = "unknown option: " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      error = "missing value for " + arg;
      return false;
    }
    given.emplace_back(spec, argv[++i]);
    if (arg == "--config") configPath = argv[i];
  }
  if (!configPath.empty()) {
    std::vector<srv::ConfigEntry> entries;
    if (!srv::readConfigFile(configPath, entries, error)) return false;
    for (const srv::ConfigEntry& e : entries) {
      const OptionSpec* spec = findOption(e.name);
      if (!spec || e.name == "config" || e.name == "ban" || e.name == "unban") {
        error = configPath + " line " + std::to_string(e.line) + ": unknown option: " + e.name;
        return false;
      }
      if (!applyOption(o, *spec, e.value, error)) {
        error = configPath + " line " + std::to_string(e.line) + ": " + error;
        return false;
      }
    }
  }
  for (const auto& [spec, value] : given)
    if (!applyOption(o, *spec, value, error)) return false;
  return true;
}

// The game files served without --assets: the data directory's own once an
// operator has put models there, else the default set the build writes next to
// this program (or installed with it), else the data directory's (empty) one.
std::string defaultAssetsDir(const std::string& dataDir) {
  std::error_code ec;
  const std::string own = dataDir + "/assets";
  if (std::filesystem::is_directory(own + "/models", ec)) return own;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::is_directory(exe.parent_path() / "assets" / "models", ec))
    return (exe.parent_path() / "assets").string();
  // An installed server: the set installed in share/velocitor beside its bin/.
  if (const std::string shared = vrel::installedDataDir(vrel::programDir());
      !shared.empty() && std::filesystem::is_directory(shared + "/assets/models", ec))
    return shared + "/assets";
  return own;
}

std::string defaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::string(xdg) + "/velocitor/server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/share/velocitor/server";
  return "server-data";
}

// The account store and its journals hold password hashes: owner only, also when
// they were made before (by an older version, or by hand in a shared directory).
void tightenAccountFiles(const std::string& accounts) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string path = accounts + suffix;
    if (std::filesystem::exists(path, ec))
      std::filesystem::permissions(
          path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perm_options::replace, ec);
  }
}

// --ban / --unban: one change in the accounts store, then exit. Works while the
// servers run (the lobby reads the flag at each login and join).
int runAdmin(const Options& opts) {
  srv::Accounts accounts;
  std::string error;
  if (!accounts.open(opts.accounts, opts.lobbyConfig.hashCost, error)) {
    std::fprintf(stderr, "vrel_server: accounts: %s\n", error.c_str());
    return 1;
  }
  const bool ban = !opts.ban.empty();
  const std::string& name = ban ? opts.ban : opts.unban;
  const bool done = accounts.setBanned(name, ban);
  accounts.close();
  if (!done) {
    std::fprintf(stderr, "vrel_server: no account %s\n", name.c_str());
    return 1;
  }
  std::printf("vrel_server: %s %s\n", name.c_str(), ban ? "banned" : "unbanned");
  return 0;
}

// Health of the lobby and game roles for a status port: each role running, and
// the game server's tick still advancing.
class Health {
 public:
  Health(const Options& o, srv::LobbyServer& lobby, srv::GameServer& game)
      : opts_(o), lobby_(lobby), game_(game) {}
  // "lobby ok\ngame ok\n"; false when any role is down.
  bool report(std::string& text) {
    bool ok = true;
    if (opts_.lobby) {
      const bool up = lobby_.port() != 0;
      text += up ? "lobby ok\n" : "lobby down\n";
      ok = ok && up;
    }
    if (opts_.game) {
      uint64_t ticks = 0;
      game_.inspect(
          [&](srv::GameWorld&, const auto&, const srv::ServerStats& st) { ticks = st.ticks; });
      std::lock_guard<std::mutex> lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (ticks != lastTicks_) {
        lastTicks_ = ticks;
        lastChange_ = now;
      }
      const bool up = now - lastChange_ < std::chrono::seconds(kStallSeconds);
      text += up ? "game ok\n" : "game stalled\n";
      ok = ok && up;
    }
    return ok;
  }

 private:
  static constexpr int kStallSeconds = 5;  // a tick loop without a tick this long is down
  const Options& opts_;
  srv::LobbyServer& lobby_;
  srv::GameServer& game_;
  std::mutex mu_;
  uint64_t lastTicks_ = ~0ull;
  std::chrono::steady_clock::time_point lastChange_ = std::chrono::steady_clock::now();
};

// What the game server and the shared status look like in the metrics.
void registerGameMetrics(srv::GameServer& game, srv::Tickets& tickets, srv::ServerStatus& status) {
  srv::metrics::Metrics& m = srv::metrics::Metrics::global();
  const void* owner = &game;
  m.gaugeReader(
      "vrel_game_players", "Players in this game server's battle", "",
      [&game] { return double(game.clientCount()); }, owner);
  m.gaugeReader(
      "vrel_game_capacity", "Players this game server takes", "",
      [&status] { return double(status.maxPlayers.load()); }, owner);
  m.gaugeReader(
      "vrel_tickets", "Join tickets held in memory (single-process mode)", "",
      [&tickets] { return double(tickets.size()); }, owner);
  auto stat = [&game](auto field) {
    return [&game, field] {
      double v = 0;
      game.inspect(
          [&](srv::GameWorld&, const auto&, const srv::ServerStats& st) { v = field(st); });
      return v;
    };
  };
  m.counterReader("vrel_game_datagrams_in_total", "Datagrams received", "",
                  stat([](const srv::ServerStats& st) { return double(st.datagramsIn); }), owner);
  m.counterReader("vrel_game_datagrams_dropped_total",
                  "Datagrams dropped (malformed, foreign, unknown ticket)", "",
                  stat([](const srv::ServerStats& st) { return double(st.dropped); }), owner);
  m.counterReader("vrel_game_datagrams_out_total", "Frames sent", "",
                  stat([](const srv::ServerStats& st) { return double(st.framesOut); }), owner);
  m.counterReader("vrel_game_bytes_in_total", "Bytes received", "",
                  stat([](const srv::ServerStats& st) { return double(st.bytesIn); }), owner);
  m.counterReader("vrel_game_bytes_out_total", "Bytes sent", "",
                  stat([](const srv::ServerStats& st) { return double(st.bytesOut); }), owner);
  m.counterReader("vrel_game_ticks_total", "Game ticks run", "",
                  stat([](const srv::ServerStats& st) { return double(st.ticks); }), owner);
  // Tick durations over the last ring of ticks (about half a minute).
  for (double q : {0.5, 0.9, 0.99}) {
    char label[32];
    std::snprintf(label, sizeof label, "quantile=\"%g\"", q);
    m.gaugeReader("vrel_game_tick_seconds", "Tick duration over the recent ticks", label,
                  stat([q](const srv::ServerStats& st) {
                    const size_t n = size_t(std::min<uint64_t>(st.ticks, st.tickMs.size()));
                    if (n == 0) return 0.0;
                    std::vector<float> ms(st.tickMs.begin(), st.tickMs.begin() + long(n));
                    std::sort(ms.begin(), ms.end());
                    const size_t i = std::min(n - 1, size_t(std::ceil(q * double(n))) - 1);
                    return double(ms[i]) / 1000.0;
                  }),
                  owner);
  }
}

void registerLobbyMetrics(srv::ServerStatus& lobbyStatus) {
  srv::metrics::Metrics& m = srv::metrics::Metrics::global();
  m.gaugeReader(
      "vrel_lobby_players_online", "Players in the battle as the lobby shows them", "",
      [&lobbyStatus] { return double(lobbyStatus.onlinePlayers.load()); }, &lobbyStatus);
  m.gaugeReader(
      "vrel_lobby_capacity", "Battle capacity as the lobby shows it", "",
      [&lobbyStatus] { return double(lobbyStatus.maxPlayers.load()); }, &lobbyStatus);
}

}  // namespace

// A faction's players enter the battle beside their warpgate: on the ground a
// little way south of the pad (clear of the base's equipment), facing the gate.
static vrel::server::SpawnPoint warpgateSpawn(uint8_t faction) {
  const vrel::world::WorldMap& map = vrel::world::WorldMap::get();
  const int gate = map.warpgate(static_cast<vrel::world::Faction>(faction));
  vrel::server::SpawnPoint p;
  if (gate < 0) return p;
  constexpr float kOffset = 90.0f;  // metres from the pad centre; base boxes end well inside
  const vrel::world::Base& b = map.bases()[static_cast<size_t>(gate)];
  p.x = b.x;
  p.z = b.z + kOffset;
  p.y = vrel::world::terrainHeight(p.x, p.z) + 1.0f;
  p.yaw = 0.0f;  // yaw 0 looks along -z, back at the gate
  return p;
}

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  Options opts;
  std::string error;
  if (!parseOptions(argc, argv, opts, error)) {
    std::fprintf(stderr, "vrel_server: %s\n%s", error.c_str(), usage().c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  // Whatever this process creates (the account store, its journals) is its
  // owner's alone, also in a data directory that already exists.
  ::umask(077);
  if (opts.dataDir.empty()) opts.dataDir = defaultDataDir();
  if (const char* env = std::getenv("VREL_ACCOUNTS"); opts.accounts.empty() && env && *env)
    opts.accounts = env;
  const bool shared = vrel::server::isPostgresUrl(opts.accounts);
  if (opts.accounts.empty()) opts.accounts = opts.dataDir + "/accounts.db";
  // Without a shared database, tickets pass from the lobby to the game server in
  // memory: the two must then run in this one process.
  if (!shared && opts.lobby != opts.game) {
    std::fprintf(stderr,
                 "vrel_server: a lobby and a game server in separate processes meet in a "
                 "shared database: give --accounts postgresql://...\n%s",
                 usage().c_str());
    return 2;
  }
  if (opts.publicAddress.empty()) opts.publicAddress = opts.bind;

  // The account database holds password hashes: keep the directory to its owner.
  std::error_code ec;
  bool created = std::filesystem::create_directories(opts.dataDir, ec);
  if (ec) {
    std::fprintf(stderr, "vrel_server: cannot create %s: %s\n", opts.dataDir.c_str(),
                 ec.message().c_str());
    return 1;
  }
  if (created)
    std::filesystem::permissions(opts.dataDir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  if (!shared) tightenAccountFiles(opts.accounts);
  if (!opts.ban.empty() || !opts.unban.empty()) return runAdmin(opts);

  // From here on every log line carries its UTC time and a level.
  srv::stampOutput();
  struct StampGuard {
    ~StampGuard() { srv::finishStampedOutput(); }
  } stampGuard;

  // Block the stop signals before any service starts a thread, so that every
  // thread inherits the mask and only sigwait below receives them.
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // never reaches sigwait: take the default back so that SIGINT always stops us.
  std::signal(SIGINT, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);  // not a stop: republishes the game files
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // The props load before the game server's thread starts: the movement step
  // reads PropSet::get() unlocked, so the set must not change once play runs.
  // By default they come from the files clients download, so that a client's
  // checksum agrees with the one announced here.
  {
    const std::string served =
        opts.assetsDir.empty() ? defaultAssetsDir(opts.dataDir) : opts.assetsDir;
    if (opts.propsPath.empty() && std::filesystem::is_regular_file(served + "/props.layout", ec))
      opts.propsPath = served + "/props.layout";
    if (opts.collisionDir.empty()) opts.collisionDir = served + "/collision";
  }
  vrel::world::PropSet& props = vrel::world::PropSet::get();
  props.clear();
  if (!opts.propsPath.empty()) {
    if (!std::filesystem::is_regular_file(opts.propsPath, ec)) {
      std::fprintf(stderr, "vrel_server: cannot read prop layout %s\n", opts.propsPath.c_str());
      return 1;
    }
    const std::vector<std::string> names = vrel::world::PropSet::layoutNames(opts.propsPath);
    if (!names.empty()) props.loadMeshes(opts.collisionDir, &names);
    props.loadLayout(opts.propsPath);
  }
  std::printf("[server] props: %zu placed (checksum %016llx)%s%s\n", props.props().size(),
              static_cast<unsigned long long>(props.checksum()),
              opts.propsPath.empty() ? "" : " from ", opts.propsPath.c_str());

  vrel::server::Tickets tickets;      // lobby issues, game server admits
  vrel::server::ServerStatus status;  // game server reports, lobby's hello shows
  status.gamePort = opts.gamePort;
  status.maxPlayers = opts.maxPlayers;
  status.propsChecksum = props.checksum();
  // With a shared database the lobby shows the totals of every live game server,
  // not this process's own.
  vrel::server::ServerStatus lobbyStatus;
  lobbyStatus.propsChecksum = props.checksum();

  // The game server comes up first so that the lobby hands out its real port.
  vrel::server::GameServer game(tickets, &status);
  vrel::server::Registry registry;
  vrel::server::RegistryLink link(registry, tickets, status);
  if (opts.game) {
    vrel::Endpoint gameBind;
    if (!vrel::resolveIPv4(opts.bind, opts.gamePort, gameBind, &error)) {
      std::fprintf(stderr, "vrel_server: bind address %s: %s\n", opts.bind.c_str(), error.c_str());
      return 1;
    }
    game.setStatsInterval(opts.statsSeconds);
    game.setAi(opts.aiPlayers, opts.aiSkill);
    if (opts.aiPlayers > 0)
      std::printf("[server] AI players: %d, skill %d\n", opts.aiPlayers, opts.aiSkill);
    if (!game.open(opts.gamePort, ntohl(gameBind.addr.sin_addr.s_addr), &error)) {
      std::fprintf(stderr, "vrel_server: game port %u: %s\n", opts.gamePort, error.c_str());
      return 1;
    }
    // Registered before the first tick: tickets are looked up in the database.
    if (shared && (!registry.open(opts.accounts, "game", error) ||
                   !link.start(opts.publicAddress, game.port(), error))) {
      std::fprintf(stderr, "vrel_server: game server registry: %s\n", error.c_str());
      return 1;
    }
    if (!game.start()) {
      std::fprintf(stderr, "vrel_server: game server did not start\n");
      return 1;
    }
    std::printf("[server] game server on UDP port %u\n", game.port());
  }

  vrel::server::LobbyServer lobby(tickets, shared ? lobbyStatus : status);
  if (opts.game) registerGameMetrics(game, tickets, status);
  if (opts.lobby) {
    registerLobbyMetrics(shared ? lobbyStatus : status);
    vrel::server::LobbyConfig lobbyConfig = opts.lobbyConfig;
    lobbyConfig.bind = opts.bind;
    lobbyConfig.port = opts.lobbyPort;
    lobbyConfig.databasePath = opts.accounts;
    lobbyConfig.spawnFor = warpgateSpawn;
    if (!lobby.start(lobbyConfig, error)) {
      std::fprintf(stderr, "vrel_server: %s\n", error.c_str());
      return 1;
    }
  }

  // The asset server always runs, so that clients can start: without --assets it
  // publishes the (at first empty) assets directory beside the server data, and
  // failing to do so is not fatal then. A key from the environment stays out of
  // the process list.
  bool assetsGiven = !opts.assetsDir.empty();
  if (!assetsGiven) {
    opts.assetsDir = defaultAssetsDir(opts.dataDir);
    std::filesystem::create_directories(opts.assetsDir, ec);
  }
  vrel::AssetServer assets;
  if (opts.assets) {
    vrel::AssetServerOptions assetConfig;
    assetConfig.dir = opts.assetsDir;
    assetConfig.bindAddress = opts.bind;
    assetConfig.port = opts.assetPort;
    assetConfig.key = opts.assetKey;
    assetConfig.limits = opts.assetLimits;
    if (const char* key = std::getenv("VREL_ASSET_KEY"); assetConfig.key.empty() && key)
      assetConfig.key = key;
    if (assets.start(assetConfig, error)) {
      std::printf("[server] assets on %s:%u from %s\n", opts.bind.c_str(), unsigned(assets.port()),
                  opts.assetsDir.c_str());
    } else if (assetsGiven) {
      std::fprintf(stderr, "vrel_server: %s\n", error.c_str());
      lobby.stop();
      return 1;
    } else {
      std::printf("[server] no asset server: %s\n", error.c_str());
    }
  }

  // Health and metrics of the lobby and game roles, when asked for.
  Health health(opts, lobby, game);
  srv::HttpServer statusPort;
  if (opts.statusPort != 0 && (opts.lobby || opts.game)) {
    srv::HttpLimits limits;
    limits.maxConnections = 16;
    limits.maxPerAddress = 4;
    limits.headerSeconds = 5.0;
    auto answer = [&health](const srv::HttpRequest& req, srv::HttpResponse& res) {
      res.headers.emplace_back("Cache-Control", "no-store");
      if (req.path == "/health") {
        if (!health.report(res.body)) res.status = 503;
      } else if (req.path == "/metrics") {
        res.contentType = srv::metrics::kContentType;
        res.body = srv::metrics::Metrics::global().render();
      } else {
        res.status = 404;
      }
    };
    if (!statusPort.start("status", opts.bind, opts.statusPort, limits, answer, error)) {
      std::fprintf(stderr, "vrel_server: status port: %s\n", error.c_str());
      assets.stop();
      lobby.stop();
      game.stop();
      link.stop();
      return 1;
    }
    std::printf("[server] status on %s:%u (/health, /metrics)\n", opts.bind.c_str(),
                unsigned(statusPort.port()));
  }

  std::printf("[server] running; data in %s\n", opts.dataDir.c_str());
  int sig = 0;
  while (sigwait(&stopSignals, &sig) == 0 && sig == SIGHUP) assets.requestRescan();
  std::printf("[server] %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");

  // Players in the battle are told, and get a moment to see it, before the game
  // server goes; a second signal ends the wait at once. New joins still get a
  // ticket meanwhile, which the stop then ends like any other.
  if (opts.game && opts.stopGraceSeconds > 0 && game.clientCount() > 0) {
    char notice[96];
    std::snprintf(notice, sizeof notice, "The server is shutting down in %.0f seconds.",
                  std::ceil(opts.stopGraceSeconds));
    game.announce(notice);
    std::printf("[server] told %zu players of the stop\n", game.clientCount());
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(opts.stopGraceSeconds));
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    while (std::chrono::steady_clock::now() < until && game.clientCount() > 0) {
      timespec step{0, 100 * 1000 * 1000};
      if (sigtimedwait(&endSignals, nullptr, &step) > 0) break;
    }
  }

  statusPort.stop();
  srv::metrics::Metrics::global().removeReaders(&game);
  srv::metrics::Metrics::global().removeReaders(shared ? &lobbyStatus : &status);

  assets.stop();
  lobby.stop();
  game.stop();
  link.stop();
  std::printf("[server] stopped\n");
  return 0;
}
