// Our real server with AI players and our real client playing against them on
// loopback: the client logs in by itself, drops into the battle and sees other
// players move and shoot (its remote-players diagnostic log says so).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "testutil.h"

namespace {

using vrel::test::Child;
using vrel::test::ServerPorts;
using vrel::test::TempDir;

// Counts "[server] AI n joins ..." lines.
int aiJoins(const std::string& out) {
  int n = 0;
  std::regex re("\\[server\\] AI [0-9]+ joins ");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it)
    ++n;
  return n;
}

TEST(AiBattleEndToEndGui, OurClientSeesAiPlayersMoveAndShoot) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  const std::string build = VREL_BUILD_DIR;
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  std::filesystem::create_directories(tmp.path / "data");
  std::filesystem::create_directories(tmp.path / "published");
  std::filesystem::create_directories(tmp.path / "play");
  ServerPorts ports;
  ASSERT_TRUE(ports.ok());
  std::vector<std::string> args = ports.serverArgs(tmp.path / "data", tmp.path / "published");
  args.insert(args.end(), {"--ai", "6", "--ai-skill", "3"});
  Child server(build + "/vrel_server", args, tmp.path);
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.readUntil("[server] running", 60000)) << server.output();
  ASSERT_TRUE(server.readUntil([](const std::string& s) { return aiJoins(s) >= 6; }, 60000))
      << server.output();

  // A small window; the game files come from our asset server (an empty set).
  ASSERT_TRUE(vrel::test::writeFile(
      tmp.path / "play" / "client.cfg",
      "width = 320\nheight = 200\nvsync = false\nasset_port = " + std::to_string(ports.asset) +
          "\nasset_dir = " + (tmp.path / "play" / "gamefiles").string() + "\n"));
  Child client(build + "/vrel_client",
               {(tmp.path / "play" / "client.cfg").string(), "--server",
                "127.0.0.1:" + std::to_string(ports.lobby), "--auto", "aiwatcher",
                "watcher password", "be", "--frames", "200000"},
               tmp.path / "play", {"VREL_REMOTES_LOG=1", "VREL_NOUI=1"});
  ASSERT_TRUE(client.started());
  const bool saw = client.readUntil(
      [](const std::string& s) {
        return s.find("[client] other player ") != std::string::npos &&
               s.find(" moved ") != std::string::npos &&
               s.find("[client] shots of other players in view: ") != std::string::npos;
      },
      240000);
  client.signal(SIGTERM);
  client.wait(20000);
  server.signal(SIGTERM);
  server.wait(20000);
  const std::string out = client.output();
  EXPECT_TRUE(saw) << "the client should have seen AI players move and shoot:\n" << out;
  EXPECT_NE(out.find("[client] other players in view: "), std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("other player ([0-9]+) moved")));
  EXPECT_GE(std::stoul(m[1].str()), 0x7FFF0000ul) << "the one seen moving is an AI player";
  EXPECT_NE(server.output().find("[server] join aiwatcher"), std::string::npos) << server.output();
}

}  // namespace
