#pragma once
// Small text helpers shared by every program. Our names, keys and header fields
// are ASCII, so case folding is byte by byte and independent of the C locale.

#include <string>

namespace vrel {

// s with 'A'..'Z' turned into 'a'..'z'; every other byte unchanged.
std::string lowerAscii(std::string s);

}  // namespace vrel
