// Starts the real client under the test display and checks how it starts and ends.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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

TEST(ClientGui, StartsWithoutConfig) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  TempDir dir;  // an empty working directory: no config/client.cfg, no login.cfg
  // A developer tree of game files keeps the start-up sync off the network.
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
  std::filesystem::create_directories(dir.path / "cfgdir");
  std::filesystem::create_directories(dir.path / "assets" / "models");
  FILE* f = std::fopen((dir.path / "cfgdir" / "my.cfg").c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("width = 640\nheight = 400\n", f);
  std::fclose(f);
  RunResult r = runClient(dir.path, {"cfgdir/my.cfg", "--frames", "2", "--tile", "1/2"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("no config"), std::string::npos) << r.output;
}
