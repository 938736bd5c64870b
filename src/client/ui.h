#pragma once
// The user interface's look, its shared widgets and the screens shown before
// play: the login screen and the faction screen.

#include <imgui.h>

#include <cstdint>
#include <string>

#include "hexmap.h"

namespace vrel {

struct AppState;

// The interface's green-on-black style, with sizes scaled by dpi (the display
// scale over the pixel density). Call once after the Dear ImGui context exists.
void applyStyle(float dpi);

// Faction colour times k as floats, alpha 1.
ImVec4 factionVec(world::Faction f, float k);
// Faction colour as a packed 8-bit colour with the given alpha (0-255).
ImU32 factionCol(world::Faction f, int alpha);

// Next window centred on the display; width when > 0, height automatic.
void centerNext(float width);
// Full-width button 2.3 font-heights tall; greyed and inert when !enabled.
bool bigButton(const char* label, bool enabled);
// Mode tab of the given width, highlighted when on.
bool tabButton(const char* label, bool on, float width);
// The status or error line under a screen.
void statusLine(const AppState& app);

// "host" or "host:port" (split at the last ':'); the port defaults to 27960
// and must be 1-65535. False when the port text is bad or the host is empty.
bool splitHostPort(const std::string& s, std::string& host, uint16_t& port);

// Whether the login screen may submit, and whether it shows the password
// length message (create mode with a 1-7 character password).
struct LoginCheck {
  bool canSubmit = false;
  bool passwordTooShort = false;
};
LoginCheck checkLogin(bool createMode, const char* user, const char* pass, bool busy);

// Starts a login or account creation with the screen's fields, connecting
// first unless already connected to the same host:port.
void beginAuth(AppState& app, bool signup);

// The two screens, drawn inside the Dear ImGui frame.
void drawLogin(AppState& app);
void drawFactionSelect(AppState& app);

}  // namespace vrel
