#pragma once
// The in-battle screens over the 3D view: the HUD (reticles, bars, notices,
// voice menu, chat, radar, gear list, station and capture panel, status line),
// the death screen, the pause menu and the joining window. Every HUD length is
// in the HUD unit u = max(1, display height / 900).

#include <imgui.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/gamenet.h"
#include "hexmap.h"
#include "math.h"
#include "ui/inventory.h"

namespace vrel {

struct AppState;

// The HUD unit for a display of the given height in pixels.
float hudUnit(float displayHeight);

// A reticle centred on c, scaled by u, for a weapon slot (0-7, anything else
// draws the rail gun's cross); spread (0-1) opens the chaingun's brackets.
void drawReticle(ImDrawList* dl, ImVec2 c, float u, uint8_t weapon, float spread, ImU32 col);

// The HUD; backend is the renderer's driver name for the status line. Draws
// nothing without a game connection. While the inventory station's window is
// open the HUD lies behind it without the reticle, the notices above it and the
// station and capture panel under it (when there is room); while the strategic
// map is open it draws nothing but the chat box. Notices and chat lines end
// before the radar (or the display's edge), cut with "..." where longer.
void drawHud(AppState& a, const char* backend);
// The death screen, deadFor seconds after death (nothing without a game).
void drawDeath(AppState& a, double deadFor);
// The pause menu: Resume, Leave battle, Quit game.
void drawPauseMenu(AppState& a);
// The small window of the joining screen.
void drawJoining(AppState& a);

// --- The rules the drawing follows, without a window -----------------------------

// Alpha of a HUD notice of the given age in seconds: 255, fading over its last
// 2 s to 0 at 8 s; -1 when it is no longer shown.
int noticeAlpha(double age);

// Alpha of a chat line of the given age: 235, fading from 11 s to 0 at 14 s
// while the box is closed; -1 when hidden. With the box open every line is 235.
int chatAlpha(double age, bool boxOpen);

// The chat lines to show, oldest first: at most 14 newest with the box open,
// else at most 8 newest younger than 14 s.
std::vector<const GameNet::ChatMsg*> visibleChat(const std::deque<GameNet::ChatMsg>& log,
                                                 double now, bool boxOpen);

// The y of the chat log's base line for a display of height H, keeping the
// chat above the gear list when no overlay hides that list.
float chatBaseLine(float H, float u, float fontSize, bool overlay, bool packCarried,
                   int weaponsCarried);

// The notices' lines: where the first one goes and how many are drawn (the
// newest when fewer fit than there are). They run down from 12u and stay
// above `bottom`: the display's height, or the top of the open inventory
// station's window, which they never cover; with no room for a line at 12u
// the first one moves up to fit, and with no room at all none is drawn.
struct NoticeRows {
  float top = 0;
  int count = 0;
};
NoticeRows noticeRows(float u, float fontSize, float bottom, int lines);

// Where the HUD drew its notices, its station and capture panel, its gear
// list, its bars, its chat lines, its radar (with the base name under it) and
// its status line at the last frame (a box is all zero when that piece was not
// drawn). With the strategic map open the HUD draws none of them.
struct HudBoxes {
  ScreenBox notices, panel, gear, bars, chat, radar, status;
};
HudBoxes lastHudBoxes();

// The station and capture panel's content; bar < 0 means no progress bar.
struct CapturePanel {
  std::string line1, line2;
  float bar = -1;
  ImU32 barCol = 0;
};
// What the panel reads about the player and the battle.
struct CaptureView {
  uint8_t station = 0;  // loadout::StationStatus
  bool invOpen = false;
  bool invSuppressed = false;
  float stationDwell = 0;
  uint16_t captureBase = 0xFFFF;
  float captureProgress = 0;
  uint8_t captureFaction = 0;
  world::Faction me = world::Unassigned;
  Vec3 pos{0, 0, 0};
  const std::vector<world::Faction>* owners = nullptr;  // live owners by base id (may be short)
};
CapturePanel capturePanel(const CaptureView& v);

// Text from the server made safe to draw: control characters become spaces,
// invalid UTF-8 bytes become '?', and the result is cut to maxBytes.
std::string hudText(const std::string& text, size_t maxBytes);

// The longest start of `text` (valid UTF-8, as hudText makes it) whose width,
// measured by `width`, stays within maxWidth: the whole text when it fits,
// else a start cut between characters with "..." after it, or "" when not
// even that fits.
std::string fitWidth(const std::string& text, float maxWidth,
                     const std::function<float(const std::string&)>& width);

// The gear list's pack row label for a pack number.
std::string packRowName(uint8_t pack);

}  // namespace vrel
