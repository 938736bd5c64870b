/*
 * Draws the strategic map as one full-display ImGui window, and holds the rules behind it as
 * functions that need no window. MapProjection turns world x, z into pixels around the display
 * centre. drawMap paints, in order, owner-tinted hex cells, region and sector borders found by
 * cellEdge, lattice links, base markers, the other players and the player's arrow, then the title
 * and legend, whose box it keeps in g_legend for lastMapLegend. Marker positions collected while
 * drawing feed hoveredBase, and mapTooltip builds the lines for the hovered base.
 */
#include "ui/stratmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <utility>

#include "app.h"
#include "faction.h"
#include "ui/ui.h"

namespace vrel {

namespace {

// Written by each drawMap call and read by lastMapLegend; it stays zero until the map has drawn
// once.
ScreenBox g_legend;  // where the legend was drawn at the map's last frame

constexpr float kMapHalfExtent = 4763.1396f;  // m from the centre to the map's edge
constexpr float kCellRadius = 1000.0f;        // m, a cell's circumradius
constexpr float kHoverRadius = 14.0f;         // px

// The live owner list is indexed by base id; an id outside it reads the owner stored on the base.
// Without a game the list is empty, so this applies to every base.
world::Faction liveOwner(const std::vector<world::Faction>& owners, const world::Base& b) {
  return b.id >= 0 && size_t(b.id) < owners.size() ? owners[size_t(b.id)] : b.owner;
}

// Translucent fill for a cell; unassigned land gets a fainter alpha (70) than owned land (105), so
// held cells stand out.
ImU32 ownerTint(world::Faction f) {
  switch (f) {
    case world::Unassigned:
      return IM_COL32(160, 160, 160, 70);
    case world::VoredIziva:
      return IM_COL32(205, 45, 45, 105);
    case world::RoderudEzaru:
      return IM_COL32(60, 120, 225, 105);
    case world::Zuruduv:
      return IM_COL32(235, 165, 35, 105);
    default:
      return IM_COL32(160, 160, 160, 105);
  }
}

// Opaque colour for markers and other players; unassigned and any other value share the grey.
ImU32 ownerColour(world::Faction f) {
  switch (f) {
    case world::VoredIziva:
      return IM_COL32(205, 45, 45, 255);
    case world::RoderudEzaru:
      return IM_COL32(60, 120, 225, 255);
    case world::Zuruduv:
      return IM_COL32(235, 165, 35, 255);
    default:
      return IM_COL32(160, 160, 160, 255);
  }
}

// Relies on the kinds from BioLab to Nexus being contiguous in the enum; only these get name
// labels on the map.
bool isMajor(world::BaseKind k) {
  return k >= world::BioLab && k <= world::Nexus;
}

// Circle radius in pixels; drawMap draws Forward bases as diamonds and continues before reaching
// this.
float markerRadius(world::BaseKind k) {
  switch (k) {
    case world::BioLab:
    case world::AmpStation:
    case world::TechPlant:
      return 7.5f;
    case world::Warpgate:
    case world::Nexus:
      return 10.0f;
    default:
      return 4.5f;
  }
}

}  // namespace

// The map's half extent is scaled to 46 % of the smaller display side, so the whole map fits with
// a margin: on 1600 by 900, the edge lands 414 px from the centre.
MapProjection::MapProjection(float w, float h) : W(w), H(h) {
  scale = 0.46f * std::min(W, H) / kMapHalfExtent;
}

// World x grows to the right and z grows down the screen, both around the display centre.
ImVec2 MapProjection::at(float x, float z) const {
  return ImVec2(W / 2 + x * scale, H / 2 + z * scale);
}

// Skipped is tested first, so a shared edge between two cells is drawn only by the lower-id cell;
// a neighbour id past the base list counts as rim. Example: cell 5 facing cell 2 is skipped, while
// cell 2 facing cell 5 in another sector of the same region returns Sector.
CellEdge cellEdge(const world::WorldMap& map, const world::Base& b, int d) {
  const world::Hex nh = world::hexNeighbor(b.hex, d);
  const int nid = map.baseAtHex(nh);
  if (nid >= 0 && nid < b.id) return CellEdge::Skipped;
  if (nid < 0 || size_t(nid) >= map.bases().size()) return CellEdge::Region;
  const world::Base& n = map.bases()[size_t(nid)];
  if (n.region != b.region) return CellEdge::Region;
  if (n.sector != b.sector) return CellEdge::Sector;
  return CellEdge::None;
}

// Starts from the 14 px radius squared (196), so only markers strictly inside it qualify; the
// strict comparison keeps the earlier index on equal distance.
int hoveredBase(const std::vector<ImVec2>& markers, ImVec2 mouse) {
  int best = -1;
  float bestD = kHoverRadius * kHoverRadius;
  for (size_t i = 0; i < markers.size(); ++i) {
    const float dx = markers[i].x - mouse.x, dy = markers[i].y - mouse.y;
    const float d = dx * dx + dy * dy;
    if (d < bestD) {
      bestD = d;
      best = int(i);
    }
  }
  return best;
}

// The verdict follows a fixed order. A base the player's faction owns is held; otherwise it is
// capturable when the player has a faction and at least one linked base is live-owned by it;
// otherwise it is not attackable. The place line has an empty region name when the region index is
// out of range, and both formatted lines are cut at 159 characters.
MapTooltip mapTooltip(const world::Base& b, const std::vector<world::Faction>& owners,
                      world::Faction me) {
  const world::WorldMap& map = world::WorldMap::get();
  MapTooltip t;
  t.name = b.name;
  const world::Faction owner = liveOwner(owners, b);
  t.kindAndOwner = std::string(world::kindName(b.kind)) + "  -  " + world::factionName(owner);
  const std::string region = b.region >= 0 && size_t(b.region) < map.regions().size()
                                 ? map.regions()[size_t(b.region)].name
                                 : "";
  char buf[160];
  snprintf(buf, sizeof buf, "sector %d, %s", b.sector, region.c_str());
  t.place = buf;
  const auto mine = [&](int id) {
    return id >= 0 && size_t(id) < map.bases().size() &&
           liveOwner(owners, map.bases()[size_t(id)]) == me;
  };
  if (owner == me) {
    t.verdict = "held by your faction";
    t.verdictKind = 0;
  } else if (me != world::Unassigned && std::any_of(b.links.begin(), b.links.end(), mine)) {
    t.verdict = "you can capture this: stand on its terminal";
    t.verdictKind = 1;
  } else {
    t.verdict = "not attackable yet: hold a linked base first";
    t.verdictKind = 2;
  }
  // A sector border is mentioned only when the base is not also on a region border.
  snprintf(buf, sizeof buf, "%zu lattice link(s)%s%s", b.links.size(),
           b.regionBorder ? ", region border" : "",
           b.sectorBorder && !b.regionBorder ? ", sector border" : "");
  t.links = buf;
  return t;
}

ScreenBox lastMapLegend() {
  return g_legend;
}

// Must run inside an ImGui frame. With no game, owners are empty and the faction is unassigned, so
// every base reads its stored owner and no tooltip says capturable.
void drawMap(AppState& a, const sim::State& me, const std::vector<GameNet::Remote>& others) {
  static const std::vector<world::Faction> kNoOwners;
  const std::vector<world::Faction>& owners = a.game ? a.game->owners() : kNoOwners;
  const world::Faction myFaction = a.game ? a.game->faction() : world::Unassigned;
  const world::WorldMap& map = world::WorldMap::get();
  const std::vector<world::Base>& bases = map.bases();
  const ImGuiIO& io = ImGui::GetIO();
  const MapProjection proj(io.DisplaySize.x, io.DisplaySize.y);
  const float W = proj.W, H = proj.H;

  ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                                 ImGuiWindowFlags_NoSavedSettings;
  // ImGui requires End even when Begin returns false.
  if (!ImGui::Begin("##map", nullptr, flags)) {
    ImGui::End();
    return;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), IM_COL32(6, 12, 16, 238));

  // Cells.
  const size_t cells = std::min(map.cellCount(), bases.size());
  // Only the first cellCount bases have cells; bases beyond that still get markers below. Corners
  // start at 30 degrees and step by 60, so the hexagon has a vertex pointing along +z and -z.
  for (size_t i = 0; i < cells; ++i) {
    const world::Base& b = bases[i];
    ImVec2 corners[6];
    for (int k = 0; k < 6; ++k) {
      const float ang = (60.0f * k + 30.0f) * std::numbers::pi_v<float> / 180.0f;
      corners[k] = proj.at(b.x + kCellRadius * std::cos(ang), b.z + kCellRadius * std::sin(ang));
    }
    dl->AddConvexPolyFilled(corners, 6, ownerTint(liveOwner(owners, b)));
    dl->AddPolyline(corners, 6, IM_COL32(255, 255, 255, 28), ImDrawFlags_Closed, 1.0f);
  }
  // Region and sector borders, each shared edge once.
  for (size_t i = 0; i < cells; ++i) {
    const world::Base& b = bases[i];
    for (int d = 0; d < 6; ++d) {
      const CellEdge kind = cellEdge(map, b, d);
      if (kind == CellEdge::Skipped || kind == CellEdge::None) continue;
      // The border is the segment through the midpoint between the two cell centres, perpendicular
      // to the line joining them, 500 m each way. A regular hexagon's side equals its 1000 m
      // circumradius, so this segment is exactly the shared side.
      float nx = 0, nz = 0;
      world::hexToWorld(world::hexNeighbor(b.hex, d), nx, nz);
      const float cx = b.x, cz = b.z;
      const float dx = nx - cx, dz = nz - cz;
      const float len = std::sqrt(dx * dx + dz * dz);
      // A neighbour at zero distance, or a NaN length, would divide by zero, so it is skipped.
      if (!(len > 0)) continue;
      const float mx = (cx + nx) / 2, mz = (cz + nz) / 2;
      const float ex = -dz / len * 500, ez = dx / len * 500;
      if (kind == CellEdge::Region)
        dl->AddLine(proj.at(mx - ex, mz - ez), proj.at(mx + ex, mz + ez),
                    IM_COL32(255, 255, 255, 230), 3);
      else
        dl->AddLine(proj.at(mx - ex, mz - ez), proj.at(mx + ex, mz + ez),
                    IM_COL32(250, 222, 120, 210), 2);
    }
  }
  // The lattice.
  for (const world::Base& p : bases)
    for (int l : p.links)
      if (l > p.id && size_t(l) < bases.size())
        dl->AddLine(proj.at(bases[size_t(l)].x, bases[size_t(l)].z), proj.at(p.x, p.z),
                    IM_COL32(235, 245, 255, 150), 1.6f);
  // Bases.
  std::vector<ImVec2> markers;
  markers.reserve(bases.size());
  ImFont* font = ImGui::GetFont();
  // Names of major bases are drawn centred under the marker at 68 % of the font size.
  const float labelSize = 0.68f * ImGui::GetFontSize();
  for (const world::Base& b : bases) {
    const ImVec2 p = proj.at(b.x, b.z);
    // Pushed before the Forward branch continues, so markers[i] stays base i's position for
    // hoveredBase.
    markers.push_back(p);
    const ImU32 col = ownerColour(liveOwner(owners, b));
    if (b.kind == world::Forward) {
      dl->AddQuadFilled(ImVec2(p.x - 4.2f, p.y), ImVec2(p.x, p.y + 4.2f), ImVec2(p.x + 4.2f, p.y),
                        ImVec2(p.x, p.y - 4.2f), col);
      continue;
    }
    const float r = markerRadius(b.kind);
    dl->AddCircleFilled(p, r, col);
    // A thicker outline marks bases on a region border.
    dl->AddCircle(p, r, IM_COL32(255, 255, 255, 240), 0, b.regionBorder ? 2.5f : 1.5f);
    if (isMajor(b.kind)) {
      const ImVec2 ts = font->CalcTextSizeA(labelSize, FLT_MAX, 0, b.name.c_str());
      dl->AddText(font, labelSize, ImVec2(p.x - ts.x / 2, p.y + r + 1),
                  IM_COL32(235, 245, 255, 235), b.name.c_str());
    }
  }
  // Found from the markers before the players are drawn; the tooltip itself comes last, so it sits
  // above everything else.
  const int hovered = hoveredBase(markers, io.MousePos);
  // Other players and the player.
  for (const GameNet::Remote& r : others)
    dl->AddCircleFilled(proj.at(r.st.pos.x, r.st.pos.z), 4, ownerColour(r.faction));
  {
    const ImVec2 p = proj.at(me.pos.x, me.pos.z);
    // The arrow points along the heading. With yaw 0, s is 0 and c is 1, so the tip is 15 px above
    // the centre and the two base corners sit at x ± 7, y + 6.
    const float s = std::sin(me.yaw), c = std::cos(me.yaw);
    const ImVec2 tip(p.x - 15 * s, p.y - 15 * c);
    const ImVec2 b1(p.x + 6 * s + 7 * c, p.y + 6 * c - 7 * s);
    const ImVec2 b2(p.x + 6 * s - 7 * c, p.y + 6 * c + 7 * s);
    dl->AddTriangleFilled(tip, b1, b2, IM_COL32(255, 255, 255, 255));
    dl->AddTriangle(tip, b1, b2, IM_COL32(0, 0, 0, 255), 2);
  }
  // Title and legend.
  const char* title = "Didaru Derov";
  dl->AddText(ImVec2(W / 2 - ImGui::CalcTextSize(title).x / 2, 18), IM_COL32(240, 248, 255, 255),
              title);
  // The legend's four lines at the bottom left, the last one a few pixels
  // above the display's edge whatever the font's size.
  const std::pair<ImU32, const char*> legend[] = {
      {IM_COL32(255, 255, 255, 230), "white: region border"},
      {IM_COL32(250, 222, 120, 230), "gold: sector border   diamonds: forward bases"},
      {IM_COL32(255, 230, 140, 230),
       "capture: stand on a base terminal (pad centre) next to land you hold"},
      {IM_COL32(235, 245, 255, 200), "lines: lattice  |  M or Esc: close"}};
  const float lineH = ImGui::GetFontSize();
  // The block starts four line heights plus 4 px above the bottom edge: with H 900 and 17.5 px
  // lines, ly is 826 and the last line ends at 896. The box's x1 starts at 18 and grows to the
  // right end of the widest line.
  float ly = H - 4 - 4 * lineH;
  g_legend = ScreenBox{18, ly, 18, H - 4};
  for (const auto& [col, text] : legend) {
    dl->AddText(ImVec2(18, ly), col, text);
    g_legend.x1 = std::max(g_legend.x1, 18 + ImGui::CalcTextSize(text).x);
    ly += lineH;
  }

  // hovered indexes bases directly because exactly one marker was pushed per base, in list order.
  if (hovered >= 0) {
    const world::Base& b = bases[size_t(hovered)];
    const MapTooltip t = mapTooltip(b, owners, myFaction);
    ImGui::BeginTooltip();
    ImGui::TextColored(factionVec(liveOwner(owners, b), 1), "%s", t.name.c_str());
    ImGui::TextUnformatted(t.kindAndOwner.c_str());
    ImGui::TextDisabled("%s", t.place.c_str());
    if (t.verdictKind == 0)
      ImGui::TextColored(ImVec4(0.5f, 1, 0.6f, 1), "%s", t.verdict.c_str());
    else if (t.verdictKind == 1)
      ImGui::TextColored(ImVec4(1, 0.9f, 0.4f, 1), "%s", t.verdict.c_str());
    else
      ImGui::TextDisabled("%s", t.verdict.c_str());
    ImGui::TextDisabled("%s", t.links.c_str());
    ImGui::EndTooltip();
  }
  ImGui::End();
}

}  // namespace vrel
