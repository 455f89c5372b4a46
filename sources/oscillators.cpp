// Waveforms from an accumulated phase, the low-frequency oscillator and the
// unison oscillator. Both kinds share one field layout: the increments, then
// a (phase, last position) pair per copy every four slots.
#include "sources/oscillators.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "dsp/math_kernels.h"
#include "engine/simd.h"
#include "sources/oscillator_waves.h"

namespace exm {
namespace {

static_assert(EXM_SLOT_OF(OscillatorFields, increment) == 4);
static_assert(EXM_SLOT_OF(OscillatorFields, fm_increment) == 5);
static_assert(EXM_SLOT_OF(OscillatorFields, copies) == 6 && sizeof(CopyFields) == 4 * 16);
static_assert(EXM_SLOT_OF(OscillatorFields, initialised) == 35);

const StereoValue kZero;
const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kMinusOne = StereoValue::both(-1.0);
const StereoValue kTwo = StereoValue::both(2.0);
const StereoValue kHalf = StereoValue::both(0.5);
const StereoValue kCopyDetune = StereoValue::from_bits(kCopyDetuneBits);
// A free rate of 1.0 is 0.001 cycles per sample (stored 0.0010000001639127731).
const StereoValue kFreeRateScale = StereoValue::from_bits(0x3F50624E00000000);
// Fine detune in transpose units (stored 0.009999997913837433).
const StereoValue kFineDetune = StereoValue::from_bits(0x3F847AE100000000);

// The sum of copies 0 .. copies - 1 of waveform `Wave` for an Lfo or a
// UnisonOscillator, added in copy order, over `frames` frames: reads the phase
// offset and colour of each frame, `increment` and the fm increment of each
// frame; advances every copy's phase, writes each frame's sum and the last
// copy's wrap mask. Each copy after the first runs a fourteenth of a semitone
// below the one before it.
template <uint32_t Wave>
void sum_of_copies(Node* node, int copies, int frames, const StereoValue* offset,
                   const StereoValue* colour, const StereoValue* fm_increment, StereoValue* sum,
                   StereoValue* wrapped) {
  auto& f = node->fields<OscillatorFields>();
  StereoValue increment[kMaxCopies];
  StereoValue phase[kMaxCopies];
  StereoValue last_position[kMaxCopies];
  for (int i = 0; i < copies; ++i) {
    increment[i] = i == 0 ? f.increment : increment[i - 1] * kCopyDetune;
    phase[i] = f.copies[i].phase;
    last_position[i] = f.copies[i].last_position;
  }
  for (int k = 0; k < frames; ++k) {
    StereoValue total;
    StereoValue last_wrapped;
    for (int i = 0; i < copies; ++i) {
      const StereoValue s = offset[k] + phase[i];
      const StereoValue t = s - floor_pd(s);
      last_wrapped = cmplt(t, last_position[i]);
      last_position[i] = t;
      // The waveform of this sample uses the phase from before the step.
      const StereoValue inc = fm_increment[k] + increment[i];
      phase[i] = phase[i] + inc;
      total = total + waveform<Wave>(t, inc, offset[k], colour[k]);
    }
    sum[k] = total;
    wrapped[k] = last_wrapped;
  }
  for (int i = 0; i < copies; ++i) {
    f.copies[i].phase = phase[i];
    f.copies[i].last_position = last_position[i];
  }
}

using SumOfCopies = void (*)(Node*, int, int, const StereoValue*, const StereoValue*,
                             const StereoValue*, StereoValue*, StereoValue*);

SumOfCopies sum_of_copies_for(uint32_t flags) {
  switch (flags & 0xFF) {
    case kWaveSine:
      return sum_of_copies<kWaveSine>;
    case kWaveSaw:
      return sum_of_copies<kWaveSaw>;
    case kWaveTriangle:
      return sum_of_copies<kWaveTriangle>;
    case kWavePulse:
      return sum_of_copies<kWavePulse>;
    case kWaveDoubleTriangle:
      return sum_of_copies<kWaveDoubleTriangle>;
    default:
      return sum_of_copies<0xFF>;
  }
}

// The sum of copies over a control period, on the kernel of the instruction
// set renders use.
void period_sum_of_copies(Node* node, uint32_t flags, int copies, const StereoValue* offset,
                          const StereoValue* colour, const StereoValue* fm_increment,
                          StereoValue* sum, StereoValue* wrapped) {
  switch (ActiveSimdPath()) {
#if EXM_WIDE_KERNELS
    case SimdPath::kAvx512:
      avx512::SumOfCopiesKernel(flags & 0xFF)(node->fields<OscillatorFields>(), copies, offset,
                                              colour, fm_increment, sum, wrapped);
      return;
    case SimdPath::kAvx2:
      avx2::SumOfCopiesKernel(flags & 0xFF)(node->fields<OscillatorFields>(), copies, offset,
                                            colour, fm_increment, sum, wrapped);
      return;
#endif
    default:
      sum_of_copies_for(flags)(node, copies, kPeriodFrames, offset, colour, fm_increment, sum,
                               wrapped);
  }
}

// One frame of the sum of copies, from the node's inputs 1 and 2 and its fm
// increment; sets `aux` to the last copy's wrap mask.
StereoValue sum_of_copies(Node* node, uint32_t flags, int copies) {
  const StereoValue offset = input_out(node, 1);
  const StereoValue colour = input_out(node, 2);
  const StereoValue fm_increment = node->fields<OscillatorFields>().fm_increment;
  StereoValue sum;
  sum_of_copies_for(flags)(node, copies, 1, &offset, &colour, &fm_increment, &sum, &node->aux);
  return sum;
}

void lfo_control(Node* node, uint32_t flags, StereoValue rate) {
  auto& f = node->fields<OscillatorFields>();
  if (lfo_params::kTempoSync.get(flags) != 0) {
    // 0.5 is one cycle per beat; 12/128 up or down doubles or halves it.
    const StereoValue e = fast_exp2(((rate - kHalf) * k::k128) * k::kSemitoneFactor);
    f.increment = (e * song_bpm()) / (k::k60 * k::k44100);
  } else {
    const StereoValue m = max_pd(rate, kZero);
    f.increment = ((((m * m) * m) * m) * m) * kFreeRateScale;
  }
}

StereoValue lfo_mapped(uint32_t flags, StereoValue v) {
  if (lfo_params::kBipolar.get(flags) != 0) return v;
  if (lfo_params::kNegative.get(flags) != 0) return (v + kMinusOne) * kHalf;
  return (v + kOne) * kHalf;
}

void LfoCompute(Node* node) {
  const uint32_t flags = node->param16();
  if (is_control_tick(node)) lfo_control(node, flags, input_out(node, 0));
  const StereoValue v = sum_of_copies(node, flags, 1);
  node->out = input_out(node, 3) * lfo_mapped(flags, v);
}

void LfoPeriod(Node* node, const PeriodIo& io) {
  const uint32_t flags = node->param16();
  lfo_control(node, flags, io.in[0][0]);
  StereoValue fm[kPeriodFrames];
  StereoValue wrapped[kPeriodFrames];
  const StereoValue fm_increment = node->fields<OscillatorFields>().fm_increment;
  for (StereoValue& x : fm) x = fm_increment;
  period_sum_of_copies(node, flags, 1, io.in[1], io.in[2], fm, io.out, wrapped);
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = io.in[3][k] * lfo_mapped(flags, io.out[k]);
  if (io.aux != nullptr) {
    for (int k = 0; k < kPeriodFrames; ++k) io.aux[k] = wrapped[k];
  }
  node->out = io.out[kPeriodFrames - 1];
  node->aux = wrapped[kPeriodFrames - 1];
}

void unison_control(Node* node, uint32_t flags, StereoValue transpose, StereoValue fine) {
  auto& f = node->fields<OscillatorFields>();
  if (unison_params::kFollowPitch.get(flags) != 0) {
    const StereoValue x = ((fine * kFineDetune + transpose) * k::k128) * k::kSemitoneFactor;
    f.increment = current_voice().mod_frequency * fast_exp2(x);
  } else {
    f.increment = kZero;
  }
  if (all_bits_zero(f.initialised)) {
    f.initialised = kOne;
    // Seven draws whatever the copy count, so the noise sequence seen by
    // later nodes does not depend on it.
    if (unison_params::kRandomPhase.get(flags) != 0)
      for (CopyFields& c : f.copies) c.phase = abs_pd(random_pair());
  }
}

// The loader rejects a count field of 7; never step past the seventh copy.
int unison_copies(uint32_t flags) {
  return std::min<int>(unison_params::kVoices.get(flags), kMaxCopies - 1) + 1;
}

void UnisonOscillatorCompute(Node* node) {
  auto& f = node->fields<OscillatorFields>();
  const uint32_t flags = node->param16();
  f.fm_increment = input_out(node, 0) * kHalf;
  if (is_control_tick(node)) unison_control(node, flags, input_out(node, 3), input_out(node, 4));
  node->out = input_out(node, 5) * sum_of_copies(node, flags, unison_copies(flags));
}

void UnisonOscillatorPeriod(Node* node, const PeriodIo& io) {
  auto& f = node->fields<OscillatorFields>();
  const uint32_t flags = node->param16();
  StereoValue fm[kPeriodFrames];
  StereoValue wrapped[kPeriodFrames];
  for (int k = 0; k < kPeriodFrames; ++k) fm[k] = io.in[0][k] * kHalf;
  f.fm_increment = fm[kPeriodFrames - 1];
  unison_control(node, flags, io.in[3][0], io.in[4][0]);
  period_sum_of_copies(node, flags, unison_copies(flags), io.in[1], io.in[2], fm, io.out, wrapped);
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = io.in[5][k] * io.out[k];
  if (io.aux != nullptr) {
    for (int k = 0; k < kPeriodFrames; ++k) io.aux[k] = wrapped[k];
  }
  node->out = io.out[kPeriodFrames - 1];
  node->aux = wrapped[kPeriodFrames - 1];
}

// A lane of a constant input, or none when the input is not a constant.
std::optional<float> constant_lane(const NodeImage& node, int input, int lane) {
  const auto value = node.graph.constant(node.inputs[input]);
  if (!value) return std::nullopt;
  return lane == 0 ? value->first : value->second;
}

// With no increment and a colour at or below 0 the triangle's peak sits at
// position 0, and a position of exactly 0 divides 0 by 0. The engine computes
// that as it stands; the song's author hears a lane that is not a number on
// every frame. `still[lane]`: the lane's increment is 0 on every frame.
std::string zero_width_triangle(const NodeImage& node, uint32_t flags, const bool still[2],
                                bool random_phase) {
  const uint32_t wave = flags & 0xFF;
  if ((wave != kWaveTriangle && wave != kWaveDoubleTriangle) || random_phase) return {};
  for (int lane = 0; lane < 2; ++lane) {
    const auto offset = constant_lane(node, 1, lane);
    const auto colour = constant_lane(node, 2, lane);
    if (!still[lane] || !offset || !colour || !(*colour <= 0.0f)) continue;
    // A double triangle reads position 0 at any constant offset, a triangle at whole ones.
    if (wave == kWaveTriangle && *offset != std::floor(*offset)) continue;
    return fmt::format(
        "wave={} standing still (no increment) with colour {} and phase offset {} divides 0 by "
        "0 on every frame: the {} lane is not a number",
        wave == kWaveTriangle ? "triangle" : "double_triangle", *colour, *offset,
        lane == 0 ? "left" : "right");
  }
  return {};
}

}  // namespace

std::string WarnLfo(const NodeImage& node) {
  const uint32_t flags = node.params[0];
  bool still[2] = {};
  for (int lane = 0; lane < 2; ++lane) {
    const auto rate = constant_lane(node, 0, lane);
    still[lane] = lfo_params::kTempoSync.get(flags) == 0 && rate && !(*rate > 0.0f);
  }
  return zero_width_triangle(node, flags, still, false);
}

std::string WarnUnisonOscillator(const NodeImage& node) {
  const uint32_t flags = node.params[0];
  // Outside a voice a global node follows a pitch of 0.
  const bool no_pitch = unison_params::kFollowPitch.get(flags) == 0 || node.word.is_global();
  bool still[2] = {};
  for (int lane = 0; lane < 2; ++lane) {
    const auto direct = constant_lane(node, 0, lane);
    still[lane] = no_pitch && direct && *direct == 0.0f;
  }
  return zero_width_triangle(node, flags, still, unison_params::kRandomPhase.get(flags) != 0);
}

std::string ValidateUnisonOscillator(const NodeImage& node) {
  const uint32_t count = unison_params::kVoices.get(node.params[0]);
  if (count + 1 > kMaxCopies)
    return fmt::format("voices {} exceeds the {} copies the node keeps (parameter word 0x{:04X})",
                       count + 1, kMaxCopies, node.params[0]);
  return {};
}

std::span<const KindEntry> OscillatorKinds() {
  static constexpr KindEntry kKinds[] = {
      Pulling<LfoCompute, 4>(&kLfoKind, nullptr, LfoPeriod),
      Pulling<UnisonOscillatorCompute, 6>(&kUnisonOscillatorKind, nullptr, UnisonOscillatorPeriod),
  };
  return kKinds;
}

}  // namespace exm
