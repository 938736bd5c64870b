// The voice line table and the voice pack a sender is heard with.
#include "voice.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vrel::voice {
namespace {

TEST(Voice, MenuHasSevenCategoriesOfNineUniqueLines) {
  std::set<std::string> codes;
  for (const Category& c : kMenu)
    for (const Line& l : c.lines) {
      // Each line needs a non-empty code and phrase.
      EXPECT_NE(l.code[0], '\0') << c.name;
      EXPECT_NE(l.phrase[0], '\0') << l.code;
      codes.insert(l.code);
    }
  // The set drops repeats, so its size equals 7 × 9 = 63 only when every code is unique.
  EXPECT_EQ(codes.size(), size_t(kCategoryCount * kLinesPerCategory)) << "codes must be unique";
  EXPECT_STREQ(kMenu[0].name, "Basic");
  EXPECT_STREQ(kMenu[6].name, "Taunt");
}

TEST(Voice, GlobalLinesAreHelloAndTheTaunts) {
  struct Case {
    const char* code;
    const char* phrase;
    bool global;
  };
  const Case cases[] = {
      {"wyes", "Affirmative.", false},
      {"whello", "Hello.", true},
      {"wbasundr", "Base under attack, need help!", false},
      {"wincom2", "I'm in command.", false},
      {"wtaunt1", "Is that all you've got?", true},
      {"woops1", "Whoops.", true},
  };
  for (const Case& c : cases) {
    // `findLine` returns the line for a known code and nullptr for unknown or empty codes. Among
    // these cases only hello, the taunt and "woops1" are flagged global.
    const Line* l = findLine(c.code);
    ASSERT_NE(l, nullptr) << c.code;
    EXPECT_STREQ(l->phrase, c.phrase);
    EXPECT_EQ(l->global, c.global) << c.code;
  }
  EXPECT_EQ(findLine("wnothing"), nullptr);
  EXPECT_EQ(findLine(""), nullptr);
}

TEST(Voice, PackComesFromTheNameHash) {
  struct Case {
    const char* name;
    unsigned pack;
    const char* packName;
  };
  const Case cases[] = {
      {"", 1, "male2"},        {"a", 0, "male1"}, {"bob", 4, "male5"}, {"Velocitor", 6, "female2"},
      {"alice", 9, "female5"},
  };
  for (const Case& c : cases) {
    // `packFor` hashes the name to a pack between 0 and 9; the empty name gives pack 1.
    EXPECT_EQ(packFor(c.name), c.pack) << c.name;
    EXPECT_EQ(packName(packFor(c.name)), c.packName) << c.name;
  }
  EXPECT_EQ(packName(7), "female3");
  // `packName` wraps at ten: 17 becomes 7, which is "female3".
  EXPECT_EQ(packName(17), "female3") << "packs wrap at ten";
}

}  // namespace
}  // namespace vrel::voice
