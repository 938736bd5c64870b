// The inventory station's working copy: what a class may carry, the clicks on
// the two columns and when a loadout may be applied.
#include "ui/inventory.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include "app.h"
#include "classes.h"
#include "deployables.h"
#include "input.h"
#include "loadout.h"

namespace vrel {
namespace {

// Each row sets a draft's class, pack and weapon mask, runs sanitizeDraft and checks all three
// fields; a light with mask 0x81, for instance, ends with 0x01 and an unknown class 40 becomes
// kDefaultClass.
TEST(Inventory, DraftKeepsWhatTheClassMayCarry) {
  using namespace classes;
  struct Case {
    const char* what;
    int cls, pack;
    uint8_t mask;
    int clsAfter, packAfter;
    uint8_t maskAfter;
  } cases[] = {
      {"allowed stays", Medium, PackShield, 0x31, Medium, PackShield, 0x31},
      {"the repair gun goes for a light", Light, 0, 0x81, Light, 0, 0x01},
      {"nothing allowed left: the default set", Burster, 0, 0x20, Burster, 0, 0x11},
      {"none of the chosen allowed: the default set", Al, 0, 0x06, Al, 0, 0x31},
      {"a pack the class may not carry goes", Drag, PackShield, 0x01, Drag, 0, 0x01},
      {"unknown class reads the default class", 40, 0, 0x01, kDefaultClass, 0, 0x01},
      {"no weapon at all: the default set", Heavy, 0, 0x00, Heavy, 0, 0x31},
      {"pack 16 never fits the 16-bit pack mask", Medium, 16, 0x01, Medium, 0, 0x01},
  };
  // Each row starts from a freshly built LoadoutDraft, so no row's result carries into the next.
  for (const Case& c : cases) {
    LoadoutDraft d;
    d.cls = c.cls;
    d.pack = c.pack;
    d.mask = c.mask;
    sanitizeDraft(d);
    EXPECT_EQ(d.cls, c.clsAfter) << c.what;
    EXPECT_EQ(d.pack, c.packAfter) << c.what;
    // The masks are compared as int because gtest would print a uint8_t as a character.
    EXPECT_EQ(int(d.mask), int(c.maskAfter)) << c.what;
  }
}

TEST(Inventory, ClicksMoveItemsButNeverTheLastWeapon) {
  struct Case {
    const char* what;
    uint8_t mask;
    int pack;
    // In the rows, the first value sets that mask bit (3 turns 0x01 into 0x09), the second clears
    // one, the third becomes the pack and the flag returns the pack to 0; -1 leaves that part
    // alone.
    LoadoutClicks clicks;
    uint8_t maskAfter;
    int packAfter;
  } cases[] = {
      {"take a weapon", 0x01, 0, {3, -1, -1, false}, 0x09, 0},
      {"put one back", 0x09, 0, {-1, 3, -1, false}, 0x01, 0},
      {"the last weapon stays", 0x01, 0, {-1, 0, -1, false}, 0x01, 0},
      {"take a pack", 0x01, 0, {-1, -1, 2, false}, 0x01, 2},
      {"put the pack back", 0x01, 2, {-1, -1, -1, true}, 0x01, 0},
      {"a drop wins over a take", 0x01, 2, {-1, -1, 5, true}, 0x01, 0},
      {"out-of-range slots are ignored", 0x01, 0, {9, 12, -1, false}, 0x01, 0},
  };
  for (const Case& c : cases) {
    LoadoutDraft d;
    d.mask = c.mask;
    d.pack = c.pack;
    // With the flag set, a requested pack 5 still ends at 0; clearing bit 0 of 0x01 is refused
    // because no weapon would be left, and slots 9 and 12 lie beyond the eight bits of the mask.
    applyClicks(d, c.clicks);
    EXPECT_EQ(int(d.mask), int(c.maskAfter)) << c.what;
    EXPECT_EQ(d.pack, c.packAfter) << c.what;
  }
}

// Only the Ready status together with a nonzero mask passes; every other listed status fails even
// with a weapon, and Ready fails with an empty mask.
TEST(Inventory, ApplyOnlyAtAReadyStationWithAWeapon) {
  struct Case {
    uint8_t station, mask;
    bool ok;
  } cases[] = {{loadout::Ready, 0x01, true},       {loadout::Ready, 0, false},
               {loadout::Absent, 0x01, false},     {loadout::StUnpowered, 0x01, false},
               {loadout::StDisabled, 0x01, false}, {loadout::StEnemy, 0x01, false}};
  for (const Case& c : cases)
    EXPECT_EQ(canApplyLoadout(c.station, c.mask), c.ok) << int(c.station) << " " << int(c.mask);
}

// Codes 1 to 4 get their own messages, while 0 and the out-of-range 99 share the no-station text;
// PackDeployFirst + 1 reads kSpecs[1], and other packs take classes::packName.
TEST(Inventory, TextsOfTheScreen) {
  EXPECT_STREQ(stationStatusText(1), "Station online");
  EXPECT_STREQ(stationStatusText(2), "Unit is not powered");
  EXPECT_STREQ(stationStatusText(3), "Unit is disabled");
  EXPECT_STREQ(stationStatusText(4), "This station belongs to another faction");
  EXPECT_STREQ(stationStatusText(0), "No station in reach");
  EXPECT_STREQ(stationStatusText(99), "No station in reach");
  EXPECT_EQ(packDisplayName(classes::PackDeployFirst + 1), deploy::kSpecs[1].name);
  EXPECT_EQ(packDisplayName(classes::PackShield), classes::packName(classes::PackShield));
  // The class line names the armour, its speed and energy, the thrown item and kits.
  const std::string medium = classSummary(classes::Medium);
  // The summary is checked by fragments, so other numbers on the line can change without breaking
  // the test.
  EXPECT_NE(medium.find(" armor    run "), std::string::npos) << medium;
  EXPECT_NE(medium.find("6 x "), std::string::npos) << medium;
  EXPECT_NE(medium.find("1 repair kit"), std::string::npos) << medium;
  // An unknown class index reads the default class's summary.
  EXPECT_EQ(classSummary(99), classSummary(classes::kDefaultClass));
}

// Closing the screen gives the mouse back to the game's window, also when no
// window has the keyboard focus (a hidden window never gets it); over the pause
// menu or the map the mouse stays free.
TEST(Inventory, ClosingCapturesTheGameWindowsMouseWithoutKeyboardFocus) {
  // The dummy driver gives a window without a real display, and the hidden window never takes
  // keyboard focus, as the assert below requires.
  SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  SDL_Window* window = SDL_CreateWindow("inventory", 64, 48, SDL_WINDOW_HIDDEN);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  ASSERT_EQ(SDL_GetKeyboardFocus(), nullptr);
  struct Case {
    const char* what;
    bool menuOpen, mapOpen;
    bool captured;
  } cases[] = {
      {"back to play", false, false, true},
      {"over the pause menu", true, false, false},
      {"over the map", false, true, false},
  };
  for (const Case& t : cases) {
    // Capture is released before each row, so the expected state can only come from
    // closeInventory.
    setCapture(window, false);
    AppState app;
    app.invOpen = true;
    app.menuOpen = t.menuOpen;
    app.mapOpen = t.mapOpen;
    closeInventory(app, window);
    EXPECT_FALSE(app.invOpen) << t.what;
    // SDL's relative mouse mode and the module's own captureRequested flag must agree for every
    // row.
    EXPECT_EQ(SDL_GetWindowRelativeMouseMode(window), t.captured) << t.what;
    EXPECT_EQ(captureRequested(), t.captured) << t.what;
  }
  // The window and video subsystem are torn down so later tests start without them.
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
}  // namespace vrel
