#include "tools/testscreens.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

#include "app.h"
#include "classes.h"
#include "cmdline.h"
#include "frameloop.h"
#include "input.h"
#include "net/gamenet.h"
#include "udp.h"
#include "ui/hud.h"
#include "ui/stratmap.h"
#include "ui/ui.h"

namespace vrel {

namespace {

constexpr const char* kInventoryNotice = "Notice while the inventory station is open";

// The "remote" screen: the view follows the nearest other player standing in
// the battle (alive, out of his pod), his chest in the middle of the picture.
void aimAtNearestPlayer(FrameState& fs) {
  TestScreens& ts = fs.tests;
  const GameNet::Remote* best = nullptr;
  float bestDist = 0;
  for (const GameNet::Remote& r : fs.remotes) {
    if (r.health == 0 || r.st.pod) continue;
    const float d = length(r.st.pos - fs.eye);
    if (!best || d < bestDist) {
      best = &r;
      bestDist = d;
    }
  }
  if (!best || !fs.look) {
    ts.sightFrames = 0;
    return;
  }
  aimAt(fs.eye, best->st.pos + Vec3{0, 1.1f, 0}, fs.look->yaw, fs.look->pitch);
  ts.sightFrames++;
  if (ts.sightFrames == kTestSightFrames && !ts.sightLogged) {
    ts.sightLogged = true;
    printf("[client] test screen remote: player %u of faction %d, %.1f m away\n", best->id,
           int(best->faction), double(bestDist));
  }
}

// The "disc" screen: once standing, one disc at the ground a few metres ahead;
// its burst is what the picture waits for.
void fireAtTheGround(FrameState& fs) {
  TestScreens& ts = fs.tests;
  GameNet& game = *fs.app->game;
  const sim::State& me = game.predicted();
  if (!ts.fired) {
    if (game.health() == 0 || me.pod || !me.grounded || ts.settle > 0) return;
    if (!(game.weapons() & (1u << classes::kDefaultWeapon))) return;
    g_selectedWeapon = classes::kDefaultWeapon;  // the disc launcher
    for (const GameNet::Boom& b : game.explosions()) ts.boomFloor = std::max(ts.boomFloor, b.id);
    ts.fire = 2;
    ts.fired = true;
    ts.waited = 0;
    return;
  }
  for (const GameNet::Boom& b : game.explosions()) {
    if (b.id <= ts.boomFloor || length(b.pos - me.pos) > 60.0f) continue;
    // The flash lasts a fifth of a second: the picture is of this very frame.
    ts.sightFrames = kTestSightFrames;
    if (!ts.sightLogged) {
      ts.sightLogged = true;
      printf("[client] test screen disc: burst %.1f m away, %.2f s old\n",
             double(length(b.pos - me.pos)), nowSeconds() - b.t);
    }
    return;
  }
  // A shot that met nothing near (or was refused) is fired again.
  if (++ts.waited > kTestRefireFrames) {
    ts.waited = 0;
    ts.fired = false;
  }
}

// Chat lines, kept fresh so that they never fade out of the picture; the
// hostile ones overlong and control-laden.
void holdChatLines(GameNet& game, bool hostile) {
  std::deque<GameNet::ChatMsg>& log = game.chatLog();
  const double now = nowSeconds();
  while (log.size() > 4) log.pop_front();
  for (int i = 0; i < 4; ++i) {
    if (size_t(i) >= log.size()) log.emplace_back();
    GameNet::ChatMsg& m = log[size_t(i)];
    m.kind = uint8_t(i % 3);
    m.faction = uint8_t(hostile ? 200 + i : 1 + i % 3);
    m.name = hostile ? std::string(120, 'W') + "\t\n\r" : "pilot" + std::to_string(i);
    m.text = hostile ? std::string(200, 'm') + "\x02\n" : "line " + std::to_string(i);
    m.voice.clear();
    m.heard = true;
    m.t = now;
  }
}

// 24 players of the own faction spread around the player, so that all of them
// are drawn on the radar.
void crowdTheRadar(AppState& app, const GameNet& game) {
  const Vec3 at = game.predicted().pos;
  for (uint32_t i = 0; i < 24; ++i) {
    GameNet::Remote r;
    r.id = 0x7000 + i;
    r.faction = game.faction();
    r.st.pos =
        at + Vec3{std::sin(float(i)) * 40.0f * float(i), 0, std::cos(float(i)) * 40.0f * float(i)};
    r.health = 100;
    app.remoteView.push_back(r);
  }
}

}  // namespace

TestScreens readTestScreens() {
  TestScreens ts;
  if (const char* list = getenv("VREL_TEST_SCREEN")) ts.screens = parseTestScreens(list);
  return ts;
}

void holdAtTestFactionScreen(FrameState& fs) {
  if (fs.app && !fs.tests.screens.empty() && fs.tests.screens[0] == "faction")
    fs.app->autoplay.holdAtFaction = true;
}

namespace {

bool heldAtFaction(const FrameState& fs) {
  return fs.app->autoplay.holdAtFaction && fs.app->screen == Screen::Faction;
}

}  // namespace

bool factionPictureDue(FrameState& fs) {
  if (!heldAtFaction(fs)) return false;
  // The window sizes itself over its first frames.
  return ++fs.tests.factionFrames > kTestFactionFrames;
}

bool leaveTestFactionScreen(FrameState& fs) {
  if (!heldAtFaction(fs)) return false;
  fs.app->autoplay.holdAtFaction = false;
  if (!nextTestScreen(fs.tests)) return false;
  deployAs(*fs.app);
  return true;
}

void testScreensStep(FrameState& fs) {
  AppState& app = *fs.app;
  TestScreens& ts = fs.tests;
  if (ts.screens.empty() || !app.game) return;
  GameNet& game = *app.game;
  const std::string& s = currentTestScreen(ts);
  // The screen's overlays are held every frame: the battle's own rules (the
  // inventory closes away from a station) would otherwise undo them.
  app.menuOpen = s == "pause";
  app.mapOpen = s == "map";
  app.invOpen = s == "inventory";
  app.chatOpen = s == "chat";
  app.vgsPage = s == "voice" ? 2 : -1;
  ts.death = s == "death";
  if (ts.shown != ts.index + 1) {
    ts.shown = ts.index + 1;
    ts.sightFrames = 0;
    ts.sightLogged = false;
    if (s == "chat") setField(app.chatBuf, "typing a line");
    // A notice while the station's window is open: it must stay clear of it.
    if (s == "inventory") say(app, kInventoryNotice);
    if (s == "hostile") {
      // What a hostile server could send: overlong and control-laden text.
      say(app, std::string(300, 'N') + "\x01\x1b[2J\x7f");
      say(app, "\xff\xfe broken bytes \xe2\x82");
    }
  }
  if (s == "chat" || s == "hostile") holdChatLines(game, s == "hostile");
  if (s == "inventory") {
    // Kept fresh so that it never fades out of the picture.
    for (HudMessage& m : app.hudMessages)
      if (m.text == kInventoryNotice) m.t = nowSeconds();
  }
  if (s == "remote") aimAtNearestPlayer(fs);
  if ((s == "aim" || s == "disc") && fs.look) fs.look->pitch = kTestAimPitch;
  if (s == "disc") fireAtTheGround(fs);
  if (s == "hostile") crowdTheRadar(app, game);
}

void testScreensTrigger(TestScreens& ts, sim::Cmd& cmd) {
  if (ts.fire <= 0) return;
  cmd.buttons |= sim::BtnFire1;
  ts.fire--;
}

bool testPictureDue(TestScreens& ts) {
  // Each further test screen gets a few frames to settle (windows that size
  // themselves need two) before its own picture.
  if (ts.index > 0 && ts.settle > 0) {
    ts.settle--;
    return false;
  }
  return testScreenReady(ts);
}

bool nextTestScreen(TestScreens& ts) {
  if (ts.index + 1 >= ts.screens.size()) return false;
  ts.index++;
  ts.settle = kTestSettleFrames;
  return true;
}

void logTestPictureLayout(const FrameState& fs) {
  if (fs.tests.screens.empty()) return;
  const bool faction = heldAtFaction(fs);
  if (!faction && fs.app->screen != Screen::Playing) return;
  for (const std::string& line : windowPlaces()) printf("[client] %s\n", line.c_str());
  if (faction) return;  // no HUD before the battle
  if (fs.app->mapOpen) {
    const ScreenBox b = lastMapLegend();
    printf("[client] map legend at %.0f %.0f %.0f %.0f\n", b.x0, b.y0, b.x1, b.y1);
  }
  const HudBoxes boxes = lastHudBoxes();
  const std::pair<const char*, ScreenBox> pieces[] = {
      {"notices", boxes.notices},   {"panel", boxes.panel}, {"gear list", boxes.gear},
      {"bars", boxes.bars},         {"chat", boxes.chat},   {"radar", boxes.radar},
      {"status line", boxes.status}};
  for (const auto& [name, b] : pieces)
    if (b.x1 > b.x0) printf("[client] %s at %.0f %.0f %.0f %.0f\n", name, b.x0, b.y0, b.x1, b.y1);
}

const std::string& currentTestScreen(const TestScreens& ts) {
  return ts.screens[std::min(ts.index, ts.screens.size() - 1)];
}

bool testScreenReady(const TestScreens& ts) {
  if (ts.screens.empty()) return true;
  const std::string& s = currentTestScreen(ts);
  if (s == "remote" || s == "disc") return ts.sightFrames >= kTestSightFrames;
  return true;
}

void aimAt(Vec3 eye, Vec3 target, float& yaw, float& pitch) {
  const Vec3 d = target - eye;
  const float flat = std::sqrt(d.x * d.x + d.z * d.z);
  if (flat < 1e-4f && std::fabs(d.y) < 1e-4f) return;
  yaw = std::atan2(-d.x, -d.z);
  pitch = std::clamp(std::atan2(d.y, flat), -1.5f, 1.5f);
}

std::string shotPathNow(const FrameState& fs) {
  if (fs.tests.screens.empty() || (fs.app->screen != Screen::Playing && !heldAtFaction(fs)))
    return fs.opts->shotPath;
  return testShotPath(fs.opts->shotPath, currentTestScreen(fs.tests));
}

std::string testShotPath(const std::string& shotPath, const std::string& screen) {
  const size_t dot = shotPath.rfind('.');
  const size_t slash = shotPath.find_last_of('/');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExt ? shotPath.substr(0, dot) : shotPath;
  return stem + "-" + screen + (hasExt ? shotPath.substr(dot) : ".png");
}

std::vector<std::string> parseTestScreens(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size() && out.size() < kMaxTestScreens) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string name = list.substr(start, comma - start);
    if (!name.empty() && name.size() <= 16 &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos)
      out.push_back(name);
    start = comma + 1;
  }
  return out;
}

}  // namespace vrel
