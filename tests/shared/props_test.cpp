#include "props.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "testutil.h"

// The replacement below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Records the largest single allocation, so the tests can tell that a hostile
// header is rejected before its promised size is allocated.
static std::atomic<size_t> g_largestAlloc{0};

void* operator new(size_t n) {
  size_t cur = g_largestAlloc.load();
  while (n > cur && !g_largestAlloc.compare_exchange_weak(cur, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

namespace fs = std::filesystem;
using namespace vrel::world;
using vrel::Vec3;

std::string header(const char* magic, uint32_t version, uint32_t count) {
  std::string s(magic, 4);
  for (uint32_t v : {version, count}) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return s;
}

std::string triangles(const std::vector<Vec3>& v) {
  std::string s(v.size() * 12, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

// A 4 x 4 m floor at local y = 0 (two triangles, normal up) and a wall at local
// x = 2 facing -x, spanning z -2..2 and y 0..3.
std::vector<Vec3> roomTris() {
  return {{-2, 0, -2}, {-2, 0, 2}, {2, 0, 2}, {-2, 0, -2}, {2, 0, 2}, {2, 0, -2},
          {2, 0, -2},  {2, 0, 2},  {2, 3, 2}, {2, 0, -2},  {2, 3, 2}, {2, 3, -2}};
}

struct TempDir : ::testing::Test {
  vrel::test::TempDir tmp{"vrel_props"};
  fs::path dir;
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    dir = tmp.path;
  }
  std::string write(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    vrel::test::writeFile(p, bytes);
    return p.string();
  }
  static std::string read(const std::string& path) { return vrel::test::readFile(path); }
};

using CollisionFile = TempDir;

TEST_F(CollisionFile, ValidationTable) {
  std::string one = triangles({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"one triangle", header("VCOL", 1, 1) + one, true},
      {"trailing bytes are tolerated", header("VCOL", 1, 1) + one + "xyz", true},
      {"bad magic", header("VCOM", 1, 1) + one, false},
      {"version 2", header("VCOL", 2, 1) + one, false},
      {"count 0", header("VCOL", 1, 0), false},
      {"count 2000001", header("VCOL", 1, 2000001) + one, false},
      {"ends before the triangles", header("VCOL", 1, 2) + one, false},
      {"one byte short", header("VCOL", 1, 1) + one.substr(1), false},
      {"huge count, tiny file", header("VCOL", 1, 2000000) + one, false},
      {"short header", std::string("VCOL\1\0\0\0", 8), false},
      {"empty", std::string(), false},
  };
  for (const Case& c : cases) {
    std::string path = write("c.col", c.bytes);
    std::vector<Vec3> tri;
    g_largestAlloc = 0;
    EXPECT_EQ(readCollisionFile(path, tri), c.ok) << c.what;
    EXPECT_LT(g_largestAlloc.load(), size_t{1} << 20) << c.what << ": allocated before checking";
    if (c.ok) {
      ASSERT_EQ(tri.size(), 3u) << c.what;
      EXPECT_TRUE(tri[1] == (Vec3{1, 0, 0}));
    } else {
      EXPECT_TRUE(tri.empty()) << c.what;
    }
  }
  std::vector<Vec3> tri;
  EXPECT_FALSE(readCollisionFile((dir / "missing.col").string(), tri));
  EXPECT_FALSE(readCollisionFile(dir.string(), tri)) << "a directory is not a file";
}

TEST_F(CollisionFile, LoadPicksOnlyTheMeshesTheLayoutUses) {
  std::string room = header("VCOL", 1, 4) + triangles(roomTris());
  write("collision/Hall.col", room);
  write("collision/unused.col", room);
  write("collision/broken.col", header("VCOL", 1, 9) + room.substr(12));
  write("collision/notes.txt", "not a mesh");
  std::string layout = write("props.layout",
                             "# a comment\n"
                             "prop hall 10 0 10 0\n"
                             "prop HALL 20 0 20 90 tag=b\n"
                             "prop broken 0 0 0 0\n");
  PropSet set;
  EXPECT_EQ(set.load(dir.string(), layout), 2u);
  EXPECT_EQ(set.meshCount(), 1u);
  ASSERT_NE(set.mesh("hall"), nullptr);
  EXPECT_EQ(set.mesh("hall")->triangleCount(), 4u);
  EXPECT_NE(set.checksum(), 0u);
  EXPECT_EQ(PropSet::layoutNames(layout), (std::vector<std::string>{"hall", "broken"}));

  // A layout without props clears everything and leaves the empty checksum.
  std::string none = write("none.layout", "# nothing here\n\n");
  EXPECT_EQ(set.load(dir.string(), none), 0u);
  EXPECT_EQ(set.meshCount(), 0u);
  EXPECT_EQ(set.checksum(), 0u);
  EXPECT_TRUE(PropSet::layoutNames((dir / "missing.layout").string()).empty());

  // ensureMesh reads one file by name but never outside the collision folder.
  EXPECT_TRUE(set.ensureMesh(dir.string(), "unused"));
  EXPECT_TRUE(set.ensureMesh(dir.string(), "unused"));
  EXPECT_FALSE(set.ensureMesh(dir.string(), "broken"));
  EXPECT_FALSE(set.ensureMesh(dir.string(), "missing"));
  EXPECT_FALSE(set.ensureMesh((dir / "collision").string(), "../collision/unused"));
  EXPECT_EQ(set.meshCount(), 1u);
}

struct Layout : TempDir {
  PropSet set;
  void SetUp() override {
    TempDir::SetUp();
    set.addMesh("foo", roomTris());
  }
  size_t loadLines(const std::string& text) {
    set.setSpecs({});
    return set.loadLayout(write("test.layout", text));
  }
};

TEST_F(Layout, RoundTrip) {
  ASSERT_EQ(loadLines("prop Foo 1 2 3 90 tag=door\n"), 1u);
  const Prop& p = set.props()[0];
  EXPECT_TRUE(p.pos == (Vec3{1, 2, 3}));
  EXPECT_EQ(p.yaw, static_cast<float>(90 * 0.017453292519943295));
  EXPECT_EQ(p.tag, "door");
  std::string out = (dir / "out.layout").string();
  ASSERT_TRUE(set.save(out, "Velocitor props\nsecond line"));
  EXPECT_EQ(read(out), "# Velocitor props\n# second line\nprop foo 1.00 2.00 3.00 90.0 tag=door\n");
  set.setTexture(0, "wall", "brick");
  ASSERT_TRUE(set.save(out, ""));
  EXPECT_EQ(read(out), "prop foo 1.00 2.00 3.00 90.0 tag=door tex=wall:brick\n");
  EXPECT_FALSE(set.save((dir / "no/such/dir/x.layout").string(), ""));
}

TEST_F(Layout, LineRules) {
  struct Case {
    const char* line;
    size_t placed;
    const char* tag;
    const char* texFrom;
    const char* texTo;
  } cases[] = {
      {"prop foo 1 2 3", 0, "", "", ""},
      {"prop bar 1 2 3 0", 0, "", "", ""},
      {"props foo 1 2 3 0", 0, "", "", ""},
      {"Prop foo 1 2 3 0", 0, "", "", ""},
      {"prop foo 1 2 x 0", 0, "", "", ""},
      {"prop foo 1 2 3e 0", 0, "", "", ""},
      {"prop foo 1 2 nan 0", 0, "", "", ""},
      {"# prop foo 1 2 3 0", 0, "", "", ""},
      {"prop foo 1 2 3 0 tex=a", 1, "", "", ""},
      {"prop foo 1 2 3 0 tex=a:b:c", 1, "", "a", "b:c"},
      {"prop foo 1 2 3 0 #tag=x", 1, "", "", ""},
      {"prop foo 1 2 3#0", 0, "", "", ""},
      {"  prop\tfoo 1 2 3 0 zz tag= extra", 1, "", "", ""},
      {"prop foo 1 2 3 45 tex=a:b tag=t other", 1, "t", "a", "b"},
      {"prop foo -1.5 +2 3 -720 tag=x tag=y", 1, "y", "", ""},
      {"prop foo 1 2 3 inf", 0, "", "", ""},
      {"prop foo 1 2 1e39 0", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loadLines(std::string(c.line) + "\n"), c.placed) << c.line;
    if (c.placed == 1) {
      const Prop& p = set.props()[0];
      EXPECT_EQ(p.tag, c.tag) << c.line;
      EXPECT_EQ(p.texFrom, c.texFrom) << c.line;
      EXPECT_EQ(p.texTo, c.texTo) << c.line;
    }
  }
  EXPECT_EQ(loadLines("prop foo 0 0 0 0\n\n   \nprop foo 5 0 0 0\n"), 2u);
  EXPECT_EQ(set.loadLayout((dir / "missing.layout").string()), 0u);
}

// Whatever the editor can set is written in a form the reader reads back
// exactly, field by field, with the same checksum; what the format cannot hold
// is refused where it is set, and a save never writes it.
TEST_F(Layout, EveryFieldReadsBackExactly) {
  set.addMesh("hall-2.b", roomTris());
  struct Case {
    const char* mesh;
    Vec3 pos;
    int tenths;  // heading in tenths of a degree
    const char* tag;
    const char* texFrom;
    const char* texTo;
  } cases[] = {
      {"foo", {0, 0, 0}, 0, "", "", ""},
      {"foo", {-1234.56f, 7.01f, 9999.99f}, 3599, "flag", "wall", "brick"},
      {"hall-2.b", {0.5f, -3.25f, 12}, -900, "spawn=1:a", "glass", "stained:blue"},
      {"foo", {1, 2, 3}, 1, "a", "wall", ""},  // half a swap is kept as it is
      {"foo", {1, 2, 3}, 2, "", "", "brick"},
      {"foo", {4, 5, 6}, 450, "\xc3\xa9tage", "m\xc3\xbbr", "x"},  // UTF-8 passes
  };
  std::vector<PropSet::Spec> specs;
  for (const Case& c : cases) {
    const float yaw = static_cast<float>(c.tenths / 10.0 * 0.017453292519943295);
    specs.push_back(PropSet::Spec{c.mesh, c.pos, yaw, c.tag, c.texFrom, c.texTo});
  }
  set.setSpecs(specs);
  ASSERT_EQ(set.props().size(), specs.size());
  const std::string path = write("every.layout", "");
  ASSERT_TRUE(set.save(path, "every field"));
  PropSet back;
  back.addMesh("foo", roomTris());
  back.addMesh("hall-2.b", roomTris());
  ASSERT_EQ(back.loadLayout(path), specs.size()) << read(path);
  const std::vector<PropSet::Spec> got = back.specs();
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(got[i].name, specs[i].name) << i;
    EXPECT_TRUE(got[i].pos == specs[i].pos) << i;
    EXPECT_EQ(got[i].yaw, specs[i].yaw) << i;
    EXPECT_EQ(got[i].tag, specs[i].tag) << i;
    EXPECT_EQ(got[i].texFrom, specs[i].texFrom) << i;
    EXPECT_EQ(got[i].texTo, specs[i].texTo) << i;
  }
  EXPECT_EQ(back.checksum(), set.checksum());

  // Refused where they are set: the prop keeps what it had.
  ASSERT_TRUE(set.setTag(0, "door"));
  ASSERT_TRUE(set.setTexture(0, "wall", "brick"));
  struct Bad {
    const char* tag;
    const char* texFrom;
    const char* texTo;
  } bad[] = {
      {"a#b", "wall", "brick"}, {"a b", "wall", "brick"},    {"a\tb", "wall", "brick"},
      {"#", "wall", "brick"},   {"door", "gl ass", "brick"}, {"door", "gl#ass", "brick"},
      {"door", "a:b", "brick"}, {"door", "wall", "br ick"},  {"door", "wall", "b#"},
      {"door", "wall", "b\nc"}, {"a\rb", "wall", "brick"},
  };
  for (const Bad& b : bad) {
    const bool tagOk = set.setTag(0, b.tag);
    const bool texOk = set.setTexture(0, b.texFrom, b.texTo);
    EXPECT_FALSE(tagOk && texOk) << b.tag << " " << b.texFrom << " " << b.texTo;
    EXPECT_EQ(set.props()[0].tag, "door") << b.tag;
    EXPECT_EQ(set.props()[0].texFrom, "wall") << b.texFrom;
    EXPECT_EQ(set.props()[0].texTo, "brick") << b.texTo;
  }
  // Set behind the checks' back, a save refuses rather than write a line that
  // reads back as something else; the old file stays.
  const std::string before = read(path);
  set.props()[0].tag = "x#y";
  EXPECT_FALSE(set.save(path, ""));
  EXPECT_EQ(read(path), before);
}

// A prop whose collision mesh is missing on this machine is not placed, but
// its line is kept and saved back as it was: the shared layout loses nothing.
TEST_F(Layout, PropsWithoutTheirMeshAreKeptAndSavedBack) {
  const std::string path = write("kept.layout",
                                 "prop foo 1 2 3 0 tag=a\n"
                                 "prop Bunker 10.125 0 -4 12.34 tag=b tex=x:y  # a comment\n"
                                 "prop foo 4 5 6 90\n");
  EXPECT_EQ(set.loadLayout(path), 2u);
  ASSERT_EQ(set.unplaced().size(), 1u);
  EXPECT_EQ(set.unplaced()[0].spec.name, "bunker");
  EXPECT_EQ(set.unplaced()[0].spec.tag, "b");
  const uint64_t placedOnly = set.checksum();
  ASSERT_TRUE(set.save(path, ""));
  EXPECT_EQ(read(path),
            "prop foo 1.00 2.00 3.00 0.0 tag=a\nprop foo 4.00 5.00 6.00 90.0\n"
            "prop Bunker 10.125 0 -4 12.34 tag=b tex=x:y\n");
  // Snapshots applied again (undo, redo) keep it once.
  const std::vector<PropSet::Spec> specs = set.specs();
  set.setSpecs(specs);
  set.setSpecs(specs);
  EXPECT_EQ(set.unplaced().size(), 1u);
  EXPECT_EQ(set.checksum(), placedOnly);
  // A snapshot naming a mesh that went away keeps that prop unplaced, once.
  std::vector<PropSet::Spec> gone = specs;
  gone.push_back(PropSet::Spec{"tower", Vec3{7, 8, 9}, 0.0f, "t", "", ""});
  set.setSpecs(gone);
  set.setSpecs(gone);
  EXPECT_EQ(set.props().size(), 2u);
  EXPECT_EQ(set.unplaced().size(), 2u);
  // Once the meshes exist, the kept lines become props again.
  set.addMesh("bunker", roomTris());
  set.addMesh("tower", roomTris());
  EXPECT_EQ(set.placeUnplaced(), 2u);
  EXPECT_TRUE(set.unplaced().empty());
  ASSERT_EQ(set.props().size(), 4u);
  EXPECT_EQ(set.props()[2].tag, "b");
  EXPECT_EQ(set.props()[2].texTo, "y");
  EXPECT_TRUE(set.props()[2].pos == (Vec3{10.125f, 0, -4}));
}

TEST(PropMesh, GridDimensionsAndCells) {
  PropMesh m;
  m.tri = {{0, 0, 0}, {3, 0, 0}, {0, 1, 1}};
  ASSERT_TRUE(m.build());
  EXPECT_EQ(m.nx, 1);
  EXPECT_EQ(m.ny, 1);
  m.tri = {{0, 0, 0}, {8.5f, 0, 0}, {0, 0, 1}, {8, 0, 0}, {8.5f, 0, 0}, {8.5f, 0, 1}};
  ASSERT_TRUE(m.build());
  EXPECT_EQ(m.nx, 3);
  EXPECT_EQ(m.nz, 1);
  ASSERT_EQ(m.cellStart.size(), 4u);
  // The long triangle covers all three cells, the short one only the last.
  EXPECT_EQ(m.cellStart, (std::vector<uint32_t>{0, 1, 2, 4}));
  EXPECT_EQ(m.cellItems, (std::vector<uint32_t>{0, 0, 0, 1}));
  std::vector<uint32_t> seen;
  m.forTriangles(Vec3{8.2f, -1, 0}, Vec3{9, 1, 1}, [&](uint32_t t) { seen.push_back(t); });
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1}));
  seen.clear();
  m.forTriangles(Vec3{20, 0, 0}, Vec3{21, 1, 1}, [&](uint32_t t) { seen.push_back(t); });
  EXPECT_TRUE(seen.empty()) << "a box beyond the bounds visits nothing";
}

TEST(PropMesh, HostileGeometryIsRejected) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  PropMesh m;
  m.tri = {{0, 0, 0}, {nan, 0, 0}, {0, 0, 1}};
  EXPECT_FALSE(m.build());
  EXPECT_TRUE(m.tri.empty());
  m.tri = {{-1e30f, 0, 0}, {1e30f, 0, 0}, {0, 0, 1}};
  EXPECT_FALSE(m.build()) << "grid would not fit in memory";
  // Many triangles each spanning a whole large grid: rejected before filling it.
  std::vector<Vec3> big;
  for (int i = 0; i < 2000; ++i) {
    big.insert(big.end(), {{0, 0, 0}, {4000, 0, 0}, {0, 400, 4000}});
  }
  m.tri = big;
  EXPECT_FALSE(m.build());
  PropSet set;
  set.addMesh("bad", {{0, 0, 0}, {nan, 0, 0}, {0, 0, 1}});
  EXPECT_FALSE(set.place("bad", Vec3{}, 0.0f)) << "an invalid mesh places nothing";
}

// One prop of the room, turned a quarter to the left, at (10, 5, 20).
struct Room : ::testing::Test {
  PropSet set;
  void SetUp() override {
    set.addMesh("room", roomTris());
    ASSERT_EQ(set.add("room", Vec3{10, 5, 20}, 1.5707964f), 0);
  }
  const Prop& prop() const { return set.props()[0]; }
};

TEST_F(Room, BoundsFollowTheHeading) {
  const Prop& p = prop();
  EXPECT_NEAR(p.lo.x, 8.0f, 1e-5f);
  EXPECT_NEAR(p.hi.x, 12.0f, 1e-5f);
  EXPECT_EQ(p.lo.y, 5.0f);
  EXPECT_EQ(p.hi.y, 8.0f);
  EXPECT_TRUE(set.anyNear(Vec3{13.5f, 6, 20}, 2.0f));
  EXPECT_FALSE(set.anyNear(Vec3{14.5f, 6, 20}, 2.0f));
}

TEST_F(Room, PushOutLiftsOffTheFloor) {
  // Feet 0.2 m into the floor: the lowest sphere (0.5 up) is 0.3 from the floor and
  // moves up by 0.5 - 0.3; the others are clear. Round two finds the sphere exactly
  // touching (distance 0.5), which does not count.
  Vec3 p{10.3f, 4.8f, 19.6f};
  Vec3 n[4];
  ASSERT_EQ(set.pushOut(p, n, 4), 1);
  const float c = (4.8f + 0.5f) - 5.0f;  // local height of the sphere centre
  const float deepest = 0.5f - c;
  EXPECT_EQ(p.y, 4.8f + deepest * 1.0f);
  EXPECT_NEAR(p.x, 10.3f, 1e-6f);
  EXPECT_NEAR(p.z, 19.6f, 1e-6f);
  EXPECT_NEAR(n[0].y, 1.0f, 1e-6f);
}

TEST_F(Room, PushOutFromTheWallInWorldAxes) {
  // The local wall at x = 2 faces -x; a quarter turn left puts it at world z = 18,
  // facing +z. A body 0.3 m from it is pushed 0.2 m away along +z, once per sphere.
  Vec3 p{10.0f, 6.0f, 18.3f};
  Vec3 n[4];
  int count = set.pushOut(p, n, 4);
  ASSERT_EQ(count, 1) << "the first sphere's move clears the other two";
  EXPECT_NEAR(p.z, 18.5f, 1e-5f);
  EXPECT_NEAR(p.x, 10.0f, 1e-5f);
  EXPECT_NEAR(n[0].z, 1.0f, 1e-6f);
  EXPECT_NEAR(n[0].x, 0.0f, 1e-6f);
  Vec3 far{30, 6, 30};
  EXPECT_EQ(set.pushOut(far, n, 4), 0);
  EXPECT_TRUE(far == (Vec3{30, 6, 30}));
}

TEST_F(Room, SegmentHitsTheNearestTriangle) {
  Vec3 at, normal;
  int index = -1;
  ASSERT_TRUE(set.segmentHit(Vec3{10.5f, 9, 20.5f}, Vec3{10.5f, 1, 20.5f}, at, normal, &index));
  EXPECT_EQ(index, 0);
  EXPECT_NEAR(at.y, 5.0f, 1e-5f);
  EXPECT_NEAR(normal.y, 1.0f, 1e-6f);
  // From below, the normal faces against the segment.
  ASSERT_TRUE(set.segmentHit(Vec3{10.5f, 1, 20.5f}, Vec3{10.5f, 9, 20.5f}, at, normal));
  EXPECT_NEAR(normal.y, -1.0f, 1e-6f);
  // Horizontal through the wall (world z = 18) from outside.
  ASSERT_TRUE(set.segmentHit(Vec3{10, 6, 10}, Vec3{10, 6, 30}, at, normal, &index));
  EXPECT_NEAR(at.z, 18.0f, 1e-4f);
  EXPECT_NEAR(normal.z, -1.0f, 1e-5f);
  // A second room in front of the first wins.
  ASSERT_EQ(set.add("room", Vec3{10, 5, 14}, 1.5707964f), 1);
  ASSERT_TRUE(set.segmentHit(Vec3{10, 6, 10}, Vec3{10, 6, 30}, at, normal, &index));
  EXPECT_EQ(index, 1);
  EXPECT_NEAR(at.z, 12.0f, 1e-4f);
  EXPECT_FALSE(set.segmentHit(Vec3{0, 6, 0}, Vec3{0, 6, 5}, at, normal));
}

TEST_F(Room, NonFiniteQueriesReturn) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  Vec3 n[4], at, normal;
  for (Vec3 p : {Vec3{nan, 5, 20}, Vec3{10, inf, 20}, Vec3{-inf, nan, inf}}) {
    Vec3 q = p;
    EXPECT_EQ(set.pushOut(q, n, 4), 0);
    EXPECT_FALSE(set.segmentHit(p, Vec3{10, 5, 20}, at, normal));
    (void)set.anyNear(p, 4.0f);
  }
  // A finite but enormous segment stays bounded by the grid.
  EXPECT_TRUE(set.segmentHit(Vec3{10.5f, 1e30f, 20.5f}, Vec3{10.5f, -1e30f, 20.5f}, at, normal));
  EXPECT_FALSE(set.place("room", Vec3{nan, 0, 0}, 0.0f));
}

TEST(PropChecksum, MatchesTheWrittenMix) {
  PropSet set;
  EXPECT_EQ(set.checksum(), 0u);
  set.finish();
  EXPECT_EQ(set.checksum(), 0u) << "empty set";
  set.addMesh("foo", {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}});
  ASSERT_EQ(set.add("foo", Vec3{1, 2, 3}, static_cast<float>(90 * 0.017453292519943295)), 0);
  set.setTag(0, "door");
  set.finish();
  EXPECT_EQ(set.checksum(), 0xcba228763bd3f24aull);
}

TEST(PropChecksum, ChangesAndNonChanges) {
  std::vector<Vec3> big;  // 64 triangles, 192 vertices: every third vertex is sampled
  for (int i = 0; i < 64; ++i) {
    float x = static_cast<float>(i);
    big.insert(big.end(), {{x, 0, 0}, {x + 1, 0, 0}, {x, 0, 1}});
  }
  PropSet set;
  set.addMesh("a", {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}});
  set.addMesh("big", big);
  set.add("a", Vec3{1, 2, 3}, 0.5f);
  set.add("big", Vec3{-4, 0, 8}, 0.0f);
  set.setTag(0, "door");
  set.finish();
  const uint64_t base = set.checksum();

  auto after = [&](auto&& edit) {
    std::vector<PropSet::Spec> saved = set.specs();
    edit();
    set.finish();
    uint64_t c = set.checksum();
    set.setSpecs(saved);
    EXPECT_EQ(set.checksum(), base) << "restoring the specs restores the checksum";
    return c;
  };
  EXPECT_NE(after([&] {
              set.setTransform(0, Vec3{std::nextafter(1.0f, 2.0f), 2, 3}, 0.5f);
            }),
            base);
  EXPECT_NE(after([&] { set.setTransform(1, Vec3{-4, 0, 8}, std::nextafter(0.0f, 1.0f)); }), base);
  EXPECT_NE(after([&] { set.setTag(0, "doom"); }), base);
  EXPECT_NE(after([&] {
              std::vector<PropSet::Spec> s = set.specs();
              std::swap(s[0], s[1]);
              set.setSpecs(s);
            }),
            base);
  EXPECT_EQ(after([&] { set.setTexture(0, "x", "y"); }), base) << "textures are drawing only";

  // Vertex 1 of the big mesh is not sampled, vertex 3 is.
  std::vector<Vec3> edited = big;
  edited[1].y = 7.0f;
  set.addMesh("big", edited);
  set.finish();
  EXPECT_EQ(set.checksum(), base);
  edited[3].y = 7.0f;
  set.addMesh("big", edited);
  set.finish();
  EXPECT_NE(set.checksum(), base);
}

TEST(PropSetEdits, ReplacingAMeshKeepsPropsValid) {
  PropSet set;
  set.addMesh("m", roomTris());
  ASSERT_EQ(set.add("m", Vec3{0, 0, 0}, 0.0f), 0);
  std::vector<Vec3> taller = roomTris();
  for (Vec3& v : taller) v.y *= 2.0f;
  set.addMesh("m", taller);
  ASSERT_EQ(set.props().size(), 1u);
  EXPECT_EQ(set.props()[0].mesh, set.mesh("m"));
  EXPECT_EQ(set.props()[0].hi.y, 6.0f) << "props of a replaced mesh are refitted";

  EXPECT_EQ(set.add("none", Vec3{}, 0.0f), -1);
  set.remove(5);
  set.remove(-1);
  set.setTransform(3, Vec3{}, 0.0f);
  set.setTag(9, "x");
  EXPECT_EQ(set.props().size(), 1u);
  set.remove(0);
  EXPECT_TRUE(set.empty());
  set.clear();
  EXPECT_EQ(set.meshCount(), 0u);
  EXPECT_EQ(set.checksum(), 0u);
}

}  // namespace
