// Sound cues synthesised from noise and oscillators: shots, explosions by size,
// ricochets, weapon handling, jets and wind as seamless noise loops, footsteps per
// armour and surface, station and pod cues.
#include <cmath>
#include <functional>

#include "catalog.h"
#include "content.h"
#include "ogg.h"

namespace vrel::assets {
namespace {

constexpr int kRate = 22050;
constexpr float kTwoPi = 6.2831853f;

// A small deterministic noise source (xorshift32), one per clip.
struct Noise {
  uint32_t s;
  // Xorshift stays at zero forever, so a zero seed is replaced by 1.
  explicit Noise(uint32_t seed) : s(seed ? seed : 1) {}
  float next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // The low 24 bits divided by 2^23, minus 1, give a value in [-1, 1).
    return static_cast<float>(s & 0xFFFFFF) / 8388608.0f - 1.0f;
  }
};

using Pcm = std::vector<float>;

size_t frames(float seconds) {
  // Truncates toward zero: 0.4 s gives 8820 frames.
  return static_cast<size_t>(seconds * kRate);
}

// One-pole low-pass with a cut-off (Hz) that may change along the clip.
struct LowPass {
  float y = 0;
  float step(float x, float cutoff) {
    // The coefficient is recomputed every sample so the cut-off can vary. A higher cut-off moves a
    // toward 1 and lets more through.
    float a = 1 - std::exp(-kTwoPi * cutoff / kRate);
    y += (x - y) * a;
    return y;
  }
};

// Filtered noise with an exponential decay: the body of shots and explosions.
Pcm noiseBurst(float seconds, float attack, float decay, float cutHi, float cutLo, uint32_t seed) {
  Pcm p(frames(seconds));
  Noise n(seed);
  LowPass lp, lp2;
  for (size_t i = 0; i < p.size(); ++i) {
    float t = static_cast<float>(i) / kRate;
    // Rises linearly over attack, then decays exponentially from attack on. attack and decay must
    // be positive.
    float env =
        (t < attack ? t / attack : 1) * std::exp(-(t - attack > 0 ? t - attack : 0) / decay);
    float u = t / seconds;
    // The cut-off slides linearly from cutHi to cutLo, darkening the burst over time. Two poles in
    // series give a steeper roll-off.
    float cut = cutHi + (cutLo - cutHi) * u;
    p[i] = lp2.step(lp.step(n.next(), cut), cut) * env * 1.6f;
  }
  return p;
}

// A pitched sweep (sine, or square-ish when `grit` > 0) with an exponential decay.
Pcm sweep(float seconds, float f0, float f1, float decay, float grit) {
  Pcm p(frames(seconds));
  float phase = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    float t = static_cast<float>(i) / kRate, u = t / seconds;
    // An exponential glide: from 100 to 400 Hz, the frequency at mid-clip is 200 Hz. f0 must be
    // nonzero.
    float f = f0 * std::pow(f1 / f0, u);
    phase += kTwoPi * f / kRate;
    // Keeping phase small preserves float precision in sin over long clips.
    if (phase > kTwoPi) phase -= kTwoPi;
    float s = std::sin(phase);
    // tanh soft-clips the overdriven sine; grit 0.5 multiplies it by 4.
    if (grit > 0) s = std::tanh(s * (1 + grit * 6));
    // A 4 ms fade-in avoids a click at the onset.
    float env = std::exp(-t / decay) * (t < 0.004f ? t / 0.004f : 1);
    p[i] = s * env;
  }
  return p;
}

void addInto(Pcm& a, const Pcm& b, float gain, float delay = 0) {
  size_t off = frames(delay);
  // Grows a with zeros to fit b after the delay, so mixes can start from an empty Pcm, as clicks
  // and chime do.
  if (a.size() < b.size() + off) a.resize(b.size() + off, 0);
  for (size_t i = 0; i < b.size(); ++i) a[i + off] += b[i] * gain;
}

void normalise(Pcm& p, float peak) {
  float m = 0;
  for (float s : p) m = std::max(m, std::fabs(s));
  // Near-silent clips are left as they are rather than divided by almost zero.
  if (m > 1e-6f)
    for (float& s : p) s *= peak / m;
}

// A seamless loop of `seconds`: the clip's tail is cross-faded into its head.
Pcm makeLoop(float seconds, const std::function<Pcm(float)>& gen) {
  const size_t len = frames(seconds), fade = frames(0.12f);
  // Generates 0.13 s beyond the loop so raw[len + i] exists through the whole 0.12 s fade.
  Pcm raw = gen(seconds + 0.13f);
  Pcm p(len);
  for (size_t i = 0; i < len; ++i) {
    float s = raw[i];
    if (i < fade) {
      float t = static_cast<float>(i) / fade;
      // At i = 0 the output equals raw[len], the sample that naturally follows raw[len - 1]. The
      // wrap from the end back to the start therefore continues the signal.
      s = raw[i] * t + raw[len + i] * (1 - t);
    }
    p[i] = s;
  }
  return p;
}

Pcm explosion(float size, float bright, uint32_t seed) {
  // size lengthens the clip and its decay and lowers the thump's start pitch. bright raises the
  // starting cut-off, so bright 0.6 starts at 4600 Hz.
  Pcm p = noiseBurst(0.6f + size, 0.004f, 0.12f + 0.25f * size, 2500 + 3500 * bright, 180, seed);
  addInto(p, sweep(0.5f + 0.6f * size, 90 - 30 * size, 32, 0.12f + 0.2f * size, 0.4f), 0.9f);
  normalise(p, 0.9f);
  return p;
}

Pcm shot(float seconds, float f0, float f1, float grit, float noise, uint32_t seed) {
  // The tone decays over 35% of the clip, and the noise layer is shorter still.
  Pcm p = sweep(seconds, f0, f1, seconds * 0.35f, grit);
  addInto(p, noiseBurst(seconds * 0.6f, 0.002f, seconds * 0.12f, 6000, 1200, seed), noise);
  normalise(p, 0.85f);
  return p;
}

Pcm click(float seconds, float f, uint32_t seed) {
  Pcm p = noiseBurst(seconds, 0.001f, 0.012f, 7000, 3000, seed);
  addInto(p, sweep(seconds, f, f * 0.8f, 0.02f, 0.5f), 0.5f);
  return p;
}

Pcm clicks(std::initializer_list<float> at, float f, uint32_t seed) {
  Pcm p;
  uint32_t k = 0;
  // Each click gets its own seed so repeats differ. t is its start time in seconds.
  for (float t : at) addInto(p, click(0.08f, f, seed + k++), 0.8f, t);
  normalise(p, 0.7f);
  return p;
}

Pcm hum(float seconds, float f, float wobble, float noiseMix, uint32_t seed) {
  // Whole periods per loop keep the tone continuous across the loop point.
  float cycles = std::round(f * seconds);
  // fr is the nearest frequency with whole cycles in the clip: 441.3 Hz over 0.5 s rounds to 221
  // cycles, or 442 Hz.
  float fr = cycles / seconds;
  Pcm p(frames(seconds));
  Noise n(seed);
  LowPass lp;
  for (size_t i = 0; i < p.size(); ++i) {
    float t = static_cast<float>(i) / kRate;
    // The wobble completes two periods per clip, so it also meets itself at the loop point.
    float w = 1 + wobble * std::sin(kTwoPi * t / seconds * 2);
    p[i] = (std::sin(kTwoPi * fr * t) * 0.6f + std::sin(kTwoPi * 2 * fr * t) * 0.25f) * w +
           lp.step(n.next(), 1500) * noiseMix;
  }
  normalise(p, 0.6f);
  return p;
}

Pcm jet(float seconds, float cutoff, float rumble, uint32_t seed) {
  // Captures the parameters by value and reseeds Noise inside, so each call of the generator
  // yields the same samples.
  return makeLoop(seconds, [=](float len) {
    Pcm p(frames(len));
    Noise n(seed);
    LowPass a, b, c;
    for (size_t i = 0; i < p.size(); ++i) {
      float t = static_cast<float>(i) / kRate;
      float flutter = 1 + 0.15f * std::sin(kTwoPi * 7.3f * t) + 0.1f * std::sin(kTwoPi * 3.1f * t);
      float x = n.next();
      // Combines a two-pole filter at the cut-off with a 120 Hz rumble taken from the same noise
      // sample.
      p[i] = (b.step(a.step(x, cutoff), cutoff) * 1.8f + c.step(x, 120) * rumble) * flutter;
    }
    normalise(p, 0.7f);
    return p;
  });
}

Pcm wind(float seconds, uint32_t seed) {
  return makeLoop(seconds, [=](float len) {
    Pcm p(frames(len));
    Noise n(seed);
    LowPass lo, hi;
    for (size_t i = 0; i < p.size(); ++i) {
      float t = static_cast<float>(i) / kRate;
      // The product of the two sines keeps gust within [0.2, 1.0], so cut stays between 580 and
      // 900 Hz.
      float gust = 0.6f + 0.4f * std::sin(kTwoPi * 0.37f * t) * std::sin(kTwoPi * 0.23f * t + 1);
      float cut = 500 + 400 * gust;
      float x = n.next();
      // The difference of two low-passes leaves roughly the band between 150 Hz and cut.
      p[i] = (lo.step(x, cut) - hi.step(x, 150)) * gust * 2;
    }
    normalise(p, 0.6f);
    return p;
  });
}

Pcm footstep(int armour, bool right, bool hard, uint32_t seed) {
  // armour 0, 1 or 2 gives weight 1, 1.35 or 1.7. At 2 the thump sweeps from about 64.7 Hz to 35.3
  // Hz.
  float weight = 1 + 0.35f * static_cast<float>(armour);
  Pcm p = noiseBurst(0.16f + 0.04f * armour, 0.002f, hard ? 0.03f : 0.045f, hard ? 5000 : 1800,
                     hard ? 900 : 400, seed + (right ? 17 : 0));
  addInto(p, sweep(0.12f, 110 / weight, 60 / weight, 0.04f, 0.2f), hard ? 0.7f : 0.5f);
  // The click pitch drops 300 Hz per armour step and starts 10 ms after the step.
  if (hard) addInto(p, click(0.06f, 2400 - 300 * armour, seed + 5), 0.35f, 0.01f);
  normalise(p, hard ? 0.85f : 0.6f);
  return p;
}

Pcm chime(std::initializer_list<float> notes, float step, float decay) {
  Pcm p;
  float at = 0;
  for (float f : notes) {
    // Each note rings for three decay times and starts step seconds after the previous one.
    addInto(p, sweep(decay * 3, f, f, decay, 0), 0.6f, at);
    at += step;
  }
  normalise(p, 0.7f);
  return p;
}

Pcm machinegunLoop() {
  // Eight rounds in 0.4 s, each a sharp crack; loops while the chaingun fires.
  Pcm p(frames(0.4f));
  for (int i = 0; i < 8; ++i) {
    // Seeds 300 to 307 make each round slightly different.
    Pcm s = shot(0.05f, 900, 300, 0.8f, 1.2f, 300u + static_cast<uint32_t>(i));
    addInto(p, s, 0.8f, 0.05f * static_cast<float>(i));
  }
  // Trims anything addInto extended past 0.4 s, so the loop length is fixed.
  p.resize(frames(0.4f));
  normalise(p, 0.8f);
  return p;
}

struct Cue {
  std::string name;
  std::function<Pcm()> make;
};

// Fixed seeds give every cue the same samples on every run. Each name becomes the file name and
// the stream serial.
std::vector<Cue> cues() {
  std::vector<Cue> c = {
      {"rocket2",
       [] {
         Pcm p = noiseBurst(0.7f, 0.01f, 0.25f, 3000, 500, 1);
         addInto(p, sweep(0.4f, 160, 60, 0.1f, 0.5f), 0.8f);
         normalise(p, 0.85f);
         return p;
       }},
      {"grenade", [] { return shot(0.3f, 220, 90, 0.3f, 0.6f, 2); }},
      {"mortar_fire",
       [] {
         Pcm p = shot(0.7f, 110, 40, 0.5f, 0.5f, 3);
         addInto(p, noiseBurst(0.5f, 0.01f, 0.2f, 1200, 200, 33), 0.6f);
         normalise(p, 0.9f);
         return p;
       }},
      {"plasma2", [] { return shot(0.45f, 900, 160, 0.9f, 0.3f, 4); }},
      {"rifle1", [] { return shot(0.3f, 1600, 380, 1.0f, 0.2f, 5); }},
      {"machinegun", [] { return machinegunLoop(); }},
      {"sniper",
       [] {
         Pcm p = shot(0.9f, 2600, 700, 0.4f, 0.8f, 6);
         addInto(p, sweep(0.9f, 1200, 1180, 0.35f, 0), 0.3f, 0.02f);
         normalise(p, 0.9f);
         return p;
       }},
      {"repair", [] { return hum(0.5f, 440, 0.2f, 0.05f, 7); }},
      {"throwitem",
       [] {
         Pcm p = noiseBurst(0.3f, 0.05f, 0.08f, 2500, 800, 8);
         normalise(p, 0.5f);
         return p;
       }},
      {"turretfire1", [] { return shot(0.35f, 1200, 250, 0.8f, 0.3f, 9); }},
      {"rockexp", [] { return explosion(0.6f, 0.6f, 10); }},
      {"bxplo2", [] { return explosion(0.4f, 0.8f, 11); }},
      {"bxplo3", [] { return explosion(0.5f, 0.7f, 12); }},
      {"shockexp",
       [] {
         Pcm p = explosion(0.8f, 0.3f, 13);
         addInto(p, sweep(1.0f, 300, 120, 0.3f, 0.2f), 0.4f);
         normalise(p, 0.9f);
         return p;
       }},
      {"explo4",
       [] {
         Pcm p = explosion(0.5f, 0.5f, 14);
         addInto(p, sweep(0.8f, 700, 90, 0.25f, 0.9f), 0.5f);
         normalise(p, 0.9f);
         return p;
       }},
      {"energyexp",
       [] {
         Pcm p = explosion(0.2f, 1.0f, 15);
         addInto(p, sweep(0.6f, 1800, 200, 0.15f, 0.9f), 0.6f);
         normalise(p, 0.85f);
         return p;
       }},
      {"ricoche1",
       [] {
         Pcm p = sweep(0.35f, 3200, 1600, 0.12f, 0);
         addInto(p, click(0.05f, 3000, 16), 0.6f);
         normalise(p, 0.6f);
         return p;
       }},
      {"ricoche2",
       [] {
         Pcm p = sweep(0.4f, 2600, 1100, 0.14f, 0);
         addInto(p, click(0.05f, 2600, 17), 0.6f);
         normalise(p, 0.6f);
         return p;
       }},
      {"ricoche3",
       [] {
         Pcm p = sweep(0.3f, 3800, 2200, 0.1f, 0);
         addInto(p, click(0.05f, 3400, 18), 0.6f);
         normalise(p, 0.6f);
         return p;
       }},
      {"discreload",
       [] {
         return clicks({0.0f, 0.18f, 0.3f}, 1400, 19);
       }},
      {"dryfire1", [] { return clicks({0.0f}, 2200, 20); }},
      {"mortar_reload",
       [] {
         return clicks({0.0f, 0.25f}, 600, 21);
       }},
      {"machgun2",
       [] {
         Pcm p = sweep(1.0f, 180, 40, 0.5f, 0.6f);
         normalise(p, 0.6f);
         return p;
       }},
      {"machgun3",
       [] {
         Pcm p = sweep(0.5f, 40, 180, 1.0f, 0.6f);
         normalise(p, 0.6f);
         return p;
       }},
      {"pku_weap",
       [] {
         return clicks({0.0f, 0.09f}, 1800, 22);
       }},
      {"discloop", [] { return hum(1.0f, 110, 0.3f, 0.1f, 23); }},
      {"mortar_idle", [] { return hum(1.0f, 55, 0.4f, 0.15f, 24); }},
      {"thrust", [] { return jet(1.0f, 1400, 0.3f, 25); }},
      {"heavy_thrust", [] { return jet(1.0f, 700, 0.6f, 26); }},
      {"wind1", [] { return wind(2.0f, 27); }},
      {"land_on_ground",
       [] {
         Pcm p = noiseBurst(0.4f, 0.002f, 0.08f, 900, 150, 28);
         addInto(p, sweep(0.3f, 90, 40, 0.1f, 0.3f), 0.8f);
         normalise(p, 0.9f);
         return p;
       }},
      {"inv_activate",
       [] {
         return chime({660, 880}, 0.08f, 0.06f);
       }},
      {"inv_use",
       [] {
         return chime({523, 659, 784}, 0.07f, 0.1f);
       }},
      {"shield_on",
       [] {
         Pcm p = sweep(0.6f, 200, 1400, 0.4f, 0.3f);
         normalise(p, 0.6f);
         return p;
       }},
      {"pku_hlth",
       [] {
         return chime({440, 660}, 0.1f, 0.08f);
       }},
      {"player_death",
       [] {
         Pcm p = sweep(0.7f, 180, 70, 0.3f, 0.7f);
         addInto(p, noiseBurst(0.4f, 0.01f, 0.1f, 1500, 300, 29), 0.4f);
         normalise(p, 0.8f);
         return p;
       }},
      {"teleport2",
       [] {
         Pcm p = sweep(1.0f, 200, 2400, 0.5f, 0.2f);
         addInto(p, noiseBurst(1.0f, 0.3f, 0.3f, 6000, 3000, 30), 0.3f);
         normalise(p, 0.7f);
         return p;
       }},
      {"activatetele",
       [] {
         Pcm p = sweep(0.8f, 2000, 150, 0.3f, 0.2f);
         addInto(p, noiseBurst(0.6f, 0.01f, 0.2f, 5000, 800, 31), 0.4f);
         normalise(p, 0.7f);
         return p;
       }},
  };
  const char* armour[3] = {"l", "m", "h"};
  for (int a = 0; a < 3; ++a)
    for (int side = 0; side < 2; ++side)
      for (int hard = 0; hard < 2; ++hard) {
        c.push_back(
            {std::string(armour[a]) + "foot" + (side ? "r" : "l") + (hard ? "hard" : "soft"),
             [a, side, hard] {
               // Seed 40 + a*4 + side*2 + hard gives each of the twelve footsteps its own seed
               // from 40 to 51. For example, "mfootrhard" gets 47.
               return footstep(a, side != 0, hard != 0,
                               40u + static_cast<uint32_t>(a * 4 + side * 2 + hard));
             }});
      }
  return c;
}

}  // namespace

void makeSounds(Output& out, int threads) {
  std::vector<Cue> list = cues();
  std::vector<std::string> bytes(list.size());
  // Each job writes only bytes[i]. list and bytes stay alive because runParallel joins before
  // returning.
  runParallel(list.size(), threads, [&](size_t i) {
    bytes[i] = encodeOgg(list[i].make(), kRate, serialFor(list[i].name));
  });
  // Files are added afterwards in list order on this thread, so the output order does not depend
  // on thread timing.
  for (size_t i = 0; i < list.size(); ++i)
    out.add("sounds/" + list[i].name + ".ogg", std::move(bytes[i]));
}

}  // namespace vrel::assets
