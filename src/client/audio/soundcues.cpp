#include "audio/soundcues.h"

#include <algorithm>
#include <cmath>
#include <string_view>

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

// How one cue sounds: its clip, volume and playback speed and, for a cue heard
// where it happens, the distance at which it has fallen to half gain. A row whose
// clip is chosen when it plays (by projectile kind, weapon slot, armour, foot or
// speaker) names none.
struct Cue {
  const char* sound = "";  // clip name; "" where the clip is chosen when it plays
  float volume = 1.0f;
  float pitch = 1.0f;     // playback speed factor
  float refDist = 25.0f;  // m, half gain for a positional cue (the mixer's default)
};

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

// By weapon slot: the own shot (played as the ownShot cue below), the model whose
// "fire" clip times the reload, and the reload cue (slots above 3 have none).
struct WeaponSound {
  const char* fire;
  const char* model;
  Cue reload = {};  // no clip where the slot has no reload sound
};
constexpr WeaponSound kWeaponSounds[combat::kWeaponCount] = {
    {.fire = "rocket2", .model = "disc", .reload = {.sound = "discreload", .volume = 0.6f}},
    {.fire = "grenade", .model = "grenadel", .reload = {.sound = "dryfire1", .volume = 0.3f}},
    {.fire = "mortar_fire",
     .model = "mortargun",
     .reload = {.sound = "mortar_reload", .volume = 0.6f}},
    {.fire = "plasma2", .model = "plasma", .reload = {.sound = "dryfire1", .volume = 0.3f}},
    {.fire = "rifle1", .model = "energygun"},
    {.fire = "machinegun", .model = "chaingun"},
    {.fire = "sniper", .model = "sniper"},
    {.fire = "repair", .model = "repairgun"},
};
// An out-of-range slot reads the first row.
const WeaponSound& weaponSound(unsigned w) {
  return kWeaponSounds[w < unsigned(combat::kWeaponCount) ? w : 0];
}
float fireTime(unsigned w) {
  return combat::kWeapons[w < unsigned(combat::kWeaponCount) ? w : 0].fireTime;
}

// Every cue the game plays, one row each, in this order in kCues.
struct CueTable {
  // The weapon in hand.
  Cue weaponSwitch, chaingunSpinUp, chaingunSpinDown, chaingunFiring, dryFire, repairBeam;
  Cue ownShot, discIdle, mortarIdle;
  // The player's own body and status, bases changing hands, voice lines.
  Cue ownJets, wind, footstep, landing, landingThud;
  Cue inventoryOpen, shieldOn, kitUsed, ownDeath, podBoard, podFlight, podExit, loadoutApplied;
  Cue towerCaptured, towerLost, voiceLine;
  // Others' shots, projectiles, explosions and bodies.
  Cue remoteChaingunShot, remoteShot, discFlight, plasmaFlight, blast, ricochet, remoteJets;
  Cue remoteDeath, remotePodFlight, remotePodBoard, remotePodExit;
};

constexpr CueTable kCues{
    // The weapon in hand, heard by the player alone.
    .weaponSwitch = {.sound = "pku_weap", .volume = 0.6f},
    .chaingunSpinUp = {.sound = "machgun3", .volume = 0.7f},
    .chaingunSpinDown = {.sound = "machgun2", .volume = 0.7f},
    .chaingunFiring = {.sound = "machinegun", .volume = 0.55f},  // a loop
    .dryFire = {.sound = "dryfire1", .volume = 0.6f},
    .repairBeam = {.sound = "repair", .volume = 0.5f},        // a loop
    .ownShot = {.volume = 0.9f},                              // the slot's fire sound
    .discIdle = {.sound = "discloop", .volume = 0.12f},       // a loop
    .mortarIdle = {.sound = "mortar_idle", .volume = 0.18f},  // a loop
    // The player's own body and status, bases changing hands and voice lines,
    // heard by the player alone.
    .ownJets = {.volume = 0.5f},  // a loop; the armour's jet sound
    // A loop at speed: the volume is the loudest, the pitch that at rest.
    .wind = {.sound = "wind1", .volume = 0.55f, .pitch = 0.9f},
    .footstep = {.volume = 0.45f},  // armour, foot and surface name the clip
    .landing = {.volume = 1.0f},    // the loudest; softer by fall speed
    .landingThud = {.sound = "land_on_ground", .volume = 1.0f},
    .inventoryOpen = {.sound = "inv_activate", .volume = 1.0f},
    .shieldOn = {.sound = "shield_on", .volume = 1.0f},
    .kitUsed = {.sound = "pku_hlth", .volume = 1.0f},
    .ownDeath = {.sound = "player_death", .volume = 1.0f},
    .podBoard = {.sound = "teleport2", .volume = 0.9f},
    .podFlight = {.sound = "heavy_thrust", .volume = 0.6f, .pitch = 0.75f, .refDist = 30.0f},
    .podExit = {.sound = "activatetele", .volume = 0.9f},
    .loadoutApplied = {.sound = "inv_use", .volume = 1.0f},
    .towerCaptured = {.sound = "capturedtower", .volume = 1.0f},
    .towerLost = {.sound = "losttower", .volume = 1.0f},
    .voiceLine = {.volume = 0.9f},  // the speaker's pack and the line name the clip
    // Others' shots, projectiles, explosions and bodies, heard where they happen.
    .remoteChaingunShot = {.volume = 0.45f, .refDist = 40.0f},  // the kind's fire sound
    .remoteShot = {.volume = 0.9f, .refDist = 40.0f},           // the kind's fire sound
    .discFlight = {.sound = "discloop", .volume = 0.55f, .refDist = 22.0f},
    .plasmaFlight = {.sound = "thrust", .volume = 0.25f, .pitch = 1.4f, .refDist = 15.0f},
    .blast = {.volume = 1.0f, .refDist = 70.0f},        // the kind's explosion
    .ricochet = {.volume = 0.4f, .refDist = 25.0f},     // one of three
    .remoteJets = {.volume = 0.55f, .refDist = 22.0f},  // the armour's jet sound
    .remoteDeath = {.sound = "player_death", .volume = 1.0f, .refDist = 40.0f},
    .remotePodFlight = {.sound = "heavy_thrust", .volume = 0.5f, .pitch = 0.75f, .refDist = 45.0f},
    .remotePodBoard = {.sound = "teleport2", .volume = 0.9f, .refDist = 60.0f},
    .remotePodExit = {.sound = "activatetele", .volume = 0.9f, .refDist = 50.0f},
};

// How the wind and landings scale with speed.
constexpr float kWindSpeed = 18.0f;        // m/s, no wind below
constexpr float kLandingFullFall = 22.0f;  // m/s of fall heard at the landing's full volume
constexpr float kLandingSoftest = 0.35f;   // volume of the softest landing heard

// The clip a cue plays: the one named when it plays, or the row's own. The mixer
// plays nothing for an empty name, as for any name it has no clip of.
std::string clipOf(const Cue& c, std::string_view sound) {
  return std::string(sound.empty() ? std::string_view(c.sound) : sound);
}
// Plays a cue once, heard by the player alone.
void playCue(const Cue& c, std::string_view sound = {}) {
  g_audio.play2d(clipOf(c, sound), c.volume, c.pitch);
}
// Plays a cue once where it happens.
void playCueAt(const Cue& c, Vec3 at, std::string_view sound = {}) {
  g_audio.play(clipOf(c, sound), at, c.volume, c.pitch, c.refDist);
}
// Starts or refreshes the loop under key, heard by the player alone.
void loopCue(uint32_t key, const Cue& c, std::string_view sound = {}) {
  g_audio.loop(key, clipOf(c, sound), Vec3{}, c.volume, c.pitch, c.refDist, false);
}
// Starts or refreshes the loop under key, heard where it is.
void loopCueAt(uint32_t key, const Cue& c, Vec3 at, std::string_view sound = {}) {
  g_audio.loop(key, clipOf(c, sound), at, c.volume, c.pitch, c.refDist, true);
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
    if (snd.weapon >= 0 && snd.started) playCue(kCues.weaponSwitch);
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
    if (windUp > 0.0f && !(snd.chainSpin > 0.0f)) playCue(kCues.chaingunSpinUp);
    if (!(windUp > 0.0f) && snd.chainSpin > 0.3f) playCue(kCues.chaingunSpinDown);
    snd.chainSpin = std::clamp(windUp / spinUp, 0.0f, 1.0f);
    snd.chainFiring = spunUp && ammo > 0;
    if (snd.chainFiring)
      loopCue(kLoopChaingun, kCues.chaingunFiring);
    else if (fireHeld && !snd.fireHeldBefore && ammo == 0)
      playCue(kCues.dryFire);
  } else {
    // 3. Every other weapon: one sound per shot the rule fired.
    snd.chainFiring = false;
    snd.chainSpin = 0.0f;
    if (w == combat::Repair) {
      if (fireHeld && ammo > 0) {
        loopCue(kLoopRepairOrPod, kCues.repairBeam);
        if (snd.nextFire <= now) {
          snd.fireStart = now;
          snd.nextFire = now + fireTime(w);
        }
      }
    } else if (newShots > 0) {
      for (uint32_t i = 0; i < newShots; ++i) playCue(kCues.ownShot, weaponSound(w).fire);
      snd.fireStart = now;
      if (w <= combat::Plasma) {
        snd.reloadPending = true;
        snd.reloadAt = snd.reloadStart = now + clipLength(weaponSound(w).model, "fire", 0.4);
      }
    } else if (fireHeld && !snd.fireHeldBefore && ammo == 0) {
      playCue(kCues.dryFire);
    }
  }

  // 4. A reload (or draw) sound that has come due (only the first four slots set
  // one due, and switching drops it).
  if (snd.reloadPending && snd.reloadAt <= now) {
    snd.reloadPending = false;
    playCue(weaponSound(w).reload);
  }

  // 5. Idle hums of the weapon in hand.
  if (w == combat::Disc)
    loopCue(kLoopDiscIdle, kCues.discIdle);
  else if (w == combat::Mortar)
    loopCue(kLoopMortarIdle, kCues.mortarIdle);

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
            playCueAt(kCues.remoteChaingunShot, p.pos, kFire[p.kind]);
            snd.lastChainRemote = now;
          }
        } else {
          playCueAt(kCues.remoteShot, p.pos, kFire[p.kind]);
        }
      }
    }
    if (p.kind == combat::Disc)
      loopCueAt(loopKey(LoopOwner::Projectile, p.id), kCues.discFlight, p.pos);
    else if (p.kind == combat::Plasma)
      loopCueAt(loopKey(LoopOwner::Projectile, p.id), kCues.plasmaFlight, p.pos);
  }
  snd.projSeen = std::move(present);

  // 4. Explosions, each once.
  const std::deque<GameNet::Boom>& booms = game.explosions();
  for (const GameNet::Boom& b : booms) {
    if (!snd.boomsDone.insert(b.id).second) continue;
    if (!snd.started || b.kind >= kKinds) continue;
    playCueAt(kCues.blast, b.pos, kBlast[b.kind]);
    if (b.kind == combat::Chaingun) playCueAt(kCues.ricochet, b.pos, kRicochet[b.id % 3]);
  }
  if (snd.boomsDone.size() > 256) {
    std::unordered_set<uint32_t> keep;
    for (const GameNet::Boom& b : booms)
      if (snd.boomsDone.count(b.id)) keep.insert(b.id);
    snd.boomsDone = std::move(keep);
  }

  // 5-6. Jets, the player's own and everyone else's.
  const sim::State& st = game.predicted();
  if (st.jetting) loopCue(kLoopJets, kCues.ownJets, jetSound(st.armor));
  for (const GameNet::Remote& r : remotes)
    if (r.st.jetting)
      loopCueAt(loopKey(LoopOwner::RemoteJets, r.id), kCues.remoteJets, r.st.pos,
                jetSound(r.st.armor));

  // 7. Wind at speed.
  const float speed = length(st.vel);
  if (speed > kWindSpeed) {
    Cue wind = kCues.wind;
    wind.volume = std::min((speed - kWindSpeed) / 80.0f, kCues.wind.volume);
    wind.pitch = kCues.wind.pitch + speed / 300.0f;
    loopCue(kLoopWind, wind);
  }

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
        playCue(kCues.footstep, footstep(st.armor, snd.leftFoot, false));
        snd.leftFoot = !snd.leftFoot;
        snd.stepTimer = std::clamp(2.7f / h, 0.22f, 0.5f);
      }
    } else {
      snd.stepTimer = 0.0f;
    }
    if (snd.airTime > 0.0f) {
      if (snd.airTime > 0.2f && snd.fallSpeed > 5.0f && snd.started) {
        Cue landing = kCues.landing;
        landing.volume =
            std::clamp(snd.fallSpeed / kLandingFullFall, kLandingSoftest, kCues.landing.volume);
        playCue(landing, footstep(st.armor, snd.leftFoot, snd.fallSpeed > 12.0f));
        snd.leftFoot = !snd.leftFoot;
        if (st.landLock != 0 && snd.prevLock == 0) playCue(kCues.landingThud);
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
    if (app.invOpen && !snd.invWas) playCue(kCues.inventoryOpen);
    if (gear.shield && !snd.shield) playCue(kCues.shieldOn);
    if (gear.kits < snd.kits) playCue(kCues.kitUsed);
    if (dead && !snd.wasDead) playCue(kCues.ownDeath);
    if (st.pod) {
      if (!snd.wasPod) playCue(kCues.podBoard);
      loopCue(kLoopRepairOrPod, kCues.podFlight);
    } else if (snd.wasPod) {
      playCue(kCues.podExit);
    }
    const uint32_t req = game.loadoutSeq();
    if (req != 0 && game.loadoutAnswered() && game.loadoutResult() == loadout::Applied &&
        req != snd.loadoutHeard) {
      playCue(kCues.loadoutApplied);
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
  playCueAt(kCues.remoteDeath, r.st.pos);
}

void remotePodSound(const GameNet::Remote& r, bool firstFrame) {
  loopCueAt(loopKey(LoopOwner::RemotePod, r.id), kCues.remotePodFlight, r.st.pos);
  if (firstFrame) playCueAt(kCues.remotePodBoard, r.st.pos);
}

void remotePodExitSound(const GameNet::Remote& r) {
  playCueAt(kCues.remotePodExit, r.st.pos);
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
    playCue(kCues.towerCaptured);
  else if (oldOwner == mine)
    playCue(kCues.towerLost);
}

std::string voiceClip(const std::string& sender, const std::string& code) {
  return voice::packName(voice::packFor(sender)) + "." + code;
}

void playVoiceLines(std::deque<GameNet::ChatMsg>& chatLog, double now) {
  for (auto it = chatLog.rbegin(); it != chatLog.rend(); ++it) {
    if (now - it->t >= 4.0) break;
    if (it->voice.empty() || it->heard) continue;
    it->heard = true;
    playCue(kCues.voiceLine, voiceClip(it->name, it->voice));
  }
}

}  // namespace vrel
