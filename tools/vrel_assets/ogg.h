#pragma once
// Ogg Vorbis encoding of mono clips. Deterministic: the stream serial number is
// given by the caller and no time or random value enters the file.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vrel::assets {

// The Ogg Vorbis bytes of `pcm` (mono, nominally in [-1, 1]) at `rate` Hz;
// empty when the encoder refuses the format.
std::string encodeOgg(const std::vector<float>& pcm, int rate, uint32_t serial);

// Stream serial number for a clip name (FNV-1a of the name).
uint32_t serialFor(const std::string& name);

// Runs jobs 0..count-1 on up to `threads` threads; each job writes only its own result.
void runParallel(size_t count, int threads, const std::function<void(size_t)>& job);

}  // namespace vrel::assets
