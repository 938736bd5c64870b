// The frame loop's rules that need no window: the tick clock with its cap and
// dropped backlog, the props agreement, the base ownership announcements and
// the gating of the wheel and middle button.
#include "frameloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "app.h"
#include "faction.h"
#include "hexmap.h"
#include "input.h"
#include "net/lobby.h"
#include "props.h"

using namespace vrel;

namespace {

std::vector<std::string> notices(const AppState& app) {
  std::vector<std::string> out;
  for (const HudMessage& m : app.hudMessages) out.push_back(m.text);
  return out;
}

TEST(FrameLoop, FrameTimeIsCappedAtAQuarterSecond) {
  struct Case {
    uint64_t now, last;
    double freq, seconds;
  } cases[] = {
      {1000, 0, 1000, 0.25},      // a 1 s stall counts as 0.25 s
      {1016, 1000, 1000, 0.016},  // an ordinary frame
      {250, 0, 1000, 0.25},       // exactly the cap
      {5, 5, 1000, 0.0},          // no time at all
      {1000, 0, 0, 0.0},          // an unknown counter frequency gives no time
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(frameSeconds(c.now, c.last, c.freq), c.seconds)
        << "now " << c.now << " last " << c.last << " freq " << c.freq;
}

// Only a whole number in range shortens or lengthens the wait for a picture;
// anything else keeps the usual 90 frames.
TEST(FrameLoop, PictureFramesComeFromTheEnvironmentOnlyWhenSensible) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {nullptr, 90}, {"", 90},      {"12", 12},     {"1", 1},       {"5000", 5000},
      {"0", 90},     {"-5", 90},    {"5001", 90},   {"12x", 90},    {"x12", 90},
      {" ", 90},     {"1e3", 90},   {"99999999999999999999", 90},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shotFrames(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST(FrameLoop, TicksRunPerWholeTickOwedAtMostEightWithTheBacklogDropped) {
  struct Case {
    const char* what;
    double acc, seconds;
    int ticks;
    double accAfter;
  } cases[] = {
      {"a 1 s stall runs 7 ticks and keeps the rest", 0, frameSeconds(1000, 0, 1000), 7,
       0.25 - 7 * double(kSimTick)},
      {"a stall on top of owed time hits the cap; the backlog is dropped", 0.03, 0.25, 8, 0},
      {"eight ticks owed exactly: cap reached, nothing carried", 0.0, 8.5 * double(kSimTick), 8, 0},
      {"far behind: still 8 ticks, nothing carried", 2.0, 0.25, 8, 0},
      {"less than a tick owed: no tick, time kept", 0.0, 0.016, 0, 0.016},
      {"two half frames make one tick", 0.016, 0.017, 1, 0.033 - double(kSimTick)},
      {"a clock correction can take time back", 0.02, -0.01, 0, 0.01},
  };
  for (const Case& c : cases) {
    double acc = c.acc;
    int calls = 0;
    const int ticks = advanceTicks(acc, c.seconds, [&] { calls++; });
    EXPECT_EQ(ticks, c.ticks) << c.what;
    EXPECT_EQ(calls, c.ticks) << c.what;
    EXPECT_NEAR(acc, c.accAfter, 1e-9) << c.what;
  }
}

TEST(FrameLoop, PropsGoWhenTheServersChecksumDiffersAndComeBackWhenItMatches) {
  AppState app;
  const uint64_t saved = g_propsChecksum;
  g_propsChecksum = 0x1234;
  // One prop in use, so that switching off can be seen.
  world::PropSet::get().clear();
  world::PropSet::get().addMesh("frameloop_box", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  ASSERT_GE(world::PropSet::get().add("frameloop_box", {10, 0, 10}, 0), 0);

  struct Step {
    uint64_t serverChecksum;
    bool changed, enabled;
    size_t notices;
  } steps[] = {
      {0x1234, false, true, 0},   // same layout: nothing happens
      {0x9999, true, false, 1},   // differs: off, one notice
      {0x8888, false, false, 1},  // still differs: no second notice
      {0x1234, true, true, 1},    // matches again: loaded again, no notice
  };
  bool enabled = true;
  MouseLook ml;
  for (const Step& s : steps) {
    LobbyEvent ev;
    ev.kind = LobbyEvent::Connected;
    ev.ok = true;
    ev.server.propsChecksum = s.serverChecksum;
    handleLobbyEvent(app, ev, nullptr, ml);
    EXPECT_EQ(agreeProps(app, enabled), s.changed) << std::hex << s.serverChecksum;
    EXPECT_EQ(enabled, s.enabled) << std::hex << s.serverChecksum;
    EXPECT_EQ(app.hudMessages.size(), s.notices) << std::hex << s.serverChecksum;
    if (!s.enabled) {
      EXPECT_TRUE(world::PropSet::get().empty());
    }
  }
  EXPECT_EQ(notices(app).at(0), "This server's props differ from yours: props switched off");
  world::PropSet::get().clear();
  g_propsChecksum = saved;
}

TEST(FrameLoop, OwnershipChangesInTheFirstSnapshotsRecolourSilentlyThenAreAnnounced) {
  const std::vector<world::Base>& bases = world::WorldMap::get().bases();
  ASSERT_GE(bases.size(), 2u);
  AppState app;
  FrameState fs;
  fs.app = &app;
  std::vector<world::Faction> owners;
  for (const world::Base& b : bases) owners.push_back(b.owner);

  // The first list of a battle is taken as it is.
  EXPECT_TRUE(takeOwners(fs, owners, 1, 1));
  EXPECT_TRUE(app.hudMessages.empty());

  struct Step {
    size_t base;
    world::Faction owner;
    uint32_t version, snapshots;
    bool recolour;
    const char* notice;  // null: none
  } steps[] = {
      {0, world::RoderudEzaru, 2, 2, true, nullptr},  // inside the first snapshots: silent
      {1, world::Zuruduv, 3, 3, true, nullptr},       // the third snapshot: still silent
      {0, world::VoredIziva, 3, 4, false, nullptr},   // same version: nothing taken
      {0, world::VoredIziva, 4, 4, true, "captured by Vored Iziva"},
      {1, world::Unassigned, 5, 40, true, "captured by Unassigned"},
  };
  for (const Step& s : steps) {
    owners[s.base] = s.owner;
    app.hudMessages.clear();
    EXPECT_EQ(takeOwners(fs, owners, s.version, s.snapshots), s.recolour)
        << "version " << s.version;
    if (s.notice) {
      ASSERT_EQ(app.hudMessages.size(), 1u) << "version " << s.version;
      EXPECT_EQ(app.hudMessages.front().text, bases[s.base].name + " " + s.notice);
    } else {
      EXPECT_TRUE(app.hudMessages.empty()) << "version " << s.version;
    }
    if (s.recolour) {
      EXPECT_EQ(fs.shownOwners, owners) << "version " << s.version;
    }
  }
}

TEST(FrameLoop, OwnerListsOfDifferentLengthsCompareOnlyWhatBothHave) {
  AppState app;
  FrameState fs;
  fs.app = &app;
  takeOwners(fs, {world::VoredIziva}, 1, 10);
  // A hostile server may send more owners than there are bases.
  std::vector<world::Faction> many(world::WorldMap::get().bases().size() + 50, world::Zuruduv);
  EXPECT_TRUE(takeOwners(fs, many, 2, 10));
  EXPECT_EQ(app.hudMessages.size(), 1u);
}

TEST(FrameLoop, WheelAndMiddleButtonChangeWeaponsOnlyWhenFreeToFight) {
  struct Case {
    const char* what;
    Screen screen;
    bool menu, map, inv, chat;
    int vgsPage;
    bool game, alive;
    bool allowed;  // the middle button cycles
  } cases[] = {
      {"playing, free", Screen::Playing, false, false, false, false, -1, true, true, true},
      {"pause menu open", Screen::Playing, true, false, false, false, -1, true, true, false},
      {"map open", Screen::Playing, false, true, false, false, -1, true, true, false},
      {"inventory open", Screen::Playing, false, false, true, false, -1, true, true, false},
      {"chat box open", Screen::Playing, false, false, false, true, -1, true, true, false},
      {"voice menu open", Screen::Playing, false, false, false, false, 0, true, true, false},
      {"dead", Screen::Playing, false, false, false, false, -1, true, false, false},
      {"no game connection", Screen::Playing, false, false, false, false, -1, false, false, false},
      {"faction screen", Screen::Faction, false, false, false, false, -1, true, true, false},
  };
  for (const Case& c : cases) {
    AppState app;
    app.screen = c.screen;
    app.menuOpen = c.menu;
    app.mapOpen = c.map;
    app.invOpen = c.inv;
    app.chatOpen = c.chat;
    app.vgsPage = c.vgsPage;
    PlayerView pv;
    pv.game = c.game;
    pv.alive = c.alive;
    EXPECT_EQ(weaponCycleAllowed(app, pv), c.allowed) << c.what;
    // The wheel: up is the previous weapon, down the next, a purely
    // horizontal scroll nothing.
    EXPECT_EQ(wheelWeaponStep(app, pv, 1.0f), c.allowed ? -1 : 0) << c.what;
    EXPECT_EQ(wheelWeaponStep(app, pv, -2.5f), c.allowed ? +1 : 0) << c.what;
    EXPECT_EQ(wheelWeaponStep(app, pv, 0.0f), 0) << c.what;
  }
}

}  // namespace

namespace {

TEST(FrameLoop, ADigitThatPickedAVoiceLineDoesNotAlsoSwitchWeapons) {
  Bindings binds;
  MouseLook look;
  bool keys[SDL_SCANCODE_COUNT] = {};
  InputSnapshot in;
  in.keys = keys;
  in.numKeys = SDL_SCANCODE_COUNT;
  g_weaponMask = 0xFF;
  g_selectedWeapon = 0;
  struct Step {
    const char* what;
    SDL_Scancode held;  // the one key down, or UNKNOWN
    SDL_Scancode voiceBefore;
    uint8_t weapon;
    SDL_Scancode voiceAfter;
  } steps[] = {
      {"the voice digit still held: no switch", SDL_SCANCODE_3, SDL_SCANCODE_3, 0, SDL_SCANCODE_3},
      {"released: forgotten", SDL_SCANCODE_UNKNOWN, SDL_SCANCODE_3, 0, SDL_SCANCODE_UNKNOWN},
      {"pressed again: it switches", SDL_SCANCODE_3, SDL_SCANCODE_UNKNOWN, 2, SDL_SCANCODE_UNKNOWN},
      {"another digit while the voice digit is held", SDL_SCANCODE_5, SDL_SCANCODE_5, 2,
       SDL_SCANCODE_5},
  };
  for (const Step& s : steps) {
    std::fill(std::begin(keys), std::end(keys), false);
    if (s.held != SDL_SCANCODE_UNKNOWN) keys[s.held] = true;
    SDL_Scancode voice = s.voiceBefore;
    sim::Cmd cmd = sampleTickInput(binds, look, true, voice, in);
    EXPECT_EQ(int(cmd.weapon), int(s.weapon)) << s.what;
    EXPECT_EQ(voice, s.voiceAfter) << s.what;
  }
  g_weaponMask = 0;
  g_selectedWeapon = 0;
}

}  // namespace
