// The placed props at start-up: vrel_server loads a layout and its collision
// meshes and announces their checksum in the lobby's hello, and the client loads
// the same files to the same checksum (or announces nothing placed when there is
// no layout).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/lobby.h"
#include "math.h"
#include "props.h"

namespace {

namespace fs = std::filesystem;
using vrel::Vec3;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vrel_propsload_XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A closed box of 12 triangles, w x h x d metres, standing on the origin, in the
// binary collision format: "VCOL", version 1, triangle count, then the vertices
// as little-endian float32 (this machine's order).
void writeBoxCol(const fs::path& path, float w, float h, float d) {
  const Vec3 c[8] = {{0, 0, 0}, {w, 0, 0}, {w, 0, d}, {0, 0, d},
                     {0, h, 0}, {w, h, 0}, {w, h, d}, {0, h, d}};
  const int quads[6][4] = {{0, 1, 2, 3}, {4, 7, 6, 5}, {0, 4, 5, 1},
                           {1, 5, 6, 2}, {2, 6, 7, 3}, {3, 7, 4, 0}};
  std::vector<float> v;
  for (const auto& q : quads) {
    for (int i : {q[0], q[1], q[2], q[0], q[2], q[3]}) {
      v.push_back(c[i].x);
      v.push_back(c[i].y);
      v.push_back(c[i].z);
    }
  }
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  const uint32_t header[2] = {1, static_cast<uint32_t>(v.size() / 9)};
  out.write("VCOL", 4);
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// Game files as the asset server publishes them: a layout placing two props of
// one mesh, and that mesh in collision/.
void writeGameFiles(const fs::path& dir) {
  writeBoxCol(dir / "collision" / "Hut.col", 6.0f, 3.0f, 9.5f);
  writeText(dir / "props.layout",
            "# two huts\n"
            "prop Hut 120.5 4 -300 90 tag=door\n"
            "prop hut 140 4.25 -310 12.5 tex=wall:wall2\n");
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // stdout and stderr together
};

Child spawn(const std::string& exe, const std::vector<std::string>& args,
            const fs::path& cwd = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Appends the child's output to text until pattern matches, the output ends or
// the timeout passes.
bool readUntil(int fd, const std::regex& pattern, std::string& text, std::smatch& m,
               int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!std::regex_search(text, m, pattern)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::regex_search(text, m, pattern);
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Everything the child writes until it closes its output (or the timeout passes).
std::string readAll(int fd, int timeoutMs) {
  std::string text;
  std::smatch m;
  readUntil(fd, std::regex("(?!)"), text, m, timeoutMs);
  return text;
}

// Exit status, or -1 when the child had to be killed after the timeout.
int waitExit(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// What a client computes from the same files.
uint64_t clientChecksum(const fs::path& assetsDir, const fs::path& layout, size_t* placed) {
  vrel::world::PropSet set;
  *placed = set.load(assetsDir.string(), layout.string());
  return set.checksum();
}

struct Announced {
  bool ok = false;
  std::string log;
  uint64_t checksum = 0;  // from the Connected event of a real lobby client
};

// Starts vrel_server on free loopback ports with args added, reads its props
// line, asks its lobby for the checksum and stops it again.
Announced announcedBy(const fs::path& dir, std::vector<std::string> args) {
  Announced a;
  const std::vector<std::string> base = {"--bind",       "127.0.0.1", "--lobby-port", "0",
                                         "--game-port",  "0",         "--asset-port", "0",
                                         "--data",       (dir / "data").string()};
  args.insert(args.begin(), base.begin(), base.end());
  Child ch = spawn(std::string(VREL_BUILD_DIR) + "/vrel_server", args);
  if (ch.pid <= 0) return a;
  std::smatch m;
  bool listening =
      readUntil(ch.out, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"), a.log, m, 15000);
  if (listening) {
    const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));
    vrel::LobbyClient lobby;
    lobby.connect("127.0.0.1", port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::optional<vrel::LobbyEvent> ev;
    while (!ev && std::chrono::steady_clock::now() < deadline) {
      ev = lobby.poll();
      if (!ev) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ev && ev->kind == vrel::LobbyEvent::Connected && ev->ok) {
      a.ok = true;
      a.checksum = ev->server.propsChecksum;
    } else {
      a.log += "\n(no Connected event: " + (ev ? ev->message : std::string("timeout")) + ")";
    }
  }
  kill(ch.pid, SIGTERM);
  if (waitExit(ch.pid, 10000) != 0) a.ok = false;
  std::smatch none;
  readUntil(ch.out, std::regex("\\[server\\] stopped"), a.log, none, 2000);
  close(ch.out);
  return a;
}

TEST(PropsLoad, ServerAnnouncesTheChecksumOfTheServedLayout) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path served = dir.path / "served";
  writeGameFiles(served);
  size_t placed = 0;
  const uint64_t expect = clientChecksum(served, served / "props.layout", &placed);
  ASSERT_EQ(placed, 2u) << "the test's own files must place both props";
  ASSERT_NE(expect, 0u);

  Announced a = announcedBy(dir.path, {"--assets", served.string()});
  ASSERT_TRUE(a.ok) << a.log;
  EXPECT_EQ(a.checksum, expect) << a.log;
  EXPECT_NE(a.log.find("[server] props: 2 placed (checksum " + hex16(expect) + ")"),
            std::string::npos)
      << a.log;
}

TEST(PropsLoad, ExplicitLayoutAndCollisionDirectory) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path files = dir.path / "elsewhere";
  writeGameFiles(files);
  size_t placed = 0;
  const uint64_t expect = clientChecksum(files, files / "props.layout", &placed);
  ASSERT_EQ(placed, 2u);

  // The served directory has neither layout nor meshes; the options point at them.
  fs::create_directories(dir.path / "served");
  Announced a = announcedBy(dir.path, {"--assets", (dir.path / "served").string(), "--props",
                                       (files / "props.layout").string(), "--collision",
                                       (files / "collision").string()});
  ASSERT_TRUE(a.ok) << a.log;
  EXPECT_EQ(a.checksum, expect) << a.log;
}

TEST(PropsLoad, NoLayoutAnnouncesZero) {
  struct Case {
    const char* what;
    bool writeLayout;    // a layout naming a mesh that is not there
    bool writeMeshOnly;  // meshes but no layout
  };
  const Case cases[] = {
      {"nothing served", false, false},
      {"meshes without a layout", false, true},
      {"a layout whose mesh is missing", true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path served = dir.path / "served";
    fs::create_directories(served);
    if (c.writeMeshOnly) writeBoxCol(served / "collision" / "hut.col", 4, 4, 4);
    if (c.writeLayout) writeText(served / "props.layout", "prop missing 1 2 3 0\n");
    Announced a = announcedBy(dir.path, {"--assets", served.string()});
    ASSERT_TRUE(a.ok) << c.what << "\n" << a.log;
    EXPECT_EQ(a.checksum, 0u) << c.what;
    EXPECT_NE(a.log.find("[server] props: 0 placed (checksum 0000000000000000)"),
              std::string::npos)
        << c.what << "\n" << a.log;
  }
}

TEST(PropsLoad, MissingExplicitLayoutStopsTheServer) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  Child ch = spawn(std::string(VREL_BUILD_DIR) + "/vrel_server",
                   {"--lobby-port", "0", "--game-port", "0", "--asset-port", "0", "--data",
                    (dir.path / "data").string(), "--props", (dir.path / "nope.layout").string()});
  ASSERT_GT(ch.pid, 0);
  std::string log;
  std::smatch m;
  readUntil(ch.out, std::regex("cannot read prop layout"), log, m, 10000);
  close(ch.out);
  EXPECT_EQ(waitExit(ch.pid, 10000), 1) << log;
  EXPECT_NE(log.find("cannot read prop layout"), std::string::npos) << log;
}

// The client's start-up loads the same files to the same checksum and says so;
// with nothing placed it prints no props line.
TEST(PropsLoadGui, ClientLogsThePlacedProps) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A developer tree (assets/models present) keeps the client off the network.
  fs::create_directories(dir.path / "assets" / "models");
  writeText(dir.path / "client.cfg", "width = 320\nheight = 200\nasset_sync = off\nanisotropy = 1\n");
  const std::string exe = std::string(VREL_BUILD_DIR) + "/vrel_client";

  {
    Child ch = spawn(exe, {"client.cfg", "--frames", "2"}, dir.path);
    ASSERT_GT(ch.pid, 0);
    std::string log = readAll(ch.out, 60000);
    close(ch.out);
    EXPECT_EQ(waitExit(ch.pid, 10000), 0) << log;
    EXPECT_EQ(log.find("[client] props:"), std::string::npos) << "nothing placed: " << log;
  }

  writeBoxCol(dir.path / "assets" / "collision" / "Hut.col", 6.0f, 3.0f, 9.5f);
  writeText(dir.path / "data" / "props.layout", "prop Hut 120.5 4 -300 90 tag=door\n");
  size_t placed = 0;
  const uint64_t expect =
      clientChecksum(dir.path / "assets", dir.path / "data" / "props.layout", &placed);
  ASSERT_EQ(placed, 1u);
  {
    Child ch = spawn(exe, {"client.cfg", "--frames", "2"}, dir.path);
    ASSERT_GT(ch.pid, 0);
    std::string log = readAll(ch.out, 60000);
    close(ch.out);
    EXPECT_EQ(waitExit(ch.pid, 10000), 0) << log;
    EXPECT_NE(log.find("[client] props: 1 placed (checksum " + hex16(expect) + ")\n"),
              std::string::npos)
        << log;
  }
}

}  // namespace
