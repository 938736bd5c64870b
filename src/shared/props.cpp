/*
 * Loads prop collision meshes and a prop layout, keeps the placed props and answers collision
 * queries against them. Each PropMesh holds local-space triangles plus a uniform 4-metre grid that
 * build fills, so queries visit only nearby triangles. PropSet owns the meshes by lower-case name;
 * each Prop points at one and caches its yaw sine, cosine and world bounds through fit. Loading
 * reads the layout's names first, then only those .col files, then places props; lines whose mesh
 * is absent stay unplaced and save writes them back. load, add, setSpecs and placeUnplaced end
 * with finish, which recomputes the checksum.
 */
#include "props.h"
#include "text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace vrel::world {

namespace {

namespace fs = std::filesystem;

// Bounds on what one mesh may cost, so a hostile or broken collision file cannot
// exhaust memory or time: grid cells (4 bytes each) and cell entries (4 bytes each).
constexpr uint64_t kMaxGridCells = uint64_t{1} << 24;
constexpr uint64_t kMaxGridItems = uint64_t{1} << 26;

bool finite(Vec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

Vec3 vmin(Vec3 a, Vec3 b) {
  return Vec3{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}
Vec3 vmax(Vec3 a, Vec3 b) {
  return Vec3{std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}

uint32_t bitsOf(float f) {
  return std::bit_cast<uint32_t>(f);
}

// Builds a 32-bit value from four bytes, least significant first, whatever the host byte order.
uint32_t readLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Grid dimension along one axis: max(1, ceil(extent / 4)), or 0 when too large.
int gridDim(float extent) {
  // Cells are 4 m wide: an extent of 10 gives ceil(2.5) = 3, and a flat extent of 0 gives 0, which
  // is raised to 1 below.
  float n = std::ceil(extent * 0.25f);
  // A negated comparison, so NaN, which fails every comparison, also returns 0.
  if (!(n < static_cast<float>(kMaxGridCells))) return 0;
  return std::max(1, static_cast<int>(n));
}

// Splits a layout line into tokens, dropping everything from the first '#'.
std::vector<std::string> tokens(const std::string& line) {
  // With no '#', find gives npos and substr keeps the whole line.
  std::string body = line.substr(0, line.find('#'));
  // A zero byte separates words like a blank, so no word holds one.
  std::replace(body.begin(), body.end(), '\0', ' ');
  std::istringstream in(body);
  std::vector<std::string> out;
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

// The whole token must be a finite decimal number ("+" allowed); a prop at NaN or
// infinity would poison every collision query that reaches it.
bool parseNumber(const std::string& s, double& out) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // from_chars does not accept a leading '+', so it is skipped here.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  // A double such as 1e300 is finite but becomes float infinity, so the float check is needed as
  // well.
  return ec == std::errc() && ptr == end && std::isfinite(out) &&
         std::isfinite(static_cast<float>(out));
}

// A name that is safe to use as a file name inside the collision folder.
bool plainFileName(const std::string& name) {
  // A leading '.' rules out ".", ".." and hidden files; neither kind of path separator may appear.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

int PropMesh::cellOf(float v, int n) {
  // clamp(int(floor(v / 4)), 0, n - 1), clamping before the conversion so that
  // non-finite or huge values stay defined.
  float f = std::floor(v * 0.25f);
  // Negative values and NaN both fail this test and go to cell 0. Example: v = 9 with n = 3 gives
  // floor(2.25) = 2, which is n - 1; v = -0.5 gives -1 and so 0.
  if (!(f >= 0.0f)) return 0;
  if (f >= static_cast<float>(n - 1)) return n - 1;
  return static_cast<int>(f);
}

bool PropMesh::build() {
  // Trailing vertices that do not make a whole triangle are dropped; every failure below leaves
  // the mesh empty, with zero bounds and no grid.
  tri.resize(tri.size() - tri.size() % 3);
  lo = Vec3{};
  hi = Vec3{};
  nx = ny = nz = 0;
  cellStart.clear();
  cellItems.clear();
  if (tri.empty()) return true;

  // Starting bounds lie far outside any real coordinate, so the first vertex replaces them.
  Vec3 l{1e30f, 1e30f, 1e30f};
  Vec3 h{-1e30f, -1e30f, -1e30f};
  for (const Vec3& v : tri) {
    // One non-finite vertex discards the whole mesh, since its bounds and cells would be
    // meaningless.
    if (!finite(v)) {
      tri.clear();
      return false;
    }
    l = vmin(l, v);
    h = vmax(h, v);
  }
  // The grid origin is lo, so offsets v - lo of this mesh's vertices are never negative.
  int gx = gridDim(h.x - l.x), gy = gridDim(h.y - l.y), gz = gridDim(h.z - l.z);
  uint64_t cells =
      static_cast<uint64_t>(gx) * static_cast<uint64_t>(gy) * static_cast<uint64_t>(gz);
  if (gx == 0 || gy == 0 || gz == 0 || cells > kMaxGridCells) {
    tri.clear();
    return false;
  }
  lo = l;
  hi = h;
  nx = gx;
  ny = gy;
  nz = gz;

  struct Range {
    int x0, x1, y0, y1, z0, z1;
  };
  // The cell range of triangle t's bounding box; a triangle is listed in every cell of that box,
  // not only in the cells it crosses.
  auto rangeOf = [&](size_t t) {
    const Vec3& a = tri[t * 3];
    const Vec3& b = tri[t * 3 + 1];
    const Vec3& c = tri[t * 3 + 2];
    return Range{cellOf(std::min(std::min(a.x, b.x), c.x) - lo.x, nx),
                 cellOf(std::max(std::max(a.x, b.x), c.x) - lo.x, nx),
                 cellOf(std::min(std::min(a.y, b.y), c.y) - lo.y, ny),
                 cellOf(std::max(std::max(a.y, b.y), c.y) - lo.y, ny),
                 cellOf(std::min(std::min(a.z, b.z), c.z) - lo.z, nz),
                 cellOf(std::max(std::max(a.z, b.z), c.z) - lo.z, nz)};
  };
  auto forCells = [&](const Range& r, auto&& f) {
    for (int z = r.z0; z <= r.z1; ++z) {
      for (int y = r.y0; y <= r.y1; ++y) {
        for (int x = r.x0; x <= r.x1; ++x) {
          // Cells are stored with x fastest, then y, then z.
          f(static_cast<size_t>(x) +
            static_cast<size_t>(nx) *
                (static_cast<size_t>(y) + static_cast<size_t>(ny) * static_cast<size_t>(z)));
        }
      }
    }
  };

  // Two passes over the triangles (count, then fill) so that building the grid
  // of a two-million-triangle mesh needs no per-cell containers. The total is
  // checked before any cell is touched, which also bounds the time spent.
  size_t count = triangleCount();
  uint64_t total = 0;
  for (size_t t = 0; t < count; ++t) {
    Range r = rangeOf(t);
    total += static_cast<uint64_t>(r.x1 - r.x0 + 1) * static_cast<uint64_t>(r.y1 - r.y0 + 1) *
             static_cast<uint64_t>(r.z1 - r.z0 + 1);
    // Stops mid-count once the entries would pass the bound, resetting to the same empty state as
    // the earlier failures.
    if (total > kMaxGridItems) {
      tri.clear();
      lo = hi = Vec3{};
      nx = ny = nz = 0;
      return false;
    }
  }
  // One counter per cell plus a final slot; once filled, cell c's triangles lie in cellItems from
  // cellStart[c] up to cellStart[c + 1].
  cellStart.assign(static_cast<size_t>(cells) + 1, 0);
  for (size_t t = 0; t < count; ++t) forCells(rangeOf(t), [&](size_t c) { ++cellStart[c]; });
  // Inclusive prefix sums: cellStart[c] is the end of cell c for now, and the
  // extra last entry becomes the total.
  for (size_t c = 1; c < cellStart.size(); ++c) cellStart[c] += cellStart[c - 1];
  cellItems.resize(static_cast<size_t>(total));
  // Filling backwards moves every end down to its cell's start and keeps each
  // cell's triangles in ascending order.
  for (size_t t = count; t-- > 0;) {
    // Example: counts {2, 1} sum to {2, 3, 3}; filling in reverse takes cell 0's end from 2 down
    // to 0 and cell 1's from 3 to 2, leaving starts {0, 2, 3}.
    forCells(rangeOf(t), [&](size_t c) { cellItems[--cellStart[c]] = static_cast<uint32_t>(t); });
  }
  return true;
}

// Closest point of triangle abc to p, found by testing p against the vertex regions, then the edge
// regions, then the face; d1 to d6 project p's offsets from a, b and c onto the edges ab and ac.
Vec3 closestOnTriangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
  Vec3 ab = b - a;
  Vec3 ac = c - a;
  Vec3 ap = p - a;
  float d1 = dot(ab, ap);
  float d2 = dot(ac, ap);
  // p lies behind both edges leaving a, so a is the nearest point.
  if (d1 <= 0.0f && d2 <= 0.0f) return a;

  Vec3 bp = p - b;
  float d3 = dot(ab, bp);
  float d4 = dot(ac, bp);
  if (d3 >= 0.0f && d4 <= d3) return b;

  float vc = d1 * d4 - d3 * d2;
  // vc <= 0 puts p outside edge ab on the side away from c; with its projection between a and b,
  // the answer lies on ab at fraction v.
  if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) {
    float v = d1 / (d1 - d3);
    return a + ab * v;
  }

  Vec3 cp = p - c;
  float d5 = dot(ab, cp);
  float d6 = dot(ac, cp);
  if (d6 >= 0.0f && d5 <= d6) return c;

  float vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) {
    float w = d2 / (d2 - d6);
    return a + ac * w;
  }

  float va = d3 * d6 - d5 * d4;
  // The same test for edge bc, with w the fraction from b towards c.
  if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f) {
    float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return b + (c - b) * w;
  }

  // Otherwise p projects inside the face; va, vb and vc are proportional to the barycentric
  // weights of a, b and c.
  float denom = 1.0f / (va + vb + vc);
  float v = vb * denom;
  float w = vc * denom;
  return a + ab * v + ac * w;
}

// Reads a little-endian .col file: a 12-byte header ("VCOL", version 1, triangle count n), then n
// triangles of three x, y, z floats, 36 bytes each. On any failure tri is left empty and false is
// returned.
bool readCollisionFile(const std::string& path, std::vector<Vec3>& tri) {
  static_assert(sizeof(Vec3) == 12, "Vec3 is read straight from the file");
  tri.clear();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  bool ok = false;
  unsigned char head[12];
  // The size is known before anything the header promises is allocated.
  if (std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, "VCOL", 4) == 0 &&
      readLe32(head + 4) == 1 && std::fseek(f, 0, SEEK_END) == 0) {
    uint32_t n = readLe32(head + 8);
    long size = std::ftell(f);
    // Computed in 64 bits, so 12 + 36 * n cannot wrap; the file may be longer than this but not
    // shorter.
    uint64_t need = uint64_t{12} + uint64_t{36} * n;
    // A count of zero is refused, so a successful read always yields at least one triangle.
    if (n >= 1 && n <= kColMaxTriangles && size >= 0 && static_cast<uint64_t>(size) >= need &&
        std::fseek(f, 12, SEEK_SET) == 0) {
      tri.resize(static_cast<size_t>(n) * 3);
      // Triangles are read straight into the Vec3 storage, which the static_assert keeps at three
      // packed floats.
      ok = std::fread(tri.data(), 36, n, f) == n;
      // The file is little-endian; on a big-endian host each float's bytes are swapped after
      // reading.
      if (ok && std::endian::native == std::endian::big) {
        for (Vec3& v : tri) {
          for (float* c : {&v.x, &v.y, &v.z})
            *c = std::bit_cast<float>(__builtin_bswap32(bitsOf(*c)));
        }
      }
    }
  }
  std::fclose(f);
  if (!ok) {
    tri.clear();
    // shrink_to_fit also gives back the memory allocated for a large file that failed to read.
    tri.shrink_to_fit();
  }
  return ok;
}

PropSet& PropSet::get() {
  // One process-wide set, created on first use.
  static PropSet set;
  return set;
}

void PropSet::clear() {
  props_.clear();
  unplaced_.clear();
  meshes_.clear();
  checksum_ = 0;
}

const PropMesh* PropSet::mesh(const std::string& name) const {
  // The name is lower-cased before lookup, so mesh names match regardless of case.
  auto it = meshes_.find(lowerAscii(name));
  return it == meshes_.end() ? nullptr : it->second.get();
}

size_t PropSet::load(const std::string& assetsDir, const std::string& layoutPath) {
  clear();
  std::vector<std::string> names = layoutNames(layoutPath);
  // A layout with no prop lines, or one that cannot be opened, reads no meshes and leaves a zero
  // checksum.
  if (names.empty()) {
    finish();
    return 0;
  }
  // Only the meshes the layout names are read.
  loadMeshes(assetsDir + "/collision", &names);
  return loadLayout(layoutPath);
}

std::vector<std::string> PropSet::layoutNames(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> t = tokens(line);
    // Names come from every prop line that has a name, even lines loadLayout later rejects for bad
    // numbers.
    if (t.size() < 2 || t[0] != "prop") continue;
    std::string name = lowerAscii(t[1]);
    // Kept in order of first appearance, one entry per lower-cased name.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

void PropSet::loadMeshes(const std::string& dir, const std::vector<std::string>* only) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> files;
  // An iteration error ends the scan with whatever files were found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec) && it->path().extension() == ".col") files.push_back(it->path());
  }
  // Sorted so the load order does not depend on the order the directory lists its files.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::string name = lowerAscii(file.stem().string());
    // A linear search of the name list for each file.
    if (only && std::find(only->begin(), only->end(), name) == only->end()) continue;
    std::vector<Vec3> tri;
    // Unreadable files are skipped; a file whose grid fails to build is still added, with no
    // triangles, so place refuses it.
    if (readCollisionFile(file.string(), tri)) addMesh(name, std::move(tri));
  }
}

size_t PropSet::loadLayout(const std::string& path) {
  size_t placed = 0;
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    std::vector<std::string> t = tokens(line);
    // Format: prop <name> <x> <y> <z> <yaw in degrees> [tag=<word>] [tex=<from>:<to>]. Lines that
    // are too short or hold a bad number are dropped, not kept as unplaced.
    if (t.size() < 6 || t[0] != "prop") continue;
    double x, y, z, deg;
    if (!parseNumber(t[2], x) || !parseNumber(t[3], y) || !parseNumber(t[4], z) ||
        !parseNumber(t[5], deg)) {
      continue;
    }
    std::string tag, texFrom, texTo;
    // Unknown options are ignored, and a later tag= or tex= overrides an earlier one.
    for (size_t i = 6; i < t.size(); ++i) {
      const std::string& tok = t[i];
      if (tok.size() < 4) continue;
      if (tok.compare(0, 4, "tag=") == 0) {
        tag = tok.substr(4);
      } else if (tok.compare(0, 4, "tex=") == 0) {
        // The first colon splits: tex=a:b:c gives from "a" and to "b:c"; a tex= without a colon is
        // ignored.
        size_t colon = tok.find(':', 4);
        if (colon == std::string::npos) continue;
        texFrom = tok.substr(4, colon - 4);
        texTo = tok.substr(colon + 1);
      }
    }
    Vec3 pos{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    // Degrees are converted to radians in double before narrowing; 90 gives about 1.5708.
    const float yaw = static_cast<float>(deg * 0.017453292519943295);
    if (!place(t[1], pos, yaw)) {
      // The mesh is not on this machine: keep the line for the next save.
      std::string words;
      // Rebuilt from the tokens, so the kept line has single spaces and no comment.
      for (const std::string& w : t) words += (words.empty() ? "" : " ") + w;
      unplaced_.push_back(Unplaced{Spec{lowerAscii(t[1]), pos, yaw, tag, texFrom, texTo}, words});
      continue;
    }
    Prop& p = props_.back();
    p.tag = tag;
    p.texFrom = texFrom;
    p.texTo = texTo;
    ++placed;
  }
  // The checksum is updated once, after every prop is placed.
  finish();
  return placed;
}

bool PropSet::ensureMesh(const std::string& assetsDir, const std::string& name) {
  // Unlike reloadMesh, an already loaded mesh is not read again.
  if (meshes_.count(lowerAscii(name))) return true;
  return reloadMesh(assetsDir, name);
}

bool PropSet::reloadMesh(const std::string& assetsDir, const std::string& name) {
  // Mesh names are file stems in lower case, whatever case the asset's id has;
  // the name becomes part of a path, so it stays inside the collision folder.
  std::string key = lowerAscii(name);
  // Rejects names with path separators or a leading dot, so the path below stays inside
  // collision/.
  if (!plainFileName(key)) return false;
  std::vector<Vec3> tri;
  if (!readCollisionFile(assetsDir + "/collision/" + key + ".col", tri)) return false;
  addMesh(key, std::move(tri));
  return meshes_.count(key) != 0;
}

void PropSet::addMesh(const std::string& name, std::vector<Vec3> tri) {
  auto mesh = std::make_unique<PropMesh>();
  mesh->name = name;
  mesh->tri = std::move(tri);
  mesh->build();
  auto it = meshes_.find(name);
  if (it == meshes_.end()) {
    meshes_.emplace(name, std::move(mesh));
    return;
  }
  // Replace in place: props keep pointing at a live mesh and get new bounds.
  *it->second = std::move(*mesh);
  for (Prop& p : props_) {
    // Props that use this mesh get their world bounds recomputed from its new bounds.
    if (p.mesh == it->second.get()) fit(p);
  }
}

bool PropSet::place(const std::string& name, Vec3 pos, float yaw) {
  const PropMesh* m = mesh(name);
  // Refused when the mesh is missing or empty or the transform is not finite; the checksum is not
  // touched here, so callers end with finish.
  if (!m || m->tri.empty() || !finite(pos) || !std::isfinite(yaw)) return false;
  Prop p;
  p.mesh = m;
  p.pos = pos;
  p.yaw = yaw;
  fit(p);
  props_.push_back(std::move(p));
  return true;
}

int PropSet::add(const std::string& name, Vec3 pos, float yaw) {
  if (!place(name, pos, yaw)) return -1;
  finish();
  // The index of the new prop, which is always last.
  return static_cast<int>(props_.size()) - 1;
}

void PropSet::remove(int i) {
  if (i < 0 || static_cast<size_t>(i) >= props_.size()) return;
  // Props after i move down by one, so any index held for them shifts.
  props_.erase(props_.begin() + i);
}

void PropSet::setTransform(int i, Vec3 pos, float yaw) {
  // Bad indices and non-finite values are ignored without any signal.
  if (i < 0 || static_cast<size_t>(i) >= props_.size() || !finite(pos) || !std::isfinite(yaw)) {
    return;
  }
  Prop& p = props_[static_cast<size_t>(i)];
  p.pos = pos;
  p.yaw = yaw;
  fit(p);
}

// An empty word passes; specLine writes no tag= for an empty tag.
bool PropSet::layoutWord(const std::string& word) {
  // The reader splits lines at white space and cuts them at '#'; a zero byte
  // would end the written text early. Every other byte reads back as written.
  for (char c : word)
    if (c == '#' || c == '\0' || std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

bool PropSet::setTag(int i, const std::string& tag) {
  if (i < 0 || static_cast<size_t>(i) >= props_.size() || !layoutWord(tag)) return false;
  props_[static_cast<size_t>(i)].tag = tag;
  return true;
}

// from may not hold ':' because the reader splits tex= at its first colon; to may.
bool PropSet::setTexture(int i, const std::string& from, const std::string& to) {
  if (i < 0 || static_cast<size_t>(i) >= props_.size() || !layoutWord(from) ||
      from.find(':') != std::string::npos || !layoutWord(to))
    return false;
  props_[static_cast<size_t>(i)].texFrom = from;
  props_[static_cast<size_t>(i)].texTo = to;
  return true;
}

void PropSet::fit(Prop& prop) {
  ::sincosf(prop.yaw, &prop.sn, &prop.cs);
  // Without a mesh the bounds collapse to the position.
  if (!prop.mesh) {
    prop.lo = prop.hi = prop.pos;
    return;
  }
  const Vec3& ml = prop.mesh->lo;
  const Vec3& mh = prop.mesh->hi;
  Vec3 lo{1e30f, 1e30f, 1e30f};
  Vec3 hi{-1e30f, -1e30f, -1e30f};
  // Bits 0, 1 and 2 of i pick the low or high x, y and z, giving the eight corners of the mesh
  // box.
  for (int i = 0; i < 8; ++i) {
    float cx = (i & 1) ? mh.x : ml.x;
    float cy = (i & 2) ? mh.y : ml.y;
    float cz = (i & 4) ? mh.z : ml.z;
    // A rotation about y by yaw, then a translation: with yaw 90 degrees (sn 1, cs 0), local
    // corner (1, 0, 0) lands at pos + (0, 0, -1).
    Vec3 w{(cx * prop.cs + prop.pos.x) + cz * prop.sn, cy + prop.pos.y,
           (prop.pos.z - cx * prop.sn) + cz * prop.cs};
    lo = vmin(lo, w);
    hi = vmax(hi, w);
  }
  // The box around the rotated corners encloses every rotated triangle, though it can be larger
  // than the triangles need.
  prop.lo = lo;
  prop.hi = hi;
}

std::vector<PropSet::Spec> PropSet::specs() const {
  std::vector<Spec> out;
  out.reserve(props_.size());
  for (const Prop& p : props_) {
    // A prop without a mesh gives an empty name.
    out.push_back(
        Spec{p.mesh ? p.mesh->name : std::string(), p.pos, p.yaw, p.tag, p.texFrom, p.texTo});
  }
  return out;
}

namespace {

// The layout line of a spec, as save writes it.
std::string specLine(const PropSet::Spec& s) {
  char num[128];
  // Position is written to 2 decimals and yaw to 1 decimal degree, so a save and reload rounds: x
  // = 1.234 comes back as 1.23.
  std::snprintf(num, sizeof num, " %.2f %.2f %.2f %.1f", static_cast<double>(s.pos.x),
                static_cast<double>(s.pos.y), static_cast<double>(s.pos.z),
                static_cast<double>(s.yaw) * 57.29577951308232);
  std::string line = "prop " + s.name + num;
  if (!s.tag.empty()) line += " tag=" + s.tag;
  // tex= is written when either side is set, e.g. tex=:stone when only the target is set.
  if (!s.texFrom.empty() || !s.texTo.empty()) line += " tex=" + s.texFrom + ":" + s.texTo;
  return line;
}

}  // namespace

void PropSet::setSpecs(const std::vector<Spec>& list) {
  // Placed props are replaced wholesale; the unplaced entries already held stay.
  props_.clear();
  std::set<std::string> known;
  for (const Unplaced& k : unplaced_) known.insert(k.line);
  for (const Spec& s : list) {
    if (!place(s.name, s.pos, s.yaw)) {
      // Its mesh went away (a failed or renamed asset): keep it unplaced
      // rather than lose it; snapshots applied again do not add it twice.
      Unplaced u{s, specLine(s)};
      u.spec.name = lowerAscii(s.name);
      // Duplicates are detected by their written line, so a spec applied again is kept only once.
      if (known.insert(u.line).second) unplaced_.push_back(std::move(u));
      continue;
    }
    Prop& p = props_.back();
    p.tag = s.tag;
    p.texFrom = s.texFrom;
    p.texTo = s.texTo;
  }
  finish();
}

size_t PropSet::placeUnplaced() {
  size_t placed = 0;
  std::vector<Unplaced> still;
  // Retried in stored order; those placed now join props_ after the existing props, and the rest
  // keep their order.
  for (Unplaced& u : unplaced_) {
    if (!place(u.spec.name, u.spec.pos, u.spec.yaw)) {
      still.push_back(std::move(u));
      continue;
    }
    Prop& p = props_.back();
    p.tag = u.spec.tag;
    p.texFrom = u.spec.texFrom;
    p.texTo = u.spec.texTo;
    ++placed;
  }
  unplaced_ = std::move(still);
  finish();
  return placed;
}

bool PropSet::save(const std::string& path, const std::string& header) const {
  // Refused before anything is written: a field the reader would cut or split
  // would give the server and every client a different placement.
  for (const Prop& p : props_) {
    // Any one bad field refuses the whole save, and nothing is written.
    if (!p.mesh || !layoutName(p.mesh->name) || !layoutWord(p.tag) || !layoutWord(p.texFrom) ||
        p.texFrom.find(':') != std::string::npos || !layoutWord(p.texTo))
      return false;
  }
  // Written to a temporary file beside the layout and renamed into place, so a
  // save that fails half-way (full disk, unwritable folder) leaves the old
  // layout whole for the server and the other clients.
  std::string tmp = path + ".XXXXXX";
  // mkstemp replaces the X's with a unique suffix and creates the file readable only by its owner;
  // fchmod adds read access for group and others.
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  std::FILE* f = fdopen(fd, "wb");
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  bool ok = true;
  size_t start = 0;
  // Each header line, empty ones included, is written as a comment; a final newline adds no extra
  // line, and an empty header writes none.
  while (ok && start < header.size()) {
    size_t end = header.find('\n', start);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(start, end - start);
    ok = std::fprintf(f, "# %s\n", line.c_str()) >= 0;
    start = end + 1;
  }
  // Placed props come first, then the kept unplaced lines verbatim.
  for (const Prop& p : props_) {
    if (!ok) break;
    const std::string line =
        specLine(Spec{p.mesh->name, p.pos, p.yaw, p.tag, p.texFrom, p.texTo}) + "\n";
    ok = std::fputs(line.c_str(), f) >= 0;
  }
  for (const Unplaced& u : unplaced_) {
    if (!ok) break;
    ok = std::fprintf(f, "%s\n", u.line.c_str()) >= 0;
  }
  // Flush, error check and fsync all happen before the rename, so the data reaches the disk before
  // the file takes the layout's name.
  if (ok && std::fflush(f) != 0) ok = false;
  if (std::ferror(f)) ok = false;
  if (ok && fsync(fileno(f)) != 0) ok = false;
  if (std::fclose(f) != 0) ok = false;
  // On POSIX, rename replaces path in one step.
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // Any failure removes the temporary file and leaves path as it was.
  if (!ok) unlink(tmp.c_str());
  return ok;
}

void PropSet::finish() {
  if (props_.empty()) {
    checksum_ = 0;
    return;
  }
  // Each value is XORed in and then multiplied, so the result depends on the order of the props
  // and of their values.
  uint64_t h = 0x14650FB0739D0383ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
  for (const Prop& p : props_) {
    static const PropMesh kEmpty;
    // A prop without a mesh hashes as an empty mesh.
    const PropMesh& m = p.mesh ? *p.mesh : kEmpty;
    for (unsigned char ch : m.name) mix(ch);
    size_t verts = m.tri.size();
    mix(verts / 3);
    // Large meshes are sampled (64 vertices or so) to keep this cheap.
    size_t step = verts <= 127 ? 1 : verts >> 6;
    // Example: 300 vertices give step 300 >> 6 = 4, sampling vertices 0, 4, ..., 296 (75 of them);
    // up to 127 vertices, every one is used.
    for (size_t i = 0; i < verts; i += step) {
      mix(bitsOf(m.tri[i].x));
      mix(bitsOf(m.tri[i].y));
      mix(bitsOf(m.tri[i].z));
    }
    mix(bitsOf(p.pos.x));
    mix(bitsOf(p.pos.y));
    mix(bitsOf(p.pos.z));
    mix(bitsOf(p.yaw));
    for (unsigned char ch : p.tag) mix(ch);
    // The tag bytes are mixed in just above, then this fixed value marks where the tag ends;
    // texFrom and texTo are not part of the checksum.
    mix(0xFF);
  }
  checksum_ = h;
}

// Tests only the props' world boxes grown by r, not their triangles.
bool PropSet::anyNear(Vec3 p, float r) const {
  for (const Prop& q : props_) {
    if (p.x >= q.lo.x - r && p.x <= q.hi.x + r && p.y >= q.lo.y - r && p.y <= q.hi.y + r &&
        p.z >= q.lo.z - r && p.z <= q.hi.z + r) {
      return true;
    }
  }
  return false;
}

// Pushes the body at p out of every prop it overlaps, moving p in place, and writes up to max
// world-space contact normals; returns how many it wrote.
int PropSet::pushOut(Vec3& p, Vec3* normals, int max) const {
  int count = 0;
  if (!finite(p)) return 0;
  for (const Prop& prop : props_) {
    if (!prop.mesh) continue;
    // A coarse check with a 2 m margin; the vertical test covers p.y up to p.y + 1.8.
    if (p.x < prop.lo.x - 2.0f || p.x > prop.hi.x + 2.0f || p.z < prop.lo.z - 2.0f ||
        p.z > prop.hi.z + 2.0f || p.y + 1.8f < prop.lo.y - 2.0f || p.y > prop.hi.y + 2.0f) {
      continue;
    }
    const PropMesh& m = *prop.mesh;
    const float cs = prop.cs;
    const float sn = prop.sn;
    // Up to three rounds per prop, stopping early once no sphere moves; p changes as it goes, so
    // later spheres see earlier pushes.
    for (int round = 0; round < 3; ++round) {
      bool moved = false;
      for (float sy : kBodySphereY) {
        // The sphere centre in the mesh's local frame: the offset from pos, rotated by -yaw, the
        // inverse of fit's rotation.
        Vec3 c{(p.x - prop.pos.x) * cs - (p.z - prop.pos.z) * sn, (p.y + sy) - prop.pos.y,
               (p.x - prop.pos.x) * sn + (p.z - prop.pos.z) * cs};
        float deepest = 0.0f;
        Vec3 best{0.0f, 0.0f, 0.0f};
        Vec3 half{0.5f, 0.5f, 0.5f};
        // The query box is the sphere's own bounds, radius 0.5.
        m.forTriangles(c - half, c + half, [&](uint32_t t) {
          const Vec3& A = m.tri[static_cast<size_t>(t) * 3];
          const Vec3& B = m.tri[static_cast<size_t>(t) * 3 + 1];
          const Vec3& C = m.tri[static_cast<size_t>(t) * 3 + 2];
          Vec3 q = closestOnTriangle(c, A, B, C);
          Vec3 diff = c - q;
          float d2 = dot(diff, diff);
          // d2 >= 0.25 means the closest point is at least 0.5 away, so there is no contact.
          if (d2 >= 0.25f) return;
          float d = std::sqrt(d2);
          Vec3 n;
          if (d > 0.00001f) {
            n = diff * (1.0f / d);
          } else {
            // Centre on the surface: use the face normal, turned towards the centre.
            n = normalize(cross(B - A, C - A));
            if (dot(c - A, n) < 0.0f) n = -n;
          }
          // Only the deepest contact per sphere is resolved. Example: a centre 0.3 from the
          // surface has depth 0.2 and moves 0.2 along n to just touch it.
          if (0.5f - d > deepest) {
            deepest = 0.5f - d;
            best = n;
          }
        });
        if (deepest > 0.0f) {
          moved = true;
          // The local push is rotated back by +yaw into world space; y needs no rotation.
          p.x += best.x * deepest * cs + best.z * deepest * sn;
          p.y += deepest * best.y;
          p.z += best.z * deepest * cs - best.x * deepest * sn;
          // Normals beyond max are dropped, but the push still happens.
          if (count < max) normals[count++] = normalize(prop.toWorldDir(best));
        }
      }
      if (!moved) break;
    }
  }
  return count;
}

// Finds the nearest hit along the segment from a to b over all props; on a hit it sets at, normal
// and *index (when index is given), and on a miss it leaves them unchanged.
bool PropSet::segmentHit(Vec3 a, Vec3 b, Vec3& at, Vec3& normal, int* index) const {
  if (!finite(a) || !finite(b)) return false;
  // Starts above 1, so any hit with a fraction in [0, 1] beats it.
  float best = 2.0f;
  bool hit = false;
  Vec3 slo = vmin(a, b);
  Vec3 shi = vmax(a, b);
  for (size_t i = 0; i < props_.size(); ++i) {
    const Prop& prop = props_[i];
    if (!prop.mesh) continue;
    if (shi.x < prop.lo.x || slo.x > prop.hi.x || shi.y < prop.lo.y || slo.y > prop.hi.y ||
        shi.z < prop.lo.z || slo.z > prop.hi.z) {
      continue;
    }
    const PropMesh& m = *prop.mesh;
    // Tested in mesh-local space; at is then taken from the world endpoints at the same fraction
    // tt.
    Vec3 la = prop.toLocal(a);
    Vec3 lb = prop.toLocal(b);
    Vec3 d = lb - la;
    m.forTriangles(vmin(la, lb), vmax(la, lb), [&](uint32_t t) {
      const Vec3& A = m.tri[static_cast<size_t>(t) * 3];
      const Vec3& B = m.tri[static_cast<size_t>(t) * 3 + 1];
      const Vec3& C = m.tri[static_cast<size_t>(t) * 3 + 2];
      Vec3 e1 = B - A;
      Vec3 e2 = C - A;
      Vec3 pv = cross(d, e2);
      float det = dot(e1, pv);
      // A near-zero determinant means the segment runs parallel to the triangle's plane.
      if (std::fabs(det) < 0.000000001f) return;
      float inv = 1.0f / det;
      Vec3 tv = la - A;
      float u = dot(tv, pv) * inv;
      // u and v are barycentric coordinates of the crossing; u outside [0, 1], v below 0 or u + v
      // above 1 misses the triangle.
      if (u < 0.0f || u > 1.0f) return;
      Vec3 qv = cross(tv, e1);
      float v = dot(d, qv) * inv;
      if (v < 0.0f || u + v > 1.0f) return;
      float tt = dot(e2, qv) * inv;
      // tt is the fraction from a to b; an equal fraction keeps the earlier hit.
      if (tt < 0.0f || tt > 1.0f || tt >= best) return;
      best = tt;
      hit = true;
      if (index) *index = static_cast<int>(i);
      Vec3 n = normalize(cross(e1, e2));
      if (dot(n, d) > 0.0f) n = -n;  // face against the segment
      normal = normalize(prop.toWorldDir(n));
      at = a + (b - a) * tt;
    });
  }
  return hit;
}

}  // namespace vrel::world
