#pragma once
// The server's configuration file: one option per line, named as on the command
// line without the leading dashes ("lobby-port = 27960", or "lobby-port 27960"),
// '#' starts a comment, blank lines are skipped. Values run to the end of the
// line (surrounding blanks trimmed, optional double quotes removed).
#include <string>
#include <utility>
#include <vector>

namespace vrel::server {

constexpr size_t kMaxConfigBytes = 1u << 20;  // larger files are refused unread

struct ConfigEntry {
  std::string name;   // "lobby-port"
  std::string value;  // may be empty ("trusted =")
  int line = 0;       // 1-based, for messages
};

// Parses `text`; false with `error` ("line N: ...") at the first malformed line.
bool parseConfigText(const std::string& text, std::vector<ConfigEntry>& out, std::string& error);
// Reads and parses the file at `path`.
bool readConfigFile(const std::string& path, std::vector<ConfigEntry>& out, std::string& error);

}  // namespace vrel::server
