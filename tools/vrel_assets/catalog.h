#pragma once
// Every name the game looks up in its files, in one place: world textures and
// skins, models with the clips the game plays on them, sound cues, voice lines and
// interiors. The generators make exactly these, and `--check` compares a game-file
// directory against them.
#include <string>
#include <vector>

namespace vrel::assets {

struct ModelName {
  std::string name;
  std::vector<std::string> clips;  // clip names the game plays on this model
};

struct Catalog {
  std::vector<std::string> textures;   // textures/<name>.png
  std::vector<ModelName> models;       // models/<name>.glb
  std::vector<std::string> sounds;     // sounds/<name>.ogg, effects and voice lines
  std::vector<std::string> interiors;  // interiors/<name>.glb and collision/<name>.col
};

const Catalog& catalog();

// Clip lists by kind of model.
const std::vector<std::string>& armourClips();
const std::vector<std::string>& deathClips();
const std::vector<std::string>& weaponClips();
const std::vector<std::string>& deployableClips();

// Names by kind (subsets of the catalog, in a fixed order).
const std::vector<std::string>& armourNames();      // larmor, marmor, harmor
const std::vector<std::string>& teamNames();        // viroru, rovira, zarodida
const std::vector<std::string>& weaponNames();      // by weapon slot
const std::vector<std::string>& deployableNames();  // distinct deployable models
const std::vector<std::string>& effectNames();      // animated explosion shapes

// Lists what `dir` lacks, one line each ("model disc: no clip 'fire'"); empty when complete.
std::vector<std::string> checkDirectory(const std::string& dir);

}  // namespace vrel::assets
