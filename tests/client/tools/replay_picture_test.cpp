// A recorded battle watched again shows exactly what the player saw: the client
// plays against our real servers with a recording and takes a picture, then
// plays the recording back and takes the picture of the same recorded frame;
// the two pictures are equal pixel for pixel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "picture.h"
#include "testutil.h"
#include "render/textures.h"

namespace vrel {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::TempDir;

TEST(ReplayPictureGui, APlayedFrameEqualsTheLiveFrame) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  const std::string build = VREL_BUILD_DIR;
  ASSERT_TRUE(fs::exists(build + "/vrel_bot")) << "build the vrel_bot target first";
  TempDir tmp;
  fs::create_directories(tmp.path / "data");
  fs::create_directories(tmp.path / "published");
  fs::create_directories(tmp.path / "play");
  test::ServerPorts ports;
  ASSERT_TRUE(ports.ok());
  Child server(build + "/vrel_server", ports.serverArgs(tmp.path / "data", tmp.path / "published"),
               tmp.path);
  ASSERT_TRUE(server.readUntil("[server] running", 120000)) << server.output();
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!test::tcpAccepts(ports.lobby) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(test::tcpAccepts(ports.lobby)) << server.output();
  const std::string addr = "127.0.0.1:" + std::to_string(ports.lobby);

  // Another player who stands where his pod lands, near the client's landing spot.
  Child bot(build + "/vrel_bot",
            {"--server", addr, "--user", "picbot", "--pass", "bot password picbot", "--faction",
             "1", "--seconds", "600", "--input", "aside"},
            tmp.path);
  ASSERT_TRUE(bot.readUntil("joined as player", 120000)) << bot.output();

  {
    std::ofstream cfg(tmp.path / "play" / "client.cfg");
    cfg << "width = 320\nheight = 200\nvsync = false\nanisotropy = 1\n"
        << "asset_port = " << ports.asset << "\n"
        << "asset_dir = " << (tmp.path / "play" / "gamefiles").string() << "\n";
  }
  const fs::path cfg = tmp.path / "play" / "client.cfg";
  const fs::path recording = tmp.path / "play" / "battle.vrec";
  const fs::path live = tmp.path / "play" / "live.png";
  const fs::path played = tmp.path / "play" / "played.png";
  // The pictures are of the scene alone: the interface shows the frame rate.
  const std::vector<std::string> env = {"VREL_NOUI=1", test::kFewShotFrames};

  Child client(build + "/vrel_client",
               {cfg.string(), "--server", addr, "--auto", "picplayer", "player password", "be",
                "--record", recording.string(), "--shot", live.string()},
               tmp.path / "play", env);
  const int liveStatus = client.wait(600000);
  ASSERT_EQ(liveStatus, 0) << client.output();
  ASSERT_NE(client.output().find("[client] screenshot " + live.string() + ": saved"),
            std::string::npos)
      << client.output();
  ASSERT_NE(client.output().find("[client] recording finished: " + recording.string()),
            std::string::npos)
      << client.output();

  Child watcher(build + "/vrel_client",
                {cfg.string(), "--play", recording.string(), "--shot", played.string()},
                tmp.path / "play", env);
  const int playStatus = watcher.wait(600000);
  ASSERT_EQ(playStatus, 0) << watcher.output();
  ASSERT_NE(watcher.output().find("[client] screenshot " + played.string() + ": saved"),
            std::string::npos)
      << watcher.output();
  EXPECT_EQ(watcher.output().find("left the recorded battle"), std::string::npos)
      << watcher.output();

  bot.signal(SIGTERM);
  bot.wait(60000);
  server.signal(SIGTERM);
  server.wait(60000);

  Image a, b;
  ASSERT_TRUE(loadPng(live.string(), a));
  ASSERT_TRUE(loadPng(played.string(), b));
  ASSERT_EQ(a.w, b.w);
  ASSERT_EQ(a.h, b.h);
  // A real scene, not an empty backdrop.
  EXPECT_GT(test::patch(a, 0, 0, a.w, a.h).colours, 50u);
  size_t differing = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4)
    if (a.rgba[i] != b.rgba[i] || a.rgba[i + 1] != b.rgba[i + 1] || a.rgba[i + 2] != b.rgba[i + 2])
      ++differing;
  EXPECT_EQ(differing, 0u) << "pixels of " << a.w * a.h << " differ between " << live << " and "
                           << played;
}

}  // namespace
}  // namespace vrel
