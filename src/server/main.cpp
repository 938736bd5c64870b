// vrel_server: our lobby, game and asset servers, all three in one process by
// default or any of them alone (--role), so that a community can run several
// lobbies and many game servers on a shared PostgreSQL database and its game files
// behind an HTTP cache. Parses the command line, starts each service, waits for
// SIGINT or SIGTERM and stops the services in reverse order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "assetserver.h"
#include "config.h"
#include "gameserver.h"
#include "hexmap.h"
#include "lobbyserver.h"
#include "pgstore.h"
#include "props.h"
#include "registry.h"
#include "tickets.h"
#include "udp.h"
#include "world.h"

namespace {

struct Options {
  uint16_t lobbyPort = vrel::kDefaultLobbyPort;  // TCP, Cap'n Proto RPC; 0 picks a free port
  uint16_t gamePort = vrel::kDefaultGamePort;    // UDP
  uint16_t assetPort = 27963;                    // TCP, HTTP
  std::string dataDir;       // accounts database; per-user data directory when empty
  std::string assetsDir;     // files served by the asset server
  std::string assetKey;      // asset clients must send it as X-Vrel-Key when set
  std::string propsPath;     // prop layout; empty: the served props.layout when present
  std::string collisionDir;  // collision meshes; empty: "collision" in the served files
  int statsSeconds = 0;      // game server load line every N seconds, 0 = none
  std::string bind = "127.0.0.1";
  bool lobby = true, game = true, assets = true;  // the services this process runs
  std::string publicAddress;  // what clients reach this game server at; --bind when empty
  std::string accounts;       // postgresql:// address or SQLite file; DIR of --data when empty
  bool help = false;
};

const char kUsage[] =
    "usage: vrel_server [options]\n"
    "  --lobby-port N   lobby TCP port (default 27960)\n"
    "  --game-port N    game UDP port (default 27961)\n"
    "  --asset-port N   asset HTTP port (default 27963)\n"
    "  --data DIR       server data directory (default: per-user data directory)\n"
    "  --assets DIR     game files to serve (default: DIR of --data + /assets when\n"
    "                   it holds models, else the default set built next to\n"
    "                   vrel_server or installed with it, else the empty DIR\n"
    "                   of --data + /assets; SIGHUP republishes them)\n"
    "  --asset-key KEY  access key asset clients must send (or VREL_ASSET_KEY)\n"
    "  --props FILE     prop layout the battle collides with (default: props.layout\n"
    "                   of the served game files when present, else no props)\n"
    "  --collision DIR  collision meshes of the props (default: collision/ of the\n"
    "                   served game files)\n"
    "  --bind ADDR      address to listen on (default 127.0.0.1)\n"
    "  --stats N        game server load figures every N seconds (default off)\n"
    "  --role LIST      services to run, any of lobby,game,assets (default all)\n"
    "  --accounts WHERE account database: a postgresql:// address (shared by\n"
    "                   lobbies and game servers on several machines) or an\n"
    "                   SQLite file (default: accounts.db in DIR of --data);\n"
    "                   or VREL_ACCOUNTS. Separate lobby and game processes\n"
    "                   need PostgreSQL.\n"
    "  --public-address HOST  the address this game server's players reach it at,\n"
    "                   recorded in the shared registry (default: --bind)\n"
    "  --help           show this text\n";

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

bool parsePort(const char* text, uint16_t& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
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

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    bool takesValue = arg == "--lobby-port" || arg == "--game-port" || arg == "--asset-port" ||
                      arg == "--data" || arg == "--assets" || arg == "--bind" ||
                      arg == "--asset-key" || arg == "--stats" || arg == "--props" ||
                      arg == "--collision" || arg == "--role" || arg == "--accounts" ||
                      arg == "--public-address";
    if (!takesValue) {
      error = "unknown option: " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      error = "missing value for " + arg;
      return false;
    }
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--lobby-port")
      ok = parsePort(value, o.lobbyPort);
    else if (arg == "--game-port")
      ok = parsePort(value, o.gamePort);
    else if (arg == "--asset-port")
      ok = parsePort(value, o.assetPort);
    else if (arg == "--data")
      o.dataDir = value;
    else if (arg == "--assets")
      o.assetsDir = value;
    else if (arg == "--bind")
      o.bind = value;
    else if (arg == "--asset-key")
      o.assetKey = value;
    else if (arg == "--props")
      o.propsPath = value;
    else if (arg == "--collision")
      o.collisionDir = value;
    else if (arg == "--accounts")
      o.accounts = value;
    else if (arg == "--public-address")
      o.publicAddress = value;
    else if (arg == "--role") {
      if (!parseRoles(value, o)) {
        error = std::string("bad --role (any of lobby,game,assets): ") + value;
        return false;
      }
    } else if (arg == "--stats") {
      char* end = nullptr;
      const long v = std::strtol(value, &end, 10);
      if (end == value || *end != '\0' || v < 0 || v > 3600) {
        error = std::string("bad interval for --stats: ") + value;
        return false;
      }
      o.statsSeconds = static_cast<int>(v);
    }
    if (!ok) {
      error = "bad port for " + arg + ": " + value;
      return false;
    }
  }
  return true;
}

std::string defaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::string(xdg) + "/velocitor/server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::string(home) + "/.local/share/velocitor/server";
  return "server-data";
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
    std::fprintf(stderr, "vrel_server: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (opts.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
                 kUsage);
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
  if (opts.lobby) {
    vrel::server::LobbyConfig lobbyConfig;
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

  std::printf("[server] running; data in %s\n", opts.dataDir.c_str());
  int sig = 0;
  while (sigwait(&stopSignals, &sig) == 0 && sig == SIGHUP) assets.requestRescan();
  std::printf("[server] %s received, stopping\n", sig == SIGINT ? "SIGINT" : "SIGTERM");

  assets.stop();
  lobby.stop();
  game.stop();
  link.stop();
  std::printf("[server] stopped\n");
  return 0;
}
