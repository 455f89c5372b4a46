/*
 * Tests the envelope node sample by sample through EnvelopeRig, which owns a harness, a voice made
 * current for the envelope, and one source node for each of the five inputs (attack, decay,
 * sustain, release, gain). Each step writes the voice's trigger and gate, steps the envelope once,
 * and reads the stage code and level from its first two slots together with its output and aux.
 * The stage codes are checked in the order Attack, Decay, Sustain, Release. Levels are checked bit
 * for bit against values computed inside FpGuard scopes. Liveness is read from aux, and a few
 * tests drive the two lanes apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsp/math_kernels.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "voices/voice.h"

namespace exm {
namespace {

using test::bits;
using test::FpGuard;
using test::NodeHarness;

// The values the stage field holds in each stage; tests compare field 0's lanes against them.
constexpr double kIdle = 0.0, kAttack = 0.5, kDecay = 1.0, kSustain = 2.0, kRelease = 10.0;
// Flags word that switches decay and release to the exponential curve; 0 keeps them linear.
constexpr uint16_t kExponential = 0x40;
// 2^-16: decays and releases end once the level is at or below this, while an attack stays alive
// under it.
constexpr double kSilence = 0x1p-16;

// Stage codes and levels are the envelope's first two fields.
struct Observed {
  // state and level are slots 0 and 1; out is level times the gain input; aux is non-zero while
  // the envelope keeps its voice alive.
  StereoValue state, level, out, aux;
};

// An envelope driven by a voice of its own: the test sets the voice's trigger and
// gate and the time controls' values, then steps one sample at a time.
class EnvelopeRig {
 public:
  // Members are built in declaration order, so h_ exists before the sources and env_ comes last;
  // the inputs go in the order attack, decay, sustain, release, gain, which makes sustain input 2.
  explicit EnvelopeRig(uint16_t flags = 0, double attack = 0, double decay = 0,
                       double sustain = 0.5, double release = 0)
      : attack_(h_.source(attack)),
        decay_(h_.source(decay)),
        sustain_(h_.source(sustain)),
        release_(h_.source(release)),
        gain_(h_.source(1.0)),
        env_(h_.make(op::kEnvelope, {attack_, decay_, sustain_, release_, gain_}, {flags})) {
    // The envelope takes its trigger and gate from this voice; it lives in the rig, so the pointer
    // stays valid while the rig does.
    set_current_voice(&voice_);
  }

  // Tests overwrite these sources' out directly to change a control mid-run or to split the lanes.
  Node* sustain() { return sustain_; }
  Node* decay() { return decay_; }
  Node* gain() { return gain_; }

  // One sample with the voice's trigger and gate (both lanes).
  Observed step(double trigger, double gate) {
    voice_.trigger = StereoValue::both(trigger);
    voice_.gate = StereoValue::both(gate);
    h_.step(env_);
    const StereoValue* fields = env_->slots;
    return {fields[0], fields[1], env_->out, env_->aux};
  }
  // The usual voice: a trigger on the first sample, the key down for `held` samples.
  Observed sample(int n, int held) { return step(n == 0 ? 1.0 : 0.0, n < held ? 1.0 : 0.0); }

 private:
  NodeHarness h_;
  Voice voice_;
  Node *attack_, *decay_, *sustain_, *release_, *gain_, *env_;
};

// Any set bit in aux, in either lane, counts as alive.
bool alive(const Observed& o) { return !all_bits_zero(o.aux); }

// With attack 0 the trigger sample jumps to Decay at 1.0, decay 0 reaches sustain 0.5 on the next
// sample, and the key going up at sample 3 (held = 3) drops straight to 0 and ends the voice.
TEST(Envelope, ZeroTimesGiveFullLevelThenSustainThenSilence) {
  struct Expect {
    double state, level;
    bool alive;
  };
  const Expect linear[] = {
      {kDecay, 1.0, true}, {kSustain, 0.5, true}, {kSustain, 0.5, true}, {kRelease, 0.0, false}};
  EnvelopeRig rig;
  for (int n = 0; n < 4; ++n) {
    const Observed o = rig.sample(n, 3);
    EXPECT_EQ(o.state.left(), linear[n].state) << "sample " << n;
    EXPECT_EQ(o.level.left(), linear[n].level) << "sample " << n;
    EXPECT_EQ(o.out.left(), linear[n].level) << "gain 1.0, sample " << n;
    EXPECT_EQ(alive(o), linear[n].alive) << "sample " << n;
  }
}

TEST(Envelope, AttackRisesByItsRateAndTurnsToDecayExactlyAtOne) {
  // 0.25 cubed times 418381.75, plus one: the attack's length in samples.
  double rate;
  {
    FpGuard guard;
    // 1 / 6538.21484375 is the per-sample attack step for attack 0.25, computed as the test
    // expects it to the bit.
    rate = (StereoValue::both(1.0) / StereoValue::both(6538.21484375)).left();
  }
  EnvelopeRig rig(0, 0.25, 0.0, 0.5);
  std::vector<Observed> seen;
  for (int n = 0; n < 7000; ++n) seen.push_back(rig.sample(n, 7000));
  EXPECT_EQ(bits(seen[0].level.left()), bits(rate)) << "the attack advances in its first sample";
  int decay_at = -1;
  for (int n = 0; n < 7000 && decay_at < 0; ++n)
    if (seen[n].state.left() == kDecay) decay_at = n;
  // At about 1.5e-4 per sample the level reaches 1.0 after roughly 6538 samples, so the turn must
  // land in this window.
  ASSERT_GT(decay_at, 6500);
  EXPECT_LT(decay_at, 6541);
  EXPECT_EQ(seen[decay_at].level.left(), 1.0);
  EXPECT_LT(seen[decay_at - 1].level.left(), 1.0);
  EXPECT_EQ(seen[decay_at - 1].state.left(), kAttack);
  EXPECT_EQ(seen[decay_at + 1].state.left(), kSustain) << "decay time 0";
}

TEST(Envelope, AttackKeepsTheVoiceAliveWhileItsLevelIsBelowTheThreshold) {
  // Attack 1.0 climbs by about 2.4e-6 per sample: below 2^-16 for six samples.
  EnvelopeRig rig(0, 1.0);
  for (int n = 0; n < 8; ++n) {
    const Observed o = rig.sample(n, 100);
    EXPECT_EQ(o.state.left(), kAttack) << "sample " << n;
    // In Attack the voice stays alive even below kSilence, because the level is still rising.
    EXPECT_TRUE(alive(o)) << "sample " << n;
    if (n == 0) {
      EXPECT_LT(o.level.left(), kSilence);
    }
  }
}

// Decay starts at 1.0, so a sustain target of 1.0 or more is already reached. Sample 2 then holds
// the level at sustain, even 1.5.
TEST(Envelope, SustainAtOrAboveOneEndsTheDecayOnItsFirstSample) {
  for (uint16_t flags : {uint16_t{0}, kExponential}) {
    for (double sustain : {1.0, 1.5}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << ", sustain " << sustain);
      EnvelopeRig rig(flags, 0.0, 0.7, sustain);
      EXPECT_EQ(rig.sample(0, 10).state.left(), kDecay);
      EXPECT_EQ(rig.sample(1, 10).state.left(), kSustain);
      EXPECT_EQ(rig.sample(2, 10).level.left(), sustain);
    }
  }
}

// With sustain 0 the decay itself runs down to the threshold. The stage stays Sustain, but the
// voice ends.
TEST(Envelope, SustainZeroEndsTheEnvelopeWhileTheKeyIsDown) {
  for (uint16_t flags : {uint16_t{0}, kExponential}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    // Decay 0.1: about 419 samples.
    EnvelopeRig rig(flags, 0.0, 0.1, 0.0);
    int ended = -1;
    Observed last;
    for (int n = 0; n < 20000 && ended < 0; ++n) {
      last = rig.sample(n, 1 << 30);
      if (!alive(last)) ended = n;
    }
    // Linear: 0.1 cubed times 418381.75 plus one is about 419.4 samples to fall from 1.0 to 0.
    // Exponential: 16 octaves at 10 octaves per 419.4 samples takes about 671.
    ASSERT_GT(ended, 0);
    EXPECT_EQ(last.state.left(), kSustain);
    EXPECT_LE(last.level.left(), kSilence);
    if (flags == 0) {
      EXPECT_GE(ended, 419);
      EXPECT_LE(ended, 421);
    }
  }
}

// The first levels of a decay from 1.0 towards sustain 0.3 (decay 0.2) and of the
// release that follows (release 0.3), in both modes, to the bit.
TEST(Envelope, DecayAndReleaseLevelsFollowTheirRatesExactly) {
  // rate is the per-sample fraction of a stage for time x; factor is the exponential mode's
  // per-sample multiplier, 2^(-10 × rate), so the curve falls ten octaves over the stage's length.
  auto rate = [](double x) { return 1.0 / ((x * x * x) * 418381.75 + 1.0); };
  auto factor = [](double r) { return fast_exp2(StereoValue::both(r * -10.0)).left(); };
  const double s = 0.3;
  std::vector<double> linear{1.0}, exponential{1.0};
  {
    FpGuard guard;
    const double decay_rate = rate(0.2), release_rate = rate(0.3);
    const double decay_step = (1.0 - s) * decay_rate, decay_factor = factor(decay_rate);
    double progress = 1.0;
    // Samples 0 to 3 have the key down (held = 4), and sample 0 is already at 1.0 since attack is
    // 0. So samples 1 to 3 decay and samples 4 and 5 release.
    for (int n = 1; n <= 3; ++n) {
      linear.push_back(std::max(linear.back() - decay_step, s));
      progress = decay_factor * progress;
      // Exponential decay shrinks the distance above sustain, not the level itself.
      exponential.push_back((1.0 - s) * progress + s);
    }
    // The release step comes from the level at the moment of release.
    const double release_step = linear.back() * release_rate;
    const double release_factor = factor(release_rate);
    for (int n = 4; n <= 5; ++n) {
      linear.push_back(std::max(linear.back() - release_step, 0.0));
      exponential.push_back(release_factor * exponential.back());
    }
  }
  struct Row {
    const char* name;
    uint16_t flags;
    const std::vector<double>& levels;
  };
  const Row rows[] = {{"linear", 0, linear}, {"exponential", kExponential, exponential}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvelopeRig rig(row.flags, 0.0, 0.2, s, 0.3);
    for (int n = 0; n <= 5; ++n) {
      const Observed o = rig.sample(n, 4);
      EXPECT_EQ(o.state.left(), n < 4 ? kDecay : kRelease) << "sample " << n;
      EXPECT_EQ(bits(o.level.left()), bits(row.levels[n])) << "sample " << n;
    }
  }
}

TEST(Envelope, ExponentialReleaseEndsAtTheThresholdWithoutReachingZero) {
  // Release 0.05 lasts about 53.3 samples. Falling from 0.5 to 2^-16 is 15 octaves, or about 80
  // samples at 10 octaves per 53.3.
  EnvelopeRig rig(kExponential, 0.0, 0.0, 0.5, 0.05);
  // Samples 0 to 9 have the key down; sample 10 is the first release sample.
  for (int n = 0; n < 10; ++n) rig.sample(n, 10);
  Observed previous = rig.sample(10, 10);
  ASSERT_EQ(previous.state.left(), kRelease);
  int n = 11;
  for (; n < 100000; ++n) {
    const Observed o = rig.sample(n, 10);
    ASSERT_LT(o.level.left(), previous.level.left()) << "sample " << n;
    if (!alive(o)) {
      EXPECT_GT(o.level.left(), 0.0);
      EXPECT_LE(o.level.left(), kSilence);
      EXPECT_GT(previous.level.left(), kSilence);
      break;
    }
    previous = o;
  }
  EXPECT_LT(n, 100000);
}

TEST(Envelope, LinearReleaseTakesTheSameTimeFromAnyLevel) {
  // Left lane sustains at 1.0, right at 0.25; both release together.
  EnvelopeRig rig(0, 0.0, 0.0, 0.0, 0.1);
  rig.sustain()->out = StereoValue::pair(1.0, 0.25);
  int ended[2] = {-1, -1};
  for (int n = 0; n < 2000; ++n) {
    const Observed o = rig.sample(n, 100);
    if (n == 99) {
      EXPECT_EQ(o.level.left(), 1.0);
      EXPECT_EQ(o.level.right(), 0.25);
    }
    if (ended[0] < 0 && o.level.left() == 0.0) ended[0] = n;
    if (ended[1] < 0 && o.level.right() == 0.0) ended[1] = n;
  }
  EXPECT_GT(ended[0], 100 + 400);
  EXPECT_NEAR(ended[0], ended[1], 1);
}

TEST(Envelope, ReleaseDuringAttackStartsFromTheCurrentLevel) {
  for (uint16_t flags : {uint16_t{0}, kExponential}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    // After 100 of about 419 attack samples the level is near 0.24. A linear release then drops by
    // about 0.24% of it, and an exponential one multiplies it by about 0.984; both stay above 95%.
    EnvelopeRig rig(flags, 0.1, 0.0, 0.5, 0.1);
    Observed o;
    for (int n = 0; n < 100; ++n) o = rig.sample(n, 100);
    ASSERT_EQ(o.state.left(), kAttack);
    const double at_release = o.level.left();
    EXPECT_GT(at_release, 0.2);
    EXPECT_LT(at_release, 0.3);
    o = rig.sample(100, 100);
    EXPECT_EQ(o.state.left(), kRelease);
    EXPECT_LT(o.level.left(), at_release) << "the release decrements in its first sample";
    EXPECT_GT(o.level.left(), 0.95 * at_release);
  }
}

// A trigger on a sample whose gate is low still goes through Attack and ends in Release within
// that sample, at level 0 and no longer alive.
TEST(Envelope, TriggerWithALowGateAttacksAndReleasesFromZero) {
  EnvelopeRig rig;
  const Observed o = rig.step(1.0, 0.0);
  EXPECT_EQ(o.state.left(), kRelease);
  EXPECT_EQ(o.level.left(), 0.0);
  EXPECT_FALSE(alive(o));
}

TEST(Envelope, WithoutATriggerALowGateLeavesItSilent) {
  EnvelopeRig rig;
  const Observed o = rig.step(0.0, 0.0);
  EXPECT_EQ(o.level.left(), 0.0);
  EXPECT_NE(o.state.left(), kIdle) << "a low gate moves even an idle envelope to Release";
  EXPECT_FALSE(alive(o));
}

TEST(Envelope, GainChangesOnControlTicksOnly) {
  EnvelopeRig rig;
  // Sustain 0.5 is reached within two samples, so out is 0.5 at gain 1.0.
  for (int n = 0; n < 5; ++n) rig.sample(n, 100);
  rig.gain()->out = StereoValue::both(4.0);
  // Samples 5 to 15 keep the old gain; at sample 16, 0.5 × 4.0 gives 2.0.
  for (int n = 5; n < 16; ++n) EXPECT_EQ(rig.sample(n, 100).out.left(), 0.5) << "sample " << n;
  EXPECT_EQ(rig.sample(16, 100).out.left(), 2.0) << "sample 16 is a ControlTick";
}

TEST(Envelope, LaneInSustainHoldsItsLevelUntilBothLanesSustain) {
  // The left lane sustains at once; the right lane decays for about 419 samples.
  EnvelopeRig rig(0, 0.0, 0.0, 0.5);
  // Decay 0 for the left lane and 0.1 (about 419 samples) for the right lane, set before the first
  // sample.
  rig.decay()->out = StereoValue::pair(0.0, 0.1);
  for (int n = 0; n < 3; ++n) rig.sample(n, 1 << 30);
  // The new sustain 0.25 arrives while only the left lane has reached Sustain.
  rig.sustain()->out = StereoValue::both(0.25);
  Observed o = rig.sample(3, 1 << 30);
  ASSERT_EQ(o.state.left(), kSustain);
  ASSERT_EQ(o.state.right(), kDecay);
  EXPECT_EQ(o.level.left(), 0.5) << "held while the other lane decays";
  int n = 4;
  // Steps until the right lane enters Sustain; one more sample then shows both lanes following
  // input 2.
  for (; n < 2000 && o.state.right() != kSustain; ++n) o = rig.sample(n, 1 << 30);
  o = rig.sample(n, 1 << 30);
  EXPECT_EQ(o.level.left(), 0.25) << "both in Sustain: the level follows input 2";
  EXPECT_EQ(o.level.right(), 0.25);
}

}  // namespace
}  // namespace exm
