// vrel_bot: a headless player for load and end-to-end tests. It logs in through
// the lobby exactly as the client does (the same LobbyClient: connect, sign-up or
// login, faction, join), then plays through the same GameNet with scripted or
// wandering input, one command every 32 ms, for a given time, and ends with one
// parseable line of its prediction statistics:
//
//   [bot] result user=NAME joined=1 seconds=S ticks=T snapshots=N corrections=C
//         max_correction=M own_max_correction=M2 teleports=K ping_ms=P remotes_max=R
//         deaths=D relay_lost=L relay_forwarded=F
//
// (on one line). Exit status: 0 played, 1 the lobby or game connection failed,
// 2 bad command line, 3 joined but no snapshot ever arrived.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmdline.h"
#include "net/gamenet.h"
#include "net/lobby.h"
#include "noise.h"
#include "props.h"
#include "protocol.h"
#include "net/recording.h"
#include "relay.h"
#include "sim.h"
#include "udp.h"

namespace {

using namespace vrel;

constexpr double kTick = 0.032;     // one simulation tick, as in the client
constexpr int kMaxTicksPerStep = 8;  // ticks beyond this are dropped, not carried over
constexpr float kPi = 3.14159265f;

enum class InputMode { Wander, Still, Circle, Aside };

struct BotOptions {
  std::string server = kDefaultServer;  // lobby "host:port"
  std::string user;
  std::string pass;
  world::Faction faction = world::VoredIziva;
  double seconds = 30.0;
  uint32_t seed = 1;
  InputMode mode = InputMode::Wander;
  bool fire = false;              // hold the trigger now and then
  bool lossy = false;             // play through a lossy, delaying relay
  double lobbyTimeout = 60.0;     // seconds for each lobby step
  bool quiet = false;             // only the result line
  std::string record;             // a recording of the game connection, when not empty
};

const char kUsage[] =
    "usage: vrel_bot --user NAME --pass PASS [options]\n"
    "  --server HOST:PORT  lobby address (default 127.0.0.1:27960)\n"
    "  --user NAME         account name (created when it does not exist)\n"
    "  --pass PASS         account password (8-72 characters)\n"
    "  --faction F         1, 2, 3 or a faction word (be, ds, cop; default 1)\n"
    "  --seconds S         time to play after joining (default 30)\n"
    "  --seed N            seed of the wandering input (default 1)\n"
    "  --input MODE        wander (default), still, circle or aside (steps to the\n"
    "                      right of the spawn point for 1.5 s, then stands)\n"
    "  --fire              fire the selected weapon now and then\n"
    "  --lossy             play through a relay on 127.0.0.1 that loses 5 % of the\n"
    "                      datagrams each way in bursts of 1-3 and delays each by\n"
    "                      40-80 ms\n"
    "  --lobby-timeout S   give up on a lobby step after S seconds (default 60)\n"
    "  --record FILE       record the game connection into FILE (a .vrec)\n"
    "  --quiet             print only the result line\n"
    "  --help              show this text\n";

// The lobby's answer when its password hashing is saturated.
const char kBusy[] = "Server is busy, try again in a moment.";

std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

bool parseNumber(const char* text, double lo, double hi, double& out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

// Empty string: parsed; otherwise the error text.
std::string parseOptions(int argc, char** argv, BotOptions& o, bool& help) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    if (arg == "--fire") {
      o.fire = true;
      continue;
    }
    if (arg == "--lossy") {
      o.lossy = true;
      continue;
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (i + 1 >= argc) return "unknown option or missing value: " + arg;
    std::string value = argv[++i];
    double num = 0;
    if (arg == "--server") {
      o.server = value;
    } else if (arg == "--user") {
      o.user = value;
    } else if (arg == "--pass") {
      o.pass = value;
    } else if (arg == "--faction") {
      if (value == "1" || value == "2" || value == "3")
        o.faction = world::Faction(value[0] - '0');
      else
        o.faction = world::Faction(parseFaction(value));
    } else if (arg == "--seconds") {
      if (!parseNumber(value.c_str(), 0, 86400, num)) return "bad --seconds: " + value;
      o.seconds = num;
    } else if (arg == "--seed") {
      if (!parseNumber(value.c_str(), 0, 4294967295.0, num)) return "bad --seed: " + value;
      o.seed = static_cast<uint32_t>(num);
    } else if (arg == "--lobby-timeout") {
      if (!parseNumber(value.c_str(), 0.1, 3600, num)) return "bad --lobby-timeout: " + value;
      o.lobbyTimeout = num;
    } else if (arg == "--record") {
      o.record = value;
    } else if (arg == "--input") {
      if (value == "wander") o.mode = InputMode::Wander;
      else if (value == "still") o.mode = InputMode::Still;
      else if (value == "circle") o.mode = InputMode::Circle;
      else if (value == "aside") o.mode = InputMode::Aside;
      else return "bad --input: " + value;
    } else {
      return "unknown option: " + arg;
    }
  }
  if (o.user.empty() || o.pass.empty()) return "--user and --pass are required";
  return "";
}

// host and port of "host:port"; the lobby's default port when none is given.
bool splitServer(const std::string& text, std::string& host, uint16_t& port) {
  size_t colon = text.rfind(':');
  host = text.substr(0, colon);
  port = kDefaultLobbyPort;
  if (colon == std::string::npos) return !host.empty();
  char* end = nullptr;
  long v = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || v < 1 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return !host.empty();
}


// Waits for the next lobby event; nothing when the time runs out or a stop signal came.
std::optional<LobbyEvent> nextEvent(LobbyClient& lobby, double timeout) {
  double until = nowSeconds() + timeout;
  while (!g_stop && nowSeconds() < until) {
    if (std::optional<LobbyEvent> ev = lobby.poll()) return ev;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Waits for the event of `kind`; the worker answers every job in call order, so an
// event of another kind is an earlier job's and is only logged.
std::optional<LobbyEvent> waitFor(LobbyClient& lobby, LobbyEvent::Kind kind, const BotOptions& o) {
  for (;;) {
    std::optional<LobbyEvent> ev = nextEvent(lobby, o.lobbyTimeout);
    if (!ev) return std::nullopt;
    if (!o.quiet)
      std::printf("[bot] %s: lobby event %d ok=%d %s\n", o.user.c_str(), int(ev->kind),
                  ev->ok ? 1 : 0, ev->message.c_str());
    if (ev->kind == kind) return ev;
  }
}

// Connect, sign up (an existing account makes this fail harmlessly), log in, choose
// the faction unless the account is locked to one, join. The join result, or
// nothing with `error` set.
std::optional<JoinInfo> enterBattle(LobbyClient& lobby, const BotOptions& o, const std::string& host,
                                    uint16_t port, std::string& error) {
  lobby.connect(host, port);
  std::optional<LobbyEvent> ev = waitFor(lobby, LobbyEvent::Connected, o);
  if (!ev || !ev->ok) {
    error = ev ? ev->message : "no answer from the lobby";
    return std::nullopt;
  }
  // Many bots starting together can fill the server's hashing queue; it then
  // answers busy and the step is simply tried again a moment later.
  const double until = nowSeconds() + o.lobbyTimeout;
  for (;;) {
    lobby.signup(o.user, o.pass);
    ev = waitFor(lobby, LobbyEvent::Signup, o);
    if (!ev || ev->message != kBusy || nowSeconds() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + o.seed % 500));
  }
  for (;;) {
    lobby.login(o.user, o.pass);
    ev = waitFor(lobby, LobbyEvent::Login, o);
    if (!ev || ev->message != kBusy || nowSeconds() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + o.seed % 500));
  }
  if (!ev || !ev->ok) {
    error = ev ? ev->message : "no answer to the login";
    return std::nullopt;
  }
  if (!ev->profile.locked) {
    lobby.chooseFaction(o.faction);
    ev = waitFor(lobby, LobbyEvent::Choose, o);
    if (!ev || !ev->ok) {
      error = ev ? ev->message : "no answer to the faction choice";
      return std::nullopt;
    }
  }
  lobby.join();
  ev = waitFor(lobby, LobbyEvent::Join, o);
  if (!ev || !ev->ok) {
    error = ev ? ev->message : "no answer to the join";
    return std::nullopt;
  }
  return ev->join;
}

constexpr uint32_t kAsideTicks = 47;  // 1.5 s of strafing for --input aside

// The input of one tick. Wandering walks legs of 96 ticks (about 3 s), each with a
// heading, strafe, jet and trigger drawn from integer hashes of the leg number and
// the seed, so a run is repeatable.
sim::Cmd makeCmd(const BotOptions& o, uint32_t tick, float& circleYaw) {
  sim::Cmd c;
  if (o.mode == InputMode::Still) return c;
  if (o.mode == InputMode::Aside) {
    // Out of the way of whoever enters at the same spawn point, still facing
    // where they will look.
    c.yaw = circleYaw;
    if (tick < kAsideTicks) c.moveX = 127;
    return c;
  }
  if (o.mode == InputMode::Circle) {
    circleYaw = std::remainder(circleYaw + 0.03f, 2.0f * kPi);
    c.yaw = circleYaw;
    c.moveZ = 127;
    return c;
  }
  const int32_t leg = static_cast<int32_t>(tick / 96);
  const uint32_t inLeg = tick % 96;
  auto h = [&](int32_t k) { return noise::hash(leg, k, o.seed); };
  c.yaw = noise::unit(h(0)) * kPi;
  c.pitch = noise::unit(h(1)) * 0.3f;
  c.moveZ = (h(2) & 3) != 0 ? 127 : 0;
  c.moveX = static_cast<int8_t>(static_cast<int>(h(3) % 3) * 127 - 127);
  if ((h(4) & 7) == 0 && inLeg < 40) c.buttons |= sim::BtnJet;
  if ((h(5) & 15) == 0 && inLeg == 0) c.buttons |= sim::BtnJump;
  if (o.fire && (h(6) & 3) == 0 && inLeg >= 20 && inLeg < 60) c.buttons |= sim::BtnFire1;
  return c;
}

struct Stats {
  uint32_t ticks = 0;
  uint32_t corrections = 0;   // snapshots that moved the predicted position by over 1 mm
  float ownMaxCorrection = 0;  // the largest of those, teleports and deaths excepted
  size_t remotesMax = 0;
  uint32_t deaths = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  BotOptions o;
  bool help = false;
  std::string error = parseOptions(argc, argv, o, help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "vrel_bot: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  std::string host;
  uint16_t port = 0;
  if (!splitServer(o.server, host, port)) {
    std::fprintf(stderr, "vrel_bot: bad --server: %s\n", o.server.c_str());
    return 2;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  bot::LossyRelay relay;  // started only with --lossy
  auto result = [&](bool joined, const GameNet* net, const Stats& st, double played) {
    std::printf(
        "[bot] result user=%s joined=%d seconds=%.1f ticks=%u snapshots=%u corrections=%u "
        "max_correction=%.3f own_max_correction=%.3f teleports=%u ping_ms=%.1f remotes_max=%zu "
        "deaths=%u relay_lost=%llu relay_forwarded=%llu\n",
        o.user.c_str(), joined ? 1 : 0, played, st.ticks, net ? net->snapshots() : 0u,
        st.corrections, net ? net->maxCorrection() : 0.0f, st.ownMaxCorrection,
        net ? net->teleports() : 0u, net ? net->pingMs() : 0.0f, st.remotesMax, st.deaths,
        static_cast<unsigned long long>(relay.lost()),
        static_cast<unsigned long long>(relay.forwarded()));
  };

  Stats st;
  // Kept open while playing, as the client keeps its lobby connection.
  LobbyClient lobby;
  std::optional<JoinInfo> j = enterBattle(lobby, o, host, port, error);
  if (!j) {
    std::fprintf(stderr, "vrel_bot: %s: %s\n", o.user.c_str(), g_stop ? "stopped" : error.c_str());
    result(false, nullptr, st, 0);
    return 1;
  }
  const JoinInfo join = *j;
  if (!o.quiet)
    std::printf("[bot] %s: joined as player %u, game port %u\n", o.user.c_str(), join.playerId,
                join.udpPort);

  // Through the relay, the game connection goes to the relay's port on loopback.
  std::string gameHost = host;
  JoinInfo via = join;
  if (o.lossy) {
    Endpoint gameServer;
    if (!resolveIPv4(host, join.udpPort, gameServer) ||
        !relay.start(gameServer, bot::LinkProfile{}, o.seed)) {
      std::fprintf(stderr, "vrel_bot: %s: could not start the relay\n", o.user.c_str());
      result(false, nullptr, st, 0);
      return 1;
    }
    gameHost = "127.0.0.1";
    via.udpPort = relay.port();
  }

  GameNet net;
  if (!net.start(gameHost, via)) {
    std::fprintf(stderr, "vrel_bot: %s: could not open the game connection\n", o.user.c_str());
    result(false, nullptr, st, 0);
    return 1;
  }

  // The recording gives the connection one time per pass of the loop, so that a
  // playback hands it the same times.
  rec::Recorder recorder;
  if (!o.record.empty()) {
    rec::Header h;
    h.startedUnix = static_cast<int64_t>(std::time(nullptr));
    h.propsChecksum = world::PropSet::get().checksum();
    h.playerId = join.playerId;
    h.faction = static_cast<uint8_t>(o.faction);
    h.udpPort = via.udpPort;
    h.spawn = join.spawn;
    h.spawnYaw = join.spawnYaw;
    h.interpDelay = g_interpDelay;
    h.interpAuto = g_interpAuto;
    h.blastPrediction = std::getenv("VREL_NO_BLAST_PREDICTION") == nullptr;
    std::string err;
    if (!recorder.open(o.record, h, rec::kDefaultMaxBytes, err)) {
      std::fprintf(stderr, "vrel_bot: %s\n", err.c_str());
      result(false, nullptr, st, 0);
      return 1;
    }
    net.setClock([&recorder] { return recorder.time(); });
    net.setTap(&recorder);
  }

  std::vector<GameNet::Remote> remotes;
  float circleYaw = join.spawnYaw;
  const double start = nowSeconds();
  double next = start;
  double now = start;
  bool wasDead = false;
  while (!g_stop && now - start < o.seconds) {
    if (recorder.isOpen()) recorder.beginFrame(now);
    int ran = 0;
    while (now >= next && ran < kMaxTicksPerStep) {
      if (net.dead()) net.requestSpawn(0xFFFF);
      net.tick(makeCmd(o, st.ticks, circleYaw));
      ++st.ticks;
      ++ran;
      next += kTick;
    }
    if (ran == kMaxTicksPerStep && now >= next) next = now + kTick;  // drop the backlog

    // Compare the prediction before and after the snapshots: reconciliation moves
    // the predicted body only when the server disagreed.
    const Vec3 before = net.predicted().pos;
    const uint32_t snapsBefore = net.snapshots();
    const bool playingBefore = !net.dead() && !net.inPod();
    const uint32_t teleportsBefore = net.teleports();
    net.poll();
    if (net.snapshots() != snapsBefore && playingBefore && !net.dead() && !net.inPod() &&
        net.teleports() == teleportsBefore) {
      const Vec3 d = net.predicted().pos - before;
      const float dist = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      if (dist > 0.001f) {
        ++st.corrections;
        if (dist > st.ownMaxCorrection) st.ownMaxCorrection = dist;
      }
    }
    if (net.dead() && !wasDead) ++st.deaths;
    wasDead = net.dead();
    net.remotes(remotes);
    if (remotes.size() > st.remotesMax) {
      st.remotesMax = remotes.size();
      if (!o.quiet)
        std::printf("[bot] %s: sees %zu other players\n", o.user.c_str(), st.remotesMax);
    }

    if (recorder.isOpen()) {
      recorder.endFrame(rec::View{});
      const std::string notice = recorder.takeNotice();
      if (!notice.empty()) std::printf("[bot] %s: %s\n", o.user.c_str(), notice.c_str());
    }
    next += net.takePhaseShift();
    now = nowSeconds();
    if (next > now)
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(next - now, kTick)));
    now = nowSeconds();
  }
  recorder.close();
  result(true, &net, st, now - start);
  return net.snapshots() > 0 ? 0 : 3;
}
