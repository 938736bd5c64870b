/*
 * Holds the shared table of canned voice lines and the helpers that look them up and pick a voice
 * pack. The menu and the chat code both read the same constant `kMenu`. `findLine` turns a chat
 * code back into its entry. `packFor` hashes a sender's name to a pack number, and `packName`
 * turns that number into a pack name. No state is shared between calls.
 */
#include "voice.h"

#include <cstdint>

namespace vrel::voice {

// Pages in menu order, seven categories of nine lines each. Only "whello" and the whole Taunt
// category have the global flag set, ten lines in all.
const Category kMenu[kCategoryCount] = {
    {"Basic",
     {{"wyes", "Affirmative.", false},
      {"wno", "Negative.", false},
      {"wthanks", "Thanks.", false},
      {"wnoprob", "No problem.", false},
      {"wsorry", "Sorry.", false},
      {"wacknow", "Acknowledged.", false},
      {"wdontkno", "I don't know.", false},
      {"wwait1", "Wait.", false},
      {"whello", "Hello.", true}}},
    {"Attack",
     {{"wattack", "Attack!", false},
      {"wattbase", "Attack the base!", false},
      {"wattenem", "Attack the enemy!", false},
      {"wattobj", "Attack the objective!", false},
      {"wattway", "Attack the waypoint!", false},
      {"wfiretgt", "Fire on my target!", false},
      {"wcease", "Cease fire!", false},
      {"wbasatt", "Base is under attack!", false},
      {"wbasundr", "Base under attack, need help!", false}}},
    {"Defend",
     {{"wdefend", "Defend!", false},
      {"wdefbase", "Defend the base!", false},
      {"wdefobj", "Defend the objective!", false},
      {"wdefway", "Defend the waypoint!", false},
      {"wcoverme", "Cover me!", false},
      {"wtakcovr", "Take cover!", false},
      {"wneeddef", "We need defense!", false},
      {"wgodef", "Go on defense.", false},
      {"wbasetkn", "The base has been taken!", false}}},
    {"Command",
     {{"wgoto", "Go there.", false},
      {"wmoveout", "Move out!", false},
      {"wregroup", "Regroup!", false},
      {"wretreat", "Retreat!", false},
      {"wproceed", "Proceed.", false},
      {"wready", "Ready.", false},
      {"wincom2", "I'm in command.", false},
      {"wgooff", "Go on offense.", false},
      {"wwaitpas", "Wait for my signal.", false}}},
    {"Need",
     {{"whelp", "Help!", false},
      {"wneedamo", "I need ammo.", false},
      {"wneedesc", "I need an escort.", false},
      {"wneedpku", "I need a pickup.", false},
      {"wneedrep", "I need repairs.", false},
      {"wneedtgt", "I need a target.", false},
      {"wbelay", "Belay that.", false},
      {"wovrhere", "Over here!", false},
      {"whurystn", "Hurry to the station!", false}}},
    {"Objective",
     {{"wcapobj", "Capture the objective!", false},
      {"wclrobj", "Clear the objective!", false},
      {"wgetobj", "Get the objective!", false},
      {"wobjcomp", "Objective complete.", false},
      {"wobjxcmp", "Objective not complete.", false},
      {"wtgtacq", "Target acquired.", false},
      {"wtgtout", "Target is out.", false},
      {"wdepobj", "Deploy at the objective.", false},
      {"wrepobj", "Repair the objective.", false}}},
    {"Taunt",
     {{"wcheer1", "Yeah!", true},
      {"wcheer2", "Woo!", true},
      {"wcheer3", "All right!", true},
      {"wtaunt1", "Is that all you've got?", true},
      {"wtaunt2", "Too easy.", true},
      {"wtaunt3", "Come get some.", true},
      {"wtaunt4", "Better luck next time.", true},
      {"wdoh", "D'oh!", true},
      {"woops1", "Whoops.", true}}},
};

// Returns a pointer into the static table, so it stays valid for the whole program run.
const Line* findLine(std::string_view code) {
  // A linear scan of all 63 lines in table order. If two entries had the same code, the first one
  // would win.
  for (const Category& c : kMenu)
    for (const Line& l : c.lines)
      if (code == l.code) return &l;
  // Returned for any code not in the table, including the empty code.
  return nullptr;
}

// The same name always gives the same pack on every machine, because only the name's bytes and
// fixed constants are used.
unsigned packFor(const std::string& name) {
  // These are the FNV-1a 32-bit offset basis and prime. The uint32_t type makes the multiply wrap
  // modulo 2^32 on every platform.
  uint32_t h = 2166136261u;
  // Each byte is read as unsigned char, so bytes above 127 hash as 128–255 rather than as negative
  // values.
  for (unsigned char ch : name) {
    h ^= ch;
    h *= 16777619u;
  }
  // The result is reduced into 0..kPackCount-1.
  return h % kPackCount;
}

// Example: pack 7 gives "female3", and pack 12 wraps to 2 and gives "male3".
std::string packName(unsigned pack) {
  // Wrapping first lets any unsigned value be passed, not only the output of packFor.
  pack %= kPackCount;
  if (pack < 5) return "male" + std::to_string(pack + 1);
  // Packs 5–9 map to suffixes 1–5, so pack 5 gives "female1".
  return "female" + std::to_string(pack - 4);
}

}  // namespace vrel::voice
