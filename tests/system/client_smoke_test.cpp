// Starts the real client under the test display and checks how it starts and ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using vrel::test::TempDir;

using RunResult = vrel::test::ProcessResult;

// Runs the client in dir with args, killing it after timeoutS seconds: a guard
// against hangs, generous because the software rasteriser is slow on a busy machine.
RunResult runClient(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    int timeoutS = 300) {
  return vrel::test::runProcess(VREL_BUILD_DIR "/vrel_client", args, dir, timeoutS * 1000);
}

}  // namespace

TEST(ClientGui, StartsWithoutConfig) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  // No config/client.cfg and no login.cfg; the (empty) developer tree keeps
  // the default "auto" synchronisation off the network.
  TempDir dir("vrel_smoke");
  std::filesystem::create_directories(dir.path / "assets" / "models");
  RunResult r = runClient(dir.path, {"--frames", "3"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] no config at config/client.cfg, using defaults\n"),
            std::string::npos)
      << r.output;
}

TEST(ClientGui, ReadsTheGivenConfig) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  TempDir dir("vrel_smoke");
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "cfgdir" / "my.cfg",
                                    "width = 640\nheight = 400\nasset_sync = off\n"));
  RunResult r = runClient(dir.path, {"cfgdir/my.cfg", "--frames", "2", "--tile", "1/2"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("no config"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("game files"), std::string::npos) << "asset_sync = off stays offline";
}

TEST(ClientGui, UnreachableAssetServerOnFirstRunExitsWithoutABox) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  TempDir dir("vrel_smoke");
  int port = vrel::test::freePort();
  ASSERT_TRUE(vrel::test::writeFile(dir.path / "client.cfg",
                                    "asset_port = " + std::to_string(port) +
                                        "\nasset_dir = " + (dir.path / "dl").string() + "\n"));
  // An unattended run (--frames) must end by itself instead of waiting on a
  // message box nobody can click.
  RunResult r = runClient(dir.path, {"client.cfg", "--frames", "3"}, 120);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("[client] Cannot download the game files from 127.0.0.1:" +
                          std::to_string(port) + ".\n"),
            std::string::npos)
      << r.output;
}
