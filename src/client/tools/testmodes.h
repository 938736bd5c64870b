// The client as a content-checking tool: the model audit, the photographed
// tour of every model or interior, and the fixed-camera test scenes chosen by
// environment variables (one model, one animation, the interiors row, the
// armour and weapon line-up). Meant for unattended runs from scripts.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "math.h"
#include "render/models.h"
#include "render/renderer.h"

namespace vrel {

// Vertex counts of a model by blend class and kind, as the audit prints them.
struct ModelCounts {
  size_t verts = 0;
  size_t blend[4] = {0, 0, 0, 0};  // opaque, alpha, additive, sheet
  size_t untextured = 0;
  size_t hiddenAtRest = 0;  // corners on "vis:" joints
  size_t visJoints = 0;
};
ModelCounts countModel(const Model& m);

// One "[audit] ..." line per model of the set, in name order, to `out`.
void printAudit(const Models& set, FILE* out);

// The test scenes' settings, read once from the environment.
struct SceneVars {
  std::string model;     // VREL_MODEL
  Vec3 at;               // VREL_AT ("%lf %lf %lf"), the origin when unset
  bool fx = false;       // VREL_FX is set (its scenes belong to the effects)
  std::string anim;      // VREL_ANIM = MODEL:CLIPS ("-tour-" during a tour)
  float animDist = 3.0f; // VREL_ANIMDIST
  bool blends = false;   // VREL_BLENDS is set
};
SceneVars readSceneVars();

// The fixed camera's frame this frame.
struct SceneView {
  Vec3 eye, fwd, right, up;
};

// The fixed camera's scene: structures within 400 m, the chosen model with axis
// markers, the animation, the interiors row and the line-up. printedBlends
// keeps the "[blend]" line to one per run. `interiorDirs` are searched when the
// interiors row needs the interior set and it is empty.
void drawCamScene(std::vector<Vertex>& dynamic, const SceneVars& vars, const SceneView& v,
                  double now, bool& printedBlends, const std::vector<std::string>& interiorDirs,
                  Renderer* renderer);

// The tour: a baseline picture, then one picture per model (or interior).
class Tour {
 public:
  Tour(std::string dir, bool interiors) : dir_(std::move(dir)), interiors_(interiors) {}
  // Draws the current item in front of the camera and drives the screenshots;
  // false once the last picture is saved.
  bool frame(std::vector<Vertex>& dynamic, const SceneView& v, Renderer& renderer);
  // The tour's item for a position: "_baseline" at -1.
  std::string item() const;

 private:
  std::string dir_;
  bool interiors_ = false;
  bool started_ = false;
  std::vector<std::string> names_;
  int idx_ = -1;
  int waited_ = 0;
};

// Where a model's bounds centre lands in front of the camera for a tour
// picture, and how far away it stands.
float tourDistance(const Model& m);

}  // namespace vrel
