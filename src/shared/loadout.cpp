/*
 * Turns a station answer code into its display text by table lookup.
 */
#include "loadout.h"

namespace vrel::loadout {

const char* resultText(unsigned r) {
  static constexpr const char* kTexts[] = {"",
                                           "Loadout updated",
                                           "No inventory station in reach",
                                           "Unit is not powered",
                                           "Unit is disabled",
                                           "That station belongs to another faction",
                                           "That class cannot carry that"};
  // Indices follow the Result values; codes past the last entry, such as 7, give "" like None.
  return r < sizeof(kTexts) / sizeof(kTexts[0]) ? kTexts[r] : "";
}

}  // namespace vrel::loadout
