#pragma once
// Display names and colours of the factions.
#include <cstdint>

#include "hexmap.h"

namespace vrel::world {

// "Vored Iziva", "Roderud Ezaru", "Dozazize du duz Uvivori", else "Unassigned".
const char* factionName(Faction f);
// 8-bit RGB of a faction; grey for Unassigned and unknown values.
void factionColor(Faction f, uint8_t& r, uint8_t& g, uint8_t& b);

}  // namespace vrel::world
