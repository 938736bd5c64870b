/*
 * Maps a faction to its display name and 8-bit RGB colour; Unassigned and any unlisted value take
 * the default branch.
 */
#include "faction.h"

namespace vrel::world {

const char* factionName(Faction f) {
  switch (f) {
    case VoredIziva:
      return "Vored Iziva";
    case RoderudEzaru:
      return "Roderud Ezaru";
    case Zuruduv:
      return "Dozazize du duz Uvivori";
    default:
      return "Unassigned";
  }
}

// Every path writes all three outputs before returning.
void factionColor(Faction f, uint8_t& r, uint8_t& g, uint8_t& b) {
  switch (f) {
    case VoredIziva:
      r = 205, g = 45, b = 45;
      return;
    case RoderudEzaru:
      r = 60, g = 120, b = 225;
      return;
    case Zuruduv:
      r = 235, g = 165, b = 35;
      return;
    default:
      r = 160, g = 160, b = 160;
      return;
  }
}

}  // namespace vrel::world
