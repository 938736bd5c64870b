#pragma once
// The world editor's operations on the prop layout, apart from its windows,
// mouse and keys: the list of placeable assets, the selection, placing,
// moving, turning, tagging and re-texturing props, whole-layout undo and
// redo, saving and reloading the layout file, running the asset build, the
// unsaved-changes flag and the status message. It edits the process-wide
// PropSet directly and needs no window, no GPU and no SDL, so every operation
// can be driven and checked on its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "math.h"
#include "props.h"

namespace vrel {

class WorldEdit {
 public:
  static constexpr size_t kMaxUndo = 200;  // whole-layout snapshots kept for undo

  // What the operations need from the program around them.
  struct Env {
    std::string assetsDir;               // holds "interiors", "collision", "textures"
    std::string propsPath;               // the prop layout file
    std::string manifestPath;            // the asset manifest
    std::function<void()> rebuild;       // rebuilds the scenery meshes; may be empty
    std::function<int()> rebuildAssets;  // runs the asset build; may be empty
    std::function<void(const std::string&)> ensureVisual;  // loads an interior model; may be empty
    std::function<void(const std::string&)> forgetVisual;  // drops a loaded interior model
    std::function<uint64_t()> clockMs;  // time stamp of a message, milliseconds; empty stamps 0
  };

  // Takes env, lists the placeable assets and asks for the model of every
  // placed prop. The selection, the undo stacks and the unsaved flag carry over
  // from an earlier session of the same process.
  void open(const Env& env);

  // --- Assets ---

  // Rescans the manifest and the assets folders for placeable assets and
  // textures; the armed asset stays armed when it is still listed.
  void refreshAssets();
  const std::vector<std::string>& assets() const { return assets_; }
  // Per asset: its model and its collision mesh exist.
  const std::vector<bool>& built() const { return built_; }
  const std::vector<std::string>& textures() const { return textures_; }
  // Arms the asset of that index for placing (-1, or any index not listed, disarms).
  void arm(int index) { armed_ = index >= 0 && size_t(index) < assets_.size() ? index : -1; }
  // The armed asset's index into assets(), or -1.
  int armed() const { return armed_; }
  // A click on an asset in the list: the armed one is disarmed, another is
  // armed and the selection cleared.
  void chooseAsset(int index);
  // Runs the asset build, then reloads the meshes and models of the props
  // (placed and unplaced) from whatever it wrote, also after a build that
  // failed part-way.
  void rebuildAssets();
  // The texture names a swap may use: the textures folder's and the given
  // model layer names, without the built-in ("#") ones and those the layout
  // cannot read back; sorted, each once.
  std::vector<std::string> textureChoices(std::vector<std::string> layerNames) const;

  // --- Selection ---

  // Selects prop i; -1 unless 0 <= i < prop count.
  void setSelection(int i);
  int selection() const { return sel_; }
  // The selected prop, or null.
  const world::Prop* selected() const;
  // A click on a prop in the list: selects it and disarms.
  void selectProp(int i);
  // Disarms the armed asset; without one, clears the selection.
  void cancel();

  // --- Placing and moving ---

  bool snapGrid() const { return snapGrid_; }
  void setSnapGrid(bool on) { snapGrid_ = on; }
  float placeYaw() const { return placeYaw_; }
  void setPlaceYaw(float yaw) { placeYaw_ = yaw; }
  // Height to centimetres; x and z to whole metres while grid snapping is on.
  Vec3 snapped(Vec3 p) const;
  // Places the armed asset at a ground or prop point and selects it.
  void placeAt(Vec3 at);
  // Moves the selected prop (centimetres, tenths of a degree) and commits;
  // no undo snapshot (a drag takes one when it starts).
  void moveSelected(Vec3 pos, float yaw);
  // One undoable move of the selected prop.
  void reposition(Vec3 pos, float yaw);
  // Turns the selected prop by deg degrees (undoable), or without a selection
  // the placing heading.
  void turn(float deg);
  // Moves the selected prop by d (undoable); nothing for a zero d.
  void nudge(Vec3 d);
  // Sets the selected prop down on the terrain under it (undoable).
  void toGround();
  void deleteSelected();
  // A copy 6 m along +x and +z (snapped), with the same heading, tag and
  // texture swap, becomes the selection.
  void duplicateSelected();
  // The selected prop's tag and texture swap. What the layout file could not
  // read back exactly (white space, '#', a ':' in the replaced name) is refused
  // with a message; false then, and nothing changes.
  bool setSelectedTag(const std::string& tag);
  bool setSelectedTexture(const std::string& from, const std::string& to);

  // --- Undo, save, reload ---

  // Snapshot of the whole layout before an edit; at most kMaxUndo are kept and
  // the redo stack is emptied.
  void pushUndo();
  void undo();
  void redo();
  size_t undoDepth() const { return undo_.size(); }
  size_t redoDepth() const { return redo_.size(); }
  // Writes the layout; on failure the old file stays and the edits stay unsaved.
  bool save();
  // Reads the layout file again; the undo stacks are emptied.
  void reload();
  // Unsaved changes.
  bool dirty() const { return dirty_; }

  // --- Messages ---

  void say(const std::string& text);
  const std::string& message() const { return message_; }
  // When the message was said, by env's clock.
  uint64_t messageAt() const { return messageAt_; }

 private:
  // After every change: unsaved, a selection past the end dropped, the scenery rebuilt.
  void commit();
  // Reloads every prop's collision mesh and model after an asset build and
  // places the unplaced lines whose meshes exist now; returns how many were.
  size_t reloadPropAssets();
  // " (N without a collision mesh here, kept unchanged)" or "".
  std::string unplacedNote() const;
  void ensureVisuals() const;
  using Snapshots = std::vector<std::vector<world::PropSet::Spec>>;
  // Undo or redo: the top snapshot of from becomes the layout, the layout
  // goes onto to, and nothing is selected.
  void restore(Snapshots& from, Snapshots& to, const char* nothingLeft);

  Env env_;
  std::vector<std::string> assets_;
  std::vector<bool> built_;
  std::vector<std::string> textures_;
  int armed_ = -1;
  float placeYaw_ = 0.0f;
  int sel_ = -1;
  bool snapGrid_ = true;
  bool dirty_ = false;
  Snapshots undo_;
  Snapshots redo_;
  std::string message_;
  uint64_t messageAt_ = 0;
};

}  // namespace vrel
