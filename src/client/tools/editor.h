#pragma once
// The world editor: places interior props on the continent, moves, turns, tags
// and re-textures them, lets the designer walk through the result with the
// game's own movement and collision, and saves the prop layout the server and
// every client read. It edits the process-wide PropSet directly, so collision
// and the drawn scenery always show the edited state.
#include <SDL3/SDL.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input.h"
#include "math.h"
#include "props.h"
#include "render/renderer.h"
#include "sim.h"

namespace vrel {

class Models;

class Editor {
 public:
  static constexpr size_t kMaxUndo = 200;  // whole-layout snapshots kept for undo
  static constexpr double kTick = 0.032;   // walk-mode simulation step, seconds
  static constexpr int kMaxWalkSteps = 8;  // walk steps per update; older time is dropped

  struct Env {
    Models* interiors = nullptr;         // loaded interior models; may be null
    std::string assetsDir;               // holds "interiors", "collision", "textures"
    std::string propsPath;               // the prop layout file
    std::string manifestPath;            // the asset manifest
    std::function<int()> rebuildAssets;  // runs the asset build; may be empty
    std::function<void(const std::string&)> forgetVisual;  // drops a loaded interior model
    float fovH = 1.7f;                                     // horizontal field of view, radians
    std::function<void()> rebuild;                         // rebuilds the scenery meshes
    std::function<void(const std::string&)> ensureVisual;  // loads an interior model
  };

  // The result of a pick along a ray.
  struct Hit {
    bool any = false;
    bool onProp = false;
    int prop = -1;
    Vec3 at;
    Vec3 normal{0.0f, 1.0f, 0.0f};
  };

  void start(const Env& env);
  // Leaves the editor (and walk mode); the mouse is freed. window may be null.
  void stop(SDL_Window* window);
  bool active() const { return active_; }
  bool wantsExit() const { return exit_; }

  // One SDL event (the mouse only).
  void event(const SDL_Event& e, SDL_Window* window, bool uiWantsMouse);
  // Once per frame: flying, hover, dragging, keys and walk mode.
  void update(float dt, const Bindings& binds, SDL_Window* window, bool uiWantsKeyboard,
              bool uiWantsMouse);
  // The editor's Dear ImGui windows.
  void ui(SDL_Window* window);
  // Eye position and view matrix for rendering (the float is not used).
  void camera(Vec3& eye, float aspect, Mat4& view) const;
  // Appends the overlay geometry: the armed asset's ghost and prop outlines.
  void draw(std::vector<Vertex>& out);

  // --- Operations (also what the menus, keys and tests drive) ---

  // Ray through window point (mx, my) of a w x h window.
  Vec3 rayDir(float mx, float my, float w, float h, float aspect) const;
  // Nearest terrain (and, unless terrainOnly, prop) hit within 6000 m.
  Hit pick(Vec3 origin, Vec3 dir, bool terrainOnly) const;
  // Height to centimetres; x and z to whole metres while grid snapping is on.
  Vec3 snapped(Vec3 p) const;
  // Moves the selected prop (centimetres, tenths of a degree) and commits.
  void moveSelected(Vec3 pos, float yaw);
  void setSelection(int i);
  // Places the armed asset at a ground or prop point.
  void placeAt(Vec3 at);
  // Snapshot of the whole layout before an edit; at most kMaxUndo are kept.
  void pushUndo();
  void undo();
  void redo();
  void deleteSelected();
  void duplicateSelected();
  // Writes the layout; on failure the old file stays and the edits stay unsaved.
  bool save();
  void reload();
  // Rescans the manifest and the assets folders for placeable assets and textures.
  void refreshAssets();
  // Runs the asset build, then reloads the meshes and models of the props
  // (placed and unplaced) from whatever it wrote, also after a build that
  // failed part-way.
  void rebuildAssets();
  // The selected prop's tag and texture swap. What the layout file could not
  // read back exactly (white space, '#', a ':' in the replaced name) is refused
  // with a message; false then, and nothing changes.
  bool setSelectedTag(const std::string& tag);
  bool setSelectedTexture(const std::string& from, const std::string& to);
  void startWalk(SDL_Window* window);
  void stopWalk(SDL_Window* window);
  // Runs the walk simulation for dt seconds of frame time with cmd for every step
  // (at most kMaxWalkSteps; later time is dropped); returns the steps run.
  int walk(double dt, const sim::Cmd& cmd);

  // Arms the asset of that index (-1 disarms).
  void arm(int index) { armed_ = index >= 0 && size_t(index) < assets_.size() ? index : -1; }
  void setSnapGrid(bool on) { snapGrid_ = on; }
  void setPlaceYaw(float yaw) { placeYaw_ = yaw; }
  void setCamera(Vec3 pos, float yaw, float pitch) {
    cam_ = pos;
    look_.yaw = yaw;
    look_.pitch = pitch;
  }

  int selection() const { return sel_; }
  bool dirty() const { return dirty_; }
  bool walking() const { return walking_; }
  const sim::State& walker() const { return walker_; }
  size_t undoDepth() const { return undo_.size(); }
  size_t redoDepth() const { return redo_.size(); }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& assets() const { return assets_; }
  const std::vector<bool>& built() const { return built_; }
  const std::vector<std::string>& textures() const { return textures_; }
  Vec3 cameraPos() const { return cam_; }

 private:
  void say(const std::string& text);
  void commit();
  // The selected prop's turn by deg degrees, or the placing heading's.
  void turn(float deg);
  void focus(int prop, float minDist, bool scaleExtent);
  void setRelative(SDL_Window* window, bool on);
  void placedPanel();
  // Reloads every prop's collision mesh and model after an asset build and
  // places the unplaced lines whose meshes exist now; returns how many were.
  size_t reloadPropAssets();
  // " (N without a collision mesh here, kept unchanged)" or "".
  std::string unplacedNote() const;
  void assetPanel(int h);

  Env env_;
  bool active_ = false;
  bool exit_ = false;
  Vec3 cam_;
  MouseLook look_;
  float speed_ = 60.0f;
  bool lookingAround_ = false;
  std::vector<std::string> assets_;
  std::vector<bool> built_;
  std::vector<std::string> textures_;
  char filter_[48] = {};
  int armed_ = -1;
  float placeYaw_ = 0.0f;
  int sel_ = -1;
  bool snapGrid_ = true;
  float snapYawDeg_ = 15.0f;
  bool dirty_ = false;
  bool dragging_ = false;
  Vec3 dragGrab_;
  float dragLift_ = 0.0f;
  std::vector<std::vector<world::PropSet::Spec>> undo_;
  std::vector<std::vector<world::PropSet::Spec>> redo_;
  float mouseX_ = 0.0f;
  float mouseY_ = 0.0f;
  Hit hover_;
  bool walking_ = false;
  sim::State walker_;
  sim::State walkerPrev_;
  double walkAcc_ = 0.0;
  bool prevKeys_[512] = {};
  std::string message_;
  uint64_t messageAt_ = 0;
  bool help_ = false;
  int winW_ = 1;
  int winH_ = 1;
  // Panel state that lives between frames.
  char tagBuf_[32] = {};
  float posBuf_[3] = {};
  int panelSel_ = -2;       // selection the panel fields were filled for
  std::string ghostTried_;  // armed asset whose model was last asked for
};

}  // namespace vrel
