/*
 * Turns SDL keyboard and mouse state into one sim::Cmd per tick. Bindings::load maps configuration
 * names to scancodes and button masks, MouseLook::apply accumulates the view angles, and
 * sampleInput reads an InputSnapshot together with the shared g_selectedWeapon and g_weaponMask,
 * which cycleWeapon and the number keys both change. setCapture records the requested mouse mode
 * and switches relative mouse mode on the window.
 */
#include "input.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "config.h"

namespace vrel {

uint8_t g_selectedWeapon = 0;
// All eight slots count as carried until something else writes the mask.
uint8_t g_weaponMask = 0xFF;

SDL_Scancode Bindings::key(const Config& cfg, const std::string& name, SDL_Scancode def) {
  std::string s = cfg.str(name, "");
  if (s.empty()) return def;
  SDL_Scancode sc = SDL_GetScancodeFromName(s.c_str());
  // A name SDL does not recognise falls back to def rather than leaving the action unbound.
  return sc != SDL_SCANCODE_UNKNOWN ? sc : def;
}

uint32_t Bindings::button(const Config& cfg, const std::string& name, uint32_t def) {
  std::string s = cfg.str(name, "");
  if (s == "left") return SDL_BUTTON_LMASK;
  if (s == "right") return SDL_BUTTON_RMASK;
  if (s == "middle") return SDL_BUTTON_MMASK;
  return def;
}

Bindings Bindings::load(const Config& cfg) {
  Bindings b;
  b.forward = key(cfg, "key.forward", SDL_SCANCODE_W);
  b.back = key(cfg, "key.back", SDL_SCANCODE_S);
  b.left = key(cfg, "key.left", SDL_SCANCODE_A);
  b.right = key(cfg, "key.right", SDL_SCANCODE_D);
  b.jet = key(cfg, "key.jet", SDL_SCANCODE_SPACE);
  b.jump = key(cfg, "key.jump", SDL_SCANCODE_LCTRL);
  b.map = key(cfg, "key.map", SDL_SCANCODE_M);
  b.grenade = key(cfg, "key.grenade", SDL_SCANCODE_G);
  b.kit = key(cfg, "key.kit", SDL_SCANCODE_H);
  b.pack = key(cfg, "key.pack", SDL_SCANCODE_B);
  b.teamChat = key(cfg, "key.teamchat", SDL_SCANCODE_Y);
  b.voice = key(cfg, "key.voice", SDL_SCANCODE_V);
  b.fire1 = button(cfg, "mouse.fire1", SDL_BUTTON_LMASK);
  b.fire2 = button(cfg, "mouse.fire2", SDL_BUTTON_RMASK);
  return b;
}

void MouseLook::apply(float dx, float dy) {
  // The IEEE remainder keeps yaw in [-pi, pi] however far the mouse travels.
  yaw = std::remainder(yaw - dx * sensitivity, 2.0f * std::numbers::pi_v<float>);
  float dyv = invertY ? dy : -dy;
  // 1.5 rad stays just under pi/2 (about 1.571), so the view never reaches straight up or down.
  pitch = std::clamp(pitch + dyv * sensitivity, -1.5f, 1.5f);
}

void cycleWeapon(int dir) {
  for (int k = 1; k <= 8; k++) {
    // The & 7 wraps in both directions: from slot 0 with dir -1, k=1 gives -1 & 7 = 7. Because k
    // runs to 8, the current slot is tried last, so a lone carried slot stays selected.
    int slot = (g_selectedWeapon + k * dir) & 7;
    if (g_weaponMask & (1u << slot)) {
      g_selectedWeapon = uint8_t(slot);
      return;
    }
  }
}

InputSnapshot InputSnapshot::current() {
  InputSnapshot in;
  in.keys = SDL_GetKeyboardState(&in.numKeys);
  in.mouseButtons = SDL_GetMouseState(nullptr, nullptr);
  return in;
}

sim::Cmd sampleInput(const Bindings& binds, const MouseLook& look, bool active) {
  return sampleInput(binds, look, active, InputSnapshot::current());
}

sim::Cmd sampleInput(const Bindings& binds, const MouseLook& look, bool active,
                     const InputSnapshot& in) {
  sim::Cmd cmd{};
  cmd.yaw = look.yaw;
  cmd.pitch = look.pitch;
  cmd.weapon = g_selectedWeapon;
  if (!active) return cmd;

  // Top-row 1..8 pick weapon slots 0..7; the highest carried one held wins.
  for (int n = 0; n < 8; n++) {
    // Slots are scanned in ascending order, so a higher held key overwrites a lower one in the
    // same tick.
    if (in.held(SDL_Scancode(SDL_SCANCODE_1 + n)) && (g_weaponMask & (1u << n))) {
      g_selectedWeapon = uint8_t(n);
      cmd.weapon = uint8_t(n);
    }
  }

  // Digital movement: opposite keys cancel, there are no half values.
  cmd.moveZ = int8_t((in.held(binds.forward) ? 127 : 0) - (in.held(binds.back) ? 127 : 0));
  cmd.moveX = int8_t((in.held(binds.right) ? 127 : 0) - (in.held(binds.left) ? 127 : 0));

  if (in.held(binds.jet)) cmd.buttons |= sim::BtnJet;
  if (in.held(binds.jump)) cmd.buttons |= sim::BtnJump;
  if (in.held(binds.grenade)) cmd.buttons |= sim::BtnGrenade;
  if (in.held(binds.kit)) cmd.buttons |= sim::BtnKit;
  if (in.held(binds.pack)) cmd.buttons |= sim::BtnPack;
  if (in.mouseButtons & binds.fire1) cmd.buttons |= sim::BtnFire1;
  if (in.mouseButtons & binds.fire2) cmd.buttons |= sim::BtnFire2;
  return cmd;
}

namespace {
bool g_captureOn = false;  // what setCapture last asked for
}  // namespace

void setCapture(SDL_Window* window, bool on) {
  g_captureOn = on;
  // With a null window only the flag changes, so captureRequested still reports the request.
  if (window) SDL_SetWindowRelativeMouseMode(window, on);
}

bool captureRequested() {
  return g_captureOn;
}

}  // namespace vrel
