// Starts the real client under the test display and checks how it starts and ends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct RunResult {
  int status = -1;     // exit status, or -1 when it did not exit normally in time
  std::string output;  // standard output and standard error together
};

// Runs the client in dir with args, killing it after timeoutS seconds.
RunResult runClient(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    int timeoutS = 60) {
  RunResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::string exe = VREL_BUILD_DIR "/vrel_client";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv = {exe.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
  char buf[4096];
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, size_t(n));
  }
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  return r;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrel_smoke_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(f) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A TCP port nothing listens on: bound once for a free number, then closed.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(ClientGui, StartsWithoutConfig) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  // No config/client.cfg and no login.cfg; the (empty) developer tree keeps
  // the default "auto" synchronisation off the network.
  TempDir dir;
  std::filesystem::create_directories(dir.path / "assets" / "models");
  RunResult r = runClient(dir.path, {"--frames", "3"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] no config at config/client.cfg, using defaults\n"),
            std::string::npos)
      << r.output;
}

TEST(ClientGui, ReadsTheGivenConfig) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  TempDir dir;
  writeFile(dir.path / "cfgdir" / "my.cfg", "width = 640\nheight = 400\nasset_sync = off\n");
  RunResult r = runClient(dir.path, {"cfgdir/my.cfg", "--frames", "2", "--tile", "1/2"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("no config"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("game files"), std::string::npos) << "asset_sync = off stays offline";
}

TEST(ClientGui, UnreachableAssetServerOnFirstRunExitsWithoutABox) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  TempDir dir;
  int port = closedPort();
  writeFile(dir.path / "client.cfg", "asset_port = " + std::to_string(port) +
                                         "\nasset_dir = " + (dir.path / "dl").string() + "\n");
  // An unattended run (--frames) must end by itself instead of waiting on a
  // message box nobody can click.
  RunResult r = runClient(dir.path, {"client.cfg", "--frames", "3"}, 30);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("[client] Cannot download the game files from 127.0.0.1:" +
                          std::to_string(port) + ".\n"),
            std::string::npos)
      << r.output;
}
