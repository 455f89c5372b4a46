// Noise from white through pink to brown. White is the shared random sequence
// itself, pink a three-stage filter of it (Paul Kellet's economy filter), brown
// a random walk kept within [-1, 1] by redrawing steps that would leave it.
#include "sources/noise.h"

#include "dsp/math_kernels.h"

namespace exm {
namespace {

struct NoiseFields {
  StereoValue pink_state[3];
  StereoValue brown_level;
};
static_assert(EXM_SLOT_OF(NoiseFields, pink_state) == 4);
static_assert(EXM_SLOT_OF(NoiseFields, brown_level) == 7);

const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kMinusOne = StereoValue::both(-1.0);
// A brown step is a sixteenth of a white value: 0.125 x 0.5.
const StereoValue kBrownStep = StereoValue::both(0.125 * 0.5);
// Pink filter coefficients as stored.
const StereoValue kA0 = StereoValue::from_bits(0x3FEFECC000000000);  // 0.997650146484375
const StereoValue kB0 = StereoValue::from_bits(0x3FB95B1400000000);  // 0.09904599189758301
const StereoValue kA1 = StereoValue::from_bits(0x3FEED0E500000000);  // 0.9629998207092285
const StereoValue kB1 = StereoValue::from_bits(0x3FD2FA1FF0000000);  // 0.29651640355587006
const StereoValue kA2 = StereoValue::from_bits(0x3FE23D7100000000);  // 0.570000171661377
const StereoValue kB2 = StereoValue::from_bits(0x3FF0D7D300000000);  // 1.0526914596557617
const StereoValue kD = StereoValue::from_bits(0x3FC7A78600000000);   // 0.1847999095916748
const StereoValue kG = StereoValue::from_bits(0x3FC9999900000000);   // 0.19999992847442627

void NoiseCompute(Node* node) {
  auto& f = node->fields<NoiseFields>();
  const StereoValue colour = input_out(node, 0);
  const StereoValue white = random_pair();

  // +0.0 in both lanes is plain white noise; the filters and the walk stay
  // frozen (-0.0 is not zero here and runs them).
  if (all_bits_zero(colour)) {
    node->out = input_out(node, 1) * white;
    return;
  }

  StereoValue* pink_state = f.pink_state;
  pink_state[0] = pink_state[0] * kA0 + white * kB0;
  pink_state[1] = white * kB1 + kA1 * pink_state[1];
  pink_state[2] = pink_state[2] * kA2 + white * kB2;
  const StereoValue pink = (((pink_state[0] + pink_state[1]) + pink_state[2]) + white * kD) * kG;
  const StereoValue p = max_pd(kMinusOne, min_pd(kOne, pink));

  // A step that would take a lane out of [-1, 1] is undone and replaced by a
  // fresh one; every redraw advances both lanes of the shared sequence.
  StereoValue step = kBrownStep * white;
  StereoValue brown = f.brown_level + step;
  for (StereoValue out = cmplt(kOne, abs_pd(brown)); any_lane(out);
       out = cmplt(kOne, abs_pd(brown))) {
    brown = select(out, brown - step, brown);
    step = kBrownStep * random_pair();
    brown = select(out, brown + step, brown);
  }
  f.brown_level = brown;

  const StereoValue c = colour + colour;
  const StereoValue white_to_pink = (p - white) * c + white;
  const StereoValue pink_to_brown = (brown - p) * (c - kOne) + p;
  node->out = input_out(node, 1) * select(cmplt(kOne, c), pink_to_brown, white_to_pink);
}

}  // namespace

std::span<const KindEntry> NoiseKinds() {
  static constexpr KindEntry kKinds[] = {
      Pulling<NoiseCompute, 2>(&kNoiseKind),
  };
  return kKinds;
}

}  // namespace exm
