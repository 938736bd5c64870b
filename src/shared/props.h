#pragma once
// Hand-placed interior props that collide with their real triangles: the binary
// collision meshes (".col"), the text layout that places them, a 4 m cell grid per
// mesh, the body push-out, the segment test and a checksum of the whole placement
// that client and server compare.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "math.h"

namespace vrel::world {

// Heights above the feet of the three spheres that stand for a body against props.
constexpr float kBodySphereY[3] = {0.5f, 0.9f, 1.3f};
constexpr float kBodyRadius = 0.5f;

constexpr uint32_t kColMaxTriangles = 2000000;  // largest triangle count a .col file may hold

struct PropMesh {
  static constexpr float kCell = 4.0f;  // grid cell edge, metres

  std::string name;       // lower case
  std::vector<Vec3> tri;  // three vertices per triangle, mesh-local metres
  Vec3 lo;                // bounds of all vertices
  Vec3 hi;
  int nx = 0;  // grid dimensions
  int ny = 0;
  int nz = 0;
  std::vector<uint32_t> cellStart;  // nx*ny*nz + 1 offsets into cellItems
  std::vector<uint32_t> cellItems;  // triangle indices, cell by cell

  // Bounds and grid from tri. An empty mesh builds nothing. Returns false (and
  // leaves the mesh empty) for non-finite vertices or a grid too large to hold.
  bool build();
  size_t triangleCount() const { return tri.size() / 3; }
  // Grid cell along one axis of a mesh-local offset from lo, clamped to [0, n-1].
  static int cellOf(float v, int n);
  // Calls f(triangle index) for the triangles of every cell overlapping the
  // mesh-local box [a, b]; a triangle spanning several cells comes once per cell.
  template <class F>
  void forTriangles(Vec3 a, Vec3 b, F&& f) const {
    if (tri.empty() || cellStart.empty()) return;
    if (lo.x > b.x || a.x > hi.x || lo.y > b.y || a.y > hi.y || lo.z > b.z || a.z > hi.z) {
      return;
    }
    int x0 = cellOf(a.x - lo.x, nx), x1 = cellOf(b.x - lo.x, nx);
    int y0 = cellOf(a.y - lo.y, ny), y1 = cellOf(b.y - lo.y, ny);
    int z0 = cellOf(a.z - lo.z, nz), z1 = cellOf(b.z - lo.z, nz);
    for (int z = z0; z <= z1; ++z) {
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          size_t c = static_cast<size_t>(x) +
                     static_cast<size_t>(nx) * (static_cast<size_t>(y) +
                                                static_cast<size_t>(ny) * static_cast<size_t>(z));
          for (uint32_t i = cellStart[c]; i < cellStart[c + 1]; ++i) f(cellItems[i]);
        }
      }
    }
  }
};

struct Prop {
  const PropMesh* mesh = nullptr;  // owned by the PropSet
  Vec3 pos;
  float yaw = 0.0f;  // radians
  float cs = 1.0f;   // cos(yaw)
  float sn = 0.0f;   // sin(yaw)
  Vec3 lo;           // world bounds
  Vec3 hi;
  std::string tag;
  std::string texFrom;  // one texture substitution for drawing
  std::string texTo;

  // World point to mesh-local (same heading convention as boxes).
  Vec3 toLocal(Vec3 p) const {
    float dx = p.x - pos.x;
    float dz = p.z - pos.z;
    return Vec3{dx * cs - dz * sn, p.y - pos.y, dx * sn + dz * cs};
  }
  Vec3 toWorldDir(Vec3 v) const { return Vec3{v.x * cs + v.z * sn, v.y, v.z * cs - v.x * sn}; }
  Vec3 toWorld(Vec3 v) const { return pos + toWorldDir(v); }
};

// Closest point of triangle abc to p (Voronoi-region method).
Vec3 closestOnTriangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c);

// Reads one collision file; nullopt-like false when missing or invalid (no message).
// Never allocates more than the file actually holds.
bool readCollisionFile(const std::string& path, std::vector<Vec3>& tri);

class PropSet {
 public:
  // The editable description of one prop.
  struct Spec {
    std::string name;
    Vec3 pos;
    float yaw = 0.0f;
    std::string tag;
    std::string texFrom;
    std::string texTo;
  };

  // A layout line whose collision mesh is not on this machine: not placed (it
  // neither collides nor counts in the checksum) but kept, so that saving the
  // layout writes it back as it was read.
  struct Unplaced {
    Spec spec;         // what the line says (mesh name lower-cased)
    std::string line;  // the line's words, joined by single blanks
  };

  // The process-wide set, empty until loaded.
  static PropSet& get();

  // A tag or texture name the layout file reads back exactly: without white
  // space, '#' (a comment) or a zero byte. The empty word (no tag, no texture)
  // is writable too. The replaced texture's name must not hold ':' either (it
  // separates the pair); setTexture and save check that as well.
  static bool layoutWord(const std::string& word);
  // A mesh name the layout reads back exactly: a non-empty layoutWord.
  static bool layoutName(const std::string& name) { return !name.empty() && layoutWord(name); }

  // Clears everything, loads the meshes the layout names from assetsDir/collision and
  // then the layout; returns the number of props placed.
  size_t load(const std::string& assetsDir, const std::string& layoutPath);
  // Lower-cased mesh names of the layout's prop lines, first appearance order.
  static std::vector<std::string> layoutNames(const std::string& path);
  // Adds every valid ".col" file of dir (sorted by path) whose lower-cased stem is in
  // only (all when only is null).
  void loadMeshes(const std::string& dir, const std::vector<std::string>* only);
  // Appends the layout's props (no clearing) and recomputes the checksum; a
  // line whose mesh is not loaded is kept unplaced.
  size_t loadLayout(const std::string& path);
  // Loads assetsDir/collision/<name in lower case>.col unless a mesh of that
  // name is loaded already.
  bool ensureMesh(const std::string& assetsDir, const std::string& name);
  // Reads that file again and replaces the loaded mesh in place (props keep
  // it); false, with the loaded mesh left as it was, when the file is missing
  // or invalid.
  bool reloadMesh(const std::string& assetsDir, const std::string& name);
  // Builds the mesh and stores it under name. A mesh of that name is replaced in
  // place, so props that use it keep a valid pointer; they are refitted.
  void addMesh(const std::string& name, std::vector<Vec3> tri);

  // Appends a prop of a loaded non-empty mesh; the checksum is not updated.
  bool place(const std::string& name, Vec3 pos, float yaw);
  // place + finish; the new prop's index, -1 when the mesh is unknown or empty.
  int add(const std::string& name, Vec3 pos, float yaw);
  void remove(int i);
  void setTransform(int i, Vec3 pos, float yaw);
  // Both refuse (false, nothing changes) what the layout cannot hold.
  bool setTag(int i, const std::string& tag);
  bool setTexture(int i, const std::string& from, const std::string& to);
  // Recomputes cs, sn and the world bounds of a prop from its mesh, pos and yaw.
  static void fit(Prop& prop);
  // The placed props' specs (the unplaced lines are not among them).
  std::vector<Spec> specs() const;
  // Replaces the placed props; a spec whose mesh is not loaded joins the
  // unplaced lines (once), so that no prop is lost.
  void setSpecs(const std::vector<Spec>& list);
  // Places the unplaced lines whose meshes are loaded now; returns how many.
  size_t placeUnplaced();
  const std::vector<Unplaced>& unplaced() const { return unplaced_; }
  // Writes the layout ("# " + each header line, then one line per placed prop,
  // then the unplaced lines unchanged) to a temporary file beside path and
  // renames it into place: on failure (false) the old file is left as it was.
  // A prop with a name, tag or texture the layout cannot hold fails the save.
  bool save(const std::string& path, const std::string& header) const;
  // Recomputes the placement checksum.
  void finish();
  uint64_t checksum() const { return checksum_; }

  // Some prop's world bounds widened by r contain p.
  bool anyNear(Vec3 p, float r) const;
  // Pushes the body with feet at p out of all props; returns normals written.
  int pushOut(Vec3& p, Vec3* normals, int max) const;
  // Nearest hit of segment a->b with any prop triangle.
  bool segmentHit(Vec3 a, Vec3 b, Vec3& at, Vec3& normal, int* index = nullptr) const;

  bool empty() const { return props_.empty(); }
  const std::vector<Prop>& props() const { return props_; }
  std::vector<Prop>& props() { return props_; }
  const PropMesh* mesh(const std::string& name) const;
  size_t meshCount() const { return meshes_.size(); }
  // Drops props, unplaced lines and meshes; checksum 0.
  void clear();

 private:
  std::map<std::string, std::unique_ptr<PropMesh>> meshes_;
  std::vector<Prop> props_;
  std::vector<Unplaced> unplaced_;
  uint64_t checksum_ = 0;
};

}  // namespace vrel::world
