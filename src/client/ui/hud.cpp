/*
 * Draws the in-game heads-up display with Dear ImGui draw lists: health and energy bars, timed
 * notices, the voice menu, radar, carried gear, the base capture and station panel, chat and a
 * status line, plus the joining, pause and death windows. drawHud runs once per frame; it resets
 * g_boxes, fills a Frame with the display size, a scale unit and the time, then calls the parts in
 * an order that matters, because later parts read the screen boxes earlier ones stored in g_boxes
 * and keep clear of them. Decisions that need no drawing, such as notice rows, fade alphas, chat
 * selection, text cleaning, fitting and the capture panel's wording, are separate functions
 * returning plain values.
 */
#include "ui/hud.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "app.h"
#include "classes.h"
#include "combat.h"
#include "datablocks.h"
#include "deployables.h"
#include "faction.h"
#include "loadout.h"
#include "udp.h"
#include "ui/ui.h"
#include "voice.h"

namespace vrel {

namespace {

// Shown at the end of the status line.
constexpr const char* kHudVersion = "0.4.1";
constexpr double kNoticeLife = 8.0;       // s a notice stays
constexpr double kNoticeFade = 6.0;       // s after which it fades out
constexpr double kChatLife = 14.0;        // s a chat line stays while the box is closed
constexpr double kChatFade = 11.0;        // s after which it fades out
constexpr float kRadarRange = 2200.0f;    // m at the radar's rim
// Hiding things beyond this keeps every dot at least 3 units inside the 100-unit rim, since 2134 m
// times 100/2200 is 97 units.
constexpr float kRadarShown = 2134.0f;    // m; farther things are not drawn
constexpr float kCaptureSeconds = 12.0f;  // the capture time the terminal hint names
constexpr size_t kMaxNameBytes = 48;      // a player's name as drawn
constexpr size_t kMaxChatBytes = 200;     // a chat line as drawn

// Reset at the start of each drawHud and filled in as the parts draw.
HudBoxes g_boxes;  // where the notices, the panel and the gear list were drawn at the last frame

ImU32 rgba(int r, int g, int b, int a) {
  return IM_COL32(r, g, b, a);
}

// Background, a gradient fill of the given share and an outline.
void statusBar(ImDrawList* dl, ImVec2 p, ImVec2 size, float frac, ImU32 fill, ImU32 fillDark) {
  const ImVec2 q(p.x + size.x, p.y + size.y);
  dl->AddRectFilled(p, q, rgba(4, 18, 10, 190));
  // A share of zero or less draws only the frame; shares above 1 are capped, so the fill never
  // passes the outline.
  if (frac > 0) {
    frac = std::min(frac, 1.0f);
    const ImVec2 a(p.x + 2, p.y + 2);
    // The fill is inset 2 pixels on every side, and its gradient runs from fill at the top to
    // fillDark at the bottom.
    const ImVec2 b(p.x + 2 + frac * (size.x - 4), q.y - 2);
    dl->AddRectFilledMultiColor(a, b, fill, fill, fillDark, fillDark);
  }
  dl->AddRect(p, q, rgba(60, 255, 120, 235), 0, 0, 1.0f);
}

// The shared world map, built once.
const world::WorldMap& worldMap() {
  return world::WorldMap::get();
}

world::Faction ownerOf(const std::vector<world::Faction>* owners, int id) {
  const std::vector<world::Base>& bases = worldMap().bases();
  // The owners list passed in wins; an id past its end falls back to the owner stored in the map's
  // base, and an unknown id is Unassigned.
  if (owners && id >= 0 && size_t(id) < owners->size()) return (*owners)[size_t(id)];
  if (id >= 0 && size_t(id) < bases.size()) return bases[size_t(id)].owner;
  return world::Unassigned;
}

bool realFaction(uint8_t f) {
  // Only the values 1 to 3 pass; 0 and anything above 3 fail.
  return f >= 1 && f <= 3;
}

// The base nearest to (x, z) on the ground plane; first found on ties. -1 when
// none lies within maxDist.
int nearestBase(float x, float z, float maxDist, float& dist) {
  int best = -1;
  float bestD = FLT_MAX;
  for (const world::Base& b : worldMap().bases()) {
    const float dx = b.x - x, dz = b.z - z;
    // Distance on the ground plane only; height is ignored.
    const float d = std::sqrt(dx * dx + dz * dz);
    if (d < bestD) {
      bestD = d;
      best = b.id;
    }
  }
  // dist is set to the nearest distance even when it exceeds maxDist, and stays FLT_MAX when the
  // map has no bases.
  dist = bestD;
  return best >= 0 && bestD <= maxDist ? best : -1;
}

std::string fmt(const char* f, const std::string& a) {
  char buf[160];
  // f must hold exactly one %s; the result is cut to 159 bytes.
  snprintf(buf, sizeof buf, f, a.c_str());
  return buf;
}

}  // namespace

// Example: u 1, fontSize 20, bottom 900: lineH is 23, limit 898, top min(12, 878) = 12, and count
// is min(lines, 1 + int(866 / 23)) = min(lines, 38).
NoticeRows noticeRows(float u, float fontSize, float bottom, int lines) {
  const float lineH = 1.15f * fontSize;
  const float limit = bottom - 2 * u;  // a small gap above what is below
  NoticeRows r;
  // top is 12 units down but moves up when bottom is close, so the first line can still end above
  // limit; with a very low bottom top is 0.
  r.top = std::min(12 * u, std::max(0.0f, limit - fontSize));
  // When nothing fits, or no lines are given, count is returned as NoticeRows leaves it.
  if (lines <= 0 || r.top + fontSize > limit) return r;
  r.count = std::min(lines, 1 + int((limit - fontSize - r.top) / lineH));
  return r;
}

HudBoxes lastHudBoxes() {
  return g_boxes;
}

float hudUnit(float displayHeight) {
  // One unit per 900 pixels of display height, never below 1: an 1800-pixel display draws
  // everything twice as large, and smaller displays keep the unit at 1.
  return std::max(1.0f, displayHeight / 900.0f);
}

int noticeAlpha(double age) {
  if (age > kNoticeLife) return -1;
  // Example: at age 7 s the alpha is int(255 * 1 * 0.5) = 127; the factor 0.5 spreads the fade
  // over the 2 s between kNoticeFade and kNoticeLife.
  if (age > kNoticeFade) return int(255.0 * (kNoticeLife - age) * 0.5);
  return 255;
}

int chatAlpha(double age, bool boxOpen) {
  // With the box open every line is fully shown whatever its age; closed, age 12.5 s gives int(235
  // * 1.5 / 3) = 117.
  if (boxOpen) return 235;
  if (age >= kChatLife) return -1;
  if (age >= kChatFade) return int(235.0 * (kChatLife - age) / 3.0);
  return 235;
}

std::vector<const GameNet::ChatMsg*> visibleChat(const std::deque<GameNet::ChatMsg>& log,
                                                 double now, bool boxOpen) {
  const size_t maxLines = boxOpen ? 14 : 8;
  std::vector<const GameNet::ChatMsg*> out;
  // Walks from newest to oldest so the cap keeps the latest lines: 14 with the box open, 8 when
  // closed.
  for (auto it = log.rbegin(); it != log.rend() && out.size() < maxLines; ++it) {
    if (!boxOpen && now - it->t >= kChatLife) continue;
    out.push_back(&*it);
  }
  // Reversed back so the oldest kept line comes first and is drawn at the top.
  std::reverse(out.begin(), out.end());
  return out;
}

float chatBaseLine(float H, float u, float fontSize, bool overlay, bool packCarried,
                   int weaponsCarried) {
  // One row per carried weapon plus the kit and grenade rows, and one more for a pack, as
  // drawGearList stacks them.
  const int rows = (packCarried ? 3 : 2) + weaponsCarried;
  float base = H - 250 * u;
  if (!overlay)
    base = std::min(base, H - 18 * u - rows * (11 * u + fontSize) - fontSize - 12 * u - 40 * u);
  return base;
}

std::string hudText(const std::string& text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Length of a well-formed UTF-8 sequence starting here, 0 when it is not one.
    size_t n = c < 0x80                          ? 1
               : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 2
               : (c & 0xF0) == 0xE0              ? 3
               : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
    // A lead byte with too few bytes left, or followed by a byte that is not a continuation,
    // counts as one bad byte: C3 41 gives "?A".
    if (n > 1) {
      if (i + n > text.size()) {
        n = 0;
      } else {
        for (size_t k = 1; k < n; ++k)
          if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 0;
      }
    }
    const size_t take = n == 0 ? 1 : n;
    // Stops before anything that would not fit whole, so the output never ends inside a character
    // and never exceeds maxBytes.
    if (out.size() + take > maxBytes) break;
    if (n == 0)
      out += '?';
    else if (n == 1)
      out += c < 0x20 || c == 0x7F ? ' ' : char(c);
    else
      out.append(text, i, n);
    i += take;
  }
  return out;
}

// Cuts at a character start so that the kept text plus "..." is no wider than maxWidth as measured
// by width; text that already fits is returned unchanged.
std::string fitWidth(const std::string& text, float maxWidth,
                     const std::function<float(const std::string&)>& width) {
  if (width(text) <= maxWidth) return text;
  // Cut points between characters (never inside a UTF-8 sequence).
  std::vector<size_t> cuts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cuts.push_back(i);
  const auto fits = [&](size_t n) { return width(text.substr(0, n) + "...") <= maxWidth; };
  // The widths grow with the length: the longest fitting cut by halving.
  size_t lo = 0, hi = cuts.size();  // cuts[0, lo) fit; cuts[hi, end) do not
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    // Relies on width growing with length; the search then calls width about log2 of the character
    // count times.
    if (fits(cuts[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo is 0 when not even the shortest cut fits, and the result is then empty.
  if (lo == 0) return "";
  return text.substr(0, cuts[lo - 1]) + "...";
}

std::string packRowName(uint8_t pack) {
  // Deploy packs inside the deployable table are named after their deployable; other packs, and
  // deploy pack values past the table, use the class pack name.
  if (classes::isDeployPack(pack) && pack - classes::PackDeployFirst < deploy::kKinds)
    return deploy::kSpecs[pack - classes::PackDeployFirst].name;
  return classes::packName(pack);
}

// Picks up to two lines and an optional bar in a fixed order: a station in reach whose window is
// not open comes first; with captureBase at 0xFFFF, a hint about the nearest base within 400 m;
// otherwise the reported base's state, worded by its owner, whether a linked base is ours and who
// is capturing.
CapturePanel capturePanel(const CaptureView& v) {
  CapturePanel p;
  const std::vector<world::Base>& bases = worldMap().bases();
  if (v.station != loadout::Absent && !v.invOpen) {
    switch (v.station) {
      case loadout::Ready:
        if (!v.invSuppressed) {
          p.line1 = "Accessing inventory station...";
          // The bar fills over 0.4 s of standing at the station: 0.1 s shows a quarter.
          p.bar = std::clamp(v.stationDwell / 0.4f, 0.0f, 1.0f);
          p.barCol = rgba(60, 190, 255, 255);
        } else {
          p.line1 = "Inventory station";
          p.line2 = "Press E to open it again";
        }
        break;
      case loadout::StUnpowered:
        p.line1 = "Inventory station has no power";
        p.line2 = "Its generator is down: repair or recapture the base";
        break;
      case loadout::StDisabled:
        p.line1 = "Inventory station is disabled";
        break;
      default:
        p.line1 = "Enemy inventory station";
        p.line2 = "Capture this base to use its stations";
        break;
    }
    return p;
  }
  const auto ownedByMe = [&](int id) { return ownerOf(v.owners, id) == v.me; };
  if (v.captureBase == 0xFFFF) {
    float dist = 0;
    const int id = nearestBase(v.pos.x, v.pos.z, 400, dist);
    if (id < 0) return p;
    const world::Base& b = bases[size_t(id)];
    if (ownedByMe(id)) {
      // Our own base gets the station line only within 120 m; between 120 and 400 m nothing is
      // said.
      if (dist <= 120)
        p.line1 = fmt("%s: stations on its pad restock and change your loadout", b.name);
    } else if (v.me != world::Unassigned &&
               std::any_of(b.links.begin(), b.links.end(), ownedByMe)) {
      p.line1 = fmt("%s can be captured", b.name);
      char buf[160];
      snprintf(buf, sizeof buf, "Go to the glowing terminal at the centre of its pad (%.0f m)",
               dist);
      p.line2 = buf;
    }
    return p;
  }
  if (v.captureBase >= bases.size()) return p;  // a terminal we do not know of
  const world::Base& b = bases[v.captureBase];
  const float prog = v.captureProgress;
  const uint8_t f = v.captureFaction;
  const auto othersCapturing = [&] {
    p.line1 = fmt("%s: ", b.name) + world::factionName(world::Faction(f)) + " is capturing it";
    p.bar = prog;
    p.barCol = factionCol(world::Faction(f), 255);
  };
  const auto cannotYet = [&] {
    p.line1 = fmt("%s: cannot be attacked yet", b.name);
    p.line2 = "Hold a base linked to it first (see the map: lines join bases)";
  };
  const world::Faction owner = ownerOf(v.owners, b.id);
  // For a player with no faction, a base with no owner reads as held by their side; otherwise the
  // capture by a faction with progress is shown, else the cannot-yet text.
  if (v.me == world::Unassigned) {
    if (owner == world::Unassigned)
      p.line1 = fmt("%s: held by your faction", b.name);
    else if (prog > 0 && f != world::Unassigned)
      othersCapturing();
    else
      cannotYet();
    return p;
  }
  if (owner == v.me) {
    p.line1 = fmt("%s: held by your faction", b.name);
    return p;
  }
  const bool linked = std::any_of(b.links.begin(), b.links.end(), ownedByMe);
  // A capture by a playable faction other than ours is shown as theirs, while progress by any
  // other value shows as our own bar.
  const bool otherReal = realFaction(f) && f != uint8_t(v.me);
  if (linked) {
    if (prog > 0 && otherReal) {
      othersCapturing();
    } else if (prog > 0) {
      char buf[160];
      snprintf(buf, sizeof buf, "CAPTURING %s  %.0f%%", b.name.c_str(), double(prog) * 100.0);
      p.line1 = buf;
      p.bar = prog;
      p.barCol = factionCol(v.me, 255);
    } else {
      p.line1 = b.name;
      char buf[160];
      snprintf(buf, sizeof buf, "Stay on the terminal to capture it (%.0f s)",
               double(kCaptureSeconds));
      p.line2 = buf;
    }
  } else if (prog > 0 && otherReal) {
    othersCapturing();
  } else {
    cannotYet();
  }
  return p;
}

// Draws one shape per weapon value 0 to 5 and a plain cross for any other, sized in HUD units
// around c.
void drawReticle(ImDrawList* dl, ImVec2 c, float u, uint8_t weapon, float spread, ImU32 col) {
  constexpr float kPi = std::numbers::pi_v<float>;
  const auto P = [&](float x, float y) { return ImVec2(c.x + x * u, c.y + y * u); };
  const auto line = [&](float x0, float y0, float x1, float y1, float t) {
    dl->AddLine(P(x0, y0), P(x1, y1), col, t);
  };
  const auto arcs = [&](float r, float inset, float t) {
    for (int i = 0; i < 4; ++i) {
      // Four quarter arcs, each shortened by inset radians at both ends, leave gaps on the axes.
      dl->PathArcTo(c, r * u, i * kPi / 2 + inset, (i + 1) * kPi / 2 - inset, 24);
      dl->PathStroke(col, ImDrawFlags_None, t);
    }
  };
  const auto cross = [&](float from, float to) {
    line(from, 0, to, 0, 2);
    line(-from, 0, -to, 0, 2);
    line(0, from, 0, to, 2);
    line(0, -from, 0, -to, 2);
  };
  switch (weapon) {
    case 0:
      arcs(14, 0.2f, 2);
      dl->AddCircleFilled(c, 2.2f * u, col);
      break;
    case 1:
      dl->AddCircle(c, 11 * u, col, 24, 1.6f);
      dl->AddCircleFilled(c, 1.8f * u, col);
      // Three bars below the centre, 9 units apart starting 23 units down, each one unit wider per
      // side than the one above.
      for (int i = 1; i <= 3; ++i) line(-5.0f - i, 9.0f * i + 14, 5.0f + i, 9.0f * i + 14, 1.6f);
      break;
    case 2:
      dl->AddCircle(c, 20 * u, col, 24, 1.6f);
      cross(2, 6);
      // Four bars starting 32 units down, 12 units apart, widening by one unit per side each.
      for (int i = 1; i <= 4; ++i) line(-4.0f - i, 12.0f * i + 20, 4.0f + i, 12.0f * i + 20, 1.6f);
      break;
    case 3:
      arcs(16, 0.35f, 2.4f);
      break;
    case 4:
      cross(3, 9);
      break;
    case 5: {
      // The four corner brackets sit 8 units out plus up to 14 more with spread: spread 0.5 puts
      // them 15 units out.
      const float g = std::clamp(spread, 0.0f, 1.0f) * 14 + 8;
      for (int sx = -1; sx <= 1; sx += 2)
        for (int sy = -1; sy <= 1; sy += 2) {
          line(sx * g, sy * g, sx * (g - 7), sy * g, 2);
          line(sx * g, sy * g, sx * g, sy * (g - 7), 2);
        }
      dl->AddCircleFilled(c, 1.8f * u, col);
      break;
    }
    default:
      cross(3, 10);
      break;
  }
}

namespace {

// Everything drawHud needs about the display.
struct Frame {
  ImDrawList* dl;
  // W and H are the display size in pixels, u the unit from hudUnit and fs the font size.
  float W, H, u, fs;
  ImVec2 c;
  // Seconds from nowSeconds, compared with message times for fading.
  double now;
  float
      textRight;  // x that the notices and chat lines end before: the radar's or the display's edge
};

// The radar's disc: its centre and radius.
float radarRadius(float u) {
  // At u 1 the radar has a 100-pixel radius, its centre 118 pixels in from the right edge and 116
  // down.
  return 100 * u;
}
ImVec2 radarCentre(float W, float u) {
  return ImVec2(W - radarRadius(u) - 18 * u, 16 * u + radarRadius(u));
}

// `text` cut with "..." to end before x = right when drawn from x = left.
std::string fitLine(const std::string& text, float left, float right, float fontSize) {
  ImFont* font = ImGui::GetFont();
  return fitWidth(text, right - left, [&](const std::string& t) {
    // Measured at the given font size with no wrapping.
    return font->CalcTextSizeA(fontSize, FLT_MAX, 0, t.c_str()).x;
  });
}

// Grows a box to take in another one (an all-zero box is empty).
void takeIn(ScreenBox& box, ScreenBox more) {
  // A box whose right edge is not right of its left counts as empty and is simply replaced.
  if (box.x1 <= box.x0) {
    box = more;
    return;
  }
  box = ScreenBox{std::min(box.x0, more.x0), std::min(box.y0, more.y0), std::max(box.x1, more.x1),
                  std::max(box.y1, more.y1)};
}

void drawBars(const Frame& f, const GameNet& game) {
  const float u = f.u;
  const sim::State& st = game.predicted();
  const ImU32 label = rgba(255, 255, 255, 230);
  const ImVec2 size(250 * u, 20 * u);
  ImVec2 p(14 * u, 12 * u);
  // Health is read as out of 100.
  statusBar(f.dl, p, size, game.health() / 100.0f, rgba(40, 230, 90, 255), rgba(20, 140, 55, 255));
  f.dl->AddText(ImVec2(p.x + 8 * u, p.y + 2 * u), label, "HEALTH");
  p.y += 26 * u;
  const float maxE = data::armor(st.armor).maxEnergy;
  // Energy is a share of the current armour's maximum; an armour with no maximum shows an empty
  // bar.
  const float frac = maxE > 0 ? st.energy / maxE : 0;
  // Orange while jetting, blue otherwise.
  if (st.jetting)
    statusBar(f.dl, p, size, frac, rgba(255, 190, 70, 255), rgba(200, 120, 30, 255));
  else
    statusBar(f.dl, p, size, frac, rgba(60, 190, 255, 255), rgba(30, 110, 200, 255));
  f.dl->AddText(ImVec2(p.x + 8 * u, p.y + 2 * u), label, "ENERGY");
  // Spans both bars, from the health bar's top-left to the energy bar's bottom-right.
  g_boxes.bars = ScreenBox{14 * u, 12 * u, p.x + size.x, p.y + size.y};
}

void drawNotices(const Frame& f, const AppState& a) {
  std::vector<std::string> lines;
  std::vector<int> alphas;
  for (const HudMessage& m : a.hudMessages) {
    const int al = noticeAlpha(f.now - m.t);
    if (al < 0) continue;
    // Notices are cut to the chat byte limit.
    lines.push_back(hudText(m.text, kMaxChatBytes));
    alphas.push_back(al);
  }
  // Starts just right of the bars, which end 264 units from the left.
  const float x = 278 * f.u;
  // Each line ends before the radar (or the display's edge), cut where longer.
  for (std::string& line : lines) line = fitLine(line, x, f.textRight, f.fs);
  // Under an open menu the notices go behind its window instead of across its
  // text; above an open inventory station's window, clear of it.
  const bool behind = a.menuOpen;
  ImDrawList* dl = behind ? ImGui::GetBackgroundDrawList() : ImGui::GetForegroundDrawList();
  // Notices end above the inventory window's top when that window is open and they are drawn in
  // front, else above the display's bottom.
  const float bottom = a.invOpen && !behind ? inventoryWindow(f.W, f.H, f.fs).y0 : f.H;
  const NoticeRows rows = noticeRows(f.u, f.fs, bottom, int(lines.size()));
  float y = rows.top;
  // Only the newest rows.count lines are drawn: with 5 live notices and room for 3, the two oldest
  // are skipped.
  for (size_t i = lines.size() - size_t(rows.count); i < lines.size(); ++i) {
    dl->AddText(ImVec2(x, y), rgba(225, 240, 225, alphas[i]), lines[i].c_str());
    const float w = ImGui::CalcTextSize(lines[i].c_str()).x;
    // The right edge keeps the widest line drawn so far; the top stays at rows.top.
    g_boxes.notices = ScreenBox{x, rows.top, std::max(g_boxes.notices.x1, x + w), y + f.fs};
    y += 1.15f * f.fs;
  }
}

void drawVoiceMenu(const Frame& f, const AppState& a) {
  // vgsPage 0 lists the categories and 1 to kCategoryCount lists that category's nine phrases; any
  // other value draws nothing.
  if (a.vgsPage < 0 || a.vgsPage > voice::kCategoryCount) return;
  const float u = f.u;
  const bool category = a.vgsPage > 0;
  const int n = category ? 9 : voice::kCategoryCount;
  const float lineH = 1.35f * f.fs;
  const float h = lineH * (category ? 10 : 8) + 16 * u;
  const float x = 18 * u, y0 = f.c.y - h / 2;
  f.dl->AddRectFilled(ImVec2(x, y0), ImVec2(x + 280 * u, y0 + h), rgba(8, 14, 12, 190), 4 * u);
  const char* title = category ? voice::kMenu[a.vgsPage - 1].name : "Voice";
  f.dl->AddText(ImVec2(30 * u, y0 + 8 * u), rgba(255, 220, 120, 255), title);
  for (int i = 1; i <= n; ++i) {
    const char* name =
        category ? voice::kMenu[a.vgsPage - 1].lines[i - 1].phrase : voice::kMenu[i - 1].name;
    char buf[96];
    // A missing phrase prints only its number.
    snprintf(buf, sizeof buf, "%d  %s", i, name ? name : "");
    f.dl->AddText(ImVec2(30 * u, y0 + 8 * u + lineH * i), rgba(225, 240, 225, 255), buf);
  }
}

void drawChatLog(const Frame& f, const AppState& a, const GameNet& game, float chatBase) {
  const float lineH = 1.2f * f.fs;
  const std::vector<const GameNet::ChatMsg*> rows = visibleChat(game.chatLog(), f.now, a.chatOpen);
  // Lines stack upward from chatBase so the newest ends just above it; with the box open they
  // leave 36 units for the input line.
  float y = chatBase - float(rows.size()) * lineH - (a.chatOpen ? 36 * f.u : 0);
  ImFont* font = ImGui::GetFont();
  // The lines end before the radar (or the display's edge), and before the
  // station and capture panel when it stands beside them.
  float right = f.textRight;
  const ScreenBox& panel = g_boxes.panel;
  // The panel narrows the lines only where it overlaps them vertically; its box is from this frame
  // because drawCapturePanel runs first.
  if (panel.x1 > panel.x0 && panel.y0 < y + float(rows.size()) * lineH && panel.y1 > y)
    right = std::min(right, panel.x0 - 8 * f.u);
  for (const GameNet::ChatMsg* m : rows) {
    const int al = chatAlpha(f.now - m->t, a.chatOpen);
    const std::string text = hudText(m->text, kMaxChatBytes);
    ImVec2 p(18 * f.u, y);
    // An overlong name keeps at most half of the room, the text is cut to the rest.
    if (m->kind == 2) {
      const std::string shown = fitLine(text, p.x, right, f.fs);
      f.dl->AddText(p, rgba(255, 220, 120, al), shown.c_str());
      p.x += font->CalcTextSizeA(f.fs, FLT_MAX, 0, shown.c_str()).x;
    } else {
      const std::string name =
          fitLine(hudText(m->name, kMaxNameBytes), p.x, 0.5f * (p.x + right), f.fs);
      const std::string prefix = (m->kind == 1 ? "(team) " : "") + name + ": ";
      // A sender faction outside 1 to 3 is coloured as Unassigned.
      const world::Faction fac =
          realFaction(m->faction) ? world::Faction(m->faction) : world::Unassigned;
      f.dl->AddText(p, factionCol(fac, al), prefix.c_str());
      p.x += font->CalcTextSizeA(f.fs, FLT_MAX, 0, prefix.c_str()).x;
      const std::string shown = fitLine(text, p.x, right, f.fs);
      f.dl->AddText(p, m->kind == 1 ? rgba(150, 255, 170, al) : rgba(235, 240, 235, al),
                    shown.c_str());
      p.x += font->CalcTextSizeA(f.fs, FLT_MAX, 0, shown.c_str()).x;
    }
    // The chat box grows line by line to the end of each drawn line.
    takeIn(g_boxes.chat, ScreenBox{18 * f.u, y, p.x, y + f.fs});
    y += lineH;
  }
}

void drawChatBox(const Frame& f, AppState& a, float chatBase) {
  if (!a.chatOpen) return;
  ImGui::SetNextWindowPos(ImVec2(14 * f.u, chatBase + 4 * f.u), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(520 * f.u, 0), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.7f);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("##chat", nullptr, flags)) {
    ImGui::TextUnformatted(a.chatTeam ? "Team:" : "Say:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    // A one-shot request: focus is given on the first frame and the flag cleared.
    if (a.chatFocus) {
      ImGui::SetKeyboardFocusHere();
      a.chatFocus = false;
    }
    if (ImGui::InputText("##chatline", a.chatBuf, sizeof a.chatBuf,
                         ImGuiInputTextFlags_EnterReturnsTrue)) {
      // Enter sends a non-empty line when a game exists; either way the buffer is emptied and the
      // box closed, so Enter on an empty line just closes it.
      if (a.chatBuf[0] && a.game) a.game->say(a.chatBuf, a.chatTeam);
      a.chatBuf[0] = '\0';
      a.chatOpen = false;
    }
  }
  ImGui::End();
}

void drawRadar(const Frame& f, const AppState& a, const GameNet& game) {
  const float u = f.u;
  const float R = radarRadius(u);
  const ImVec2 rc = radarCentre(f.W, u);
  const float k = R / kRadarRange;
  const sim::State& me = game.predicted();
  const float s = std::sin(me.yaw), co = std::cos(me.yaw);
  ImDrawList* dl = f.dl;
  // Maps a world position to the radar; false when too far to show.
  const auto toRadar = [&](float x, float z, ImVec2& out) {
    const float dx = x - me.pos.x, dz = z - me.pos.z;
    if (dx * dx + dz * dz >= kRadarShown * kRadarShown) return false;
    // The offset is rotated by the player's yaw, so the map turns with the player, and scaled so
    // that kRadarRange meets the rim.
    out = ImVec2(rc.x + k * (co * dx - s * dz), rc.y + k * (s * dx + co * dz));
    return true;
  };
  dl->AddCircleFilled(rc, R, rgba(18, 34, 22, 215), 48);
  dl->AddCircle(rc, R / 2, rgba(60, 255, 120, 40), 36, 1.0f);
  const std::vector<world::Faction>& owners = game.owners();
  for (const world::Base& b : worldMap().bases()) {
    ImVec2 p;
    if (!toRadar(b.x, b.z, p)) continue;
    const ImU32 col = factionCol(ownerOf(&owners, b.id), 255);
    // Forward bases are small diamonds; warpgates and nexus bases get larger squares (half-size 6
    // against 4.2) with a white outline; these sizes are in pixels, not units.
    if (b.kind == world::Forward) {
      dl->AddQuadFilled(ImVec2(p.x - 3, p.y), ImVec2(p.x, p.y - 3), ImVec2(p.x + 3, p.y),
                        ImVec2(p.x, p.y + 3), col);
    } else {
      const float hs = b.kind == world::Warpgate || b.kind == world::Nexus ? 6.0f : 4.2f;
      dl->AddRectFilled(ImVec2(p.x - hs, p.y - hs), ImVec2(p.x + hs, p.y + hs), col);
      dl->AddRect(ImVec2(p.x - hs, p.y - hs), ImVec2(p.x + hs, p.y + hs), rgba(255, 255, 255, 200),
                  0, 0, 1.0f);
    }
  }
  for (const GameNet::Remote& r : a.remoteView) {
    // Players of another faction appear only while sensedEnemy reports them; the player's own
    // faction always appears.
    if (r.faction != game.faction() && !game.sensedEnemy(r.id)) continue;
    ImVec2 p;
    if (!toRadar(r.st.pos.x, r.st.pos.z, p)) continue;
    dl->AddCircleFilled(p, 2.6f, factionCol(r.faction, 255));
  }
  dl->AddTriangleFilled(ImVec2(rc.x + 4.5f, rc.y + 4), ImVec2(rc.x - 4.5f, rc.y + 4),
                        ImVec2(rc.x, rc.y - 6), rgba(80, 255, 130, 255));
  dl->AddCircle(rc, R, rgba(60, 255, 120, 235), 48, 2.2f);
  g_boxes.radar = ScreenBox{rc.x - R, rc.y - R, rc.x + R, rc.y + R};
  float dist = 0;
  // The nearest base at any distance is named under the radar with its distance, in its owner's
  // colour, and the radar box grows to take in that label.
  const int id = nearestBase(me.pos.x, me.pos.z, FLT_MAX, dist);
  if (id >= 0) {
    const world::Base& b = worldMap().bases()[size_t(id)];
    char buf[160];
    snprintf(buf, sizeof buf, "%s  %.0f m", b.name.c_str(), double(dist));
    const ImVec2 ts = ImGui::CalcTextSize(buf);
    dl->AddText(ImVec2(rc.x - ts.x / 2, rc.y + R + 6 * u), factionCol(ownerOf(&owners, id), 255),
                buf);
    takeIn(g_boxes.radar,
           ScreenBox{rc.x - ts.x / 2, rc.y + R + 6 * u, rc.x + ts.x / 2, rc.y + R + 6 * u + ts.y});
  }
}

void drawGearList(const Frame& f, const GameNet& game) {
  const float u = f.u;
  const float x = 14 * u;
  float y = f.H - 18 * u;
  ImDrawList* dl = f.dl;
  const auto row = [&](const std::string& label, const std::string& right, bool hi) {
    const float rowH = 8 * u + f.fs;
    // Each row is placed above the previous one, starting 18 units above the bottom, so the first
    // row called is the lowest.
    y -= 3 * u + rowH;
    const ImVec2 p0(x, y), p1(x + 250 * u, y + rowH);
    dl->AddRectFilled(p0, p1, hi ? rgba(20, 70, 36, 210) : rgba(4, 18, 10, 170), 4);
    dl->AddRect(p0, p1, hi ? rgba(120, 255, 160, 255) : rgba(40, 160, 80, 200), 4, 0,
                hi ? 2.0f : 1.2f);
    dl->AddText(ImVec2(x + 8 * u, y + 4 * u),
                hi ? rgba(255, 255, 255, 255) : rgba(190, 225, 195, 235), label.c_str());
    if (!right.empty()) {
      const float w = ImGui::CalcTextSize(right.c_str()).x;
      dl->AddText(ImVec2(x + 242 * u - w, y + 4 * u), rgba(255, 230, 120, 255), right.c_str());
    }
  };
  const loadout::Gear& g = game.carry();
  const classes::Class& cls = classes::of(g.cls);
  if (g.pack != classes::PackNone) {
    std::string right;
    if (g.pack == classes::PackShield)
      right = g.shield ? "ON" : "off";
    else if (classes::isDeployPack(g.pack))
      right = "press to deploy";
    row("B  " + packRowName(g.pack), right, false);
  }
  row("H  Repair kit", std::to_string(g.kits), false);
  // A thrown value above 7 is shown as thrown 0.
  row(std::string("G  ") + classes::thrownName(cls.thrown > 7 ? 0 : cls.thrown),
      std::to_string(g.grenades), false);
  // A weapon value above 7 is treated as slot 0 for the highlight.
  const uint8_t inHand = game.weapon() > 7 ? 0 : game.weapon();
  for (int slot = 7; slot >= 0; --slot) {
    // Each set bit of the weapons mask is a carried slot; slot 7 and slots without an ammo index
    // show "inf".
    if (!(game.weapons() & (1u << slot))) continue;
    const int ammo = classes::ammoSlot(unsigned(slot));
    const std::string right = slot == 7 || ammo < 0 || ammo >= classes::kAmmoSlots
                                  ? "inf"
                                  : std::to_string(g.ammo[size_t(ammo)]);
    char label[64];
    snprintf(label, sizeof label, "%d  %s", slot + 1, combat::kWeapons[slot].name);
    row(label, right, slot == inHand);
  }
  const ImVec2 ts = ImGui::CalcTextSize(cls.name);
  // The class name sits just above the top row.
  dl->AddText(ImVec2(x + 4 * u, y - ts.y - 4 * u), rgba(150, 230, 170, 255), cls.name);
  g_boxes.gear = ScreenBox{x, y - ts.y - 4 * u, x + 250 * u, f.H - 18 * u};
}

void drawCapturePanel(const Frame& f, const AppState& a, const GameNet& game) {
  CaptureView v;
  v.station = game.station();
  v.invOpen = a.invOpen;
  v.invSuppressed = a.invSuppressed;
  v.stationDwell = a.stationDwell;
  v.captureBase = game.captureBase();
  v.captureProgress = game.captureProgress();
  v.captureFaction = game.captureFaction();
  v.me = game.faction();
  v.pos = game.predicted().pos;
  v.owners = &game.owners();
  const CapturePanel p = capturePanel(v);
  if (p.line1.empty()) return;
  const float u = f.u;
  // A negative bar means none; otherwise the bar is 240 units wide.
  const float barW = p.bar >= 0 ? 240 * u : 0;
  // Centred at 0.6 H; where that would cover the gear list at the bottom left,
  // to the right of it with the lines wrapped to the room there.
  float y = 0.6f * f.H;
  float cx = f.c.x;
  float wrap = 0;  // no wrapping
  const ScreenBox& gear = g_boxes.gear;
  if (gear.x1 > gear.x0) {
    const float full = 28 * u + std::max({barW, ImGui::CalcTextSize(p.line1.c_str()).x,
                                          ImGui::CalcTextSize(p.line2.c_str()).x});
    const float tall = 3 * f.fs + 24 * u;  // at most two lines of text and a bar
    // The panel moves aside only when its lower edge would reach the gear list's top and its left
    // edge would come within 8 units of the gear list's right.
    if (y + tall > gear.y0 && cx - full / 2 < gear.x1 + 8 * u) {
      const float left = gear.x1 + 8 * u, right = f.W - 10 * u;
      cx = 0.5f * (left + right);
      // The wrap width is never below the bar width, so even a narrow room fits the bar.
      wrap = std::max(right - left - 28 * u, barW);
    }
  }
  ImFont* font = ImGui::GetFont();
  const auto size = [&](const std::string& text) {
    return text.empty() ? ImVec2(0, 0) : ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap);
  };
  const ImVec2 t1 = size(p.line1);
  const ImVec2 t2 = size(p.line2);
  const float w = 28 * u + std::max({barW, t1.x, t2.x});
  const float h = t1.y + (p.line2.empty() ? 0 : t2.y + 4 * u) + (p.bar >= 0 ? 14 * u : 0) + 16 * u;
  ImDrawList* dl = f.dl;
  if (a.invOpen) {
    // Under the open inventory station's window when there is room above the
    // status line, else not at all until it closes.
    y = inventoryWindow(f.W, f.H, f.fs).y1 + 6 * u;
    // With the inventory window open the panel goes below it, in front, and is skipped entirely
    // when it would reach the status line.
    if (y + h > f.H - f.fs - 10 * u) return;
    dl = ImGui::GetForegroundDrawList();
  }
  // Recorded before drawing so drawChatLog can keep its lines clear of it.
  g_boxes.panel = ScreenBox{cx - w / 2, y, cx + w / 2, y + h};
  dl->AddRectFilled(ImVec2(cx - w / 2, y), ImVec2(cx + w / 2, y + h), rgba(4, 18, 10, 190), 6);
  dl->AddRect(ImVec2(cx - w / 2, y), ImVec2(cx + w / 2, y + h), rgba(60, 255, 120, 220), 6, 0,
              1.5f);
  dl->AddText(font, f.fs, ImVec2(cx - t1.x / 2, y + 8 * u), rgba(255, 255, 255, 255),
              p.line1.c_str(), nullptr, wrap);
  float ty = y + 8 * u + t1.y + 4 * u;
  if (!p.line2.empty()) {
    dl->AddText(font, f.fs, ImVec2(cx - t2.x / 2, ty), rgba(190, 225, 195, 255), p.line2.c_str(),
                nullptr, wrap);
    ty += t2.y + 4 * u;
  }
  if (p.bar >= 0) {
    const ImVec2 a0(cx - 120 * u, ty + 2 * u), a1(cx + 120 * u, ty + 10 * u);
    dl->AddRectFilled(a0, a1, rgba(0, 0, 0, 170), 3);
    // Progress above 1 is drawn full.
    const float share = std::min(p.bar, 1.0f);
    if (share > 0) dl->AddRectFilled(a0, ImVec2(a0.x + (a1.x - a0.x) * share, a1.y), p.barCol, 3);
    dl->AddRect(a0, a1, rgba(255, 255, 255, 160), 3, 0, 1.0f);
  }
}

void drawStatusLine(const Frame& f, const AppState& a, const GameNet& game, const char* backend) {
  const Vec3 v = game.predicted().vel;
  char buf[256];
  snprintf(buf, sizeof buf, "%s  %.0f fps  ping %.0f ms  speed %.0f m/s  v%s",
           backend ? backend : "", double(a.fps), double(game.pingMs()),
           std::sqrt(double(v.x * v.x + v.z * v.z)), kHudVersion);
  const ImVec2 ts = ImGui::CalcTextSize(buf);
  f.dl->AddText(ImVec2(f.W - 10 * f.u - ts.x, f.H - 6 * f.u - ts.y), rgba(200, 210, 200, 150), buf);
  g_boxes.status =
      ScreenBox{f.W - 10 * f.u - ts.x, f.H - 6 * f.u - ts.y, f.W - 10 * f.u, f.H - 6 * f.u};
  const double quiet = game.secondsSinceSnapshot();
  // After more than a second without a snapshot a red warning appears at a fifth of the display
  // height.
  if (quiet > 1.0) {
    snprintf(buf, sizeof buf, "no server data for %.1fs", quiet);
    const ImVec2 ws = ImGui::CalcTextSize(buf);
    f.dl->AddText(ImVec2(f.c.x - ws.x / 2, 0.2f * f.H - ws.y / 2), rgba(255, 110, 80, 255), buf);
  }
}

int carriedWeapons(uint8_t mask) {
  int n = 0;
  // Counts the set bits of mask: 0b1011 gives 3.
  for (int i = 0; i < 8; ++i) n += (mask >> i) & 1;
  return n;
}

}  // namespace

void drawHud(AppState& a, const char* backend) {
  if (!a.game) return;
  const GameNet& game = *a.game;
  const ImGuiIO& io = ImGui::GetIO();
  // Cleared first so each part sees only the boxes stored during this frame.
  g_boxes = HudBoxes{};
  Frame f;
  // An open inventory station's window covers the HUD (its notices move clear
  // of it), so that nothing is drawn across the window's lists.
  f.dl = a.invOpen ? ImGui::GetBackgroundDrawList() : ImGui::GetForegroundDrawList();
  f.W = io.DisplaySize.x;
  f.H = io.DisplaySize.y;
  f.u = hudUnit(f.H);
  f.fs = ImGui::GetFontSize();
  f.c = ImVec2(f.W / 2, f.H / 2);
  f.now = nowSeconds();
  const bool radar = !a.invOpen && !a.mapOpen;
  // With the radar shown, text ends 8 units left of its disc; otherwise 10 units from the right
  // edge.
  f.textRight = radar ? radarCentre(f.W, f.u).x - radarRadius(f.u) - 8 * f.u : f.W - 10 * f.u;
  const bool overlay = a.invOpen || a.mapOpen || a.menuOpen;
  const float chatBase =
      chatBaseLine(f.H, f.u, f.fs, overlay, game.carry().pack != classes::PackNone,
                   carriedWeapons(game.weapons()));
  // The strategic map is a clean overview over the whole display: of the HUD
  // only the chat box stays, for a line typed while the map is open.
  if (a.mapOpen) {
    drawChatBox(f, a, chatBase);
    return;
  }

  // No aim while the inventory station's window is open.
  if (!a.invOpen)
    drawReticle(f.dl, f.c, f.u, game.weapon(), a.reticleSpread, rgba(255, 255, 255, 220));
  const float prime = game.primeCharge();
  if (prime >= 0 && !a.invOpen) {
    // The bar fills as the charge reaches 2 and turns red when full: a charge of 1 shows half.
    const float charge = std::min(0.5f * prime, 1.0f);
    const ImVec2 p(f.c.x - 60 * f.u, f.c.y + 44 * f.u);
    statusBar(f.dl, p, ImVec2(120 * f.u, 8 * f.u), charge,
              charge >= 1 ? rgba(255, 90, 40, 255) : rgba(255, 210, 60, 255),
              rgba(150, 100, 20, 255));
    f.dl->AddText(ImVec2(p.x, f.c.y + 54 * f.u), rgba(255, 255, 255, 230), "GRENADE");
  }
  drawBars(f, game);
  drawNotices(f, a);
  drawVoiceMenu(f, a);
  // The chat lines after the panel, which they keep clear of.
  if (radar) drawRadar(f, a, game);
  // Drawn before the capture panel, which moves aside from g_boxes.gear; with an overlay open
  // there is no gear box and the panel stays centred.
  if (!overlay) drawGearList(f, game);
  drawCapturePanel(f, a, game);
  drawChatLog(f, a, game, chatBase);
  drawChatBox(f, a, chatBase);
  drawStatusLine(f, a, game, backend);
}

// A centred, auto-sized window showing only "Deploying..."; the app state is not read.
void drawJoining(AppState& a) {
  (void)a;
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_AlwaysAutoResize |
                                 ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("##joining", nullptr, flags)) ImGui::TextUnformatted("Deploying...");
  ImGui::End();
}

void drawPauseMenu(AppState& a) {
  centerNext(280);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("##pause", nullptr, flags)) {
    ImGui::TextUnformatted("Paused");
    ImGui::Separator();
    const ImVec2 size(-FLT_MIN, 32);
    // Each button only sets a request flag in a for the caller to act on.
    if (ImGui::Button("Resume", size)) a.wantResume = true;
    if (ImGui::Button("Leave battle", size)) a.wantLeave = true;
    if (ImGui::Button("Quit game", size)) a.quit = true;
  }
  ImGui::End();
}

void drawDeath(AppState& a, double deadFor) {
  if (!a.game) return;
  GameNet& game = *a.game;
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0.5f * io.DisplaySize.x, 0.04f * io.DisplaySize.y),
                          ImGuiCond_Always, ImVec2(0.5f, 0));
  ImGui::SetNextWindowSize(ImVec2(std::min(0.9f * io.DisplaySize.x, 520.0f), 0), ImGuiCond_Always);
  ImGui::SetNextWindowBgAlpha(0.82f);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize;
  if (ImGui::Begin("##death", nullptr, flags)) {
    ImGui::TextColored(ImVec4(1, 0.45f, 0.4f, 1), "You were killed");
    // Dropping is locked for the first 4 s after death and while a pod is under way: at 1.2 s dead
    // the text shows 2.8 + 0.5 printed without decimals, i.e. 3 s.
    const double wait = 4 - deadFor;
    const bool pod = game.inPod();
    if (pod) {
      ImGui::TextUnformatted("Pod away: dropping onto the Nexus...");
    } else if (wait > 0) {
      ImGui::TextDisabled("You can drop in %.0f s", wait + 0.5);
    } else {
      ImGui::TextWrapped(
          "Everyone drops on the Nexus. Press Enter or Space; you drop on your own in %.0f s.",
          std::max(15 - deadFor, 0.0) + 0.5);
    }
    ImGui::Separator();
    const bool locked = wait > 0 || pod;
    ImGui::BeginDisabled(locked);
    bool drop = ImGui::Button("Drop on the Nexus", ImVec2(-FLT_MIN, 0));
    ImGui::EndDisabled();
    // Enter, keypad Enter or Space also drop, with key repeat on, but only while unlocked.
    if (!locked && (ImGui::IsKeyPressed(ImGuiKey_Enter, true) ||
                    ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, true) ||
                    ImGui::IsKeyPressed(ImGuiKey_Space, true)))
      drop = true;
    if (drop && !locked) game.requestSpawn(0xFFFF);
  }
  ImGui::End();
}

}  // namespace vrel
