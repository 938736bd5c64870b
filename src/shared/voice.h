#pragma once
// The canned voice lines: seven categories of nine lines, each with a short code that
// travels in chat ("~" + code), the phrase shown with it, and whether everyone hears
// it. The client's menu and the game server read the same table; the voice pack a
// sender is heard with is derived from the sender's name so it is the same everywhere.
#include <cstddef>
#include <string>
#include <string_view>

namespace vrel::voice {

struct Line {
  const char* code;    // clip name suffix and chat code, e.g. "wyes"
  const char* phrase;  // text shown with the line
  bool global;         // heard by every faction, not only the team
};

struct Category {
  const char* name;
  Line lines[9];
};

inline constexpr int kCategoryCount = 7;
inline constexpr int kLinesPerCategory = 9;
inline constexpr int kPackCount = 10;

extern const Category kMenu[kCategoryCount];

// The line with this code, or nullptr when no line has it.
const Line* findLine(std::string_view code);

// FNV-1a 32-bit hash of the name's bytes, modulo 10.
unsigned packFor(const std::string& name);
// "male1".."male5" for packs 0-4, "female1".."female5" for 5-9 (pack taken modulo 10).
std::string packName(unsigned pack);

}  // namespace vrel::voice
