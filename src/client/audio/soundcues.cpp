#include "audio/soundcues.h"

#include <algorithm>
#include <cmath>

#include "app.h"
#include "audio/audio.h"
#include "classes.h"
#include "combat.h"
#include "loadout.h"
#include "render/models.h"
#include "render/players.h"
#include "voice.h"

namespace vrel {

namespace {

constexpr int kKinds = combat::kKindCount;  // projectile kinds 0-15

// By projectile kind: the shot as heard from others, and its explosion ("" none).
constexpr const char* kFire[kKinds] = {
    "rocket2", "grenade",     "mortar_fire", "plasma2",   "rifle1",      "machinegun",
    "sniper",  "repair",      "throwitem",   "throwitem", "turretfire1", "plasma2",
    "rocket2", "mortar_fire", "shockexp",    "sniper",
};
constexpr const char* kBlast[kKinds] = {
    "rockexp", "bxplo3",   "shockexp",  "explo4", "energyexp", "",         "energyexp", "",
    "bxplo2",  "shockexp", "energyexp", "explo4", "rockexp",   "shockexp", "shockexp",  "energyexp",
};
constexpr const char* kRicochet[3] = {"ricoche1", "ricoche2", "ricoche3"};

// By weapon slot: the own shot, the model whose "fire" clip times the reload, and
// the reload sound (slots above 3 have none of their own).
struct WeaponSound {
  const char* fire;
  const char* model;
  const char* reload;
};
constexpr WeaponSound kWeaponSounds[combat::kWeaponCount] = {
    {"rocket2", "disc", "discreload"},
    {"grenade", "grenadel", "dryfire1"},
    {"mortar_fire", "mortargun", "mortar_reload"},
    {"plasma2", "plasma", "dryfire1"},
    {"rifle1", "energygun", ""},
    {"machinegun", "chaingun", ""},
    {"sniper", "sniper", ""},
    {"repair", "repairgun", ""},
};
// An out-of-range slot reads the first row.
const WeaponSound& weaponSound(unsigned w) {
  return kWeaponSounds[w < unsigned(combat::kWeaponCount) ? w : 0];
}
float fireTime(unsigned w) {
  return combat::kWeapons[w < unsigned(combat::kWeaponCount) ? w : 0].fireTime;
}

// Footsteps: armour letter, "foot", side, surface, e.g. "lfootrsoft".
std::string footstep(uint8_t armor, bool left, bool hard) {
  static constexpr char kPrefix[3] = {'l', 'm', 'h'};
  std::string name(1, kPrefix[armor < 3 ? armor : 0]);
  name += "foot";
  name += left ? 'l' : 'r';
  name += hard ? "hard" : "soft";
  return name;
}

// Seconds of a loaded model's clip (0 when it has no such clip); `missing` when
// the model is not loaded.
double clipLength(const char* model, const char* clip, double missing) {
  const Model* m = g_models.find(model);
  return m ? double(m->clipLength(clip)) : missing;
}

const char* jetSound(uint8_t armor) {
  return armor >= 2 ? "heavy_thrust" : "thrust";
}

void play2d(const char* name, float volume, float pitch = 1.0f) {
  if (name && name[0]) g_audio.play2d(name, volume, pitch);
}

}  // namespace

void weaponSounds(AppState& app, SoundState& snd, Vec3 eye, float dt, bool fireHeld, double now) {
  (void)eye;
  if (!app.game) return;
  GameNet& game = *app.game;
  if (snd.battle != game.serial()) {
    // A new battle: nothing heard or carried in the last one counts here (event ids
    // start again in every game world).
    snd = SoundState{};
    snd.battle = game.serial();
    snd.shots = game.shotsFired();
  }
  const unsigned w = game.weapon();
  const int slot = classes::ammoSlot(w);
  const int ammo = slot >= 0 ? game.carry().ammo[size_t(slot)] : 99;

  // 1. Switching weapons.
  if (int(w) != snd.weapon) {
    if (snd.weapon >= 0 && snd.started) play2d("pku_weap", 0.6f);
    snd.weapon = int(w);
    snd.reloadPending = false;
    snd.actStart = now;
    if (w == combat::Disc && ammo > 0) {
      // Drawing the launcher loads a disc: its sound follows the draw animation.
      snd.reloadPending = true;
      snd.reloadAt = snd.reloadStart = now + clipLength("disc", "activation", 0.6);
    }
  }

  // Shots the firing rule fired since the previous frame (a few at most are heard).
  const uint32_t shots = game.shotsFired();
  const uint32_t newShots = std::min(shots - snd.shots, 4u);
  snd.shots = shots;

  if (w == combat::Chaingun) {
    // 2. The chaingun: the rule winds it up while the trigger is held and drops the
    // wind-up on release; it fires once spun up.
    const float spinUp = combat::kWeapons[combat::Chaingun].spinUp;
    const float windUp = game.windUp();
    const bool spunUp = windUp > 0.0f && !(spinUp > windUp);
    if (windUp > 0.0f && !(snd.chainSpin > 0.0f)) play2d("machgun3", 0.7f);
    if (!(windUp > 0.0f) && snd.chainSpin > 0.3f) play2d("machgun2", 0.7f);
    snd.chainSpin = std::clamp(windUp / spinUp, 0.0f, 1.0f);
    snd.chainFiring = spunUp && ammo > 0;
    if (snd.chainFiring)
      g_audio.loop(kLoopChaingun, "machinegun", Vec3{}, 0.55f, 1.0f, 25.0f, false);
    else if (fireHeld && !snd.fireHeldBefore && ammo == 0)
      play2d("dryfire1", 0.6f);
  } else {
    // 3. Every other weapon: one sound per shot the rule fired.
    snd.chainFiring = false;
    snd.chainSpin = 0.0f;
    if (w == combat::Repair) {
      if (fireHeld && ammo > 0) {
        g_audio.loop(kLoopRepairOrPod, "repair", Vec3{}, 0.5f, 1.0f, 25.0f, false);
        if (snd.nextFire <= now) {
          snd.fireStart = now;
          snd.nextFire = now + fireTime(w);
        }
      }
    } else if (newShots > 0) {
      for (uint32_t i = 0; i < newShots; ++i) play2d(weaponSound(w).fire, 0.9f);
      snd.fireStart = now;
      if (w <= combat::Plasma) {
        snd.reloadPending = true;
        snd.reloadAt = snd.reloadStart = now + clipLength(weaponSound(w).model, "fire", 0.4);
      }
    } else if (fireHeld && !snd.fireHeldBefore && ammo == 0) {
      play2d("dryfire1", 0.6f);
    }
  }

  // 4. A reload (or draw) sound that has come due.
  if (snd.reloadPending && snd.reloadAt <= now) {
    snd.reloadPending = false;
    const unsigned r = std::min(w, 3u);
    play2d(weaponSound(r).reload, (w == 1 || w == 3) ? 0.3f : 0.6f);
  }

  // 5. Idle hums of the weapon in hand.
  if (w == combat::Disc)
    g_audio.loop(kLoopDiscIdle, "discloop", Vec3{}, 0.12f, 1.0f, 25.0f, false);
  else if (w == combat::Mortar)
    g_audio.loop(kLoopMortarIdle, "mortar_idle", Vec3{}, 0.18f, 1.0f, 25.0f, false);

  // 6. Clocks.
  snd.fireHeldBefore = fireHeld;
  snd.spinClock += double(snd.chainSpin) * double(dt);
  snd.ambientClock += double(dt);
}

void soundFrame(AppState& app, SoundState& snd, Vec3 eye, float yaw, float dt,
                const std::vector<GameNet::Remote>& remotes, bool fireHeld, double now) {
  if (!app.game) return;
  GameNet& game = *app.game;

  // 1-2. The weapon in hand, then the listener.
  weaponSounds(app, snd, eye, dt, fireHeld, now);
  g_audio.setListener(eye, yaw);

  // 3. Projectiles: a shot heard when it first appears, flight loops while it flies.
  std::unordered_set<uint32_t> present;
  for (const GameNet::Proj& p : game.projectiles()) {
    present.insert(p.id);
    if (p.kind == combat::Repair || p.kind >= kKinds) continue;
    if (!snd.projSeen.count(p.id) && snd.started) {
      // The player's own shots, predicted or come back from the server, were heard
      // when the firing rule fired them; his own throws are heard here, once, when
      // the predicted grenade appears (the server's is matched to it).
      if (!(GameNet::ownShotId(p.id) && p.kind < combat::kWeaponCount)) {
        if (p.kind == combat::Chaingun) {
          if (now - snd.lastChainRemote >= 0.35) {
            g_audio.play(kFire[p.kind], p.pos, 0.45f, 1.0f, 40.0f);
            snd.lastChainRemote = now;
          }
        } else {
          g_audio.play(kFire[p.kind], p.pos, 0.9f, 1.0f, 40.0f);
        }
      }
    }
    if (p.kind == combat::Disc)
      g_audio.loop(loopKey(LoopOwner::Projectile, p.id), "discloop", p.pos, 0.55f, 1.0f, 22.0f,
                   true);
    else if (p.kind == combat::Plasma)
      g_audio.loop(loopKey(LoopOwner::Projectile, p.id), "thrust", p.pos, 0.25f, 1.4f, 15.0f, true);
  }
  snd.projSeen = std::move(present);

  // 4. Explosions, each once.
  const std::deque<GameNet::Boom>& booms = game.explosions();
  for (const GameNet::Boom& b : booms) {
    if (!snd.boomsDone.insert(b.id).second) continue;
    if (!snd.started || b.kind >= kKinds) continue;
    if (kBlast[b.kind][0]) g_audio.play(kBlast[b.kind], b.pos, 1.0f, 1.0f, 70.0f);
    if (b.kind == combat::Chaingun) g_audio.play(kRicochet[b.id % 3], b.pos, 0.4f, 1.0f, 25.0f);
  }
  if (snd.boomsDone.size() > 256) {
    std::unordered_set<uint32_t> keep;
    for (const GameNet::Boom& b : booms)
      if (snd.boomsDone.count(b.id)) keep.insert(b.id);
    snd.boomsDone = std::move(keep);
  }

  // 5-6. Jets, the player's own and everyone else's.
  const sim::State& st = game.predicted();
  if (st.jetting) g_audio.loop(kLoopJets, jetSound(st.armor), Vec3{}, 0.5f, 1.0f, 25.0f, false);
  for (const GameNet::Remote& r : remotes)
    if (r.st.jetting)
      g_audio.loop(loopKey(LoopOwner::RemoteJets, r.id), jetSound(r.st.armor), r.st.pos, 0.55f,
                   1.0f, 22.0f, true);

  // 7. Wind at speed.
  const float speed = length(st.vel);
  if (speed > 18.0f)
    g_audio.loop(kLoopWind, "wind1", Vec3{}, std::min((speed - 18.0f) / 80.0f, 0.55f),
                 0.9f + speed / 300.0f, 25.0f, false);

  // 8. Ground and air: footsteps by speed, landings by fall speed.
  const bool airborne = !st.grounded && st.ticksSinceContact > 3;
  if (airborne) {
    snd.stepTimer = 0.0f;
    snd.airTime += dt;
    snd.fallSpeed = -st.vel.y;
  } else {
    const float h = std::sqrt(st.vel.x * st.vel.x + st.vel.z * st.vel.z);
    if (h > 2.5f && h < 24.0f && !st.jetting) {
      snd.stepTimer -= dt;
      if (snd.stepTimer <= 0.0f) {
        g_audio.play2d(footstep(st.armor, snd.leftFoot, false), 0.45f, 1.0f);
        snd.leftFoot = !snd.leftFoot;
        snd.stepTimer = std::clamp(2.7f / h, 0.22f, 0.5f);
      }
    } else {
      snd.stepTimer = 0.0f;
    }
    if (snd.airTime > 0.0f) {
      if (snd.airTime > 0.2f && snd.fallSpeed > 5.0f && snd.started) {
        g_audio.play2d(footstep(st.armor, snd.leftFoot, snd.fallSpeed > 12.0f),
                       std::clamp(snd.fallSpeed / 22.0f, 0.35f, 1.0f), 1.0f);
        snd.leftFoot = !snd.leftFoot;
        if (st.landLock != 0 && snd.prevLock == 0) play2d("land_on_ground", 1.0f);
      }
      snd.airTime = 0.0f;
      snd.fallSpeed = 0.0f;
    }
  }
  snd.prevLock = st.landLock;
  snd.grounded = st.grounded;

  // 9. Status cues, armed once the battle has settled.
  const loadout::Gear& gear = game.carry();
  const bool dead = game.health() == 0;
  if (snd.started) {
    if (app.invOpen && !snd.invWas) play2d("inv_activate", 1.0f);
    if (gear.shield && !snd.shield) play2d("shield_on", 1.0f);
    if (gear.kits < snd.kits) play2d("pku_hlth", 1.0f);
    if (dead && !snd.wasDead) play2d("player_death", 1.0f);
    if (st.pod) {
      if (!snd.wasPod) play2d("teleport2", 0.9f);
      g_audio.loop(kLoopRepairOrPod, "heavy_thrust", Vec3{}, 0.6f, 0.75f, 30.0f, false);
    } else if (snd.wasPod) {
      play2d("activatetele", 0.9f);
    }
    const uint32_t req = game.loadoutSeq();
    if (req != 0 && game.loadoutAnswered() && game.loadoutResult() == loadout::Applied &&
        req != snd.loadoutHeard) {
      play2d("inv_use", 1.0f);
      snd.loadoutHeard = req;
    }
  }
  snd.wasDead = dead;
  snd.wasPod = st.pod;

  // 10. Bookkeeping.
  snd.invWas = app.invOpen;
  snd.shield = gear.shield;
  snd.kits = gear.kits;
  snd.teleports = game.teleports();
  if (game.snapshots() > 3) snd.started = true;
}

void remoteDeathSound(const GameNet::Remote& r) {
  g_audio.play("player_death", r.st.pos, 1.0f, 1.0f, 40.0f);
}

void remotePodSound(const GameNet::Remote& r, bool firstFrame) {
  g_audio.loop(loopKey(LoopOwner::RemotePod, r.id), "heavy_thrust", r.st.pos, 0.5f, 0.75f, 45.0f,
               true);
  if (firstFrame) g_audio.play("teleport2", r.st.pos, 0.9f, 1.0f, 60.0f);
}

void remotePodExitSound(const GameNet::Remote& r) {
  g_audio.play("activatetele", r.st.pos, 0.9f, 1.0f, 50.0f);
}

void playerCue(PlayerCue cue, const GameNet::Remote& r, bool firstPodFrame) {
  switch (cue) {
    case PlayerCue::Death:
      remoteDeathSound(r);
      break;
    case PlayerCue::Pod:
      remotePodSound(r, firstPodFrame);
      break;
    case PlayerCue::PodExit:
      remotePodExitSound(r);
      break;
  }
}

void towerSound(world::Faction oldOwner, world::Faction newOwner, world::Faction mine) {
  if (newOwner == mine)
    play2d("capturedtower", 1.0f);
  else if (oldOwner == mine)
    play2d("losttower", 1.0f);
}

std::string voiceClip(const std::string& sender, const std::string& code) {
  return voice::packName(voice::packFor(sender)) + "." + code;
}

void playVoiceLines(std::deque<GameNet::ChatMsg>& chatLog, double now) {
  for (auto it = chatLog.rbegin(); it != chatLog.rend(); ++it) {
    if (now - it->t >= 4.0) break;
    if (it->voice.empty() || it->heard) continue;
    it->heard = true;
    g_audio.play2d(voiceClip(it->name, it->voice), 0.9f, 1.0f);
  }
}

}  // namespace vrel
