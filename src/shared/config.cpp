/*
 * Keeps the client's settings as a map from lower-cased key to trimmed value text, filled by load
 * or parse. Typed getters hand back the caller's default rather than failing, and the ranged ones
 * also print one line when they fall back. The saved-login file is written atomically through a
 * temporary file beside it. The program's directory and its installed data directory are found
 * from the running executable.
 */
#include "config.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vrel {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// Empty or all-white-space input gives "".
std::string Config::trim(std::string s) {
  size_t b = 0;
  while (b < s.size() && isSpace(s[b])) b++;
  size_t e = s.size();
  while (e > b && isSpace(s[e - 1])) e--;
  return s.substr(b, e - b);
}

std::string Config::lower(std::string s) {
  return lowerAscii(std::move(s));
}

bool Config::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  parse(text.str());
  return true;
}

// Lines split on '\n' only, and a trailing '\r' is removed by trim. Only the first '=' splits, so
// "Width = 80=0 # x" gives key "width" and value "80=0".
void Config::parse(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // After the last line, pos passes the size, which ends the loop.
    pos = end + 1;
    // A '#' always starts a comment, so it can never be part of a value.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t eq = line.find('=');
    // Lines with no '=', including blank and comment-only ones, are skipped. A repeated key keeps
    // the value from its last line.
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    values_[lower(key)] = trim(line.substr(eq + 1));
  }
}

void Config::set(const std::string& key, const std::string& value) {
  values_[lower(key)] = value;
}

bool Config::has(const std::string& key) const {
  return values_.count(lower(key)) != 0;
}

std::string Config::str(const std::string& key, const std::string& def) const {
  auto it = values_.find(lower(key));
  return it == values_.end() ? def : it->second;
}

int Config::integer(const std::string& key, int def) const {
  auto it = values_.find(lower(key));
  if (it == values_.end()) return def;
  const char* s = it->second.c_str();
  char* end = nullptr;
  // strtol sets errno only on failure, so it is cleared first to keep a stale ERANGE from reading
  // as a new one.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  // end == s means no digits were read. The int bounds matter where long is wider than int.
  if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return def;
  return int(v);
}

float Config::real(const std::string& key, float def) const {
  auto it = values_.find(lower(key));
  if (it == values_.end()) return def;
  const char* s = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(s, &end);
  // Overflow and underflow both count as out of range, as in std::stof.
  if (end == s || errno == ERANGE) return def;
  return v;
}

int Config::integerIn(const std::string& key, int def, int lo, int hi) const {
  auto it = values_.find(lower(key));
  if (it == values_.end()) return def;
  const char* s = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  // A non-number gets the same "outside" message as an out-of-range number; "70000" against
  // 1..65535 gives def.
  if (end != s && errno != ERANGE && v >= lo && v <= hi) return int(v);
  std::printf("[client] config: %s = %s is outside %d..%d; using %d\n", lower(key).c_str(), s, lo,
              hi, def);
  return def;
}

float Config::realIn(const std::string& key, float def, float lo, float hi) const {
  auto it = values_.find(lower(key));
  if (it == values_.end()) return def;
  const char* s = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(s, &end);
  if (end != s && errno != ERANGE && v >= lo && v <= hi) return v;  // NaN fails both
  std::printf("[client] config: %s = %s is outside %g..%g; using %g\n", lower(key).c_str(), s,
              double(lo), double(hi), double(def));
  return def;
}

bool Config::boolean(const std::string& key, bool def) const {
  auto it = values_.find(lower(key));
  if (it == values_.end()) return def;
  std::string v = lower(it->second);
  // Any other text, including an empty value, gives false rather than def.
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace {

// A value the file format would read back differently (a '#' starts a
// comment, line breaks end the line, outer white space is trimmed) is saved
// empty: better to ask for it again than to log in with a mangled password.
std::string storable(const std::string& v) {
  if (v.find_first_of("#\n") != std::string::npos || Config::trim(v) != v) return "";
  return v;
}

}  // namespace

std::string savedLoginText(const std::string& server, const std::string& user,
                           const std::string& pass) {
  return "# Saved by the client after a successful login. Delete this file to forget it.\n"
         "server = " +
         storable(server) + "\nuser = " + storable(user) + "\npass = " + storable(pass) + "\n";
}

bool writeSavedLogin(const std::string& path, const std::string& server, const std::string& user,
                     const std::string& pass) {
  // mkstemp overwrites the trailing X's in tmp with a unique name and opens that file.
  std::string tmp = path + ".XXXXXX";
  // mkstemp creates the file with mode 0600 in the target's directory, so the
  // rename below stays on one file system and is atomic.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  fchmod(fd, S_IRUSR | S_IWUSR);
  std::string text = savedLoginText(server, user, pass);
  size_t done = 0;
  bool ok = true;
  // write may store fewer bytes than asked or be interrupted by a signal, so the loop resumes at
  // done until all text is out.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += size_t(n);
  }
  // The fsync comes before the rename so the name never points at data not yet on disk.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // On any failure the temporary file is removed, and whatever already sat at path is left
  // untouched.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

std::string programDir() {
  std::error_code ec;
  // The link holds the running executable's path; any error gives "".
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "";
  return exe.parent_path().string();
}

std::string installedDataDir(const std::string& programDir) {
  if (programDir.empty()) return "";
  std::error_code ec;
  const std::filesystem::path dir =
      (std::filesystem::path(programDir) / ".." / "share" / "velocitor").lexically_normal();
  // With ec, a missing path or a failed stat reads as no directory instead of throwing.
  return std::filesystem::is_directory(dir, ec) ? dir.string() : "";
}

}  // namespace vrel
