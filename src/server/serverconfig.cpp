/*
 * Turns configuration text into name/value entries, one per non-blank line. readConfigFile loads
 * the whole file in 4096-byte blocks and refuses it once it passes kMaxConfigBytes. It then hands
 * the text to parseConfigText and puts the path in front of any error. parseConfigText cuts each
 * line at an unquoted '#', splits the name from the value at the first '=', blank or tab, drops a
 * leading "--" and unquotes the value. It stops at the first name holding anything but lowercase
 * letters, digits or '-', and entries parsed before that stay appended to out.
 */
#include "serverconfig.h"

#include <fstream>
#include <sstream>

namespace vrel::server {
namespace {

// An all-blank string gives ""; otherwise e >= b, so the result is never empty.
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

bool parseConfigText(const std::string& text, std::vector<ConfigEntry>& out, std::string& error) {
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    // A '#' starts a comment unless inside quotes.
    bool quoted = false;
    size_t cut = raw.size();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '"') quoted = !quoted;
      if (raw[i] == '#' && !quoted) {
        cut = i;
        break;
      }
    }
    const std::string line = trim(raw.substr(0, cut));
    if (line.empty()) continue;
    // For "lobby-port = 27960", sep is the blank, the trimmed rest is "= 27960", and the '=' is
    // dropped below. For a bare name, sep is npos and the value is empty.
    const size_t sep = line.find_first_of("= \t");
    ConfigEntry e;
    e.line = number;
    e.name = trim(line.substr(0, sep));
    // rfind at position 0 is a prefix test, so "--lobby-port" is stored as "lobby-port".
    if (e.name.rfind("--", 0) == 0) e.name = e.name.substr(2);
    std::string value = sep == std::string::npos ? "" : trim(line.substr(sep));
    if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    e.value = value;
    if (!validName(e.name)) {
      error = "line " + std::to_string(number) + ": not an option name: " + e.name;
      return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

bool readConfigFile(const std::string& path, std::vector<ConfigEntry>& out, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read " + path;
    return false;
  }
  std::string text;
  char buf[4096];
  // The gcount test lets the last short block through, since read fails on it even though it
  // returned bytes.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, size_t(f.gcount()));
    if (text.size() > kMaxConfigBytes) {
      error = path + " is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
      return false;
    }
  }
  if (!parseConfigText(text, out, error)) {
    error = path + " " + error;
    return false;
  }
  return true;
}

}  // namespace vrel::server
