// The load bot as an operator meets it: its help text and its refusal of bad
// options (its play is exercised by the load script and the end-to-end test).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

const std::string kBot = VREL_BUILD_DIR "/vrel_bot";

vrel::test::ProcessResult run(const std::vector<std::string>& args) {
  return vrel::test::runProcess(kBot, args, "", 60 * 1000);
}

TEST(VrelBot, HelpTextReadsAsWritten) {
  const auto r = run({"--help"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("usage: vrel_bot"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("loses 5 % of the"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("%%"), std::string::npos) << "a doubled percent sign: " << r.output;
}

TEST(VrelBot, BadOptionIsRefusedWithTheHelpText) {
  const auto r = run({"--user", "a", "--pass", "password1", "--seconds", "x"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("usage: vrel_bot"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("%%"), std::string::npos) << r.output;
}

}  // namespace
