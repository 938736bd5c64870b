// The glTF loader: material and clip names, alpha masks, and hostile files
// rejected whole (or loaded within what they hold) without a crash or an
// allocation beyond a small multiple of the file's size.

#include "render/gltfload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "glbfixture.h"
#include "testutil.h"

using namespace vrel;
using vrel::test::Glb;

// Bytes requested from operator new while counting is on: what a load makes
// us allocate, measured rather than guessed from the model it returns.
namespace {
std::atomic<bool> g_countNew{false};
std::atomic<size_t> g_newBytes{0};
}  // namespace

void* operator new(size_t n) {
  if (g_countNew.load(std::memory_order_relaxed)) g_newBytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined into a caller, the compiler would pair our
// malloc-backed new with free and warn of a mismatch that is not there.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

// Loads bytes with no key budget but the loader's own, and fresh material tiles.
bool load(const std::string& bytes, const TextureUpload* upload, Model& out, std::string& why,
          size_t keyRoom = std::numeric_limits<size_t>::max()) {
  MaterialTiles tiles;
  return loadGlb(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), upload, tiles,
                 keyRoom, out, why);
}

}  // namespace

// ---- Names and alpha -------------------------------------------------------------

TEST(GltfLoad, MaterialNamesAndClipNames) {
  struct Case {
    const char* name;
    const char* stem;
    uint32_t color, flags;
  } cases[] = {
      {"hull", "hull", 0x969696, 0},
      {"hull|ff0000", "hull", 0xff0000, 0},
      {"glass|80c0ff|2000", "glass", 0x80c0ff, 0x2000},
      {"flame||2100", "flame", 0x969696, 0x2100},
      {"x|12345678", "x", 0x123456, 0},
  };
  for (const Case& c : cases) {
    MaterialName m = parseMaterialName(c.name);
    EXPECT_EQ(m.stem, c.stem) << c.name;
    EXPECT_EQ(m.color, c.color) << c.name;
    EXPECT_EQ(m.flags, c.flags) << c.name;
  }
  struct ClipCase {
    const char* full;
    const char* name;
    bool cyclic;
  } clips[] = {
      {"Armature|Run|cyclic", "Armature|Run", true},
      {"Idle", "Idle", false},
      {"run|once", "run|once", false},
      {"cyclic", "cyclic", false},
  };
  for (const ClipCase& c : clips) {
    std::string name;
    bool cyclic = true;
    parseClipName(c.full, name, cyclic);
    EXPECT_EQ(name, c.name) << c.full;
    EXPECT_EQ(cyclic, c.cyclic) << c.full;
  }
}

TEST(GltfLoad, FaintAlphaMasksAreBroughtUp) {
  std::vector<unsigned char> faint = {0, 0, 0, 30, 0, 0, 0, 15, 0, 0, 0, 0};
  boostFaintAlpha(faint);
  EXPECT_EQ(faint[3], 120);  // gain capped at 4
  EXPECT_EQ(faint[7], 60);
  std::vector<unsigned char> mid = {0, 0, 0, 100, 0, 0, 0, 50};
  boostFaintAlpha(mid);
  EXPECT_EQ(mid[3], 150);  // gain 1.5
  EXPECT_EQ(mid[7], 75);
  std::vector<unsigned char> strong = {0, 0, 0, 150, 0, 0, 0, 10};
  boostFaintAlpha(strong);
  EXPECT_EQ(strong[7], 10);
}

// ---- Hostile files -------------------------------------------------------------

// A valid triangle file with parts replaced by the caller.
std::string triangleWith(const std::string& extraAccessor, const std::string& primitive,
                         size_t claimed = 0, bool nonFinite = false) {
  Glb g;
  const float bad = nonFinite ? std::nanf("") : 0.0f;
  g.floats({0, 0, 0, 1, 0, 0, 0, 1, bad}, 3);                // accessor 0: positions
  g.indices({0, 1, 2});                                      // accessor 1
  if (!extraAccessor.empty()) g.rawAccessor(extraAccessor);  // accessor 2
  return g.file("\"meshes\":[{\"primitives\":[" + primitive + "]}]", claimed);
}

TEST(GltfLoadHostile, RejectedWithoutCrashOrHugeAllocation) {
  const std::string plain = "{\"attributes\":{\"POSITION\":0},\"indices\":1}";
  const std::string figure = test::twoJointFigure();
  std::string cyclic = figure;
  {
    // The root becomes the arm's child as well: a cycle through the skin.
    const std::string from = "{\"name\":\"arm\",\"translation\":[0,1,0]}";
    cyclic.replace(cyclic.find(from), from.size(),
                   "{\"name\":\"arm\",\"translation\":[0,1,0],\"children\":[0]}");
  }
  std::string badJoint;
  {
    // The last vertex names joint 9 of a two-joint skeleton.
    Glb g;
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3);
    const int jnt = g.joints({0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0});
    const int idx = g.indices({0, 1, 2});
    badJoint =
        g.file("\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
               ",\"JOINTS_0\":" + std::to_string(jnt) + "},\"indices\":" + std::to_string(idx) +
               "}]}],\"nodes\":[{\"name\":\"a\",\"children\":[1]},{\"name\":\"b\"},{\"mesh\":0,"
               "\"skin\":0}],"
               "\"skins\":[{\"joints\":[0,1]}]");
  }
  std::string indexPast;
  {
    Glb g;
    g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3);
    g.indices({0, 1, 7});  // three vertices
    indexPast = g.file("\"meshes\":[{\"primitives\":[" + plain + "]}]");
  }
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated header", figure.substr(0, 10)},
      {"truncated in the JSON", figure.substr(0, 60)},
      {"truncated in the binary chunk", figure.substr(0, figure.size() - 40)},
      {"absurd accessor count",
       triangleWith(
           "{\"bufferView\":0,\"componentType\":5126,\"count\":4000000000,\"type\":\"VEC3\"}",
           "{\"attributes\":{\"POSITION\":2},\"indices\":1}")},
      {"absurd index count",
       triangleWith(
           "{\"bufferView\":1,\"componentType\":5123,\"count\":3000000000,\"type\":\"SCALAR\"}",
           "{\"attributes\":{\"POSITION\":0},\"indices\":2}")},
      {"index past the vertex count", indexPast},
      {"joint index past the skeleton", badJoint},
      {"parent cycle", cyclic},
      {"1 GB claimed buffer", triangleWith("", plain, size_t(1) << 30)},
      {"non-finite position", triangleWith("", plain, 0, true)},
      {"external buffer",
       [&] {
         std::string s = triangleWith("", plain);
         const std::string from = "\"buffers\":[{";
         s.replace(s.find(from), from.size(), "\"buffers\":[{\"uri\":\"/etc/passwd\",");
         return s;
       }()},
  };
  for (const Case& c : cases) {
    int next = 8;
    const TextureUpload up = [&next](const unsigned char*, int, int) { return next++; };
    Model m;
    std::string why;
    EXPECT_FALSE(load(c.bytes, &up, m, why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_TRUE(m.verts.empty() && m.skel.joints.empty()) << c.what << ": model touched";
  }
  // The unmodified base of those files loads, so each rejection is the fault's.
  Model m;
  std::string why;
  EXPECT_TRUE(load(triangleWith("", plain), nullptr, m, why)) << why;
}

// Files that claim far more than they hold are refused, or loaded within what
// their bytes describe: a load never allocates more than a small multiple of
// the file's size.
TEST(GltfLoadHostile, AllocationBoundedByWhatTheFileHolds) {
  for (const test::NamedFile& f : test::hostileModels()) {
    Model m;
    std::string why;
    g_newBytes = 0;
    g_countNew = true;
    const bool loaded = load(f.bytes, nullptr, m, why);
    g_countNew = false;
    const size_t bound = (size_t(1) << 20) + 64 * f.bytes.size();
    EXPECT_LE(g_newBytes.load(), bound) << f.name << " (" << f.bytes.size() << " bytes)";
    if (loaded) {
      EXPECT_LE(m.verts.size(), 2 * f.bytes.size()) << f.name;
      size_t keys = 0;
      for (const Clip& c : m.skel.clips)
        for (const Track& t : c.tracks) keys += t.times.size() + t.rot.size();
      EXPECT_LE(keys, 2 * f.bytes.size()) << f.name;
    } else {
      EXPECT_FALSE(why.empty()) << f.name;
    }
  }
  // Honest files of the same shapes still load: a skeleton whose clip has its
  // keys in the file, and a triangle list.
  Model m;
  std::string why;
  ASSERT_TRUE(load(test::twoJointFigure(), nullptr, m, why)) << why;
  EXPECT_EQ(m.skel.clips.size(), 2u);
  Model tri;
  EXPECT_TRUE(
      load(triangleWith("", "{\"attributes\":{\"POSITION\":0},\"indices\":1}"), nullptr, tri, why))
      << why;
}

// The caller's key room (what the rest of a model set leaves over) is a bound
// of its own: a figure with clips is refused without it and loads with it.
TEST(GltfLoadHostile, KeyRoomOfTheCallerIsRespected) {
  const std::string figure = test::twoJointFigure();
  Model m;
  std::string why;
  EXPECT_FALSE(load(figure, nullptr, m, why, 0));
  EXPECT_NE(why.find("key data"), std::string::npos) << why;
  EXPECT_TRUE(m.skel.joints.empty());
  ASSERT_TRUE(load(figure, nullptr, m, why)) << why;
  const size_t weight = keyFloats(m);
  EXPECT_GT(weight, 0u);
  Model again;
  EXPECT_TRUE(load(figure, nullptr, again, why, weight)) << why;
  EXPECT_FALSE(load(figure, nullptr, again, why, weight - 1));
}

TEST(GltfLoadHostile, UnreadableFileSaysWhy) {
  test::TempDir tmp;
  std::vector<unsigned char> data;
  std::string why;
  EXPECT_FALSE(readModelFile((tmp.path / "missing.glb").string(), data, why));
  EXPECT_EQ(why, "unreadable");
  ASSERT_TRUE(test::writeFile(tmp.path / "m.glb", test::twoJointFigure()));
  why.clear();
  ASSERT_TRUE(readModelFile((tmp.path / "m.glb").string(), data, why)) << why;
  EXPECT_EQ(data.size(), test::twoJointFigure().size());
}
