#pragma once
// The client's key = value configuration store and the saved-login file.
//
// One store answers typed look-ups with defaults so that a missing or
// malformed value never stops the program: every caller names its default at
// the place where it reads the key.

#include <map>
#include <string>

namespace vrel {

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

}  // namespace vrel
