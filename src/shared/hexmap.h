#pragma once
// The continent's hex map: 19 cells of 1000 m, one base per cell, grouped into
// regions and sectors and joined by a lattice of capture links, with a forward base
// halfway along every link that crosses a sector border. Generated from constants
// and integer hashes only, so client and server build the identical map.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "world.h"

namespace vrel::world {

constexpr int kRings = 2;              // map radius in cells
constexpr float kHexRadius = 1000.0f;  // cell size, metres
constexpr float kSqrt3 = 1.7320508f;

// Axial, pointy-top hex coordinates.
struct Hex {
  int q = 0;
  int r = 0;
};
inline bool operator==(Hex a, Hex b) {
  return a.q == b.q && a.r == b.r;
}

// Neighbour offsets; direction i is used both for neighbour walks and the ring walk.
constexpr Hex kHexDirs[6] = {{1, 0}, {1, -1}, {0, -1}, {-1, 0}, {-1, 1}, {0, 1}};

// Same numbers on every wire.
enum Faction : int32_t { Unassigned = 0, VoredIziva = 1, RoderudEzaru = 2, Zuruduv = 3 };

enum BaseKind : uint8_t {
  Outpost = 0,
  Watchtower = 1,
  BioLab = 2,
  AmpStation = 3,
  TechPlant = 4,
  Warpgate = 5,
  Nexus = 6,
  Forward = 7,
};

struct Base {
  int id = 0;      // index into WorldMap::bases()
  Hex hex;         // the cell; a forward base carries its lower-id endpoint's cell
  float x = 0.0f;  // centre on the ground plane, metres
  float z = 0.0f;
  float padY = 0.0f;  // height of the flattened landing pad
  BaseKind kind = Outpost;
  int sector = 0;
  int region = 0;
  Faction owner = Unassigned;  // initial owner only; live owners live in the game connection
  std::string name;            // unique, e.g. "nexus-2-2"
  std::vector<int> links;      // linked base ids, ascending
  bool sectorBorder = false;   // some link leads into another sector
  bool regionBorder = false;   // some link leads into another region
  int across = -1;             // forward base: id of its higher-id endpoint
};

struct Sector {
  int id = 0;
  int region = 0;
  int hub = 0;                 // base id
  std::vector<int> bases;      // base ids in id order
  std::vector<int> neighbors;  // sector ids, ascending
};

struct Region {
  int id = 0;
  Faction home = Unassigned;
  std::string name;
  std::vector<int> sectors;
  std::vector<int> bases;
};

Hex hexNeighbor(Hex h, int d);
int hexDistance(Hex a, Hex b);
bool hexInside(Hex h);  // within map radius 2
// Cell centre on the ground plane.
void hexToWorld(Hex h, float& x, float& z);
// The cell containing a ground position (cube rounding, halves away from zero).
Hex worldToHex(float x, float z);

const char* kindName(BaseKind kind);  // "Bio Lab"; "" for unknown values
const char* kindSlug(BaseKind kind);  // "biolab"; "base" for unknown values

class WorldMap {
 public:
  struct Edge {
    int a = 0;  // a < b
    int b = 0;
    uint32_t w = 0;
  };

  // The process-wide map, built on first call (thread-safe static init), immutable.
  static const WorldMap& get();

  WorldMap();

  const std::vector<Base>& bases() const { return bases_; }
  const std::vector<Sector>& sectors() const { return sectors_; }
  const std::vector<Region>& regions() const { return regions_; }

  int baseAtHex(Hex h) const;  // cell base id, -1 outside the map
  int baseAtWorld(float x, float z) const;
  int warpgate(Faction f) const;  // -1 for Unassigned or out of range
  int nexus() const { return 0; }
  // Forward bases attached to the base of the cell at (x, z); empty outside the map.
  const std::vector<int>& forwardsNear(float x, float z) const;
  size_t cellCount() const { return cellCount_; }
  // Order-sensitive digest of ids, cells, kinds, owners, pads and links.
  uint64_t checksum() const;

  static int slot(Hex h) { return (h.q + 2) * 5 + (h.r + 2); }
  // Average raw height over the pad centre and eight points around it.
  static float padHeight(float x, float z);

 private:
  void buildCells();
  void addCell(Hex h, int region);
  void finishSectors();
  void buildKinds();
  void buildLattice();
  void buildForwards();
  void nameBases();

  std::vector<Base> bases_;
  std::vector<Sector> sectors_;
  std::vector<Region> regions_;
  std::array<int, 25> index_{};
  std::array<int, 4> warpgates_{};
  size_t cellCount_ = 0;
  std::vector<std::vector<int>> forwardsByCell_;
};

// Whether faction may capture base given the live owners: it must not own it already
// and must own some base linked to it. Out-of-range ids are never capturable.
bool capturable(const WorldMap& map, const std::vector<Faction>& owners, int base, Faction faction);

}  // namespace vrel::world
