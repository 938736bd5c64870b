#pragma once
// The client's key = value configuration store and the saved-login file.
//
// One store answers typed look-ups with defaults so that a missing or
// malformed value never stops the program: every caller names its default at
// the place where it reads the key.

#include <map>
#include <string>

namespace vrel {

// A configuration key whose value must lie in a sensible range, with its default.
struct IntRange {
  const char* key;
  int def, lo, hi;
};
struct RealRange {
  const char* key;
  float def, lo, hi;
};

// The client's ranged keys: beyond these a value can only break the game (a NaN
// sensitivity turns every command's heading into NaN, a field of view of 180
// degrees has no projection, a port above 65535 wraps to another one).
inline constexpr IntRange kCfgWidth{"width", 1600, 64, 16384};
inline constexpr IntRange kCfgHeight{"height", 900, 64, 16384};
inline constexpr IntRange kCfgAssetPort{"asset_port", 27963, 1, 65535};
// Anisotropic texture filtering, samples at most; 1 turns it off (a software
// renderer spends most of a frame on it).
inline constexpr IntRange kCfgAnisotropy{"anisotropy", 8, 1, 16};
inline constexpr RealRange kCfgGamma{"gamma", 1.4f, 0.5f, 4.0f};
inline constexpr RealRange kCfgMouseSensitivity{"mouse_sensitivity", 0.0022f, 1e-5f, 0.1f};
inline constexpr RealRange kCfgFov{"fov", 100.0f, 30.0f, 160.0f};         // horizontal, degrees
inline constexpr RealRange kCfgInterpMs{"interp_ms", 0.0f, -1e6f, 1e6f};  // then clamped to 40-300

class Config {
 public:
  // Merges the file into the store (later keys replace earlier ones). False
  // only when the file cannot be opened; the store is then unchanged.
  bool load(const std::string& path);
  // Merges text in the file format (the same rules as load).
  void parse(const std::string& text);

  // Stores value under the lower-cased key, replacing any earlier value.
  void set(const std::string& key, const std::string& value);

  // The stored value, or def when absent; a present empty value is "".
  std::string str(const std::string& key, const std::string& def) const;
  // Base-10 integer prefix ("900abc" is 900); def when absent, no digits, or
  // outside 32-bit int.
  int integer(const std::string& key, int def) const;
  // Decimal/exponent float, "inf" and "nan" spellings included; def when
  // absent, unreadable or outside float range.
  float real(const std::string& key, float def) const;
  // def when absent; otherwise true exactly for 1/true/yes/on in any case.
  bool boolean(const std::string& key, bool def) const;

  // Look-ups for values with a sensible range: a present value that is not a
  // number in [lo, hi] (NaN and infinities included) gives def, and one line
  // "[client] config: <key> = <value> is outside <lo>..<hi>; using <def>" says so.
  int integerIn(const std::string& key, int def, int lo, int hi) const;
  float realIn(const std::string& key, float def, float lo, float hi) const;
  int integerIn(const IntRange& r) const { return integerIn(r.key, r.def, r.lo, r.hi); }
  float realIn(const RealRange& r) const { return realIn(r.key, r.def, r.lo, r.hi); }

  bool has(const std::string& key) const;
  size_t size() const { return values_.size(); }

  // Strips space, tab, CR, LF, vertical tab and form feed at both ends.
  static std::string trim(std::string s);
  // Lower-cases the ASCII letters A-Z only.
  static std::string lower(std::string s);

 private:
  std::map<std::string, std::string> values_;
};

// The saved-login file's exact text (four lines). A value that would not
// read back unchanged (it holds '#' or a line break, or starts or ends with
// white space) is written empty.
std::string savedLoginText(const std::string& server, const std::string& user,
                           const std::string& pass);

// Writes the saved-login file: readable by the owner only, written to a
// temporary file beside it and renamed into place, so other users never see
// the password and a crash never leaves half a file. False when it could not
// be written (callers carry on silently).
bool writeSavedLogin(const std::string& path, const std::string& server, const std::string& user,
                     const std::string& pass);

// The directory holding the running program (through /proc/self/exe), or ""
// when the system does not say.
std::string programDir();

// An installed program finds what it reads in share/velocitor beside its bin/
// directory: "<programDir>/../share/velocitor" (normalised) when that directory
// exists, else "" (a program run from a build or source tree).
std::string installedDataDir(const std::string& programDir);

}  // namespace vrel
