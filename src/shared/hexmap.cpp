/*
 * Builds the shared world map once, in a fixed series of passes, and answers lookups on it. Axial
 * hex helpers convert between cells and ground positions. The constructor lays out the 19 cells,
 * groups them into regions and sectors, and picks hubs and base kinds. It then joins adjacent
 * cells into a connected lattice of links, splices a forward base into each sector-crossing link
 * and names every base. Each pass reads what earlier passes left, so their order matters, and
 * every random choice comes from noise::hash on fixed inputs.
 */
#include "hexmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include "noise.h"

namespace vrel::world {

namespace {

// Where worldToHex puts positions it cannot place (non-finite or absurdly far).
constexpr Hex kNowhere{1 << 20, 1 << 20};

// Shifts both coordinates by 2 so the map's range -2..2 prints as 0..4; Hex{-1, 1} gives "1-3".
std::string tag(Hex h) {
  return std::to_string(h.q + 2) + "-" + std::to_string(h.r + 2);
}

}  // namespace

Hex hexNeighbor(Hex h, int d) {
  const Hex& o = kHexDirs[d >= 0 && d < 6 ? d : 0];
  return Hex{h.q + o.q, h.r + o.r};
}

int hexDistance(Hex a, Hex b) {
  int dq = a.q - b.q;
  int dr = a.r - b.r;
  // Cube distance with s = -q - r; for a = {2, -1} and b = {0, 0}: (2 + 1 + 1) / 2 = 2.
  return (std::abs(dq) + std::abs(dr) + std::abs(dq + dr)) / 2;
}

bool hexInside(Hex h) {
  return std::abs(h.q) <= kRings && std::abs(h.r) <= kRings && std::abs(h.q + h.r) <= kRings;
}

void hexToWorld(Hex h, float& x, float& z) {
  // Pointy-top layout with 1000 m cells: x = sqrt3 * 1000 * (q + r/2), z = 1500 * r, so {1, 0}
  // sits at (1732, 0) and {0, 1} at (866, 1500).
  x = (static_cast<float>(h.q) + 0.5f * static_cast<float>(h.r)) * 1732.0508f;
  z = static_cast<float>(h.r) * 1500.0f;
}

Hex worldToHex(float x, float z) {
  float q = (x * 0.57735026f - z / 3.0f) / 1000.0f;
  float r = (z * 0.6666667f) / 1000.0f;
  // Keeps the int conversions below defined for NaN, infinities and far-off points.
  if (!(std::fabs(q) < 1.0e6f && std::fabs(r) < 1.0e6f)) return kNowhere;
  // Cube rounding: q, r and s are rounded separately, then whichever rounded furthest is rebuilt
  // from the other two, keeping q + r + s = 0 so the result is a real cell.
  float s = -q - r;
  float rq = std::round(q);
  float rr = std::round(r);
  float rs = std::round(s);
  float dq = std::fabs(rq - q);
  float dr = std::fabs(rr - r);
  float ds = std::fabs(rs - s);
  if (dq > dr && dq > ds) {
    rq = -rr - rs;
  } else if (dr > ds) {
    rr = -rq - rs;
  }
  return Hex{static_cast<int>(rq), static_cast<int>(rr)};
}

const char* kindName(BaseKind kind) {
  switch (kind) {
    case Outpost:
      return "Outpost";
    case Watchtower:
      return "Watchtower";
    case BioLab:
      return "Bio Lab";
    case AmpStation:
      return "Amp Station";
    case TechPlant:
      return "Tech Plant";
    case Warpgate:
      return "Warpgate";
    case Nexus:
      return "Nexus";
    case Forward:
      return "Forward Base";
  }
  // Reached only for values outside the enum, since every listed kind returns inside the switch.
  return "";
}

const char* kindSlug(BaseKind kind) {
  switch (kind) {
    case Outpost:
      return "outpost";
    case Watchtower:
      return "tower";
    case BioLab:
      return "biolab";
    case AmpStation:
      return "amp";
    case TechPlant:
      return "tech";
    case Warpgate:
      return "warpgate";
    case Nexus:
      return "nexus";
    case Forward:
      return "forward";
  }
  return "base";
}

bool capturable(const WorldMap& map, const std::vector<Faction>& owners, int base,
                Faction faction) {
  const std::vector<Base>& bases = map.bases();
  if (faction == Unassigned || base < 0 || static_cast<size_t>(base) >= bases.size() ||
      static_cast<size_t>(base) >= owners.size()) {
    return false;
  }
  if (owners[static_cast<size_t>(base)] == faction) return false;
  for (int l : bases[static_cast<size_t>(base)].links) {
    // Link ids are checked against owners on their own, because owners may be shorter than the
    // base list.
    if (l >= 0 && static_cast<size_t>(l) < owners.size() &&
        owners[static_cast<size_t>(l)] == faction) {
      return true;
    }
  }
  return false;
}

const WorldMap& WorldMap::get() {
  static const WorldMap map;
  return map;
}

int WorldMap::baseAtHex(Hex h) const {
  // hexInside keeps slot within 0..24; the six grid slots outside the hexagon, such as {2, 2} at
  // 24, stay -1 and are never read.
  return hexInside(h) ? index_[static_cast<size_t>(slot(h))] : -1;
}

int WorldMap::baseAtWorld(float x, float z) const {
  return baseAtHex(worldToHex(x, z));
}

int WorldMap::warpgate(Faction f) const {
  int i = static_cast<int>(f);
  // Slot 0 belongs to Unassigned and buildCells never fills it, so it stays -1 like out-of-range
  // values.
  return i >= 0 && i < 4 ? warpgates_[static_cast<size_t>(i)] : -1;
}

const std::vector<int>& WorldMap::forwardsNear(float x, float z) const {
  // Returned by reference for positions outside the map, so it must be static to outlive the call.
  static const std::vector<int> kNone;
  Hex h = worldToHex(x, z);
  if (!hexInside(h)) return kNone;
  return forwardsByCell_[static_cast<size_t>(slot(h))];
}

uint64_t WorldMap::checksum() const {
  uint64_t h = 0x14650FB0739D0383ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
  for (const Base& b : bases_) {
    mix(static_cast<uint64_t>(static_cast<uint32_t>(b.id)));
    mix(static_cast<uint64_t>(static_cast<uint32_t>(b.hex.q)));
    mix(static_cast<uint64_t>(static_cast<uint32_t>(b.hex.r)));
    // padY is mixed by its bit pattern, so any change in the float, even 0.0 versus -0.0, changes
    // the digest.
    uint32_t bits;
    std::memcpy(&bits, &b.padY, 4);
    mix(bits);
    mix(b.kind);
    mix(static_cast<uint64_t>(static_cast<uint32_t>(b.owner)));
    for (int l : b.links) mix(static_cast<uint64_t>(static_cast<uint32_t>(l)));
    // Ends each base's link list, so a link moved from one base to the next still changes the
    // digest.
    mix(0xFF);
  }
  return h;
}

float WorldMap::padHeight(float x, float z) {
  // Eight samples about 48 m out: four on the axes and four diagonals at (34, 34), whose length is
  // about 48.1 m.
  static constexpr float kOff[8][2] = {{48, 0},  {-48, 0},  {0, 48},   {0, -48},
                                       {34, 34}, {-34, 34}, {34, -34}, {-34, -34}};
  float sum = rawHeight(x, z);
  for (const auto& o : kOff) sum = sum + rawHeight(x + o[0], z + o[1]);
  return sum / 9.0f;
}

WorldMap::WorldMap() {
  bases_.clear();
  sectors_.clear();
  regions_.clear();
  index_.fill(-1);
  warpgates_.fill(-1);
  cellCount_ = 0;
  buildCells();
  sectors_.resize(7);
  for (int i = 0; i < 7; ++i) {
    sectors_[static_cast<size_t>(i)].id = i;
    sectors_[static_cast<size_t>(i)].region = i;
  }
  // The centre cell, base 0, was added with region 6, so every cell's sector equals its region.
  for (Base& b : bases_) b.sector = b.id == 0 ? 6 : b.region;
  finishSectors();
  buildKinds();
  buildLattice();
  // Taken before buildForwards, so it counts only the 19 cell bases, and forward ids begin at 19.
  cellCount_ = bases_.size();
  for (Base& b : bases_) b.owner = regions_[static_cast<size_t>(b.region)].home;
  buildForwards();
  nameBases();
}

void WorldMap::addCell(Hex h, int region) {
  Base b;
  b.id = static_cast<int>(bases_.size());
  index_[static_cast<size_t>(slot(h))] = b.id;
  b.hex = h;
  hexToWorld(h, b.x, b.z);
  b.padY = padHeight(b.x, b.z);
  b.region = region;
  bases_.push_back(std::move(b));
}

void WorldMap::buildCells() {
  regions_.resize(7);
  for (int i = 0; i < 6; ++i) {
    regions_[static_cast<size_t>(i)].id = i;
    regions_[static_cast<size_t>(i)].home = static_cast<Faction>(i / 2 + 1);
  }
  regions_[6].id = 6;
  regions_[6].home = Unassigned;

  addCell(Hex{0, 0}, 6);
  for (int ring = 1; ring <= kRings; ++ring) {
    // Each ring starts at direction 4 times the ring number ({-1, 1} for ring 1) and walks ring
    // steps along each of the six directions, ending back at its start; cells on side k get region
    // k, so each region holds one ring-1 cell and two ring-2 cells.
    Hex h{kHexDirs[4].q * ring, kHexDirs[4].r * ring};
    for (int side = 0; side < 6; ++side) {
      for (int step = 0; step < ring; ++step) {
        addCell(h, side);
        // The first cell of each odd side of ring 2 becomes the warpgate of that region's home
        // faction: side 1 starts at {0, 2}, base 9, in region 1, home of faction 1.
        if (ring == 2 && step == 0 && side % 2 == 1) {
          warpgates_[static_cast<size_t>(regions_[static_cast<size_t>(side)].home)] =
              bases_.back().id;
        }
        h = hexNeighbor(h, side);
      }
    }
  }
}

void WorldMap::finishSectors() {
  for (const Base& b : bases_) {
    sectors_[static_cast<size_t>(b.sector)].bases.push_back(b.id);
    regions_[static_cast<size_t>(b.region)].bases.push_back(b.id);
  }
  for (Sector& s : sectors_) {
    regions_[static_cast<size_t>(s.region)].sectors.push_back(s.id);
    // The hub is the base closest to all others; ties go to the earlier base.
    int best = 0x40000000;
    for (int a : s.bases) {
      int sum = 0;
      for (int b : s.bases) {
        sum += hexDistance(bases_[static_cast<size_t>(a)].hex, bases_[static_cast<size_t>(b)].hex);
      }
      // Strict less-than keeps the earlier base on ties: region 0's cells 1, 7 and 8 are mutually
      // adjacent, all sums are 2, and base 1 becomes hub.
      if (sum < best) {
        best = sum;
        s.hub = a;
      }
    }
    // Neighbours come from cell adjacency on the map, not from links; the set makes them unique
    // and ascending.
    std::set<int> near;
    for (int a : s.bases) {
      for (int d = 0; d < 6; ++d) {
        Hex n = hexNeighbor(bases_[static_cast<size_t>(a)].hex, d);
        int id = baseAtHex(n);
        if (id < 0) continue;
        int other = bases_[static_cast<size_t>(id)].sector;
        if (other != s.id) near.insert(other);
      }
    }
    s.neighbors.assign(near.begin(), near.end());
  }
}

void WorldMap::buildKinds() {
  for (int i = 0; i < 6; ++i) {
    regions_[static_cast<size_t>(i)].name = "region-" + std::to_string(i + 1);
  }
  regions_[6].name = "nexus";

  static constexpr BaseKind kFacility[3] = {BioLab, AmpStation, TechPlant};
  for (Base& b : bases_) {
    if (b.id == 0) {
      b.kind = Nexus;
    } else if (b.id == warpgates_[1] || b.id == warpgates_[2] || b.id == warpgates_[3]) {
      b.kind = Warpgate;
    } else if (sectors_[static_cast<size_t>(b.sector)].hub == b.id) {
      b.kind = kFacility[b.sector % 3];
    } else if (noise::hash(b.hex.q, b.hex.r, 0xC0DE) % 100u > 44u) {
      b.kind = Watchtower;
    } else {
      b.kind = Outpost;
    }
  }
}

void WorldMap::buildLattice() {
  std::vector<Edge> edges;
  for (const Base& a : bases_) {
    for (int d = 0; d < 6; ++d) {
      int b = baseAtHex(hexNeighbor(a.hex, d));
      if (b < 0 || a.id >= b) continue;
      edges.push_back(Edge{a.id, b, noise::hash(a.id, b, 0x1A77) & 0xFFFFFu});
    }
  }
  // Ties on weight fall back to the ids, a total order, so every build picks the same edges.
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) {
    if (l.w != r.w) return l.w < r.w;
    if (l.a != r.a) return l.a < r.a;
    return l.b < r.b;
  });

  // Spanning tree (Kruskal), so every base is reachable.
  std::vector<int> parent(bases_.size());
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<int>(i);
  auto root = [&parent](int x) {
    while (parent[static_cast<size_t>(x)] != x) {
      parent[static_cast<size_t>(x)] = parent[static_cast<size_t>(parent[static_cast<size_t>(x)])];
      x = parent[static_cast<size_t>(x)];
    }
    return x;
  };
  std::vector<bool> used(edges.size(), false);
  for (size_t i = 0; i < edges.size(); ++i) {
    int ra = root(edges[i].a);
    int rb = root(edges[i].b);
    // An edge is taken only when it joins two different trees, in weight order, giving the 18
    // edges of a minimum spanning tree over the 19 cells.
    if (ra != rb) {
      parent[static_cast<size_t>(ra)] = rb;
      used[i] = true;
    }
  }
  // A few extra loops so the front has alternatives.
  for (size_t i = 0; i < edges.size(); ++i) {
    // About 28 in 100 leftover edges, picked by a hash of the pair, become extra links.
    if (!used[i] && noise::hash(edges[i].a, edges[i].b, 0xBEE5) % 100u <= 27u) used[i] = true;
  }
  // Every pair of touching sectors and regions gets at least one link.
  auto base = [this](int id) -> const Base& { return bases_[static_cast<size_t>(id)]; };
  std::set<std::pair<int, int>> sectorPairs, regionPairs;
  auto pairOf = [](int x, int y) { return std::make_pair(std::min(x, y), std::max(x, y)); };
  for (size_t i = 0; i < edges.size(); ++i) {
    if (!used[i]) continue;
    const Base& a = base(edges[i].a);
    const Base& b = base(edges[i].b);
    if (a.sector != b.sector) sectorPairs.insert(pairOf(a.sector, b.sector));
    if (a.region != b.region) regionPairs.insert(pairOf(a.region, b.region));
  }
  // Walks unused edges in weight order, so each touching sector or region pair that no link joins
  // yet gets its lowest-weight edge.
  for (size_t i = 0; i < edges.size(); ++i) {
    if (used[i]) continue;
    const Base& a = base(edges[i].a);
    const Base& b = base(edges[i].b);
    bool newSector = a.sector != b.sector && !sectorPairs.count(pairOf(a.sector, b.sector));
    bool newRegion = a.region != b.region && !regionPairs.count(pairOf(a.region, b.region));
    if (newSector || newRegion) {
      used[i] = true;
      if (a.sector != b.sector) sectorPairs.insert(pairOf(a.sector, b.sector));
      if (a.region != b.region) regionPairs.insert(pairOf(a.region, b.region));
    }
  }

  for (size_t i = 0; i < edges.size(); ++i) {
    if (!used[i]) continue;
    bases_[static_cast<size_t>(edges[i].a)].links.push_back(edges[i].b);
    bases_[static_cast<size_t>(edges[i].b)].links.push_back(edges[i].a);
  }
  for (Base& b : bases_) {
    std::sort(b.links.begin(), b.links.end());
    for (int l : b.links) {
      if (base(l).sector != b.sector) b.sectorBorder = true;
      if (base(l).region != b.region) b.regionBorder = true;
    }
  }
}

void WorldMap::buildForwards() {
  forwardsByCell_.assign(25, {});
  // Crossings are collected first because the loop below appends to bases_, which may move its
  // elements.
  std::vector<std::pair<int, int>> crossings;
  for (const Base& a : bases_) {
    for (int l : a.links) {
      if (a.id < l && bases_[static_cast<size_t>(l)].sector != a.sector) {
        crossings.emplace_back(a.id, l);
      }
    }
  }
  for (const auto& [ia, ib] : crossings) {
    const Base& a = bases_[static_cast<size_t>(ia)];
    const Base& b = bases_[static_cast<size_t>(ib)];
    Base f;
    f.id = static_cast<int>(bases_.size());
    f.hex = a.hex;
    f.x = (a.x + b.x) * 0.5f;
    f.z = (a.z + b.z) * 0.5f;
    f.padY = padHeight(f.x, f.z);
    f.kind = Forward;
    f.sector = a.sector;
    f.region = a.region;
    f.across = ib;
    // A crossing inside one region stays with its home faction; one between regions starts
    // Unassigned.
    f.owner = a.region == b.region ? regions_[static_cast<size_t>(a.region)].home : Unassigned;
    f.links = {ia, ib};
    f.sectorBorder = true;
    f.regionBorder = a.region != b.region;
    // Rewires both endpoints to the forward base instead of each other: if 1-2 is the first
    // crossing, 1 and 2 each link to 19 rather than to one another.
    for (int e : {ia, ib}) {
      Base& eb = bases_[static_cast<size_t>(e)];
      int other = e == ia ? ib : ia;
      for (int& l : eb.links) {
        if (l == other) l = f.id;
      }
      std::sort(eb.links.begin(), eb.links.end());
      forwardsByCell_[static_cast<size_t>(slot(eb.hex))].push_back(f.id);
    }
    bases_.push_back(std::move(f));
  }
}

void WorldMap::nameBases() {
  for (Base& b : bases_) {
    if (b.kind == Forward) {
      // Forward names join both cells' tags: one between bases at {-1, 1} and {0, 1} becomes
      // "forward-1-3-2-3".
      b.name = "forward-" + tag(b.hex) + "-" + tag(bases_[static_cast<size_t>(b.across)].hex);
    } else {
      // Cell names pair the slug with the tag, such as "nexus-2-2" for the centre.
      b.name = std::string(kindSlug(b.kind)) + "-" + tag(b.hex);
    }
  }
}

}  // namespace vrel::world
