#pragma once
// The user interface's look, its shared widgets and the screens shown before
// play: the login screen and the faction screen.

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hexmap.h"

namespace vrel {

struct AppState;

// The interface's green-on-black style, with sizes scaled by dpi (the display
// scale over the pixel density). Call once after the Dear ImGui context exists.
void applyStyle(float dpi);

// The interface's faces: DejaVu Sans for text and DejaVu Sans Mono where
// columns must line up, read from fontDir (a directory holding DejaVuSans.ttf
// and DejaVuSansMono.ttf). When the sans face is missing or not a TrueType
// file, the built-in font serves both and one "[client] font:" line says so.
// Call once after the Dear ImGui context exists and before the first frame.
struct FontLoad {
  bool trueType = false;  // DejaVu Sans is the interface's face
  bool mono = false;      // DejaVu Sans Mono is the monospaced face
};
FontLoad loadFonts(const std::string& fontDir);
// Debian's DejaVu directory, or VREL_FONT_DIR when set.
std::string defaultFontDir();
// The monospaced face (the interface's face when none loaded).
ImFont* monoFont();

// Names of the open windows whose contents are wider than their box (text cut
// at the window's edge), from the frame just built; auto-sized windows that fit
// the display and windows with a horizontal scroll bar are never listed.
std::vector<std::string> windowsCuttingText();
// Where each shown window (not a child) lay at the last frame, one line each:
// `window "NAME" at X0 Y0 X1 Y1`, in pixels from the top left corner.
std::vector<std::string> windowPlaces();

// Faction colour times k as floats, alpha 1.
ImVec4 factionVec(world::Faction f, float k);
// Faction colour as a packed 8-bit colour with the given alpha (0-255).
ImU32 factionCol(world::Faction f, int alpha);

// A checkbox whose label wraps at the window's edge instead of running past
// it; clicking the label toggles it too. True when the value changed.
bool wrappedCheckbox(const char* label, bool* value);
// Sets the next slider's width so that it and its label fill the row exactly
// (never narrower than four font heights).
void fitNextItemToLabel(const char* label);
// The base font size (for PushFont) at which text fits width, at most the
// current base size.
float fittingFontSize(const char* text, float width);

// Next window centred on the display; width when > 0, height automatic.
void centerNext(float width);
// Full-width button 2.3 font-heights tall; greyed and inert when !enabled.
bool bigButton(const char* label, bool enabled);
// Mode tab of the given width, highlighted when on.
bool tabButton(const char* label, bool on, float width);
// The status or error line under a screen.
void statusLine(const AppState& app);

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
