/*
 * GameWorld holds the authoritative battle: players by id, flying projectiles, deployed packs,
 * recent explosion events, per-structure damage, base owners and capture progress. Player input
 * enters through applyCmd, which moves the player, runs weapons and items, and may launch
 * projectiles, set down a pack or answer a loadout request. step() then runs turrets, projectiles,
 * respawns and pod drops, and captures in that order, ages out old events and advances tick_.
 * Explosions damage players, deployables and structures; structure damage sets condition, which
 * decides generator power and so whether stations serve loadouts. owners_, captures_ and
 * generatorOf_ are indexed by base and structs_ by structure, parallel to the world tables.
 */
#include "gameworld.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "capture.h"
#include "classes.h"
#include "colliders.h"
#include "datablocks.h"
#include "deployables.h"
#include "faction.h"
#include "structures.h"
#include "world.h"

namespace vrel::server {

namespace {

// Body tests report a structure hit as kStructureVictim plus the structure id; explode subtracts
// it back off, and any lower victim value is looked up as a player id.
constexpr uint32_t kStructureVictim = 0x80000000u;  // body-test victims above this are structures
constexpr float kTickDt = sim::kTickDt;

// Depends on the armour in the current state, so a loadout change alters it and answerLoadout
// rescales damage to keep the same share.
float maxDamageOf(const Player& p) {
  return data::armor(p.st.armor).maxDamage;
}

// Only players in play are hit by bodies or blasts, hurt, sensed, targeted by turrets, or counted
// on stations and capture terminals.
bool inPlay(const Player& p) {
  return !p.dead && !p.st.pod;
}

// Squared distance, compared against squared ranges so no square root is needed.
float dist2(Vec3 a, Vec3 b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

// The view a command shoots along: its yaw and its pitch limited like the step's.
sim::State shooterView(const sim::State& st, const sim::Cmd& cmd) {
  sim::State s = st;
  s.yaw = cmd.yaw;
  s.pitch = sim::detail::clampf(cmd.pitch, -sim::detail::kPitchLimit, sim::detail::kPitchLimit);
  return s;
}

// Drop pods land on the Nexus apron, away from the stations and the beam, spread
// a little by player id so that two pods do not share one spot.
Vec3 podLanding(uint32_t playerId) {
  const world::WorldMap& map = world::WorldMap::get();
  const world::Base& nexus = map.bases()[static_cast<size_t>(map.nexus())];
  // Offsets form a 5-wide, 3-deep grid in base-local metres: id 7 gives lx = (2 - 2) * 5 = 0 and
  // lz = -28 - 1 * 4 = -32. Ids 15 apart share a spot.
  const float lx = static_cast<float>(static_cast<int>(playerId % 5) - 2) * 5.0f;
  const float lz = -28.0f - static_cast<float>((playerId / 5) % 3) * 4.0f;
  float x = 0.0f, z = 0.0f;
  // Converts the local offset by the Nexus base's yaw; the height is the terrain's there, so the
  // landing point lies on the ground.
  world::baseLocalToWorld(nexus, world::baseYaw(nexus), lx, lz, x, z);
  return Vec3{x, world::terrainHeight(x, z), z};
}

}  // namespace

// Copies the map's starting owners and sizes the per-base and per-structure tables. generatorOf_
// maps each base to its generator's structure id, or -1 if it has none; generators naming an
// out-of-range base are skipped, and if a base lists two, the later one wins.
GameWorld::GameWorld() {
  const world::WorldMap& map = world::WorldMap::get();
  const auto& bases = map.bases();
  owners_.resize(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) owners_[i] = bases[i].owner;
  captures_.resize(bases.size());
  const auto& sts = world::structures();
  structs_.resize(sts.size());
  generatorOf_.assign(bases.size(), -1);
  for (const world::Structure& s : sts)
    if (s.kind == world::Generator && s.base >= 0 && static_cast<size_t>(s.base) < bases.size())
      generatorOf_[static_cast<size_t>(s.base)] = s.id;
}

Player& GameWorld::addPlayer(uint32_t id, const std::string& name, world::Faction faction,
                             Vec3 spawn, float spawnYaw) {
  // Assigning into players_ replaces any player already holding this id.
  Player p;
  p.id = id;
  p.name = name;
  p.faction = faction;
  // Exactly the state the client starts predicting from, so its first commands
  // agree with ours; the light class matches the default body's armour.
  p.st.pos = spawn;
  p.st.yaw = spawnYaw;
  p.st.grounded = true;
  p.st.hadContact = true;
  p.st.ticksSinceContact = 0;
  p.st.traction = data::kSurfaceFriction;
  p.gear.cls = classes::Light;
  // Loads the Light class's ammo, kits, spawn-capped grenades and default weapon mask.
  refill(p);
  players_[id] = p;
  return players_[id];
}

void GameWorld::removePlayer(uint32_t id) {
  players_.erase(id);
}

Player* GameWorld::find(uint32_t id) {
  auto it = players_.find(id);
  return it == players_.end() ? nullptr : &it->second;
}

// Swapping empties notices_, so each notice is handed out exactly once.
std::vector<Notice> GameWorld::takeNotices() {
  std::vector<Notice> out;
  out.swap(notices_);
  return out;
}

// Scales the remaining share of maxDamage to kMaxHealth and rounds up, so a living player with any
// margin left reads at least 1. A zero maxDamage, a share of zero or less, or NaN reads 0.
uint16_t GameWorld::health(const Player& p) {
  if (p.dead) return 0;
  const float m = maxDamageOf(p);
  const float left = m > 0.0f ? 1.0f - p.damage / m : 0.0f;
  if (!(left > 0.0f)) return 0;
  const float h = std::ceil(left * kMaxHealth);
  return static_cast<uint16_t>(std::clamp(h, 1.0f, static_cast<float>(kMaxHealth)));
}

// An index past the table counts as Destroyed. Damage at or above maxDamage is Destroyed; at or
// above maxDamage times kDisableFraction it is Disabled.
StructCondition GameWorld::condition(size_t s) const {
  const auto& sts = world::structures();
  if (s >= sts.size()) return Destroyed;
  const float d = structs_[s].damage, m = sts[s].maxDamage;
  if (d >= m) return Destroyed;
  if (d >= m * world::kDisableFraction) return Disabled;
  return Working;
}

// Remaining share on a 0..255 scale: damage 25 of 100 gives 0.75 * 255 = 191.25, rounded to 191. A
// structure whose maxDamage is not positive reads 0.
uint8_t GameWorld::structureHp(size_t s) const {
  const auto& sts = world::structures();
  if (s >= sts.size() || !(sts[s].maxDamage > 0.0f)) return 0;
  const float left = 1.0f - structs_[s].damage / sts[s].maxDamage;
  return static_cast<uint8_t>(std::lround(std::clamp(left, 0.0f, 1.0f) * 255.0f));
}

// A base is powered only while its generator exists and is Working; a Disabled generator cuts
// power as surely as a Destroyed one.
bool GameWorld::powered(int base) const {
  if (base < 0 || static_cast<size_t>(base) >= generatorOf_.size()) return false;
  const int g = generatorOf_[static_cast<size_t>(base)];
  return g >= 0 && condition(static_cast<size_t>(g)) == Working;
}

// Returns the id of the nearest station within kStationUseRadius horizontally and
// kStationReachHeight vertically, or -1. Because the test is <=, a later station at an equal
// distance replaces an earlier one.
int GameWorld::stationInReach(const Player& p) const {
  if (!inPlay(p)) return -1;
  int best = -1;
  float bestD = world::kStationUseRadius * world::kStationUseRadius;
  for (const world::Structure& s : world::structures()) {
    if (s.kind != world::Station) continue;
    const float dx = p.st.pos.x - s.pos.x, dz = p.st.pos.z - s.pos.z;
    const float d2 = dx * dx + dz * dz;
    if (d2 <= bestD && std::fabs(p.st.pos.y - s.pos.y) <= kStationReachHeight) {
      bestD = d2;
      best = s.id;
    }
  }
  return best;
}

// Checks in this order: no station, enemy-owned base, station not Working, base unpowered. The
// first failing check is the one reported.
loadout::StationStatus GameWorld::stationStatus(const Player& p, int station) const {
  const auto& sts = world::structures();
  if (station < 0 || static_cast<size_t>(station) >= sts.size()) return loadout::Absent;
  const world::Structure& s = sts[static_cast<size_t>(station)];
  if (owners_[static_cast<size_t>(s.base)] != p.faction) return loadout::StEnemy;
  if (condition(static_cast<size_t>(station)) != Working) return loadout::StDisabled;
  if (!powered(s.base)) return loadout::StUnpowered;
  return loadout::Ready;
}

// A player is on a terminal when within kCaptureRadius of the base centre horizontally and between
// 0.5 m below the pad and kCaptureHeight above it. The base whose cell holds his position is tried
// first, then nearby forward bases.
int GameWorld::terminalOf(const Player& p) const {
  if (!inPlay(p)) return -1;
  const world::WorldMap& map = world::WorldMap::get();
  const auto& bases = map.bases();
  auto on = [&](int id) {
    if (id < 0 || static_cast<size_t>(id) >= bases.size()) return false;
    const world::Base& b = bases[static_cast<size_t>(id)];
    const float dx = p.st.pos.x - b.x, dz = p.st.pos.z - b.z;
    const float up = p.st.pos.y - b.padY;
    return dx * dx + dz * dz <= world::kCaptureRadius * world::kCaptureRadius && up >= -0.5f &&
           up <= world::kCaptureHeight;
  };
  const int cell = map.baseAtWorld(p.st.pos.x, p.st.pos.z);
  if (on(cell)) return cell;
  for (int f : map.forwardsNear(p.st.pos.x, p.st.pos.z))
    if (on(f)) return f;
  return -1;
}

// Negative values become 0 and out-of-range indices are ignored. The value is not capped at
// maxDamage here; condition treats anything at or above it as Destroyed.
void GameWorld::setStructureDamage(size_t s, float damage) {
  if (s < structs_.size()) structs_[s].damage = std::max(damage, 0.0f);
}

void GameWorld::setOwner(int base, world::Faction f) {
  if (base >= 0 && static_cast<size_t>(base) < owners_.size())
    owners_[static_cast<size_t>(base)] = f;
}

// Spawn grenades are capped at kSpawnGrenades, while answerLoadout grants the class's full count.
// The weapon mask returns to the class default.
void GameWorld::refill(Player& p) {
  const classes::Class& c = classes::of(p.gear.cls);
  p.gear.ammo = c.ammo;
  p.gear.kits = c.kits;
  p.gear.grenades = static_cast<uint8_t>(std::min<int>(c.grenades, classes::kSpawnGrenades));
  p.weapons = classes::defaultMaskFor(p.gear.cls);
}

// Ignores players out of play and amounts that are zero, negative or NaN. A shield scales the hit
// by kShieldFactor, and death comes once accumulated damage reaches maxDamage.
void GameWorld::hurt(Player& p, float amount) {
  if (!inPlay(p) || !(amount > 0.0f)) return;
  if (p.gear.shield) amount *= kShieldFactor;
  p.damage += amount;
  if (p.damage >= maxDamageOf(p)) kill(p);
}

// Damage is pinned to the maximum so health reads 0. deathTick starts the respawn timers in
// stepLife, and clearing spawnWanted means a respawn request has to arrive after the death.
void GameWorld::kill(Player& p) {
  p.dead = true;
  p.damage = maxDamageOf(p);
  p.deathTick = tick_;
  p.spawnWanted = false;
  p.st.vel = Vec3{0.0f, 0.0f, 0.0f};
  p.st.jetting = false;
  resetArms(p);
  p.gear.shield = false;
}

// Builds a fresh state: the class's base armour at full energy, kPodDropHeight above the landing
// point and falling at kPodSpeed. podGround holds the ground height that stepLife lands the pod
// on. Damage and the last attacker are cleared and gear is refilled.
void GameWorld::startPod(Player& p) {
  const Vec3 land = podLanding(p.id);
  sim::State s;
  s.armor = classes::of(p.gear.cls).baseArmor;
  s.energy = data::armor(s.armor).maxEnergy;
  s.energyPack = p.gear.pack == classes::PackEnergy;
  s.pos = Vec3{land.x, land.y + kPodDropHeight, land.z};
  s.vel = Vec3{0.0f, -kPodSpeed, 0.0f};
  s.pod = true;
  s.yaw = p.st.yaw;
  p.st = s;
  p.podGround = land.y;
  p.dead = false;
  p.damage = 0.0f;
  p.lastHitBy = 0;
  p.spawnWanted = false;
  resetArms(p);
  p.gear.shield = false;
  refill(p);
}

void GameWorld::resetArms(Player& p) {
  // The timers start afresh, but the button history is the commands' own: the
  // client detects presses against the buttons of the previous command whatever
  // happened in between, and so must we.
  const uint32_t prevButtons = p.arms.prevButtons;
  p.arms = arms::Arms{};
  p.arms.prevButtons = prevButtons;
}

// lastSeq advances for every command, whatever state the player is in. A dead player's only input
// is a spawn field of 0xFFFF, which requests respawn; the item step still runs with the dead flag
// set so button history and the throw cooldown stay in step with the client.
void GameWorld::applyCmd(Player& p, const sim::Cmd& cmd) {
  p.lastSeq = cmd.seq;
  if (p.dead) {
    if (cmd.spawn == 0xFFFF) p.spawnWanted = true;
    arms::itemStep(cmd, true, p.st.energy, p.arms.prevButtons, p.arms.throwCd, p.gear,
                   p.arms.prime);
    return;
  }
  if (p.st.pod) {
    // Riding down: nothing to steer, but a key held through touchdown is no press.
    p.arms.prevButtons = cmd.buttons;
    return;
  }

  // After the movement step, impact is a landing or collision speed. Only the part above
  // minDamageSpeed hurts: with a minimum of 20, a scale of 0.1 and an impact of 30, the cost is 1.
  // Impacts below the minimum give a negative amount, which hurt ignores.
  sim::step(p.st, cmd);
  if (p.st.impact > 0.0f) {
    const data::Armor& a = data::armor(p.st.armor);
    hurt(p, (p.st.impact - a.minDamageSpeed) * a.damageScale);
    if (p.dead) return;
  }

  // Both values are taken before arms::step runs. pressed holds only the buttons newly down since
  // the previous command.
  const float cooldownBefore = p.arms.cooldown;
  const uint32_t pressed = cmd.buttons & ~p.arms.prevButtons;
  const arms::StepOut out = arms::step(p.arms, cmd, p.weapons, false, p.st.energy, p.gear);
  if (out.items.thrown)
    launch(p, out.items.kind, cmd, combat::throwSpeed(out.items.heldFor), out.items.heldFor);
  if (out.fired) launch(p, out.weapon, cmd, 0.0f, 0.0f);
  if (out.items.kitUsed) p.damage = std::max(0.0f, p.damage - kKitRepair * maxDamageOf(p));
  // The repair tool pulses whenever its cooldown ran out with the trigger held.
  if (out.weapon == combat::Repair && (cmd.buttons & sim::BtnFire1) &&
      cooldownBefore - arms::kTick <= 0.0f && p.arms.cooldown == arms::kRepairCooldown)
    repairPulse(p, cmd);

  // Deployment fires on the press edge only, so holding the pack key sets down one pack.
  if ((pressed & sim::BtnPack) && classes::isDeployPack(p.gear.pack)) deployPack(p, cmd.yaw);
  if (cmd.loadout & loadout::kRequestBit) answerLoadout(p, cmd);
}

// The spot is kPlaceAhead along the facing direction (-sin yaw, -cos yaw). It must be at most 1 m
// above and kDeployReachDown below the player, on ground no steeper than kMinUpDot, and clear of
// solids. It must also be at least kMinApart from every deployable of any kind. Among deployables
// of the same kind, a teamMax of 0 means no team limit, and at most kMaxInBox may sit in the
// surrounding box. On success the pack is used up.
bool GameWorld::deployPack(Player& p, float yaw) {
  const unsigned kind = p.gear.pack - classes::PackDeployFirst;
  const deploy::Spec& sp = deploy::spec(kind);
  if (deployed_.size() >= kMaxDeployed) return false;
  // Set down on the ground a few metres ahead, on a gentle slope, clear of solids.
  const float sy = std::sin(yaw), cy = std::cos(yaw);
  Vec3 at{p.st.pos.x - sy * deploy::kPlaceAhead, 0.0f, p.st.pos.z - cy * deploy::kPlaceAhead};
  at.y = world::terrainHeight(at.x, at.z);
  if (!(at.y <= p.st.pos.y + 1.0f && at.y >= p.st.pos.y - kDeployReachDown)) return false;
  if (sim::surfaceNormal(world::terrainHeight, at.x, at.z).y < deploy::kMinUpDot) return false;
  Vec3 n;
  if (world::pointInSolid(at + Vec3{0.0f, sp.height * 0.5f, 0.0f}, sp.halfWidth, n)) return false;
  int ofTeam = 0, inBox = 0;
  for (const Deployable& d : deployed_) {
    const float dx = d.pos.x - at.x, dy = d.pos.y - at.y, dz = d.pos.z - at.z;
    if (dx * dx + dy * dy + dz * dz < deploy::kMinApart * deploy::kMinApart) return false;
    if (d.kind != kind) continue;
    if (d.team == p.faction) ++ofTeam;
    if (std::fabs(dx) <= deploy::kBoxHalfWide && std::fabs(dz) <= deploy::kBoxHalfWide &&
        std::fabs(dy) <= deploy::kBoxHalfHigh)
      ++inBox;
  }
  if ((sp.teamMax > 0 && ofTeam >= sp.teamMax) || inBox >= deploy::kMaxInBox) return false;
  Deployable d;
  d.id = nextDeployId_++;
  // Ids wrap past the top of the range and skip 0.
  if (nextDeployId_ == 0) nextDeployId_ = 1;
  d.kind = static_cast<uint8_t>(kind);
  d.team = p.faction;
  d.pos = at;
  d.yaw = yaw;
  deployed_.push_back(d);
  p.gear.pack = classes::PackNone;
  return true;
}

// Uses the same 0..255 scale as structureHp; a spec with no positive maxDamage reads 0.
uint8_t GameWorld::deployHp(const Deployable& d) {
  const float m = deploy::spec(d.kind).maxDamage;
  const float left = m > 0.0f ? 1.0f - d.damage / m : 0.0f;
  return static_cast<uint8_t>(std::lround(std::clamp(left, 0.0f, 1.0f) * 255.0f));
}

// A jammer of the enemy's own faction within its range hides him outright, whatever sensors reach
// him. Otherwise a pulse sensor of faction `by` in range sees him, and a motion sensor in range
// sees him only while his speed exceeds kMotionSpeed.
bool GameWorld::sensedBySensors(world::Faction by, const Player& enemy) const {
  if (!inPlay(enemy)) return false;
  auto within = [&](const Deployable& d) {
    const float r = deploy::spec(d.kind).range;
    return dist2(d.pos, enemy.st.pos) <= r * r;
  };
  bool seen = false;
  for (const Deployable& d : deployed_) {
    if (d.team == enemy.faction && d.kind == deploy::SensorJammer && within(d)) return false;
    if (d.team != by || !within(d)) continue;
    if (d.kind == deploy::PulseSensor) seen = true;
    if (d.kind == deploy::MotionSensor && length(enemy.st.vel) > deploy::kMotionSpeed) seen = true;
  }
  return seen;
}

// Only turret-class deployables with a projectile fire. When reload reaches zero, the turret
// targets the nearest enemy in play within range of its head. With no target, or the projectile
// cap reached, reload stays at 0 and it tries again next tick.
void GameWorld::stepTurrets() {
  for (Deployable& d : deployed_) {
    const deploy::Spec& sp = deploy::spec(d.kind);
    if (sp.cls != deploy::Class::Turret || sp.projectile == deploy::kNoProjectile) continue;
    d.reload -= kTickDt;
    if (d.reload > 0.0f) continue;
    d.reload = 0.0f;
    // The nearest enemy in range, aimed at the middle of his body.
    const Vec3 head = d.pos + Vec3{0.0f, sp.headLift, 0.0f};
    const Player* target = nullptr;
    float best = sp.range * sp.range;
    for (const auto& [id, pl] : players_) {
      if (!inPlay(pl) || pl.faction == d.team) continue;
      const float d2 = dist2(pl.st.pos, head);
      if (d2 <= best) {
        best = d2;
        target = &pl;
      }
    }
    if (!target || projectiles_.size() >= kMaxProjectiles) continue;
    const Vec3 aim = target->st.pos + Vec3{0.0f, combat::boxCentreHeight(target->st.armor), 0.0f};
    const float dx = aim.x - head.x, dy = aim.y - head.y, dz = aim.z - head.z;
    const float flat = std::sqrt(dx * dx + dz * dz);
    sim::State shooter;
    // The shooter's position is the head minus kEyeHeight, so its eye, pos plus kEyeHeight as
    // repairPulse uses, sits at the turret head. The yaw follows the same facing convention as
    // deployPack.
    shooter.pos = head - Vec3{0.0f, sim::kEyeHeight, 0.0f};
    shooter.yaw = std::atan2(-dx, -dz);
    shooter.pitch = std::atan2(dy, flat);
    const data::ProjectileData& pd = combat::projData(sp.projectile);
    if (pd.kind == data::Grenade) {
      // Lobbed shells: the low angle that carries the distance on level ground.
      const float v2 = data::kGravity * pd.maxLevelFlightDist;
      shooter.pitch = 0.5f * std::asin(std::min(1.0f, data::kGravity * flat / v2));
    }
    d.yaw = shooter.yaw;
    d.pitch = shooter.pitch;
    combat::Projectile pr =
        combat::launch(sp.projectile, nextProjectileId_, kTurretOwner + d.id, shooter, 0.0f, 0.0f);
    // Projectile ids share one 31-bit counter with launch and skip 0.
    nextProjectileId_ = (nextProjectileId_ + 1) & 0x7FFFFFFFu;
    if (nextProjectileId_ == 0) nextProjectileId_ = 1;
    pr.team = static_cast<uint8_t>(d.team);
    projectiles_.push_back(pr);
    d.reload = sp.reload;
  }
}

// Fired weapons pass speed and age 0. Thrown items pass the throw speed earned by the hold time,
// and the hold time as the starting age.
void GameWorld::launch(Player& p, unsigned kind, const sim::Cmd& cmd, float speedOverride,
                       float age) {
  if (projectiles_.size() >= kMaxProjectiles) return;
  const uint32_t id = nextProjectileId_;
  nextProjectileId_ = (nextProjectileId_ + 1) & 0x7FFFFFFFu;  // bit 31 marks client ids
  if (nextProjectileId_ == 0) nextProjectileId_ = 1;
  combat::Projectile pr =
      combat::launch(kind, id, p.id, shooterView(p.st, cmd), speedOverride, age);
  pr.team = static_cast<uint8_t>(p.faction);
  projectiles_.push_back(pr);
}

// The loadout word packs the class in bits 0-3, the weapon mask in bits 4-11 and the pack in bits
// 12-19. For example, a request answered at seq s is skipped at s+1 and s+2 when each is
// consecutive and equal. Once the run reaches s + kLoadoutRepeats it is answered again.
void GameWorld::answerLoadout(Player& p, const sim::Cmd& cmd) {
  // A request rides on kLoadoutRepeats consecutive commands; answer the first of
  // such a run only. A run that goes on longer is the same request made again.
  const bool repeat = cmd.loadout == p.lastLoadout && cmd.seq - p.lastLoadoutSeq == 1 &&
                      static_cast<int32_t>(cmd.seq - p.loadoutAck) < kLoadoutRepeats;
  p.lastLoadout = cmd.loadout;
  p.lastLoadoutSeq = cmd.seq;
  if (repeat) return;
  p.loadoutAck = cmd.seq;
  const int station = stationInReach(p);
  const uint8_t cls = cmd.loadout & 0xF;
  const uint8_t mask = static_cast<uint8_t>((cmd.loadout >> 4) & 0xFF);
  const uint8_t pack = static_cast<uint8_t>((cmd.loadout >> 12) & 0xFF);
  switch (stationStatus(p, station)) {
    case loadout::Absent:
      p.loadoutResult = loadout::NoStation;
      return;
    case loadout::StEnemy:
      p.loadoutResult = loadout::Enemy;
      return;
    case loadout::StDisabled:
      p.loadoutResult = loadout::Disabled;
      return;
    case loadout::StUnpowered:
      p.loadoutResult = loadout::Unpowered;
      return;
    case loadout::Ready:
      break;
  }
  // The mask must be non-empty and allowed for the class. The pack must be none or an allowed bit;
  // pack < 16 keeps the shift in range.
  const bool classOk = cls < classes::kClassCount;
  const bool maskOk = mask != 0 && (mask & ~classes::allowedWeapons(cls)) == 0;
  const bool packOk =
      pack == classes::PackNone || (pack < 16 && (classes::allowedPacks(cls) & (1u << pack)) != 0);
  if (!classOk || !maskOk || !packOk) {
    p.loadoutResult = loadout::Invalid;
    return;
  }
  p.loadoutResult = loadout::Applied;
  const classes::Class& c = classes::of(cls);
  p.gear.cls = cls;
  p.gear.pack = pack;
  p.gear.shield = false;
  p.gear.ammo = c.ammo;
  p.gear.grenades = c.grenades;
  p.gear.kits = c.kits;
  p.weapons = mask;
  // A heavier frame keeps its share of damage; energy is capped to the new armour.
  const float share = p.damage / maxDamageOf(p);
  p.st.armor = c.baseArmor;
  p.st.energyPack = pack == classes::PackEnergy;
  p.damage = share * maxDamageOf(p);
  p.st.energy = std::min(p.st.energy, sim::maxEnergy(p.st));
}

// Casts from the eye along the view for kRepairRange and repairs the nearest structure box
// crossed, whatever faction owns it, by kRepairPerPulse without going below 0. Deployables are not
// repaired.
void GameWorld::repairPulse(Player& p, const sim::Cmd& cmd) {
  const sim::State view = shooterView(p.st, cmd);
  const Vec3 eye = p.st.pos + Vec3{0.0f, sim::kEyeHeight, 0.0f};
  const Vec3 end = eye + viewForward(view.yaw, view.pitch) * kRepairRange;
  const auto& sts = world::structures();
  int best = -1;
  float bestD = std::numeric_limits<float>::max();
  for (const world::Structure& s : sts) {
    Vec3 hit;
    if (!combat::segmentHitsBox(eye, end, s.pos, 2.0f * s.halfWidth, s.height, hit)) continue;
    const float d = length(hit - eye);
    if (d < bestD) {
      bestD = d;
      best = s.id;
    }
  }
  if (best < 0) return;
  StructureLive& sl = structs_[static_cast<size_t>(best)];
  sl.damage = std::max(0.0f, sl.damage - kRepairPerPulse);
}

// Turrets launch before projectiles move, so their shots travel this tick, as players' shots from
// applyCmd do. Capture reads positions after respawns and pod drops. Events are aged out by a
// signed tick difference, which survives wraparound. tick_ advances last, so deaths and events
// from this step carry this tick.
void GameWorld::step() {
  stepTurrets();
  stepProjectiles();
  stepLife();
  stepCapture();
  while (!explosions_.empty() &&
         static_cast<int32_t>(tick_ - explosions_.front().tick) >= kEventTicks)
    explosions_.pop_front();
  ++tick_;
}

// Each projectile moves in fixed substeps of its own dt, paid for by time banked in acc. With a
// 0.032 s tick and a 0.008 s dt that is four substeps, and any remainder carries over to the next
// tick.
void GameWorld::stepProjectiles() {
  const auto& sts = world::structures();
  for (size_t i = 0; i < projectiles_.size(); ++i) {
    combat::Projectile& pr = projectiles_[i];
    const data::ProjectileData& d = combat::projData(pr.kind);
    const float R = d.collisionRadius;
    // Bodies: players in play and every structure; the nearest entry point wins.
    auto body = [&](Vec3 a, Vec3 b, uint32_t owner, bool withOwner, uint32_t& victim, Vec3& at) {
      bool hit = false;
      float best = std::numeric_limits<float>::max();
      for (const auto& [id, pl] : players_) {
        if (!inPlay(pl)) continue;
        // The owner is skipped unless the caller allows him and the projectile has lived
        // ownerGraceMs.
        if (id == owner && !(withOwner && pr.age * 1000.0f >= static_cast<float>(d.ownerGraceMs)))
          continue;
        const data::Armor& ar = data::armor(pl.st.armor);
        Vec3 h;
        if (combat::segmentHitsBox(a, b, pl.st.pos, 2.0f * (ar.boxWidth * 0.5f + R), ar.boxHeight,
                                   h)) {
          const float dist = length(h - a);
          if (dist < best) {
            best = dist;
            victim = id;
            at = h;
            hit = true;
          }
        }
      }
      for (const world::Structure& s : sts) {
        Vec3 h;
        if (combat::segmentHitsBox(a, b, s.pos, 2.0f * (s.halfWidth + R), s.height, h)) {
          const float dist = length(h - a);
          if (dist < best) {
            best = dist;
            victim = kStructureVictim + s.id;
            at = h;
            hit = true;
          }
        }
      }
      return hit;
    };
    pr.acc += kTickDt;
    while (pr.alive && pr.acc >= d.dt) {
      pr.acc -= d.dt;
      const combat::StepResult r = combat::stepOnce(pr, world::terrainHeight, body);
      if (r.kind == combat::StepResult::Flying) continue;
      // Hits of any kind explode, and grenades also explode when they expire; other projectiles
      // that expire vanish silently.
      const bool ends = r.kind != combat::StepResult::Expired || d.kind == data::Grenade;
      if (ends) explode(pr, r);
    }
  }
  // Dead projectiles are removed only after the loop, so index i keeps naming the same projectile
  // while stepping.
  projectiles_.erase(std::remove_if(projectiles_.begin(), projectiles_.end(),
                                    [](const combat::Projectile& p) { return !p.alive; }),
                     projectiles_.end());
}

// Event ids are 31-bit, wrap and skip 0. Each event is stamped with the current tick, and the
// queue keeps only the newest kMaxEvents.
uint32_t GameWorld::addEvent(uint8_t kind, Vec3 pos, float radius) {
  Explosion e;
  e.id = nextEventId_;
  nextEventId_ = (nextEventId_ + 1) & 0x7FFFFFFFu;
  if (nextEventId_ == 0) nextEventId_ = 1;
  e.kind = kind;
  e.pos = pos;
  e.radius = radius;
  e.tick = tick_;
  explosions_.push_back(e);
  while (explosions_.size() > kMaxEvents) explosions_.pop_front();
  return e.id;
}

// A direct hit damages the structure, or a player who is an enemy or the shooter himself. The
// splash loop then pushes every player in play, team mates included, and may hurt the directly hit
// player a second time.
void GameWorld::explode(const combat::Projectile& pr, const combat::StepResult& r) {
  const data::ProjectileData& d = combat::projData(pr.kind);
  addEvent(pr.kind, r.pos, d.explosionRadius);

  Player* shooter = find(pr.owner);
  const world::Faction team = static_cast<world::Faction>(pr.team);
  if (r.kind == combat::StepResult::HitPlayer) {
    if (r.victim >= kStructureVictim) {
      damageStructure(r.victim - kStructureVictim, d.damageValue, team);
    } else if (Player* v = find(r.victim)) {
      if (v->faction != team || v == shooter) {
        v->lastHitBy = pr.owner;
        hurt(*v, d.damageValue);
      }
    }
  }
  if (!(d.explosionRadius > 0.0f)) return;
  for (auto& [id, pl] : players_) {
    if (!inPlay(pl)) continue;
    const combat::Blast b =
        combat::radiusBlast(r.pos, d.explosionRadius, d.kickBackStrength, d.damageValue,
                            pl.st.pos + Vec3{0.0f, combat::boxCentreHeight(pl.st.armor), 0.0f},
                            data::armor(pl.st.armor).mass, 1.0f);
    if (!b.hit) continue;
    pl.st.vel = pl.st.vel + b.dv;
    // No harm to team mates; the shooter feels his own blast.
    if (pl.faction != team || pl.id == pr.owner) {
      pl.lastHitBy = pr.owner;
      hurt(pl, b.damage);
    }
  }
  // Deployables of other factions take splash damage, and any whose damage reaches its spec's
  // maxDamage is removed at once.
  for (Deployable& dep : deployed_) {
    if (dep.team == team) continue;
    const deploy::Spec& sp = deploy::spec(dep.kind);
    const combat::Blast b =
        combat::radiusBlast(r.pos, d.explosionRadius, 0.0f, d.damageValue,
                            dep.pos + Vec3{0.0f, sp.height * 0.5f, 0.0f}, 1.0f, 1.0f);
    if (b.hit) dep.damage += b.damage;
  }
  deployed_.erase(std::remove_if(deployed_.begin(), deployed_.end(),
                                 [](const Deployable& dep) {
                                   return dep.damage >= deploy::spec(dep.kind).maxDamage;
                                 }),
                  deployed_.end());
  const auto& sts = world::structures();
  for (const world::Structure& s : sts) {
    const float dx = s.pos.x - r.pos.x, dz = s.pos.z - r.pos.z;
    // A cheap horizontal test, with 5 m of slack beyond the radius, skips structures plainly out
    // of reach before the full blast test.
    if (dx * dx + dz * dz > (d.explosionRadius + 5.0f) * (d.explosionRadius + 5.0f)) continue;
    const combat::Blast b =
        combat::radiusBlast(r.pos, d.explosionRadius, 0.0f, d.damageValue,
                            s.pos + Vec3{0.0f, s.height * 0.5f, 0.0f}, 1.0f, 1.0f);
    if (b.hit) damageStructure(s.id, b.damage, team);
  }
}

// Damage is capped at maxDamage and ignored for zero, negative or NaN amounts. The faction passed
// in is the projectile's team, which for turret shots is the deployable's.
void GameWorld::damageStructure(size_t s, float amount, world::Faction by) {
  const auto& sts = world::structures();
  if (s >= sts.size() || !(amount > 0.0f)) return;
  // Bases are not damaged by their own faction's fire.
  if (owners_[static_cast<size_t>(sts[s].base)] == by) return;
  structs_[s].damage = std::min(structs_[s].damage + amount, sts[s].maxDamage);
}

// A dead player respawns kRespawnRequestTicks after death if he asked, or kAutoRespawnTicks after
// death regardless. A pod drops by kPodSpeed per second in y here, independent of its stored
// velocity.
void GameWorld::stepLife() {
  for (auto& [id, p] : players_) {
    if (p.dead) {
      const int32_t since = static_cast<int32_t>(tick_ - p.deathTick);
      if ((p.spawnWanted && since >= kRespawnRequestTicks) || since >= kAutoRespawnTicks)
        startPod(p);
      continue;
    }
    if (!p.st.pod) continue;
    p.st.pos.y -= kPodSpeed * kTickDt;
    if (p.st.pos.y <= p.podGround) {
      // Touchdown: standing on the apron, the state the client resumes predicting from.
      p.st.pos.y = p.podGround;
      p.st.vel = Vec3{0.0f, 0.0f, 0.0f};
      p.st.pod = false;
      p.st.grounded = true;
      p.st.hadContact = true;
      p.st.ticksSinceContact = 0;
      p.st.traction = data::kSurfaceFriction;
      p.st.groundN = Vec3{0.0f, 1.0f, 0.0f};
    }
  }
}

// present records, for each base, which factions have a player on the terminal. Only factions
// VoredIziva..Zuruduv are counted, and terminalOf already excludes players out of play.
void GameWorld::stepCapture() {
  const world::WorldMap& map = world::WorldMap::get();
  std::vector<uint8_t> present(owners_.size(), 0);  // bit f: faction f stands on the terminal
  for (const auto& [id, p] : players_) {
    const int b = terminalOf(p);
    if (b >= 0 && p.faction >= world::VoredIziva && p.faction <= world::Zuruduv)
      present[static_cast<size_t>(b)] |= static_cast<uint8_t>(1u << p.faction);
  }
  const float rate = kTickDt / world::kCaptureSeconds;
  for (size_t b = 0; b < owners_.size(); ++b) {
    CaptureLive& c = captures_[b];
    world::Faction taker = world::Unassigned;
    int takers = 0;
    for (int f = world::VoredIziva; f <= world::Zuruduv; ++f) {
      if (!(present[b] & (1u << f))) continue;
      if (world::capturable(map, owners_, static_cast<int>(b), static_cast<world::Faction>(f))) {
        taker = static_cast<world::Faction>(f);
        ++takers;
      }
    }
    // A base is contested when two factions could take it, or one could while any other faction
    // also stands there. Contested progress stays frozen.
    const bool contested = takers > 1 || (takers == 1 && (present[b] & ~(1u << taker)) != 0);
    // Progress restarts at 0 when the taker changes and then grows by rate each tick; with a 0.032
    // s tick and kCaptureSeconds of 10 that takes 313 ticks. Reaching 1 changes the owner, clears
    // the capture and records a notice.
    if (takers == 1 && !contested) {
      if (c.faction != taker) {
        c.faction = taker;
        c.progress = 0.0f;
      }
      c.progress += rate;
      if (c.progress >= 1.0f) {
        owners_[b] = taker;
        c = CaptureLive{};
        const world::Base& base = map.bases()[b];
        char line[160];
        std::snprintf(line, sizeof line, "%s captured %s", world::factionName(taker),
                      base.name.c_str());
        notices_.push_back(Notice{line});
        std::printf("[server] capture: %s\n", line);
      }
    } else if (!contested && c.progress > 0.0f) {
      // Nobody contesting: the progress drains at half the capture rate.
      c.progress = std::max(0.0f, c.progress - world::kCaptureDecay * rate);
      if (c.progress == 0.0f) c.faction = world::Unassigned;
    }
  }
}

}  // namespace vrel::server
