#pragma once
// The world editor screen: places interior props on the continent, moves, turns,
// tags and re-textures them, lets the designer walk through the result with the
// game's own movement and collision, and saves the prop layout the server and
// every client read. This is its camera, mouse and keys, walk mode, overlay and
// Dear ImGui windows; the operations on the layout (selection, placing, undo,
// save, the asset build) are the edit session of tools/worldedit.h, which edits
// the process-wide PropSet directly, so collision and the drawn scenery always
// show the edited state.
#include <SDL3/SDL.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input.h"
#include "math.h"
#include "render/renderer.h"
#include "sim.h"
#include "tools/worldedit.h"

namespace vrel {

class Models;

class Editor {
 public:
  static constexpr size_t kMaxUndo = WorldEdit::kMaxUndo;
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

  // Ray through window point (mx, my) of a w x h window.
  Vec3 rayDir(float mx, float my, float w, float h, float aspect) const;
  // Nearest terrain (and, unless terrainOnly, prop) hit within 6000 m.
  Hit pick(Vec3 origin, Vec3 dir, bool terrainOnly) const;
  void startWalk(SDL_Window* window);
  void stopWalk(SDL_Window* window);
  // Runs the walk simulation for dt seconds of frame time with cmd for every step
  // (at most kMaxWalkSteps; later time is dropped); returns the steps run.
  int walk(double dt, const sim::Cmd& cmd);
  void setCamera(Vec3 pos, float yaw, float pitch) {
    cam_ = pos;
    look_.yaw = yaw;
    look_.pitch = pitch;
  }
  bool walking() const { return walking_; }
  const sim::State& walker() const { return walker_; }
  Vec3 cameraPos() const { return cam_; }

  // The operations on the layout under the editor's own names (what its menus,
  // keys and callers drive), forwarded to the edit session.
  Vec3 snapped(Vec3 p) const { return edit_.snapped(p); }
  void moveSelected(Vec3 pos, float yaw) { edit_.moveSelected(pos, yaw); }
  void setSelection(int i) { edit_.setSelection(i); }
  void placeAt(Vec3 at) { edit_.placeAt(at); }
  void pushUndo() { edit_.pushUndo(); }
  void undo() { edit_.undo(); }
  void redo() { edit_.redo(); }
  void deleteSelected() { edit_.deleteSelected(); }
  void duplicateSelected() { edit_.duplicateSelected(); }
  bool save() { return edit_.save(); }
  void reload() { edit_.reload(); }
  void refreshAssets() { edit_.refreshAssets(); }
  void rebuildAssets() { edit_.rebuildAssets(); }
  bool setSelectedTag(const std::string& tag) { return edit_.setSelectedTag(tag); }
  bool setSelectedTexture(const std::string& from, const std::string& to) {
    return edit_.setSelectedTexture(from, to);
  }
  void arm(int index) { edit_.arm(index); }
  void setSnapGrid(bool on) { edit_.setSnapGrid(on); }
  void setPlaceYaw(float yaw) { edit_.setPlaceYaw(yaw); }
  int selection() const { return edit_.selection(); }
  bool dirty() const { return edit_.dirty(); }
  size_t undoDepth() const { return edit_.undoDepth(); }
  size_t redoDepth() const { return edit_.redoDepth(); }
  const std::string& message() const { return edit_.message(); }
  const std::vector<std::string>& assets() const { return edit_.assets(); }
  const std::vector<bool>& built() const { return edit_.built(); }
  const std::vector<std::string>& textures() const { return edit_.textures(); }

 private:
  void focus(int prop, float minDist, bool scaleExtent);
  void setRelative(SDL_Window* window, bool on);
  void assetPanel(int h);
  void placedPanel();

  Env env_;
  WorldEdit edit_;
  bool active_ = false;
  bool exit_ = false;
  Vec3 cam_;
  MouseLook look_;
  float speed_ = 60.0f;
  bool lookingAround_ = false;
  char filter_[48] = {};
  float snapYawDeg_ = 15.0f;
  bool dragging_ = false;
  Vec3 dragGrab_;
  float dragLift_ = 0.0f;
  float mouseX_ = 0.0f;
  float mouseY_ = 0.0f;
  Hit hover_;
  bool walking_ = false;
  sim::State walker_;
  sim::State walkerPrev_;
  double walkAcc_ = 0.0;
  bool prevKeys_[512] = {};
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
