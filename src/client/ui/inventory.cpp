/*
 * Runs the inventory station's window, which edits a working loadout (class, weapon mask, pack)
 * and sends it to the server with requestLoadout. On the first drawn frame of each opening the
 * draft is seeded from what the player carries; wasOpen is cleared on any frame the window is not
 * drawn, so the next opening reseeds. Each frame draws the class tabs, fits the draft to the
 * chosen class with sanitizeDraft, then draws the two columns. The columns only record clicks in a
 * LoadoutClicks, which applyClicks applies after both columns are drawn, so every row reflects the
 * draft as it stood at the start of the frame.
 */
#include "ui/inventory.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "app.h"
#include "classes.h"
#include "combat.h"
#include "datablocks.h"
#include "deployables.h"
#include "input.h"
#include "loadout.h"
#include "ui/ui.h"

namespace vrel {

namespace {

// Persists across frames; wasOpen tells drawInventory whether this frame starts a new opening.
LoadoutDraft g_draft;  // the working copy while the inventory is open

// Counts the set bits among the eight weapon slots, e.g. mask 0b00000101 gives 2.
int weaponCount(uint8_t mask) {
  int n = 0;
  for (int i = 0; i < 8; ++i) n += (mask >> i) & 1;
  return n;
}

void caption(const char* text) {
  ImGui::TextColored(ImVec4(0.5f, 0.82f, 0.62f, 1), "%s", text);
}

// A clickable row across the column with a right-aligned note; dim rows are
// shown but cannot be clicked.
bool itemRow(const char* left, const char* right, bool dim) {
  // The note is centred vertically in this row height: with a font size of 16 the row is 27.2 high
  // and the note sits 5.6 below the row's top.
  const float h = 1.7f * ImGui::GetFontSize();
  ImGui::PushID(left);
  const float y = ImGui::GetCursorPosY();
  const bool clicked = ImGui::Selectable(
      left, false, dim ? ImGuiSelectableFlags_Disabled : ImGuiSelectableFlags_None, ImVec2(0, h));
  if (right && right[0]) {
    const float w = ImGui::CalcTextSize(right).x;
    const float endX = ImGui::GetContentRegionMax().x - ImGui::GetStyle().WindowPadding.x * 0.5f;
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(std::max(endX - w, 0.0f), y + (h - ImGui::GetFontSize()) * 0.5f));
    ImGui::TextColored(ImVec4(1, 0.9f, 0.47f, 1), "%s", right);
  }
  ImGui::PopID();
  // The disabled flag already blocks dim rows, and the extra !dim check keeps them from reporting
  // a click in any case.
  return clicked && !dim;
}

// Ammunition note of a weapon for a class: "%u rounds", or empty.
std::string roundsText(const classes::Class& c, int slot) {
  const int ammo = classes::ammoSlot(unsigned(slot));
  // Slot 7 and slots with no ammo slot in range get no note.
  if (slot == 7 || ammo < 0 || ammo >= classes::kAmmoSlots) return "";
  return std::to_string(c.ammo[size_t(ammo)]) + " rounds";
}

bool mayCarryPack(uint16_t packs, int p) {
  // Pack 0 means "no pack", so it is never carriable; only bits 1-15 of the 16-bit mask are
  // consulted.
  return p > 0 && p < 16 && ((packs >> p) & 1);
}

}  // namespace

void closeInventory(AppState& a, SDL_Window* window) {
  a.invOpen = false;
  // invSuppressed is set on closing; mouse capture comes back only if no pause menu or strategic
  // map still needs the cursor.
  a.invSuppressed = true;
  if (!a.menuOpen && !a.mapOpen) setCapture(window, true);
}

void sanitizeDraft(LoadoutDraft& d) {
  // The class is fixed first because the allowed weapons and packs below depend on it.
  if (d.cls < 0 || d.cls >= classes::kClassCount) d.cls = classes::kDefaultClass;
  const uint8_t allowed = classes::allowedWeapons(unsigned(d.cls));
  d.mask &= allowed;
  // Weapons the class cannot use are stripped; if none remain, the class's default mask takes
  // their place, so the draft never ends with an empty mask.
  if (d.mask == 0) d.mask = classes::defaultMaskOf(allowed);
  if (!mayCarryPack(classes::allowedPacks(unsigned(d.cls)), d.pack)) d.pack = 0;
}

void applyClicks(LoadoutDraft& d, const LoadoutClicks& c) {
  if (c.addWeapon >= 0 && c.addWeapon < 8) d.mask |= uint8_t(1u << c.addWeapon);
  // Runs after the add, so a drop is refused only when it would leave no weapon at all.
  if (c.dropWeapon >= 0 && c.dropWeapon < 8 && weaponCount(d.mask) > 1)
    d.mask &= uint8_t(~(1u << c.dropWeapon));
  if (c.takePack > 0) d.pack = c.takePack;
  // Checked after takePack, so a drop in the same frame leaves no pack.
  if (c.dropPack) d.pack = 0;
}

bool canApplyLoadout(uint8_t station, uint8_t mask) {
  return station == loadout::Ready && mask != 0;
}

std::string classSummary(int cls) {
  const classes::Class& c = classes::of(unsigned(cls));
  const data::Armor& ar = data::armor(c.baseArmor);
  char buf[200];
  snprintf(buf, sizeof buf, "%s armor    run %.0f m/s    energy %.0f    %u x %s    %u repair kit",
           ar.name, double(ar.maxForward), double(ar.maxEnergy), unsigned(c.grenades),
           classes::thrownName(c.thrown > 7 ? 0 : c.thrown), unsigned(c.kits));
  return buf;
}

const char* stationStatusText(uint8_t station) {
  switch (station) {
    case 1:
      return "Station online";
    case 2:
      return "Unit is not powered";
    case 3:
      return "Unit is disabled";
    case 4:
      return "This station belongs to another faction";
    default:
      return "No station in reach";
  }
}

std::string packDisplayName(int pack) {
  // Packs from PackDeployFirst on are named from the deployables table, e.g. PackDeployFirst + 1
  // takes the name of deploy::kSpecs[1].
  if (pack >= classes::PackDeployFirst && pack - classes::PackDeployFirst < deploy::kKinds)
    return deploy::kSpecs[pack - classes::PackDeployFirst].name;
  return classes::packName(unsigned(pack));
}

ScreenBox inventoryWindow(float displayW, float displayH, float fontSize) {
  // E.g. a 1920x1080 display with font size 16: w = min(928, 1804.8) = 928, h = min(576, 972) =
  // 576, so the box runs from (496, 252) to (1424, 828).
  const float w = std::min(58 * fontSize, 0.94f * displayW);
  const float h = std::min(36 * fontSize, 0.9f * displayH);
  ScreenBox b;
  b.x0 = 0.5f * (displayW - w);
  b.y0 = 0.5f * (displayH - h);
  b.x1 = b.x0 + w;
  b.y1 = b.y0 + h;
  return b;
}

void drawInventory(AppState& a, SDL_Window* window) {
  if (!a.invOpen || !a.game) {
    g_draft.wasOpen = false;
    return;
  }
  GameNet& game = *a.game;
  LoadoutDraft& d = g_draft;
  // Seeding only once per opening keeps the player's edits across frames.
  if (!d.wasOpen) {
    d.cls = game.carry().cls;
    d.pack = game.carry().pack;
    d.mask = game.weapons();
    d.wasOpen = true;
  }
  const ImGuiIO& io = ImGui::GetIO();
  const float fs = ImGui::GetFontSize();
  const ScreenBox box = inventoryWindow(io.DisplaySize.x, io.DisplaySize.y, fs);
  // Set every frame so the window stays centred when the display size changes.
  ImGui::SetNextWindowPos(ImVec2(box.x0, box.y0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(box.x1 - box.x0, box.y1 - box.y0), ImGuiCond_Always);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings;
  if (!ImGui::Begin("##inventory", nullptr, flags)) {
    // End must still be called when Begin returns false.
    ImGui::End();
    return;
  }
  // Header with the station's state on the right.
  ImFont* font = ImGui::GetFont();
  const char* title = "INVENTORY STATION";
  ImGui::PushFont(font, 1.5f * fs);
  ImGui::TextColored(ImVec4(1, 0.85f, 0.3f, 1), "%s", title);
  ImGui::PopFont();
  const uint8_t st = game.station();
  const char* stText = stationStatusText(st);
  const ImVec4 stCol = st == 1              ? ImVec4(0.4f, 1, 0.5f, 1)
                       : st == 2            ? ImVec4(1, 0.6f, 0.2f, 1)
                       : st == 3 || st == 4 ? ImVec4(1, 0.4f, 0.3f, 1)
                                            : ImVec4(0.6f, 0.7f, 0.62f, 1);
  ImGui::SameLine();
  // The max keeps the status text from sliding back over the title when the window is narrow.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(),
                                ImGui::GetContentRegionMax().x - ImGui::CalcTextSize(stText).x));
  ImGui::TextColored(stCol, "%s", stText);
  ImGui::Separator();

  // Class tabs, flowing onto further lines when the row is full.
  caption("CLASS");
  const ImGuiStyle& style = ImGui::GetStyle();
  // Screen coordinates, matching GetItemRectMax, against which each tab's wrap is decided.
  const float right = ImGui::GetWindowPos().x + ImGui::GetContentRegionMax().x;
  for (int c = 0; c < classes::kClassCount; ++c) {
    const char* name = classes::kClasses[c].name;
    if (c > 0) {
      const float w = ImGui::CalcTextSize(name).x + 2 * style.FramePadding.x;
      if (ImGui::GetItemRectMax().x + style.ItemSpacing.x + w < right) ImGui::SameLine();
    }
    ImGui::PushID(c);
    if (tabButton(name, d.cls == c, 0)) d.cls = c;
    ImGui::PopID();
  }
  ImGui::TextDisabled("%s", classSummary(d.cls).c_str());

  // Run after the tabs so a class picked this frame drops the weapons and pack the new class
  // cannot use before the columns are drawn.
  sanitizeDraft(d);
  const classes::Class& C = classes::of(unsigned(d.cls));
  const uint8_t allowed = classes::allowedWeapons(unsigned(d.cls));
  const uint16_t packs = classes::allowedPacks(unsigned(d.cls));
  LoadoutClicks clicks;
  const float colW = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) / 2;
  // Leaves 3.4 font heights below the columns for the footer's button and result line.
  const float colH = ImGui::GetContentRegionAvail().y - 3.4f * fs;
  ImGui::BeginChild("##avail", ImVec2(colW, colH), ImGuiChildFlags_Borders);
  caption("AVAILABLE   click to take it");
  ImGui::Separator();
  for (int w = 0; w < 8; ++w) {
    if (!(allowed & (1u << w)) || (d.mask & (1u << w))) continue;
    if (itemRow(combat::kWeapons[w].name, roundsText(C, w).c_str(), false)) clicks.addWeapon = w;
  }
  for (int p = 1; p <= 17; ++p) {
    if (!mayCarryPack(packs, p) || p == d.pack) continue;
    // Only the shield and the deployable packs get the plain "backpack" note.
    const bool modelled = p == classes::PackShield || p >= classes::PackDeployFirst;
    if (itemRow(packDisplayName(p).c_str(), modelled ? "backpack" : "backpack, no effect yet",
                false))
      clicks.takePack = p;
  }
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##carry", ImVec2(colW, colH), ImGuiChildFlags_Borders);
  caption("CARRYING   click to put it back");
  ImGui::Separator();
  for (int w = 0; w < 8; ++w) {
    if (!(d.mask & (1u << w))) continue;
    char label[64];
    snprintf(label, sizeof label, "%d  %s", w + 1, combat::kWeapons[w].name);
    // Checked here and again in applyClicks, so the last carried weapon stays put.
    if (itemRow(label, roundsText(C, w).c_str(), false) && weaponCount(d.mask) > 1)
      clicks.dropWeapon = w;
  }
  if (d.pack != 0 && itemRow(packDisplayName(d.pack).c_str(), "backpack", false))
    clicks.dropPack = true;
  char count[16];
  snprintf(count, sizeof count, "x%u", unsigned(C.grenades));
  // Grenades and the repair kit are shown dim and cannot be put back.
  itemRow(classes::thrownName(C.thrown > 7 ? 0 : C.thrown), count, true);
  itemRow("Repair kit", "x1", true);
  ImGui::EndChild();
  applyClicks(d, clicks);

  // Footer.
  const float half = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) / 2;
  const bool ok = canApplyLoadout(st, d.mask);
  // Clicks are ignored when disabled, and the && ok on the button repeats that check.
  ImGui::BeginDisabled(!ok);
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.12f, 0.58f, 0.28f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.18f, 0.74f, 0.36f, 1));
  if (ImGui::Button("APPLY LOADOUT  (refills ammo)", ImVec2(half, 2.1f * fs)) && ok)
    game.requestLoadout(uint8_t(d.cls), d.mask, uint8_t(d.pack));
  ImGui::PopStyleColor(2);
  ImGui::EndDisabled();
  ImGui::SameLine();
  if (ImGui::Button("CLOSE  (E)", ImVec2(-FLT_MIN, 2.1f * fs))) closeInventory(a, window);
  // The server's answer to the last loadout request is shown once it has arrived.
  if (game.loadoutAnswered()) ImGui::TextUnformatted(loadout::resultText(game.loadoutResult()));
  ImGui::End();
}

}  // namespace vrel
