#pragma once
// Writing a fuzz target's generated seed inputs (run with VREL_FUZZ_SEEDS=DIR).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vrel::fuzz {

// Writes each input's bytes to DIR/<name>; exits with status 1 when a file cannot
// be written, since a half-written seed set is worse than none.
template <class Input>
void writeSeedFiles(const char* dir, const std::vector<std::pair<std::string, Input>>& seeds) {
  for (const auto& [name, in] : seeds) {
    std::string path = std::string(dir) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      std::exit(1);
    }
    std::fwrite(in.bytes.data(), 1, in.bytes.size(), f);
    std::fclose(f);
  }
}

}  // namespace vrel::fuzz
