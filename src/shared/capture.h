#pragma once
// Capture constants and the bit-packed owner list of every base that snapshots carry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hexmap.h"

namespace vrel::world {

inline constexpr float kCaptureRadius = 7.0f;    // m around a capture point
inline constexpr float kCaptureHeight = 5.0f;    // m above it
inline constexpr float kCaptureSeconds = 12.0f;  // s of presence to take a base
inline constexpr float kCaptureDecay = 0.5f;     // progress lost per second when left alone

// Decodes two bits per base, four bases per byte, lowest bits first, into the
// presized owners list. Entries beyond the data, or beyond owners, are left alone.
void unpackOwners(const uint8_t* data, size_t bytes, std::vector<Faction>& owners);

}  // namespace vrel::world
