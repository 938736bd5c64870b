// Interiors: buildings with doorways, ramps and floors that the movement collides
// with, each written as a model, a collision mesh made of the same triangles, and a
// source model (OBJ with its material library and textures) that the asset
// manifest lists, so `vrel_manifest build` can rebuild them. Also the asset
// manifest itself and a prop layout placing every interior near a base.
#include <cmath>
#include <cstdio>

#include "catalog.h"
#include "content.h"
#include "files.h"
#include "glb.h"
#include "hexmap.h"
#include "manifest.h"
#include "meshkit.h"
#include "paint.h"
#include "world.h"

namespace vrel::assets {

using assetkit::Builder;
using assetkit::Frame;
using assetkit::materialName;
using assetkit::V3;

namespace {

struct Mats {
  int wall, floor, metal, trim;
  std::vector<std::pair<std::string, Image>> pictures;  // stem and picture, for the source model
};

Image concrete() {
  Image img(64, 64);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      float n = fbm((x + 0.5f) / 64, (y + 0.5f) / 64, 8, 4, 901);
      Rgb c = scale(Rgb{136, 132, 122}, 0.78f + 0.35f * n);
      if (x % 32 < 1 || y % 16 < 1) c = scale(c, 0.6f);
      img.set(x, y, c);
    }
  return img;
}

Image plates() {
  Image img(64, 64);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      float n = fbm((x + 0.5f) / 64, (y + 0.5f) / 64, 8, 3, 902);
      Rgb c = scale(Rgb{96, 100, 108}, 0.85f + 0.25f * n);
      if (((x + y) % 8 == 0) || ((x - y + 64) % 8 == 0)) c = scale(c, 1.15f);
      if (x % 32 < 1 || y % 32 < 1) c = scale(c, 0.5f);
      img.set(x, y, c);
    }
  return img;
}

Mats materials(Builder& b) {
  Mats m;
  m.pictures.emplace_back("int_wall", concrete());
  m.pictures.emplace_back("int_floor", plates());
  m.pictures.emplace_back("int_metal", metalPicture({128, 134, 144}, 903, true));
  m.pictures.emplace_back("int_trim", metalPicture({170, 120, 50}, 904, false));
  m.wall = b.material(materialName("int_wall", 0xFFFFFF, 0), m.pictures[0].second.png());
  m.floor = b.material(materialName("int_floor", 0xFFFFFF, 0), m.pictures[1].second.png());
  m.metal = b.material(materialName("int_metal", 0xFFFFFF, 0), m.pictures[2].second.png());
  m.trim = b.material(materialName("int_trim", 0xFFFFFF, 0), m.pictures[3].second.png());
  return m;
}

constexpr float kTile = 4.0f;  // metres per texture repeat on walls and floors

// An axis-aligned slab from corner lo to corner hi.
void slab(Builder& b, int mat, V3 lo, V3 hi) {
  b.box(mat, -1, (lo + hi) * 0.5f, (hi - lo) * 0.5f, {}, kTile);
}

// A wall along x (from x0 to x1 at z, thickness t) or along z, from y0 up to y1,
// with an optional doorway of width dw and height dh centred at `door` along it.
void wallX(Builder& b, int mat, float x0, float x1, float z, float y0, float y1, float door = 1e9f,
           float dw = 3, float dh = 3) {
  const float t = 0.25f;
  if (door > 1e8f) {
    slab(b, mat, {x0, y0, z - t}, {x1, y1, z + t});
    return;
  }
  slab(b, mat, {x0, y0, z - t}, {door - dw * 0.5f, y1, z + t});
  slab(b, mat, {door + dw * 0.5f, y0, z - t}, {x1, y1, z + t});
  slab(b, mat, {door - dw * 0.5f, y0 + dh, z - t}, {door + dw * 0.5f, y1, z + t});
}

void wallZ(Builder& b, int mat, float z0, float z1, float x, float y0, float y1, float door = 1e9f,
           float dw = 3, float dh = 3) {
  const float t = 0.25f;
  if (door > 1e8f) {
    slab(b, mat, {x - t, y0, z0}, {x + t, y1, z1});
    return;
  }
  slab(b, mat, {x - t, y0, z0}, {x + t, y1, door - dw * 0.5f});
  slab(b, mat, {x - t, y0, door + dw * 0.5f}, {x + t, y1, z1});
  slab(b, mat, {x - t, y0 + dh, door - dw * 0.5f}, {x + t, y1, door + dw * 0.5f});
}

// A floor slab over [x0, x1] × [z0, z1] at height y (top face), leaving out the
// hole [hx0, hx1] × [hz0, hz1] (for a ramp or a drop).
void floorWithHole(Builder& b, int mat, float x0, float x1, float z0, float z1, float y, float hx0,
                   float hx1, float hz0, float hz1) {
  const float t = 0.3f;
  slab(b, mat, {x0, y - t, z0}, {x1, y, hz0});
  slab(b, mat, {x0, y - t, hz1}, {x1, y, z1});
  slab(b, mat, {x0, y - t, hz0}, {hx0, y, hz1});
  slab(b, mat, {hx1, y - t, hz0}, {x1, y, hz1});
}

// A ramp rising along +x from (x0, y0) to (x1, y1), centred at z, `width` wide.
void rampX(Builder& b, int mat, float x0, float x1, float y0, float y1, float z, float width) {
  const float len = std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0));
  const float a = std::atan2(y1 - y0, x1 - x0);
  const float t = 0.2f;
  Frame f{{std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  V3 mid{(x0 + x1) * 0.5f, (y0 + y1) * 0.5f, z};
  b.box(mat, -1, mid + f.y * (-t), {len * 0.5f, t, width * 0.5f}, f, kTile);
}

// A ramp rising along +z.
void rampZ(Builder& b, int mat, float z0, float z1, float y0, float y1, float x, float width) {
  const float len = std::sqrt((z1 - z0) * (z1 - z0) + (y1 - y0) * (y1 - y0));
  const float a = std::atan2(y1 - y0, z1 - z0);
  const float t = 0.2f;
  Frame f{{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
  V3 mid{x, (y0 + y1) * 0.5f, (z0 + z1) * 0.5f};
  b.box(mat, -1, mid + f.y * (-t), {width * 0.5f, t, len * 0.5f}, f, kTile);
}

// Foundation below the ground line so the building sits on sloping terrain.
void foundation(Builder& b, const Mats& m, float x0, float x1, float z0, float z1) {
  slab(b, m.wall, {x0, -2.5f, z0}, {x1, 0.0f, z1});
}

void betower2(Builder& b, const Mats& m) {
  // A three-storey tower, 12 m square: a doorway on each side of the ground floor,
  // ramps along the north wall up to each floor, and an open roof with a parapet.
  const float h = 12, s = 6;
  foundation(b, m, -s, s, -s, s);
  wallX(b, m.wall, -s, s, -s, 0, h, 0, 3, 3);
  wallX(b, m.wall, -s, s, s, 0, h, 0, 3, 3);
  wallZ(b, m.wall, -s, s, -s, 0, h);
  wallZ(b, m.wall, -s, s, s, 0, h);
  for (int level = 1; level <= 2; ++level) {
    const float y = 4.0f * static_cast<float>(level);
    // ramp from the floor below, rising along x next to the north wall (z > 0)
    rampX(b, m.floor, -4.5f, 3.0f, y - 4, y, 3.5f, 2.6f);
    floorWithHole(b, m.floor, -s, s, -s, s, y, -4.5f, 3.0f, 2.2f, 4.8f);
  }
  floorWithHole(b, m.floor, -s, s, -s, s, h, -4.5f, 3.0f, 2.2f, 4.8f);
  rampX(b, m.floor, -4.5f, 3.0f, h - 4, h, 3.5f, 2.6f);
  // parapet on the roof with gaps at the corners
  for (int side = -1; side <= 1; side += 2) {
    slab(b, m.metal, {-s + 1.5f, h, side * s - 0.25f}, {s - 1.5f, h + 1.1f, side * s + 0.25f});
    slab(b, m.metal, {side * s - 0.25f, h, -s + 1.5f}, {side * s + 0.25f, h + 1.1f, s - 1.5f});
  }
  slab(b, m.trim, {-s - 0.3f, h - 0.3f, -s - 0.3f},
       {s + 0.3f, h, -s});  // a band under the roof edge
}

void bunker4(Builder& b, const Mats& m) {
  // A low bunker 16 × 12 m with doorways at both ends, a central pillar and a ramp
  // up onto its roof.
  const float x = 8, z = 6, h = 3.5f;
  foundation(b, m, -x, x, -z, z);
  wallZ(b, m.wall, -z, z, -x, 0, h, 0, 3, 2.8f);
  wallZ(b, m.wall, -z, z, x, 0, h, 1.5f, 3, 2.8f);
  wallX(b, m.wall, -x, x, -z, 0, h);
  wallX(b, m.wall, -x, x, z, 0, h);
  slab(b, m.floor, {-x - 0.25f, h, -z - 0.25f}, {x + 0.25f, h + 0.4f, z + 0.25f});
  slab(b, m.metal, {-0.6f, 0, -0.6f}, {0.6f, h, 0.6f});
  rampZ(b, m.floor, -z - 8.0f, -z - 0.25f, 0, h + 0.4f, -4.0f, 3.0f);
  slab(b, m.trim, {-x - 0.3f, h + 0.4f, -z - 0.3f}, {x + 0.3f, h + 0.6f, -z + 0.2f});
}

void esmall2(Builder& b, const Mats& m) {
  // A small outpost: a 10 m square platform 4 m up on four legs, a ramp from the
  // ground and a low wall round the edge, with a small hut on top.
  const float s = 5, y = 4;
  for (int i = 0; i < 4; ++i) {
    const float px = (i & 1) ? s - 1 : -s + 1, pz = (i & 2) ? s - 1 : -s + 1;
    slab(b, m.metal, {px - 0.5f, -2.0f, pz - 0.5f}, {px + 0.5f, y, pz + 0.5f});
  }
  slab(b, m.floor, {-s, y - 0.4f, -s}, {s, y, s});
  rampX(b, m.floor, -s - 8.5f, -s, 0, y, 0, 3.0f);
  slab(b, m.metal, {-s, y, s - 0.2f}, {s, y + 1, s});
  slab(b, m.metal, {-s, y, -s}, {s, y + 1, -s + 0.2f});
  slab(b, m.metal, {s - 0.2f, y, -s}, {s, y + 1, s});
  // the hut, doorway facing the ramp
  wallZ(b, m.wall, -2.5f, 2.5f, -1.0f, y, y + 3.2f, 0, 2.2f, 2.5f);
  wallZ(b, m.wall, -2.5f, 2.5f, 3.5f, y, y + 3.2f);
  wallX(b, m.wall, -1.0f, 3.5f, -2.5f, y, y + 3.2f);
  wallX(b, m.wall, -1.0f, 3.5f, 2.5f, y, y + 3.2f);
  slab(b, m.trim, {-1.3f, y + 3.2f, -2.8f}, {3.8f, y + 3.5f, 2.8f});
}

void belfloatingpad(Builder& b, const Mats& m) {
  // A landing pad 20 m square, 8 m up on a central column, reached by a long ramp.
  const float s = 10, y = 8;
  slab(b, m.metal, {-2, -2.5f, -2}, {2, y, 2});
  slab(b, m.floor, {-s, y - 0.5f, -s}, {s, y, s});
  slab(b, m.trim, {-s - 0.2f, y - 0.7f, -s - 0.2f}, {s + 0.2f, y - 0.5f, s + 0.2f});
  rampZ(b, m.floor, -s - 16.0f, -s, 0, y, 0, 4.0f);
  for (int i = 0; i < 4; ++i) {
    const float px = (i & 1) ? s - 0.5f : -s + 0.5f, pz = (i & 2) ? s - 0.5f : -s + 0.5f;
    slab(b, m.metal, {px - 0.3f, y, pz - 0.3f},
         {px + 0.3f, y + 0.8f, pz + 0.3f});  // landing lights' posts
  }
}

void cotpdrop(Builder& b, const Mats& m) {
  // A drop point: a raised square ring with ramps on two sides and a sunken pit
  // in the middle where drop pods land.
  const float s = 9, in = 4, y = 2;
  foundation(b, m, -s, s, -s, s);
  floorWithHole(b, m.floor, -s, s, -s, s, y, -in, in, -in, in);
  slab(b, m.floor, {-in, -0.4f, -in}, {in, 0, in});
  for (int side = -1; side <= 1; side += 2) {
    slab(b, m.wall, {-s, 0, side * s - (side > 0 ? 0.4f : 0)},
         {s, y - 0.3f, side * s + (side < 0 ? 0.4f : 0)});
    slab(b, m.wall, {side * in - 0.2f, 0, -in}, {side * in + 0.2f, y - 0.3f, in});
  }
  slab(b, m.wall, {-s, 0, -s}, {-s + 0.4f, y - 0.3f, s});
  slab(b, m.wall, {s - 0.4f, 0, -s}, {s, y - 0.3f, s});
  rampX(b, m.floor, -s - 5.0f, -s, 0, y, 0, 3.0f);
  rampX(b, m.floor, s + 5.0f, s, 0, y, 0, 3.0f);
  // pit ramp so a player can climb out
  rampZ(b, m.floor, -in + 0.3f, in - 0.3f, 0, y, in - 1.6f, 2.4f);
  slab(b, m.trim, {-in - 0.3f, y, -in - 0.3f}, {in + 0.3f, y + 0.15f, -in});
}

void command1(Builder& b, const Mats& m) {
  // A command building 20 × 16 m: two floors, a wide front doorway, a side door,
  // an inner ramp to the upper floor and a roof deck.
  const float x = 10, z = 8, h1 = 4.5f, h2 = 9;
  foundation(b, m, -x, x, -z, z);
  wallX(b, m.wall, -x, x, -z, 0, h2, 0, 4, 3.2f);
  wallX(b, m.wall, -x, x, z, 0, h2);
  wallZ(b, m.wall, -z, z, -x, 0, h2, -3, 2.5f, 2.8f);
  wallZ(b, m.wall, -z, z, x, 0, h2);
  rampX(b, m.floor, -2.0f, 7.5f, 0, h1, 5.5f, 3.0f);
  floorWithHole(b, m.floor, -x, x, -z, z, h1, -2.0f, 7.5f, 3.9f, 7.1f);
  slab(b, m.floor, {-x - 0.25f, h2, -z - 0.25f}, {x + 0.25f, h2 + 0.4f, z + 0.25f});
  slab(b, m.metal, {-3.0f, h1, -3.0f}, {3.0f, h1 + 1.0f, -2.6f});  // console bank upstairs
  slab(b, m.metal, {-4.0f, 0, 1.0f}, {-1.0f, 1.0f, 2.0f});         // map table downstairs
  slab(b, m.trim, {-x - 0.3f, h2 + 0.4f, -z - 0.3f}, {x + 0.3f, h2 + 0.7f, -z + 0.2f});
}

void bebridge(Builder& b, const Mats& m) {
  // A footbridge: a 30 m deck, 4 m wide and 5 m up, railings, ramps at both ends.
  const float half = 15, y = 5;
  slab(b, m.floor, {-half, y - 0.4f, -2}, {half, y, 2});
  for (int s = -1; s <= 1; s += 2)
    slab(b, m.metal, {-half, y, s * 2.0f - 0.1f}, {half, y + 1, s * 2.0f + 0.1f});
  for (float px : {-half + 1, 0.0f, half - 1})
    slab(b, m.metal, {px - 0.6f, -2.0f, -0.6f}, {px + 0.6f, y - 0.4f, 0.6f});
  rampX(b, m.floor, -half - 10, -half, 0, y, 0, 4);
  rampX(b, m.floor, half + 10, half, 0, y, 0, 4);
}

void beramp(Builder& b, const Mats& m) {
  // A plain ramp onto a 3 m block.
  rampX(b, m.floor, -8, 0, 0, 3, 0, 5);
  slab(b, m.wall, {0, -2, -2.5f}, {5, 3, 2.5f});
}

struct Interior {
  const char* name;
  void (*build)(Builder&, const Mats&);
};

constexpr Interior kInteriors[] = {
    {"betower2", betower2}, {"bunker4", bunker4},
    {"esmall2", esmall2},   {"belfloatingpad", belfloatingpad},
    {"cotpdrop", cotpdrop}, {"command1", command1},
    {"bebridge", bebridge}, {"beramp", beramp},
};

// The interior as an OBJ source with its material library: what an artist would
// hand in, and what the manifest build converts.
void writeSource(Output& out, const std::string& name, const Builder& b, const Mats& m) {
  std::string obj =
      "# " + name + ": interior source model written by vrel assets\nmtllib " + name + ".mtl\n";
  std::string vs, vts, vns, faces;
  size_t count = 0;
  char line[160];
  for (const assetkit::Primitive& p : b.model.prims) {
    std::string stem = b.model.materials[static_cast<size_t>(p.material)].name;
    stem = stem.substr(0, stem.find('|'));
    faces += "usemtl " + stem + "\n";
    for (size_t i = 0; i + 2 < p.indices.size(); i += 3) {
      for (int k = 0; k < 3; ++k) {
        const assetkit::Vert& v = p.verts[p.indices[i + static_cast<size_t>(k)]];
        std::snprintf(line, sizeof line, "v %.4f %.4f %.4f\n", v.p[0], v.p[1], v.p[2]);
        vs += line;
        std::snprintf(line, sizeof line, "vt %.4f %.4f\n", v.uv[0], 1.0f - v.uv[1]);
        vts += line;
        std::snprintf(line, sizeof line, "vn %.4f %.4f %.4f\n", v.n[0], v.n[1], v.n[2]);
        vns += line;
      }
      std::snprintf(line, sizeof line, "f %zu/%zu/%zu %zu/%zu/%zu %zu/%zu/%zu\n", count + 1,
                    count + 1, count + 1, count + 2, count + 2, count + 2, count + 3, count + 3,
                    count + 3);
      faces += line;
      count += 3;
    }
  }
  out.add("sources/" + name + ".obj", obj + vs + vts + vns + faces);
  std::string mtl = "# materials of " + name + "\n";
  for (const auto& [stem, img] : m.pictures)
    mtl += "newmtl " + stem + "\nKd 1 1 1\nmap_Kd " + stem + ".png\n";
  out.add("sources/" + name + ".mtl", mtl);
}

}  // namespace

void makeInteriors(Output& out) {
  std::string header =
      "# Source assets of the interiors: vrel_manifest build assets.manifest DIR vrel_shape2glb\n"
      "# converts each into DIR/interiors/<id>.glb and DIR/collision/<id>.col.\n"
      "#   asset <id> interior <source> [collision=auto|box|none] [scale=S] [rotate=X,Y,Z "
      "(degrees)]\n"
      "#   tex <id> <material> <texture.png>\n";
  manifest::Manifest sources;
  bool picturesWritten = false;
  for (const Interior& in : kInteriors) {
    Builder b;
    Mats m = materials(b);
    in.build(b, m);
    out.add(std::string("interiors/") + in.name + ".glb", assetkit::writeGlb(b.model));
    out.add(std::string("collision/") + in.name + ".col", assetkit::encodeCollision(b.triangles()));
    writeSource(out, in.name, b, m);
    if (!picturesWritten) {
      for (const auto& [stem, img] : m.pictures) out.add("sources/" + stem + ".png", img.png());
      picturesWritten = true;
    }
    manifest::Asset asset;
    asset.id = in.name;
    asset.kind = manifest::Kind::Interior;
    asset.source = std::string("sources/") + in.name + ".obj";
    sources.set(asset);
  }
  out.add("assets.manifest", header + sources.serialize());

  // Place each interior beside a base spread over the continent, on the ground, at
  // a heading from the map's hash so the layout is the same on every run.
  const auto& bases = world::WorldMap::get().bases();
  std::string layout =
      "# Placed props of the default content (vrel assets): interiors beside the bases.\n"
      "#   prop <collision-mesh-name> <x> <y> <z> <heading-degrees> [tag=<word>] "
      "[tex=<texture>:<replacement>]\n";
  const size_t n = sizeof kInteriors / sizeof kInteriors[0];
  for (size_t i = 0; i < n && !bases.empty(); ++i) {
    const world::Base& base = bases[(i * bases.size()) / n];
    const float x = base.x + 70.0f, z = base.z + 45.0f;
    const float y = world::terrainHeight(x, z);
    const float heading = static_cast<float>(hash3(static_cast<int32_t>(i), 7, 0xBA5E) % 8) * 45.0f;
    char line[200];
    std::snprintf(line, sizeof line, "prop %s %.2f %.2f %.2f %.1f\n", kInteriors[i].name, x, y, z,
                  heading);
    layout += line;
  }
  out.add("props.layout", layout);
}

}  // namespace vrel::assets
