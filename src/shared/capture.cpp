#include "capture.h"

namespace vrel::world {

// Owner i is two bits of byte i/4 shifted by 2*(i%4); a null buffer changes nothing.
void unpackOwners(const uint8_t* data, size_t bytes, std::vector<Faction>& owners) {
  if (data == nullptr) return;
  for (size_t i = 0; i < owners.size() && i / 4 < bytes; ++i) {
    owners[i] = static_cast<Faction>((data[i / 4] >> (2 * (i % 4))) & 3);
  }
}

}  // namespace vrel::world
