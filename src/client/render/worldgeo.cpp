/*
 * Builds the static world geometry: a terrain grid with per-vertex rock, soil and light weights,
 * plus indices for the cells inside the round continent. It also builds the props (a hex deck per
 * base and the base boxes, textured when g_worldTex has tiles), the border ribbons between hex
 * cells and the sky dome. buildTerrain fills g_grid, and gridHeight reads it to drape ribbons, so
 * terrain must be built before ribbons, as buildWorldGeo does. worldMeshes only borrows the
 * vectors of a WorldGeo, which must outlive the renderer's init call.
 */
#include "render/worldgeo.h"

#include <algorithm>
#include <cmath>

#include "basegeo.h"
#include "noise.h"
#include "structures.h"
#include "render/textures.h"
#include "world.h"

namespace vrel {

namespace {

// Kept for the program's life: ribbons (and anything else lying on the
// ground) follow the drawn surface rather than re-evaluating the height field.
Grid g_grid;

constexpr int kGridSide = kGridCells + 1;  // samples per side
// Unit-length light direction; the lighting step below dots each terrain normal with it.
constexpr Vec3 kSun{0.39950094f, 0.7990019f, 0.44943854f};
constexpr float kPi = 3.14159265358979f;

// Rounds a 0..1 value to a byte; 0.5 gives 127.5 + 0.5 = 128. Callers clamp to 0..1 first, since
// nothing here does.
uint8_t unitByte(float v) {
  return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

// Used for both axes because the grid is square; sample 0 lies at kGridOrigin and each step adds
// kGridStep.
float sampleX(int i) {
  return static_cast<float>(i) * kGridStep + kGridOrigin;
}

// uv stays 0 because the flat shading mode does not sample the atlas.
Vertex flatVertex(float x, float y, float z, Color c) {
  return Vertex{x, y, z, c.r, c.g, c.b, 255, 0.0f, 0.0f, kLayerFlat};
}

// Places hexagonal deck geometry around a base centre.
struct Builder {
  // Builder appends to this vector, so it must not outlive it.
  std::vector<Vertex>& out;
  float cx = 0.0f;
  float cz = 0.0f;
  float y0 = 0.0f;
  float yaw = 0.0f;

  void corner(float radius, int i, float& x, float& z) const {
    // i % 6 lets i + 1 = 6 wrap to corner 0, closing the ring; with yaw 0 the corners sit at 30,
    // 90, 150... degrees.
    float a = static_cast<float>(i % 6) * (kPi / 3.0f) + kPi / 6.0f + yaw;
    x = cx + radius * std::cos(a);
    z = cz + radius * std::sin(a);
  }

  // A six-triangle fan from the centre (18 vertices); lift raises one plate above another at the
  // same height so they do not z-fight.
  void hexTop(float radius, Color c, float lift) {
    float y = y0 + lift;
    for (int i = 0; i < 6; ++i) {
      float x0, z0, x1, z1;
      corner(radius, i, x0, z0);
      corner(radius, i + 1, x1, z1);
      out.push_back(flatVertex(cx, y, cz, c));
      out.push_back(flatVertex(x0, y, z0, c));
      out.push_back(flatVertex(x1, y, z1, c));
    }
  }
};

void buildDeck(std::vector<Vertex>& out, const world::Base& base, world::Faction owner) {
  // The 0.06 m offset keeps the deck just above the pad height it sits on.
  Builder b{out, base.x, base.z, base.padY + 0.06f, world::baseYaw(base)};
  float radius = base.kind == world::Forward ? 24.0f : 40.0f;
  Color oc = ownerColor(owner);

  Color skirt = scale(oc, 0.45f);
  for (int i = 0; i < 6; ++i) {
    float x0, z0, x1, z1;
    b.corner(radius, i, x0, z0);
    b.corner(radius, i + 1, x1, z1);
    // The skirt walls run 3 m down from the deck edge, hiding any gap between the deck and lower
    // ground.
    float lo = b.y0 - 3.0f;
    out.push_back(flatVertex(x0, lo, z0, skirt));
    out.push_back(flatVertex(x0, b.y0, z0, skirt));
    out.push_back(flatVertex(x1, b.y0, z1, skirt));
    out.push_back(flatVertex(x0, lo, z0, skirt));
    out.push_back(flatVertex(x1, b.y0, z1, skirt));
    out.push_back(flatVertex(x1, lo, z1, skirt));
  }
  b.hexTop(radius, scale(oc, 0.65f), 0.0f);

  // The inner plate is 5 m narrower, leaving a rim of owner colour, and is lifted 0.02 m above the
  // owner-coloured top.
  float inner = radius - 5.0f;
  if (g_worldTex.deck < 0) {
    b.hexTop(inner, Color{104, 104, 110}, 0.02f);
    return;
  }
  float y = b.y0 + 0.02f;
  float layer = static_cast<float>(g_worldTex.deck);
  auto plate = [&](float x, float z) {
    // uv repeats the tile every 2.5 m from the centre; a corner 35 m out gets u or v up to 14.
    return Vertex{x, y, z, 150, 150, 150, 255, (x - b.cx) / 2.5f, (z - b.cz) / 2.5f, layer};
  };
  for (int j = 0; j < 6; ++j) {
    float x0, z0, x1, z1;
    b.corner(inner, j, x0, z0);
    b.corner(inner, j + 1, x1, z1);
    out.push_back(plate(b.cx, b.cz));
    out.push_back(plate(x0, z0));
    out.push_back(plate(x1, z1));
  }
}

world::Faction ownerOf(const std::vector<world::Faction>& owners, const world::WorldMap& map,
                       int base) {
  // An entry in owners overrides the map's stored owner; a base outside both lists, or a negative
  // index, is Unassigned.
  if (base >= 0 && static_cast<size_t>(base) < owners.size()) {
    return owners[static_cast<size_t>(base)];
  }
  if (base >= 0 && static_cast<size_t>(base) < map.bases().size()) {
    return map.bases()[static_cast<size_t>(base)].owner;
  }
  return world::Unassigned;
}

void buildTerrain(WorldGeo& geo) {
  g_grid.n = kGridCells;
  // Heights are cached first so the normals below can read neighbours without re-evaluating
  // terrainHeight.
  g_grid.h.assign(static_cast<size_t>(kGridSide) * kGridSide, 0.0f);
  for (int j = 0; j < kGridSide; ++j) {
    float z = sampleX(j);
    for (int i = 0; i < kGridSide; ++i) {
      g_grid.h[static_cast<size_t>(j) * kGridSide + i] = world::terrainHeight(sampleX(i), z);
    }
  }
  auto H = [](int i, int j) { return g_grid.h[static_cast<size_t>(j) * kGridSide + i]; };
  const world::WorldMap& map = world::WorldMap::get();

  geo.terrainVerts.clear();
  geo.terrainVerts.reserve(static_cast<size_t>(kGridSide) * kGridSide);
  for (int j = 0; j < kGridSide; ++j) {
    float z = sampleX(j);
    for (int i = 0; i < kGridSide; ++i) {
      float x = sampleX(i);
      float h = H(i, j);
      // Central differences inside, one-sided at the border.
      float L = i == 0            ? H(0, j) - H(1, j)
                : i == kGridCells ? H(i - 1, j) - H(i, j)
                                  : (H(i - 1, j) - H(i + 1, j)) / 2.0f;
      float K = j == 0            ? H(i, 0) - H(i, 1)
                : j == kGridCells ? H(i, j - 1) - H(i, j)
                                  : (H(i, j - 1) - H(i, j + 1)) / 2.0f;
      // The fixed y of 40 sets how steep a given height difference looks; flat ground gives (0, 1,
      // 0).
      Vec3 n = normalize(Vec3{L, 40.0f, K});

      // Rock is 0 for n.y at or above 0.8 and 1 at or below 0.64; n.y = 0.72 gives 0.5.
      float rock = std::clamp((0.8f - n.y) / 0.16f, 0.0f, 1.0f);
      // A noise term plus an altitude term that is 0 at 160 m and rises by 1 for every 520 m
      // higher, clamped to 0..1.
      float soil = std::clamp(
          (noise::value(x / 140.0f + 7.0f, z / 140.0f - 3.0f, 122) * 0.5f + 0.5f - 0.52f) * 1.6f +
              (h - 160.0f) / 520.0f,
          0.0f, 1.0f);
      // Worn ground around every base centre, fading out at 56 m.
      int base = map.baseAtWorld(x, z);
      if (base >= 0) {
        const world::Base& b = map.bases()[static_cast<size_t>(base)];
        float dx = x - b.x;
        float dz = z - b.z;
        // w = 1 within 46 m of the centre, 0.5 at 51 m and 0 at 56 m; max keeps soil already
        // higher than the wear.
        float w = (56.0f - std::sqrt(dx * dx + dz * dz)) / 10.0f;
        if (w >= 0.0f) soil = std::max(soil, std::min(1.0f, w));
      }
      float l = dot(n, kSun);
      // Faces lit from the sun get 0.45 + 0.55 * l, capped at 1; faces turned away keep the 0.45
      // floor.
      float light = l > 0.0f ? std::min(1.0f, l * 0.55f + 0.45f) : 0.45f;

      // uv of x / 16 repeats the splat tiles every 16 m of ground.
      geo.terrainVerts.push_back(Vertex{x, h, z, unitByte(rock), unitByte(soil), unitByte(light),
                                        255, x * 0.0625f, z * 0.0625f, kLayerTerrain});
    }
  }

  // Only the cells of the round continent get triangles; the square grid's
  // corners stay unused.
  size_t inside = 0;
  auto cellInside = [](int i, int j) {
    float cx = (static_cast<float>(i) + 0.5f) * kGridStep + kGridOrigin;
    float cz = (static_cast<float>(j) + 0.5f) * kGridStep + kGridOrigin;
    return cx * cx + cz * cz <= kTerrainRadiusSq;
  };
  // Counting first lets the index vector be reserved at its exact size of six indices per inside
  // cell.
  for (int j = 0; j < kGridCells; ++j) {
    for (int i = 0; i < kGridCells; ++i) inside += cellInside(i, j) ? 1 : 0;
  }
  geo.terrainIndices.clear();
  geo.terrainIndices.reserve(inside * 6);
  for (int j = 0; j < kGridCells; ++j) {
    for (int i = 0; i < kGridCells; ++i) {
      if (!cellInside(i, j)) continue;
      uint32_t g = static_cast<uint32_t>(j * kGridSide + i);
      // Both triangles share the diagonal from (i, j + 1) to (i + 1, j), the split gridHeight
      // interpolates across.
      const uint32_t tri[6] = {g, g + kGridSide, g + 1, g + 1, g + kGridSide, g + kGridSide + 1};
      geo.terrainIndices.insert(geo.terrainIndices.end(), tri, tri + 6);
    }
  }
}

void buildRibbons(std::vector<Vertex>& lines) {
  const world::WorldMap& map = world::WorldMap::get();
  const auto& bases = map.bases();
  // Both bounds are checked, so only base indices that are valid in both the map cells and the
  // base list are visited.
  for (size_t k = 0; k < map.cellCount() && k < bases.size(); ++k) {
    const world::Base& base = bases[k];
    for (int d = 0; d < 6; ++d) {
      world::Hex nh = world::hexNeighbor(base.hex, d);
      int ni = map.baseAtHex(nh);
      // Each shared edge once, from the lower index.
      if (ni >= 0 && ni < base.id) continue;
      float cx, cz;
      world::hexToWorld(nh, cx, cz);
      float dx = cx - base.x;
      float dz = cz - base.z;
      float len = std::sqrt(dx * dx + dz * dz);
      if (len <= 0.0f) continue;
      float mx = (base.x + cx) / 2.0f;
      float mz = (base.z + cz) / 2.0f;
      // The ribbon crosses the line between the two centres at its midpoint, 500 m to either side,
      // along the edge the cells share.
      float ex = -dz / len * 500.0f;
      float ez = dx / len * 500.0f;

      Color c{255, 255, 255};
      float width = 14.0f;
      // Neighbours with no base or in another region keep the wide white border; same region and
      // sector gives a thin dark line, and another sector a 9 m yellow one.
      if (ni >= 0) {
        const world::Base& other = bases[static_cast<size_t>(ni)];
        if (other.region == base.region) {
          if (other.sector == base.sector) {
            c = Color{32, 44, 40};
            width = 3.0f;
          } else {
            c = Color{250, 222, 120};
            width = 9.0f;
          }
        }
      }
      addRibbon(lines, mx - ex, mz - ez, mx + ex, mz + ez, width, c, 0.5f);
    }
  }
}

}  // namespace

const Grid& terrainGrid() {
  return g_grid;
}

float gridHeight(float x, float z) {
  // Returns 0 until buildTerrain has filled the grid.
  if (g_grid.h.size() != static_cast<size_t>(kGridSide) * kGridSide) return 0.0f;
  float fx = (x - kGridOrigin) / kGridStep;
  float fz = (z - kGridOrigin) / kGridStep;
  // Clamping to the edge cells makes points outside the grid extrapolate from the nearest edge
  // cell, since tx or tz then falls outside 0..1.
  int i = std::clamp(static_cast<int>(std::floor(fx)), 0, kGridCells - 1);
  int j = std::clamp(static_cast<int>(std::floor(fz)), 0, kGridCells - 1);
  float tx = fx - static_cast<float>(i);
  float tz = fz - static_cast<float>(j);
  auto H = [](int a, int b) { return g_grid.h[static_cast<size_t>(b) * kGridSide + a]; };
  float h00 = H(i, j), h10 = H(i + 1, j), h01 = H(i, j + 1), h11 = H(i + 1, j + 1);
  // The same diagonal split as the index triangles.
  if (tx + tz <= 1.0f) return h00 + (h10 - h00) * tx + (h01 - h00) * tz;
  return h11 + (h01 - h11) * (1.0f - tx) + (h10 - h11) * (1.0f - tz);
}

Color ownerColor(world::Faction f) {
  switch (f) {
    case world::VoredIziva:
      return Color{205, 45, 45};
    case world::RoderudEzaru:
      return Color{60, 120, 225};
    case world::Zuruduv:
      return Color{235, 165, 35};
    // Unassigned and any other faction value fall back to neutral grey.
    default:
      return Color{160, 160, 160};
  }
}

Color scale(Color c, float k) {
  auto ch = [k](uint8_t v) {
    // Each channel is clamped and then truncated; 205 * 0.45 = 92.25 becomes 92, and k above 1
    // saturates at 255.
    return static_cast<uint8_t>(std::clamp(static_cast<float>(v) * k, 0.0f, 255.0f));
  };
  return Color{ch(c.r), ch(c.g), ch(c.b)};
}

void addRibbon(std::vector<Vertex>& out, float x0, float z0, float x1, float z1, float width,
               Color c, float lift) {
  float dx = x1 - x0;
  float dz = z1 - z0;
  float len = std::sqrt(dx * dx + dz * dz);
  // A ribbon of near-zero length emits nothing, which also avoids dividing by len.
  if (len < 0.001f) return;
  float sx = -dz / len * width / 2.0f;
  float sz = dx / len * width / 2.0f;
  // Segments of at most 10 m let the strip follow the terrain; a 1000 m ribbon becomes 100 quads,
  // 600 vertices.
  int segments = std::max(1, static_cast<int>(std::ceil(len / 10.0f)));
  // Each vertex takes the drawn surface height plus lift, so it sits on the triangles rather than
  // the analytic height field.
  auto at = [&](float x, float z) { return flatVertex(x, gridHeight(x, z) + lift, z, c); };
  for (int k = 0; k < segments; ++k) {
    float t0 = static_cast<float>(k) / static_cast<float>(segments);
    float t1 = static_cast<float>(k + 1) / static_cast<float>(segments);
    float ax = x0 + dx * t0, az = z0 + dz * t0;
    float bx = x0 + dx * t1, bz = z0 + dz * t1;
    Vertex a0 = at(ax - sx, az - sz), a1 = at(ax + sx, az + sz);
    Vertex b1 = at(bx + sx, bz + sz), b0 = at(bx - sx, bz - sz);
    out.push_back(a0);
    out.push_back(a1);
    out.push_back(b1);
    out.push_back(a0);
    out.push_back(b1);
    out.push_back(b0);
  }
}

void addTexturedBox(std::vector<Vertex>& out, Vec3 centre, Vec3 half, float yaw, const float* tint,
                    int layer, float texScale) {
  Vec3 ax, ay, az;
  yawAxes(yaw, ax, ay, az);
  Vec3 faces[6][4];
  boxFaces(centre, ax, ay, az, half, faces);
  // Full edge lengths of each face along its u and v directions.
  const float ext[6][2] = {{2 * half.x, 2 * half.z}, {2 * half.x, 2 * half.z},
                           {2 * half.z, 2 * half.y}, {2 * half.z, 2 * half.y},
                           {2 * half.x, 2 * half.y}, {2 * half.x, 2 * half.y}};
  static constexpr int kTri[6] = {0, 1, 2, 0, 2, 3};
  for (int f = 0; f < 6; ++f) {
    uint8_t rgb[3];
    for (int ch = 0; ch < 3; ++ch) {
      // A tint of 1 gives 170 on the top face and 170 * 0.45 = 76.5, stored as 76, on the bottom.
      rgb[ch] = static_cast<uint8_t>(std::clamp(tint[ch] * 170.0f * kBoxShade[f], 0.0f, 255.0f));
    }
    // uv is in tile repeats: a 10 m edge with texScale 4 spans 2.5 tiles.
    float e1 = ext[f][0] / texScale;
    float e2 = ext[f][1] / texScale;
    const float uv[4][2] = {{0.0f, e2}, {e1, e2}, {e1, 0.0f}, {0.0f, 0.0f}};
    for (int k : kTri) {
      const Vec3& p = faces[f][k];
      out.push_back(Vertex{p.x, p.y, p.z, rgb[0], rgb[1], rgb[2], 255, uv[k][0], uv[k][1],
                           static_cast<float>(layer)});
    }
  }
}

std::vector<Vertex> buildProps(const std::vector<world::Faction>& owners) {
  const world::WorldMap& map = world::WorldMap::get();
  std::vector<Vertex> out;
  // Decks are emitted for every base before any box.
  for (const world::Base& base : map.bases()) buildDeck(out, base, ownerOf(owners, map, base.id));

  const int building = g_worldTex.building;
  const int metal = g_worldTex.metal;
  for (const world::Box& box : world::baseBoxes().all) {
    // Equipment boxes belong to structures and are drawn with their state.
    if (box.structure >= 0) continue;
    Color oc = ownerColor(ownerOf(owners, map, box.base));
    float tint[3];
    for (int ch = 0; ch < 3; ++ch) {
      uint8_t v = ch == 0 ? oc.r : ch == 1 ? oc.g : oc.b;
      // Maps each owner channel from 0..255 to 0.55..1.0, so textures stay visible under the tint;
      // 205 gives about 0.91.
      tint[ch] = static_cast<float>(v) / 255.0f * 0.45f + 0.55f;
    }
    auto textured = [&](float k, int layer) {
      float t[3] = {tint[0] * k, tint[1] * k, tint[2] * k};
      addTexturedBox(out, box.c, box.h, box.yaw, t, layer);
    };
    auto flat = [&](Color c) { addBox(out, box.c, box.h, box.yaw, c); };
    switch (box.role) {
      case world::Owner:
        // Without a building tile, the flat box uses the owner colour scaled like the texture
        // tint.
        building >= 0 ? textured(1.0f, building) : flat(oc);
        break;
      case world::OwnerDark:
        building >= 0 ? textured(0.6f, building) : flat(scale(oc, 0.5f));
        break;
      case world::OwnerMid:
        building >= 0 ? textured(0.85f, building) : flat(scale(oc, 0.8f));
        break;
      case world::Grey:
      case world::Steel:
        if (metal >= 0) {
          const float white[3] = {1.0f, 1.0f, 1.0f};
          addTexturedBox(out, box.c, box.h, box.yaw, white, metal);
        } else {
          flat(box.role == world::Grey ? Color{104, 104, 110} : Color{150, 152, 160});
        }
        break;
      case world::Glow:
        flat(Color{255, 226, 96});
        break;
      case world::Cyan:
        flat(Color{90, 210, 255});
        break;
      case world::Beam:
        flat(Color{40, 130, 170});
        break;
      case world::Dome:
        flat(Color{130, 224, 206});
        break;
      default:
        flat(Color{150, 152, 160});
        break;
    }
  }
  return out;
}

std::vector<Vertex> buildSky(const std::vector<int>& layers) {
  std::vector<Vertex> out;
  if (layers.empty()) return out;
  // Sky vertices carry alpha 0, which marks them as sky, and their positions are offsets from the
  // camera.
  constexpr float kRadius = 30000.0f;
  constexpr float kRingDeg[7] = {-25, 0, 12, 26, 42, 60, 90};
  // The two lowest rings share v = 1, so the band below the horizon repeats the panel's bottom
  // row.
  constexpr float kRingV[7] = {1.0f, 1.0f, 0.84f, 0.62f, 0.38f, 0.10f, 0.0f};
  const size_t panels = layers.size();
  out.reserve(panels * 36);
  for (size_t p = 0; p < panels; ++p) {
    // Each panel is a 2π / n wedge, with u running 0..1 across it.
    float a0 = static_cast<float>(p) * 2.0f * kPi / static_cast<float>(panels);
    float a1 = static_cast<float>(p + 1) * 2.0f * kPi / static_cast<float>(panels);
    float layer = static_cast<float>(layers[p]);
    auto point = [&](int ring, float a, float u) {
      float e = kRingDeg[ring] * kPi / 180.0f;
      if (ring == 6) u = 0.5f;  // the zenith is shared by every panel
      return Vertex{kRadius * std::cos(e) * std::sin(a),
                    kRadius * std::sin(e),
                    -kRadius * std::cos(e) * std::cos(a),
                    170,
                    170,
                    170,
                    0,
                    u,
                    kRingV[ring],
                    layer};
    };
    // Six bands between seven rings, two triangles each, give the 36 vertices per panel reserved
    // above.
    for (int b = 1; b <= 6; ++b) {
      Vertex l0 = point(b - 1, a0, 0.0f), l1 = point(b - 1, a1, 1.0f);
      Vertex u1 = point(b, a1, 1.0f), u0 = point(b, a0, 0.0f);
      out.push_back(l0);
      out.push_back(l1);
      out.push_back(u1);
      out.push_back(l0);
      out.push_back(u1);
      out.push_back(u0);
    }
  }
  return out;
}

WorldGeo buildWorldGeo() {
  WorldGeo geo;
  // Terrain comes first because buildRibbons samples g_grid through gridHeight.
  buildTerrain(geo);
  const world::WorldMap& map = world::WorldMap::get();
  std::vector<world::Faction> owners;
  owners.reserve(map.bases().size());
  for (const world::Base& b : map.bases()) owners.push_back(b.owner);
  geo.props = buildProps(owners);
  buildRibbons(geo.lines);
  return geo;
}

WorldMeshes worldMeshes(const WorldGeo& geo) {
  // The result holds references into geo, which must stay alive while the renderer's init uploads
  // them.
  return WorldMeshes{.terrain = geo.terrainVerts,
                     .terrainIndices = geo.terrainIndices,
                     .props = geo.props,
                     .lines = geo.lines};
}

}  // namespace vrel
