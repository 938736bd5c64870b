#include "log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

namespace vrel::server {
namespace {

constexpr size_t kMaxLineBytes = 8192;  // a longer line is cut into pieces, each stamped
// logLine()'s lines go through the relay too (so that they keep their place among
// the printed ones) with this prefix and a level letter, which the relay takes off.
constexpr char kLevelMark[] = "\x1b[L";
constexpr size_t kLevelMarkBytes = sizeof kLevelMark - 1;

std::mutex g_outMu;  // one line at a time on the real stdout
int g_realOut = -1;  // the original stdout while stamping runs
int g_realErr = -1;  // the original stderr
int g_pipeOut[2] = {-1, -1};
int g_pipeErr[2] = {-1, -1};
std::thread g_relay;

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Warn:
      return "WARN ";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Info:
      break;
  }
  return "INFO ";
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::string stamped(LogLevel level, const char* text, size_t n) {
  if (n > kLevelMarkBytes && std::string_view(text, kLevelMarkBytes) == kLevelMark) {
    const char letter = text[kLevelMarkBytes];
    level = letter == 'W' ? LogLevel::Warn : letter == 'E' ? LogLevel::Error : LogLevel::Info;
    text += kLevelMarkBytes + 1;
    n -= kLevelMarkBytes + 1;
  }
  std::string line = utcTimestamp();
  line += ' ';
  line += levelName(level);
  line += ' ';
  line.append(text, n);
  line += '\n';
  return line;
}

// Copies lines from the two pipes to the real stdout, stamped, until both
// write ends are closed.
void relay() {
  std::string pending[2];
  bool open[2] = {true, true};
  const LogLevel levels[2] = {LogLevel::Info, LogLevel::Error};
  char buf[4096];
  while (open[0] || open[1]) {
    pollfd p[2] = {{open[0] ? g_pipeOut[0] : -1, POLLIN, 0},
                   {open[1] ? g_pipeErr[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
        if (!pending[i].empty()) {
          std::lock_guard<std::mutex> lock(g_outMu);
          writeAll(g_realOut, stamped(levels[i], pending[i].data(), pending[i].size()));
          pending[i].clear();
        }
        continue;
      }
      pending[i].append(buf, size_t(n));
      size_t start = 0;
      for (;;) {
        size_t nl = pending[i].find('\n', start);
        if (nl == std::string::npos) {
          if (pending[i].size() - start < kMaxLineBytes) break;
          nl = start + kMaxLineBytes;  // an endless line: stamp it in pieces
        }
        std::lock_guard<std::mutex> lock(g_outMu);
        writeAll(g_realOut, stamped(levels[i], pending[i].data() + start, nl - start));
        start = nl < pending[i].size() && pending[i][nl] == '\n' ? nl + 1 : nl;
      }
      pending[i].erase(0, start);
    }
  }
}

}  // namespace

std::string utcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const long ms = long(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

void logLine(LogLevel level, const std::string& text) {
  std::fflush(stdout);
  if (g_relay.joinable()) {
    const char letter = level == LogLevel::Warn ? 'W' : level == LogLevel::Error ? 'E' : 'I';
    writeAll(STDOUT_FILENO, kLevelMark + std::string(1, letter) + text + "\n");
    return;
  }
  std::lock_guard<std::mutex> lock(g_outMu);
  writeAll(STDOUT_FILENO, stamped(level, text.data(), text.size()));
}

void logf(LogLevel level, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  logLine(level, buf);
}

bool stampOutput() {
  if (g_relay.joinable()) return true;
  if (::pipe(g_pipeOut) != 0) return false;
  if (::pipe(g_pipeErr) != 0) {
    ::close(g_pipeOut[0]);
    ::close(g_pipeOut[1]);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  g_realOut = ::dup(STDOUT_FILENO);
  g_realErr = ::dup(STDERR_FILENO);
  ::dup2(g_pipeOut[1], STDOUT_FILENO);
  ::dup2(g_pipeErr[1], STDERR_FILENO);
  ::close(g_pipeOut[1]);
  ::close(g_pipeErr[1]);
  // The relay takes no signals: they stay for the thread that waits for them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  g_relay = std::thread(relay);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

void finishStampedOutput() {
  if (!g_relay.joinable()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the originals back closes the pipes' last write ends: the relay
  // drains them and ends.
  ::dup2(g_realOut, STDOUT_FILENO);
  ::dup2(g_realErr, STDERR_FILENO);
  g_relay.join();
  ::close(g_pipeOut[0]);
  ::close(g_pipeErr[0]);
  std::lock_guard<std::mutex> lock(g_outMu);
  ::close(g_realOut);
  ::close(g_realErr);
  g_realOut = g_realErr = -1;
}

}  // namespace vrel::server
