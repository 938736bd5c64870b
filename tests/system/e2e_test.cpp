// The whole road on one machine: our real server (lobby, game and asset server) on
// free loopback ports with a fresh data directory, four bots playing in its battle,
// and the real client logging in by itself, joining, playing and taking pictures
// under the test display: the world, another player's figure, a disc's burst.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vrel_e2e_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One of our programs running in the background, its standard output and error
// going to a log file. Killed when the test lets go of it, whatever happened.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args, const fs::path& log,
        const fs::path& dir, const std::vector<std::string>& env = {})
      : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
      if (chdir(dir.c_str()) != 0) _exit(126);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (pid_ <= 0 || done_) return false;
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      done_ = true;
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      return false;
    }
    return true;
  }
  // Exit status after waiting at most `seconds`; -1 when it had to be killed or
  // ended by a signal.
  int wait(double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (running() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      done_ = true;
      status_ = -1;
    }
    return status_;
  }
  void signal(int sig) {
    if (running()) kill(pid_, sig);
  }
  std::string output() const { return readFile(log_); }
  // Waits until the output contains `text` or the child ends; true when found.
  bool waitForOutput(const std::string& text, double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (output().find(text) != std::string::npos) return true;
      if (!running() || Clock::now() >= until) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

// A port that was free a moment ago on 127.0.0.1 (the kernel's choice for port 0).
uint16_t freePort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The "key=value" field of a bot's result line, or -1.
double resultField(const std::string& out, const std::string& key) {
  size_t line = out.rfind("[bot] result ");
  if (line == std::string::npos) return -1;
  std::string rest = out.substr(line, out.find('\n', line) - line);
  std::smatch m;
  if (!std::regex_search(rest, m, std::regex(" " + key + "=([0-9.]+)"))) return -1;
  return std::atof(m[1].str().c_str());
}

// Largest count in the client's "other players in view" lines.
int maxPlayersSeen(const std::string& out) {
  int best = -1;
  std::regex re("\\[client\\] other players in view: ([0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it)
    best = std::max(best, std::atoi((*it)[1].str().c_str()));
  return best;
}

struct Picture {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  // Mean colour of the rows [y0, y1).
  std::array<double, 3> mean(int y0, int y1) const {
    std::array<double, 3> m{0, 0, 0};
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) m[c] += rgb[(size_t(y) * w + x) * 3 + c];
    double n = double(y1 - y0) * w;
    for (double& v : m) v /= n;
    return m;
  }
};

// A lit or shaded face of a player figure in the colours of his faction (red,
// blue, gold); neither the sky nor the ground passes.
bool looksLikeTeam(int faction, int r, int g, int b) {
  switch (faction) {
    case 1: return r > g + 40 && r > b + 40;
    case 2: return b > r + 40 && b > g + 20;
    case 3: return r > b + 60 && g > b + 30;
    default: return false;
  }
}

bool loadPicture(const fs::path& p, Picture& pic) {
  int n = 0;
  unsigned char* data = stbi_load(p.c_str(), &pic.w, &pic.h, &n, 3);
  if (!data) return false;
  pic.rgb.assign(data, data + size_t(pic.w) * pic.h * 3);
  stbi_image_free(data);
  return pic.w > 0 && pic.h > 0;
}

}  // namespace

TEST(EndToEndGui, PlayAndScreenshot) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  const std::string build = VREL_BUILD_DIR;
  ASSERT_TRUE(fs::exists(build + "/vrel_bot")) << "build the vrel_bot target first";

  TempDir tmp;
  fs::create_directories(tmp.path / "data");
  fs::create_directories(tmp.path / "published");
  fs::create_directories(tmp.path / "play");
  const uint16_t lobbyPort = freePort(SOCK_STREAM);
  const uint16_t gamePort = freePort(SOCK_DGRAM);
  const uint16_t assetPort = freePort(SOCK_STREAM);
  ASSERT_TRUE(lobbyPort && gamePort && assetPort);

  Child server(build + "/vrel_server",
               {"--bind", "127.0.0.1", "--lobby-port", std::to_string(lobbyPort), "--game-port",
                std::to_string(gamePort), "--asset-port", std::to_string(assetPort), "--data",
                (tmp.path / "data").string(), "--assets", (tmp.path / "published").string()},
               tmp.path / "server.log", tmp.path);
  auto until = Clock::now() + std::chrono::seconds(300);
  while (!vrel::test::tcpAccepts(lobbyPort) && server.running() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(vrel::test::tcpAccepts(lobbyPort)) << "the lobby never accepted:\n" << server.output();

  const std::string addr = "127.0.0.1:" + std::to_string(lobbyPort);
  std::vector<std::unique_ptr<Child>> bots;
  // The first bot stands where its pod lands, next to the client's landing spot;
  // the others wander off.
  for (int i = 0; i < 4; ++i) {
    std::string user = "e2ebot" + std::to_string(i + 1);
    bots.push_back(std::make_unique<Child>(
        build + "/vrel_bot",
        std::vector<std::string>{"--server", addr, "--user", user, "--pass", "bot password " + user,
                                 "--faction", std::to_string(i % 3 + 1), "--seconds", "1800",
                                 "--seed", std::to_string(i + 1), "--input",
                                 i == 0 ? "aside" : "wander"},
        tmp.path / (user + ".log"), tmp.path));
  }
  for (auto& bot : bots)
    ASSERT_TRUE(bot->waitForOutput("joined as player", 300)) << bot->output();

  // The client downloads the game files from our asset server (an empty set here)
  // into its own directory, away from any developer tree.
  {
    std::ofstream cfg(tmp.path / "play" / "client.cfg");
    cfg << "width = 480\nheight = 300\nvsync = false\n"
        << "asset_port = " << assetPort << "\n"
        << "asset_dir = " << (tmp.path / "play" / "gamefiles").string() << "\n";
  }
  // Four pictures without the interface: the view as the player lands, the
  // nearest other player faced, the ground a few metres ahead, and the same
  // ground just after a disc was fired at it.
  const fs::path shot = tmp.path / "play" / "shot.png";
  const fs::path shotOf[] = {tmp.path / "play" / "shot-hud.png",
                             tmp.path / "play" / "shot-remote.png",
                             tmp.path / "play" / "shot-aim.png",
                             tmp.path / "play" / "shot-disc.png"};
  Child client(build + "/vrel_client",
               {(tmp.path / "play" / "client.cfg").string(), "--server", addr, "--auto",
                "e2eplayer", "player password", "be", "--shot", shot.string()},
               tmp.path / "client.log", tmp.path / "play",
               {"VREL_REMOTES_LOG=1", "VREL_NOUI=1", "VREL_TEST_SCREEN=hud,remote,aim,disc",
                vrel::test::kFewShotFrames});
  // Generous: under a busy machine the software rasteriser only takes longer.
  int clientStatus = client.wait(1200);
  std::string out = client.output();

  for (auto& bot : bots) bot->signal(SIGTERM);
  std::vector<std::string> botOut;
  std::vector<int> botStatus;
  for (auto& bot : bots) {
    botStatus.push_back(bot->wait(120));
    botOut.push_back(bot->output());
  }
  server.signal(SIGTERM);
  int serverStatus = server.wait(120);
  std::string serverOut = server.output();

  EXPECT_EQ(clientStatus, 0) << out;
  for (const fs::path& p : shotOf)
    EXPECT_NE(out.find("[client] screenshot " + p.string() + ": saved\n"), std::string::npos)
        << out;
  EXPECT_NE(out.find("max prediction error 0.000 m\n"), std::string::npos) << out;
  EXPECT_GE(maxPlayersSeen(out), 4) << "the client should have seen the four bots:\n" << out;

  Picture pic;
  ASSERT_TRUE(loadPicture(shotOf[0], pic)) << "no readable screenshot at " << shotOf[0];
  // First-person view at the spawn, looking level: sky above, ground below.
  auto top = pic.mean(0, pic.h / 5);
  auto bottom = pic.mean(pic.h * 4 / 5, pic.h);
  double diff = std::fabs(top[0] - bottom[0]) + std::fabs(top[1] - bottom[1]) +
                std::fabs(top[2] - bottom[2]);
  EXPECT_GT(diff, 30.0) << "sky and ground look alike";
  size_t differing = 0;
  for (size_t i = 3; i < pic.rgb.size(); i += 3)
    if (pic.rgb[i] != pic.rgb[0] || pic.rgb[i + 1] != pic.rgb[1] || pic.rgb[i + 2] != pic.rgb[2])
      ++differing;
  EXPECT_GT(differing, pic.rgb.size() / 3 / 4) << "the picture is nearly one colour";

  // The nearest other player faced: his box figure in his team's colour fills
  // the middle of the picture.
  std::smatch faced;
  ASSERT_TRUE(std::regex_search(
      out, faced, std::regex("test screen remote: player [0-9]+ of faction ([1-3]), ([0-9.]+) m")))
      << out;
  const int faction = std::atoi(faced[1].str().c_str());
  Picture remote;
  ASSERT_TRUE(loadPicture(shotOf[1], remote)) << shotOf[1];
  int teamPixels = 0, patchPixels = 0;
  for (int y = remote.h / 2 - 2; y <= remote.h / 2 + 2; ++y)
    for (int x = remote.w / 2 - 2; x <= remote.w / 2 + 2; ++x) {
      const unsigned char* c = &remote.rgb[(size_t(y) * remote.w + x) * 3];
      patchPixels++;
      if (looksLikeTeam(faction, c[0], c[1], c[2])) teamPixels++;
    }
  EXPECT_GE(teamPixels * 10, patchPixels * 6)
      << "no figure of faction " << faction << " in the middle of " << shotOf[1] << " ("
      << faced[2] << " m away)";

  // The disc's burst: the same view as just before the shot, but lit up in the
  // middle of the picture.
  EXPECT_NE(out.find("test screen disc: burst "), std::string::npos) << out;
  Picture aim, disc;
  ASSERT_TRUE(loadPicture(shotOf[2], aim)) << shotOf[2];
  ASSERT_TRUE(loadPicture(shotOf[3], disc)) << shotOf[3];
  ASSERT_TRUE(aim.w == disc.w && aim.h == disc.h);
  int brighter = 0;
  for (int y = disc.h / 4; y < disc.h * 3 / 4; ++y)
    for (int x = disc.w / 4; x < disc.w * 3 / 4; ++x) {
      const size_t k = (size_t(y) * disc.w + x) * 3;
      int gain = 0;
      for (int c = 0; c < 3; ++c) gain += int(disc.rgb[k + c]) - int(aim.rgb[k + c]);
      if (gain > 90) brighter++;
    }
  EXPECT_GT(brighter, 150) << brighter << " brighter pixels: no burst in " << shotOf[3] << " against " << shotOf[2];

  for (size_t i = 0; i < bots.size(); ++i) {
    EXPECT_EQ(botStatus[i], 0) << botOut[i];
    EXPECT_EQ(resultField(botOut[i], "joined"), 1) << botOut[i];
    EXPECT_GT(resultField(botOut[i], "snapshots"), 30) << botOut[i];
    // Each bot saw at least the three other bots.
    EXPECT_GE(resultField(botOut[i], "remotes_max"), 3) << botOut[i];
    EXPECT_EQ(resultField(botOut[i], "max_correction"), 0) << botOut[i];
  }

  EXPECT_EQ(serverStatus, 0) << serverOut;
  EXPECT_NE(serverOut.find("[server] join e2eplayer"), std::string::npos) << serverOut;
  EXPECT_NE(serverOut.find("[server] stopped"), std::string::npos) << serverOut;
}

// The bot alone against our server: no display needed, so it also runs in the
// sanitizer build.
TEST(VrelBot, PlaysAndStopsOnSigterm) {
  const std::string build = VREL_BUILD_DIR;
  ASSERT_TRUE(fs::exists(build + "/vrel_bot")) << "build the vrel_bot target first";
  TempDir tmp;
  const uint16_t lobbyPort = freePort(SOCK_STREAM);
  const uint16_t gamePort = freePort(SOCK_DGRAM);
  const uint16_t assetPort = freePort(SOCK_STREAM);
  ASSERT_TRUE(lobbyPort && gamePort && assetPort);
  Child server(build + "/vrel_server",
               {"--lobby-port", std::to_string(lobbyPort), "--game-port", std::to_string(gamePort),
                "--asset-port", std::to_string(assetPort), "--data", (tmp.path / "data").string()},
               tmp.path / "server.log", tmp.path);
  auto until = Clock::now() + std::chrono::seconds(300);
  while (!vrel::test::tcpAccepts(lobbyPort) && server.running() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(vrel::test::tcpAccepts(lobbyPort)) << "the lobby never accepted:\n" << server.output();

  const std::string addr = "127.0.0.1:" + std::to_string(lobbyPort);
  // One bot plays its time out; the other is stopped early by a signal and still
  // reports. The second run of the first account logs in to the existing account.
  Child timed(build + "/vrel_bot",
              {"--server", addr, "--user", "timed", "--pass", "timed password", "--faction", "ds",
               "--seconds", "3", "--input", "circle"},
              tmp.path / "timed.log", tmp.path);
  Child stopped(build + "/vrel_bot",
                {"--server", addr, "--user", "stopped", "--pass", "stopped password", "--seconds",
                 "600", "--fire", "--quiet"},
                tmp.path / "stopped.log", tmp.path);
  EXPECT_EQ(timed.wait(600), 0) << timed.output();
  Child again(build + "/vrel_bot",
              {"--server", addr, "--user", "timed", "--pass", "timed password", "--seconds", "1"},
              tmp.path / "again.log", tmp.path);
  EXPECT_EQ(again.wait(600), 0) << again.output();
  stopped.signal(SIGTERM);
  EXPECT_EQ(stopped.wait(120), 0) << stopped.output();

  const std::string t = timed.output();
  EXPECT_EQ(resultField(t, "joined"), 1) << t;
  EXPECT_GE(resultField(t, "seconds"), 3) << t;
  EXPECT_GT(resultField(t, "ticks"), 80) << t;
  EXPECT_GT(resultField(t, "snapshots"), 30) << t;
  EXPECT_EQ(resultField(t, "max_correction"), 0) << t;
  EXPECT_NE(again.output().find("That username is already taken."), std::string::npos)
      << again.output();
  EXPECT_EQ(resultField(again.output(), "joined"), 1) << again.output();
  EXPECT_EQ(resultField(stopped.output(), "joined"), 1) << stopped.output();
  EXPECT_EQ(stopped.output().find("lobby event"), std::string::npos) << "--quiet still talked";

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(120), 0) << server.output();
}

TEST(VrelBot, RefusesBadCommandLinesAndUnreachableLobbies) {
  const std::string bot = std::string(VREL_BUILD_DIR) + "/vrel_bot";
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--user", "someone"}, 2},                                    // no password
      {{"--user", "a", "--pass", "b", "--seconds", "x"}, 2},          // not a number
      {{"--user", "a", "--pass", "b", "--input", "dance"}, 2},        // unknown input
      {{"--user", "a", "--pass", "b", "--server", "host:99999"}, 2},  // port out of range
      {{"--user", "a", "--pass", "b", "--bogus", "1"}, 2},
      {{"--help"}, 0},
      // Nothing listens there: the lobby step fails and the bot says so.
      {{"--user", "a", "--pass", "b", "--server",
        "127.0.0.1:" + std::to_string(freePort(SOCK_STREAM))},
       1},
  };
  for (const Case& c : cases) {
    Child child(bot, c.args, tmp.path / "bot.log", tmp.path);
    EXPECT_EQ(child.wait(300), c.status) << child.output();
  }
}
