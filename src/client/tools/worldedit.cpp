/*
 * Carries out the world editor's edits on the shared prop layout held by PropSet: placing, moving,
 * turning, tagging, re-texturing, deleting and duplicating props, with whole-layout snapshots for
 * undo and redo. Most layout edits follow the same order: pushUndo takes a snapshot, PropSet is
 * changed, then commit marks the edits unsaved, drops a selection past the end and asks the host
 * to rebuild the scenery. The placeable assets are the manifest's interiors merged with the model
 * files found on disk, and armed_ indexes that list while sel_ indexes the live props. Positions
 * are rounded to centimetres and headings to tenths of a degree, so that what is edited matches
 * what the layout file reads back.
 */
#include "tools/worldedit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "manifest.h"
#include "text.h"
#include "world.h"

namespace vrel {

namespace {

namespace fs = std::filesystem;
using world::PropSet;

// Single-precision factor used only for the rounding step; the radians stored afterwards come from
// the double factor below.
constexpr float kDegPerRad = 57.29578f;  // editor headings are whole tenths of these
// Turns the degree steps of turn() into radians, both for a selected prop and for the placing
// heading.
constexpr float kRadPerDeg = 0.017453292f;
constexpr double kRadPerDegExact = 0.017453292519943295;  // the layout reader's factor

// Written at the top of the layout file by save(), so the file documents its own line format for
// anyone reading or editing it by hand.
const char* const kLayoutHeader =
    "Placed props: interiors from the imported interior set, with triangle collision (see "
    "src/shared/props).\n"
    "  prop <collision-mesh-name> <x> <y> <z> <heading-degrees> [tag=<word>] "
    "[tex=<texture>:<replacement>]\n"
    "tag marks what a prop is for (flag, spawn...) and is checked like the position; tex only "
    "changes how it looks.\n"
    "The names are the file stems in assets/collision. Both the server and every client read "
    "this file and must\n"
    "have the same assets: a client whose props differ from the server's switches its own off "
    "and says so.\n"
    "Written by the world editor (vrel_client --edit); publish with: vrel push-assets";

// Lower-cased stems of the files with extension ext in dir.
std::vector<std::string> stemsIn(const fs::path& dir, const char* ext) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened, or an error while iterating, ends the loop with whatever was
  // collected so far; a missing folder gives an empty list.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // An entry whose type cannot be read counts as not a regular file and is skipped, rather than
    // ending the scan.
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    // The extension is lower-cased before comparing, so ext must be passed lower-case with its
    // dot: "Hall.GLB" matches ".glb" and yields "hall".
    if (lowerAscii(it->path().extension().string()) != ext) continue;
    out.push_back(lowerAscii(it->path().stem().string()));
  }
  return out;
}

// False on any filesystem error, as well as for a missing path or a directory.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void sortUnique(std::vector<std::string>& names) {
  // Sorting first is required: std::unique only removes adjacent duplicates.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

float roundTo(float v, float steps) {
  // Rounds to the nearest 1/steps: with steps 100, 1.234 becomes 123.4, rounds to 123 and returns
  // 1.23.
  return std::round(v * steps) / steps;
}

// A heading in whole tenths of a degree, as the layout file stores it. The
// radians are computed exactly as the layout reader computes them from the
// saved text (in double, then rounded to float), so the edited placement and
// the one the server and every client load from the saved file have the same
// checksum.
float tenthsOfDegree(float yaw) {
  // Example: a yaw of 0.5 rad is 28.6479 degrees, 286.479 tenths, rounded to 286, so 28.6 degrees,
  // which comes back as about 0.49916 rad.
  double tenths = std::round(double(yaw * kDegPerRad * 10.0f));
  return static_cast<float>(tenths / 10.0 * kRadPerDegExact);
}

}  // namespace

void WorldEdit::open(const Env& env) {
  // Assets are listed before the models are requested; unplaced lines are only reported here and
  // left as they are.
  env_ = env;
  refreshAssets();
  ensureVisuals();
  if (!PropSet::get().unplaced().empty())
    printf(
        "[client] editor: %zu props of the layout have no collision mesh here; kept, saved "
        "unchanged\n",
        PropSet::get().unplaced().size());
}

void WorldEdit::ensureVisuals() const {
  if (!env_.ensureVisual) return;
  // Only placed props with a mesh are asked for; unplaced lines get no model here.
  for (const world::Prop& p : PropSet::get().props()) {
    if (p.mesh) env_.ensureVisual(p.mesh->name);
  }
}

void WorldEdit::say(const std::string& text) {
  message_ = text;
  // Without a clock every message is stamped 0.
  messageAt_ = env_.clockMs ? env_.clockMs() : 0;
}

void WorldEdit::refreshAssets() {
  // The armed asset is remembered by name, not by index, because the rebuilt list may differ in
  // order and size; it is armed again only if that name is still listed.
  std::string armedName =
      armed_ >= 0 && size_t(armed_) < assets_.size() ? assets_[size_t(armed_)] : "";
  assets_.clear();
  built_.clear();
  textures_.clear();
  std::vector<std::string> names;
  manifest::Manifest m = manifest::Manifest::load(env_.manifestPath, nullptr);
  for (const manifest::Asset& a : m.assets()) {
    // The lower-cased id: the file stem the asset build writes and the mesh
    // name the props use.
    if (a.kind == manifest::Kind::Interior) names.push_back(manifest::fileStem(a.id));
  }
  // Model files on disk are added to the manifest's interiors, so a listed interior that is not
  // built yet still appears, and so does a model that has no manifest entry.
  fs::path dir(env_.assetsDir);
  for (std::string& s : stemsIn(dir / "interiors", ".glb")) names.push_back(std::move(s));
  sortUnique(names);
  for (const std::string& name : names) {
    assets_.push_back(name);
    // built_ stays parallel to assets_: an asset counts as built only when both its model and its
    // collision file exist, so a manifest interior not yet run through the asset build is listed
    // as false.
    built_.push_back(fileExists(dir / "interiors" / (name + ".glb")) &&
                     fileExists(dir / "collision" / (name + ".col")));
  }
  textures_ = stemsIn(dir / "textures", ".png");
  sortUnique(textures_);
  armed_ = -1;
  // Names are unique after sortUnique, so at most one index matches; with no match the asset stays
  // disarmed.
  for (size_t i = 0; i < assets_.size(); ++i) {
    if (!armedName.empty() && assets_[i] == armedName) armed_ = int(i);
  }
}

void WorldEdit::chooseAsset(int index) {
  // Choosing the armed asset again disarms it and keeps the selection; any other index goes
  // through arm, which disarms for an out-of-range index, and the selection is cleared either way.
  if (armed_ == index) {
    armed_ = -1;
  } else {
    arm(index);
    sel_ = -1;
  }
}

std::vector<std::string> WorldEdit::textureChoices(std::vector<std::string> layerNames) const {
  // The layer names are taken by value so they can be moved into the list.
  std::vector<std::string> names = textures_;
  for (std::string& n : layerNames) {
    // Empty names and names starting with '#' are dropped before the layout check.
    if (!n.empty() && n[0] != '#') names.push_back(std::move(n));
  }
  // Only names the layout reads back exactly are offered (a material name may
  // hold blanks); ':' would split the pair.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) {
                               return !PropSet::layoutWord(n) || n.find(':') != std::string::npos;
                             }),
              names.end());
  // Sorted after filtering, so a name found both in the folder and among the layers is offered
  // once.
  sortUnique(names);
  return names;
}

void WorldEdit::setSelection(int i) {
  // Any out-of-range index, including negatives other than -1, becomes -1.
  sel_ = i >= 0 && size_t(i) < PropSet::get().props().size() ? i : -1;
}

const world::Prop* WorldEdit::selected() const {
  const PropSet& set = PropSet::get();
  // The index is checked against the live prop count on every call, since undo, reload or a
  // deletion can shrink the set under a stored sel_.
  return sel_ >= 0 && size_t(sel_) < set.props().size() ? &set.props()[size_t(sel_)] : nullptr;
}

void WorldEdit::selectProp(int i) {
  setSelection(i);
  armed_ = -1;
}

void WorldEdit::cancel() {
  // A first call only disarms; only a call with nothing armed clears the selection.
  if (armed_ >= 0)
    armed_ = -1;
  else
    sel_ = -1;
}

Vec3 WorldEdit::snapped(Vec3 p) const {
  // Example with grid snapping on: (3.46, 1.234, -7.5) becomes (3, 1.23, -8); with it off, x and z
  // keep their values.
  Vec3 out = p;
  out.y = roundTo(p.y, 100.0f);
  if (snapGrid_) {
    out.x = std::round(p.x);
    out.z = std::round(p.z);
  }
  return out;
}

void WorldEdit::commit() {
  dirty_ = true;
  // sel_ equal to or past the new prop count is dropped, e.g. after an undo restores a layout with
  // fewer props.
  if (sel_ >= int(PropSet::get().props().size())) sel_ = -1;
  if (env_.rebuild) env_.rebuild();
}

void WorldEdit::moveSelected(Vec3 pos, float yaw) {
  if (!selected()) return;
  PropSet& set = PropSet::get();
  // All three axes are rounded to centimetres here, unlike snapped(), which rounds x and z to
  // whole metres while grid snapping is on; a drag therefore keeps sub-metre positions.
  Vec3 p{roundTo(pos.x, 100.0f), roundTo(pos.y, 100.0f), roundTo(pos.z, 100.0f)};
  set.setTransform(sel_, p, tenthsOfDegree(yaw));
  set.finish();
  commit();
}

void WorldEdit::reposition(Vec3 pos, float yaw) {
  if (!selected()) return;
  // The snapshot is taken before the move, so undo returns the prop to where it stood.
  pushUndo();
  moveSelected(pos, yaw);
}

void WorldEdit::turn(float deg) {
  if (const world::Prop* p = selected()) {
    // The stored yaw is already rounded, so each step lands on a tenth of a degree again once
    // moveSelected rounds the sum.
    reposition(p->pos, p->yaw + deg * kRadPerDeg);
  } else {
    // Without a selection only placeYaw_ changes; it stays unrounded until placeAt passes it
    // through tenthsOfDegree.
    placeYaw_ += deg * kRadPerDeg;
  }
}

void WorldEdit::nudge(Vec3 d) {
  const world::Prop* p = selected();
  // A zero nudge returns before pushUndo, so it adds no undo step and leaves the redo stack alone.
  if (!p || (d.x == 0.0f && d.y == 0.0f && d.z == 0.0f)) return;
  reposition(p->pos + d, p->yaw);
}

void WorldEdit::toGround() {
  const world::Prop* p = selected();
  if (!p) return;
  // Only the height changes; x, z and the heading are kept, and moveSelected rounds the terrain
  // height to centimetres.
  reposition(Vec3{p->pos.x, world::terrainHeight(p->pos.x, p->pos.z), p->pos.z}, p->yaw);
}

void WorldEdit::placeAt(Vec3 at) {
  if (armed_ < 0 || size_t(armed_) >= assets_.size()) return;
  const std::string name = assets_[size_t(armed_)];
  PropSet& set = PropSet::get();
  // The name is checked before anything is loaded, so a refused name leaves the layout, the undo
  // stacks and the selection as they were.
  if (!PropSet::layoutName(name)) {
    say("Cannot place " + name + ": the layout cannot hold a name with blanks or '#'");
    return;
  }
  // A false result from ensureMesh stops here, before pushUndo, so a failed placement takes no
  // undo step.
  if (!set.ensureMesh(env_.assetsDir, name)) {
    say("No collision mesh for " + name);
    return;
  }
  if (env_.ensureVisual) env_.ensureVisual(name);
  pushUndo();
  // The point is snapped and the placing heading rounded to tenths of a degree, as for a move.
  bool placed = set.place(name, snapped(at), tenthsOfDegree(placeYaw_));
  set.finish();
  // On success the selection goes to the last prop index; when place returns false nothing is
  // selected.
  sel_ = placed ? int(set.props().size()) - 1 : -1;
  commit();
  say("Placed " + name);
}

void WorldEdit::pushUndo() {
  // A snapshot is the full list of prop specs, not a difference, so memory grows with layout size
  // times depth.
  undo_.push_back(PropSet::get().specs());
  // Past kMaxUndo the oldest snapshot is dropped from the front: the 201st push leaves 200, with
  // the first one gone.
  if (undo_.size() > kMaxUndo) undo_.erase(undo_.begin());
  // Any new edit empties redo, because the redo snapshots follow from a layout that this edit
  // replaces.
  redo_.clear();
}

void WorldEdit::undo() {
  restore(undo_, redo_, "Nothing to undo");
}

void WorldEdit::redo() {
  restore(redo_, undo_, "Nothing to redo");
}

void WorldEdit::restore(Snapshots& from, Snapshots& to, const char* nothingLeft) {
  // An empty stack only sets the message; the layout and the selection stay.
  if (from.empty()) {
    say(nothingLeft);
    return;
  }
  PropSet& set = PropSet::get();
  to.push_back(set.specs());  // no limit: both stacks together hold no more than pushUndo let in
  // The current layout was pushed onto the other stack first, so an undo followed by a redo gives
  // back the same specs.
  set.setSpecs(from.back());
  from.pop_back();
  // Cleared because an index in the restored layout need not name the same prop.
  sel_ = -1;
  commit();
}

void WorldEdit::deleteSelected() {
  if (!selected()) return;
  PropSet& set = PropSet::get();
  pushUndo();
  // sel_ is cleared after removal because the old index would now name another prop or lie past
  // the end.
  set.remove(sel_);
  set.finish();
  sel_ = -1;
  commit();
}

void WorldEdit::duplicateSelected() {
  if (!selected()) return;
  PropSet& set = PropSet::get();
  // Copied before place, since adding a prop may move the storage that selected() points into.
  world::Prop copy = *selected();
  // A prop without a mesh is not duplicated, and no undo step is taken.
  if (!copy.mesh) return;
  pushUndo();
  // Example with grid snapping: a prop at (3.4, 2, 5) is copied to (9.4, 2, 11), snapped to (9, 2,
  // 11).
  bool placed = set.place(copy.mesh->name, snapped(copy.pos + Vec3{6.0f, 0.0f, 6.0f}), copy.yaw);
  if (placed) {
    // The tag and the texture swap are copied onto the last prop only when place succeeded.
    world::Prop& p = set.props().back();
    p.tag = copy.tag;
    p.texFrom = copy.texFrom;
    p.texTo = copy.texTo;
  }
  set.finish();
  sel_ = placed ? int(set.props().size()) - 1 : -1;
  commit();
}

std::string WorldEdit::unplacedNote() const {
  const size_t n = PropSet::get().unplaced().size();
  if (n == 0) return "";
  return " (" + std::to_string(n) + " without a collision mesh here, kept unchanged)";
}

bool WorldEdit::save() {
  PropSet& set = PropSet::get();
  // The dirty flag is cleared only after the write succeeds.
  if (!set.save(env_.propsPath, kLayoutHeader)) {
    say("Could not write " + env_.propsPath);
    return false;
  }
  dirty_ = false;
  // The count includes the unplaced lines, which the file keeps alongside the placed props.
  say("Saved " + std::to_string(set.props().size() + set.unplaced().size()) + " props" +
      unplacedNote() + " to " + env_.propsPath + ". Publish: vrel push-assets");
  return true;
}

void WorldEdit::reload() {
  PropSet& set = PropSet::get();
  // The set is cleared, then only the meshes the layout names are loaded from the collision folder
  // before the layout itself is read.
  set.clear();
  std::vector<std::string> names = PropSet::layoutNames(env_.propsPath);
  // An empty or unreadable layout skips both loads; finish still runs on the empty set.
  if (names.empty()) {
    set.finish();
  } else {
    set.loadMeshes(env_.assetsDir + "/collision", &names);
    set.loadLayout(env_.propsPath);
  }
  ensureVisuals();
  sel_ = -1;
  // Undo and redo are dropped because their snapshots belong to the layout that was replaced.
  undo_.clear();
  redo_.clear();
  dirty_ = false;
  if (env_.rebuild) env_.rebuild();
  if (!set.unplaced().empty())
    printf("[client] editor: %zu props of %s have no collision mesh here; kept, saved unchanged\n",
           set.unplaced().size(), env_.propsPath.c_str());
  say("Reloaded " + env_.propsPath + unplacedNote());
}

size_t WorldEdit::reloadPropAssets() {
  PropSet& set = PropSet::get();
  std::vector<std::string> names;
  // Names cover placed props and unplaced lines alike, so a mesh the build has just written can
  // serve a line that had none.
  for (const world::Prop& p : set.props())
    if (p.mesh) names.push_back(p.mesh->name);
  for (const PropSet::Unplaced& u : set.unplaced()) names.push_back(u.spec.name);
  sortUnique(names);
  // Meshes are replaced in place, so no prop loses its mesh: one whose file
  // the build did not write again keeps the mesh it had.
  for (const std::string& name : names) {
    set.reloadMesh(env_.assetsDir, name);
    // The model is dropped and then requested again, so it is loaded afresh from the rebuilt file.
    if (env_.forgetVisual) env_.forgetVisual(name);
    if (env_.ensureVisual) env_.ensureVisual(name);
  }
  // Returns how many unplaced lines are placed now; rebuildAssets uses this to decide whether the
  // layout changed.
  const size_t placed = set.placeUnplaced();
  set.finish();
  return placed;
}

void WorldEdit::rebuildAssets() {
  if (!env_.rebuildAssets) {
    say("This build cannot run the asset build");
    return;
  }
  say("Rebuilding assets from the manifest...");
  // The build runs to completion and returns its exit status, which is checked only after the
  // meshes were reloaded.
  int status = env_.rebuildAssets();
  // A build that fails part-way has already replaced the assets it built, so
  // what it wrote is reloaded either way.
  const size_t placed = reloadPropAssets();
  // Run after the reload so built_ reflects the files the build wrote.
  refreshAssets();
  if (status != 0) {
    // After a failed build the layout is marked changed only if some lines were placed; otherwise
    // only the scenery is rebuilt and the unsaved flag stays as it was.
    if (placed > 0) {
      commit();
    } else if (env_.rebuild) {
      env_.rebuild();
    }
    say("The asset build failed (exit " + std::to_string(status) +
        "); the assets it built were reloaded; see the console" + unplacedNote());
    return;
  }
  // After a successful build the layout is always marked unsaved, even when no line was placed.
  commit();
  dirty_ = true;
  say("Assets rebuilt" + unplacedNote());
}

bool WorldEdit::setSelectedTag(const std::string& tag) {
  // Refused input returns false before pushUndo, so neither the layout nor the undo stacks change.
  if (!selected()) return false;
  if (!PropSet::layoutWord(tag)) {
    say("A tag cannot hold blanks or '#'");
    return false;
  }
  PropSet& set = PropSet::get();
  pushUndo();
  set.setTag(sel_, tag);
  set.finish();
  commit();
  return true;
}

bool WorldEdit::setSelectedTexture(const std::string& from, const std::string& to) {
  if (!selected()) return false;
  // Only the replaced name is barred from holding ':'; the replacement is checked for blanks and
  // '#' only.
  if (!PropSet::layoutWord(from) || from.find(':') != std::string::npos ||
      !PropSet::layoutWord(to)) {
    say("A texture name with blanks, '#' or ':' cannot be written to the layout");
    return false;
  }
  pushUndo();
  PropSet::get().setTexture(sel_, from, to);
  commit();
  return true;
}

}  // namespace vrel
