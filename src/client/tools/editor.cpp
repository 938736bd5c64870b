/*
 * Drives the world editor screen: it turns SDL mouse events and per-frame key state into camera
 * flight, ray picks, selection, dragging and walk mode, appends overlay geometry, and draws the
 * Dear ImGui menus and panels, while every change to the layout goes through the edit session
 * edit_. event() handles the mouse one event at a time and update() runs once per frame; both read
 * winW_ and winH_, which update() and ui() refresh from the window. Every public entry point does
 * nothing until start() has set active_, and ui() and draw() show only the walk banner or nothing
 * while walking. Picks march along the ray to the terrain first and then test props only up to
 * that ground point. Keys act on the frame they go down, measured against the prevKeys_ snapshot
 * that each path through update() refreshes before it returns.
 */
#include "tools/editor.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hexmap.h"
#include "render/models.h"
#include "text.h"
#include "ui/ui.h"
#include "world.h"

namespace vrel {

namespace {

using world::PropSet;

constexpr float kPi = 3.14159265358979f;
// Also the length of the prop segment test when the ray never reaches the ground.
constexpr float kPickRange = 6000.0f;  // metres a pick looks along its ray
// Used both to place the walker's feet below the camera and to raise the drawn eye above the feet.
constexpr float kEyeHeight = 1.7f;     // walking eye above the feet
// Compared with SDL_GetTicks() minus the session's messageAt().
constexpr uint64_t kMessageMs = 7000;  // how long the status line shows a message
constexpr float kDegPerRad = 57.29578f;
constexpr float kRadPerDeg = 0.017453292f;

// Midpoint of the prop's lo/hi bounds: the focus target and the distance reference for outline
// thickness.
Vec3 boundsCentre(const world::Prop& p) {
  return (p.lo + p.hi) * 0.5f;
}

}  // namespace

// A null window does nothing, so stop() can be called without one.
void Editor::setRelative(SDL_Window* window, bool on) {
  if (window) SDL_SetWindowRelativeMouseMode(window, on);
}

// Opens the edit session and puts the camera at an offset from the warpgate base, or from the
// first base when there is no valid gate; with no bases at all cam_ keeps its previous value.
void Editor::start(const Env& env) {
  env_ = env;
  active_ = true;
  exit_ = false;
  // The operations get the files and callbacks they use, and SDL's clock for
  // the time of their messages.
  edit_.open({.assetsDir = env.assetsDir,
              .propsPath = env.propsPath,
              .manifestPath = env.manifestPath,
              .rebuild = env.rebuild,
              .rebuildAssets = env.rebuildAssets,
              .ensureVisual = env.ensureVisual,
              .forgetVisual = env.forgetVisual,
              .clockMs = [] { return uint64_t(SDL_GetTicks()); }});
  const world::WorldMap& map = world::WorldMap::get();
  int gate = map.warpgate(world::VoredIziva);
  const world::Base* b = nullptr;
  if (gate >= 0 && size_t(gate) < map.bases().size())
    b = &map.bases()[size_t(gate)];
  else if (!map.bases().empty())
    b = &map.bases()[0];
  // Offset of 60 m in x, 55 m up from the pad and 110 m in z.
  if (b) cam_ = Vec3{b->x + 60.0f, b->padY + 55.0f, b->z + 110.0f};
  // Angles taken from the same offset: yaw = atan2(60, 110) ≈ 0.50 rad, pitch = atan2(-55, 125.3)
  // ≈ -0.41 rad.
  look_.yaw = std::atan2(60.0f, 110.0f);
  look_.pitch = std::atan2(-55.0f, std::sqrt(60.0f * 60.0f + 110.0f * 110.0f));
  edit_.say(
      "World editor. Right-drag to look, WASD to fly, pick an asset on the left to place it.");
}

// Clears every mode; env_ and the edit session stay as they are.
void Editor::stop(SDL_Window* window) {
  active_ = false;
  lookingAround_ = false;
  walking_ = false;
  dragging_ = false;
  setRelative(window, false);
}

// Maps the pixel to -1..1 with y flipped (mx 400 of w 800 gives nx 0, the centre); when w or h is
// 1 or less the inputs are taken as already normalised. The vertical spread is tanH / aspect, and
// the pitch clamp in event() keeps f off vertical so the cross product is never zero.
Vec3 Editor::rayDir(float mx, float my, float w, float h, float aspect) const {
  float nx = w > 1.0f ? 2.0f * mx / w - 1.0f : mx;
  float ny = h > 1.0f ? 1.0f - 2.0f * my / h : my;
  float tanH = std::tan(0.5f * env_.fovH);
  float tanV = tanH / aspect;
  Vec3 f = viewForward(look_.yaw, look_.pitch);
  Vec3 r = normalize(cross(f, Vec3{0.0f, 1.0f, 0.0f}));
  Vec3 u = cross(r, f);
  return normalize(f + r * (nx * tanH) + u * (ny * tanV));
}

// Marches along the ray until it is below the terrain, bisects between the last sample above and
// the first below, then lets a prop hit on the segment up to that ground point replace the terrain
// hit.
Editor::Hit Editor::pick(Vec3 origin, Vec3 dir, bool terrainOnly) const {
  Hit hit;
  float reach = kPickRange;
  float t = 0.0f;
  float step = 1.0f;
  float above = 0.0f;
  bool crossed = false;
  while (t < kPickRange) {
    Vec3 p = origin + dir * t;
    if (p.y <= world::terrainHeight(p.x, p.z)) {
      crossed = true;
      break;
    }
    above = t;
    t += step;
    // The step is 1 m for the first 50 m, then 2% of the distance, and at most 60 m from 3000 m
    // on; a ray starting underground crosses at t = 0.
    step = std::clamp(0.02f * t, 1.0f, 60.0f);
  }
  if (crossed) {
    float lo = above;
    float hi = t;
    // 24 halvings shrink the bracket by 2^24, so a 60 m gap ends under 4 µm.
    for (int i = 0; i < 24; ++i) {
      float mid = 0.5f * (lo + hi);
      Vec3 p = origin + dir * mid;
      if (world::terrainHeight(p.x, p.z) >= p.y)
        hi = mid;
      else
        lo = mid;
    }
    // hi is the side at or under the ground, so the hit never floats above it.
    Vec3 at = origin + dir * hi;
    auto h = [](float x, float z) { return world::terrainHeight(x, z); };
    hit.any = true;
    hit.at = at;
    // Central differences 1 m either side: the x and z components are height drops over 2 m
    // against a y of 2.
    hit.normal = normalize(Vec3{h(at.x - 1.0f, at.z) - h(at.x + 1.0f, at.z), 2.0f,
                                h(at.x, at.z - 1.0f) - h(at.x, at.z + 1.0f)});
    // Props are tested only up to the ground hit, so one hidden behind a hill cannot be picked.
    if (hi < kPickRange) reach = hi;
  }
  if (terrainOnly) return hit;
  Vec3 at;
  Vec3 normal;
  int index = -1;
  // Any prop hit overrides the terrain result, including its normal.
  if (PropSet::get().segmentHit(origin, origin + dir * reach, at, normal, &index)) {
    hit.any = true;
    hit.onProp = true;
    hit.prop = index;
    hit.at = at;
    hit.normal = normal;
  }
  return hit;
}

// Starts from a fresh sim::State with the feet under the camera but never below the terrain;
// walkerPrev_ equals walker_ so the first interpolated frame does not jump.
void Editor::startWalk(SDL_Window* window) {
  setRelative(window, true);
  lookingAround_ = false;
  dragging_ = false;
  walker_ = sim::State{};
  walker_.vel = Vec3{};
  walker_.armor = 0;
  walker_.energy = 60.0f;
  walker_.ticksSinceContact = 100;
  walker_.groundN = Vec3{0.0f, 1.0f, 0.0f};
  // Example: camera at y 100 over ground at 40 gives feet at 98.3.
  walker_.pos =
      Vec3{cam_.x, std::max(cam_.y - kEyeHeight, world::terrainHeight(cam_.x, cam_.z)), cam_.z};
  walker_.yaw = look_.yaw;
  walkerPrev_ = walker_;
  walkAcc_ = 0.0;
  walking_ = true;
  edit_.say("Walking with the real collision. T or Esc returns to the editor.");
}

// The camera comes back 5.7 m above the feet, 4 m above the walking eye; yaw and pitch carry over
// since look_ was steered during the walk.
void Editor::stopWalk(SDL_Window* window) {
  cam_ = walker_.pos + Vec3{0.0f, 5.7f, 0.0f};
  walking_ = false;
  setRelative(window, false);
  lookingAround_ = false;
}

int Editor::walk(double dt, const sim::Cmd& cmd) {
  walkAcc_ += dt;
  int steps = 0;
  while (walkAcc_ >= kTick) {
    if (steps == kMaxWalkSteps) {
      walkAcc_ = 0.0;  // a long frame drops the backlog instead of catching up
      break;
    }
    walkerPrev_ = walker_;
    sim::step(walker_, cmd);
    walkAcc_ -= kTick;
    ++steps;
  }
  return steps;
}

// Backs the camera off along the current view direction so the prop's centre lies straight ahead.
// For an extent of 10 m and minDist 20: scaleExtent gives 1.6 × 20 = 32 m, otherwise max(16, 20) =
// 20 m.
void Editor::focus(int prop, float minDist, bool scaleExtent) {
  const PropSet& set = PropSet::get();
  if (prop < 0 || size_t(prop) >= set.props().size()) return;
  const world::Prop& p = set.props()[size_t(prop)];
  float extent = length(p.hi - p.lo);
  float d = scaleExtent ? 1.6f * std::max(extent, minDist) : std::max(1.6f * extent, minDist);
  cam_ = boundsCentre(p) - viewForward(look_.yaw, look_.pitch) * d;
}

void Editor::event(const SDL_Event& e, SDL_Window* window, bool uiWantsMouse) {
  if (!active_) return;
  switch (e.type) {
    case SDL_EVENT_MOUSE_MOTION:
      // Stored on every motion because update() aims its hover and drag rays from these.
      mouseX_ = e.motion.x;
      mouseY_ = e.motion.y;
      if (lookingAround_ || walking_) {
        // remainder keeps yaw within -π..π.
        look_.yaw = std::remainder(look_.yaw - e.motion.xrel * look_.sensitivity, 2.0f * kPi);
        float dy = look_.invertY ? e.motion.yrel : -e.motion.yrel;
        // ±1.5 rad keeps the view short of straight up or down, where the right vector in rayDir
        // and update() would vanish.
        look_.pitch = std::clamp(look_.pitch + look_.sensitivity * dy, -1.5f, 1.5f);
      }
      break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      // In walk mode the buttons do nothing; the right-button release below is ignored as well.
      if (walking_) break;
      if (e.button.button == SDL_BUTTON_RIGHT && !uiWantsMouse) {
        lookingAround_ = true;
        setRelative(window, true);
      } else if (e.button.button == SDL_BUTTON_LEFT && !uiWantsMouse && !lookingAround_) {
        // Window size from the last update() or ui(); 1 x 1 before either has run.
        float aspect = float(winW_) / float(std::max(winH_, 1));
        Vec3 dir = rayDir(mouseX_, mouseY_, float(winW_), float(winH_), aspect);
        Hit hit = pick(cam_, dir, false);
        // While an asset is armed, a click places it at the terrain or prop hit and changes no
        // selection.
        if (edit_.armed() >= 0) {
          if (hit.any) edit_.placeAt(hit.at);
        } else if (hit.onProp) {
          edit_.setSelection(hit.prop);
          Hit ground = pick(cam_, dir, true);
          const world::Prop* p = edit_.selected();
          if (ground.any && p) {
            dragGrab_ = Vec3{p->pos.x - ground.at.x, 0.0f, p->pos.z - ground.at.z};
            dragLift_ = p->pos.y - world::terrainHeight(p->pos.x, p->pos.z);
            edit_.pushUndo();
            dragging_ = true;
          }
        } else {
          // Clicking terrain with nothing armed clears the selection.
          edit_.setSelection(-1);
        }
      }
      break;
    case SDL_EVENT_MOUSE_BUTTON_UP:
      if (e.button.button == SDL_BUTTON_RIGHT && !walking_) {
        lookingAround_ = false;
        setRelative(window, false);
      } else if (e.button.button == SDL_BUTTON_LEFT) {
        // A left release ends a drag even while walking.
        dragging_ = false;
      }
      break;
    case SDL_EVENT_MOUSE_WHEEL:
      if (walking_ || uiWantsMouse) break;
      if (lookingAround_) {
        // Each notch multiplies the flight speed by 1.15 within 4..1500: 60 becomes 69, then
        // 79.35.
        speed_ = std::clamp(speed_ * std::pow(1.15f, e.wheel.y), 4.0f, 1500.0f);
      } else if (SDL_GetModState() & SDL_KMOD_ALT) {
        // Alt+wheel turns by the snap step, its sign taken from the wheel direction.
        edit_.turn(e.wheel.y > 0 ? snapYawDeg_ : -snapYawDeg_);
      }
      break;
    default:
      break;
  }
}

void Editor::update(float dt, const Bindings& binds, SDL_Window* window, bool uiWantsKeyboard,
                    bool uiWantsMouse) {
  if (!active_) return;
  if (window) SDL_GetWindowSize(window, &winW_, &winH_);
  int numKeys = 0;
  const bool* keys = SDL_GetKeyboardState(&numKeys);
  // Capped so every index fits prevKeys_.
  numKeys = std::min(numKeys, 512);
  auto down = [&](SDL_Scancode sc) { return keys && int(sc) < numKeys && keys[sc]; };
  // A press counts only on the frame the key goes down, so each early return below must call
  // rememberKeys first; a stale snapshot would report a held key as pressed every frame.
  auto pressed = [&](SDL_Scancode sc) { return down(sc) && !prevKeys_[sc]; };
  SDL_Keymod mod = SDL_GetModState();
  bool shift = (mod & SDL_KMOD_SHIFT) != 0;
  bool ctrl = (mod & SDL_KMOD_CTRL) != 0;
  auto rememberKeys = [&] {
    for (int i = 0; i < 512; ++i) prevKeys_[i] = i < numKeys && keys && keys[i];
  };

  // Walk mode takes every key; sampleInput builds the movement command from the bindings and mouse
  // look.
  if (walking_) {
    walk(dt, sampleInput(binds, look_, true));
    if (pressed(SDL_SCANCODE_T) || pressed(SDL_SCANCODE_ESCAPE)) stopWalk(window);
    rememberKeys();
    return;
  }

  float aspect = float(winW_) / float(std::max(winH_, 1));
  if (lookingAround_) {
    Vec3 f = viewForward(look_.yaw, look_.pitch);
    // Horizontal and perpendicular to the view's ground direction, so strafing never climbs.
    Vec3 r = normalize(Vec3{-f.z, 0.0f, f.x});
    auto axis = [&](SDL_Scancode plus, SDL_Scancode minus) {
      return float(down(plus)) - float(down(minus));
    };
    Vec3 v = f * axis(binds.forward, binds.back) + r * axis(binds.right, binds.left) +
             Vec3{0.0f, 1.0f, 0.0f} * axis(SDL_SCANCODE_SPACE, SDL_SCANCODE_LCTRL);
    // Normalised so diagonals are no faster; at speed 60 and dt 0.016 the camera moves 0.96 m, or
    // 3.84 m with Shift.
    if (length(v) > 0.001f) cam_ = cam_ + normalize(v) * (dt * speed_ * (shift ? 4.0f : 1.0f));
    // No hover while flying, so no outline or ghost follows the screen centre.
    hover_ = Hit{};
  } else if (uiWantsMouse) {
    hover_ = Hit{};
  } else {
    hover_ = pick(cam_, rayDir(mouseX_, mouseY_, float(winW_), float(winH_), aspect), false);
  }

  // Polled so a release the event path missed still ends the drag.
  bool leftHeld = (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0;
  if (dragging_ && leftHeld && edit_.selected()) {
    Hit ground = pick(cam_, rayDir(mouseX_, mouseY_, float(winW_), float(winH_), aspect), true);
    if (ground.any) {
      // Only x and z are snapped; y is rebuilt from the terrain at the target plus dragLift_, so
      // the prop follows the ground, and its yaw is kept.
      Vec3 target = edit_.snapped(Vec3{ground.at.x + dragGrab_.x, 0.0f, ground.at.z + dragGrab_.z});
      const world::Prop& p = *edit_.selected();
      Vec3 to{target.x, world::terrainHeight(target.x, target.z) + dragLift_, target.z};
      // Only a real change commits: an unchanged target would mark the layout
      // unsaved and rebuild the scenery every frame of a still mouse.
      if (std::fabs(to.x - p.pos.x) > 0.004f || std::fabs(to.y - p.pos.y) > 0.004f ||
          std::fabs(to.z - p.pos.z) > 0.004f) {
        edit_.moveSelected(to, p.yaw);
      }
    }
  } else if (!leftHeld) {
    dragging_ = false;
  }

  // Shortcuts wait while the UI takes typing or the right button is flying, since WASD would
  // collide with them.
  if (!uiWantsKeyboard && !lookingAround_) {
    const bool hasSel = edit_.selected() != nullptr;
    // With Ctrl held at most one of these runs per frame, and Ctrl+Z with Shift is a redo.
    if (ctrl) {
      if (pressed(SDL_SCANCODE_S)) {
        edit_.save();
      } else if (pressed(SDL_SCANCODE_Z) && !shift) {
        edit_.undo();
      } else if (pressed(SDL_SCANCODE_Y) || (pressed(SDL_SCANCODE_Z) && shift)) {
        edit_.redo();
      } else if (pressed(SDL_SCANCODE_D)) {
        edit_.duplicateSelected();
      }
    } else if (pressed(SDL_SCANCODE_DELETE)) {
      if (hasSel) edit_.deleteSelected();
    } else if (pressed(SDL_SCANCODE_T)) {
      startWalk(window);
      rememberKeys();
      return;
    } else if (pressed(SDL_SCANCODE_F1)) {
      help_ = !help_;
    } else if (pressed(SDL_SCANCODE_G)) {
      edit_.setSnapGrid(!edit_.snapGrid());
    } else if (pressed(SDL_SCANCODE_ESCAPE)) {
      edit_.cancel();
    } else if (pressed(SDL_SCANCODE_HOME)) {
      if (hasSel) focus(edit_.selection(), 20.0f, true);
    }
    // Q and E together cancel out.
    bool q = pressed(SDL_SCANCODE_Q);
    bool e = pressed(SDL_SCANCODE_E);
    if (q != e) edit_.turn(q ? snapYawDeg_ : -snapYawDeg_);
    if (edit_.selected()) {
      // One step per press, -z for Up and +z for Down; nudge is called even when d is zero.
      float step = shift ? 0.1f : 1.0f;
      Vec3 d;
      if (pressed(SDL_SCANCODE_LEFT)) d.x -= step;
      if (pressed(SDL_SCANCODE_RIGHT)) d.x += step;
      if (pressed(SDL_SCANCODE_UP)) d.z -= step;
      if (pressed(SDL_SCANCODE_DOWN)) d.z += step;
      if (pressed(SDL_SCANCODE_R) || pressed(SDL_SCANCODE_PAGEUP)) d.y += step;
      if (pressed(SDL_SCANCODE_F) || pressed(SDL_SCANCODE_PAGEDOWN)) d.y -= step;
      edit_.nudge(d);
    }
  }
  rememberKeys();
}

// a is the fraction of a tick accumulated since the last step: walkAcc_ 0.016 puts the eye halfway
// between the previous and current feet, then kEyeHeight up.
void Editor::camera(Vec3& eye, float, Mat4& view) const {
  if (walking_) {
    float a = float(std::clamp(walkAcc_ / kTick, 0.0, 1.0));
    eye = walkerPrev_.pos + (walker_.pos - walkerPrev_.pos) * a + Vec3{0.0f, kEyeHeight, 0.0f};
  } else {
    eye = cam_;
  }
  view = lookAt(eye, eye + viewForward(look_.yaw, look_.pitch), Vec3{0.0f, 1.0f, 0.0f});
}

namespace {

// The 12 edges of a prop mesh's bounding box, as thin boxes placed with the
// prop's position and heading.
void outline(std::vector<Vertex>& out, const world::Prop& p, Vec3 eye, Color c) {
  // Props without a mesh get no outline. Thickness grows with distance so the edges stay visible:
  // 0.17 m at 100 m, 1.25 m at 1000 m.
  if (!p.mesh) return;
  Vec3 lo = p.mesh->lo;
  Vec3 hi = p.mesh->hi;
  float thick = 0.05f + 0.0012f * length(boundsCentre(p) - eye);
  Vec3 ax = p.toWorldDir(Vec3{1.0f, 0.0f, 0.0f});
  Vec3 ay{0.0f, 1.0f, 0.0f};
  Vec3 az = p.toWorldDir(Vec3{0.0f, 0.0f, 1.0f});
  Vec3 mid = (lo + hi) * 0.5f;
  Vec3 half = (hi - lo) * 0.5f;
  float t = 0.5f * thick;
  // Each (a, b) pair fixes the two other coordinates of one edge along x, one along y and one
  // along z, giving 4 × 3 = 12 edges; each half length gains t so the corners overlap.
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      float ya = a ? hi.y : lo.y, xa = a ? hi.x : lo.x;
      float zb = b ? hi.z : lo.z, yb = b ? hi.y : lo.y;
      addBoxAxes(out, p.toWorld(Vec3{mid.x, ya, zb}), ax, ay, az, Vec3{half.x + t, t, t}, c);
      addBoxAxes(out, p.toWorld(Vec3{xa, mid.y, zb}), ax, ay, az, Vec3{t, half.y + t, t}, c);
      addBoxAxes(out, p.toWorld(Vec3{xa, yb, mid.z}), ax, ay, az, Vec3{t, t, half.z + t}, c);
    }
  }
}

}  // namespace

void Editor::draw(std::vector<Vertex>& out) {
  // Nothing is drawn in walk mode, so the walker sees the world without markers.
  if (!active_ || walking_) return;
  const PropSet& set = PropSet::get();
  const int armed = edit_.armed();
  const int sel = edit_.selection();
  // The armed asset's model where it would be placed.
  if (armed >= 0 && hover_.any && env_.interiors) {
    const std::string& name = edit_.assets()[size_t(armed)];
    // One load attempt per armed asset, not one per frame for a missing model.
    if (env_.ensureVisual && name != ghostTried_ && !env_.interiors->find(name)) {
      env_.ensureVisual(name);
    }
    // Set whether or not the load helped, so a missing model is requested once until another asset
    // is armed.
    ghostTried_ = name;
    if (const Model* m = env_.interiors->find(name)) {
      // Drawn at the snapped hover point with the placement yaw, so the ghost shows where a click
      // would put it.
      drawModelYaw(out, *m, edit_.snapped(hover_.at), edit_.placeYaw(), 1.0f, -1, -1, nullptr);
    }
  }
  int n = int(set.props().size());
  // The white hover outline is skipped while placing and on the selected prop, which gets the
  // yellow one below.
  if (armed < 0 && hover_.onProp && hover_.prop >= 0 && hover_.prop < n && hover_.prop != sel) {
    outline(out, set.props()[size_t(hover_.prop)], cam_, Color{230, 230, 230});
  }
  if (sel >= 0 && sel < n) outline(out, set.props()[size_t(sel)], cam_, Color{255, 215, 40});
  // Layout lines whose collision mesh is missing here: a magenta marker where
  // they stand, so the designer sees that they are kept.
  for (const PropSet::Unplaced& u : set.unplaced())
    addBox(out, u.spec.pos + Vec3{0.0f, 1.5f, 0.0f}, Vec3{1.5f, 1.5f, 1.5f}, u.spec.yaw,
           Color{230, 40, 200});
}

// The size and position apply only on first use, so a panel the designer moved keeps its place.
// The filter is lowercased and matched as a substring against the names as stored.
void Editor::assetPanel(int h) {
  // Sized by the font, within the window, so the panel's texts fit at any size.
  const float fs = ImGui::GetFontSize();
  const float width = std::min(16 * fs, 0.34f * ImGui::GetIO().DisplaySize.x);
  ImGui::SetNextWindowPos(ImVec2(8, 30), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(width, float(h - 80)), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Assets")) {
    ImGui::SetNextItemWidth(-1);
    ImGui::InputTextWithHint("##filter", "filter (tower, bunker, pad...)", filter_, sizeof filter_);
    const std::vector<std::string>& assets = edit_.assets();
    ImGui::TextWrapped("%zu in the manifest. Click one, then click the world.", assets.size());
    if (ImGui::SmallButton("Rebuild assets")) edit_.rebuildAssets();
    ImGui::SameLine();
    if (ImGui::SmallButton("Refresh")) edit_.refreshAssets();
    std::string f = lowerAscii(filter_);
    if (ImGui::BeginListBox("##assetlist", ImVec2(-1, -70))) {
      for (size_t i = 0; i < assets.size(); ++i) {
        // built() is indexed in step with assets().
        if (!f.empty() && assets[i].find(f) == std::string::npos) continue;
        ImGui::PushID(int(i));
        if (ImGui::Selectable(assets[i].c_str(), edit_.armed() == int(i))) {
          edit_.chooseAsset(int(i));
        }
        if (!edit_.built()[i]) {
          ImGui::SameLine(0, 0);
          ImGui::TextDisabled("  (not built)");
        }
        ImGui::PopID();
      }
      ImGui::EndListBox();
    }
    if (edit_.armed() >= 0) {
      const std::string& name = assets[size_t(edit_.armed())];
      PropSet& set = PropSet::get();
      // The collision mesh is loaded on demand; its triangle count and size are shown only when
      // that succeeds.
      const world::PropMesh* mesh = set.ensureMesh(env_.assetsDir, name) ? set.mesh(name) : nullptr;
      if (mesh) {
        ImGui::TextWrapped("%s: %zu triangles", name.c_str(), mesh->triangleCount());
        Vec3 size = mesh->hi - mesh->lo;
        ImGui::Text("%.0f x %.0f x %.0f m", double(size.x), double(size.y), double(size.z));
      } else {
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.5f, 0.4f, 1.0f));
        ImGui::TextWrapped("no collision mesh for %s", name.c_str());
        ImGui::PopStyleColor();
      }
      // placeYaw is in radians; Q / E change it while armed.
      ImGui::Text("heading %.0f deg (Q / E)", double(edit_.placeYaw() * kDegPerRad));
    }
  }
  ImGui::End();
}

// Lists every placed prop; a double click selects it and flies the camera to it with a 30 m
// minimum distance.
void Editor::placedPanel() {
  PropSet& set = PropSet::get();
  if (ImGui::BeginListBox("##placed", ImVec2(-1, -190))) {
    for (size_t i = 0; i < set.props().size(); ++i) {
      const world::Prop& p = set.props()[i];
      char line[160];
      // snprintf truncates a line longer than 159 characters instead of overrunning.
      std::snprintf(line, sizeof line, "%d %s %.0f,%.0f", int(i),
                    p.mesh ? p.mesh->name.c_str() : "?", double(p.pos.x), double(p.pos.z));
      ImGui::PushID(int(i));
      if (ImGui::Selectable(line, edit_.selection() == int(i),
                            ImGuiSelectableFlags_AllowDoubleClick)) {
        edit_.selectProp(int(i));
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) focus(int(i), 30.0f, false);
      }
      ImGui::PopID();
    }
    ImGui::EndListBox();
  }
  if (!set.unplaced().empty())
    ImGui::TextColored(ImVec4(0.9f, 0.2f, 0.8f, 1.0f),
                       "%zu without a collision mesh here (magenta): kept, saved unchanged",
                       set.unplaced().size());
  ImGui::Separator();
  const world::Prop* selected = edit_.selected();
  if (!selected) {
    ImGui::TextWrapped("Nothing selected. Click a prop in the world or in this list.");
    // -2 can never equal a selection (-1 means none), so the next selection always refills the
    // fields.
    panelSel_ = -2;
    return;
  }
  const int sel = edit_.selection();
  const world::Prop& p = *selected;
  // The position fields follow the prop every frame unless a widget is being edited; the tag
  // buffer is refilled only when the selection changes, so typed text survives.
  if (panelSel_ != sel || !ImGui::IsAnyItemActive()) {
    // Fields follow the prop unless the designer is typing into them.
    posBuf_[0] = p.pos.x;
    posBuf_[1] = p.pos.y;
    posBuf_[2] = p.pos.z;
    if (panelSel_ != sel) std::snprintf(tagBuf_, sizeof tagBuf_, "%s", p.tag.c_str());
    panelSel_ = sel;
  }
  ImGui::TextUnformatted(p.mesh ? p.mesh->name.c_str() : "?");
  // Enter commits, so a half-typed number never moves the prop.
  if (ImGui::InputFloat3("position", posBuf_, "%.2f", ImGuiInputTextFlags_EnterReturnsTrue)) {
    edit_.reposition(Vec3{posBuf_[0], posBuf_[1], posBuf_[2]}, p.yaw);
  }
  // Each operation can change the selection, so the prop is fetched again and the panel stops when
  // nothing is left selected.
  if (!edit_.selected()) return;
  // Shown in 0..360: a yaw of -0.5 rad is -28.6 degrees, displayed as 331.4.
  float deg = std::fmod(edit_.selected()->yaw * kDegPerRad, 360.0f);
  if (deg < 0) deg += 360.0f;
  bool changed = ImGui::SliderFloat("heading", &deg, 0.0f, 360.0f, "%.1f deg");
  // IsItemActivated fires once when the slider is grabbed, so the undo point precedes the whole
  // slide while changed moves the prop each frame.
  if (ImGui::IsItemActivated()) edit_.pushUndo();
  if (changed) edit_.moveSelected(edit_.selected()->pos, deg * kRadPerDeg);
  if (!edit_.selected()) return;
  if (ImGui::InputText("tag", tagBuf_, sizeof tagBuf_,
                       ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CharsNoBlank)) {
    edit_.setSelectedTag(tagBuf_);
  }
  if (!edit_.selected()) return;
  const std::vector<std::string> names = edit_.textureChoices(
      env_.interiors ? env_.interiors->layerNames() : std::vector<std::string>{});
  const world::Prop& cur = *edit_.selected();
  // Copies, edited by the combos and then passed together, so one change keeps the other side's
  // current value.
  std::string from = cur.texFrom;
  std::string to = cur.texTo;
  // Returns whether anything was picked; "(none)" clears the value to empty.
  auto combo = [&](const char* label, std::string& value) {
    bool picked = false;
    if (ImGui::BeginCombo(label, value.empty() ? "(none)" : value.c_str())) {
      if (ImGui::Selectable("(none)", value.empty())) {
        value.clear();
        picked = true;
      }
      for (const std::string& n : names) {
        if (ImGui::Selectable(n.c_str(), n == value)) {
          value = n;
          picked = true;
        }
      }
      ImGui::EndCombo();
    }
    return picked;
  };
  bool pickedFrom = combo("replace", from);
  bool pickedTo = combo("with", to);
  if (pickedFrom || pickedTo) edit_.setSelectedTexture(from, to);
  if (!edit_.selected()) return;
  if (ImGui::Button("To ground")) edit_.toGround();
  ImGui::SameLine();
  if (ImGui::Button("Duplicate")) edit_.duplicateSelected();
  ImGui::SameLine();
  if (ImGui::Button("Delete")) edit_.deleteSelected();
  ImGui::TextDisabled("arrows nudge 1 m (Shift 0.1), R / F raise, Q / E turn");
}

// While walking only a banner is shown; NoInputs lets clicks pass through it.
void Editor::ui(SDL_Window* window) {
  if (!active_) return;
  if (window) SDL_GetWindowSize(window, &winW_, &winH_);
  const int w = winW_;
  const int h = winH_;
  PropSet& set = PropSet::get();

  if (walking_) {
    ImGui::SetNextWindowPos(ImVec2(float(w) * 0.5f, 40.0f), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
    ImGui::Begin("##walkbanner", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs);
    ImGui::TextUnformatted(
        "Walking with the real movement and collision. T or Esc returns to the editor.");
    ImGui::End();
    return;
  }

  const bool hasSel = edit_.selected() != nullptr;
  if (ImGui::BeginMainMenuBar()) {
    if (ImGui::BeginMenu("File")) {
      if (ImGui::MenuItem("Save layout", "Ctrl+S")) edit_.save();
      if (ImGui::MenuItem("Reload from disk")) edit_.reload();
      ImGui::Separator();
      // Only sets the flag; the caller reads it through wantsExit().
      if (ImGui::MenuItem("Back to the login screen")) exit_ = true;
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Edit")) {
      if (ImGui::MenuItem("Undo", "Ctrl+Z", false, edit_.undoDepth() > 0)) edit_.undo();
      if (ImGui::MenuItem("Redo", "Ctrl+Y")) edit_.redo();
      ImGui::Separator();
      if (ImGui::MenuItem("Duplicate", "Ctrl+D", false, hasSel)) edit_.duplicateSelected();
      if (ImGui::MenuItem("Delete", "Del", false, hasSel)) edit_.deleteSelected();
      ImGui::Separator();
      bool snapGrid = edit_.snapGrid();
      if (ImGui::MenuItem("Snap to the metre grid", "G", &snapGrid)) edit_.setSnapGrid(snapGrid);
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Test")) {
      if (ImGui::MenuItem("Walk here (real collision)", "T")) startWalk(window);
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Help")) {
      ImGui::MenuItem("Show help", "F1", &help_);
      ImGui::EndMenu();
    }
    ImGui::Text("   %zu props%s", set.props().size(), edit_.dirty() ? "  *unsaved*" : "");
    ImGui::EndMainMenuBar();
  }
  if (walking_) return;  // the Test menu started walking this frame

  assetPanel(h);

  // Placed at the right edge, 18 font sizes wide but at most 38% of the window.
  const float placedW = std::min(18 * ImGui::GetFontSize(), 0.38f * float(w));
  ImGui::SetNextWindowPos(ImVec2(float(w) - placedW - 8, 30), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(placedW, float(h - 80)), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Placed props")) placedPanel();
  ImGui::End();

  // Pinned at bottom centre every frame by its pivot (0.5, 1).
  ImGui::SetNextWindowPos(ImVec2(float(w) * 0.5f, float(h - 10)), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  ImGui::SetNextWindowBgAlpha(0.55f);
  ImGui::Begin("##status", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav);
  if (edit_.armed() >= 0) {
    ImGui::Text("Placing %s: click the world to place, Q / E turn, Esc stops",
                edit_.assets()[size_t(edit_.armed())].c_str());
  } else if (edit_.selected()) {
    ImGui::Text("Selected prop %d: drag to move, arrows / R / F / Q / E to adjust, Del removes",
                edit_.selection());
  } else {
    ImGui::TextUnformatted("Click a prop to select it, or pick an asset to place");
  }
  const std::string& message = edit_.message();
  // A message stays for 7 s after the session timed it with SDL's clock.
  if (!message.empty() && SDL_GetTicks() - edit_.messageAt() < kMessageMs) {
    ImGui::TextColored(ImVec4(0.6f, 1.0f, 0.7f, 1.0f), "%s", message.c_str());
  }
  ImGui::End();

  if (help_) {
    ImGui::SetNextWindowPos(ImVec2(float(w) * 0.5f, 34.0f), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
    ImGui::SetNextWindowBgAlpha(0.8f);
    if (ImGui::Begin("Controls (F1 hides)", &help_,
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
      // The keys and their actions line up in columns: a monospaced face.
      ImGui::PushFont(monoFont(), 0.0f);
      ImGui::TextUnformatted(
          "Right mouse + WASD    fly (Shift faster, wheel = speed, Space / Ctrl up / down)");
      ImGui::TextUnformatted(
          "Left click            place the armed asset, or select a prop; drag a selected prop to "
          "move it");
      ImGui::Text("Q / E, Alt+wheel      turn %.0f deg   |   R / F raise   |   arrows nudge",
                  double(snapYawDeg_));
      ImGui::TextUnformatted(
          "Ctrl+S save   Ctrl+Z / Ctrl+Y undo / redo   Del delete   Ctrl+D duplicate   G grid   "
          "Home focus");
      ImGui::TextUnformatted("T                     walk the edited world with the real collision");
      ImGui::PopFont();
      // Sets the turn used by Q / E and Alt+wheel, 1 to 90 degrees.
      ImGui::SliderFloat("turn step (deg)", &snapYawDeg_, 1.0f, 90.0f, "%.0f");
    }
    ImGui::End();
  }
}

}  // namespace vrel
