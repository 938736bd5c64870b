#include "render/shaders_embed.h"

// The arrays are generated at build time from shaders/*.vert|frag.
namespace vrel::shaders::data {
extern const unsigned char world_vert[];
extern const std::size_t world_vert_size;
extern const unsigned char world_frag[];
extern const std::size_t world_frag_size;
}  // namespace vrel::shaders::data

namespace vrel::shaders {

Blob worldVertSpirv() {
  return {data::world_vert, data::world_vert_size};
}
Blob worldFragSpirv() {
  return {data::world_frag, data::world_frag_size};
}
Blob worldHlsl() {
  return {};
}
Blob worldVertMsl() {
  return {};
}
Blob worldFragMsl() {
  return {};
}

}  // namespace vrel::shaders
