// What several test programs need alike: a scratch directory, whole files, a
// loopback port nobody listens on, and one of our programs run as a child with a
// hard time limit. Header-only, so each test program stays a single source.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vrel::test {

// A fresh directory under the system's temporary directory, removed with all it
// holds when the object goes. When it cannot be made, the test fails and `path`
// stays empty.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vrel_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (mkdtemp(tmpl.data()))
      path = tmpl;
    else
      ADD_FAILURE() << "cannot create a directory like " << tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

// Writes `content` as the whole file, creating missing parent directories; false
// when the file could not be written.
inline bool writeFile(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to 127.0.0.1 on a port the
// system picked, which goes to `port`; -1 on failure. Close-on-exec, so children
// started by the test do not inherit it.
inline int bindLoopback(int type, uint16_t& port) {
  port = 0;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port nothing listens on: bound once for a free number, then closed.
// 0 when no socket could be bound.
inline uint16_t freePort(int type = SOCK_STREAM) {
  uint16_t port = 0;
  int fd = bindLoopback(type, port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Free loopback ports for our whole server: its lobby, game and asset server.
struct ServerPorts {
  uint16_t lobby = freePort(SOCK_STREAM);
  uint16_t game = freePort(SOCK_DGRAM);
  uint16_t asset = freePort(SOCK_STREAM);

  bool ok() const { return lobby != 0 && game != 0 && asset != 0; }
  // vrel_server's arguments for these ports on 127.0.0.1, keeping its accounts
  // in `data` and publishing the game files in `published`.
  std::vector<std::string> serverArgs(const std::filesystem::path& data,
                                      const std::filesystem::path& published) const {
    return {"--bind",       "127.0.0.1",           "--lobby-port", std::to_string(lobby),
            "--game-port",  std::to_string(game),  "--asset-port", std::to_string(asset),
            "--data",       data.string(),         "--assets",     published.string()};
  }
};

// One program running as a child, its standard output and error read together
// through one pipe. Whatever happens in the test, the child is killed and reaped
// and the pipe closed when the object goes.
class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `exe` with `args` in `dir` (empty: the current directory), with this
  // process's environment where `env` ("NAME=value" each) replaces or adds.
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::filesystem::path& dir = {}, const std::vector<std::string>& env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Everything the child needs is prepared before fork: only async-signal-safe
    // calls happen in between fork and exec.
    std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
        size_t eq = x.find('=');
        return entry.substr(0, entry.find('=')) == std::string_view(x).substr(0, eq);
      });
      if (!replaced) envp.push_back(*e);
    }
    for (const std::string& x : env) envp.push_back(const_cast<char*>(x.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);  // dup2 clears close-on-exec on the copies
      ::dup2(fds[1], 2);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    out_ = fds[0];
  }
  ~Child() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // Everything the child has written so far (as far as it has been read).
  const std::string& output() const { return output_; }

  // Reads output until `done(output())` holds, the output ends or `timeoutMs`
  // passes; whether `done` held.
  bool readUntil(const std::function<bool(const std::string&)>& done, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (done(output_)) return true;
      int left = msUntil(deadline);
      if (left <= 0 || !readSome(left)) return done(output_);
    }
  }
  bool readUntil(const std::string& text, int timeoutMs) {
    return readUntil([&](const std::string& s) { return s.find(text) != std::string::npos; },
                     timeoutMs);
  }

  // Exit status after waiting at most `timeoutMs`, reading the output meanwhile;
  // -1 when the child had to be killed or ended by a signal.
  int wait(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running()) {
      int left = msUntil(deadline);
      if (left <= 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        done_ = true;
        status_ = -1;
        break;
      }
      // Short slices: the child may end without closing the pipe (a grandchild
      // can hold it), so its exit is checked in between.
      if (!readSome(std::min(left, 50))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever it wrote before ending is in the pipe already.
    while (readSome(0)) {
    }
    return status_;
  }

 private:
  static int msUntil(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  }
  bool running() {
    if (pid_ <= 0 || done_) return false;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) != pid_) return true;
    done_ = true;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return false;
  }
  // Waits up to `timeoutMs` for output and appends what came; false when nothing
  // came or the output has ended.
  bool readSome(int timeoutMs) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string output_;
};

// For a client that takes its pictures and exits: a screen is whole after a few
// frames (a battle also waits for its first 30 snapshots), and the usual 90
// cost a software renderer most of a run.
inline constexpr const char* kFewShotFrames = "VREL_SHOT_FRAMES=12";

struct ProcessResult {
  int status = -1;     // exit status, or -1 when it did not exit normally in time
  std::string output;  // standard output and standard error together
};

// Runs `exe` with `args` in `dir` to its end, killing it after `timeoutMs`;
// `env` as for Child.
inline ProcessResult runProcess(const std::string& exe, const std::vector<std::string>& args,
                                const std::filesystem::path& dir, int timeoutMs,
                                const std::vector<std::string>& env = {}) {
  Child child(exe, args, dir, env);
  ProcessResult r;
  if (!child.started()) return r;
  r.status = child.wait(timeoutMs);
  r.output = child.output();
  return r;
}

// One HTTP/1.1 GET to 127.0.0.1:`port` on a connection of its own, for tests that
// look at response headers; the whole response (status line, headers, body),
// empty when nothing could be exchanged. `headers` are extra "Name: value\r\n" lines.
inline std::string rawHttpGet(uint16_t port, const std::string& path,
                              const std::string& headers = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{10, 0};  // never hang a test on a silent server
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    headers + "\r\n";
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether a TCP server accepts connections on 127.0.0.1:`port` now.
inline bool tcpAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A TCP connection to 127.0.0.1:`port` from the loopback address `source`
// ("127.0.0.2" plays a second machine), reads time out after `timeoutSeconds`.
// The descriptor, or -1 when the connection failed.
inline int connectFrom(const char* source, uint16_t port, int timeoutSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vrel::test
