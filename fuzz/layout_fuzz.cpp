// Feeds arbitrary text to the prop layout reader as a layout file, with one
// small mesh loaded so that well-formed lines place props, then edits the
// result the way the editor does (specs back and forth, save and reload).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "props.h"

namespace {

using vrel::Vec3;
using vrel::world::PropSet;

// A private folder for the layout files, made once per run and removed at exit;
// in memory when the system has /dev/shm, since every save syncs its file.
char g_dir[64] = {};

const char* workDir() {
  if (g_dir[0]) return g_dir;
  std::snprintf(g_dir, sizeof g_dir, "/dev/shm/vrel_layout_fuzz_XXXXXX");
  if (!mkdtemp(g_dir)) {
    std::snprintf(g_dir, sizeof g_dir, "/tmp/vrel_layout_fuzz_XXXXXX");
    if (!mkdtemp(g_dir)) std::abort();
  }
  std::atexit([] {
    std::string file = std::string(g_dir) + "/props.layout";
    std::remove(file.c_str());
    rmdir(g_dir);
  });
  return g_dir;
}

void writeText(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = std::string(workDir()) + "/props.layout";
  writeText(path, data, size);
  PropSet& set = PropSet::get();
  set.clear();
  set.addMesh("box", {Vec3{0, 0, 0}, Vec3{4, 0, 0}, Vec3{0, 3, 0}, Vec3{0, 0, 0}, Vec3{0, 3, 0},
                      Vec3{0, 0, 5}});
  std::vector<std::string> names = PropSet::layoutNames(path);
  size_t placed = set.loadLayout(path);
  if (placed != set.props().size()) std::abort();
  for (const auto& p : set.props()) {
    if (p.mesh != set.mesh("box")) std::abort();
  }
  std::vector<PropSet::Spec> specs = set.specs();
  set.setSpecs(specs);
  if (set.props().size() != specs.size()) std::abort();
  // A save and reload keeps every prop (positions are rounded by the text form).
  if (!set.save(path, "fuzz")) std::abort();
  set.clear();
  set.addMesh("box", {Vec3{0, 0, 0}, Vec3{4, 0, 0}, Vec3{0, 3, 0}});
  if (set.loadLayout(path) != specs.size()) std::abort();
  set.clear();
  return 0;
}
