// Compiled shader programs shipped inside the executable.
#pragma once

#include <cstddef>

namespace vrel::shaders {

// A read-only byte blob with static lifetime; {nullptr, 0} when the platform has none.
struct Blob {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

Blob worldVertSpirv();  // world vertex shader, entry point "VSMain"
Blob worldFragSpirv();  // world fragment shader, entry point "PSMain"
Blob worldHlsl();       // empty: no Direct3D build
Blob worldVertMsl();    // empty: no Metal build
Blob worldFragMsl();    // empty: no Metal build

}  // namespace vrel::shaders
