#pragma once
// The ground of the continent: a pure height field in metres, never stored.
#include <cstdint>

namespace vrel::world {

constexpr float kNexusRise = 360.0f;      // height of the central dome
constexpr float kNexusRadius = 1600.0f;   // radius of the dome
constexpr float kPadRadius = 48.0f;       // flat landing pad under every base
constexpr float kPadBlend = 150.0f;       // outer radius of the pad's apron
constexpr float kRimStart = 4814.1016f;   // radius where the edge rim starts rising
constexpr float kRimRamp = 1250.0f;       // width of the rim's 600 m rise
constexpr float kHalfExtent = 6064.101f;  // kRimStart + kRimRamp: half-size of the world square

// t = (x - a) / (b - a) clamped to [0, 1], then t * t * (3 - 2t).
float smooth01(float a, float b, float x);
// (1 - |value noise|)^2: sharp ridges where the noise crosses zero.
float ridged(float x, float z, uint32_t seed);

// Natural terrain from layered value noise (thirteen noise samples).
float rawHeight(float x, float z);
// Playable ground: rawHeight flattened under every base and forward base, plus the
// rim beyond the continent's edge. Builds the world map on first use.
float terrainHeight(float x, float z);

}  // namespace vrel::world
