/*
 * Tests the key/value configuration store. Text is parsed into lower-case keys, and typed look-ups
 * read a value or fall back to the caller's default. The look-ups cover strings, integers, reals
 * and booleans, plus ranged variants that print one line to stdout when they reject a value.
 * Further tests cover set, merging several files with load, the trim and lower helpers, and the
 * saved-login writer. The writer's output must read back through the same parser.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testutil.h"

using vrel::Config;

namespace {

// Builds a fresh store for each case, so no key from an earlier case can leak into a later one.
Config parsed(const std::string& text) {
  Config c;
  c.parse(text);
  return c;
}

using vrel::test::readFile;
using vrel::test::TempDir;

}  // namespace

// The table pins the line grammar. Keys are trimmed and lower-cased. The value is everything after
// the first '=' and before any '#', trimmed of whitespace including \r, \v and \f. A repeated key
// keeps the later line. A line without '=' or with an empty key stores nothing, and a last line
// with no newline still counts.
TEST(Config, ParsesLinesIntoLowerCaseKeys) {
  struct Case {
    const char* text;
    const char* key;
    const char* expected;  // nullptr: key absent
  };
  // "a=b=c" shows that only the first '=' splits the line; "val#ue" shows that '#' cuts a value
  // even with no space before it.
  const Case cases[] = {
      {"Width = 1280\n", "width", "1280"},
      {"width=1280\n", "WIDTH", "1280"},
      {"width = 1280   # window width\n", "width", "1280"},
      {"server = a=b=c\n", "server", "a=b=c"},
      {"name = Mixed Case\r\n", "name", "Mixed Case"},
      {"gamma = 1.0\ngamma = 2.0\n", "gamma", "2.0"},
      {"empty =\n", "empty", ""},
      {"  \t key \v= \f value \t\n", "key", "value"},
      {"# whole line comment = 1\n", "# whole line comment", nullptr},
      {"novalue\n", "novalue", nullptr},
      {" = orphan\n", "", nullptr},
      {"key = val#ue\n", "key", "val"},
      {"last = no newline", "last", "no newline"},
  };
  for (const Case& c : cases) {
    Config cfg = parsed(c.text);
    // Absent cases check has rather than str, because a default passed to str could not tell a
    // missing key from a stored empty value such as the "empty =" case.
    if (c.expected)
      EXPECT_EQ(cfg.str(c.key, "<absent>"), c.expected) << "text: " << c.text;
    else
      EXPECT_FALSE(cfg.has(c.key)) << "text: " << c.text;
  }
}

// Expects a leading integer prefix to be read: leading spaces and a sign are allowed and trailing
// junk is ignored, so "900abc" gives 900. No digits, or a value outside 32-bit int, gives the
// default -1; 2147483647 is accepted and 2147483648 is not.
TEST(Config, IntegerLookUps) {
  struct Case {
    const char* value;
    int expected;
  };
  const Case cases[] = {
      {"900", 900},
      {"900abc", 900},
      {"  -42", -42},
      {"+7", 7},
      {"abc", -1},
      {"", -1},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"-2147483649", -1},
      {"99999999999999999999999", -1},
  };
  for (const Case& c : cases) {
    // An empty value still stores the key, so the "" case tests the no-digits path; the
    // missing-key path is checked separately below.
    Config cfg = parsed(std::string("n = ") + c.value + "\n");
    EXPECT_EQ(cfg.integer("n", -1), c.expected) << "value: '" << c.value << "'";
  }
  EXPECT_EQ(Config().integer("missing", 5), 5);
}

// Reals follow the same prefix rule as integers. "1e39" is beyond float range and yields the
// default, yet spelled-out inf, -Infinity and nan are accepted as non-finite results. Overflow and
// literal infinity therefore take different paths.
TEST(Config, RealLookUps) {
  struct Case {
    const char* value;
    float expected;
  };
  const Case cases[] = {
      {"1.5", 1.5f}, {"2e3", 2000.0f}, {"0.25xyz", 0.25f}, {"x", -1.0f},
      {"", -1.0f},   {"1e39", -1.0f},  {"-1e39", -1.0f},
  };
  for (const Case& c : cases) {
    Config cfg = parsed(std::string("r = ") + c.value + "\n");
    EXPECT_EQ(cfg.real("r", -1.0f), c.expected) << "value: '" << c.value << "'";
  }
  EXPECT_TRUE(std::isinf(parsed("r = inf\n").real("r", 0)));
  EXPECT_TRUE(std::isinf(parsed("r = -Infinity\n").real("r", 0)));
  EXPECT_TRUE(std::isnan(parsed("r = nan\n").real("r", 0)));
  EXPECT_EQ(Config().real("missing", 0.5f), 0.5f);
}

// Values outside their sensible range keep the default and say so in one line;
// good values and absent keys pass silently.
TEST(Config, RangedLookUpsKeepTheDefaultForAbsurdValues) {
  struct Case {
    const char* line;
    float expected;
    bool logged;
  };
  const Case reals[] = {
      {"mouse_sensitivity = nan", vrel::kCfgMouseSensitivity.def, true},
      {"mouse_sensitivity = inf", vrel::kCfgMouseSensitivity.def, true},
      {"mouse_sensitivity = 0.003", 0.003f, false},
      {"fov = 0", vrel::kCfgFov.def, true},
      {"fov = 180", vrel::kCfgFov.def, true},
      {"fov = 90", 90.0f, false},
      {"gamma = nan", vrel::kCfgGamma.def, true},
      {"gamma = 2.2", 2.2f, false},
      {"interp_ms = nan", vrel::kCfgInterpMs.def, true},
      {"interp_ms = 500", 500.0f, false},
      {"unrelated = 1", vrel::kCfgFov.def, false},
  };
  // Each case picks its range by matching the line's key prefix. The "unrelated" line matches none
  // and is read against kCfgFov, whose key is then absent, so the default returns with no log.
  const vrel::RealRange* keys[] = {&vrel::kCfgMouseSensitivity, &vrel::kCfgFov, &vrel::kCfgGamma,
                                   &vrel::kCfgInterpMs};
  for (const Case& c : reals) {
    const std::string line = c.line;
    const vrel::RealRange* r = &vrel::kCfgFov;
    for (const vrel::RealRange* k : keys)
      if (line.rfind(k->key, 0) == 0) r = k;
    Config cfg = parsed(line + "\n");
    // Capture starts after parsing, so only output from realIn is counted: exactly one line,
    // starting with the tag, the key and " = ".
    testing::internal::CaptureStdout();
    const float v = cfg.realIn(*r);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v, c.expected) << line;
    if (c.logged) {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << line << ": " << out;
      EXPECT_EQ(out.rfind(std::string("[client] config: ") + r->key + " = ", 0), 0u) << out;
    } else {
      EXPECT_TRUE(out.empty()) << line << ": " << out;
    }
  }
  struct IntCase {
    const char* line;
    int expected;
    bool logged;
  };
  // For integers a non-numeric value such as "x" logs too, like 0 and -1 below the lower bound 1;
  // only an absent key stays silent.
  const IntCase ints[] = {
      {"asset_port = 70000", vrel::kCfgAssetPort.def, true},
      {"asset_port = 0", vrel::kCfgAssetPort.def, true},
      {"asset_port = -1", vrel::kCfgAssetPort.def, true},
      {"asset_port = x", vrel::kCfgAssetPort.def, true},
      {"asset_port = 4464", 4464, false},
  };
  for (const IntCase& c : ints) {
    Config cfg = parsed(std::string(c.line) + "\n");
    testing::internal::CaptureStdout();
    const int v = cfg.integerIn(vrel::kCfgAssetPort);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(v, c.expected) << c.line;
    EXPECT_EQ(out.empty(), !c.logged) << c.line << ": " << out;
  }
  testing::internal::CaptureStdout();
  // Pins the whole message: raw value, inclusive range and the default used. 70000 is above 65535,
  // so 27963 is returned.
  parsed("asset_port = 70000\n").integerIn(vrel::kCfgAssetPort);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[client] config: asset_port = 70000 is outside 1..65535; using 27963\n");
}

// Only 1, true, yes and on (case ignored) read as true. Any other present value, including "2" and
// empty, reads false whatever the default is; the default applies only when the key is absent.
TEST(Config, BooleanLookUps) {
  struct Case {
    const char* value;
    bool def;
    bool expected;
  };
  const Case cases[] = {
      {"1", false, true}, {"true", false, true}, {"YES", false, true}, {"On", false, true},
      {"2", true, false}, {"", true, false},     {"no", true, false},  {"off", true, false},
  };
  for (const Case& c : cases) {
    Config cfg = parsed(std::string("b = ") + c.value + "\n");
    EXPECT_EQ(cfg.boolean("b", c.def), c.expected) << "value: '" << c.value << "'";
  }
  EXPECT_TRUE(Config().boolean("missing", true));
}

TEST(Config, SetLowerCasesKeyAndReplaces) {
  // set lower-cases its key, so "ASSETS" replaces the parsed "assets" entry instead of adding a
  // second one.
  Config cfg = parsed("Assets = old\n");
  cfg.set("ASSETS", "new");
  EXPECT_EQ(cfg.str("assets", ""), "new");
  EXPECT_EQ(cfg.size(), 1u);
}

// Files merge in load order. The later file's WIDTH overrides width case-insensitively, and height
// from the first file survives. A missing file returns false and leaves the two keys untouched.
TEST(Config, LoadMergesFilesAndReportsMissingOnes) {
  TempDir dir("vrel_cfg");
  std::string a = (dir.path / "a.cfg").string(), b = (dir.path / "b.cfg").string();
  std::ofstream(a) << "width = 800\nheight = 600\n";
  std::ofstream(b) << "WIDTH = 1024\n";
  Config cfg;
  ASSERT_TRUE(cfg.load(a));
  ASSERT_TRUE(cfg.load(b));
  EXPECT_EQ(cfg.integer("width", 0), 1024);
  EXPECT_EQ(cfg.integer("height", 0), 600);
  EXPECT_FALSE(cfg.load((dir.path / "missing.cfg").string()));
  EXPECT_EQ(cfg.size(), 2u);
}

TEST(Config, TrimAndLower) {
  // trim strips space, \t, \r, \v, \f and \n from both ends. lower changes ASCII letters only and
  // passes the UTF-8 bytes \xC3\x84 through unchanged.
  EXPECT_EQ(Config::trim(" \t\r\v\fa b\r\n"), "a b");
  EXPECT_EQ(Config::trim("   "), "");
  EXPECT_EQ(Config::lower("Key.Forward_\xC3\x84"), "key.forward_\xC3\x84");
}

TEST(SavedLogin, WritesExactTextOwnerOnly) {
  TempDir dir("vrel_cfg");
  std::string path = (dir.path / "login.cfg").string();
  std::ofstream(path) << "a much longer old content that must not survive the rewrite\n";
  // The longer old content checks that the file is replaced as a whole, not overwritten in place.
  // The '=' inside the password must survive, since only the first '=' on a line splits it.
  ASSERT_TRUE(vrel::writeSavedLogin(path, "10.0.0.1:27960", "pilot", "pass=word"));
  EXPECT_EQ(readFile(path),
            "# Saved by the client after a successful login. Delete this file to forget it.\n"
            "server = 10.0.0.1:27960\n"
            "user = pilot\n"
            "pass = pass=word\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the password file must be private to its owner";
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
  // It reads back with the same store.
  Config saved;
  // The written text must load through Config like any other config file.
  ASSERT_TRUE(saved.load(path));
  EXPECT_EQ(saved.str("user", ""), "pilot");
}

// savedLoginText blanks any password the parser could not return unchanged. A '#' would start a
// comment, leading or trailing whitespace would be trimmed, and a newline would split the line.
// Inner spaces survive.
TEST(SavedLogin, ValuesThatWouldNotReadBackAreLeftEmpty) {
  struct Case {
    const char* pass;
    const char* line;
  };
  const Case cases[] = {{"has#hash", "pass = \n"},     {" padded", "pass = \n"},
                        {"two\nlines", "pass = \n"},   {"tab\t", "pass = \n"},
                        {"in ner", "pass = in ner\n"}, {"", "pass = \n"}};
  for (const Case& c : cases) {
    std::string text = vrel::savedLoginText("h:1", "u", c.pass);
    EXPECT_NE(text.find(std::string("\nuser = u\n") + c.line), std::string::npos) << text;
    Config back;
    back.parse(text);
    // substr(7, len - 8) drops the 7 characters of "pass = " and the final newline; "pass = in
    // ner\n" has 14 characters and gives "in ner".
    EXPECT_EQ(back.str("pass", "?"), std::string(c.line).substr(7, std::strlen(c.line) - 8));
  }
}

TEST(SavedLogin, UnwritableDirectoryFailsQuietly) {
  // A directory that does not exist makes the write return false.
  EXPECT_FALSE(vrel::writeSavedLogin("/nonexistent-dir/login.cfg", "s", "u", "p"));
}
