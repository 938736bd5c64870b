// Feeds arbitrary text to the asset manifest parser, then checks that what it
// kept survives a write and a re-read unchanged: the asset build rewrites
// manifests it has read, so a parse that serialize cannot reproduce would lose
// a designer's assets.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vrel::manifest::Manifest;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> errors;
  Manifest m = Manifest::parse(text, &errors);
  // Every line reports at most one problem.
  size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  if (errors.size() > lines) std::abort();
  for (const auto& a : m.assets()) {
    if (m.find(a.id) != &a) std::abort();
    if (!(a.scale > 0.0f)) std::abort();
  }
  std::string out = m.serialize();
  std::vector<std::string> again;
  Manifest back = Manifest::parse(out, &again);
  if (!again.empty() || !(back == m) || back.checksum() != m.checksum()) {
    std::fprintf(stderr, "serialize did not read back:\n%s\n", out.c_str());
    std::abort();
  }
  return 0;
}
