/*
 * Runs an offline viewer for models, effects, reticles and sounds. start gathers the model and
 * sound name lists and picks a model, which ticks its default clips and fits the orbit distance.
 * event turns a right-drag into orbit angles and the wheel into distance, update advances the
 * animation clock, and ui draws two ImGui panels whose choices change the same members. draw poses
 * the model through layers and appends the effect demonstrations to the solid and glow vertex
 * lists. event, ui and draw do nothing until start has made the viewer active.
 */
#include "tools/viewer.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "audio/audio.h"
#include "ui/hud.h"
#include "ui/ui.h"
#include "world.h"
#include "text.h"

namespace vrel {

namespace {

// layers wraps a non-cyclic clip over its duration plus this hold, so with Loop on a 1.0 s clip
// repeats every 1.35 s.
constexpr float kLoopHold = 0.35f;  // s a looping one-shot clip holds its last pose
constexpr float kMinDist = 0.3f;    // orbit distance limits, metres
constexpr float kMaxDist = 80.0f;
// For example, 100 counts of mouse motion turn the camera by 0.8 rad.
constexpr float kOrbitRate = 0.008f;  // radians per mouse count
// Replaces the fitted distance when VREL_VIEWER_FX is set, so the demonstrations around the target
// fit in view.
constexpr float kFxDist = 16.0f;      // orbit distance for the effect demonstrations

// Indexed by the weapon byte that ui passes to drawReticle, so the order must match that byte's
// order.
const char* const kReticleLabels[6] = {"Velocitor", "Grenade", "Mortar",
                                       "Plasma",    "Blaster", "Chaingun"};

struct SoundPreset {
  const char* label;
  const char* clip;
};
// Each label goes on a button, and the clip name beside it is what play hands to the audio.
constexpr SoundPreset kPresets[] = {
    {"Velocitor fire", "rocket2"},      {"Velocitor reload", "discreload"},
    {"Disc whir", "discloop"},          {"Grenade fire", "grenade"},
    {"Mortar fire", "mortar_fire"},     {"Mortar reload", "mortar_reload"},
    {"Plasma fire", "plasma2"},         {"Blaster fire", "rifle1"},
    {"Chaingun spin up", "machgun3"},   {"Chaingun fire", "machinegun"},
    {"Chaingun spin down", "machgun2"}, {"Weapon pull-out", "pku_weap"},
    {"Dry fire", "dryfire1"},           {"Landing thud", "mfootlhard"},
    {"Landing pain", "land_on_ground"}, {"Footstep", "mfootrsoft"},
};

// Only the variable's presence is checked, not its value; draw also reads it every frame to fix
// the pod's phase.
bool fxEnv() {
  return std::getenv("VREL_VIEWER_FX") != nullptr;
}

// Wall-clock seconds drive the pod and fire phases, which ignore the viewer's pause and speed.
double ticksSeconds() {
  return double(SDL_GetTicks()) / 1000.0;
}

}  // namespace

void Viewer::start(const Env& env) {
  env_ = env;
  active_ = true;
  exit_ = false;
  // A null models or audio pointer leaves the matching list empty, which hides that part of the
  // panels.
  names_ = env_.models ? env_.models->names() : std::vector<std::string>{};
  sounds_ = env_.audio ? env_.audio->clipNames() : std::vector<std::string>{};
  // The orbit target is a fixed point 60 m above the terrain at x 0, z -2500.
  target_ = Vec3{0.0f, world::terrainHeight(0.0f, -2500.0f) + 60.0f, -2500.0f};
  // Keeps the model from an earlier visit while it is still loaded; otherwise the first name is
  // used. With no names the old name stays, and pickModel finds no model.
  if (!names_.empty() && std::find(names_.begin(), names_.end(), model_) == names_.end()) {
    model_ = names_.front();
  }
  pickModel(model_);
  // Comes after pickModel, because the effect distance must override the distance fitted to the
  // model.
  if (fxEnv()) {
    showPod_ = showShots_ = showBurning_ = true;
    dist_ = kFxDist;
  }
}

void Viewer::stop(SDL_Window* window) {
  active_ = false;
  orbiting_ = false;
  if (window) SDL_SetWindowRelativeMouseMode(window, false);
}

// Every call drops the ticked clips and rewinds the clock and the scrub time. An unknown name
// leaves the distance unchanged.
void Viewer::pickModel(const std::string& name) {
  model_ = name;
  playing_.clear();
  clock_ = 0.0f;
  scrub_ = 0.0f;
  const Model* m = env_.models ? env_.models->find(name) : nullptr;
  if (!m) return;
  // Only the first of these clips that the model has is ticked.
  for (const char* clip : {"root", "ambient", "spin"}) {
    if (m->clip(clip) >= 0) {
      playing_[clip] = true;
      break;
    }
  }
  // A frame-animated model gets all of its clips ticked instead.
  if (m->frameAnimated()) {
    for (const Clip& c : m->skel.clips) playing_[c.name] = true;
  }
  // For example, a 3 m largest extent gives 6.6 m, and anything up to 0.6 m gives the 0.6 m
  // minimum.
  Vec3 ext = m->hi - m->lo;
  float largest = std::max({ext.x, ext.y, ext.z});
  dist_ = largest > 0.6f ? 2.2f * largest : 0.6f;
}

void Viewer::event(const SDL_Event& e, SDL_Window* window, bool uiWantsMouse) {
  if (!active_) return;
  switch (e.type) {
    case SDL_EVENT_MOUSE_MOTION:
      if (orbiting_) {
        // Moving right lowers the yaw. Pitch stays within ±1.4 rad, away from straight up or down,
        // where the fixed up vector in camera would line up with the view direction.
        yaw_ -= e.motion.xrel * kOrbitRate;
        pitch_ = std::clamp(pitch_ + e.motion.yrel * kOrbitRate, -1.4f, 1.4f);
      }
      break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      // An orbit starts only when ImGui does not claim the mouse. A release always ends it, so a
      // drag that ends over a panel still frees the mouse.
      if (e.button.button == SDL_BUTTON_RIGHT && !uiWantsMouse) {
        orbiting_ = true;
        if (window) SDL_SetWindowRelativeMouseMode(window, true);
      }
      break;
    case SDL_EVENT_MOUSE_BUTTON_UP:
      if (e.button.button == SDL_BUTTON_RIGHT) {
        orbiting_ = false;
        if (window) SDL_SetWindowRelativeMouseMode(window, false);
      }
      break;
    case SDL_EVENT_MOUSE_WHEEL:
      // Each notch scales the distance by 0.9: from 10 m, one notch forward gives 9 m and one back
      // gives about 11.1 m, kept within 0.3 to 80 m.
      if (!uiWantsMouse) dist_ = std::clamp(dist_ * std::pow(0.9f, e.wheel.y), kMinDist, kMaxDist);
      break;
    default:
      break;
  }
}

void Viewer::update(float dt) {
  // While paused the clock holds, and layers uses the scrub time instead.
  if (!paused_) clock_ += dt * speed_;
}

// The eye sits on a sphere of radius dist_ around the target; with yaw 0 and pitch 0 it lies on
// the target's +z side.
void Viewer::camera(Vec3& eye, float, Mat4& view) const {
  float cp = std::cos(pitch_);
  eye = target_ + Vec3{cp * std::sin(yaw_), std::sin(pitch_), cp * std::cos(yaw_)} * dist_;
  view = lookAt(eye, target_, Vec3{0.0f, 1.0f, 0.0f});
}

std::vector<PoseLayer> Viewer::layers(const Model& model) const {
  std::vector<PoseLayer> out;
  // The map iterates in name order, so clips later in the alphabet are pushed later and win.
  for (const auto& [name, on] : playing_) {
    if (!on) continue;
    int index = model.clip(name);
    if (index < 0) continue;
    const Clip& clip = model.skel.clips[size_t(index)];
    float t = paused_ ? scrub_ : clock_;
    // Only non-cyclic clips with a positive duration wrap. Cyclic clips get the raw time.
    if (loop_ && !clip.cyclic && clip.duration > 0.0f) t = std::fmod(t, clip.duration + kLoopHold);
    out.push_back(PoseLayer{index, t});
  }
  return out;
}

void Viewer::play(const std::string& clip) {
  // Plays without a position in the world; nothing happens without audio.
  if (env_.audio) env_.audio->play2d(clip, 0.9f, 1.0f);
}

void Viewer::ui() {
  if (!active_) return;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  if (ImGui::BeginMainMenuBar()) {
    // Only sets the flag; leaving is up to whoever reads wantsExit.
    if (ImGui::MenuItem("Back to the login screen")) exit_ = true;
    ImGui::TextDisabled("   Model and effects viewer: right-drag orbits, wheel zooms");
    ImGui::EndMainMenuBar();
  }

  // Both panels are sized by the font and kept within the window, so their
  // texts fit at any window size and scale.
  const float fs = ImGui::GetFontSize();
  const float top = ImGui::GetFrameHeight() + 6;
  const float leftW = std::min(18 * fs, 0.4f * size.x);
  const float rightW = std::min(24 * fs, 0.45f * size.x);
  // FirstUseEver applies this placement only once, so panels the user moved or resized keep their
  // place.
  ImGui::SetNextWindowPos(ImVec2(8, top), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(leftW, size.y - top - 8), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Model")) {
    ImGui::SetNextItemWidth(-1);
    ImGui::InputTextWithHint("##filter", "filter (chaingun, larmor, mine...)", filter_,
                             sizeof filter_);
    // Only the filter is lower-cased; names are matched as they are stored.
    std::string f = lowerAscii(filter_);
    if (ImGui::BeginChild("##models", ImVec2(0, 10 * fs), ImGuiChildFlags_Borders)) {
      for (const std::string& name : names_) {
        if (!f.empty() && name.find(f) == std::string::npos) continue;
        // Selecting a model, even the current one, goes through pickModel and resets its clips.
        if (ImGui::Selectable(name.c_str(), name == model_)) pickModel(name);
      }
    }
    ImGui::EndChild();
    const Model* m = env_.models ? env_.models->find(model_) : nullptr;
    if (m) {
      ImGui::TextWrapped("%s: %zu triangles, %zu joints, %zu clips", model_.c_str(),
                         m->verts.size() / 3, m->skel.joints.size(), m->skel.clips.size());
      wrappedCheckbox("Rest pose (no animation)", &showRest_);
      ImGui::Checkbox("Loop", &loop_);
      ImGui::SameLine();
      ImGui::Checkbox("Pause", &paused_);
      fitNextItemToLabel("speed");
      ImGui::SliderFloat("speed", &speed_, 0.1f, 3.0f, "%.1fx");
      if (paused_) {
        fitNextItemToLabel("time (s)");
        ImGui::SliderFloat("time (s)", &scrub_, 0.0f, 4.0f, "%.2f");
      }
      ImGui::Separator();
      ImGui::PushTextWrapPos(0.0f);
      ImGui::TextDisabled("Clips (tick several to layer them; later ones win):");
      ImGui::PopTextWrapPos();
      if (ImGui::BeginChild("##clips")) {
        for (const Clip& c : m->skel.clips) {
          char label[160];
          std::snprintf(label, sizeof label, "%s  (%.2fs%s)", c.name.c_str(), double(c.duration),
                        c.cyclic ? ", loops" : "");
          // Reaching playing_ through operator[] adds an unticked entry for every listed clip;
          // layers skips entries that are false.
          wrappedCheckbox(label, &playing_[c.name]);
        }
      }
      ImGui::EndChild();
    }
  }
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(size.x - rightW - 8, top), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(rightW, size.y - top - 8), ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Effects, reticles, sounds")) {
    wrappedCheckbox("Projectiles: one of each kind, with trails and blasts", &showShots_);
    wrappedCheckbox("A player on fire", &showBurning_);
    wrappedCheckbox("A drop pod coming down", &showPod_);
    ImGui::Separator();

    ImGui::TextDisabled("Reticles");
    fitNextItemToLabel("chaingun spread");
    ImGui::SliderFloat("chaingun spread", &reticleSpread_, 0.0f, 1.0f, "%.3f");
    // Three reticles a row, each in its own square cell with its caption
    // underneath, scaled to the panel's width.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Each cell is a third of the width, and a square of 0.92 of a cell leaves a gap between
    // squares.
    const float cell = ImGui::GetContentRegionAvail().x / 3.0f;
    const float half = 0.46f * cell;
    const float rowH = cell + 1.3f * fs;
    for (int i = 0; i < 6; ++i) {
      // i % 3 picks the column and i / 3 the row: i 4 sits in the middle column of the second row.
      const ImVec2 c(p.x + cell * (float(i % 3) + 0.5f), p.y + half + float(i / 3) * rowH);
      dl->AddRectFilled(ImVec2(c.x - half, c.y - half), ImVec2(c.x + half, c.y + half),
                        IM_COL32(40, 60, 40, 255));
      // The mortar's range ticks reach 68 units below its centre: all stay in the cell.
      drawReticle(dl, c, half / 70.0f, uint8_t(i), reticleSpread_, IM_COL32(255, 255, 255, 230));
      // The caption's font is sized to fit the square's width, 2 * half.
      ImGui::PushFont(nullptr, fittingFontSize(kReticleLabels[i], 2 * half));
      const ImVec2 t = ImGui::CalcTextSize(kReticleLabels[i]);
      dl->AddText(ImVec2(c.x - t.x * 0.5f, c.y + half + 0.15f * fs), IM_COL32(200, 200, 200, 255),
                  kReticleLabels[i]);
      ImGui::PopFont();
    }
    // Drawing through the draw list does not move the cursor, so this reserves the height of both
    // rows.
    ImGui::Dummy(ImVec2(0, 2 * rowH));

    ImGui::Separator();
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextDisabled("Weapon sounds (as the game plays them)");
    ImGui::PopTextWrapPos();
    // Two buttons a row when every label fits half the row, else one.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float avail = ImGui::GetContentRegionAvail().x;
    float widest = 0;
    for (const auto& preset : kPresets) widest = std::max(widest, ImGui::CalcTextSize(preset.label).x);
    const float half2 = (avail - style.ItemSpacing.x) * 0.5f;
    // For example, 300 px available with 8 px spacing gives 146 px per button; a widest label of
    // 130 px plus 4 px padding on each side fits, so two buttons share a row.
    const bool two = widest + 2 * style.FramePadding.x <= half2;
    for (size_t i = 0; i < std::size(kPresets); ++i) {
      if (two && i % 2) ImGui::SameLine();
      if (ImGui::Button(kPresets[i].label, ImVec2(two ? half2 : avail, 0))) play(kPresets[i].clip);
    }

    ImGui::Separator();
    ImGui::SetNextItemWidth(-1);
    ImGui::InputTextWithHint("##sf", "filter every sound clip", soundFilter_, sizeof soundFilter_);
    std::string sf = lowerAscii(soundFilter_);
    if (ImGui::BeginChild("##sounds")) {
      for (const std::string& name : sounds_) {
        if (!sf.empty() && name.find(sf) == std::string::npos) continue;
        if (ImGui::Selectable(name.c_str())) play(name);
      }
    }
    ImGui::EndChild();
  }
  ImGui::End();
}

void Viewer::draw(std::vector<Vertex>& solid, std::vector<Vertex>& glow, float dt) {
  if (!active_) return;
  Vec3 eye;
  Mat4 view;
  camera(eye, 1.0f, view);
  Vec3 fwd = normalize(target_ - eye);
  Vec3 right = normalize(cross(fwd, Vec3{0.0f, 1.0f, 0.0f}));
  Vec3 up = cross(right, fwd);
  const double now = ticksSeconds();

  const Model* m = env_.models ? env_.models->find(model_) : nullptr;
  if (m) {
    std::vector<SkinMat> pose;
    bool posed = m->animated() && !showRest_;
    if (posed) pose = poseMatrices(*m, layers(*m));
    drawModel(solid, *m, target_, Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}, 1.0f, -1, -1,
              posed ? &pose : nullptr);
  }

  if (showPod_) {
    // The shots block adds dt itself, so the clock steps here only when that block does not run,
    // and never twice in one frame.
    if (!showShots_) shotClock_ += dt;
    // The pod drops from 12 m above the target to its height and restarts every 2.4 s; under
    // VREL_VIEWER_FX it stays 6 m above.
    float ph = fxEnv() ? 6.0f : float(std::fmod(now * 5.0, 12.0));
    drawPod(solid, glow, fx_, target_ + Vec3{0.0f, 12.0f - ph, 0.0f}, Vec3{0.0f, -45.0f, 0.0f},
            yaw_, now, right, up);
  }

  if (showBurning_) {
    // Three flame puffs, 2.1 rad apart, circle the target at 9 rad/s at heights of 0.3, 1.1 and
    // 1.9 m.
    float a = float(now * 9.0);
    for (int k = 0; k < 3; ++k) {
      float s = std::sin(2.1f * float(k) + a);
      float c = std::cos(2.1f * float(k) + a);
      fx_.puff(target_ + Vec3{0.3f * c, 0.8f * float(k) + 0.3f, 0.3f * s}, Vec3{0.0f, 1.6f, 0.0f},
               0.5f, 0.45f, 0.1f, Color{255, 130, 30}, 0.7f, 1.0f, 0.0f);
    }
  }

  // The projectile demonstration needs models (an empty set is as good as none).
  if (showShots_ && env_.models && !env_.models->empty()) {
    shotClock_ += dt;
    std::vector<ProjectileFx::Shot> shots;
    for (int i = 0; i < 8; ++i) {
      // Each crossing of the 26 m lane is a new projectile (a new id): one id
      // jumping back to the start would lay a trail along the whole lane.
      const double travelled = 3.0 * i + 9.0 * shotClock_;
      const double crossing = std::floor(travelled / 26.0);
      const float run = float(travelled - crossing * 26.0);
      shots.push_back(ProjectileFx::Shot{uint32_t(i + 1) + 16u * uint32_t(crossing), uint8_t(i),
                                         target_ + Vec3{1.8f * float(i) - 6.3f, -2.0f, -4.0f - run},
                                         Vec3{0.0f, 0.0f, -16.0f}});
    }
    // Each blast cycle is a new explosion too, so each leaves its own mark.
    const uint32_t blast1 = uint32_t(std::floor(shotClock_ / 1.6));
    // blast1 restarts every 1.6 s and blast2 every second; the even and odd ids keep the two
    // blasts apart, and fmod gives each blast's age.
    const uint32_t blast2 = uint32_t(std::floor(shotClock_ / 1.0));
    std::vector<ProjectileFx::Burst> bursts = {
        {0x40000000u + 2u * blast1, 3, target_ + Vec3{4.0f, -2.0f, -14.0f}, 6.0f,
         float(std::fmod(shotClock_, 1.6))},
        {0x40000001u + 2u * blast2, 0, target_ + Vec3{-4.0f, -2.0f, -14.0f}, 7.5f,
         float(std::fmod(shotClock_, 1.0))},
    };
    proj_.frame(dt, shotClock_, shots, bursts, *env_.models, fx_, solid, glow, right, up);
    // The mine's deploy cycle restarts every 4 s.
    drawMine(solid, glow, *env_.models, target_ + Vec3{0.0f, -3.0f, -9.0f}, Vec3{0.0f, 1.0f, 0.0f},
             float(std::fmod(shotClock_, 4.0)), shotClock_, right, up);
  }

  // Particles are updated and drawn last, so the puffs, pod and projectiles of this frame are
  // included.
  fx_.update(dt);
  fx_.draw(glow, right, up, solid.size());
}

}  // namespace vrel
