/*
 * Bounds-checked lookups; any kind past the table reads row 0.
 */
#include "deployables.h"

namespace vrel::deploy {

const Spec& spec(unsigned k) {
  return k < kKinds ? kSpecs[k] : kSpecs[0];
}

const char* name(unsigned k) {
  return spec(k).name;
}

}  // namespace vrel::deploy
