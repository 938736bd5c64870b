/*
 * Builds the shared ImGui look and the login and faction screens. loadFonts loads the faces into
 * the atlas once and keeps a monospace face in g_mono for monoFont; applyStyle sets sizes and
 * colours scaled by a display factor. drawLogin keeps its tab and password-visibility state in
 * file-level flags, checks the form with checkLogin and starts the lobby request with beginAuth.
 * drawFactionSelect lays out three faction cards and hands the choice to deployAs.
 * windowsCuttingText and windowPlaces read ImGui's internal window list to report layout.
 */
#include "ui/ui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "app.h"
#include "cmdline.h"
#include "faction.h"

namespace vrel {

namespace {

constexpr const char* kClientVersion = "0.4.1";
constexpr unsigned kLobbyProtocol = 14;  // shown beside the version on the login screen

// Login screen state kept for the life of the program.
bool g_createMode = false;
// Kept across frames and both tabs, so a revealed password stays revealed when switching between
// logging in and creating an account.
bool g_showPassword = false;

const ImVec4 kTitleColor(1.0f, 0.85f, 0.3f, 1.0f);
const ImVec4 kLabelColor(0.5f, 0.82f, 0.62f, 1.0f);

// Order of the three cards on the faction screen, from left to right.
const world::Faction kFactions[3] = {world::VoredIziva, world::RoderudEzaru, world::Zuruduv};

// Empty for any other faction. factionCardHeight measures these strings, so a longer text makes
// every card taller.
const char* factionDescription(world::Faction f) {
  switch (f) {
    case world::VoredIziva:
      return "Heavy hitters. Born to hold the line.";
    case world::RoderudEzaru:
      return "Disciplined tacticians. Strike where it's thin.";
    case world::Zuruduv:
      return "Zealots reborn from the ashes. Never stay down.";
    default:
      return "";
  }
}

void label(const char* text) {
  ImGui::TextColored(kLabelColor, "%s", text);
}

// Text at scale times the current font size.
void scaledText(float scale, const ImVec4& color, const char* text) {
  // A null font keeps the current face and changes only its size, here a multiple of the style's
  // base size.
  ImGui::PushFont(nullptr, ImGui::GetStyle().FontSizeBase * scale);
  ImGui::TextColored(color, "%s", text);
  ImGui::PopFont();
}

ImU32 rgba(int r, int g, int b, int a) {
  return IM_COL32(r, g, b, a);
}

}  // namespace

namespace {

// Monospace face returned by monoFont. After loadFonts it is never null: it holds the monospace
// file, else the main face, else the built-in font.
ImFont* g_mono = nullptr;

// A font file's bytes, or empty when it cannot be read, is larger than any
// interface face (a bound on what a broken path can make us allocate), or does
// not start like a TrueType or OpenType font.
std::string readFontFile(const std::string& path) {
  // 16 << 20 is 16 MiB (16,777,216 bytes). Opening at the end lets tellg report the size; anything
  // under 12 bytes is refused, including the -1 a failed tellg gives.
  constexpr std::streamoff kMaxFontBytes = 16 << 20;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  if (size < 12 || size > kMaxFontBytes) return "";
  std::string bytes(size_t(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return "";
  const std::string tag = bytes.substr(0, 4);
  // The first four bytes must be one of three sfnt version tags; any other file yields empty, even
  // when it was read.
  if (tag != std::string("\0\1\0\0", 4) && tag != "true" && tag != "OTTO") return "";
  return bytes;
}

// Adds a TrueType face to the atlas from its file; null when it does not load.
ImFont* addTrueType(const std::string& path) {
  // The file is read and checked first, so the atlas never receives bytes that fail the header
  // test.
  std::string bytes = readFontFile(path);
  if (bytes.empty()) return nullptr;
  ImFontConfig cfg;
  // Stops the atlas from raising an error on data it cannot load; the null return is left for the
  // caller to handle.
  cfg.Flags |= ImFontFlags_NoLoadError;
  cfg.FontDataOwnedByAtlas = true;
  // The atlas frees this copy with IM_FREE.
  void* data = IM_ALLOC(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  // The face is named after the file name. When the path has no slash, find_last_of gives npos and
  // npos + 1 wraps to 0, so the whole path is used; names longer than the buffer are cut.
  std::snprintf(cfg.Name, sizeof cfg.Name, "%s", path.substr(path.find_last_of('/') + 1).c_str());
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(data, int(bytes.size()), 0.0f, &cfg);
}

}  // namespace

std::string defaultFontDir() {
  // A variable that is set but empty is ignored, and the fixed system directory is used instead.
  if (const char* dir = std::getenv("VREL_FONT_DIR"); dir && *dir) return dir;
  return "/usr/share/fonts/truetype/dejavu";
}

// The sans face is loaded first. Only when it loads is the monospace face tried and the sans face
// made the default. When it fails, both returned flags stay false and the built-in font is added
// and used as the monospace face.
FontLoad loadFonts(const std::string& fontDir) {
  FontLoad r;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const std::string sans = fontDir + "/DejaVuSans.ttf";
  ImFont* main = addTrueType(sans);
  if (!main) {
    std::printf("[client] font: cannot load %s; using the built-in font\n", sans.c_str());
    g_mono = atlas->AddFontDefault();
    return r;
  }
  r.trueType = true;
  g_mono = addTrueType(fontDir + "/DejaVuSansMono.ttf");
  r.mono = g_mono != nullptr;
  if (!g_mono) g_mono = main;
  ImGui::GetIO().FontDefault = main;
  return r;
}

ImFont* monoFont() {
  return g_mono;
}

// Lists active, visible windows whose content is wider than the part that can show, meaning text
// would be cut. Windows with a horizontal scrollbar, tooltips and menu-bar windows are skipped, as
// are auto-resizing windows narrower than the display, since those grow to fit. The 0.5 px margin
// keeps rounding from flagging content that just fits.
std::vector<std::string> windowsCuttingText() {
  std::vector<std::string> names;
  const ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!ctx) return names;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  for (const ImGuiWindow* w : ctx->Windows) {
    if (!w->Active || w->Hidden || w->ScrollbarX) continue;
    if (w->Flags & (ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_MenuBar)) continue;
    if ((w->Flags & ImGuiWindowFlags_AlwaysAutoResize) && w->Size.x < display.x) continue;
    // Contents start at the work area's left edge (one padding in) and stay
    // visible up to the inner clip edge (half a padding from the border).
    const float visible = w->InnerClipRect.GetWidth() - 0.5f * w->WindowPadding.x;
    if (visible > 0 && w->ContentSize.x > visible + 0.5f) names.push_back(w->Name);
  }
  return names;
}

// One line per active, visible top-level window, giving its corners; names are cut to 80
// characters so the line fits the 160-byte buffer.
std::vector<std::string> windowPlaces() {
  std::vector<std::string> lines;
  const ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!ctx) return lines;
  for (const ImGuiWindow* w : ctx->Windows) {
    if (!w->Active || w->Hidden || (w->Flags & ImGuiWindowFlags_ChildWindow)) continue;
    char buf[160];
    snprintf(buf, sizeof buf, "window \"%.80s\" at %.0f %.0f %.0f %.0f", w->Name, w->Pos.x,
             w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
    lines.push_back(buf);
  }
  return lines;
}

// k scales the colour channels only, and alpha stays 1: a faction colour of (200, 100, 0) with k
// 0.5 gives about (0.39, 0.20, 0.0).
ImVec4 factionVec(world::Faction f, float k) {
  uint8_t r = 0, g = 0, b = 0;
  world::factionColor(f, r, g, b);
  return ImVec4(r / 255.0f * k, g / 255.0f * k, b / 255.0f * k, 1.0f);
}

ImU32 factionCol(world::Faction f, int alpha) {
  uint8_t r = 0, g = 0, b = 0;
  world::factionColor(f, r, g, b);
  return IM_COL32(r, g, b, alpha);
}

// The box has a hidden label, and the text is drawn after it, wrapped at the window edge. A click
// on the text also toggles the value, because the box reacts only to its own square. The id scope
// is the label text, so two such boxes with the same label share ids.
bool wrappedCheckbox(const char* label, bool* value) {
  ImGui::PushID(label);
  bool changed = ImGui::Checkbox("##box", value);
  ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(label);
  ImGui::PopTextWrapPos();
  if (ImGui::IsItemClicked()) {
    *value = !*value;
    changed = true;
  }
  ImGui::PopID();
  return changed;
}

// Leaves room for the label's visible text (only the part before ## is measured) and the inner
// spacing, but never goes below four font heights: 300 px available, a 120 px label and 4 px of
// spacing give 176 px.
void fitNextItemToLabel(const char* label) {
  const float text = ImGui::CalcTextSize(label, nullptr, true).x;
  const float room = ImGui::GetContentRegionAvail().x - text - ImGui::GetStyle().ItemInnerSpacing.x;
  ImGui::SetNextItemWidth(std::max(room, 4 * ImGui::GetFontSize()));
}

// Shrinks the size in proportion when the text at the current size is wider than width: base 13
// and a 400 px text in 200 px give 6.5. Text that fits, or measures zero wide, keeps the base
// size.
float fittingFontSize(const char* text, float width) {
  const float base = ImGui::GetStyle().FontSizeBase;
  const float w = ImGui::CalcTextSize(text).x;
  return w <= width || w <= 0 ? base : base * width / w;
}

// The 0.5, 0.5 pivot puts the window's centre on the display's centre every frame. A height of 0
// lets the window size its height to its content, and a width of 0 or less leaves the size alone.
void centerNext(float width) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (width > 0) ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
}

// Fills the content region's width at 2.3 font heights tall. The ##big suffix keeps its id apart
// from other items with the same visible label. It returns false whenever enabled is false.
bool bigButton(const char* label, bool enabled) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.12f, 0.58f, 0.28f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.18f, 0.74f, 0.36f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.24f, 0.86f, 0.44f, 1.0f));
  ImGui::BeginDisabled(!enabled);
  std::string id = std::string(label) + "##big";
  bool pressed = ImGui::Button(id.c_str(), ImVec2(-FLT_MIN, ImGui::GetFontSize() * 2.3f));
  ImGui::EndDisabled();
  ImGui::PopStyleColor(3);
  return pressed && enabled;
}

// The selected tab is filled green and the other a translucent dark; both turn the same green
// while pressed.
bool tabButton(const char* label, bool on, float width) {
  ImGui::PushStyleColor(ImGuiCol_Button,
                        on ? ImVec4(0.14f, 0.62f, 0.3f, 1) : ImVec4(0, 0, 0, 0.4f));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered,
                        on ? ImVec4(0.18f, 0.7f, 0.34f, 1) : ImVec4(0.1f, 0.4f, 0.2f, 0.95f));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.14f, 0.62f, 0.3f, 1));
  bool pressed = ImGui::Button(label, ImVec2(width, 0));
  ImGui::PopStyleColor(3);
  return pressed;
}

// Red for errors, green otherwise, wrapped to the window's width.
void statusLine(const AppState& app) {
  ImGui::Spacing();
  ImGui::PushStyleColor(
      ImGuiCol_Text, app.statusIsError ? ImVec4(1, 0.45f, 0.4f, 1) : ImVec4(0.6f, 0.9f, 0.6f, 1));
  ImGui::TextWrapped("%s", app.status.c_str());
  ImGui::PopStyleColor();
}

// The short-password rule applies only when creating an account, and only to 1 to 7 characters. An
// empty password is not flagged, but it still blocks submission. Example: create mode with "abc"
// is too short; login mode with "abc" can submit when a user name is set and the lobby is not
// busy.
LoginCheck checkLogin(bool createMode, const char* user, const char* pass, bool busy) {
  LoginCheck c;
  size_t passLen = std::strlen(pass);
  c.passwordTooShort = createMode && passLen >= 1 && passLen <= 7;
  c.canSubmit = !c.passwordTooShort && user[0] != '\0' && passLen > 0 && !busy;
  return c;
}

// A malformed server string sets an error status and sends nothing. Otherwise the lobby reconnects
// only when it is not connected or the host:port differs from the last target, so repeated
// attempts to one server reuse the connection. The login or signup is then sent with the current
// user name and password.
void beginAuth(AppState& app, bool signup) {
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(app.server, host, port)) {
    app.status = "Server must look like host:port.";
    app.statusIsError = true;
    return;
  }
  std::string target = host + ":" + std::to_string(port);
  if (!app.connected || app.connectedTo != target) {
    app.connected = false;
    app.lobby.connect(host, port);
    app.connectedTo = target;
  }
  if (signup)
    app.lobby.signup(app.user, app.pass);
  else
    app.lobby.login(app.user, app.pass);
  app.status = signup ? "Creating account..." : "Logging in...";
  app.statusIsError = false;
}

namespace {

// Keeps the next item, w pixels wide, on the current line when it still fits
// inside the window; otherwise it starts a new line.
void sameLineIfFits(float w) {
  // The right limit is the window's content region edge in screen space. The next item joins this
  // line when the last item's right edge, plus spacing, plus w fits within it.
  const float right = ImGui::GetWindowPos().x + ImGui::GetContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + w <= right) ImGui::SameLine();
}

// The label's width plus the horizontal frame padding on both sides.
float smallButtonWidth(const char* label) {
  return ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// Shared by the login and faction screens: fixed panels with no title, resizing or scrollbar, and
// nothing saved to settings.
constexpr ImGuiWindowFlags kScreenFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;

}  // namespace

// Drawn each frame as a centred window 28 font heights wide. Submission happens on the button, or
// on Enter in the password field, and only when checkLogin allows it, so Enter while busy or with
// a short password does nothing.
void drawLogin(AppState& app) {
  const float fh = ImGui::GetFontSize();
  centerNext(28 * fh);
  if (!ImGui::Begin("##login", nullptr, kScreenFlags)) {
    ImGui::End();
    return;
  }
  scaledText(2.2f, kTitleColor, "VELOCITOR");
  // The built-in font at this scale is wider than the panel: wrap, never clip.
  ImGui::PushTextWrapPos(0);
  ImGui::TextDisabled("One continent. Three factions. No front line stays put.");
  ImGui::PopTextWrapPos();

  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // The two tabs split the available width, less one item spacing, in half.
  const float tabW = (ImGui::GetContentRegionAvail().x - spacing) / 2;
  if (tabButton("LOG IN", !g_createMode, tabW)) g_createMode = false;
  ImGui::SameLine();
  if (tabButton("CREATE ACCOUNT", g_createMode, tabW)) g_createMode = true;

  label("SERVER");
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText("##server", app.server, sizeof app.server);
  if (app.connected)
    ImGui::TextColored(ImVec4(0.45f, 1, 0.55f, 1), "online: %s  (%u/%u players)",
                       app.serverInfo.name.c_str(), app.serverInfo.online,
                       app.serverInfo.maxPlayers);
  else
    ImGui::TextDisabled("host or host:port; checked when you continue");

  label("USERNAME");
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint("##user", "your account name", app.user, sizeof app.user);

  label("PASSWORD");
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGuiInputTextFlags passFlags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (!g_showPassword) passFlags |= ImGuiInputTextFlags_Password;
  bool entered = ImGui::InputTextWithHint(
      "##pass", g_createMode ? "choose a password (8 or more characters)" : "your password",
      app.pass, sizeof app.pass, passFlags);
  ImGui::Checkbox("Show password", &g_showPassword);

  const bool busy = app.lobby.busy();
  LoginCheck check = checkLogin(g_createMode, app.user, app.pass, busy);
  if (check.passwordTooShort)
    ImGui::TextColored(ImVec4(1, 0.55f, 0.45f, 1), "The password needs 8 or more characters.");

  bool submit = false;
  // While busy, a disabled button shows progress and its result is ignored, so submit stays false.
  if (busy)
    bigButton("WORKING...", false);
  else
    submit = bigButton(g_createMode ? "CREATE ACCOUNT" : "LOG IN", check.canSubmit);
  if ((submit || entered) && check.canSubmit) beginAuth(app, g_createMode);

  if (!g_createMode) ImGui::TextDisabled("New here? Pick CREATE ACCOUNT above.");
  if (!app.status.empty()) statusLine(app);

  ImGui::Separator();
  ImGui::TextDisabled("Offline tools");
  // Each tool button, and the version text, joins the line only when it fits, so a narrow panel
  // wraps them.
  sameLineIfFits(smallButtonWidth("World editor"));
  if (ImGui::SmallButton("World editor")) app.wantEditor = true;
  sameLineIfFits(smallButtonWidth("Model and effects viewer"));
  if (ImGui::SmallButton("Model and effects viewer")) app.wantViewer = true;
  sameLineIfFits(smallButtonWidth("Recordings"));
  if (ImGui::SmallButton("Recordings")) app.recordingsOpen = true;
  char version[64];
  snprintf(version, sizeof version, "v%s  protocol %u", kClientVersion, kLobbyProtocol);
  sameLineIfFits(ImGui::CalcTextSize(version).x);
  ImGui::TextDisabled("%s", version);
  ImGui::End();
}

namespace {

// One faction card; true when clicked.
// The height of the faction cards at width w: 13 font heights, taller where a
// narrow card's wrapped description needs it (under the name's band, above the
// tag).
float factionCardHeight(float w) {
  // Measures each description at the card's wrap width (w less 0.8 font height on each side) and
  // keeps the tallest, so all three cards share one height. The block below the band holds 0.8 fh,
  // the text, 0.8 fh, a one-line tag and 0.8 fh, which is the text plus 3.4 fh, and it must fit in
  // 66 % of h. With a 17.5 px font and a 52.5 px description that needs 169.7 px, so the 13-height
  // minimum of 227.5 px wins.
  const float fh = ImGui::GetFontSize();
  float text = 0;
  for (world::Faction f : kFactions)
    text = std::max(
        text, ImGui::GetFont()->CalcTextSizeA(fh, FLT_MAX, w - 1.6f * fh, factionDescription(f)).y);
  // Band 0.34 h, then 0.8 fh, the description, 0.8 fh, the tag and 0.8 fh.
  return std::max(13 * fh, (text + 3.4f * fh) / 0.66f);
}

// The whole card is one invisible button whose id is scoped by the faction value, so the three
// buttons, all named card, stay distinct. The band's brightness is 0.2 when not allowed, 0.95 when
// highlighted, 0.8 when hovered and 0.55 otherwise. A click on a card that is not allowed returns
// false.
bool factionCard(world::Faction f, float w, float h, bool allowed, bool highlighted, bool locked) {
  const float fh = ImGui::GetFontSize();
  ImGui::PushID(int(f));
  ImVec2 p0 = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton("card", ImVec2(w, h));
  bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImVec2 p1(p0.x + w, p0.y + h);
  ImDrawList* dl = ImGui::GetWindowDrawList();

  dl->AddRectFilled(p0, p1, rgba(4, 18, 10, allowed ? 235 : 150));
  const float bandH = h * 0.34f;
  float k = !allowed ? 0.2f : highlighted ? 0.95f : hovered ? 0.8f : 0.55f;
  dl->AddRectFilled(p0, ImVec2(p1.x, p0.y + bandH),
                    ImGui::ColorConvertFloat4ToU32(factionVec(f, k)));
  if (highlighted)
    dl->AddRect(p0, p1, rgba(255, 255, 255, 255), 0, 0, 3.0f);
  else
    dl->AddRect(p0, p1, ImGui::ColorConvertFloat4ToU32(factionVec(f, allowed ? 0.9f : 0.3f)), 0, 0,
                1.5f);

  ImFont* font = ImGui::GetFont();
  const char* name = world::factionName(f);
  // The name at one and a half font heights, smaller (down to one) on a card
  // too narrow for it.
  float nameSize = fh * 1.5f;
  // Shrinks the name to fit the card less 0.4 font height each side, but never below one font
  // height. With fh 17.5 the name starts at 26.25; a 300 px name on a 200 px card gets 26.25 × 186
  // / 300, about 16.3, which is raised to 17.5.
  ImVec2 nameExt = font->CalcTextSizeA(nameSize, FLT_MAX, 0, name);
  if (nameExt.x > w - 0.8f * fh) {
    nameSize = std::max(fh, nameSize * (w - 0.8f * fh) / nameExt.x);
    nameExt = font->CalcTextSizeA(nameSize, FLT_MAX, 0, name);
  }
  dl->AddText(font, nameSize,
              ImVec2(p0.x + (w - nameExt.x) * 0.5f, p0.y + (bandH - nameExt.y) * 0.5f),
              rgba(255, 255, 255, allowed ? 255 : 120), name);

  // Wrapped at w less 1.6 font heights, the same width factionCardHeight measures, so the
  // description fits the computed height.
  dl->AddText(font, fh, ImVec2(p0.x + 0.8f * fh, p0.y + bandH + 0.8f * fh),
              rgba(200, 225, 205, allowed ? 255 : 110), factionDescription(f), nullptr,
              w - 1.6f * fh);

  // Highlighted wins over not allowed; a card that is allowed but not highlighted gets no tag.
  const char* tag = nullptr;
  ImU32 tagCol = rgba(255, 255, 255, 255);
  if (highlighted) {
    tag = locked ? "YOUR FACTION" : "SELECTED";
  } else if (!allowed) {
    tag = "LOCKED";
    tagCol = rgba(200, 200, 200, 120);
  }
  if (tag) {
    ImVec2 ext = font->CalcTextSizeA(fh, FLT_MAX, 0, tag);
    dl->AddText(font, fh, ImVec2(p0.x + (w - ext.x) * 0.5f, p1.y - ext.y - 0.8f * fh), tagCol, tag);
  }
  return clicked && allowed;
}

}  // namespace

// The highlighted card is the account's faction when locked, and the current selection otherwise.
// Clicking an allowed card sets app.selected; when the account is locked, only its own card is
// allowed. The deploy button is enabled only when the highlighted value is one of the three
// factions and the lobby is not busy.
void drawFactionSelect(AppState& app) {
  const float fh = ImGui::GetFontSize();
  // 52 font heights wide, narrower on a display that has not the room.
  centerNext(std::min(52 * fh, ImGui::GetIO().DisplaySize.x - 2 * fh));
  if (!ImGui::Begin("##faction", nullptr, kScreenFlags)) {
    ImGui::End();
    return;
  }
  scaledText(1.6f, kTitleColor, "CHOOSE YOUR FACTION");
  ImGui::Text("Welcome, %s.", app.profile.username.c_str());
  const bool locked = app.profile.locked;
  if (locked)
    ImGui::TextColored(factionVec(app.profile.faction, 1),
                       "You fight for %s. This cannot be changed.",
                       world::factionName(app.profile.faction));
  else
    ImGui::TextDisabled("The choice is permanent for this account.");

  const float gap = 1.5f * ImGui::GetStyle().ItemSpacing.x;
  // Three cards share the width, with two gaps between them.
  const float cardW = (ImGui::GetContentRegionAvail().x - 2 * gap) / 3;
  const float cardH = factionCardHeight(cardW);
  const world::Faction highlighted = locked ? app.profile.faction : app.selected;
  for (int i = 0; i < 3; i++) {
    world::Faction f = kFactions[i];
    if (i > 0) ImGui::SameLine(0, gap);
    bool allowed = !locked || f == app.profile.faction;
    if (factionCard(f, cardW, cardH, allowed, f == highlighted, locked)) app.selected = f;
  }

  if (highlighted == world::VoredIziva || highlighted == world::RoderudEzaru ||
      highlighted == world::Zuruduv) {
    std::string text = std::string("DEPLOY AS ") + world::factionName(highlighted);
    if (bigButton(text.c_str(), !app.lobby.busy())) deployAs(app);
  } else {
    bigButton("PICK A FACTION ABOVE", false);
  }
  if (!app.status.empty()) statusLine(app);
  ImGui::End();
}

// StyleColorsDark resets every colour before the palette below replaces most of them.
// ScaleAllSizes scales the default sizes first; the explicit sizes below then overwrite some of
// those with their own dpi-scaled values, and the one-pixel border sizes undo the scaling for
// borders.
void applyStyle(float dpi) {
  ImGui::StyleColorsDark();
  ImGuiStyle& s = ImGui::GetStyle();
  s.ScaleAllSizes(dpi);
  // 13 px before scaling: 17.5 px on a display of scale 1, more on HiDPI.
  s.FontSizeBase = 13.0f;
  s.FontScaleMain = 1.35f * dpi;

  // Borders stay one pixel at any scale; everything else grows with the display.
  s.WindowBorderSize = 1;
  s.FrameBorderSize = 1;
  s.WindowTitleAlign = ImVec2(0.5f, 0.5f);
  const float round = 2 * dpi;
  s.WindowRounding = s.FrameRounding = s.PopupRounding = round;
  s.ScrollbarRounding = s.GrabRounding = s.TabRounding = round;
  s.WindowPadding = ImVec2(14 * dpi, 12 * dpi);
  s.ItemSpacing = ImVec2(10 * dpi, 7 * dpi);
  s.FramePadding = ImVec2(10 * dpi, 5 * dpi);

  ImVec4* c = s.Colors;
  const ImVec4 panel(0.016f, 0.07f, 0.04f, 0.92f);
  const ImVec4 title(0.03f, 0.14f, 0.07f, 0.96f);
  const ImVec4 normal(0.06f, 0.30f, 0.15f, 0.85f);
  const ImVec4 hovered(0.10f, 0.45f, 0.22f, 0.95f);
  const ImVec4 active(0.14f, 0.62f, 0.30f, 1.00f);
  c[ImGuiCol_Text] = ImVec4(0.86f, 0.95f, 0.88f, 1.00f);
  c[ImGuiCol_TextDisabled] = ImVec4(0.55f, 0.68f, 0.58f, 1.00f);
  c[ImGuiCol_WindowBg] = panel;
  c[ImGuiCol_ChildBg] = ImVec4(0.00f, 0.00f, 0.00f, 0.15f);
  c[ImGuiCol_PopupBg] = panel;
  c[ImGuiCol_Border] = ImVec4(0.24f, 1.00f, 0.47f, 0.75f);
  c[ImGuiCol_FrameBg] = ImVec4(0.00f, 0.00f, 0.00f, 0.45f);
  c[ImGuiCol_FrameBgHovered] = ImVec4(0.06f, 0.22f, 0.12f, 0.80f);
  c[ImGuiCol_FrameBgActive] = ImVec4(0.08f, 0.30f, 0.16f, 0.90f);
  c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBgCollapsed] = title;
  c[ImGuiCol_ScrollbarBg] = ImVec4(0.00f, 0.00f, 0.00f, 0.30f);
  c[ImGuiCol_ScrollbarGrab] = normal;
  c[ImGuiCol_ScrollbarGrabHovered] = hovered;
  c[ImGuiCol_ScrollbarGrabActive] = active;
  c[ImGuiCol_CheckMark] = ImVec4(0.45f, 1.00f, 0.60f, 1.00f);
  c[ImGuiCol_SliderGrab] = ImVec4(0.30f, 0.85f, 0.45f, 1.00f);
  c[ImGuiCol_SliderGrabActive] = ImVec4(0.50f, 1.00f, 0.65f, 1.00f);
  c[ImGuiCol_Button] = normal;
  c[ImGuiCol_ButtonHovered] = hovered;
  c[ImGuiCol_ButtonActive] = active;
  c[ImGuiCol_Header] = normal;
  c[ImGuiCol_HeaderHovered] = hovered;
  c[ImGuiCol_HeaderActive] = active;
  c[ImGuiCol_Separator] = ImVec4(0.24f, 1.00f, 0.47f, 0.35f);
  c[ImGuiCol_TextSelectedBg] = ImVec4(0.14f, 0.62f, 0.30f, 0.50f);
  c[ImGuiCol_NavCursor] = ImVec4(0.45f, 1.00f, 0.60f, 1.00f);
}

}  // namespace vrel
