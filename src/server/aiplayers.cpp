#include "aiplayers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "arms.h"
#include "classes.h"
#include "combat.h"
#include "datablocks.h"
#include "faction.h"
#include "gameworld.h"
#include "loadout.h"
#include "protocol.h"

namespace vrel::server {

namespace {

constexpr float kPi = 3.14159265f;
constexpr uint32_t kGoalTicks = 31;       // goals are chosen again about once a second
constexpr uint32_t kRequestTicks = 62;    // a station request is repeated after 2 s at most
constexpr float kBackOffHealth = 0.3f;    // badly hurt: back away from the fight
constexpr float kCloseFight = 45.0f;      // m: nearer enemies are fought on the move
constexpr float kWantRange = 24.0f;       // m the strafing keeps from the target
constexpr uint32_t kThrowPause = 94;      // ticks (3 s) at least between two grenades
constexpr uint32_t kThrowLookAgain = 16;  // out of throwing range: look again in half a second

// Classes the roster hands out in turn, and what each asks for at a station.
constexpr uint8_t kClassCycle[4] = {classes::Medium, classes::Light, classes::Heavy,
                                    classes::Light};

uint8_t maskFor(uint8_t cls) {
  uint8_t want = classes::kDefaultMask;  // disc, blaster, chaingun
  if (cls == classes::Medium) want |= 1u << combat::Grenade;
  if (cls == classes::Heavy) want |= 1u << combat::Mortar;
  const uint8_t m = want & classes::allowedWeapons(cls);
  return m ? m : classes::defaultMaskFor(cls);
}

uint8_t packFor(uint8_t cls) {
  return cls == classes::Light && (classes::allowedPacks(cls) & (1u << classes::PackEnergy))
             ? static_cast<uint8_t>(classes::PackEnergy)
             : static_cast<uint8_t>(classes::PackNone);
}

const char* className(uint8_t cls) {
  return classes::of(cls).name;
}

}  // namespace

void AiPlayers::configure(int count, int skill, uint64_t seed) {
  count_ = std::clamp(count, 0, kMaxAiPlayers);
  skill_ = std::clamp(skill, ai::kMinSkill, ai::kMaxSkill);
  seed_ = seed;
  stats_ = AiStats{};
}

AiBrain* AiPlayers::brain(uint32_t id) {
  auto it = std::lower_bound(brains_.begin(), brains_.end(), id,
                             [](const AiBrain& b, uint32_t v) { return b.id < v; });
  return it != brains_.end() && it->id == id ? &*it : nullptr;
}

Player& AiPlayers::add(GameWorld& w, world::Faction f, uint8_t cls, const Vec3* at) {
  int number = 1;
  for (const AiBrain& b : brains_) {
    if (b.number != number) break;  // brains_ ascend by id, hence by number
    ++number;
  }
  AiBrain b;
  b.number = number;
  b.id = kAiIdBase + static_cast<uint32_t>(number);
  b.rng = ai::Rng(seed_ * 1000003u + static_cast<uint64_t>(number));
  b.nextGoal = w.tick();
  const std::string name = "AI " + std::to_string(number);
  Player& p = w.addPlayer(b.id, name, f, at ? *at : Vec3{}, 0.0f);
  p.gear.cls = cls;
  if (at) {
    // Standing there at once, fitted out as the drop pod would.
    const classes::Class& c = classes::of(cls);
    p.st.armor = c.baseArmor;
    p.st.energy = data::armor(p.st.armor).maxEnergy;
    p.gear.ammo = c.ammo;
    p.gear.kits = c.kits;
    p.gear.grenades = static_cast<uint8_t>(std::min<int>(c.grenades, classes::kSpawnGrenades));
    p.weapons = classes::defaultMaskFor(cls);
  } else {
    w.dropIn(p);
  }
  brains_.insert(std::lower_bound(brains_.begin(), brains_.end(), b.id,
                                  [](const AiBrain& x, uint32_t v) { return x.id < v; }),
                 b);
  ++stats_.joined;
  std::printf("[server] %s joins %s as %s\n", name.c_str(), world::factionName(f), className(cls));
  return p;
}

void AiPlayers::remove(GameWorld& w, uint32_t id) {
  auto it =
      std::find_if(brains_.begin(), brains_.end(), [&](const AiBrain& b) { return b.id == id; });
  if (it == brains_.end()) return;
  std::printf("[server] AI %d leaves the battle\n", it->number);
  w.removePlayer(id);
  brains_.erase(it);
  ++stats_.left;
}

void AiPlayers::balance(GameWorld& w) {
  // Players of each faction: people, and AI players (highest number last).
  std::array<int, 4> people{}, bots{};
  for (const auto& [id, p] : w.players()) {
    if (p.faction < world::VoredIziva || p.faction > world::Zuruduv) continue;
    (isAi(id) ? bots : people)[static_cast<size_t>(p.faction)]++;
  }
  if (count_ <= 0) {
    while (!brains_.empty()) remove(w, brains_.back().id);
    return;
  }
  // A faction's share is a third of the battle, or as many people as the
  // largest faction has: AI players never make a faction larger than that.
  const int share = std::max((count_ + 2) / 3, *std::max_element(people.begin() + 1, people.end()));
  for (int f = world::VoredIziva; f <= world::Zuruduv; ++f) {
    while (people[f] + bots[f] > share && bots[f] > 0) {
      uint32_t last = 0;
      for (const AiBrain& b : brains_) {
        const Player* p = w.find(b.id);
        if (p && p->faction == f) last = b.id;
      }
      if (!last) break;
      remove(w, last);
      --bots[f];
    }
  }
  int total = 0;
  for (int f = 1; f <= 3; ++f) total += people[f] + bots[f];
  while (total < count_ && static_cast<int>(brains_.size()) < kMaxAiPlayers) {
    int f = world::VoredIziva;
    for (int g = world::VoredIziva + 1; g <= world::Zuruduv; ++g)
      if (people[g] + bots[g] < people[f] + bots[f]) f = g;
    const int number = [&] {
      int n = 1;
      for (const AiBrain& b : brains_) {
        if (b.number != n) break;
        ++n;
      }
      return n;
    }();
    add(w, static_cast<world::Faction>(f), kClassCycle[static_cast<size_t>(number) % 4]);
    ++bots[f];
    ++total;
  }
}

void AiPlayers::tick(GameWorld& w) {
  balance(w);
  think(w);
}

void AiPlayers::countFigures(const GameWorld& w) {
  const auto& owners = w.owners();
  if (owners_.size() == owners.size()) {
    for (size_t b = 0; b < owners.size(); ++b)
      if (owners[b] != owners_[b] && owners[b] >= world::VoredIziva && owners[b] <= world::Zuruduv)
        ++stats_.captures[static_cast<size_t>(owners[b])];
  }
  owners_ = owners;
}

void AiPlayers::think(GameWorld& w) {
  plan(w);
  act(w);
}

void AiPlayers::plan(const GameWorld& w) {
  countFigures(w);
  view_.build(w);
  planned_.assign(brains_.size(), sim::Cmd{});
  hasPlan_.assign(brains_.size(), 0);
  const auto& players = w.players();
  for (size_t i = 0; i < brains_.size(); ++i) {
    AiBrain& b = brains_[i];
    auto it = players.find(b.id);
    if (it == players.end()) continue;
    const Player& p = it->second;
    if (p.dead && !b.wasDead && p.faction >= world::VoredIziva && p.faction <= world::Zuruduv) {
      ++stats_.deaths[static_cast<size_t>(p.faction)];
      auto by = players.find(p.lastHitBy);
      if (by != players.end() && by->second.faction != p.faction &&
          by->second.faction >= world::VoredIziva && by->second.faction <= world::Zuruduv)
        ++stats_.kills[static_cast<size_t>(by->second.faction)];
      else
        ++stats_.selfKills;
    }
    b.wasDead = p.dead;
    planned_[i] = decide(w, p, b);
    hasPlan_[i] = 1;
  }
}

void AiPlayers::act(GameWorld& w) {
  for (size_t i = 0; i < brains_.size() && i < planned_.size(); ++i) {
    if (!hasPlan_[i]) continue;
    if (Player* p = w.find(brains_[i].id)) w.applyCmd(*p, planned_[i]);
  }
  planned_.clear();
  hasPlan_.clear();
}

sim::Cmd AiPlayers::decide(const GameWorld& w, const Player& p, AiBrain& b) {
  sim::Cmd c;
  c.seq = p.lastSeq + 1;
  c.yaw = p.st.yaw;
  c.pitch = p.st.pitch;
  const uint32_t tick = view_.tick;
  if (p.dead || p.st.pod) {
    // Dead: ask to come back; riding down: nothing to steer. Either way the
    // brain starts afresh where the pod lands.
    if (p.dead) c.spawn = kSpawnRequest;
    b.goal = ai::Goal{};
    b.move = ai::MoveState{};
    b.aim = ai::AimState{};
    b.lastDamage = 0.0f;
    b.kitHeld = false;
    b.throwLeft = -1;
    b.nextGoal = tick;
    return c;
  }
  const ai::Skill& sk = ai::skill(skill_);
  const bool provoked = p.damage > b.lastDamage + 1.0e-4f;
  b.lastDamage = p.damage;
  const float health = ai::healthOf(p);

  // Goal: what to do.
  if (b.goal.kind == ai::GoalKind::None || static_cast<int32_t>(tick - b.nextGoal) >= 0) {
    b.goal = ai::chooseGoal(view_, p, b.goal, maskFor(p.gear.cls));
    b.nextGoal = tick + kGoalTicks + (b.rng.next() & 7u);
  }

  // Weapons: whom to fight.
  ai::pickTarget(view_, p, sk, b.aim, provoked);
  const ai::Seen* target = b.aim.target ? view_.find(b.aim.target) : nullptr;

  // Movement: to the goal, or around the fight.
  ai::MoveOrder order;
  order.target = b.goal.kind == ai::GoalKind::None ? p.st.pos : b.goal.at;
  order.arrive = b.goal.arrive;
  if (target && b.aim.visible) {
    const float dist = ai::flatDistance(p.st.pos, target->pos);
    const bool holding =
        (b.goal.kind == ai::GoalKind::Capture || b.goal.kind == ai::GoalKind::Defend) &&
        ai::flatDistance(p.st.pos, b.goal.at) < 6.0f;
    if (static_cast<int32_t>(tick - b.strafeFlip) >= 0) {
      b.strafeSide = (b.rng.next() & 1u) ? 1 : -1;
      b.strafeFlip = tick + 31 + (b.rng.next() % 50u);
    }
    const float toward = ai::yawTowards(p.st.pos, target->pos);
    if (health < kBackOffHealth) {
      // Badly hurt: back away from him, weaving.
      order.heading = true;
      order.headingYaw = toward + kPi + 0.5f * static_cast<float>(b.strafeSide);
    } else if (holding) {
      // On the terminal: keep moving inside the capture circle.
      const float side = toward + 0.5f * kPi * static_cast<float>(b.strafeSide);
      order.target = b.goal.at + Vec3{-std::sin(side) * 1.5f, 0.0f, -std::cos(side) * 1.5f};
      order.arrive = 0.6f;
    } else if (dist < kCloseFight) {
      // Circle him, closing or opening the range towards the wanted distance.
      const float slant = dist > kWantRange + 8.0f    ? 0.9f
                          : dist < kWantRange - 10.0f ? 2.3f
                                                      : 0.5f * kPi;
      order.heading = true;
      order.headingYaw = toward + slant * static_cast<float>(b.strafeSide);
      order.noHops = true;
    }
  }
  const ai::MoveOut mv = ai::steer(p, order, b.move, b.rng, tick);
  const ai::AimOut ao = ai::aim(view_, p, sk, b.aim, b.rng, mv.moving ? mv.yaw : b.aim.yaw);

  c.yaw = ao.yaw;
  c.pitch = ao.pitch;
  c.weapon = ao.weapon;
  c.buttons = mv.buttons | (ao.fire ? sim::BtnFire1 : 0u);
  if (mv.moving) ai::stickFor(ao.yaw, mv.yaw, mv.speed, c.moveX, c.moveZ);

  // A hand grenade at a target in throwing range: pressed, held for the time
  // that gives the throw its speed, and let go along the lob that lands it at
  // his feet.
  if (b.throwLeft > 0) {
    c.buttons |= sim::BtnGrenade;
    --b.throwLeft;
  } else if (b.throwLeft == 0) {
    b.throwLeft = -1;
    b.nextThrow = tick + kThrowPause + (b.rng.next() % kThrowPause);
    if (target) {
      const Vec3 eye = p.st.pos + Vec3{0.0f, sim::kEyeHeight, 0.0f};
      const unsigned kind = classes::thrownKind(classes::of(p.gear.cls).thrown);
      float yaw = c.yaw, pitch = c.pitch;
      ai::throwAim(eye, p.st.vel, target->pos, target->vel * sk.leadShare, kind, b.throwHold, yaw,
                   pitch);
      c.yaw = yaw;
      c.pitch = std::clamp(pitch, -1.5f, 1.5f);
    }
  } else if (target && b.aim.visible && p.gear.grenades > 0 && !p.arms.prime.on &&
             p.arms.throwCd <= 0.0f && static_cast<int32_t>(tick - b.nextThrow) >= 0 &&
             health >= kBackOffHealth && target->grounded) {
    const float hold = ai::throwHoldFor(ai::flatDistance(p.st.pos, target->pos));
    if (hold >= 0.0f) {
      const int held = static_cast<int>(std::lround(hold / arms::kTick));
      b.throwLeft = held;
      b.throwHold = static_cast<float>(held) * arms::kTick;
      c.buttons |= sim::BtnGrenade;
    } else {
      b.nextThrow = tick + kThrowLookAgain;
    }
  }

  // A repair kit when hurt (a kit needs a fresh press of its button).
  if (health < ai::kLowHealth && p.gear.kits > 0 && !b.kitHeld) {
    c.buttons |= sim::BtnKit;
    b.kitHeld = true;
  } else {
    b.kitHeld = false;
  }

  // At the station: ask for the class's loadout, which refills everything.
  if (b.goal.kind == ai::GoalKind::Restock &&
      (!b.requested || tick - b.lastRequest >= kRequestTicks)) {
    const int station = w.stationInReach(p);
    if (station >= 0 && w.stationStatus(p, station) == loadout::Ready) {
      c.loadout = loadout::encode(p.gear.cls, maskFor(p.gear.cls), packFor(p.gear.cls));
      b.requested = true;
      b.lastRequest = tick;
      b.nextGoal = tick + 2;  // choose anew once the answer is in
    }
  }
  return c;
}

}  // namespace vrel::server
