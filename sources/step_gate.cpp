// The StepGate: walks a bit pattern per lane on an input trigger and an
// optional tempo clock, with step and byte resets and random byte jumps.
#include "sources/step_gate.h"

#include <fmt/format.h>

#include "dsp/math_kernels.h"
#include "dsp/note_length.h"

namespace exm {
namespace {

const StereoValue kHalf = StereoValue::both(0.5);
const StereoValue kOne = StereoValue::both(1.0);
const StereoValue k128 = StereoValue::both(128.0);

inline uint32_t pattern_bytes(const Node* node) { return node->param16() & 0xFF; }
inline uint32_t clock_length(const Node* node) { return node->param16() >> 8; }

// 1.0 where the lane's step bit is set in its current pattern byte, else 0.
StereoValue gate_out(const StepGateFields& f) {
  const __m128i byte = _mm_cvttpd_epi32(f.step_byte);
  const __m128i bit = _mm_cvttpd_epi32(f.step_bit);
  // Indices stay below 16 in any song the loader accepts; the mask keeps a
  // node built otherwise inside its pattern.
  const auto left_byte = static_cast<uint32_t>(_mm_cvtsi128_si32(byte)) & 15;
  const auto right_byte = static_cast<uint32_t>(_mm_extract_epi32(byte, 1)) & 15;
  const auto left_bit = static_cast<uint32_t>(_mm_cvtsi128_si32(bit));
  const auto right_bit = static_cast<uint32_t>(_mm_extract_epi32(bit, 1));
  const bool left = f.pattern_left != nullptr && (left_bit & f.pattern_left[left_byte]) != 0;
  const bool right = f.pattern_right != nullptr && (right_bit & f.pattern_right[right_byte]) != 0;
  return StereoValue::pair(left ? 1.0 : 0.0, right ? 1.0 : 0.0);
}

void StepGateCompute(Node* node) {
  auto& f = node->fields<StepGateFields>();

  if (is_control_tick(node) && all_bits_zero(f.step_bit)) {
    // The first ControlTick: the first step, and the patterns read in place.
    f.step_bit = kOne;
    f.pattern_left = reinterpret_cast<const uint8_t*>(node->params + 1);
    f.pattern_right = reinterpret_cast<const uint8_t*>(node->params + 9);
  }

  const StereoValue step_reset = cmple(kHalf, input_out(node, 1));
  StereoValue clocked;  // no lane
  if (const uint32_t length = clock_length(node); length != 0) {
    // One step per n beats: SongBpm / (n * 60 * 44100) steps per frame.
    const StereoValue n =
        StereoValue::both(NoteLengthTable[length <= kStepGateLongestClock ? length : 0]);
    const StereoValue increment = song_bpm() / (n * (k::k60 * k::k44100));
    f.clock_phase = f.clock_phase + increment;
    clocked = cmple(kOne, f.clock_phase);
    f.clock_phase = select(step_reset, StereoValue(), f.clock_phase - floor_pd(f.clock_phase));
  }

  const StereoValue advance = or_pd(cmple(kHalf, input_out(node, 0)), clocked);
  f.step_bit = select(advance, f.step_bit + f.step_bit, f.step_bit);
  f.step_bit = select(step_reset, kOne, f.step_bit);
  const StereoValue wrapped = cmple(k128 + k128, f.step_bit);
  f.step_bit = select(wrapped, kOne, f.step_bit);

  if (any_lane(wrapped)) {
    // Every byte advance draws, also in sequential mode; both lanes move.
    const StereoValue r = random_pair();
    const StereoValue u = abs_pd(StereoValue::both(r.left()));
    const StereoValue bytes = StereoValue::both(static_cast<double>(pattern_bytes(node)));
    const StereoValue jump = select(cmple(kHalf, input_out(node, 3)), u * bytes, kOne);
    f.step_byte = f.step_byte + jump;
    f.step_byte = select(cmple(bytes, f.step_byte), StereoValue(), f.step_byte);
  }
  f.step_byte = select(cmple(kHalf, input_out(node, 2)), StereoValue(), f.step_byte);
  node->aux = wrapped;
  node->out = gate_out(f);
}

}  // namespace

std::string ValidateStepGate(const NodeImage& node) {
  const uint32_t bytes = node.params[0] & 0xFF, clock = node.params[0] >> 8;
  if (bytes > kStepGatePatternBytes)
    return fmt::format(
        "{} pattern bytes in use, more than the {} of a pattern (parameter word "
        "0x{:04X})",
        bytes, kStepGatePatternBytes, node.params[0]);
  if (clock > kStepGateLongestClock)
    return fmt::format(
        "clock length {} lies beyond the note lengths 1 to {} (parameter word "
        "0x{:04X})",
        clock, kStepGateLongestClock, node.params[0]);
  return {};
}

std::span<const KindEntry> StepGateKinds() {
  static constexpr KindEntry kKinds[] = {
      Pulling<StepGateCompute, 4>(&kStepGateKind),
  };
  return kKinds;
}

}  // namespace exm
