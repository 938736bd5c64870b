// The battle screens: the HUD's rules as tables (fades, chat visibility and
// base line, the station and capture panel, text from the server), and real
// pictures of every screen with the client playing against our real server
// under the test display.
#include "ui/hud.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "classes.h"
#include "deployables.h"
#include "hexmap.h"
#include "loadout.h"
#include "testutil.h"
#include "render/textures.h"

namespace vrel {
namespace {

TEST(Hud, UnitGrowsWithDisplayHeightAboveNineHundred) {
  EXPECT_FLOAT_EQ(hudUnit(300), 1.0f);
  EXPECT_FLOAT_EQ(hudUnit(900), 1.0f);
  EXPECT_FLOAT_EQ(hudUnit(1800), 2.0f);
  EXPECT_FLOAT_EQ(hudUnit(0), 1.0f);
}

TEST(Hud, NoticesFadeOverTheirLastTwoSeconds) {
  struct Case {
    double age;
    int alpha;
  } cases[] = {{0, 255}, {5.9, 255}, {6.0, 255}, {7.0, 127}, {8.0, 0}, {8.5, -1}, {100, -1}};
  for (const Case& c : cases) EXPECT_EQ(noticeAlpha(c.age), c.alpha) << "age " << c.age;
}

TEST(Hud, ChatLinesFadeFromElevenSecondsUnlessTheBoxIsOpen) {
  struct Case {
    double age;
    bool open;
    int alpha;
  } cases[] = {{0, false, 235},   {10.9, false, 235}, {11.0, false, 235}, {12.5, false, 117},
               {14.0, false, -1}, {30, false, -1},    {30, true, 235},    {1000, true, 235}};
  for (const Case& c : cases)
    EXPECT_EQ(chatAlpha(c.age, c.open), c.alpha) << "age " << c.age << " open " << c.open;
}

TEST(Hud, VisibleChatKeepsTheNewestLinesOldestFirst) {
  std::deque<GameNet::ChatMsg> log;
  const double now = 1000;
  // Twenty lines, one a second, the newest now.
  for (int i = 0; i < 20; ++i) {
    GameNet::ChatMsg m;
    m.text = std::to_string(i);
    m.t = now - (19 - i);
    log.push_back(m);
  }
  struct Case {
    bool open;
    size_t count;
    const char* first;  // oldest shown
  } cases[] = {
      {false, 8, "12"},  // at most 8, all younger than 14 s
      {true, 14, "6"},   // at most 14, whatever their age
  };
  for (const Case& c : cases) {
    auto rows = visibleChat(log, now, c.open);
    ASSERT_EQ(rows.size(), c.count) << "open " << c.open;
    EXPECT_EQ(rows.front()->text, c.first) << "open " << c.open;
    EXPECT_EQ(rows.back()->text, "19") << "open " << c.open;
  }
  // Lines of 14 s and older are gone while the box is closed.
  for (GameNet::ChatMsg& m : log) m.t = now - 14;
  EXPECT_TRUE(visibleChat(log, now, false).empty());
  EXPECT_EQ(visibleChat(log, now, true).size(), 14u);
}

TEST(Hud, ChatBaseLineStaysAboveTheGearList) {
  struct Case {
    float H, u, font;
    bool overlay, pack;
    int weapons;
    float base;
  } cases[] = {
      // Tall display: the fixed 250u from the bottom is above the list.
      {900, 1, 13, false, false, 3, 650},
      // Five weapons and a pack on a short display: the list pushes it up.
      {600, 1, 13, false, true, 5, 600 - 18 - 8 * 24 - 13 - 12 - 40},
      // With an overlay the gear list is hidden: 250u from the bottom.
      {600, 1, 13, true, true, 5, 350},
      {1800, 2, 26, false, false, 3, 1300},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(chatBaseLine(c.H, c.u, c.font, c.overlay, c.pack, c.weapons), c.base)
        << "H " << c.H << " weapons " << c.weapons;
}

// Notices run down from 12u; above an open inventory station's window they
// stop short of it, the first moving up where 12u leaves no room, so that at
// least one stays readable on every display from 640 x 400 up.
TEST(Hud, NoticesStayClearOfTheOpenInventory) {
  struct Case {
    float W, H, fs;
    int lines;
    int count;  // lines drawn above the open inventory
  } cases[] = {
      {640, 400, 17.55f, 3, 1},   {800, 450, 17.55f, 3, 1},   {800, 450, 17.55f, 1, 1},
      {1280, 720, 17.55f, 3, 1},  {1600, 900, 17.55f, 12, 6}, {1600, 900, 17.55f, 2, 2},
      {3200, 1800, 35.1f, 12, 6},
  };
  for (const Case& c : cases) {
    const float u = hudUnit(c.H);
    const ScreenBox inv = inventoryWindow(c.W, c.H, c.fs);
    EXPECT_GT(inv.y0, 0) << c.W << "x" << c.H;
    EXPECT_LT(inv.y1, c.H) << c.W << "x" << c.H;
    const NoticeRows open = noticeRows(u, c.fs, inv.y0, c.lines);
    EXPECT_EQ(open.count, c.count) << c.W << "x" << c.H << " lines " << c.lines;
    EXPECT_GE(open.top, 0) << c.W << "x" << c.H;
    const float lastBottom = open.top + float(open.count - 1) * 1.15f * c.fs + c.fs;
    EXPECT_LE(lastBottom, inv.y0) << c.W << "x" << c.H << " lines " << c.lines;
    // With the inventory closed every line is drawn from 12u.
    const NoticeRows closed = noticeRows(u, c.fs, c.H, c.lines);
    EXPECT_EQ(closed.count, c.lines) << c.W << "x" << c.H;
    EXPECT_FLOAT_EQ(closed.top, 12 * u) << c.W << "x" << c.H;
  }
  // No room for a line at all, and no lines: nothing is drawn.
  EXPECT_EQ(noticeRows(1, 17.55f, 10, 3).count, 0);
  EXPECT_EQ(noticeRows(1, 17.55f, 900, 0).count, 0);
}

TEST(Hud, ServerTextIsMadeSafeToDraw) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"hello", 48, "hello"},
      {"tab\there\nnew\x1b[2J", 48, "tab here new [2J"},
      {"del\x7f", 48, "del "},
      {std::string(300, 'x'), 200, std::string(200, 'x')},
      {"caf\xc3\xa9", 48, "caf\xc3\xa9"},  // well-formed UTF-8 stays
      {"bad\xff\xfe", 48, "bad??"},        // stray bytes become '?'
      {"cut\xe2\x82", 48, "cut??"},        // a sequence cut short
      {"ab\xc3\xa9", 3, "ab"},             // never splits a character
      {"\xc0\xaf", 48, "??"},              // overlong form
  };
  for (const Case& c : cases) EXPECT_EQ(hudText(c.in, c.max), c.out) << c.in;
}

TEST(Hud, OverlongTextIsCutWithDotsToItsRoom) {
  // Every character 10 px wide, whatever its bytes.
  const auto width = [](const std::string& t) {
    float w = 0;
    for (char ch : t)
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) w += 10;
    return w;
  };
  struct Case {
    std::string in;
    float room;
    std::string out;
  } cases[] = {
      {"hello", 50, "hello"},  // fits exactly
      {"hello", 200, "hello"},
      {"", 0, ""},
      {"hello world", 80, "hello..."},  // cut, dots within the room
      {"hello world", 85, "hello..."},
      {"hello world", 30, "..."},                     // only the dots fit
      {"hello world", 29, ""},                        // not even they
      {"caf\xc3\xa9 au lait", 70, "caf\xc3\xa9..."},  // never inside a character
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 50,
       "\xe2\x82\xac\xe2\x82\xac..."},
      {std::string(300, 'N'), 400, std::string(37, 'N') + "..."},
  };
  for (const Case& c : cases) {
    const std::string out = fitWidth(c.in, c.room, width);
    EXPECT_EQ(out, c.out) << c.in << " in " << c.room;
    EXPECT_LE(width(out), c.room) << c.in;
  }
}

TEST(Hud, PackRowNamesDeployablesByTheirOwnName) {
  EXPECT_EQ(packRowName(classes::PackShield), classes::packName(classes::PackShield));
  EXPECT_EQ(packRowName(classes::PackDeployFirst), deploy::kSpecs[0].name);
  EXPECT_EQ(packRowName(200), classes::packName(200));
}

// A base, one linked to it, and one linked to neither, for the panel tables.
struct PanelMap {
  const world::Base* target = nullptr;  // base with a link
  const world::Base* linked = nullptr;  // one of its links
  std::vector<world::Faction> owners;
  PanelMap() {
    const auto& bases = world::WorldMap::get().bases();
    owners.assign(bases.size(), world::Unassigned);
    for (const world::Base& b : bases)
      if (!b.links.empty() && b.kind != world::Nexus) {
        target = &b;
        linked = &bases[size_t(b.links.front())];
        break;
      }
  }
};

TEST(Hud, StationPanelFollowsTheStationState) {
  struct Case {
    uint8_t station;
    bool inv, suppressed;
    float dwell;
    const char *line1, *line2;
    float bar;
  } cases[] = {
      {loadout::Ready, false, false, 0.2f, "Accessing inventory station...", "", 0.5f},
      {loadout::Ready, false, false, 0.9f, "Accessing inventory station...", "", 1.0f},
      {loadout::Ready, false, true, 0, "Inventory station", "Press E to open it again", -1},
      {loadout::StUnpowered, false, false, 0, "Inventory station has no power",
       "Its generator is down: repair or recapture the base", -1},
      {loadout::StDisabled, false, false, 0, "Inventory station is disabled", "", -1},
      {loadout::StEnemy, false, false, 0, "Enemy inventory station",
       "Capture this base to use its stations", -1},
      {77, false, false, 0, "Enemy inventory station", "Capture this base to use its stations", -1},
  };
  for (const Case& c : cases) {
    CaptureView v;
    v.station = c.station;
    v.invOpen = c.inv;
    v.invSuppressed = c.suppressed;
    v.stationDwell = c.dwell;
    v.pos = {1e6f, 0, 1e6f};  // far from every base
    CapturePanel p = capturePanel(v);
    EXPECT_EQ(p.line1, c.line1) << int(c.station);
    EXPECT_EQ(p.line2, c.line2) << int(c.station);
    EXPECT_FLOAT_EQ(p.bar, c.bar) << int(c.station);
  }
}

TEST(Hud, CapturePanelOnATerminal) {
  PanelMap m;
  ASSERT_NE(m.target, nullptr);
  const std::string name = m.target->name;
  const uint16_t id = uint16_t(m.target->id);
  const size_t linkId = size_t(m.linked->id);
  struct Case {
    const char* what;
    world::Faction me, owner, linkOwner;
    float progress;
    uint8_t capturer;
    std::string line1, line2;
    bool bar;
  } cases[] = {
      {"own base", world::VoredIziva, world::VoredIziva, world::Unassigned, 0, 0,
       name + ": held by your faction", "", false},
      {"linked, idle: the fixed capture time", world::VoredIziva, world::RoderudEzaru,
       world::VoredIziva, 0, 0, name, "Stay on the terminal to capture it (12 s)", false},
      {"linked, capturing", world::VoredIziva, world::RoderudEzaru, world::VoredIziva, 0.5f, 1,
       "CAPTURING " + name + "  50%", "", true},
      {"linked, another faction capturing", world::VoredIziva, world::RoderudEzaru,
       world::VoredIziva, 0.25f, 3, name + ": Dozazize du duz Uvivori is capturing it", "", true},
      {"not linked", world::VoredIziva, world::RoderudEzaru, world::RoderudEzaru, 0, 0,
       name + ": cannot be attacked yet",
       "Hold a base linked to it first (see the map: lines join bases)", false},
      {"no faction, neutral base", world::Unassigned, world::Unassigned, world::Unassigned, 0, 0,
       name + ": held by your faction", "", false},
      {"no faction, owned base", world::Unassigned, world::RoderudEzaru, world::Unassigned, 0, 0,
       name + ": cannot be attacked yet",
       "Hold a base linked to it first (see the map: lines join bases)", false},
  };
  for (const Case& c : cases) {
    std::vector<world::Faction> owners = m.owners;
    owners[size_t(id)] = c.owner;
    owners[linkId] = c.linkOwner;
    CaptureView v;
    v.captureBase = id;
    v.captureProgress = c.progress;
    v.captureFaction = c.capturer;
    v.me = c.me;
    v.owners = &owners;
    CapturePanel p = capturePanel(v);
    EXPECT_EQ(p.line1, c.line1) << c.what;
    EXPECT_EQ(p.line2, c.line2) << c.what;
    EXPECT_EQ(p.bar >= 0, c.bar) << c.what;
  }
}

TEST(Hud, CapturePanelNearABaseAndOnUnknownTerminals) {
  PanelMap m;
  ASSERT_NE(m.target, nullptr);
  std::vector<world::Faction> owners = m.owners;
  owners[size_t(m.linked->id)] = world::VoredIziva;
  CaptureView v;
  v.me = world::VoredIziva;
  v.owners = &owners;
  v.pos = {m.target->x + 30, 0, m.target->z};
  CapturePanel p = capturePanel(v);
  EXPECT_EQ(p.line1, m.target->name + " can be captured");
  EXPECT_EQ(p.line2, "Go to the glowing terminal at the centre of its pad (30 m)");
  // Own base close by: its stations.
  owners[size_t(m.target->id)] = world::VoredIziva;
  p = capturePanel(v);
  EXPECT_EQ(p.line1, m.target->name + ": stations on its pad restock and change your loadout");
  // A terminal id no map has, and an owner list cut short: no panel, no crash.
  v.captureBase = 60000;
  EXPECT_TRUE(capturePanel(v).line1.empty());
  std::vector<world::Faction> none;
  v.owners = &none;
  v.captureBase = uint16_t(m.target->id);
  EXPECT_FALSE(capturePanel(v).line1.empty());
}

// --- Pictures ----------------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

// Counts the pixels of a rectangle that pass a test.
template <class F>
int countIn(const Image& img, int x0, int y0, int x1, int y1, F pass) {
  int n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, img.h); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, img.w); ++x) {
      const unsigned char* p = &img.rgba[(size_t(y) * img.w + x) * 4];
      if (pass(Rgb{p[0], p[1], p[2]})) ++n;
    }
  return n;
}
bool white(Rgb p) {
  return p.r > 200 && p.g > 200 && p.b > 200;
}
bool pureWhite(Rgb p) {
  return p.r > 245 && p.g > 245 && p.b > 245;
}
bool hudGreen(Rgb p) {
  return p.g > 120 && p.g > p.r + 50 && p.g > p.b + 30;
}
bool darkGreen(Rgb p) {
  return p.g >= p.r && p.g >= p.b && p.r + p.g + p.b < 200;
}

bool dark(Rgb p) {
  return p.r + p.g + p.b < 150;
}
bool yellow(Rgb p) {
  return p.r > 200 && p.g > 160 && p.b < 120;
}
bool red(Rgb p) {
  return p.r > 150 && p.g < 110 && p.b < 110;
}

// The faction screen after the login first, then the battle's screens.
const char* const kScreens[] = {"faction", "hud",       "chat",  "voice",  "pause",
                                "map",     "inventory", "death", "hostile"};

// The client's run through every battle screen at one window size: a picture
// per screen and everything it printed.
struct ScreensRun {
  std::map<std::string, Image> pic;
  std::string output;
};

// The client plays against our server on free loopback ports once, showing
// every battle screen in turn through the test switch, one picture each.
void runBattleScreens(int w, int h, ScreensRun& run) {
  test::TempDir tmp("vrel_hud");
  ASSERT_FALSE(tmp.path.empty());
  const std::filesystem::path dir = tmp.path;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "published");
  std::filesystem::create_directories(dir / "play");
  const test::ServerPorts ports;
  ASSERT_TRUE(ports.ok());
  test::Child server(VREL_BUILD_DIR "/vrel_server",
                     ports.serverArgs(dir / "data", dir / "published"), dir);
  ASSERT_TRUE(server.readUntil("[server] running", 300 * 1000)) << server.output();
  {
    std::ofstream cfg(dir / "play" / "client.cfg");
    cfg << "width = " << w << "\nheight = " << h << "\nvsync = false\nanisotropy = 1\n"
        << "asset_port = " << ports.asset << "\nasset_dir = " << (dir / "play" / "files").string()
        << "\n";
  }
  std::string list;
  for (const char* s : kScreens) list += std::string(list.empty() ? "" : ",") + s;
  test::ProcessResult r =
      test::runProcess(VREL_BUILD_DIR "/vrel_client",
                       {"client.cfg", "--server", "127.0.0.1:" + std::to_string(ports.lobby),
                        "--auto", "hudpilot", "hud password", "be", "--shot", "shot.png"},
                       dir / "play", 1200 * 1000, {"VREL_TEST_SCREEN=" + list, test::kFewShotFrames});
  run.output = r.output;
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* s : kScreens) {
    Image img;
    ASSERT_TRUE(loadPng((dir / "play" / ("shot-" + std::string(s) + ".png")).string(), img))
        << s << "\n"
        << r.output;
    ASSERT_EQ(img.w, w);
    ASSERT_EQ(img.h, h);
    run.pic[s] = std::move(img);
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(120 * 1000), 0) << server.output();
}

// A rectangle the client logged after a screen's picture ("<what> at x0 y0 x1
// y1" between that picture's line and the next one); false when it logged none.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
bool loggedBox(const std::string& output, const std::string& screen, const std::string& what,
               Box& box) {
  const size_t from = output.find("shot-" + screen + ".png: saved");
  if (from == std::string::npos) return false;
  const size_t to = output.find("] screenshot ", from);
  const size_t at = output.find("] " + what + " at ", from);
  if (at == std::string::npos || (to != std::string::npos && at > to)) return false;
  return sscanf(output.c_str() + at + what.size() + 6, "%d %d %d %d", &box.x0, &box.y0, &box.x1,
                &box.y1) == 4;
}

bool apart(const Box& a, const Box& b) {
  return a.x1 <= b.x0 || b.x1 <= a.x0 || a.y1 <= b.y0 || b.y1 <= a.y0;
}

// Whether a box lies inside the display.
bool inside(const Box& b, const Image& pic) {
  return b.x0 >= 0 && b.y0 >= 0 && b.x1 <= pic.w && b.y1 <= pic.h && b.x1 > b.x0 && b.y1 > b.y0;
}

// What holds at every size: no window cuts its text, the faction screen's
// window lies on the display, the station and capture
// panel never covers the gear list, the notice said when the inventory screen
// opened is drawn, readable, clear of the station's window, the strategic map
// shows nothing of the HUD, and the hostile server's overlong notices and chat
// lines stay on the display and clear of the radar.
void expectTextKeptAndNoticesClear(const ScreensRun& run) {
  EXPECT_EQ(run.output.find("text cut at the edge"), std::string::npos) << run.output;
  // The faction screen before the battle: its window on the display (and no
  // text cut in it, as above), its yellow title at its top.
  {
    const Image& pic = run.pic.at("faction");
    Box faction;
    ASSERT_TRUE(loggedBox(run.output, "faction", "window \"##faction\"", faction)) << run.output;
    EXPECT_TRUE(inside(faction, pic))
        << faction.x0 << " " << faction.y0 << " " << faction.x1 << " " << faction.y1 << "\n"
        << run.output;
    EXPECT_GT(countIn(pic, faction.x0, faction.y0, faction.x1, faction.y0 + 80, yellow), 150);
  }
  // The map is a clean overview: no piece of the HUD is drawn over it (while
  // the same pieces were logged on the plain HUD screen).
  for (const char* piece :
       {"bars", "status line", "radar", "chat", "notices", "panel", "gear list"}) {
    Box b;
    EXPECT_FALSE(loggedBox(run.output, "map", piece, b)) << piece << "\n" << run.output;
  }
  // Its legend's lines, all of them, on the display.
  Box legend;
  ASSERT_TRUE(loggedBox(run.output, "map", "map legend", legend)) << run.output;
  EXPECT_TRUE(inside(legend, run.pic.at("map")))
      << legend.x0 << " " << legend.y0 << " " << legend.x1 << " " << legend.y1;
  for (const char* piece : {"bars", "status line", "radar", "gear list"}) {
    Box b;
    EXPECT_TRUE(loggedBox(run.output, "hud", piece, b)) << piece << "\n" << run.output;
  }
  {
    const Image& pic = run.pic.at("hostile");
    Box radar, notices, chat;
    ASSERT_TRUE(loggedBox(run.output, "hostile", "radar", radar)) << run.output;
    ASSERT_TRUE(loggedBox(run.output, "hostile", "notices", notices)) << run.output;
    ASSERT_TRUE(loggedBox(run.output, "hostile", "chat", chat)) << run.output;
    // The chat lines also end before the station and capture panel.
    Box panel;
    if (loggedBox(run.output, "hostile", "panel", panel)) {
      EXPECT_TRUE(apart(chat, panel)) << run.output;
    }
    for (const Box& b : {notices, chat}) {
      EXPECT_TRUE(inside(b, pic)) << b.x0 << " " << b.y0 << " " << b.x1 << " " << b.y1 << "\n"
                                  << run.output;
      EXPECT_TRUE(apart(b, radar)) << run.output;
    }
    // The cut lines are still drawn: the notices' and the chat's letters show.
    EXPECT_GT(countIn(pic, notices.x0, notices.y0, notices.x1, notices.y1, white), 100);
    EXPECT_GT(countIn(pic, chat.x0, chat.y0, chat.x1, chat.y1, white), 100);
  }
  Box inv, notices;
  ASSERT_TRUE(loggedBox(run.output, "inventory", "window \"##inventory\"", inv)) << run.output;
  ASSERT_TRUE(loggedBox(run.output, "inventory", "notices", notices)) << run.output;
  EXPECT_TRUE(apart(notices, inv)) << run.output;
  // On every screen the station and capture panel leaves the gear list's text
  // uncovered.
  for (const char* screen : kScreens) {
    Box gear, panel;
    if (loggedBox(run.output, screen, "gear list", gear) &&
        loggedBox(run.output, screen, "panel", panel)) {
      EXPECT_TRUE(apart(gear, panel)) << screen << "\n" << run.output;
    }
  }
  // The station panel, where there is room for it, goes under the window.
  Box panel;
  if (loggedBox(run.output, "inventory", "panel", panel)) {
    EXPECT_TRUE(apart(panel, inv)) << run.output;
  }
  // The picture agrees: the notice's letters where it was logged, the
  // station's yellow title at the top of its window.
  const Image& pic = run.pic.at("inventory");
  EXPECT_GT(countIn(pic, notices.x0, notices.y0, notices.x1, notices.y1, white), 100);
  EXPECT_GT(countIn(pic, inv.x0, inv.y0, inv.x1, inv.y0 + 60, yellow), 150);
  // Nothing of the HUD is drawn across the window's lists: the station panel's
  // and the reticle's pure white never shows there (the lists' own text is
  // a greener white).
  const int h = inv.y1 - inv.y0;
  EXPECT_EQ(
      countIn(pic, inv.x0 + 2, inv.y0 + 2 * h / 5, inv.x1 - 2, inv.y1 - 3 * h / 20, pureWhite), 0);
}

// The picture tests need the test display.
class HudGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  }
  ScreensRun run;
};

TEST_F(HudGui, EveryBattleScreenAsAPicture) {
  constexpr int kW = 800, kH = 450;
  ASSERT_NO_FATAL_FAILURE(runBattleScreens(kW, kH, run));
  const auto count = [&](const char* screen, int x0, int y0, int x1, int y1, bool (*f)(Rgb)) {
    return countIn(run.pic[screen], x0, y0, x1, y1, f);
  };

  // The HUD: the health bar's green at (14, 12), 250 x 20; the reticle's white
  // at the centre; the radar's dark disc at the top right around (W - 118,
  // 116); the gear list's rows at the bottom left.
  EXPECT_GT(count("hud", 18, 16, 260, 30, hudGreen), 2000);
  EXPECT_GT(count("hud", kW / 2 - 20, kH / 2 - 20, kW / 2 + 20, kH / 2 + 20, white), 20);
  EXPECT_GT(count("hud", kW - 158, 76, kW - 78, 100, darkGreen), 1000);
  EXPECT_GT(count("hud", 14, kH - 120, 264, kH - 18, darkGreen), 3000);
  // The chat box under the chat log, from (14, H - 246), 520 wide.
  EXPECT_GT(count("chat", 20, kH - 240, 530, kH - 205, dark),
            count("hud", 20, kH - 240, 530, kH - 205, dark) + 3000);
  // The voice menu's box at the left, 280 wide, centred vertically.
  EXPECT_GT(count("voice", 24, kH / 2 - 120, 290, kH / 2 + 120, dark),
            count("hud", 24, kH / 2 - 120, 290, kH / 2 + 120, dark) + 8000);
  // The pause menu's three green buttons in the middle.
  EXPECT_GT(count("pause", kW / 2 - 130, kH / 2 - 70, kW / 2 + 130, kH / 2 + 70, hudGreen),
            count("hud", kW / 2 - 130, kH / 2 - 70, kW / 2 + 130, kH / 2 + 70, hudGreen) + 800);
  // The strategic map darkens the whole display around the continent.
  EXPECT_GT(count("map", kW - 140, kH - 120, kW, kH - 70, dark), 6000);
  EXPECT_GT(count("map", 0, 100, 120, 220, dark), 12000);
  // The inventory's yellow title at its top left.
  EXPECT_GT(count("inventory", 20, 30, 400, 75, yellow), 150);
  // The death screen's window at the top centre.
  EXPECT_GT(count("death", kW / 2 - 240, 50, kW / 2 + 240, 140, dark),
            count("hud", kW / 2 - 240, 50, kW / 2 + 240, 140, dark) + 8000);
  // Hostile text and a crowd: the bars stay where they belong and the 24
  // friendly players show on the radar.
  EXPECT_GT(count("hostile", 18, 16, 260, 30, hudGreen), 2000);
  EXPECT_GT(count("hostile", kW - 218, 16, kW - 18, 216, red),
            count("hud", kW - 218, 16, kW - 18, 216, red) + 24 * 8);

  expectTextKeptAndNoticesClear(run);
}

// The same screens on a display twice as large: the HUD's pieces where they
// belong, no text cut, and the notices clear of the inventory.
TEST_F(HudGui, EveryBattleScreenAtSixteenHundredByNineHundred) {
  constexpr int kW = 1600, kH = 900;
  ASSERT_NO_FATAL_FAILURE(runBattleScreens(kW, kH, run));
  EXPECT_GT(countIn(run.pic["hud"], 18, 16, 260, 30, hudGreen), 2000);
  EXPECT_GT(countIn(run.pic["hud"], kW - 158, 76, kW - 78, 100, darkGreen), 1000);
  expectTextKeptAndNoticesClear(run);
}

}  // namespace
}  // namespace vrel
