/*
 * Tests the prop editing session against a temporary assets folder, checking its effects through
 * the process-wide PropSet rather than through the session's own state. The fixture writes the
 * files, fills an Env whose clock and rebuild hooks point at the fixture's own counters, and opens
 * the session. Each test then places rooms, edits them and compares layoutText snapshots taken
 * before and after, together with undo and redo depths, the unsaved flag, the selection, the
 * rebuild count and the session's message. PropSet is cleared in both SetUp and TearDown because
 * every test in the process shares that one set.
 */
#include "tools/worldedit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "propfixture.h"
#include "props.h"
#include "testutil.h"
#include "world.h"

namespace {

namespace fs = std::filesystem;
using vrel::Vec3;
using vrel::WorldEdit;
using vrel::world::PropSet;

// Degrees-to-radians factor, pi / 180 at float precision; placeRoom and the yaw checks use it, so
// 30 degrees becomes about 0.5236 rad.
constexpr float kRadPerDeg = 0.017453292f;

// The placed props as text, one line each, every float to the last bit, so
// that two layouts compare equal only when the props are the same.
std::string layoutText() {
  std::string out;
  for (const PropSet::Spec& s : PropSet::get().specs()) {
    char line[256];
    // %.9g prints enough digits to bring any float back exactly, so a change in its last bit still
    // changes the text; the tag and the texture pair are printed too, so tag and texture edits
    // also show up.
    std::snprintf(line, sizeof line, "%s %.9g %.9g %.9g %.9g tag=%s tex=%s:%s\n", s.name.c_str(),
                  double(s.pos.x), double(s.pos.y), double(s.pos.z), double(s.yaw), s.tag.c_str(),
                  s.texFrom.c_str(), s.texTo.c_str());
    out += line;
  }
  return out;
}

// An edit session over a temporary assets folder holding one placeable room
// ("room") and one asset the manifest lists but nobody built ("tower").
class WorldEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test that ran earlier may have left props in the shared set, so it is emptied before this
    // session opens.
    PropSet::get().clear();
    const fs::path assets = dir_.path / "assets";
    // Only "room" gets a collision mesh, built from the fixture's triangles, so it can be placed;
    // "tower" has only its manifest line, so placing it fails.
    const struct {
      fs::path path;
      std::string bytes;
    } files[] = {
        {assets / "collision" / "room.col", vrel::test::colFile(vrel::test::roomTriangles())},
        {assets / "interiors" / "room.glb", "glTF"},
        {assets / "textures" / "wall.png", "png"},
        {dir_.path / "assets.manifest",
         "asset room interior src/room.obj\nasset tower interior src/tower.obj\n"},
    };
    for (const auto& f : files) ASSERT_TRUE(vrel::test::writeFile(f.path, f.bytes)) << f.path;
    env_.assetsDir = assets.string();
    env_.manifestPath = (dir_.path / "assets.manifest").string();
    env_.propsPath = (dir_.path / "props.layout").string();
    // Both hooks capture this: clock_ is read whenever a message is stamped, and rebuilds_ counts
    // the scenery rebuilds that the tests compare.
    env_.clockMs = [this] { return clock_; };
    env_.rebuild = [this] { ++rebuilds_; };
    // The Env must be filled before open; the assert pins the list order, so arm(0) is room and
    // arm(1) is tower in every test.
    edit_.open(env_);
    ASSERT_EQ(edit_.assets(), (std::vector<std::string>{"room", "tower"}));
  }
  void TearDown() override { PropSet::get().clear(); }

  // Places a room at (x, 10.37, z) facing deg degrees and leaves it selected.
  void placeRoom(float x, float z, float deg = 0.0f) {
    // The heading is set before placeAt so that the new prop takes it; disarming afterwards keeps
    // stray clicks from placing more rooms, while the new prop stays selected.
    edit_.arm(0);
    edit_.setPlaceYaw(deg * kRadPerDeg);
    edit_.placeAt(Vec3{x, 10.37f, z});
    edit_.arm(-1);
  }

  vrel::test::TempDir dir_;
  WorldEdit::Env env_;
  WorldEdit edit_;
  int rebuilds_ = 0;
  // Starts at a nonzero value so that a stamp read from this clock can be told apart from the 0 of
  // a session that has no clock.
  uint64_t clock_ = 1000;
};

// With the grid on, x and z round to whole metres and y always rounds to centimetres; for example
// 10.4 becomes 10, -7.6 becomes -8 and 3.456 becomes 3.46. Halves round away from zero (2.5 to 3,
// -2.5 to -3, 0.125 to 0.13), and -0.4 gives -0.0, which compares equal to 0.
TEST_F(WorldEditTest, SnappingToTheGridAndToCentimetres) {
  struct Case {
    bool grid;
    Vec3 in;
    Vec3 out;
  } cases[] = {
      {true, {10.4f, 3.456f, -7.6f}, {10.0f, 3.46f, -8.0f}},
      {false, {10.4f, 3.456f, -7.6f}, {10.4f, 3.46f, -7.6f}},
      {true, {-0.4f, -2.004f, 0.6f}, {-0.0f, -2.0f, 1.0f}},
      {true, {2.5f, 0.125f, -2.5f}, {3.0f, 0.13f, -3.0f}},
  };
  for (const Case& c : cases) {
    edit_.setSnapGrid(c.grid);
    Vec3 got = edit_.snapped(c.in);
    EXPECT_EQ(got, c.out) << "grid " << c.grid << " at " << c.in.x << ", " << c.in.y << ", "
                          << c.in.z << " gave " << got.x << ", " << got.y << ", " << got.z;
  }
}

TEST_F(WorldEditTest, PlacingSelectsTheNewPropAndMarksTheLayoutUnsaved) {
  placeRoom(0, 0);
  placeRoom(40, 0);
  EXPECT_EQ(PropSet::get().props().size(), 2u);
  EXPECT_EQ(edit_.selection(), 1) << "the new prop is the selection";
  EXPECT_TRUE(edit_.dirty());
  EXPECT_EQ(edit_.undoDepth(), 2u) << "one snapshot per placing";
  EXPECT_EQ(rebuilds_, 2) << "the scenery is rebuilt after each change";
  EXPECT_EQ(edit_.message(), "Placed room");

  // An asset without a collision mesh places nothing and changes nothing.
  const std::string before = layoutText();
  // Tower has no collision file, so this placing must leave the props, the undo depth, the
  // selection and the rebuild count as they were.
  edit_.arm(1);
  edit_.placeAt(Vec3{80, 10, 0});
  EXPECT_EQ(edit_.message(), "No collision mesh for tower");
  EXPECT_EQ(layoutText(), before);
  EXPECT_EQ(edit_.undoDepth(), 2u) << "no snapshot for a placing that did not happen";
  EXPECT_EQ(edit_.selection(), 1);
  EXPECT_EQ(rebuilds_, 2);

  // Nothing armed: a click places nothing.
  edit_.arm(-1);
  edit_.placeAt(Vec3{80, 10, 0});
  EXPECT_EQ(layoutText(), before);
}

// Every edit of the selected prop takes exactly one snapshot before it changes
// anything, marks the layout unsaved, and is undone and redone whole.
TEST_F(WorldEditTest, EveryEditIsOneUndoStepThatRedoRestores) {
  struct Case {
    const char* name;
    std::function<void(WorldEdit&)> edit;
  } cases[] = {
      {"reposition",
       [](WorldEdit& e) {
         e.reposition(Vec3{3.25f, 12.5f, -4.75f}, 1.0f);
       }},
      {"turn", [](WorldEdit& e) { e.turn(15.0f); }},
      {"nudge",
       [](WorldEdit& e) {
         e.nudge(Vec3{0.1f, -1.0f, 1.0f});
       }},
      {"to ground", [](WorldEdit& e) { e.toGround(); }},
      {"duplicate", [](WorldEdit& e) { e.duplicateSelected(); }},
      {"delete", [](WorldEdit& e) { e.deleteSelected(); }},
      {"tag", [](WorldEdit& e) { EXPECT_TRUE(e.setSelectedTag("flag")); }},
      {"texture", [](WorldEdit& e) { EXPECT_TRUE(e.setSelectedTexture("glass", "wall")); }},
  };
  // Each case starts over: removing the layout file and reloading gives an empty, saved session,
  // so the dirty flag seen after the edit can only have come from the edit.
  for (const Case& c : cases) {
    fs::remove(env_.propsPath);
    edit_.reload();  // no layout file: empty, saved, no undo
    placeRoom(100, 50, 30);
    placeRoom(140, 50);
    edit_.setSelection(0);
    // Saving clears the unsaved flag, so the dirty check after the edit shows that the edit itself
    // set it.
    ASSERT_TRUE(edit_.save());
    const std::string before = layoutText();
    const size_t depth = edit_.undoDepth();

    c.edit(edit_);
    const std::string after = layoutText();
    EXPECT_NE(after, before) << c.name << " changed nothing";
    EXPECT_EQ(edit_.undoDepth(), depth + 1) << c.name;
    EXPECT_TRUE(edit_.dirty()) << c.name;

    // Undo restores the snapshot taken before the edit and clears the selection; redo then
    // reapplies the edit, which empties the one-entry redo stack.
    edit_.undo();
    EXPECT_EQ(layoutText(), before) << c.name << " was not undone whole";
    EXPECT_EQ(edit_.selection(), -1) << c.name;
    edit_.redo();
    EXPECT_EQ(layoutText(), after) << c.name << " was not redone whole";
    EXPECT_EQ(edit_.redoDepth(), 0u) << c.name;
  }
}

// Without a selection the same edits do nothing at all: no snapshot, no
// unsaved flag, no rebuild.
TEST_F(WorldEditTest, EditsWithoutASelectionDoNothing) {
  placeRoom(100, 50);
  ASSERT_TRUE(edit_.save());
  edit_.setSelection(-1);
  const std::string before = layoutText();
  const size_t depth = edit_.undoDepth();
  const int rebuilds = rebuilds_;
  // moveSelected has no case in the table above; here it only has to show that it does nothing
  // without a selection.
  edit_.moveSelected(Vec3{1, 2, 3}, 0.5f);
  edit_.reposition(Vec3{1, 2, 3}, 0.5f);
  edit_.nudge(Vec3{1, 0, 0});
  edit_.toGround();
  edit_.duplicateSelected();
  edit_.deleteSelected();
  EXPECT_FALSE(edit_.setSelectedTag("flag"));
  EXPECT_FALSE(edit_.setSelectedTexture("glass", "wall"));
  EXPECT_EQ(layoutText(), before);
  EXPECT_EQ(edit_.undoDepth(), depth);
  EXPECT_FALSE(edit_.dirty());
  EXPECT_EQ(rebuilds_, rebuilds);

  // A selected prop nudged by nothing is not an edit either.
  edit_.setSelection(0);
  // A zero vector would change nothing, so it must take no snapshot and leave the layout saved.
  edit_.nudge(Vec3{});
  EXPECT_EQ(edit_.undoDepth(), depth);
  EXPECT_FALSE(edit_.dirty());
}

TEST_F(WorldEditTest, ANewEditEmptiesTheRedoStack) {
  placeRoom(0, 0);
  placeRoom(40, 0);
  edit_.undo();
  ASSERT_EQ(edit_.redoDepth(), 1u);
  ASSERT_EQ(PropSet::get().props().size(), 1u);

  edit_.setSelection(0);
  // Any new edit clears the redo stack, so the undone second room cannot be redone over the nudged
  // layout.
  edit_.nudge(Vec3{1, 0, 0});
  EXPECT_EQ(edit_.redoDepth(), 0u);
  const std::string edited = layoutText();
  edit_.redo();
  EXPECT_EQ(edit_.message(), "Nothing to redo");
  EXPECT_EQ(layoutText(), edited) << "the undone placing must not come back over the new edit";
  EXPECT_EQ(PropSet::get().props().size(), 1u);
}

TEST_F(WorldEditTest, TurningWithoutASelectionTurnsThePlacingHeading) {
  // With nothing selected, turns add to the placing heading: 15 + 15 = 30 degrees, with no
  // snapshot taken.
  edit_.turn(15.0f);
  edit_.turn(15.0f);
  EXPECT_NEAR(edit_.placeYaw(), 30.0f * kRadPerDeg, 1e-6f);
  EXPECT_EQ(edit_.undoDepth(), 0u);
  EXPECT_FALSE(edit_.dirty());

  edit_.arm(0);
  edit_.placeAt(Vec3{0, 10, 0});
  // The newly placed prop is selected, so this turn applies to it instead: 30 - 45 gives -15
  // degrees, and the placing heading stays at 30.
  edit_.turn(-45.0f);
  EXPECT_NEAR(PropSet::get().props()[0].yaw, -15.0f * kRadPerDeg, 1e-5f);
  EXPECT_NEAR(edit_.placeYaw(), 30.0f * kRadPerDeg, 1e-6f) << "the selected prop turned instead";
}

TEST_F(WorldEditTest, SelectionIsDroppedWhenItsPropGoes) {
  placeRoom(0, 0);
  placeRoom(40, 0);
  placeRoom(80, 0);
  struct Case {
    int ask;
    int got;
  } selections[] = {{-5, -1}, {-1, -1}, {0, 0}, {2, 2}, {3, -1}, {1000, -1}};
  for (const Case& c : selections) {
    edit_.setSelection(c.ask);
    EXPECT_EQ(edit_.selection(), c.got) << c.ask;
    EXPECT_EQ(edit_.selected() != nullptr, c.got >= 0) << c.ask;
  }

  edit_.setSelection(1);
  // Removing index 1 shifts the room at x = 80 down to index 1, and the selection is dropped.
  edit_.deleteSelected();
  EXPECT_EQ(edit_.selection(), -1);
  ASSERT_EQ(PropSet::get().props().size(), 2u);
  EXPECT_EQ(PropSet::get().props()[1].pos.x, 80.0f) << "the props after it move up";
  edit_.deleteSelected();
  EXPECT_EQ(PropSet::get().props().size(), 2u) << "a delete without a selection removes nothing";

  edit_.setSelection(1);
  edit_.undo();
  EXPECT_EQ(PropSet::get().props().size(), 3u);
  EXPECT_EQ(edit_.selection(), -1) << "undo leaves nothing selected";
}

TEST_F(WorldEditTest, ChoosingAssetsAndPropsAndCancelling) {
  placeRoom(0, 0);
  ASSERT_EQ(edit_.selection(), 0);
  // Arming an asset clears the selection; choosing the asset that is already armed disarms it.
  edit_.chooseAsset(1);
  EXPECT_EQ(edit_.armed(), 1);
  EXPECT_EQ(edit_.selection(), -1) << "arming clears the selection";
  edit_.chooseAsset(0);
  EXPECT_EQ(edit_.armed(), 0);
  edit_.chooseAsset(0);
  EXPECT_EQ(edit_.armed(), -1) << "choosing the armed asset disarms it";

  edit_.chooseAsset(0);
  edit_.selectProp(0);
  EXPECT_EQ(edit_.selection(), 0);
  EXPECT_EQ(edit_.armed(), -1) << "picking a prop disarms";

  edit_.arm(0);
  // Cancel works in two steps: the first only disarms, and the second clears the selection.
  edit_.cancel();
  EXPECT_EQ(edit_.armed(), -1);
  EXPECT_EQ(edit_.selection(), 0) << "the first cancel only disarms";
  edit_.cancel();
  EXPECT_EQ(edit_.selection(), -1);

  // There are only two assets, so index 2 is out of range and leaves nothing armed.
  edit_.arm(2);
  EXPECT_EQ(edit_.armed(), -1) << "an index past the list disarms";
}

TEST_F(WorldEditTest, SavedLayoutReloadsToTheSameProps) {
  // Odd positions and headings such as 37.26 and 350 degrees test that the saved floats come back
  // exact; the duplicate copies the tag and texture, giving three props.
  placeRoom(100.3f, 50.8f, 37.26f);
  placeRoom(-40, 12, 350);
  ASSERT_TRUE(edit_.setSelectedTag("spawn"));
  ASSERT_TRUE(edit_.setSelectedTexture("glass", "wall"));
  edit_.duplicateSelected();
  ASSERT_TRUE(edit_.save());
  EXPECT_FALSE(edit_.dirty());
  EXPECT_EQ(edit_.message(), "Saved 3 props to " + env_.propsPath + ". Publish: vrel push-assets");
  const std::string saved = layoutText();
  const uint64_t checksum = PropSet::get().checksum();

  edit_.setSelection(0);
  edit_.deleteSelected();
  edit_.setSelection(0);
  edit_.nudge(Vec3{5, 0, 0});
  ASSERT_NE(layoutText(), saved);

  const int rebuilds = rebuilds_;
  // Reload discards both undo and redo history and rebuilds the scenery once.
  edit_.reload();
  EXPECT_EQ(layoutText(), saved);
  EXPECT_EQ(PropSet::get().checksum(), checksum);
  EXPECT_FALSE(edit_.dirty());
  EXPECT_EQ(edit_.selection(), -1);
  EXPECT_EQ(edit_.undoDepth(), 0u);
  EXPECT_EQ(edit_.redoDepth(), 0u);
  EXPECT_EQ(rebuilds_, rebuilds + 1);
  EXPECT_EQ(edit_.message(), "Reloaded " + env_.propsPath);
  edit_.undo();
  EXPECT_EQ(edit_.message(), "Nothing to undo") << "edits before a reload cannot be undone";
}

// A save that cannot write keeps everything the designer did: the props, the
// unsaved flag and the undo history, so that a later save still has it all.
TEST_F(WorldEditTest, AFailedSaveKeepsTheWorkAndTheUnsavedFlag) {
  WorldEdit::Env blocked = env_;
  blocked.propsPath = (dir_.path / "taken").string();
  // A folder with something inside it occupies the layout's file name, so the save fails to write
  // there.
  fs::create_directories(dir_.path / "taken" / "inside");  // a folder holds the name
  edit_.open(blocked);
  placeRoom(10, 10);
  placeRoom(30, 10, 90);
  const std::string work = layoutText();

  EXPECT_FALSE(edit_.save());
  EXPECT_EQ(edit_.message(), "Could not write " + blocked.propsPath);
  EXPECT_TRUE(edit_.dirty());
  EXPECT_EQ(layoutText(), work);
  EXPECT_EQ(edit_.selection(), 1);
  EXPECT_EQ(edit_.undoDepth(), 2u);

  // Back on a writable path, the same session saves all of it.
  edit_.open(env_);
  // Opening again with the writable Env keeps the props and the unsaved flag, so this save writes
  // all of the earlier work.
  EXPECT_TRUE(edit_.dirty()) << "opening again keeps the unsaved flag";
  ASSERT_TRUE(edit_.save());
  PropSet::get().clear();
  // Loading the file straight into the cleared set must give back the two rooms exactly as they
  // were placed.
  EXPECT_EQ(PropSet::get().load(env_.assetsDir, env_.propsPath), 2u);
  EXPECT_EQ(layoutText(), work);
}

TEST_F(WorldEditTest, MessagesAreStampedByTheGivenClock) {
  clock_ = 5000;
  edit_.undo();
  EXPECT_EQ(edit_.message(), "Nothing to undo");
  EXPECT_EQ(edit_.messageAt(), 5000u);
  clock_ = 9000;
  placeRoom(0, 0);
  EXPECT_EQ(edit_.messageAt(), 9000u);

  // A session that was never opened has no clock, so its messages are stamped 0.
  WorldEdit noClock;
  noClock.say("hello");
  EXPECT_EQ(noClock.message(), "hello");
  EXPECT_EQ(noClock.messageAt(), 0u);
}

TEST_F(WorldEditTest, TextureChoicesAreWhatTheLayoutCanHold) {
  const std::vector<std::string> layers = {"#flat", "brick", "glass pane", "a:b",
                                           "wall",  "",      "Brick",      "brick"};
  // Names starting with '#', names containing a space or a colon, empty names and duplicates are
  // dropped; the rest are sorted bytewise, so "Brick" comes before "brick". "wall", which the
  // textures folder holds, is listed even when no layers are given.
  EXPECT_EQ(edit_.textureChoices(layers), (std::vector<std::string>{"Brick", "brick", "wall"}));
  EXPECT_EQ(edit_.textureChoices({}), (std::vector<std::string>{"wall"}));
}

TEST_F(WorldEditTest, TheArmedAssetStaysArmedAcrossARefresh) {
  edit_.arm(1);  // tower
  // The new interior file adds "annex", lowercased, at the front of the list; in the built flags
  // only room is true.
  ASSERT_TRUE(vrel::test::writeFile(fs::path(env_.assetsDir) / "interiors" / "Annex.glb", "glTF"));
  edit_.refreshAssets();
  EXPECT_EQ(edit_.assets(), (std::vector<std::string>{"annex", "room", "tower"}));
  EXPECT_EQ(edit_.built(), (std::vector<bool>{false, true, false}));
  // The armed asset is tracked by name, so tower moves from index 1 to index 2.
  EXPECT_EQ(edit_.armed(), 2) << "still the tower, at its new place in the list";

  // Once the manifest no longer lists tower, the refresh disarms it, while annex, which came from
  // its file, stays in the list.
  ASSERT_TRUE(vrel::test::writeFile(env_.manifestPath, "asset room interior src/room.obj\n"));
  edit_.refreshAssets();
  EXPECT_EQ(edit_.assets(), (std::vector<std::string>{"annex", "room"}));
  EXPECT_EQ(edit_.armed(), -1) << "an asset no longer listed is disarmed";
}

}  // namespace
