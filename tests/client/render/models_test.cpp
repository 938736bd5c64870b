// Models: loading our own small files and Debian's glTF test models into a set,
// logging a rejected file, layered clip sampling against hand-worked joint chains, and
// drawing with the fixed sun, texture swaps and translucent sinks.

#include "render/models.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "glbfixture.h"
#include "testutil.h"

using namespace vrel;
using vrel::test::Glb;

namespace {

// A PNG of w x h texels of one colour.
std::string solidPng(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<unsigned char> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size_t(size));
      },
      &out, w, h, 4, px.data(), w * 4);
  return out;
}

// Hands out tiles from 8 upwards and remembers what was uploaded.
struct FakeAtlas {
  int next = 8;
  int uploads = 0;
  Models::TextureUpload fn() {
    return [this](const unsigned char*, int, int) {
      ++uploads;
      return next++;
    };
  }
};

Vec3 apply(const SkinMat& s, Vec3 p) {
  return Vec3{s.r[0] * p.x + s.r[1] * p.y + s.r[2] * p.z + s.t[0],
              s.r[3] * p.x + s.r[4] * p.y + s.r[5] * p.z + s.t[1],
              s.r[6] * p.x + s.r[7] * p.y + s.r[8] * p.z + s.t[2]};
}

void expectNear(Vec3 a, Vec3 b, const std::string& what) {
  EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
  EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
  EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}

bool add(Models& set, const std::string& name, const std::string& bytes,
         const Models::TextureUpload* upload, std::string* why = nullptr) {
  std::string error;
  bool ok = set.addFromMemory(name, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size(), upload, error);
  if (why) *why = error;
  return ok;
}

// A quaternion for angle about a unit axis.
void axisAngle(float* q, Vec3 axis, float angle) {
  const float s = std::sin(angle / 2);
  q[0] = axis.x * s;
  q[1] = axis.y * s;
  q[2] = axis.z * s;
  q[3] = std::cos(angle / 2);
}

constexpr float kHalfPi = std::numbers::pi_v<float> / 2;

}  // namespace

// ---- Loading our own files -------------------------------------------------

TEST(ModelsLoad, TwoJointFigureHasSkeletonClipsAndMaterialColour) {
  Models set;
  FakeAtlas atlas;
  auto up = atlas.fn();
  std::string why;
  ASSERT_TRUE(add(set, "fig", test::twoJointFigure(), &up, &why)) << why;
  const Model* m = set.find("fig");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->verts.size(), 6u);
  ASSERT_EQ(m->skel.joints.size(), 2u);
  EXPECT_EQ(m->skel.joints[0].parent, -1);
  EXPECT_EQ(m->skel.joints[1].parent, 0);
  EXPECT_EQ(m->skel.joints[1].name, "arm");
  EXPECT_FLOAT_EQ(m->skel.joints[1].t[1], 1.0f);
  EXPECT_FLOAT_EQ(m->skel.joints[1].inverseBind.t[1], -1.0f);
  // The clip moving only the root is not kept.
  ASSERT_EQ(m->skel.clips.size(), 2u);
  EXPECT_EQ(m->skel.clips[0].name, "Armature|wave");
  EXPECT_TRUE(m->skel.clips[0].cyclic);
  EXPECT_FLOAT_EQ(m->skel.clips[0].duration, 2.0f);
  EXPECT_EQ(m->skel.clips[1].name, "lift");
  EXPECT_FALSE(m->skel.clips[1].cyclic);
  EXPECT_EQ(m->clip("rootonly"), -1);
  EXPECT_FLOAT_EQ(m->clipLength("lift"), 0.5f);
  EXPECT_TRUE(m->animated());
  EXPECT_FALSE(m->frameAnimated());
  EXPECT_EQ(m->verts[3].joint, 1);
  EXPECT_EQ(m->verts[0].r, 255);
  EXPECT_EQ(m->verts[0].g, 0);
  EXPECT_EQ(m->verts[0].layer, -1);  // no texture
  EXPECT_EQ(m->lo.y, 0.0f);
  EXPECT_EQ(m->hi.y, 1.0f);
  EXPECT_EQ(set.names(), std::vector<std::string>{"fig"});
  EXPECT_EQ(set.layerOf("hull"), -1);
  EXPECT_EQ(atlas.uploads, 0);
}

TEST(ModelsLoad, WithoutAtlasMaterialsAreGreyAndOpaque) {
  Models set;
  ASSERT_TRUE(add(set, "fig", test::twoJointFigure(), nullptr));
  const Model* m = set.find("fig");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->verts[0].r, 150);
  EXPECT_EQ(m->verts[0].blend, 0);
  EXPECT_EQ(m->verts[0].layer, -1);
}

TEST(ModelsLoad, TextureAlphaDecidesTheBlendClass) {
  struct Case {
    const char* material;
    uint8_t alpha;
    int alphaClass;
    int blend;
  } cases[] = {
      {"solid|ffffff|0", 255, 0, 0},           // opaque, not translucent
      {"sheet|ffffff|2000", 255, 0, 3},        // translucent, opaque texture: sheet
      {"cutout|ffffff|2000", 0, 1, 2},         // only clear texels: additive
      {"smoke|ffffff|2000", 128, 2, 1},        // partial alpha: alpha-blended
      {"flame|ffffff|2100", 200, 2, 2},        // partial alpha forced additive
  };
  for (const Case& c : cases) {
    Models set;
    FakeAtlas atlas;
    auto up = atlas.fn();
    std::string why;
    ASSERT_TRUE(add(set, "t", test::texturedTriangle(c.material, solidPng(4, 4, 200, 100, 50, c.alpha)),
                    &up, &why))
        << c.material << ": " << why;
    const std::string stem = parseMaterialName(c.material).stem;
    EXPECT_EQ(set.layerOf(stem), 8) << c.material;
    EXPECT_EQ(set.layerOf("#alpha:" + stem), c.alphaClass) << c.material;
    EXPECT_EQ(set.find("t")->verts[0].blend, c.blend) << c.material;
    EXPECT_EQ(set.find("t")->verts[1].u, 1.0f) << c.material;
    EXPECT_EQ(set.layerNames(), std::vector<std::string>{stem}) << c.material;
  }
}

TEST(ModelsLoad, LaterFilesReuseTheStemsTile) {
  Models set;
  FakeAtlas atlas;
  auto up = atlas.fn();
  const std::string png = solidPng(2, 2, 10, 20, 30, 255);
  ASSERT_TRUE(add(set, "a", test::texturedTriangle("hull|ffffff", png), &up));
  ASSERT_TRUE(add(set, "b", test::texturedTriangle("hull|ffffff", png), &up));
  EXPECT_EQ(atlas.uploads, 1);
  EXPECT_EQ(set.find("b")->verts[0].layer, 8);
}

TEST(ModelsLoad, DirectoriesSearchedInOrderAndNamedLoads) {
  test::TempDir tmp;
  const auto empty = tmp.path / "empty";
  const auto full = tmp.path / "full";
  std::filesystem::create_directories(empty);
  ASSERT_TRUE(test::writeFile(empty / "notes.txt", "nothing here"));
  ASSERT_TRUE(test::writeFile(full / "fig.glb", test::twoJointFigure()));
  ASSERT_TRUE(test::writeFile(full / "tri.glb", test::texturedTriangle("t", solidPng(2, 2, 1, 2, 3, 255))));
  ASSERT_TRUE(test::writeFile(full / "broken.glb", "glTF nonsense"));
  Models set;
  EXPECT_EQ(set.load({(tmp.path / "missing").string(), empty.string(), full.string()}, nullptr), 2u);
  EXPECT_EQ(set.dir(), full.string());
  EXPECT_EQ(set.names(), (std::vector<std::string>{"fig", "tri"}));
  set.forget("fig");
  EXPECT_EQ(set.find("fig"), nullptr);

  Models named;
  EXPECT_EQ(named.loadNamed({empty.string(), full.string()}, {"tri", "tri", "absent", "../full/fig"},
                            nullptr),
            1u);
  EXPECT_EQ(named.names(), std::vector<std::string>{"tri"});
  EXPECT_EQ(named.dir(), full.string());
}

// ---- Debian's glTF test models (made by others) ------------------------------

TEST(ModelsLoad, DebianTestModels) {
  const std::string root = "/usr/share/assimp/models/glTF2/";
  struct Case {
    const char* path;
    bool loads;
    bool textured;
  } cases[] = {
      {"BoxTextured-glTF-Binary/BoxTextured.glb", true, true},
      {"2CylinderEngine-glTF-Binary/2CylinderEngine.glb", true, false},
      {"BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb", false, false},
  };
  for (const Case& c : cases) {
    const std::string path = root + c.path;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "assimp-testmodels not installed: " << path;
    const std::string bytes = test::readFile(path);
    Models set;
    FakeAtlas atlas;
    auto up = atlas.fn();
    std::string why;
    EXPECT_EQ(add(set, "m", bytes, &up, &why), c.loads) << c.path << ": " << why;
    if (!c.loads) continue;
    const Model* m = set.find("m");
    ASSERT_NE(m, nullptr);
    EXPECT_GT(m->verts.size(), 0u) << c.path;
    EXPECT_EQ(m->verts.size() % 3, 0u) << c.path;
    EXPECT_LT(m->lo.x, m->hi.x) << c.path;
    EXPECT_EQ(atlas.uploads > 0, c.textured) << c.path;
  }
}

// ---- Hostile files -------------------------------------------------------------

TEST(ModelsHostile, RejectedFileLogsOneLine) {
  test::TempDir tmp;
  ASSERT_TRUE(test::writeFile(tmp.path / "bad.glb", test::twoJointFigure().substr(0, 50)));
  Models set;
  testing::internal::CaptureStdout();
  EXPECT_EQ(set.load({tmp.path.string()}, nullptr), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("[client] model "), std::string::npos) << out;
  EXPECT_NE(out.find("rejected"), std::string::npos) << out;
}

// ---- Poses against hand-worked joint chains -----------------------------------

// Joint 0 is a child of joint 1 (children may come first), 2 m up; joint 1 is a
// root at x = 1 turned 90 degrees about z.
Model handChain() {
  Model m;
  m.skel.joints.resize(2);
  m.skel.joints[0].parent = 1;
  m.skel.joints[0].t[1] = 2;
  m.skel.joints[1].t[0] = 1;
  axisAngle(m.skel.joints[1].q, Vec3{0, 0, 1}, kHalfPi);
  return m;
}

TEST(ModelsPose, RestChainParentsFirst) {
  Model m = handChain();
  std::vector<SkinMat> pose = poseMatrices(m, {});
  ASSERT_EQ(pose.size(), 2u);
  // Child: (1, 0, 0) -> (1, 2, 0) locally, then turned to (-2, 1, 0), then + (1, 0, 0).
  expectNear(apply(pose[0], Vec3{1, 0, 0}), Vec3{-1, 1, 0}, "child at rest");
  expectNear(apply(pose[1], Vec3{1, 0, 0}), Vec3{1, 1, 0}, "root at rest");
  // Inverse bind applied last.
  m.skel.joints[0].inverseBind.t[1] = -2;
  pose = poseMatrices(m, {});
  expectNear(apply(pose[0], Vec3{1, 2, 0}), Vec3{-1, 1, 0}, "child with inverse bind");
  EXPECT_TRUE(poseMatrices(Model{}, {}).empty());
}

TEST(ModelsPose, QuaternionKeysAtAndBetweenKeyTimes) {
  Model m;
  m.skel.joints.resize(2);
  m.skel.joints[1].parent = 0;
  m.skel.joints[1].t[2] = 5;  // rest translation kept: the clip has no translation channel
  Clip c;
  c.name = "turn";
  c.duration = 2;
  Track t;
  t.joint = 1;
  t.times = {0, 1, 2};
  float q0[4] = {0, 0, 0, 1}, q1[4], q2[4];
  axisAngle(q1, Vec3{0, 1, 0}, kHalfPi);
  // The same turn as the opposite quaternion: interpolation takes the short way.
  axisAngle(q2, Vec3{0, 1, 0}, kHalfPi);
  for (float& v : q2) v = -v;
  t.rot.assign(q0, q0 + 4);
  t.rot.insert(t.rot.end(), q1, q1 + 4);
  t.rot.insert(t.rot.end(), q2, q2 + 4);
  c.tracks.push_back(t);
  m.skel.clips.push_back(c);
  const float s45 = std::sqrt(0.5f);
  struct Case {
    float time;
    Vec3 expect;  // where (1, 0, 0) on joint 1 goes
  } cases[] = {
      {0.0f, {1, 0, 5}},
      {0.5f, {s45, 0, 5 - s45}},   // halfway between identity and 90 degrees about y
      {1.0f, {0, 0, 4}},           // exactly the key
      {1.5f, {0, 0, 4}},           // same turn both sides: no wobble
      {-3.0f, {1, 0, 5}},          // before the first key: clamped
      {9.0f, {0, 0, 4}},           // one-shot past its end holds the last key
  };
  for (const Case& k : cases) {
    std::vector<SkinMat> pose = poseMatrices(m, {{0, k.time}});
    expectNear(apply(pose[1], Vec3{1, 0, 0}), k.expect, "time " + std::to_string(k.time));
  }
  // Cyclic: duration + 0.25 samples 0.25.
  m.skel.clips[0].cyclic = true;
  std::vector<SkinMat> a = poseMatrices(m, {{0, 2.25f}});
  std::vector<SkinMat> b = poseMatrices(m, {{0, 0.25f}});
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[1].r[i], b[1].r[i], 1e-6f);
  // An invalid clip index is ignored.
  std::vector<SkinMat> rest = poseMatrices(m, {{7, 1.0f}, {-1, 1.0f}});
  expectNear(apply(rest[1], Vec3{1, 0, 0}), Vec3{1, 0, 5}, "invalid clips");
}

TEST(ModelsPose, LaterLayersOverrideChannelByChannelAndScaleIsHeld) {
  // Joints: 0 root, 1 leg, 2 arm. Clip "run" moves leg and arm; clip "wave"
  // only the arm's translation.
  Model m;
  m.skel.joints.resize(3);
  m.skel.joints[1].parent = 0;
  m.skel.joints[2].parent = 0;
  Clip run;
  run.name = "run";
  run.duration = 1;
  Track leg{1, {0, 1}, {0, 0, 0, 0, 2, 0}, {}, {1, 1, 1, 3, 3, 3}};
  Track arm{2, {0, 1}, {0, 0, 0, 4, 0, 0}, {}, {}};
  run.tracks = {leg, arm};
  Clip wave;
  wave.name = "wave";
  wave.duration = 1;
  wave.tracks = {Track{2, {0, 1}, {0, 0, 10, 0, 0, 10}, {}, {}}};
  m.skel.clips = {run, wave};
  std::vector<SkinMat> pose = poseMatrices(m, {{0, 0.5f}, {1, 0.5f}});
  expectNear(apply(pose[1], Vec3{0, 0, 0}), Vec3{0, 1, 0}, "leg keeps run");
  expectNear(apply(pose[2], Vec3{0, 0, 0}), Vec3{0, 0, 10}, "arm takes wave");
  // Scale is held at the earlier key, not interpolated.
  expectNear(apply(pose[1], Vec3{1, 0, 0}), Vec3{1, 1, 0}, "scale held");
}

TEST(ModelsPose, LoadedFigureWaves) {
  Models set;
  ASSERT_TRUE(add(set, "fig", test::twoJointFigure(), nullptr));
  const Model& m = *set.find("fig");
  // At 1 s the arm is turned 90 degrees about z around its joint 1 m up: the
  // arm vertex (1, 1, 0) swings to (0, 2, 0).
  std::vector<SkinMat> pose = poseMatrices(m, {{m.clip("Armature|wave"), 1.0f}});
  expectNear(apply(pose[1], Vec3{1, 1, 0}), Vec3{0, 2, 0}, "wave at 1 s");
  expectNear(apply(pose[0], Vec3{1, 0, 0}), Vec3{1, 0, 0}, "root still");
  // "lift" raises the arm 1 m past its rest over 0.5 s and holds.
  pose = poseMatrices(m, {{m.clip("lift"), 3.0f}});
  expectNear(apply(pose[1], Vec3{0, 1, 0}), Vec3{0, 2, 0}, "lift held");
}

TEST(ModelsPose, PreviewLayersOnlyForFrameAnimatedModels) {
  Model m;
  m.skel.joints.resize(2);
  m.skel.joints[1].parent = 0;
  m.skel.clips.resize(2);
  m.skel.clips[0].duration = 2;
  m.skel.clips[1].duration = 4;
  EXPECT_TRUE(m.previewLayers(0.5f).empty());
  m.skel.joints[1].name = "frame:1";
  std::vector<PoseLayer> l = m.previewLayers(0.5f);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1].clip, 1);
  EXPECT_FLOAT_EQ(l[0].time, 1.0f);
  EXPECT_FLOAT_EQ(l[1].time, 2.0f);
}

// ---- Drawing ---------------------------------------------------------------------

Model oneCorner(uint8_t r, uint8_t g, uint8_t b, int layer, uint8_t blend) {
  Model m;
  ModelVert v;
  v.p = Vec3{1, 0, 0};
  v.n = Vec3{0, 1, 0};
  v.r = r;
  v.g = g;
  v.b = b;
  v.u = 0.25f;
  v.v = 0.75f;
  v.layer = layer;
  v.blend = blend;
  m.verts.push_back(v);
  return m;
}

TEST(ModelsDraw, UntexturedColourIsShadedBySun) {
  std::vector<Vertex> out;
  drawModel(out, oneCorner(255, 0, 100, -1, 0), Vec3{10, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0},
            Vec3{0, 0, 1}, 2.0f, -1, -1, nullptr);
  ASSERT_EQ(out.size(), 1u);
  // shade = 0.7990019 * 0.55 + 0.45 = 0.889451; 100 * shade * 1.25 = 111.2.
  EXPECT_EQ(out[0].r, 255);
  EXPECT_EQ(out[0].g, 0);
  EXPECT_EQ(out[0].b, 111);
  EXPECT_EQ(out[0].a, 255);
  EXPECT_EQ(out[0].layer, kLayerFlat);
  EXPECT_EQ(out[0].u, 0.0f);
  EXPECT_FLOAT_EQ(out[0].x, 12.0f);
}

TEST(ModelsDraw, BlendClassesGoToTheirSinks) {
  std::vector<Vertex> alpha, additive;
  struct Case {
    uint8_t blend;
    bool sinks;
    int list;  // 0 out, 1 alpha, 2 additive
    float layer;
    uint8_t a, r;
  } cases[] = {
      {0, true, 0, 9, 255, 226},  {1, true, 1, 1009, 255, 226}, {3, true, 1, 1009, 110, 226},
      {2, true, 2, 1009, 255, 255}, {1, false, 0, 9, 255, 226}, {2, false, 0, 9, 255, 226},
  };
  for (const Case& c : cases) {
    std::vector<Vertex> out;
    alpha.clear();
    additive.clear();
    setTranslucentSinks(c.sinks ? &alpha : nullptr, c.sinks ? &additive : nullptr);
    // Tile 5 is swapped for 9.
    drawModel(out, oneCorner(1, 2, 3, 5, c.blend), Vec3{}, Vec3{1, 0, 0}, Vec3{0, 1, 0},
              Vec3{0, 0, 1}, 1.0f, 5, 9, nullptr);
    std::vector<Vertex>* lists[3] = {&out, &alpha, &additive};
    ASSERT_EQ(lists[c.list]->size(), 1u) << int(c.blend);
    const Vertex& v = lists[c.list]->front();
    EXPECT_EQ(v.layer, c.layer) << int(c.blend);
    EXPECT_EQ(v.a, c.a) << int(c.blend);
    EXPECT_EQ(v.r, c.r) << int(c.blend);  // k = trunc(0.889451 * 255) = 226
    EXPECT_EQ(v.u, 0.25f) << int(c.blend);
    EXPECT_EQ(out.size() + alpha.size() + additive.size(), 1u) << int(c.blend);
  }
  setTranslucentSinks(nullptr, nullptr);
}

TEST(ModelsDraw, YawPoseAndSwapRules) {
  Model m = oneCorner(10, 10, 10, 5, 0);
  m.verts[0].joint = 1;
  std::vector<SkinMat> pose(2);
  pose[1].t[1] = 3;  // joint 1 lifts by 3
  std::vector<Vertex> out;
  drawModelYaw(out, m, Vec3{0, 0, 0}, kHalfPi, 1.0f, 4, 9, &pose);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].x, 0.0f, 1e-6f);
  EXPECT_NEAR(out[0].y, 3.0f, 1e-6f);
  EXPECT_NEAR(out[0].z, -1.0f, 1e-6f);  // model +x faces -z at yaw 90 degrees
  EXPECT_EQ(out[0].layer, 5.0f);        // swapFrom differs: no swap
  // A joint beyond the pose leaves the corner unposed; swapTo -1 never swaps.
  m.verts[0].joint = 7;
  out.clear();
  drawModelYaw(out, m, Vec3{0, 0, 0}, 0, 1.0f, 5, -1, &pose);
  EXPECT_NEAR(out[0].y, 0.0f, 1e-6f);
  EXPECT_EQ(out[0].layer, 5.0f);
}
