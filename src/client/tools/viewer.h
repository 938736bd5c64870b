#pragma once
// The model and effects viewer: any loaded model on an orbit camera with its
// clips played and layered, looping demonstrations of the game's effects
// (projectiles with trails and blasts, a burning player, a falling drop pod, a
// deploying mine), the six weapon reticles and the game's sounds. Needs no
// server; the viewer object lives for the whole run, so its filters, ticked
// clips and checkboxes persist between visits.
#include <SDL3/SDL.h>

#include <map>
#include <string>
#include <vector>

#include "render/effects.h"
#include "math.h"
#include "render/models.h"
#include "render/renderer.h"

namespace vrel {

class Audio;

class Viewer {
 public:
  struct Env {
    Models* models = nullptr;  // may be null
    Audio* audio = nullptr;    // may be null
  };

  // Rebuilds the name lists, resets the orbit target and re-picks the model.
  void start(const Env& env);
  bool active() const { return active_; }
  // Leaves the viewer; the mouse is freed. window may be null.
  void stop(SDL_Window* window);
  bool wantsExit() const { return exit_; }

  void event(const SDL_Event& e, SDL_Window* window, bool uiWantsMouse);
  // Advances the animation clock unless paused.
  void update(float dt);
  // The Dear ImGui panels.
  void ui();
  // Orbit eye and view matrix (aspect is not used).
  void camera(Vec3& eye, float aspect, Mat4& view) const;
  // Appends the model, the effect demonstrations and their particles.
  void draw(std::vector<Vertex>& solid, std::vector<Vertex>& glow, float dt);

  // The clip layers the model is posed with now: every ticked clip of the
  // model in name order (later ones win), looping non-cyclic clips with a
  // short hold when Loop is on.
  std::vector<PoseLayer> layers(const Model& model) const;
  // Shows a model: default clips ticked, distance fitted to its size.
  void pickModel(const std::string& name);

  void setPaused(bool paused) { paused_ = paused; }
  void setScrub(float t) { scrub_ = t; }
  void setLoop(bool loop) { loop_ = loop; }
  // Ticks or unticks a clip, as its checkbox in the clip list does.
  void setPlaying(const std::string& clip, bool on) { playing_[clip] = on; }
  const std::string& model() const { return model_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& sounds() const { return sounds_; }
  const std::map<std::string, bool>& playing() const { return playing_; }
  float clock() const { return clock_; }
  float distance() const { return dist_; }
  Vec3 target() const { return target_; }
  const Effects& effects() const { return fx_; }
  void showEffects(bool shots, bool burning, bool pod) {
    showShots_ = shots;
    showBurning_ = burning;
    showPod_ = pod;
  }

 private:
  void play(const std::string& clip);

  Env env_;
  bool active_ = false;
  bool exit_ = false;
  bool orbiting_ = false;
  std::vector<std::string> names_;
  char filter_[48] = {};
  std::string model_ = "chaingun";
  std::map<std::string, bool> playing_;
  bool loop_ = true;
  bool paused_ = false;
  bool showRest_ = false;
  float clock_ = 0.0f;
  float speed_ = 1.0f;
  float scrub_ = 0.0f;
  float yaw_ = 2.4f;
  float pitch_ = 0.15f;
  float dist_ = 2.2f;
  Vec3 target_;
  bool showShots_ = false;
  bool showBurning_ = false;
  bool showPod_ = false;
  char soundFilter_[48] = {};
  std::vector<std::string> sounds_;
  double shotClock_ = 0.0;
  Effects fx_;
  ProjectileFx proj_;
  int reticleWeapon_ = 0;
  float reticleSpread_ = 0.0f;
};

}  // namespace vrel
