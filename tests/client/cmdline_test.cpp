/*
 * Tests the client's start-up helpers: parsing argument lists into StartOptions, placing a tiled
 * window, mapping faction words to numbers, locating the saved login file, and choosing the server
 * and login from three sources. The parse helper builds a realistic argv for parseCommandLine. The
 * parsed helper turns literal text into a Config. The precedence tests feed both kinds into
 * resolveLogin.
 */
#include "cmdline.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "config.h"

using namespace vrel;

namespace {

// Puts a program name in front so the given words start at argv[1], as in a real launch. The
// pointers are string literals, so they stay valid for the whole call.
StartOptions parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv = {"vrel_client"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parseCommandLine(int(argv.size()), argv.data());
}

// Builds a Config from inline text, so the precedence tests need no file on disk.
Config parsed(const std::string& text) {
  Config c;
  c.parse(text);
  return c;
}

}  // namespace

// With no words, only the default config path is filled in; counters stay zero, flags false and
// strings empty.
TEST(CommandLine, NoArgumentsGivesDefaults) {
  StartOptions o = parse({});
  EXPECT_EQ(o.cfgPath, "config/client.cfg");
  EXPECT_EQ(o.maxFrames, 0);
  EXPECT_EQ(o.tileN, 0);
  EXPECT_FALSE(o.haveCam || o.startInEditor || o.startInViewer || o.auditModels ||
               o.wantInteriors || o.autoplay.enabled || o.devOpenMap || o.tour);
  EXPECT_TRUE(o.backendOverride.empty() && o.serverOverride.empty() && o.shotPath.empty() &&
              o.tourDir.empty() && o.recordPath.empty() && o.playPath.empty());
}

TEST(CommandLine, EveryOption) {
  // The bare word at the end, which no option consumes, becomes the config path.
  StartOptions o = parse({"--interiors", "--audit", "--viewer", "--edit", "--map", "--frames", "12",
                          "--backend", "vulkan", "--server", "10.1.2.3:4000", "--shot", "out.png",
                          "--tile", "2/3", "my.cfg"});
  EXPECT_TRUE(o.wantInteriors);
  EXPECT_TRUE(o.auditModels);
  EXPECT_TRUE(o.startInViewer);
  EXPECT_TRUE(o.startInEditor);
  EXPECT_TRUE(o.devOpenMap);
  EXPECT_EQ(o.maxFrames, 12);
  EXPECT_EQ(o.backendOverride, "vulkan");
  EXPECT_EQ(o.serverOverride, "10.1.2.3:4000");
  EXPECT_EQ(o.shotPath, "out.png");
  EXPECT_EQ(o.tileIdx, 2);
  EXPECT_EQ(o.tileN, 3);
  EXPECT_EQ(o.cfgPath, "my.cfg");

  // --cam reads five numbers in order, and negative ones such as -2 are taken as values rather
  // than options.
  StartOptions cam = parse({"--cam", "1.5", "30", "-2", "90", "-10"});
  EXPECT_TRUE(cam.haveCam);
  const float want[5] = {1.5f, 30, -2, 90, -10};
  for (int i = 0; i < 5; i++) EXPECT_EQ(cam.camArg[i], want[i]) << "camArg[" << i << "]";

  // --tour also sets haveCam and fills some camera values itself, here camArg[1] 12 and camArg[2]
  // -2500.
  StartOptions tour = parse({"--tour", "shots"});
  EXPECT_TRUE(tour.tour);
  EXPECT_TRUE(tour.haveCam);
  EXPECT_EQ(tour.tourDir, "shots");
  EXPECT_EQ(tour.camArg[1], 12);
  EXPECT_EQ(tour.camArg[2], -2500);

  // --auto consumes user, password and a faction word, which parseFaction turns into a number
  // ("ds" gives 2).
  StartOptions autoplay = parse({"--auto", "bot1", "pw123456", "ds"});
  EXPECT_TRUE(autoplay.autoplay.enabled);
  EXPECT_EQ(autoplay.autoplay.user, "bot1");
  EXPECT_EQ(autoplay.autoplay.pass, "pw123456");
  EXPECT_EQ(autoplay.autoplay.faction, 2);
  EXPECT_EQ(autoplay.cfgPath, "config/client.cfg") << "option values are not config paths";

  StartOptions recorded = parse({"--record", "battle.vrec", "--play", "old.vrec"});
  EXPECT_EQ(recorded.recordPath, "battle.vrec");
  EXPECT_EQ(recorded.playPath, "old.vrec");
  EXPECT_EQ(recorded.cfgPath, "config/client.cfg") << "option values are not config paths";
}

// An option short of its values is not applied, and each leftover word is then treated as a bare
// word, so the last one is kept. For example, --cam with only four numbers leaves "4" as the
// config path.
TEST(CommandLine, ValuesRunningPastTheEndFallToTheLastRule) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* cfgPath;
  };
  const Case cases[] = {
      {{"--server"}, "config/client.cfg"},
      {{"--frames"}, "config/client.cfg"},
      {{"--tile"}, "config/client.cfg"},
      {{"--auto", "user", "pass"}, "pass"},  // two values: they become the config path in turn
      {{"--cam", "1", "2", "3", "4"}, "4"},
      {{"--tour"}, "config/client.cfg"},
      {{"--record"}, "config/client.cfg"},
      {{"--play"}, "config/client.cfg"},
      {{"--unknown", "a.cfg", "-x"}, "a.cfg"},
      {{"--FRAMES", "5"}, "5"},  // options are case-sensitive
  };
  // Whatever the case, nothing is switched on and no override or frame count survives.
  for (const Case& c : cases) {
    StartOptions o = parse(c.args);
    EXPECT_EQ(o.cfgPath, c.cfgPath) << "first argument " << *c.args.begin();
    EXPECT_FALSE(o.autoplay.enabled || o.haveCam || o.tour);
    EXPECT_TRUE(o.serverOverride.empty());
    EXPECT_EQ(o.maxFrames, 0);
  }
}

TEST(CommandLine, Tile) {
  struct Case {
    const char* text;
    int idx, n;
  };
  // A tile is taken only as idx/n with n above zero and idx from 1 to n; "3/2", "0/2", "1/0" or a
  // missing slash leave both at zero.
  const Case cases[] = {{"2/2", 2, 2}, {"1/3", 1, 3}, {"3/2", 0, 0}, {"0/2", 0, 0},
                        {"x/y", 0, 0}, {"2", 0, 0},   {"1/0", 0, 0}, {"-1/2", 0, 0}};
  for (const Case& c : cases) {
    StartOptions o = parse({"--tile", c.text});
    EXPECT_EQ(o.tileIdx, c.idx) << c.text;
    EXPECT_EQ(o.tileN, c.n) << c.text;
  }
  // 2/2 on a 1920-wide area: a slot of 960, the window's left edge at x + 960 + left border.
  TileRect r = tileRect(100, 30, 1920, 1050, 28, 2, 3, 4, 2, 2);
  EXPECT_EQ(r.x, 100 + 960 + 2);
  EXPECT_EQ(r.y, 30 + 28);
  // Of the 960 slot, the 2 on the left and 4 on the right go to borders; the height loses 28 on
  // top and 3 below.
  EXPECT_EQ(r.w, 960 - 2 - 4);
  EXPECT_EQ(r.h, 1050 - 28 - 3);
}

TEST(CommandLine, Faction) {
  struct Case {
    const char* word;
    int32_t faction;
  };
  // Words match exactly and case-sensitively; anything unrecognised, even empty or with a trailing
  // space, gives 1.
  const Case cases[] = {{"be", 1},  {"vorediziva", 1}, {"ds", 2},  {"roderudezaru", 2},
                        {"cop", 3}, {"zurudev", 3},    {"COP", 1}, {"", 1},
                        {"Ds", 1},  {"zurudev ", 1}};
  for (const Case& c : cases) EXPECT_EQ(parseFaction(c.word), c.faction) << "'" << c.word << "'";
}

TEST(CommandLine, SavedLoginSitsBesideTheConfig) {
  // Only the file name is swapped for login.cfg; the directory stays, whether it uses / or \.
  EXPECT_EQ(savedLoginPathFor("config/client.cfg"), "config/login.cfg");
  EXPECT_EQ(savedLoginPathFor("client.cfg"), "login.cfg");
  EXPECT_EQ(savedLoginPathFor("/etc/vrel/x.cfg"), "/etc/vrel/login.cfg");
  EXPECT_EQ(savedLoginPathFor("C:\\games\\client.cfg"), "C:\\games\\login.cfg");
}

TEST(CommandLine, ServerPrecedence) {
  Config saved = parsed("server = saved:1\nuser = alice\npass = pw\n");
  Config noServer = parsed("width = 800\n");
  Config withServer = parsed("server = cfg:2\n");
  StartOptions plain = parse({});
  StartOptions override = parse({"--server", "cli:3"});

  // With no saved login and no server set, the default is used and user and password stay empty.
  LoginStart l = resolveLogin(plain, noServer, nullptr, kDefaultServer);
  EXPECT_EQ(l.server, "127.0.0.1:27960");
  EXPECT_TRUE(l.user.empty() && l.pass.empty());

  l = resolveLogin(plain, noServer, &saved, kDefaultServer);
  EXPECT_EQ(l.server, "saved:1");
  EXPECT_EQ(l.user, "alice");
  EXPECT_EQ(l.pass, "pw");

  // The config's server beats the saved one, and --server beats both.
  EXPECT_EQ(resolveLogin(plain, withServer, &saved, kDefaultServer).server, "cfg:2");
  EXPECT_EQ(resolveLogin(override, withServer, &saved, kDefaultServer).server, "cli:3");
  // Overriding the server still keeps the saved user name.
  EXPECT_EQ(resolveLogin(override, noServer, &saved, kDefaultServer).user, "alice");

  // Automatic play ignores the saved login altogether.
  StartOptions autoplay = parse({"--auto", "bot", "botpass1", "be"});
  l = resolveLogin(autoplay, noServer, &saved, kDefaultServer);
  EXPECT_EQ(l.server, "127.0.0.1:27960");
  EXPECT_TRUE(l.user.empty());

  // Fields are cut to the login screen's buffers.
  Config longSaved = parsed("user = " + std::string(40, 'u') + "\npass = " + std::string(90, 'p') +
                            "\nserver = " + std::string(200, 's') + "\n");
  l = resolveLogin(plain, noServer, &longSaved, kDefaultServer);
  // From 40, 90 and 200 characters, only 31, 79 and 127 remain.
  EXPECT_EQ(l.user.size(), 31u);
  EXPECT_EQ(l.pass.size(), 79u);
  EXPECT_EQ(l.server.size(), 127u);
}
