// The server's configuration file syntax.
#include "serverconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace srv = vrel::server;

// The text covers whole-line comments, blank lines, "name = value", a space-separated "name value"
// after leading spaces with a trailing comment, a leading "--name=value", a quoted value whose '#'
// stays in the value, and an empty value before a CRLF ending. The expected line numbers count
// from 1 and include the comment and blank lines.
TEST(ServerConfig, ReadsNamesAndValuesInTheirForms) {
  std::vector<srv::ConfigEntry> got;
  std::string error;
  ASSERT_TRUE(
      srv::parseConfigText("# comment\n"
                           "\n"
                           "lobby-port = 27960\n"
                           "  bind 0.0.0.0   # trailing comment\n"
                           "--stats=5\n"
                           "asset-key = \"a # in quotes\"\n"
                           "trusted =\r\n",
                           got, error))
      << error;
  struct Want {
    const char* name;
    const char* value;
    int line;
  } want[] = {{"lobby-port", "27960", 3},
              {"bind", "0.0.0.0", 4},
              {"stats", "5", 5},
              {"asset-key", "a # in quotes", 6},
              {"trusted", "", 7}};
  // Checked with ASSERT so the loop below never indexes past the end of want.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
    EXPECT_EQ(got[i].line, want[i].line) << i;
  }
}

TEST(ServerConfig, RefusesMalformedLinesAndHugeFiles) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {{"ok = 1\nBad_Name = 2\n", "line 2: not an option name: Bad_Name"},
               {"= 3\n", "line 1: not an option name"}};
  for (const Case& k : cases) {
    std::vector<srv::ConfigEntry> got;
    std::string error;
    EXPECT_FALSE(srv::parseConfigText(k.text, got, error)) << k.text;
    // rfind at position 0 matches only at the start, so the message must begin with the expected
    // text but may carry more after it.
    EXPECT_EQ(error.rfind(k.error, 0), 0u) << error;
  }
  vrel::test::TempDir tmp("vrel_serverconfig_test");
  ASSERT_FALSE(tmp.path.empty());
  const auto big = tmp.path / "big.conf";
  // One byte over kMaxConfigBytes, all '#', so every line is a comment and only the size can cause
  // the refusal.
  vrel::test::writeFile(big, std::string(srv::kMaxConfigBytes + 1, '#'));
  std::vector<srv::ConfigEntry> got;
  std::string error;
  EXPECT_FALSE(srv::readConfigFile(big.string(), got, error));
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
}

}  // namespace
