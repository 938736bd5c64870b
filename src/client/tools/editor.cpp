#include "tools/editor.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "hexmap.h"
#include "manifest.h"
#include "render/models.h"
#include "ui/ui.h"
#include "world.h"
#include "text.h"

namespace vrel {

namespace {

namespace fs = std::filesystem;
using world::PropSet;

constexpr float kPi = 3.14159265358979f;
constexpr float kPickRange = 6000.0f;    // metres a pick looks along its ray
constexpr float kEyeHeight = 1.7f;       // walking eye above the feet
constexpr uint64_t kMessageMs = 7000;    // how long the status line shows a message
constexpr float kDegPerRad = 57.29578f;  // editor headings are whole tenths of these
constexpr float kRadPerDeg = 0.017453292f;
constexpr double kRadPerDegExact = 0.017453292519943295;  // the layout reader's factor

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
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    if (lowerAscii(it->path().extension().string()) != ext) continue;
    out.push_back(lowerAscii(it->path().stem().string()));
  }
  return out;
}

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

float roundTo(float v, float steps) {
  return std::round(v * steps) / steps;
}

// A heading in whole tenths of a degree, as the layout file stores it. The
// radians are computed exactly as the layout reader computes them from the
// saved text (in double, then rounded to float), so the edited placement and
// the one the server and every client load from the saved file have the same
// checksum.
float tenthsOfDegree(float yaw) {
  double tenths = std::round(double(yaw * kDegPerRad * 10.0f));
  return static_cast<float>(tenths / 10.0 * kRadPerDegExact);
}

Vec3 boundsCentre(const world::Prop& p) {
  return (p.lo + p.hi) * 0.5f;
}

}  // namespace

void Editor::say(const std::string& text) {
  message_ = text;
  messageAt_ = SDL_GetTicks();
}

void Editor::setRelative(SDL_Window* window, bool on) {
  if (window) SDL_SetWindowRelativeMouseMode(window, on);
}

void Editor::start(const Env& env) {
  env_ = env;
  active_ = true;
  exit_ = false;
  refreshAssets();
  if (env_.ensureVisual) {
    for (const world::Prop& p : PropSet::get().props()) {
      if (p.mesh) env_.ensureVisual(p.mesh->name);
    }
  }
  const world::WorldMap& map = world::WorldMap::get();
  int gate = map.warpgate(world::VoredIziva);
  const world::Base* b = nullptr;
  if (gate >= 0 && size_t(gate) < map.bases().size())
    b = &map.bases()[size_t(gate)];
  else if (!map.bases().empty())
    b = &map.bases()[0];
  if (b) cam_ = Vec3{b->x + 60.0f, b->padY + 55.0f, b->z + 110.0f};
  look_.yaw = std::atan2(60.0f, 110.0f);
  look_.pitch = std::atan2(-55.0f, std::sqrt(60.0f * 60.0f + 110.0f * 110.0f));
  if (!PropSet::get().unplaced().empty())
    printf(
        "[client] editor: %zu props of the layout have no collision mesh here; kept, saved "
        "unchanged\n",
        PropSet::get().unplaced().size());
  say("World editor. Right-drag to look, WASD to fly, pick an asset on the left to place it.");
}

void Editor::stop(SDL_Window* window) {
  active_ = false;
  lookingAround_ = false;
  walking_ = false;
  dragging_ = false;
  setRelative(window, false);
}

void Editor::refreshAssets() {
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
  fs::path dir(env_.assetsDir);
  for (std::string& s : stemsIn(dir / "interiors", ".glb")) names.push_back(std::move(s));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    assets_.push_back(name);
    built_.push_back(fileExists(dir / "interiors" / (name + ".glb")) &&
                     fileExists(dir / "collision" / (name + ".col")));
  }
  textures_ = stemsIn(dir / "textures", ".png");
  std::sort(textures_.begin(), textures_.end());
  textures_.erase(std::unique(textures_.begin(), textures_.end()), textures_.end());
  armed_ = -1;
  for (size_t i = 0; i < assets_.size(); ++i) {
    if (!armedName.empty() && assets_[i] == armedName) armed_ = int(i);
  }
}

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
    step = std::clamp(0.02f * t, 1.0f, 60.0f);
  }
  if (crossed) {
    float lo = above;
    float hi = t;
    for (int i = 0; i < 24; ++i) {
      float mid = 0.5f * (lo + hi);
      Vec3 p = origin + dir * mid;
      if (world::terrainHeight(p.x, p.z) >= p.y)
        hi = mid;
      else
        lo = mid;
    }
    Vec3 at = origin + dir * hi;
    auto h = [](float x, float z) { return world::terrainHeight(x, z); };
    hit.any = true;
    hit.at = at;
    hit.normal = normalize(Vec3{h(at.x - 1.0f, at.z) - h(at.x + 1.0f, at.z), 2.0f,
                                h(at.x, at.z - 1.0f) - h(at.x, at.z + 1.0f)});
    if (hi < kPickRange) reach = hi;
  }
  if (terrainOnly) return hit;
  Vec3 at;
  Vec3 normal;
  int index = -1;
  if (PropSet::get().segmentHit(origin, origin + dir * reach, at, normal, &index)) {
    hit.any = true;
    hit.onProp = true;
    hit.prop = index;
    hit.at = at;
    hit.normal = normal;
  }
  return hit;
}

Vec3 Editor::snapped(Vec3 p) const {
  Vec3 out = p;
  out.y = roundTo(p.y, 100.0f);
  if (snapGrid_) {
    out.x = std::round(p.x);
    out.z = std::round(p.z);
  }
  return out;
}

void Editor::commit() {
  dirty_ = true;
  if (sel_ >= int(PropSet::get().props().size())) sel_ = -1;
  if (env_.rebuild) env_.rebuild();
}

void Editor::setSelection(int i) {
  sel_ = i >= 0 && size_t(i) < PropSet::get().props().size() ? i : -1;
}

void Editor::moveSelected(Vec3 pos, float yaw) {
  PropSet& set = PropSet::get();
  if (sel_ < 0 || size_t(sel_) >= set.props().size()) return;
  Vec3 p{roundTo(pos.x, 100.0f), roundTo(pos.y, 100.0f), roundTo(pos.z, 100.0f)};
  set.setTransform(sel_, p, tenthsOfDegree(yaw));
  set.finish();
  commit();
}

void Editor::placeAt(Vec3 at) {
  if (armed_ < 0 || size_t(armed_) >= assets_.size()) return;
  const std::string name = assets_[size_t(armed_)];
  PropSet& set = PropSet::get();
  if (!PropSet::layoutName(name)) {
    say("Cannot place " + name + ": the layout cannot hold a name with blanks or '#'");
    return;
  }
  if (!set.ensureMesh(env_.assetsDir, name)) {
    say("No collision mesh for " + name);
    return;
  }
  if (env_.ensureVisual) env_.ensureVisual(name);
  pushUndo();
  bool placed = set.place(name, snapped(at), tenthsOfDegree(placeYaw_));
  set.finish();
  sel_ = placed ? int(set.props().size()) - 1 : -1;
  commit();
  say("Placed " + name);
}

void Editor::pushUndo() {
  undo_.push_back(PropSet::get().specs());
  if (undo_.size() > kMaxUndo) undo_.erase(undo_.begin());
  redo_.clear();
}

void Editor::undo() {
  if (undo_.empty()) {
    say("Nothing to undo");
    return;
  }
  PropSet& set = PropSet::get();
  redo_.push_back(set.specs());
  set.setSpecs(undo_.back());
  undo_.pop_back();
  sel_ = -1;
  commit();
}

void Editor::redo() {
  if (redo_.empty()) {
    say("Nothing to redo");
    return;
  }
  PropSet& set = PropSet::get();
  undo_.push_back(set.specs());
  set.setSpecs(redo_.back());
  redo_.pop_back();
  sel_ = -1;
  commit();
}

void Editor::deleteSelected() {
  PropSet& set = PropSet::get();
  if (sel_ < 0 || size_t(sel_) >= set.props().size()) return;
  pushUndo();
  set.remove(sel_);
  set.finish();
  sel_ = -1;
  commit();
}

void Editor::duplicateSelected() {
  PropSet& set = PropSet::get();
  if (sel_ < 0 || size_t(sel_) >= set.props().size()) return;
  world::Prop copy = set.props()[size_t(sel_)];
  if (!copy.mesh) return;
  pushUndo();
  bool placed = set.place(copy.mesh->name, snapped(copy.pos + Vec3{6.0f, 0.0f, 6.0f}), copy.yaw);
  if (placed) {
    world::Prop& p = set.props().back();
    p.tag = copy.tag;
    p.texFrom = copy.texFrom;
    p.texTo = copy.texTo;
  }
  set.finish();
  sel_ = placed ? int(set.props().size()) - 1 : -1;
  commit();
}

std::string Editor::unplacedNote() const {
  const size_t n = PropSet::get().unplaced().size();
  if (n == 0) return "";
  return " (" + std::to_string(n) + " without a collision mesh here, kept unchanged)";
}

bool Editor::save() {
  PropSet& set = PropSet::get();
  if (!set.save(env_.propsPath, kLayoutHeader)) {
    say("Could not write " + env_.propsPath);
    return false;
  }
  dirty_ = false;
  say("Saved " + std::to_string(set.props().size() + set.unplaced().size()) + " props" +
      unplacedNote() + " to " + env_.propsPath + ". Publish: vrel push-assets");
  return true;
}

void Editor::reload() {
  PropSet& set = PropSet::get();
  set.clear();
  std::vector<std::string> names = PropSet::layoutNames(env_.propsPath);
  if (names.empty()) {
    set.finish();
  } else {
    set.loadMeshes(env_.assetsDir + "/collision", &names);
    set.loadLayout(env_.propsPath);
  }
  if (env_.ensureVisual) {
    for (const world::Prop& p : set.props()) {
      if (p.mesh) env_.ensureVisual(p.mesh->name);
    }
  }
  sel_ = -1;
  undo_.clear();
  redo_.clear();
  dirty_ = false;
  if (env_.rebuild) env_.rebuild();
  if (!set.unplaced().empty())
    printf("[client] editor: %zu props of %s have no collision mesh here; kept, saved unchanged\n",
           set.unplaced().size(), env_.propsPath.c_str());
  say("Reloaded " + env_.propsPath + unplacedNote());
}

size_t Editor::reloadPropAssets() {
  PropSet& set = PropSet::get();
  std::vector<std::string> names;
  for (const world::Prop& p : set.props())
    if (p.mesh) names.push_back(p.mesh->name);
  for (const PropSet::Unplaced& u : set.unplaced()) names.push_back(u.spec.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Meshes are replaced in place, so no prop loses its mesh: one whose file
  // the build did not write again keeps the mesh it had.
  for (const std::string& name : names) {
    set.reloadMesh(env_.assetsDir, name);
    if (env_.forgetVisual) env_.forgetVisual(name);
    if (env_.ensureVisual) env_.ensureVisual(name);
  }
  const size_t placed = set.placeUnplaced();
  set.finish();
  return placed;
}

void Editor::rebuildAssets() {
  if (!env_.rebuildAssets) {
    say("This build cannot run the asset build");
    return;
  }
  say("Rebuilding assets from the manifest...");
  int status = env_.rebuildAssets();
  // A build that fails part-way has already replaced the assets it built, so
  // what it wrote is reloaded either way.
  const size_t placed = reloadPropAssets();
  refreshAssets();
  if (status != 0) {
    if (placed > 0) {
      commit();
    } else if (env_.rebuild) {
      env_.rebuild();
    }
    say("The asset build failed (exit " + std::to_string(status) +
        "); the assets it built were reloaded; see the console" + unplacedNote());
    return;
  }
  commit();
  dirty_ = true;
  say("Assets rebuilt" + unplacedNote());
}

bool Editor::setSelectedTag(const std::string& tag) {
  PropSet& set = PropSet::get();
  if (sel_ < 0 || size_t(sel_) >= set.props().size()) return false;
  if (!PropSet::layoutWord(tag)) {
    say("A tag cannot hold blanks or '#'");
    return false;
  }
  pushUndo();
  set.setTag(sel_, tag);
  set.finish();
  commit();
  return true;
}

bool Editor::setSelectedTexture(const std::string& from, const std::string& to) {
  PropSet& set = PropSet::get();
  if (sel_ < 0 || size_t(sel_) >= set.props().size()) return false;
  if (!PropSet::layoutWord(from) || from.find(':') != std::string::npos ||
      !PropSet::layoutWord(to)) {
    say("A texture name with blanks, '#' or ':' cannot be written to the layout");
    return false;
  }
  pushUndo();
  set.setTexture(sel_, from, to);
  commit();
  return true;
}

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
  walker_.pos =
      Vec3{cam_.x, std::max(cam_.y - kEyeHeight, world::terrainHeight(cam_.x, cam_.z)), cam_.z};
  walker_.yaw = look_.yaw;
  walkerPrev_ = walker_;
  walkAcc_ = 0.0;
  walking_ = true;
  say("Walking with the real collision. T or Esc returns to the editor.");
}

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

void Editor::turn(float deg) {
  PropSet& set = PropSet::get();
  if (sel_ >= 0 && size_t(sel_) < set.props().size()) {
    const world::Prop& p = set.props()[size_t(sel_)];
    Vec3 pos = p.pos;
    float yaw = p.yaw + deg * kRadPerDeg;
    pushUndo();
    moveSelected(pos, yaw);
  } else {
    placeYaw_ += deg * kRadPerDeg;
  }
}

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
      mouseX_ = e.motion.x;
      mouseY_ = e.motion.y;
      if (lookingAround_ || walking_) {
        look_.yaw = std::remainder(look_.yaw - e.motion.xrel * look_.sensitivity, 2.0f * kPi);
        float dy = look_.invertY ? e.motion.yrel : -e.motion.yrel;
        look_.pitch = std::clamp(look_.pitch + look_.sensitivity * dy, -1.5f, 1.5f);
      }
      break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      if (walking_) break;
      if (e.button.button == SDL_BUTTON_RIGHT && !uiWantsMouse) {
        lookingAround_ = true;
        setRelative(window, true);
      } else if (e.button.button == SDL_BUTTON_LEFT && !uiWantsMouse && !lookingAround_) {
        float aspect = float(winW_) / float(std::max(winH_, 1));
        Vec3 dir = rayDir(mouseX_, mouseY_, float(winW_), float(winH_), aspect);
        Hit hit = pick(cam_, dir, false);
        if (armed_ >= 0) {
          if (hit.any) placeAt(hit.at);
        } else if (hit.onProp) {
          setSelection(hit.prop);
          Hit ground = pick(cam_, dir, true);
          const PropSet& set = PropSet::get();
          if (ground.any && sel_ >= 0) {
            const world::Prop& p = set.props()[size_t(sel_)];
            dragGrab_ = Vec3{p.pos.x - ground.at.x, 0.0f, p.pos.z - ground.at.z};
            dragLift_ = p.pos.y - world::terrainHeight(p.pos.x, p.pos.z);
            pushUndo();
            dragging_ = true;
          }
        } else {
          sel_ = -1;
        }
      }
      break;
    case SDL_EVENT_MOUSE_BUTTON_UP:
      if (e.button.button == SDL_BUTTON_RIGHT && !walking_) {
        lookingAround_ = false;
        setRelative(window, false);
      } else if (e.button.button == SDL_BUTTON_LEFT) {
        dragging_ = false;
      }
      break;
    case SDL_EVENT_MOUSE_WHEEL:
      if (walking_ || uiWantsMouse) break;
      if (lookingAround_) {
        speed_ = std::clamp(speed_ * std::pow(1.15f, e.wheel.y), 4.0f, 1500.0f);
      } else if (SDL_GetModState() & SDL_KMOD_ALT) {
        turn(e.wheel.y > 0 ? snapYawDeg_ : -snapYawDeg_);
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
  numKeys = std::min(numKeys, 512);
  auto down = [&](SDL_Scancode sc) { return keys && int(sc) < numKeys && keys[sc]; };
  auto pressed = [&](SDL_Scancode sc) { return down(sc) && !prevKeys_[sc]; };
  SDL_Keymod mod = SDL_GetModState();
  bool shift = (mod & SDL_KMOD_SHIFT) != 0;
  bool ctrl = (mod & SDL_KMOD_CTRL) != 0;
  auto rememberKeys = [&] {
    for (int i = 0; i < 512; ++i) prevKeys_[i] = i < numKeys && keys && keys[i];
  };

  if (walking_) {
    walk(dt, sampleInput(binds, look_, true));
    if (pressed(SDL_SCANCODE_T) || pressed(SDL_SCANCODE_ESCAPE)) stopWalk(window);
    rememberKeys();
    return;
  }

  float aspect = float(winW_) / float(std::max(winH_, 1));
  if (lookingAround_) {
    Vec3 f = viewForward(look_.yaw, look_.pitch);
    Vec3 r = normalize(Vec3{-f.z, 0.0f, f.x});
    auto axis = [&](SDL_Scancode plus, SDL_Scancode minus) {
      return float(down(plus)) - float(down(minus));
    };
    Vec3 v = f * axis(binds.forward, binds.back) + r * axis(binds.right, binds.left) +
             Vec3{0.0f, 1.0f, 0.0f} * axis(SDL_SCANCODE_SPACE, SDL_SCANCODE_LCTRL);
    if (length(v) > 0.001f) cam_ = cam_ + normalize(v) * (dt * speed_ * (shift ? 4.0f : 1.0f));
    hover_ = Hit{};
  } else if (uiWantsMouse) {
    hover_ = Hit{};
  } else {
    hover_ = pick(cam_, rayDir(mouseX_, mouseY_, float(winW_), float(winH_), aspect), false);
  }

  bool leftHeld = (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0;
  if (dragging_ && leftHeld && sel_ >= 0 && size_t(sel_) < PropSet::get().props().size()) {
    Hit ground = pick(cam_, rayDir(mouseX_, mouseY_, float(winW_), float(winH_), aspect), true);
    if (ground.any) {
      Vec3 target = snapped(Vec3{ground.at.x + dragGrab_.x, 0.0f, ground.at.z + dragGrab_.z});
      const world::Prop& p = PropSet::get().props()[size_t(sel_)];
      Vec3 to{target.x, world::terrainHeight(target.x, target.z) + dragLift_, target.z};
      // Only a real change commits: an unchanged target would mark the layout
      // unsaved and rebuild the scenery every frame of a still mouse.
      if (std::fabs(to.x - p.pos.x) > 0.004f || std::fabs(to.y - p.pos.y) > 0.004f ||
          std::fabs(to.z - p.pos.z) > 0.004f) {
        moveSelected(to, p.yaw);
      }
    }
  } else if (!leftHeld) {
    dragging_ = false;
  }

  if (!uiWantsKeyboard && !lookingAround_) {
    bool hasSel = sel_ >= 0 && size_t(sel_) < PropSet::get().props().size();
    if (ctrl) {
      if (pressed(SDL_SCANCODE_S)) {
        save();
      } else if (pressed(SDL_SCANCODE_Z) && !shift) {
        undo();
      } else if (pressed(SDL_SCANCODE_Y) || (pressed(SDL_SCANCODE_Z) && shift)) {
        redo();
      } else if (pressed(SDL_SCANCODE_D)) {
        duplicateSelected();
      }
    } else if (pressed(SDL_SCANCODE_DELETE)) {
      if (hasSel) deleteSelected();
    } else if (pressed(SDL_SCANCODE_T)) {
      startWalk(window);
      rememberKeys();
      return;
    } else if (pressed(SDL_SCANCODE_F1)) {
      help_ = !help_;
    } else if (pressed(SDL_SCANCODE_G)) {
      snapGrid_ = !snapGrid_;
    } else if (pressed(SDL_SCANCODE_ESCAPE)) {
      if (armed_ >= 0)
        armed_ = -1;
      else
        sel_ = -1;
    } else if (pressed(SDL_SCANCODE_HOME)) {
      if (hasSel) focus(sel_, 20.0f, true);
    }
    bool q = pressed(SDL_SCANCODE_Q);
    bool e = pressed(SDL_SCANCODE_E);
    if (q != e) turn(q ? snapYawDeg_ : -snapYawDeg_);
    hasSel = sel_ >= 0 && size_t(sel_) < PropSet::get().props().size();
    if (hasSel) {
      float step = shift ? 0.1f : 1.0f;
      Vec3 d;
      if (pressed(SDL_SCANCODE_LEFT)) d.x -= step;
      if (pressed(SDL_SCANCODE_RIGHT)) d.x += step;
      if (pressed(SDL_SCANCODE_UP)) d.z -= step;
      if (pressed(SDL_SCANCODE_DOWN)) d.z += step;
      if (pressed(SDL_SCANCODE_R) || pressed(SDL_SCANCODE_PAGEUP)) d.y += step;
      if (pressed(SDL_SCANCODE_F) || pressed(SDL_SCANCODE_PAGEDOWN)) d.y -= step;
      if (d.x != 0.0f || d.y != 0.0f || d.z != 0.0f) {
        const world::Prop& p = PropSet::get().props()[size_t(sel_)];
        Vec3 pos = p.pos + d;
        float yaw = p.yaw;
        pushUndo();
        moveSelected(pos, yaw);
      }
    }
  }
  rememberKeys();
}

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
  if (!active_ || walking_) return;
  const PropSet& set = PropSet::get();
  // The armed asset's model where it would be placed.
  if (armed_ >= 0 && size_t(armed_) < assets_.size() && hover_.any && env_.interiors) {
    const std::string& name = assets_[size_t(armed_)];
    // One load attempt per armed asset, not one per frame for a missing model.
    if (env_.ensureVisual && name != ghostTried_ && !env_.interiors->find(name)) {
      env_.ensureVisual(name);
    }
    ghostTried_ = name;
    if (const Model* m = env_.interiors->find(name)) {
      drawModelYaw(out, *m, snapped(hover_.at), placeYaw_, 1.0f, -1, -1, nullptr);
    }
  }
  int n = int(set.props().size());
  if (armed_ < 0 && hover_.onProp && hover_.prop >= 0 && hover_.prop < n && hover_.prop != sel_) {
    outline(out, set.props()[size_t(hover_.prop)], cam_, Color{230, 230, 230});
  }
  if (sel_ >= 0 && sel_ < n) outline(out, set.props()[size_t(sel_)], cam_, Color{255, 215, 40});
  // Layout lines whose collision mesh is missing here: a magenta marker where
  // they stand, so the designer sees that they are kept.
  for (const PropSet::Unplaced& u : set.unplaced())
    addBox(out, u.spec.pos + Vec3{0.0f, 1.5f, 0.0f}, Vec3{1.5f, 1.5f, 1.5f}, u.spec.yaw,
           Color{230, 40, 200});
}

void Editor::assetPanel(int h) {
  // Sized by the font, within the window, so the panel's texts fit at any size.
  const float fs = ImGui::GetFontSize();
  const float width = std::min(16 * fs, 0.34f * ImGui::GetIO().DisplaySize.x);
  ImGui::SetNextWindowPos(ImVec2(8, 30), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(width, float(h - 80)), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Assets")) {
    ImGui::SetNextItemWidth(-1);
    ImGui::InputTextWithHint("##filter", "filter (tower, bunker, pad...)", filter_, sizeof filter_);
    ImGui::TextWrapped("%zu in the manifest. Click one, then click the world.", assets_.size());
    if (ImGui::SmallButton("Rebuild assets")) rebuildAssets();
    ImGui::SameLine();
    if (ImGui::SmallButton("Refresh")) refreshAssets();
    std::string f = lowerAscii(filter_);
    if (ImGui::BeginListBox("##assetlist", ImVec2(-1, -70))) {
      for (size_t i = 0; i < assets_.size(); ++i) {
        if (!f.empty() && assets_[i].find(f) == std::string::npos) continue;
        ImGui::PushID(int(i));
        if (ImGui::Selectable(assets_[i].c_str(), armed_ == int(i))) {
          if (armed_ == int(i)) {
            armed_ = -1;
          } else {
            armed_ = int(i);
            sel_ = -1;
          }
        }
        if (!built_[i]) {
          ImGui::SameLine(0, 0);
          ImGui::TextDisabled("  (not built)");
        }
        ImGui::PopID();
      }
      ImGui::EndListBox();
    }
    if (armed_ >= 0 && size_t(armed_) < assets_.size()) {
      const std::string& name = assets_[size_t(armed_)];
      PropSet& set = PropSet::get();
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
      ImGui::Text("heading %.0f deg (Q / E)", double(placeYaw_ * kDegPerRad));
    }
  }
  ImGui::End();
}

void Editor::placedPanel() {
  PropSet& set = PropSet::get();
  if (ImGui::BeginListBox("##placed", ImVec2(-1, -190))) {
    for (size_t i = 0; i < set.props().size(); ++i) {
      const world::Prop& p = set.props()[i];
      char line[160];
      std::snprintf(line, sizeof line, "%d %s %.0f,%.0f", int(i),
                    p.mesh ? p.mesh->name.c_str() : "?", double(p.pos.x), double(p.pos.z));
      ImGui::PushID(int(i));
      if (ImGui::Selectable(line, sel_ == int(i), ImGuiSelectableFlags_AllowDoubleClick)) {
        sel_ = int(i);
        armed_ = -1;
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
  if (sel_ < 0 || size_t(sel_) >= set.props().size()) {
    ImGui::TextWrapped("Nothing selected. Click a prop in the world or in this list.");
    panelSel_ = -2;
    return;
  }
  const world::Prop& p = set.props()[size_t(sel_)];
  if (panelSel_ != sel_ || !ImGui::IsAnyItemActive()) {
    // Fields follow the prop unless the designer is typing into them.
    posBuf_[0] = p.pos.x;
    posBuf_[1] = p.pos.y;
    posBuf_[2] = p.pos.z;
    if (panelSel_ != sel_) std::snprintf(tagBuf_, sizeof tagBuf_, "%s", p.tag.c_str());
    panelSel_ = sel_;
  }
  ImGui::TextUnformatted(p.mesh ? p.mesh->name.c_str() : "?");
  if (ImGui::InputFloat3("position", posBuf_, "%.2f", ImGuiInputTextFlags_EnterReturnsTrue)) {
    float yaw = p.yaw;
    pushUndo();
    moveSelected(Vec3{posBuf_[0], posBuf_[1], posBuf_[2]}, yaw);
  }
  if (sel_ < 0) return;
  float deg = std::fmod(set.props()[size_t(sel_)].yaw * kDegPerRad, 360.0f);
  if (deg < 0) deg += 360.0f;
  bool changed = ImGui::SliderFloat("heading", &deg, 0.0f, 360.0f, "%.1f deg");
  if (ImGui::IsItemActivated()) pushUndo();
  if (changed) moveSelected(set.props()[size_t(sel_)].pos, deg * kRadPerDeg);
  if (sel_ < 0) return;
  if (ImGui::InputText("tag", tagBuf_, sizeof tagBuf_,
                       ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CharsNoBlank)) {
    setSelectedTag(tagBuf_);
  }
  if (sel_ < 0) return;
  // Texture names on offer: the loaded models' (not the built-in "#" ones) and
  // the textures folder's.
  std::vector<std::string> names = textures_;
  if (env_.interiors) {
    for (std::string& n : env_.interiors->layerNames()) {
      if (!n.empty() && n[0] != '#') names.push_back(std::move(n));
    }
  }
  // Only names the layout reads back exactly are offered (a material name may
  // hold blanks); ':' would split the pair.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) {
                               return !PropSet::layoutWord(n) || n.find(':') != std::string::npos;
                             }),
              names.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const world::Prop& cur = set.props()[size_t(sel_)];
  std::string from = cur.texFrom;
  std::string to = cur.texTo;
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
  if (pickedFrom || pickedTo) setSelectedTexture(from, to);
  if (sel_ < 0) return;
  if (ImGui::Button("To ground")) {
    const world::Prop& g = set.props()[size_t(sel_)];
    Vec3 pos{g.pos.x, world::terrainHeight(g.pos.x, g.pos.z), g.pos.z};
    float yaw = g.yaw;
    pushUndo();
    moveSelected(pos, yaw);
  }
  ImGui::SameLine();
  if (ImGui::Button("Duplicate")) duplicateSelected();
  ImGui::SameLine();
  if (ImGui::Button("Delete")) deleteSelected();
  ImGui::TextDisabled("arrows nudge 1 m (Shift 0.1), R / F raise, Q / E turn");
}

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

  bool hasSel = sel_ >= 0 && size_t(sel_) < set.props().size();
  if (ImGui::BeginMainMenuBar()) {
    if (ImGui::BeginMenu("File")) {
      if (ImGui::MenuItem("Save layout", "Ctrl+S")) save();
      if (ImGui::MenuItem("Reload from disk")) reload();
      ImGui::Separator();
      if (ImGui::MenuItem("Back to the login screen")) exit_ = true;
      ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Edit")) {
      if (ImGui::MenuItem("Undo", "Ctrl+Z", false, !undo_.empty())) undo();
      if (ImGui::MenuItem("Redo", "Ctrl+Y")) redo();
      ImGui::Separator();
      if (ImGui::MenuItem("Duplicate", "Ctrl+D", false, hasSel)) duplicateSelected();
      if (ImGui::MenuItem("Delete", "Del", false, hasSel)) deleteSelected();
      ImGui::Separator();
      ImGui::MenuItem("Snap to the metre grid", "G", &snapGrid_);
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
    ImGui::Text("   %zu props%s", set.props().size(), dirty_ ? "  *unsaved*" : "");
    ImGui::EndMainMenuBar();
  }
  if (walking_) return;  // the Test menu started walking this frame

  assetPanel(h);

  const float placedW = std::min(18 * ImGui::GetFontSize(), 0.38f * float(w));
  ImGui::SetNextWindowPos(ImVec2(float(w) - placedW - 8, 30), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(placedW, float(h - 80)), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Placed props")) placedPanel();
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(float(w) * 0.5f, float(h - 10)), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  ImGui::SetNextWindowBgAlpha(0.55f);
  ImGui::Begin("##status", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav);
  if (armed_ >= 0 && size_t(armed_) < assets_.size()) {
    ImGui::Text("Placing %s: click the world to place, Q / E turn, Esc stops",
                assets_[size_t(armed_)].c_str());
  } else if (sel_ >= 0 && size_t(sel_) < set.props().size()) {
    ImGui::Text("Selected prop %d: drag to move, arrows / R / F / Q / E to adjust, Del removes",
                sel_);
  } else {
    ImGui::TextUnformatted("Click a prop to select it, or pick an asset to place");
  }
  if (!message_.empty() && SDL_GetTicks() - messageAt_ < kMessageMs) {
    ImGui::TextColored(ImVec4(0.6f, 1.0f, 0.7f, 1.0f), "%s", message_.c_str());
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
      ImGui::SliderFloat("turn step (deg)", &snapYawDeg_, 1.0f, 90.0f, "%.0f");
    }
    ImGui::End();
  }
}

}  // namespace vrel
