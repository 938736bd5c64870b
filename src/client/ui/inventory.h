#pragma once
// The inventory station screen: the player picks a class, moves weapons and a
// backpack between what is available and what is carried, and applies the
// loadout; the game server answers with a result that the screen prints. The
// screen edits a working copy; nothing changes in play until the server
// accepts the request.

#include <cstdint>
#include <string>

struct SDL_Window;

namespace vrel {

struct AppState;

// The loadout being edited.
struct LoadoutDraft {
  bool wasOpen = false;  // the copy was taken from the carried gear
  int cls = 0;           // classes::ClassId
  int pack = 0;          // classes::Pack, 0 none
  uint8_t mask = 0;      // bit i: weapon slot i is carried
};

// The clicks of one frame on the two columns; -1 where nothing was clicked.
struct LoadoutClicks {
  int addWeapon = -1;
  int dropWeapon = -1;
  int takePack = -1;
  bool dropPack = false;
};

// Keeps the draft within what its class may carry: weapons it may not carry
// go (an empty set becomes the class's default set), a pack it may not carry
// goes, an unknown class reads the default class.
void sanitizeDraft(LoadoutDraft& d);

// Applies one frame's clicks. The last weapon cannot be put back; a dropped
// pack wins over a pack taken in the same frame.
void applyClicks(LoadoutDraft& d, const LoadoutClicks& c);

// Whether "APPLY LOADOUT" may be pressed: at a ready station with a weapon.
bool canApplyLoadout(uint8_t station, uint8_t mask);

// The disabled line under the class tabs for a class.
std::string classSummary(int cls);

// The station status line in the header for a station value.
const char* stationStatusText(uint8_t station);

// The backpack's display name (a deployable's own name for deploy packs).
std::string packDisplayName(int pack);

// A rectangle on the display, in pixels from the top left corner.
struct ScreenBox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The inventory station's window on a display of the given size with the
// given font size: centred, 58 by 36 font sizes, at most 94 % by 90 % of the
// display.
ScreenBox inventoryWindow(float displayW, float displayH, float fontSize);

// Draws the inventory while it is open with a game; any call while it is
// closed lets the next opening start again from the carried gear. window is the
// game's window, whose mouse is captured again when the screen closes.
void drawInventory(AppState& a, SDL_Window* window);

// Closes the inventory; the mouse of the game's window is captured again unless
// the pause menu or the map is open, also while no window has the keyboard focus.
void closeInventory(AppState& a, SDL_Window* window);

}  // namespace vrel
