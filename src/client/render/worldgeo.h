// Static world meshes built from the shared world model: the terrain with splat
// weights and baked light, the hex-cell border ribbons, the bases' decks and
// buildings coloured by owner, and the textured sky dome. Pure CPU work.
#pragma once

#include <cstdint>
#include <vector>

#include "hexmap.h"
#include "render/renderer.h"

namespace vrel {

struct WorldGeo {
  std::vector<Vertex> terrainVerts;      // one per grid sample (607 x 607)
  std::vector<uint32_t> terrainIndices;  // triangle list over the cells inside the circle
  std::vector<Vertex> props;             // decks and base buildings
  std::vector<Vertex> lines;             // hex border ribbons, as triangles
};

// The terrain height grid: (n + 1)^2 samples 20 m apart, row-major by z then x.
struct Grid {
  int n = 606;
  std::vector<float> h;
};
constexpr int kGridCells = 606;
constexpr float kGridStep = 20.0f;               // metres between samples
constexpr float kGridOrigin = -6064.101f;        // x and z of sample (0, 0)
constexpr float kTerrainRadiusSq = 37260056.0f;  // cells whose centre lies farther are not drawn

// Builds terrain, props (map owners) and ribbons; fills the module's height grid.
WorldGeo buildWorldGeo();
// The meshes as the renderer's init takes them, borrowed from geo.
WorldMeshes worldMeshes(const WorldGeo& geo);
// Deck and building geometry of every base; owners[i] colours base i, bases past
// the end of the list take the map's owner.
std::vector<Vertex> buildProps(const std::vector<world::Faction>& owners);
// The sky dome: one panel per atlas tile, P * 36 vertices, alpha 0 (camera-relative).
std::vector<Vertex> buildSky(const std::vector<int>& layers);

// The height grid kept since the last buildWorldGeo (empty before).
const Grid& terrainGrid();
// Height of the drawn terrain surface at (x, z), on the triangles the index
// list draws; 0 before the grid exists.
float gridHeight(float x, float z);

Color ownerColor(world::Faction f);
// Each channel times k, clamped to 0..255 and truncated.
Color scale(Color c, float k);
// A flat ribbon lying on the drawn terrain, lift metres above it, in 10 m segments.
void addRibbon(std::vector<Vertex>& out, float x0, float z0, float x1, float z1, float width,
               Color c, float lift);
// A box with addBox's corners, faces and shades, textured with an atlas tile
// repeating every texScale metres; colour = tint * 170 * shade.
void addTexturedBox(std::vector<Vertex>& out, Vec3 centre, Vec3 half, float yaw, const float* tint,
                    int layer, float texScale = 8.0f);

}  // namespace vrel
