#pragma once
// Keyboard and mouse: configurable bindings, mouse look, weapon choice and the
// mouse-capture switch.

#include <SDL3/SDL.h>

#include <cstdint>
#include <string>

#include "sim.h"

namespace vrel {

class Config;

// Configurable controls. Keys are SDL scancodes, buttons SDL mouse-button masks.
struct Bindings {
  SDL_Scancode forward = SDL_SCANCODE_W;
  SDL_Scancode back = SDL_SCANCODE_S;
  SDL_Scancode left = SDL_SCANCODE_A;
  SDL_Scancode right = SDL_SCANCODE_D;
  SDL_Scancode jet = SDL_SCANCODE_SPACE;
  SDL_Scancode jump = SDL_SCANCODE_LCTRL;
  SDL_Scancode map = SDL_SCANCODE_M;
  SDL_Scancode grenade = SDL_SCANCODE_G;
  SDL_Scancode kit = SDL_SCANCODE_H;
  SDL_Scancode pack = SDL_SCANCODE_B;
  SDL_Scancode teamChat = SDL_SCANCODE_Y;
  SDL_Scancode voice = SDL_SCANCODE_V;
  uint32_t fire1 = SDL_BUTTON_LMASK;
  uint32_t fire2 = SDL_BUTTON_RMASK;

  // Reads "key.*" and "mouse.*"; unknown names keep the defaults.
  static Bindings load(const Config& cfg);
  // SDL's key name (any case) or def when empty or unknown.
  static SDL_Scancode key(const Config& cfg, const std::string& name, SDL_Scancode def);
  // "left", "right" or "middle" exactly; def for anything else.
  static uint32_t button(const Config& cfg, const std::string& name, uint32_t def);
};

// View angles driven by the mouse.
struct MouseLook {
  float yaw = 0;                // radians, kept in [-pi, pi]
  float pitch = 0;              // radians, kept in [-1.5, 1.5]
  float sensitivity = 0.0022f;  // radians per mouse count
  bool invertY = false;

  // One mouse motion: right turns to decreasing yaw, down lowers the view
  // unless inverted.
  void apply(float dx, float dy);
};

// The weapon slot the player has chosen (0-7, weapon order) and the slots
// carried (bit n = slot n), refreshed every tick from the game connection.
extern uint8_t g_selectedWeapon;
extern uint8_t g_weaponMask;

// Steps g_selectedWeapon by dir (+1 or -1) to the next carried slot; nothing
// changes when no slot is carried.
void cycleWeapon(int dir);

// The keys and mouse buttons held at one moment: what sampleInput reads.
struct InputSnapshot {
  const bool* keys = nullptr;  // indexed by scancode
  int numKeys = 0;
  uint32_t mouseButtons = 0;  // SDL mouse-button mask

  bool held(SDL_Scancode sc) const { return keys && sc >= 0 && int(sc) < numKeys && keys[sc]; }
  // SDL's current keyboard and mouse-button state.
  static InputSnapshot current();
};

// One tick of input: view angles always; movement, buttons and the number
// keys' weapon choice only when active (no menu or text box has the keys).
// seq, loadout and spawn are left 0 for the game connection to fill.
sim::Cmd sampleInput(const Bindings& binds, const MouseLook& look, bool active);
sim::Cmd sampleInput(const Bindings& binds, const MouseLook& look, bool active,
                     const InputSnapshot& in);

// Capture on: the mouse is hidden and drives the view; off: free cursor for
// menus. The only place the mouse mode changes.
void setCapture(SDL_Window* window, bool on);
// The mode last asked for with setCapture (false before the first call).
bool captureRequested();

}  // namespace vrel
