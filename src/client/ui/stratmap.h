#pragma once
// The strategic map: a full-screen overview of the continent opened with the
// map key during play. Cells tinted by owner, region and sector borders, the
// lattice, every base, the players the client knows of, the player's own
// position and heading, and a tooltip telling whether a base can be attacked.

#include <imgui.h>

#include <string>
#include <vector>

#include "net/gamenet.h"
#include "hexmap.h"
#include "sim.h"
#include "ui/inventory.h"

namespace vrel {

struct AppState;

// Draws one frame of the map over the whole display; changes no state.
void drawMap(AppState& a, const sim::State& me, const std::vector<GameNet::Remote>& others);
// Where the map's legend (bottom left) was drawn at its last frame.
ScreenBox lastMapLegend();

// --- The rules the drawing follows, without a window ---------------------------

// The map's projection for a display of W x H pixels: world (x, z) to screen.
struct MapProjection {
  float W = 1, H = 1, scale = 0;  // pixels per metre
  explicit MapProjection(float w, float h);
  ImVec2 at(float x, float z) const;
};

// Kind of the border drawn between a cell and its neighbour in one direction.
enum class CellEdge { None, Sector, Region, Skipped };
// For cell base b and direction d (0-5 of kHexDirs): Skipped when the
// neighbour is a cell with a lower id (that cell draws it), Region for the rim
// or a neighbour in another region, Sector for another sector, else None.
CellEdge cellEdge(const world::WorldMap& map, const world::Base& b, int d);

// The base whose marker is nearest to the mouse within 14 px (earlier bases
// win exact ties); -1 for none. markers[i] is base i's marker on screen.
int hoveredBase(const std::vector<ImVec2>& markers, ImVec2 mouse);

// The tooltip's lines for a base, as the player of faction me sees it with the
// live owners (a short list reads the map's first owners).
struct MapTooltip {
  std::string name;
  std::string kindAndOwner;  // "%s  -  %s"
  std::string place;         // "sector %d, %s"
  std::string verdict;       // held, capturable or not yet
  int verdictKind = 0;       // 0 held by your faction, 1 capturable, 2 not attackable yet
  std::string links;         // "%zu lattice link(s)..."
};
MapTooltip mapTooltip(const world::Base& b, const std::vector<world::Faction>& owners,
                      world::Faction me);

}  // namespace vrel
