#include "input.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "config.h"

namespace vrel {

uint8_t g_selectedWeapon = 0;
uint8_t g_weaponMask = 0xFF;

SDL_Scancode Bindings::key(const Config& cfg, const std::string& name, SDL_Scancode def) {
  std::string s = cfg.str(name, "");
  if (s.empty()) return def;
  SDL_Scancode sc = SDL_GetScancodeFromName(s.c_str());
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
  pitch = std::clamp(pitch + dyv * sensitivity, -1.5f, 1.5f);
}

void cycleWeapon(int dir) {
  for (int k = 1; k <= 8; k++) {
    int slot = (g_selectedWeapon + k * dir) & 7;
    if (g_weaponMask & (1u << slot)) {
      g_selectedWeapon = uint8_t(slot);
      return;
    }
  }
}

void setCapture(SDL_Window* window, bool on) {
  SDL_SetWindowRelativeMouseMode(window, on);
}

}  // namespace vrel
