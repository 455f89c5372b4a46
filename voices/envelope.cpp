// Attack-decay-sustain-release generator of a voice. Each lane keeps its own
// stage; decay and release are linear, or exponential with flag 0x40. The
// `aux` mask stays set while the envelope runs, which is what keeps a voice alive.
#include "voices/envelope.h"

#include "dsp/math_kernels.h"
#include "voices/voice.h"

namespace exm {
namespace {

struct EnvelopeFields {
  StereoValue env_state;  // stage code per lane, see below
  StereoValue level;
  StereoValue step;            // per-sample increment or linear decrement
  StereoValue factor;          // per-sample multiplier of the exponential stages
  StereoValue decay_progress;  // exponential decay: 1.0 towards 0
  StereoValue gain;            // input 4, latched on ControlTicks
};

const StereoValue kZero;
const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kHalf = StereoValue::both(0.5);
const StereoValue kAttack = StereoValue::both(0.5);
const StereoValue kDecay = StereoValue::both(1.0);
const StereoValue kSustain = StereoValue::both(2.0);
const StereoValue kRelease = StereoValue::both(10.0);
// 418381.75 samples: a time control of 1.0 lasts about 9.5 seconds.
const StereoValue kLongestStage = StereoValue::from_bits(0x4119893700000000);
const StereoValue kSilence = StereoValue::both(0x1p-16);
const StereoValue kMinusTen = StereoValue::both(-10.0);

// Per-sample rate of a time control: the stage lasts about 1 / rate samples.
StereoValue rate(StereoValue x) {
  const StereoValue m = max_pd(x, kZero);
  return kOne / (m * m * m * kLongestStage + kOne);
}

// Multiplier that divides by 2^10 over 1 / rate samples.
StereoValue exponential_factor(StereoValue r) { return fast_exp2(r * kMinusTen); }

}  // namespace

namespace {

// One frame of the envelope from its inputs' values `in`, the voice's trigger
// and gate, and whether the frame is a ControlTick.
inline void envelope_frame(Node* node, bool exponential, bool control, StereoValue trigger,
                           StereoValue gate, const StereoValue* in) {
  auto& f = node->fields<EnvelopeFields>();
  if (control) f.gain = in[4];

  // The trigger comes first: a trigger with a low gate attacks and releases at once.
  const StereoValue triggered = cmple(kHalf, trigger);
  if (any_lane(triggered)) {
    f.env_state = select(triggered, kAttack, f.env_state);
    f.level = select(triggered, kZero, f.level);
    f.step = select(triggered, rate(in[0]), f.step);
  }

  const StereoValue key_up = cmplt(gate, kHalf);
  const StereoValue releasing = and_pd(cmple(f.env_state, kSustain), key_up);
  if (any_lane(releasing)) {
    const StereoValue r = rate(in[3]);
    f.env_state = select(releasing, kRelease, f.env_state);
    // From the level at the moment of release, so a linear release takes the same time
    // from any level.
    f.step = select(releasing, f.level * r, f.step);
    f.factor = select(releasing, exponential_factor(r), f.factor);
  }
  const StereoValue released_level =
      exponential ? f.factor * f.level : max_pd(f.level - f.step, kZero);
  f.level = select(key_up, released_level, f.level);

  const StereoValue sustain = max_pd(in[2], kZero);
  if (all_lanes(cmpeq(f.env_state, kSustain))) {
    f.level = sustain;
  } else if (all_lanes(cmpeq(f.env_state, kRelease))) {
    // Released in both lanes: nothing decays or attacks, the selects below
    // would keep every field.
  } else {
    // A lane in Sustain next to one that is not keeps its level.
    const StereoValue decaying = cmpeq(f.env_state, kDecay);
    if (exponential) {
      f.decay_progress = select(decaying, f.factor * f.decay_progress, f.decay_progress);
      f.level = select(decaying, (kOne - sustain) * f.decay_progress + sustain, f.level);
    } else {
      f.level = select(decaying, max_pd(f.level - f.step, sustain), f.level);
    }
    const StereoValue decayed = and_pd(decaying, cmple(f.level, sustain + kSilence));
    f.env_state = select(decayed, kSustain, f.env_state);

    const StereoValue attacking = cmpeq(f.env_state, kAttack);
    f.level = select(attacking, min_pd(f.level + f.step, kOne), f.level);
    const StereoValue attacked = and_pd(attacking, cmpeq(f.level, kOne));
    if (any_lane(attacked)) {
      const StereoValue r = rate(in[1]);
      f.env_state = select(attacked, kDecay, f.env_state);
      f.step = select(attacked, (kOne - sustain) * r, f.step);
      f.factor = select(attacked, exponential_factor(r), f.factor);
      f.decay_progress = select(attacked, kOne, f.decay_progress);
    }
  }

  node->aux = or_pd(cmpeq(f.env_state, kAttack), cmplt(kSilence, f.level));
  node->out = f.gain * f.level;
}

}  // namespace

void EnvelopeCompute(Node* node) {
  const StereoValue in[5] = {input_out(node, 0), input_out(node, 1), input_out(node, 2),
                             input_out(node, 3), input_out(node, 4)};
  const Voice& voice = current_voice();
  envelope_frame(node, envelope_params::kExponential.get(node->param16()) != 0,
                 is_control_tick(node), voice.trigger, voice.gate, in);
}

void EnvelopePeriod(Node* node, const PeriodIo& io) {
  auto& f = node->fields<EnvelopeFields>();
  const bool exponential = envelope_params::kExponential.get(node->param16()) != 0;
  const StereoValue gate = current_voice().gate;
  auto run_frame = [&](int k) {
    const StereoValue in[5] = {io.in[0][k], io.in[1][k], io.in[2][k], io.in[3][k], io.in[4][k]};
    envelope_frame(node, exponential, k == 0, k == 0 ? io.trigger : StereoValue(), gate, in);
    io.out[k] = node->out;
    if (io.aux != nullptr) io.aux[k] = node->aux;
  };
  run_frame(0);
  // The gate holds for the period and the frames after the first bring no
  // trigger, so an envelope that has reached sustain with the key down, or
  // release with the key up, in both lanes stays there: what envelope_frame
  // computes then comes down to the level and the outputs.
  const bool key_up = all_lanes(cmplt(gate, kHalf));
  const bool key_down = !any_lane(cmplt(gate, kHalf));
  if (key_down && all_lanes(cmpeq(f.env_state, kSustain))) {
    StereoValue level = f.level;
    for (int k = 1; k < kPeriodFrames; ++k) {
      level = max_pd(io.in[2][k], kZero);
      io.out[k] = f.gain * level;
      if (io.aux != nullptr) io.aux[k] = cmplt(kSilence, level);
    }
    f.level = level;
  } else if (key_up && all_lanes(cmpeq(f.env_state, kRelease))) {
    StereoValue level = f.level;
    for (int k = 1; k < kPeriodFrames; ++k) {
      level = exponential ? f.factor * level : max_pd(level - f.step, kZero);
      io.out[k] = f.gain * level;
      if (io.aux != nullptr) io.aux[k] = cmplt(kSilence, level);
    }
    f.level = level;
  } else if (key_down && all_lanes(cmpeq(f.env_state, kDecay))) {
    // Decaying in both lanes with the key down, up to the frame where a lane
    // reaches its sustain; envelope_frame from there on.
    int k = 1;
    for (; k < kPeriodFrames; ++k) {
      const StereoValue sustain = max_pd(io.in[2][k], kZero);
      if (exponential) {
        f.decay_progress = f.factor * f.decay_progress;
        f.level = (kOne - sustain) * f.decay_progress + sustain;
      } else {
        f.level = max_pd(f.level - f.step, sustain);
      }
      node->aux = cmplt(kSilence, f.level);
      node->out = f.gain * f.level;
      io.out[k] = node->out;
      if (io.aux != nullptr) io.aux[k] = node->aux;
      if (any_lane(cmple(f.level, sustain + kSilence))) {
        f.env_state = select(cmple(f.level, sustain + kSilence), kSustain, f.env_state);
        break;
      }
    }
    for (++k; k < kPeriodFrames; ++k) run_frame(k);
    return;
  } else {
    for (int k = 1; k < kPeriodFrames; ++k) run_frame(k);
    return;
  }
  node->out = io.out[kPeriodFrames - 1];
  node->aux = cmplt(kSilence, f.level);
}

}  // namespace exm
