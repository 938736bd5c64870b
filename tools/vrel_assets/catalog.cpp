/*
 * Lists every file name the game expects and checks a directory against them. Each name list is a
 * function-local static, built once on first use and returned by reference; some are derived from
 * other lists, the deployable specs or the voice menu. catalog() puts them together into textures,
 * models with the clips each must carry, sounds and interiors. checkDirectory() walks that catalog
 * in order and opens each model with cgltf, whose implementation is compiled into this file by the
 * define below. It reports missing files, unreadable models and absent clips as one line each.
 */
#include "catalog.h"

#define CGLTF_IMPLEMENTATION
#include <cgltf.h>

#include <filesystem>
#include <set>

#include "deployables.h"
#include "voice.h"

namespace vrel::assets {

// Twelve names, all also required on every armour model through armourClips().
const std::vector<std::string>& deathClips() {
  static const std::vector<std::string> k = {
      "die back",     "die chest",         "die head",      "die leg right",
      "die leg left", "die left side",     "die grab back", "die right side",
      "die spin",     "die forward kneel", "die forward",   "die blown back"};
  return k;
}

// Seven movement clips followed by the twelve death clips, 19 in all, built once by the
// immediately invoked lambda.
const std::vector<std::string>& armourClips() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v = {"run",  "runback",  "side left", "jet",
                                  "fall", "jump run", "landing"};
    for (const std::string& d : deathClips()) v.push_back(d);
    return v;
  }();
  return k;
}

const std::vector<std::string>& weaponClips() {
  static const std::vector<std::string> k = {"spin", "ambient", "fire", "reload", "activation"};
  return k;
}

const std::vector<std::string>& deployableClips() {
  static const std::vector<std::string> k = {"visibility", "deploy", "power", "ambient"};
  return k;
}

const std::vector<std::string>& armourNames() {
  static const std::vector<std::string> k = {"larmor", "marmor", "harmor"};
  return k;
}

const std::vector<std::string>& teamNames() {
  static const std::vector<std::string> k = {"viroru", "rovira", "zarodida"};
  return k;
}

const std::vector<std::string>& weaponNames() {
  static const std::vector<std::string> k = {"disc",      "grenadel", "mortargun", "plasma",
                                             "energygun", "chaingun", "sniper",    "repairgun"};
  return k;
}

// Several specs can share a model. The scan keeps the first appearance of each name in spec order,
// so the list has no duplicates and its order is stable.
const std::vector<std::string>& deployableNames() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v;
    for (const deploy::Spec& s : deploy::kSpecs) {
      bool seen = false;
      for (const std::string& n : v) seen = seen || n == s.model;
      if (!seen) v.push_back(s.model);
    }
    return v;
  }();
  return k;
}

const std::vector<std::string>& effectNames() {
  static const std::vector<std::string> k = {"bluex",           "fiery",    "mortarex", "plasmaex",
                                             "shotgunex",       "chainspk", "laserhit", "shockwave",
                                             "shockwave_large", "enex"};
  return k;
}

// Textures come to 6 fixed names, plus lsky0 to lsky7, plus 3 teams x 3 armours as "team.armour"
// (such as "viroru.larmor"): 23 in all.
const Catalog& catalog() {
  static const Catalog c = [] {
    Catalog k;
    k.textures = {"lcccc", "lssss", "lrrrr", "base_tex", "shinny_tech", "padfloor"};
    for (int i = 0; i < 8; ++i) k.textures.push_back("lsky" + std::to_string(i));
    for (const std::string& team : teamNames())
      for (const std::string& armour : armourNames()) k.textures.push_back(team + "." + armour);

    // Model order: armours, weapons, projectiles, mine, effects, fixed pieces, then deployables.
    // Each entry lists only the clips that must be present.
    for (const std::string& a : armourNames()) k.models.push_back({a, armourClips()});
    for (const std::string& w : weaponNames()) k.models.push_back({w, weaponClips()});
    // Projectiles: the grenades, bolts and rocket spin or pulse with "ambient".
    for (const char* n : {"discb", "mortar", "shotgunbolt", "enbolt"}) k.models.push_back({n, {}});
    for (const char* n : {"grenade", "plasmabolt", "fusionbolt", "rocket"})
      k.models.push_back({n, {"ambient"}});
    k.models.push_back({"mine", {"deploy"}});
    for (const std::string& e : effectNames()) k.models.push_back({e, {}});
    k.models.push_back({"generator", {}});
    k.models.push_back({"inventory_sta", {}});
    k.models.push_back({"sensor", {}});
    k.models.push_back({"pod", {}});
    for (const std::string& d : deployableNames()) k.models.push_back({d, deployableClips()});

    k.sounds = {// shots heard from others and in hand
                "rocket2", "grenade", "mortar_fire", "plasma2", "rifle1", "machinegun", "sniper",
                "repair", "throwitem", "turretfire1",
                // explosions by size, ricochets
                "rockexp", "bxplo2", "bxplo3", "shockexp", "explo4", "energyexp", "ricoche1",
                "ricoche2", "ricoche3",
                // weapon handling
                "discreload", "dryfire1", "mortar_reload", "machgun2", "machgun3", "pku_weap",
                "discloop", "mortar_idle",
                // movement
                "thrust", "heavy_thrust", "wind1", "land_on_ground",
                // status
                "inv_activate", "inv_use", "shield_on", "pku_hlth", "player_death", "teleport2",
                "activatetele"};
    // 3 armour sizes x 2 feet x 2 surfaces make 12 names, from "lfootlsoft" to "hfootrhard".
    for (const char* a : {"l", "m", "h"})
      for (const char* side : {"l", "r"})
        for (const char* surface : {"soft", "hard"})
          k.sounds.push_back(std::string(a) + "foot" + side + surface);
    // One sound per pack per menu line, named "<pack>.<code>". Lines with a null or empty code add
    // nothing.
    for (unsigned p = 0; p < static_cast<unsigned>(voice::kPackCount); ++p)
      for (const voice::Category& cat : voice::kMenu)
        for (const voice::Line& line : cat.lines)
          if (line.code && *line.code) k.sounds.push_back(voice::packName(p) + "." + line.code);

    k.interiors = {"betower2", "bunker4",  "esmall2",  "belfloatingpad",
                   "cotpdrop", "command1", "bebridge", "beramp"};
    return k;
  }();
  return c;
}

// Passing ec makes filesystem errors return false, so they are reported as missing instead of
// thrown. Lines come out in catalog order: textures, models, sounds, interiors, then the two
// top-level files.
std::vector<std::string> checkDirectory(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> missing;
  std::error_code ec;
  const Catalog& c = catalog();
  for (const std::string& t : c.textures)
    if (!fs::is_regular_file(dir + "/textures/" + t + ".png", ec))
      missing.push_back("texture " + t);
  for (const ModelName& m : c.models) {
    const std::string path = dir + "/models/" + m.name + ".glb";
    if (!fs::is_regular_file(path, ec)) {
      missing.push_back("model " + m.name);
      continue;
    }
    // Parse, load the buffers, then validate. The || chain stops at the first failure. data is
    // freed only if parsing allocated it, and the model gets a single line.
    cgltf_options options{};
    cgltf_data* data = nullptr;
    if (cgltf_parse_file(&options, path.c_str(), &data) != cgltf_result_success ||
        cgltf_load_buffers(&options, data, path.c_str()) != cgltf_result_success ||
        cgltf_validate(data) != cgltf_result_success) {
      if (data) cgltf_free(data);
      missing.push_back("model " + m.name + ": not a valid glTF binary file");
      continue;
    }
    // Animation names follow the name|cyclic rule, so the text from the last '|' on is dropped:
    // "fire|1" counts as "fire". A name with no bar is kept whole and a null name counts as "".
    // The set makes repeats harmless.
    std::set<std::string> clips;
    for (cgltf_size i = 0; i < data->animations_count; ++i) {
      std::string name = data->animations[i].name ? data->animations[i].name : "";
      const size_t bar = name.rfind('|');
      clips.insert(bar == std::string::npos ? name : name.substr(0, bar));
    }
    cgltf_free(data);
    // Each required clip that is absent adds a line. Clips the file has beyond the list are
    // ignored.
    for (const std::string& clip : m.clips)
      if (!clips.count(clip)) missing.push_back("model " + m.name + ": no clip '" + clip + "'");
  }
  for (const std::string& s : c.sounds)
    if (!fs::is_regular_file(dir + "/sounds/" + s + ".ogg", ec)) missing.push_back("sound " + s);
  // An interior needs both its model and its collision file; each missing one is reported
  // separately.
  for (const std::string& i : c.interiors) {
    if (!fs::is_regular_file(dir + "/interiors/" + i + ".glb", ec))
      missing.push_back("interior " + i);
    if (!fs::is_regular_file(dir + "/collision/" + i + ".col", ec))
      missing.push_back("collision " + i);
  }
  // Two files at the top of the directory, reported as "file <name>".
  for (const char* f : {"assets.manifest", "props.layout"})
    if (!fs::is_regular_file(dir + "/" + f, ec)) missing.push_back(std::string("file ") + f);
  return missing;
}

}  // namespace vrel::assets
