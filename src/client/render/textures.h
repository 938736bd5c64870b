// PNG decoding and the world's fixed texture set (terrain splats, building,
// metal and deck textures, sky panels) loaded into the renderer's atlas.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vrel {

class Renderer;

// A decoded image: always 4 channels, rows top to bottom, rgba.size() == w * h * 4.
struct Image {
  int w = 0;
  int h = 0;
  std::vector<unsigned char> rgba;
};

// Atlas tiles of the world textures; -1 where a file was not loaded.
struct WorldTextures {
  int building = -1;
  int metal = -1;
  int deck = -1;
  std::vector<int> sky;  // tiles of the sky panels found, in file order
  std::string dir;       // directory the set was loaded from, empty when none
};
extern WorldTextures g_worldTex;

// Decodes an in-memory PNG (any channel layout) to RGBA; false when undecodable.
bool decodePng(const unsigned char* data, size_t size, Image& out);
// Reads and decodes a PNG file; false when it cannot be opened or decoded.
bool loadPng(const std::string& path, Image& out);
// Mean colour (0..1) of rows [max(firstRow, 0), min(h, firstRow + rows)) over all
// columns; (0.6, 0.6, 0.6) when that range is empty.
void averageRows(const Image& img, int firstRow, int rows, float rgb[3]);
// Loads the texture set from the first directory holding "lcccc.png"; sets the
// fog colour and records the panels' tiles when sky panels exist (whoever builds
// the world builds the dome from them). Returns the number of files loaded.
size_t loadWorldTextures(Renderer& r, const std::vector<std::string>& dirs);

}  // namespace vrel
