// Classes, packs, thrown items, deployables and the loadout request word.
#include "loadout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "classes.h"
#include "deployables.h"
#include "faction.h"

using namespace vrel;

TEST(Loadout, EncodePacksClassMaskAndPack) {
  // The fields sit side by side: class in bits 0-3, mask in bits 4-11, pack from bit 12, and the
  // top bit always set. Class 6, mask 0xFB and pack 9 give 0x6 | 0xFB0 | 0x9000 | 0x80000000 =
  // 0x80009FB6.
  EXPECT_EQ(loadout::encode(6, 0xFB, 9), 0x80009FB6u);
  EXPECT_EQ(loadout::encode(1, 0x31, 0), 0x80000311u);
  // Only the low nibble of the class survives.
  EXPECT_EQ(loadout::encode(0x1F, 0, 0), 0x8000000Fu);
}

// Codes past the last known result, such as 7 and 255, give empty text just as None does.
TEST(Loadout, ResultTexts) {
  struct Case {
    unsigned r;
    const char* text;
  } cases[] = {
      {loadout::None, ""},
      {loadout::Applied, "Loadout updated"},
      {loadout::NoStation, "No inventory station in reach"},
      {loadout::Unpowered, "Unit is not powered"},
      {loadout::Disabled, "Unit is disabled"},
      {loadout::Enemy, "That station belongs to another faction"},
      {loadout::Invalid, "That class cannot carry that"},
      {7, ""},
      {255, ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(loadout::resultText(c.r), c.text) << "result " << c.r;
}

TEST(Loadout, GearDefaultsToMediumWithNothing) {
  loadout::Gear g;
  EXPECT_EQ(g.cls, classes::Medium);
  EXPECT_EQ(g.pack, 0);
  EXPECT_FALSE(g.shield);
  for (uint8_t a : g.ammo) EXPECT_EQ(a, 0);
}

// The listed classes and the out-of-range ids 12 and 255 each map to a fixed default weapon mask.
TEST(Classes, DefaultMasks) {
  struct Case {
    unsigned id;
    uint8_t mask;
  } cases[] = {
      {classes::Light, 0x31},
      {classes::Burster, 0x11},
      {classes::Engineer, 0x31},
      {classes::Al, 0x31},
      {12, 0x31},
      {255, 0x31},
  };
  for (const Case& c : cases) EXPECT_EQ(classes::defaultMaskFor(c.id), c.mask) << "class " << c.id;
  // A mask without any default weapon falls back to its lowest weapon alone.
  EXPECT_EQ(classes::defaultMaskOf(0xC4), 0x04);
  // An empty mask has no lowest weapon and stays 0.
  EXPECT_EQ(classes::defaultMaskOf(0), 0);
}

TEST(Classes, UnknownClassReadsMedium) {
  // An unknown class id reads Medium's record, so its weapons and packs are Medium's masks.
  EXPECT_STREQ(classes::of(9).name, "Medium");
  EXPECT_EQ(classes::allowedWeapons(200), 0x3B);
  EXPECT_EQ(classes::allowedPacks(200), 0xFFFE);
}

TEST(Classes, PackMasks) {
  uint16_t drag = classes::allowedPacks(classes::Drag);
  // Bit p of the pack mask allows pack p. Drag must allow exactly energy, ammo and repair among
  // packs 1 to 15.
  for (unsigned p = 1; p < 16; ++p) {
    bool want = p == classes::PackEnergy || p == classes::PackAmmo || p == classes::PackRepair;
    EXPECT_EQ((drag >> p) & 1u, want ? 1u : 0u) << "Drag, pack " << p;
  }
  // Packs 16 and 17 (the force fields) do not fit any class's 16-bit mask.
  for (unsigned id = 0; id < classes::kClassCount; ++id) {
    // Bit 0 is PackNone and no class may list it.
    EXPECT_EQ(classes::allowedPacks(id) & 1u, 0u) << "class " << id << " lists PackNone";
    EXPECT_EQ(uint32_t{classes::allowedPacks(id)} >> 16, 0u);
  }
}

TEST(Classes, AmmoSlots) {
  int expect[8] = {0, 1, 2, 3, -1, 4, 5, -1};
  // Weapons 0 to 7 map onto six ammo slots. Weapons 4 and 7 use none, and any id from 8 up gives
  // -1.
  for (unsigned w = 0; w < 8; ++w) EXPECT_EQ(classes::ammoSlot(w), expect[w]) << "weapon " << w;
  EXPECT_EQ(classes::ammoSlot(8), -1);
  EXPECT_EQ(classes::ammoSlot(1000), -1);
}

TEST(Classes, ThrownItems) {
  for (unsigned id = 0; id < classes::kClassCount; ++id) {
    const classes::Class& c = classes::of(id);
    // Burster's thrown item is kind 9; every other class throws kind 8.
    EXPECT_EQ(classes::thrownKind(c.thrown), id == classes::Burster ? 9 : 8) << c.name;
  }
  // The mortar bomb also falls in kind 8, and id 8 itself is named "hand grenade".
  EXPECT_EQ(classes::thrownKind(classes::GrenMortarBomb), 8);
  EXPECT_STREQ(classes::thrownName(classes::GrenHolo), "holo mine");
  EXPECT_STREQ(classes::thrownName(classes::GrenMortarBomb), "mortar bomb");
  EXPECT_STREQ(classes::thrownName(8), "hand grenade");
}

TEST(Classes, PackNames) {
  struct Case {
    unsigned p;
    const char* name;
    bool deploy;
    bool modelled;
  } cases[] = {
      {0, "none", false, false},         {1, "Energy pack", false, false},
      {2, "Shield pack", false, true},   {3, "Ammo pack", false, false},
      {4, "Repair pack", false, false},  {5, "Remote Turret", true, true},
      {15, "Sensor Jammer", true, true}, {17, "Large Force Field", true, true},
      {18, "none", false, false},        {255, "none", false, false},
  };
  // Ids from 18 up read as "none" and are neither deployable nor modelled. Among the listed ids,
  // 5, 15 and 17 are deploy packs and only those and the shield pack are modelled.
  for (const Case& c : cases) {
    EXPECT_STREQ(classes::packName(c.p), c.name) << "pack " << c.p;
    EXPECT_EQ(classes::isDeployPack(c.p), c.deploy) << "pack " << c.p;
    EXPECT_EQ(classes::packModelled(c.p), c.modelled) << "pack " << c.p;
  }
}

TEST(Deployables, SpecLookup) {
  EXPECT_STREQ(deploy::name(deploy::HardShock), "Hardpoint Shock Turret");
  EXPECT_STREQ(deploy::spec(15).name, "Remote Turret");
  // The ELF turret fires no projectile, while the mortar turret fires the shell kind.
  EXPECT_EQ(deploy::spec(deploy::ElfTurret).projectile, deploy::kNoProjectile);
  EXPECT_EQ(deploy::spec(deploy::MortarTurret).projectile, deploy::kShellKind);
  EXPECT_EQ(deploy::spec(deploy::SensorJammer).cls, deploy::Class::Jammer);
  // Every turret that fires shoots one of the turret projectile kinds.
  for (unsigned k = 0; k < deploy::kKinds; ++k) {
    const deploy::Spec& s = deploy::spec(k);
    if (s.projectile != deploy::kNoProjectile) {
      EXPECT_GE(s.projectile, deploy::kBoltKind) << s.name;
      EXPECT_LE(s.projectile, deploy::kLaserKind) << s.name;
    }
  }
}

TEST(Faction, NamesAndColours) {
  struct Case {
    int f;
    const char* name;
    uint8_t r, g, b;
  } cases[] = {
      {0, "Unassigned", 160, 160, 160},   {1, "Vored Iziva", 205, 45, 45},
      {2, "Roderud Ezaru", 60, 120, 225}, {3, "Dozazize du duz Uvivori", 235, 165, 35},
      {4, "Unassigned", 160, 160, 160},   {-1, "Unassigned", 160, 160, 160},
  };
  for (const Case& c : cases) {
    // Ids outside 0..3, such as 4 and -1, read as Unassigned for both name and colour.
    world::Faction f = static_cast<world::Faction>(c.f);
    EXPECT_STREQ(world::factionName(f), c.name) << "faction " << c.f;
    uint8_t r = 0, g = 0, b = 0;
    world::factionColor(f, r, g, b);
    EXPECT_EQ(r, c.r) << "faction " << c.f;
    EXPECT_EQ(g, c.g) << "faction " << c.f;
    EXPECT_EQ(b, c.b) << "faction " << c.f;
  }
}

TEST(Capture, UnpackOwnersTwoBitsPerBase) {
  // Each byte holds four owners, two bits each, starting at the low bits. 0b11100100 splits into
  // 00, 01, 10 and 11 for bases 0 to 3. Bases 4 to 7 lie beyond the one byte and keep Zuruduv.
  const uint8_t one[] = {0b11100100};
  std::vector<world::Faction> owners(8, world::Zuruduv);
  world::unpackOwners(one, 1, owners);
  const world::Faction want[8] = {world::Unassigned, world::VoredIziva, world::RoderudEzaru,
                                  world::Zuruduv,    world::Zuruduv,    world::Zuruduv,
                                  world::Zuruduv,    world::Zuruduv};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(owners[i], want[i]) << "base " << i;

  // More data than bases: only the known bases are written.
  const uint8_t two[] = {0b01010101, 0b10101010};
  std::vector<world::Faction> few(3, world::Unassigned);
  // Every pair in 0b01010101 is 01. Only the three existing bases become VoredIziva, and the rest
  // of the data is ignored.
  world::unpackOwners(two, 2, few);
  for (world::Faction f : few) EXPECT_EQ(f, world::VoredIziva);

  // No data leaves everything alone.
  std::vector<world::Faction> none(4, world::RoderudEzaru);
  world::unpackOwners(two, 0, none);
  // A zero length or a null pointer writes nothing.
  world::unpackOwners(nullptr, 5, none);
  for (world::Faction f : none) EXPECT_EQ(f, world::RoderudEzaru);
}
