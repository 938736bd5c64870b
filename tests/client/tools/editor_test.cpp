#include "tools/editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hexmap.h"
#include "net/lobby.h"
#include "picture.h"
#include "propfixture.h"
#include "props.h"
#include "testutil.h"
#include "render/textures.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using vrel::Editor;
using vrel::Vec3;
using vrel::world::PropSet;
using vrel::test::colFile;
using vrel::test::roomTriangles;

// A nearly level stretch of open ground away from every base building.
Vec3 openGround() {
  const vrel::world::Base& nexus = vrel::world::WorldMap::get().bases()[0];
  Vec3 at{std::round(nexus.x + 400.0f), 0.0f, std::round(nexus.z + 300.0f)};
  at.y = vrel::world::terrainHeight(at.x, at.z);
  return at;
}

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PropSet::get().clear();
    fs::path assets = dir_.path / "assets";
    ASSERT_TRUE(vrel::test::writeFile(assets / "collision" / "room.col", colFile(roomTriangles())));
    ASSERT_TRUE(vrel::test::writeFile(assets / "interiors" / "room.glb", "glTF"));
    // Listed in the manifest but never built; present only as a model.
    ASSERT_TRUE(vrel::test::writeFile(assets / "interiors" / "Hut.glb", "glTF"));
    ASSERT_TRUE(vrel::test::writeFile(assets / "textures" / "Wall.png", "png"));
    ASSERT_TRUE(vrel::test::writeFile(
        dir_.path / "assets.manifest",
        "asset room interior src/room.obj\nasset tower interior src/tower.obj\n"
        "asset grass texture src/grass.png\n"));
    env_.assetsDir = assets.string();
    env_.propsPath = (dir_.path / "props.layout").string();
    env_.manifestPath = (dir_.path / "assets.manifest").string();
    env_.rebuild = [this] { ++rebuilds_; };
    env_.ensureVisual = [this](const std::string& name) { visuals_.push_back(name); };
    editor_.start(env_);
  }
  void TearDown() override { PropSet::get().clear(); }

  int armIndex(const std::string& name) {
    for (size_t i = 0; i < editor_.assets().size(); ++i) {
      if (editor_.assets()[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  const vrel::world::Prop& prop(int i) { return PropSet::get().props()[static_cast<size_t>(i)]; }

  vrel::test::TempDir dir_;
  Editor::Env env_;
  Editor editor_;
  int rebuilds_ = 0;
  std::vector<std::string> visuals_;
};

TEST_F(EditorTest, AssetListFromManifestAndDisk) {
  EXPECT_EQ(editor_.assets(), (std::vector<std::string>{"hut", "room", "tower"}));
  EXPECT_EQ(editor_.built(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(editor_.textures(), (std::vector<std::string>{"wall"}));
  EXPECT_EQ(
      editor_.message(),
      "World editor. Right-drag to look, WASD to fly, pick an asset on the left to place it.");
}

TEST_F(EditorTest, PlaceSnapsToGridAndTenthsOfDegree) {
  editor_.arm(armIndex("room"));
  editor_.setPlaceYaw(37.26f * 0.017453292f);
  editor_.placeAt(Vec3{10.4f, 3.456f, -7.6f});
  ASSERT_EQ(PropSet::get().props().size(), 1u);
  EXPECT_EQ(prop(0).pos, (Vec3{10.0f, 3.46f, -8.0f}));
  EXPECT_NEAR(prop(0).yaw * 57.29578f, 37.3f, 1e-4f);
  EXPECT_EQ(editor_.selection(), 0);
  EXPECT_TRUE(editor_.dirty());
  EXPECT_EQ(editor_.message(), "Placed room");
  EXPECT_EQ(visuals_.back(), "room");
  EXPECT_GT(rebuilds_, 0);

  editor_.setSnapGrid(false);
  editor_.placeAt(Vec3{10.4f, 3.456f, -7.6f});
  EXPECT_EQ(prop(1).pos, (Vec3{10.4f, 3.46f, -7.6f}));

  editor_.arm(armIndex("tower"));
  editor_.placeAt(Vec3{0, 0, 0});
  EXPECT_EQ(editor_.message(), "No collision mesh for tower");
  EXPECT_EQ(PropSet::get().props().size(), 2u);
}

TEST_F(EditorTest, MoveTurnDuplicateDelete) {
  editor_.arm(armIndex("room"));
  editor_.placeAt(Vec3{100, 20, 100});
  editor_.arm(-1);
  uint64_t placed = PropSet::get().checksum();
  editor_.moveSelected(Vec3{101.234f, 20.005f, 99.996f}, 0.5f);
  EXPECT_NEAR(prop(0).pos.x, 101.23f, 1e-4f);
  EXPECT_NEAR(prop(0).pos.z, 100.0f, 1e-4f);
  EXPECT_NEAR(prop(0).yaw * 57.29578f, 28.6f, 1e-4f) << "0.5 rad is 28.648 degrees";
  EXPECT_NE(PropSet::get().checksum(), placed);

  PropSet::get().setTag(0, "door");
  PropSet::get().setTexture(0, "wall", "brick");
  editor_.duplicateSelected();
  ASSERT_EQ(PropSet::get().props().size(), 2u);
  EXPECT_EQ(editor_.selection(), 1);
  EXPECT_EQ(prop(1).pos, (Vec3{107.0f, 20.0f, 106.0f})) << "6 m along +x and +z, on the grid";
  EXPECT_EQ(prop(1).yaw, prop(0).yaw);
  EXPECT_EQ(prop(1).tag, "door");
  EXPECT_EQ(prop(1).texTo, "brick");

  editor_.deleteSelected();
  EXPECT_EQ(PropSet::get().props().size(), 1u);
  EXPECT_EQ(editor_.selection(), -1);
  editor_.undo();
  EXPECT_EQ(PropSet::get().props().size(), 2u);
  editor_.redo();
  EXPECT_EQ(PropSet::get().props().size(), 1u);
}

TEST_F(EditorTest, UndoKeepsTwoHundredSnapshots) {
  editor_.arm(armIndex("room"));
  editor_.placeAt(Vec3{0, 0, 0});  // edit 1
  editor_.arm(-1);
  for (int i = 1; i <= 200; ++i) {  // edits 2..201
    editor_.pushUndo();
    editor_.moveSelected(Vec3{float(i), 0, 0}, 0);
    editor_.setSelection(0);
  }
  EXPECT_EQ(editor_.undoDepth(), Editor::kMaxUndo) << "the oldest of 201 snapshots is dropped";
  for (int i = 0; i < 200; ++i) editor_.undo();
  EXPECT_EQ(editor_.undoDepth(), 0u);
  ASSERT_EQ(PropSet::get().props().size(), 1u) << "the empty layout before edit 1 is gone";
  EXPECT_EQ(prop(0).pos.x, 0.0f);
  editor_.undo();
  EXPECT_EQ(editor_.message(), "Nothing to undo");
  EXPECT_EQ(editor_.redoDepth(), 200u);
  for (int i = 0; i < 200; ++i) editor_.redo();
  EXPECT_EQ(prop(0).pos.x, 200.0f);
  editor_.redo();
  EXPECT_EQ(editor_.message(), "Nothing to redo");

  editor_.undo();
  EXPECT_EQ(editor_.redoDepth(), 1u);
  editor_.setSelection(0);
  editor_.pushUndo();  // any new edit empties the redo stack
  EXPECT_EQ(editor_.redoDepth(), 0u);
}

TEST_F(EditorTest, SaveThenReloadKeepsChecksum) {
  editor_.arm(armIndex("room"));
  editor_.setPlaceYaw(1.0f);
  editor_.placeAt(Vec3{100.3f, 20.117f, 50.8f});
  editor_.placeAt(Vec3{-40, 7.5f, 12});
  PropSet::get().setTag(1, "spawn");
  PropSet::get().finish();
  uint64_t before = PropSet::get().checksum();
  ASSERT_NE(before, 0u);
  ASSERT_TRUE(editor_.save());
  EXPECT_FALSE(editor_.dirty());
  EXPECT_EQ(editor_.message(),
            "Saved 2 props to " + env_.propsPath + ". Publish: vrel push-assets");
  std::string text = vrel::test::readFile(env_.propsPath);
  EXPECT_EQ(text.rfind("# Placed props: interiors from the imported interior set", 0), 0u);
  EXPECT_NE(text.find("# Written by the world editor (vrel_client --edit); publish with: vrel "
                      "push-assets\nprop room 100.00 20.12 51.00 57.3\nprop room -40.00 7.50 "
                      "12.00 57.3 tag=spawn\n"),
            std::string::npos)
      << text;

  editor_.deleteSelected();
  EXPECT_TRUE(editor_.dirty());
  editor_.reload();
  EXPECT_FALSE(editor_.dirty());
  EXPECT_EQ(editor_.undoDepth(), 0u);
  EXPECT_EQ(editor_.message(), "Reloaded " + env_.propsPath);
  EXPECT_EQ(PropSet::get().props().size(), 2u);
  EXPECT_EQ(PropSet::get().checksum(), before);

  // A fresh set loading the file (as the server and every client do) agrees.
  PropSet::get().clear();
  PropSet::get().load(env_.assetsDir, env_.propsPath);
  EXPECT_EQ(PropSet::get().checksum(), before);
}

TEST_F(EditorTest, EveryHeadingReadsBackFromTheSavedFile) {
  // Headings are kept in whole tenths of a degree; what the editor holds must be
  // exactly what the layout reader makes of the saved text, for every heading.
  editor_.arm(armIndex("room"));
  for (int tenths = 0; tenths < 3600; tenths += 7) {
    editor_.setPlaceYaw(float(tenths) / 10.0f * 0.017453292f);
    editor_.placeAt(Vec3{float(tenths), 10.0f, 0.0f});
  }
  const uint64_t edited = PropSet::get().checksum();
  ASSERT_TRUE(editor_.save());
  PropSet::get().clear();
  PropSet::get().load(env_.assetsDir, env_.propsPath);
  EXPECT_EQ(PropSet::get().props().size(), 515u);
  EXPECT_EQ(PropSet::get().checksum(), edited);
}

TEST_F(EditorTest, FailingSaveKeepsOldFileAndUnsavedEdits) {
  editor_.arm(armIndex("room"));
  editor_.placeAt(Vec3{1, 2, 3});
  ASSERT_TRUE(editor_.save());
  std::string saved = vrel::test::readFile(env_.propsPath);
  editor_.placeAt(Vec3{9, 9, 9});
  ASSERT_TRUE(editor_.dirty());

  // The layout path is taken by a folder: the new text cannot replace it.
  Editor::Env env = env_;
  env.propsPath = (dir_.path / "taken").string();
  fs::create_directories(dir_.path / "taken" / "inside");
  Editor other;
  other.start(env);
  other.arm(1);
  other.placeAt(Vec3{0, 0, 0});
  EXPECT_FALSE(other.save());
  EXPECT_TRUE(other.dirty());
  EXPECT_EQ(other.message(), "Could not write " + env.propsPath);
  EXPECT_TRUE(fs::is_directory(dir_.path / "taken" / "inside"));

  // A folder that does not exist.
  env.propsPath = (dir_.path / "missing" / "props.layout").string();
  Editor third;
  third.start(env);
  third.arm(1);
  third.placeAt(Vec3{0, 0, 0});
  EXPECT_FALSE(third.save());
  EXPECT_TRUE(third.dirty());

  // Nothing else was left behind next to the real layout, which is unchanged.
  EXPECT_EQ(vrel::test::readFile(env_.propsPath), saved);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u) << "only the layout and the manifest";
}

TEST_F(EditorTest, RebuildAssetsMessages) {
  editor_.rebuildAssets();
  EXPECT_EQ(editor_.message(), "This build cannot run the asset build");

  Editor::Env env = env_;
  env.rebuildAssets = [] { return 3; };
  Editor failing;
  failing.start(env);
  failing.rebuildAssets();
  EXPECT_EQ(failing.message(),
            "The asset build failed (exit 3); the assets it built were reloaded; see the console");
  EXPECT_FALSE(failing.dirty());

  std::vector<std::string> forgotten;
  env.rebuildAssets = [this] {
    // The build produced the tower.
    vrel::test::writeFile(fs::path(env_.assetsDir) / "collision" / "tower.col",
                          colFile(roomTriangles()));
    vrel::test::writeFile(fs::path(env_.assetsDir) / "interiors" / "tower.glb", "glTF");
    return 0;
  };
  env.forgetVisual = [&forgotten](const std::string& n) { forgotten.push_back(n); };
  Editor ok;
  ok.start(env);
  ok.arm(1);
  ok.placeAt(Vec3{5, 5, 5});
  ok.rebuildAssets();
  EXPECT_EQ(ok.message(), "Assets rebuilt");
  EXPECT_TRUE(ok.dirty());
  EXPECT_EQ(forgotten, (std::vector<std::string>{"room"}));
  EXPECT_EQ(PropSet::get().props().size(), 1u);
  EXPECT_EQ(ok.built(), (std::vector<bool>{false, true, true}));
}

// A prop whose collision mesh is missing here is kept: drawn as a marker,
// counted in the messages, saved back unchanged, and placed once the asset
// build has made its mesh.
TEST_F(EditorTest, PropsWithoutTheirMeshAreKeptThroughSaveAndRebuild) {
  ASSERT_TRUE(vrel::test::writeFile(env_.propsPath,
                                    "prop room 10 20 30 0 tag=a\n"
                                    "prop tower 40 50 60 90 tag=flag tex=wall:brick\n"));
  std::vector<std::string> forgotten;
  Editor::Env env = env_;
  env.forgetVisual = [&forgotten](const std::string& n) { forgotten.push_back(n); };
  int status = 2;
  env.rebuildAssets = [&] {
    // A build that fails part-way after writing the tower's files.
    vrel::test::writeFile(fs::path(env_.assetsDir) / "collision" / "tower.col",
                          colFile(roomTriangles()));
    return status;
  };
  Editor ed;
  ed.start(env);
  ed.reload();
  EXPECT_EQ(PropSet::get().props().size(), 1u);
  ASSERT_EQ(PropSet::get().unplaced().size(), 1u);
  EXPECT_EQ(ed.message(),
            "Reloaded " + env_.propsPath + " (1 without a collision mesh here, kept unchanged)");
  std::vector<vrel::Vertex> overlay;
  ed.draw(overlay);
  EXPECT_FALSE(overlay.empty()) << "the kept prop's marker";

  // Editing the others and saving keeps the line.
  ed.setSelection(0);
  ed.deleteSelected();
  ASSERT_TRUE(ed.save());
  EXPECT_EQ(ed.message(), "Saved 1 props (1 without a collision mesh here, kept unchanged) to " +
                              env_.propsPath + ". Publish: vrel push-assets");
  EXPECT_NE(
      vrel::test::readFile(env_.propsPath).find("prop tower 40 50 60 90 tag=flag tex=wall:brick\n"),
      std::string::npos)
      << vrel::test::readFile(env_.propsPath);
  ed.undo();
  EXPECT_EQ(PropSet::get().props().size(), 1u);

  // The failed build wrote the tower's mesh: it is reloaded and placed.
  ed.rebuildAssets();
  EXPECT_EQ(ed.message(),
            "The asset build failed (exit 2); the assets it built were reloaded; see the console");
  ASSERT_EQ(PropSet::get().props().size(), 2u);
  EXPECT_TRUE(PropSet::get().unplaced().empty());
  EXPECT_EQ(PropSet::get().props()[1].tag, "flag");
  EXPECT_EQ(PropSet::get().props()[1].texTo, "brick");
  EXPECT_EQ(forgotten, (std::vector<std::string>{"room", "tower"}));
  ASSERT_TRUE(ed.save());
  PropSet::get().clear();
  EXPECT_EQ(PropSet::get().load(env_.assetsDir, env_.propsPath), 2u);
}

// Tags and texture swaps that the layout cannot hold are refused where they
// are set; what is accepted saves to a layout whose checksum is the one the
// server and every client load.
TEST_F(EditorTest, TagsAndTextureSwapsReadBackWithTheSameChecksum) {
  editor_.arm(armIndex("room"));
  editor_.placeAt(Vec3{10, 5, 10});
  ASSERT_EQ(editor_.selection(), 0);
  struct Case {
    const char* tag;
    bool ok;
  } tags[] = {{"spawn", true}, {"flag#2", false}, {"a b", false}, {"x:y=z", true}};
  for (const Case& c : tags) {
    EXPECT_EQ(editor_.setSelectedTag(c.tag), c.ok) << c.tag;
    if (!c.ok) {
      EXPECT_EQ(editor_.message(), "A tag cannot hold blanks or '#'") << c.tag;
    }
  }
  struct Swap {
    const char* from;
    const char* to;
    bool ok;
  } swaps[] = {{"glass pane", "wall", false},
               {"glass#1", "wall", false},
               {"a:b", "wall", false},
               {"glass", "br ick", false},
               {"glass", "wall", true}};
  for (const Swap& c : swaps) EXPECT_EQ(editor_.setSelectedTexture(c.from, c.to), c.ok) << c.from;
  const vrel::world::Prop& p = prop(0);
  EXPECT_EQ(p.tag, "x:y=z");
  EXPECT_EQ(p.texFrom, "glass");
  EXPECT_EQ(p.texTo, "wall");
  const uint64_t edited = PropSet::get().checksum();
  ASSERT_TRUE(editor_.save());
  PropSet::get().clear();
  PropSet::get().load(env_.assetsDir, env_.propsPath);
  ASSERT_EQ(PropSet::get().props().size(), 1u);
  EXPECT_EQ(PropSet::get().checksum(), edited);
  EXPECT_EQ(prop(0).tag, "x:y=z");
  EXPECT_EQ(prop(0).texFrom, "glass");
  EXPECT_EQ(prop(0).texTo, "wall");
}

// An asset id with capitals is one asset from the manifest to the files the
// real asset build writes and the props that use them: listed once, placed,
// and still there after "Rebuild assets".
TEST_F(EditorTest, CapitalIdsAreOneAssetThroughTheRealBuild) {
  const std::string tool = VREL_BUILD_DIR "/vrel_manifest";
  const std::string shape2glb = VREL_BUILD_DIR "/vrel_shape2glb";
  if (!fs::exists(tool) || !fs::exists(shape2glb)) GTEST_SKIP() << "the asset tools are not built";
  // A 4 m box as the source.
  std::string obj;
  for (int i = 0; i < 8; ++i)
    obj += "v " + std::to_string((i & 1) ? 2 : -2) + " " + std::to_string((i & 2) ? 4 : 0) + " " +
           std::to_string((i & 4) ? 2 : -2) + "\n";
  obj += "f 1 3 4 2\nf 5 6 8 7\nf 1 2 6 5\nf 3 7 8 4\nf 1 5 7 3\nf 2 4 8 6\n";
  ASSERT_TRUE(vrel::test::writeFile(dir_.path / "src" / "box.obj", obj));
  ASSERT_TRUE(vrel::test::writeFile(
      env_.manifestPath, "asset room interior src/room.obj\nasset Bunker interior src/box.obj\n"));
  // An interior model of the same name in other case, as an older build left it.
  ASSERT_TRUE(vrel::test::writeFile(fs::path(env_.assetsDir) / "interiors" / "Bunker.glb", "glTF"));
  Editor::Env env = env_;
  std::string buildLog;
  env.rebuildAssets = [&] {
    const auto r = vrel::test::runProcess(
        tool, {"build", env_.manifestPath, env_.assetsDir, shape2glb}, dir_.path, 120 * 1000);
    buildLog = r.output;
    return r.status;
  };
  Editor ed;
  ed.start(env);
  ed.rebuildAssets();
  EXPECT_TRUE(fs::exists(fs::path(env_.assetsDir) / "collision" / "bunker.col")) << buildLog;
  EXPECT_EQ(std::count(ed.assets().begin(), ed.assets().end(), "bunker"), 1);
  EXPECT_EQ(std::count(ed.assets().begin(), ed.assets().end(), "Bunker"), 0);

  int bunker = -1;
  for (size_t i = 0; i < ed.assets().size(); ++i)
    if (ed.assets()[i] == "bunker") bunker = int(i);
  ASSERT_GE(bunker, 0);
  ed.arm(bunker);
  ed.placeAt(Vec3{30, 5, 30});
  ASSERT_EQ(PropSet::get().props().size(), 1u) << ed.message();
  ed.rebuildAssets();
  EXPECT_EQ(PropSet::get().props().size(), 1u) << ed.message() << "\n" << buildLog;
  EXPECT_TRUE(PropSet::get().unplaced().empty());
  ASSERT_TRUE(ed.save());
  EXPECT_NE(vrel::test::readFile(env_.propsPath).find("prop bunker 30.00 5.00 30.00"),
            std::string::npos);
  PropSet::get().clear();
  EXPECT_EQ(PropSet::get().load(env_.assetsDir, env_.propsPath), 1u);
}

TEST_F(EditorTest, PickFindsTerrainAndProps) {
  Vec3 ground = openGround();
  Editor::Hit hit = editor_.pick(ground + Vec3{0, 50, 0}, Vec3{0, -1, 0}, false);
  ASSERT_TRUE(hit.any);
  EXPECT_FALSE(hit.onProp);
  EXPECT_NEAR(hit.at.y, ground.y, 0.01f);

  editor_.arm(armIndex("room"));
  editor_.setSnapGrid(false);
  editor_.placeAt(ground);
  float y = PropSet::get().props()[0].pos.y;
  // Through the doorway to the back wall; beside it, the front wall.
  hit = editor_.pick(Vec3{ground.x, y + 1.0f, ground.z + 20.0f}, Vec3{0, 0, -1}, false);
  ASSERT_TRUE(hit.onProp);
  EXPECT_EQ(hit.prop, 0);
  EXPECT_NEAR(hit.at.z, ground.z - 5.0f, 0.01f);
  EXPECT_NEAR(hit.normal.z, 1.0f, 1e-4f) << "the normal faces the ray";
  hit = editor_.pick(Vec3{ground.x + 3.0f, y + 1.0f, ground.z + 20.0f}, Vec3{0, 0, -1}, false);
  EXPECT_NEAR(hit.at.z, ground.z + 5.0f, 0.01f);
  EXPECT_FALSE(
      editor_.pick(Vec3{ground.x, y + 1.0f, ground.z + 20.0f}, Vec3{0, 0, -1}, true).onProp);

  // Looking up into the sky: no terrain, but a prop in the way is still found.
  PropSet::get().setTransform(0, ground + Vec3{0, 200.0f, 0}, 0);
  hit = editor_.pick(ground + Vec3{0, 199.0f, 20.0f}, vrel::normalize(Vec3{0, 0.1f, -1}), false);
  EXPECT_TRUE(hit.onProp);
  EXPECT_NEAR(hit.at.z, ground.z - 5.0f, 0.01f);
}

// Walks a body with the real movement from `from` towards -z for `seconds`.
Vec3 walkFrom(Editor& editor, Vec3 from, float seconds) {
  editor.setCamera(from + Vec3{0, 1.7f, 0}, 0.0f, 0.0f);  // yaw 0 looks along -z
  editor.startWalk(nullptr);
  vrel::sim::Cmd cmd;
  cmd.moveZ = 127;
  for (float t = 0; t < seconds; t += 0.064f) editor.walk(0.064, cmd);
  Vec3 end = editor.walker().pos;
  editor.stopWalk(nullptr);
  return end;
}

TEST_F(EditorTest, WalkThroughDoorwayStoppedByWall) {
  Vec3 at = openGround();

  // Without the room, the same walk goes well past where its back wall will be.
  Vec3 free = walkFrom(editor_, at + Vec3{0, 0, 9}, 4.0f);
  ASSERT_LT(free.z, at.z - 8.0f) << "the open ground should let the body walk on";

  editor_.arm(armIndex("room"));
  editor_.placeAt(at);
  ASSERT_EQ(PropSet::get().props().size(), 1u);

  // Through the doorway and into the room, stopped by the back wall.
  Vec3 in = walkFrom(editor_, at + Vec3{0, 0, 9}, 4.0f);
  EXPECT_LT(in.z, at.z + 4.0f) << "the body should have passed the doorway";
  EXPECT_GT(in.z, at.z - 5.0f) << "the back wall should have stopped the body";
  EXPECT_NEAR(in.z, at.z - 4.5f, 0.2f) << "held one body radius from the back wall";

  // Beside the doorway the front wall stops it outside.
  Vec3 out = walkFrom(editor_, at + Vec3{3.0f, 0, 9}, 4.0f);
  EXPECT_GT(out.z, at.z + 5.0f) << "the front wall should have stopped the body";
  EXPECT_NEAR(out.z, at.z + 5.5f, 0.2f);
  EXPECT_NEAR(editor_.cameraPos().y, out.y + 5.7f, 1e-3f) << "leaving walk mode lifts the camera";
}

TEST_F(EditorTest, LongFrameRunsEightStepsAndDropsTheRest) {
  editor_.startWalk(nullptr);
  vrel::sim::Cmd idle;
  EXPECT_EQ(editor_.walk(0.5, idle), 8);
  EXPECT_EQ(editor_.walk(0.0, idle), 0) << "the remaining 0.244 s is dropped";
  EXPECT_EQ(editor_.walk(0.07, idle), 2);
  EXPECT_TRUE(editor_.walking());
}

}  // namespace

namespace {

// The lobby's announced props checksum of a vrel_server serving `assets` with
// the layout at `layout`; nullopt (with the log in `log`) when it never answered.
std::optional<uint64_t> announcedChecksum(const fs::path& dir, const fs::path& assets,
                                          const fs::path& layout, std::string& log) {
  vrel::test::Child server(
      VREL_BUILD_DIR "/vrel_server",
      {"--bind", "127.0.0.1", "--lobby-port", "0", "--game-port", "0", "--asset-port", "0",
       "--data", (dir / "data").string(), "--assets", assets.string(), "--props", layout.string()});
  std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
  std::smatch m;
  bool up = server.readUntil(
      [&](const std::string& s) { return std::regex_search(s, m, listening); }, 15000);
  log = server.output();
  if (!up) return std::nullopt;
  std::string out = server.output();
  std::regex_search(out, m, listening);
  vrel::LobbyClient lobby;
  lobby.connect("127.0.0.1", static_cast<uint16_t>(std::stoi(m[1].str())));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<vrel::LobbyEvent> ev = lobby.poll()) {
      if (ev->kind == vrel::LobbyEvent::Connected && ev->ok) return ev->server.propsChecksum;
      log += "\n(lobby: " + ev->message + ")";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

}  // namespace

// The layout the editor saves is what the server announces and what a fresh
// client loads: all three agree on the placement checksum.
TEST_F(EditorTest, SavedLayoutIsServedWithTheSameChecksum) {
  editor_.arm(armIndex("room"));
  editor_.setPlaceYaw(0.7f);
  editor_.placeAt(Vec3{120.4f, 30.2f, -300.6f});
  editor_.placeAt(Vec3{-80, 12.25f, 44});
  PropSet::get().setTag(1, "flag");
  PropSet::get().finish();
  ASSERT_TRUE(editor_.save());
  const uint64_t edited = PropSet::get().checksum();
  ASSERT_NE(edited, 0u);

  std::string log;
  std::optional<uint64_t> announced =
      announcedChecksum(dir_.path, env_.assetsDir, env_.propsPath, log);
  ASSERT_TRUE(announced.has_value()) << log;
  EXPECT_EQ(*announced, edited) << log;
}

TEST_F(EditorTest, GuiFreshClientLoadsTheSavedLayout) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  // A developer tree: the client reads assets/ and data/props.layout from its
  // folder and stays off the network.
  const fs::path tree = dir_.path / "tree";
  fs::create_directories(tree / "assets" / "models");
  fs::copy(fs::path(env_.assetsDir) / "collision", tree / "assets" / "collision",
           fs::copy_options::recursive);
  ASSERT_TRUE(
      vrel::test::writeFile(tree / "client.cfg", "width = 160\nheight = 100\nasset_sync = off\nanisotropy = 1\n"));
  Editor::Env env = env_;
  env.propsPath = (tree / "data" / "props.layout").string();
  fs::create_directories(tree / "data");
  Editor editor;
  editor.start(env);
  editor.arm(1);
  editor.placeAt(Vec3{120.4f, 30.2f, -300.6f});
  editor.placeAt(Vec3{-80, 12.25f, 44});
  ASSERT_TRUE(editor.save());
  const uint64_t edited = PropSet::get().checksum();

  std::string log;
  std::optional<uint64_t> announced =
      announcedChecksum(dir_.path, tree / "assets", env.propsPath, log);
  ASSERT_TRUE(announced.has_value()) << log;
  EXPECT_EQ(*announced, edited);

  vrel::test::ProcessResult r = vrel::test::runProcess(
      VREL_BUILD_DIR "/vrel_client", {"client.cfg", "--frames", "2"}, tree, 120 * 1000);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[client] props: 2 placed (checksum " + hex16(*announced) + ")"),
            std::string::npos)
      << r.output;
}

using vrel::test::Patch;
using vrel::test::patch;

// The editor started from the command line: the continent between the asset
// list on the left and the placed props on the right, the menu bar on top and
// the status line at the bottom. 640 pixels leave a strip of world between the
// two windows.
TEST_F(EditorTest, GuiEditShotShowsItsWindows) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under scripts/xvfb.sh)";
  constexpr int kW = 640, kH = 160;
  const fs::path tree = dir_.path / "tree";
  fs::create_directories(tree / "assets" / "models");
  ASSERT_TRUE(
      vrel::test::writeFile(tree / "client.cfg", "width = 640\nheight = 160\nasset_sync = off\nanisotropy = 1\n"));
  vrel::test::ProcessResult r =
      vrel::test::runProcess(VREL_BUILD_DIR "/vrel_client",
                             {"client.cfg", "--edit", "--shot", "edit.png"}, tree, 300 * 1000,
                             {vrel::test::kFewShotFrames});
  ASSERT_EQ(r.status, 0) << r.output;
  vrel::Image img;
  ASSERT_TRUE(vrel::loadPng((tree / "edit.png").string(), img)) << r.output;
  ASSERT_EQ(img.w, kW);
  ASSERT_EQ(img.h, kH);

  const Patch world = patch(img, 274, 30, 326, 100);   // between the two windows
  const Patch assets = patch(img, 16, 60, 250, 100);   // "Assets" at (8, 30)
  const Patch placed = patch(img, 340, 60, 630, 100);  // "Placed props" at (W - 308, 30)
  const Patch menu = patch(img, 300, 2, 500, 14);      // the menu bar's empty part
  EXPECT_GT(world.colours, 40u) << "the shaded continent between the windows";
  for (const Patch& p : {assets, placed, menu}) {
    EXPECT_LT(p.mean, 60.0) << "a window's dark background";
    EXPECT_GT(world.mean, p.mean + 20.0) << "the world is brighter than the windows";
  }
}
