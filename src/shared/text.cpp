/*
 * Folds only 'A'..'Z', on the caller's copy of the string.
 */
#include "text.h"

namespace vrel {

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace vrel
