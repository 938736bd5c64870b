/*
 * Implements the content-checking modes: per-model vertex counts for the audit, the fixed-camera
 * test scene and the screenshot tour. readSceneVars parses the environment into SceneVars. Each
 * frame, drawCamScene draws the nearby structures into one dynamic vertex list. Then, depending on
 * which variables are set, it adds a chosen model with axis markers, an animated model, or the
 * default interiors row and weapon and armour line-up. Tour keeps its state across frames: on the
 * first frame it takes the model names, and for each item it waits, requests a screenshot, and
 * advances once the renderer reports the picture saved.
 */
#include "tools/testmodes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "render/players.h"
#include "structures.h"

namespace vrel {

namespace {

constexpr float kSceneRange = 400.0f;  // structures drawn around the fixed camera, metres
// These names are looked up in the interior set.
constexpr const char* kInteriorRow[6] = {"betower2", "bunker4",  "esmall2",
                                         "belfloatingpad", "cotpdrop", "command1"};
// "larmor" and "marmor" are drawn once per team skin; the other names once each.
constexpr const char* kLineUp[8] = {"disc",     "grenadel",  "mortargun", "plasma",
                                    "chaingun", "energygun", "larmor",    "marmor"};
// The tour turns each model by a fixed angle so that three faces show.
constexpr float kTourCos = 0.8253356f;
// cos² + sin² ≈ 0.681 + 0.319 = 1, so the turned axes stay unit length.
constexpr float kTourSin = 0.5646425f;

const char* envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An unset variable gives the fallback; a variable set to empty returns "".
  return v ? v : fallback;
}

// Yaw that turns a model's +z towards the camera looking along fwd.
float facingYaw(Vec3 fwd) { return std::atan2(-fwd.x, -fwd.z); }

void axisMarkers(std::vector<Vertex>& out, Vec3 at) {
  constexpr float kHalfThick = 0.006f;  // 0.012 m thick, 1 m long
  // Red marks x, green y and blue z. Each box is centred half a metre out along its axis, so each
  // bar starts at `at`.
  addBox(out, at + Vec3{0.5f, 0, 0}, Vec3{0.5f, kHalfThick, kHalfThick}, 0, Color{230, 40, 40});
  addBox(out, at + Vec3{0, 0.5f, 0}, Vec3{kHalfThick, 0.5f, kHalfThick}, 0, Color{40, 210, 60});
  addBox(out, at + Vec3{0, 0, 0.5f}, Vec3{kHalfThick, kHalfThick, 0.5f}, 0, Color{50, 90, 240});
}

// VREL_ANIM: the model posed with its "root" clip and every listed clip.
void drawAnim(std::vector<Vertex>& out, const SceneVars& vars, const SceneView& v, double now,
              bool& printedBlends) {
  // Without a colon, find returns npos and substr takes the whole string as the model name, so
  // only "root" is played.
  const size_t colon = vars.anim.find(':');
  const std::string name = vars.anim.substr(0, colon);
  const Model* m = g_models.find(name);
  if (!m) return;
  // The clips' time wraps every 100 s.
  const float t = float(std::fmod(now, 100.0));
  std::vector<PoseLayer> layers;
  // clip returns a negative index when a clip is missing. "root" goes first when present.
  if (int c = m->clip("root"); c >= 0) layers.push_back({c, t});
  if (colon != std::string::npos) {
    const std::string list = vars.anim.substr(colon + 1);
    size_t start = 0;
    // Using <= makes the loop also try an empty segment, after a trailing comma or for an empty
    // list. Names with no clip are simply skipped.
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      if (int c = m->clip(list.substr(start, end - start)); c >= 0) layers.push_back({c, t});
      start = end + 1;
    }
  }
  const std::vector<SkinMat> pose = poseMatrices(*m, layers);
  // The model stands animDist metres ahead, turned to face the camera.
  drawModelYaw(out, *m, v.eye + v.fwd * vars.animDist, facingYaw(v.fwd), 1, -1, -1, &pose);
  // printedBlends is owned by the caller, so the line is printed once per run.
  if (vars.blends && !printedBlends) {
    printedBlends = true;
    const ModelCounts c = countModel(*m);
    printf("[blend] %s: opaque %zu alpha %zu additive %zu sheet %zu, bounds y %.1f..%.1f z "
           "%.1f..%.1f x %.1f..%.1f\n",
           name.c_str(), c.blend[0], c.blend[1], c.blend[2], c.blend[3], m->lo.y, m->hi.y, m->lo.z,
           m->hi.z, m->lo.x, m->hi.x);
  }
}

void drawInteriorRow(std::vector<Vertex>& out, const SceneView& v,
                     const std::vector<std::string>& dirs, Renderer* renderer) {
  // Looked for once: a run without interiors must not scan directories every frame.
  static bool looked = false;
  // Loading is attempted only on the first call, and only if no interiors are loaded yet; later
  // calls just look models up.
  if (!looked && g_interiors.names().empty()) g_interiors.load(dirs, renderer);
  looked = true;
  for (int i = 0; i < 6; ++i) {
    const Model* m = g_interiors.find(kInteriorRow[i]);
    if (!m) continue;
    // Six slots 55 m apart run from 130 m left to 145 m right, 90 m ahead and 1.7 m below the eye,
    // all at yaw 0.
    const Vec3 at = v.eye + v.fwd * 90.0f + v.right * (55.0f * float(i) - 130.0f) - Vec3{0, 1.7f, 0};
    drawModelYaw(out, *m, at, 0, 1, -1, -1, nullptr);
  }
}

// Weapons and armours side by side in front of the camera, the armours once in
// every team's skin.
void drawLineUp(std::vector<Vertex>& out, const SceneView& v) {
  struct Item {
    const Model* m;
    int swapFrom, swapTo;
  };
  std::vector<Item> items;
  for (const char* name : kLineUp) {
    const Model* m = g_models.find(name);
    if (!m) continue;
    const bool armour = std::string(name) == "larmor" || std::string(name) == "marmor";
    if (!armour) {
      items.push_back({m, -1, -1});
      continue;
    }
    const int from = g_models.layerOf(std::string("base.") + name);
    for (int team = 1; team <= 3; ++team)
      items.push_back({m, from, g_models.layerOf(std::string(kTeam[team]) + "." + name)});
  }
  const float spacing = 1.4f;
  // This centres the row. With every name found there are 6 weapons plus 2 × 3 armours, 12 items,
  // running from -7.7 m to +7.7 m.
  const float first = -0.5f * spacing * float(items.size() > 0 ? items.size() - 1 : 0);
  const float yaw = facingYaw(v.fwd);
  for (size_t i = 0; i < items.size(); ++i) {
    // The row stands 7 m ahead and 1 m below the eye.
    const Vec3 at = v.eye + v.fwd * 7.0f + v.right * (first + spacing * float(i)) - Vec3{0, 1.0f, 0};
    drawModelYaw(out, *items[i].m, at, yaw, 1, items[i].swapFrom, items[i].swapTo, nullptr);
  }
}

}  // namespace

ModelCounts countModel(const Model& m) {
  ModelCounts c;
  c.verts = m.verts.size();
  std::vector<uint8_t> vis(m.skel.joints.size(), 0);
  for (size_t i = 0; i < m.skel.joints.size(); ++i) {
    // rfind with position 0 tests whether the name starts with "vis:".
    vis[i] = m.skel.joints[i].name.rfind("vis:", 0) == 0;
    c.visJoints += vis[i];
  }
  for (const ModelVert& v : m.verts) {
    // The modulo keeps any blend value within the four counters.
    c.blend[v.blend % 4]++;
    if (v.layer < 0) c.untextured++;
    // A vertex counts as hidden at rest when its joint index is in range and that joint is a
    // "vis:" joint.
    if (v.joint < vis.size() && vis[v.joint]) c.hiddenAtRest++;
  }
  return c;
}

void printAudit(const Models& set, FILE* out) {
  for (const std::string& name : set.names()) {
    const Model& m = *set.find(name);
    const ModelCounts c = countModel(m);
    // A model without vertices prints 0 for each size instead of reading its bounds.
    const bool empty = m.verts.empty();
    fprintf(out,
            "[audit] %-22s verts %6zu  opaque %6zu alpha %5zu add %5zu sheet %5zu  untextured "
            "%5zu  hidden-at-rest %5zu (%zu joints)  joints %3zu clips %2zu  size %.1f x %.1f x "
            "%.1f\n",
            name.c_str(), c.verts, c.blend[0], c.blend[1], c.blend[2], c.blend[3], c.untextured,
            c.hiddenAtRest, c.visJoints, m.skel.joints.size(), m.skel.clips.size(),
            empty ? 0.0 : double(m.hi.x - m.lo.x), empty ? 0.0 : double(m.hi.y - m.lo.y),
            empty ? 0.0 : double(m.hi.z - m.lo.z));
  }
}

SceneVars readSceneVars() {
  SceneVars s;
  s.model = envOr("VREL_MODEL", "");
  double x = 0, y = 0, z = 0;
  // All three numbers must parse; otherwise at keeps its default.
  if (const char* at = std::getenv("VREL_AT"); at && sscanf(at, "%lf %lf %lf", &x, &y, &z) == 3)
    s.at = Vec3{float(x), float(y), float(z)};
  s.fx = std::getenv("VREL_FX") != nullptr;
  s.anim = envOr("VREL_ANIM", "");
  if (const char* d = std::getenv("VREL_ANIMDIST")) {
    // atof returns 0 for unreadable text, which f > 0 rejects, so the distance stays at 3 m.
    const float f = float(std::atof(d));
    if (std::isfinite(f) && f > 0) s.animDist = f;
  }
  s.blends = std::getenv("VREL_BLENDS") != nullptr;
  return s;
}

void drawCamScene(std::vector<Vertex>& dynamic, const SceneVars& vars, const SceneView& v,
                  double now, bool& printedBlends, const std::vector<std::string>& interiorDirs,
                  Renderer* renderer) {
  for (const world::Structure& s : world::structures()) {
    // The test is a square on x and z, not a circle, so its corners reach about 566 m.
    if (std::fabs(s.pos.x - v.eye.x) <= kSceneRange && std::fabs(s.pos.z - v.eye.z) <= kSceneRange)
      drawEquipment(dynamic, s, s.owner, 0);
  }
  if (!vars.model.empty()) {
    const Model* m = g_models.find(vars.model);
    // The name is tried among the models first, then among the interiors.
    if (!m) m = g_interiors.find(vars.model);
    if (m) drawModel(dynamic, *m, vars.at, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}, 1, -1, -1, nullptr);
    // The markers show the VREL_AT point even when no model was found.
    axisMarkers(dynamic, vars.at);
  }
  // During a tour VREL_ANIM holds "-tour-", which names no model.
  if (!vars.anim.empty()) drawAnim(dynamic, vars, v, now, printedBlends);
  // The default rows appear only when no model, effects scene or animation was chosen.
  if (vars.model.empty() && !vars.fx && vars.anim.empty()) {
    drawInteriorRow(dynamic, v, interiorDirs, renderer);
    drawLineUp(dynamic, v);
  }
}

float tourDistance(const Model& m) {
  const float extent = std::max({m.hi.x - m.lo.x, m.hi.y - m.lo.y, m.hi.z - m.lo.z});
  // The distance is 2.4 times half the largest extent, with that half at least 0.3 m: a 1 m model
  // stands 1.2 m away, and anything tiny 0.72 m.
  return 2.4f * std::max(0.5f * extent, 0.3f);
}

std::string Tour::item() const {
  // Position -1, and any index past the end, gives "_baseline".
  if (idx_ < 0 || size_t(idx_) >= names_.size()) return "_baseline";
  return names_[size_t(idx_)];
}

bool Tour::frame(std::vector<Vertex>& dynamic, const SceneView& v, Renderer& renderer) {
  const Models& set = interiors_ ? g_interiors : g_models;
  if (!started_) {
    started_ = true;
    names_ = set.names();
    std::error_code ec;
    // Directory errors are collected in ec and not checked here.
    std::filesystem::create_directories(dir_, ec);
  }
  // The tour has finished; every later call returns false.
  if (idx_ >= 0 && size_t(idx_) >= names_.size()) return false;
  if (idx_ >= 0) {
    if (const Model* m = set.find(names_[size_t(idx_)])) {
      const Vec3 ax{kTourCos, 0, -kTourSin}, ay{0, 1, 0}, az{kTourSin, 0, kTourCos};
      const Vec3 centre = (m->lo + m->hi) * 0.5f;
      // The bounds centre is rotated the same way as the model, so subtracting it puts the turned
      // model's centre exactly tourDistance ahead.
      const Vec3 turned = ax * centre.x + ay * centre.y + az * centre.z;
      const Vec3 at = v.eye + v.fwd * tourDistance(*m) - turned;
      std::vector<SkinMat> pose;
      const bool posed = m->animated();
      // Animated models are posed with their preview layers at 0.4 s.
      if (posed) pose = poseMatrices(*m, m->previewLayers(0.4f));
      drawModel(dynamic, *m, at, ax, ay, az, 1, -1, -1, posed ? &pose : nullptr);
    }
  }
  ++waited_;
  // For each item, including the drawn-empty baseline at -1, the screenshot is requested on the
  // sixth frame, so every item takes at least seven frames.
  if (waited_ == 6) renderer.requestScreenshot(dir_ + "/" + item() + ".png");
  if (waited_ > 6 && renderer.screenshotDone()) {
    ++idx_;
    waited_ = 0;
    // The tour returns false as soon as the last picture is reported done.
    if (size_t(idx_) >= names_.size()) return false;
  }
  return true;
}

}  // namespace vrel
