/*
 * Checks the Delay, LinearDelay and FeedbackDelay kinds against DelayLane, a per-lane model, bit
 * for bit over random inputs. It also pins specific behaviour: the impulse delay for each clamped
 * length, a tempo-synced beat, ping-pong lane swapping, and clamping of feedback, damping and mix.
 * Each frame the model runs in the node's order. First step reads, and on ControlTicks also moves
 * the read position. Then the caller writes both lanes' stored values, swapped for ping-pong.
 * Last, for LinearDelay, finish_linear interpolates using the read position after that write.
 */
#include "effects/delays.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/note_length.h"
#include "engine/engine.h"
#include "tests/effects/lane_model.h"

namespace exm {
namespace {

using test::bits;
using test::lane;
using test::max_of;
using test::min_of;
using test::NodeHarness;

// The ring buffer length in samples, which is four seconds at 44100.
constexpr double kN = 176400.0;
// Just below 1; feedback is clamped to at most this.
const double kFeedbackBound = 32691.0 / 32768.0;

// One lane of the three delay kinds, from their description.
struct DelayLane {
  int opcode;
  int lane;
  uint16_t param;
  // Each lane owns its own ring buffer of kN samples.
  std::vector<double> buffer = std::vector<double>(176400, 0.0);
  double write_pos = 0, read_pos = 0, interp = 0, ap_in = 0, ap_out = 0;
  double damping = 0, damp_state = 0, feedback = 0, mix = 0;

  // Converts the length input to samples by the mode in the low four bits of param, with negative
  // inputs treated as 0. Mode 0 looks up the note length table at index c * 32 and converts beats
  // to samples at bpm. Modes 1-3 scale the input, for example 0.5 * 1640 = 820. Any other mode
  // takes the input as samples.
  double length(double input, double bpm) const {
    const double x = max_of(input, 0.0);
    switch (param & 15) {
      case 0: {
        const double c = max_of(0.0, min_of(1.0, x));
        const float beats = NoteLengthTable[static_cast<int>(c * 32.0)];
        return ((beats * 60.0) * 44100.0) / bpm;
      }
      case 1:
        return x * 1640.0;
      case 2:
        return x * 5644.796875;
      case 3:
        return x * (2.0 * 44100.0);
      default:
        return x;
    }
  }
  void setup(double input, double bpm) {
    // The length is clamped to [4, kN - 1]. The read position sits lc - 1 samples behind the next
    // write, wrapped into the buffer, which is why an impulse comes out lc - 1 samples later.
    const double lc = max_of(4.0, min_of(kN - 1.0, length(input, bpm)));
    double p = ((kN + 1.0) + write_pos) - lc;
    // LinearDelay splits the position into a whole index and a fraction, the fraction being the
    // interpolation weight.
    if (opcode == op::kLinearDelay) {
      if (kN <= p) p = p - kN;
      read_pos = std::floor(p);
      interp = p - std::floor(p);
    } else {
      p = p + 1.0;
      const double f = std::floor(p);
      double d = (f + 1.0) - p;
      double r = f;
      // The other kinds keep the fractional delay d in [0.5, 1.5). For example, d = 0.5 gives an
      // allpass coefficient of 1/3, and d near 1.5 gives about -0.2. A whole position gives d = 1
      // and coefficient 0.
      if (d < 0.5) r = f + 1.0, d = d + 1.0;
      if (kN <= r) r = r - kN;
      read_pos = r;
      interp = (1.0 - d) / (d + 1.0);
    }
  }
  double read() const { return buffer[static_cast<size_t>(read_pos)]; }
  // Writes at write_pos, then advances both positions by one, wrapping at kN so the gap between
  // them stays fixed.
  void write(double v) {
    buffer[static_cast<size_t>(write_pos)] = v;
    write_pos = write_pos + 1.0;
    if (kN <= write_pos) write_pos -= kN;
    read_pos = read_pos + 1.0;
    if (kN <= read_pos) read_pos -= kN;
  }
  // A first-order allpass with coefficient interp: y = interp * (x - previous y) + previous x.
  double allpass(double x) {
    const double y = (x - ap_out) * interp + ap_in;
    ap_in = x;
    ap_out = y;
    return y;
  }
  // A FeedbackDelay lane writes what `stored` returns; the caller swaps them.
  double step(bool control, const double in[5], double bpm, double* stored) {
    // On ControlTicks the read position, and for FeedbackDelay the clamped feedback, damping and
    // mix, are recomputed from this frame's inputs.
    if (control) {
      setup(in[1], bpm);
      if (opcode == op::kFeedbackDelay) {
        damping = max_of(0.0, min_of(1.0, in[3]));
        feedback = max_of(0.0, min_of(kFeedbackBound, in[2]));
        mix = max_of(0.0, min_of(1.0, in[4]));
      }
    }
    if (opcode == op::kLinearDelay) {
      // The sample is read before the write. After write advances read_pos, finish_linear reads
      // the following sample.
      const double x0 = read();
      *stored = in[0];
      return x0;  // the caller writes, then interpolates with `finish_linear`
    }
    const double x = read();
    if (opcode == op::kDelay) {
      *stored = in[0];
      return allpass(x);
    }
    const double y = allpass(x);
    const double v = feedback * y + in[0];
    // The allpass output is scaled by feedback and added to the input. A one-pole then damps it:
    // damping 0 stores v, damping 1 holds the old state. The returned value crossfades from dry
    // (mix 0) to wet (mix 1).
    damp_state = (damp_state - v) * damping + v;
    *stored = damp_state;
    return (y - in[0]) * mix + in[0];
  }
  double finish_linear(double x0) const { return (read() - x0) * interp + x0; }
};

struct ModelCase {
  const char* name;
  int opcode;
  uint16_t param;
  // The range the random length input is drawn from.
  double length_lo, length_hi;
};

TEST(Delays, MatchLaneModelsOverRandomInputs) {
  const ModelCase cases[] = {
      {"Delay, samples", op::kDelay, 4, -5, 300},
      {"Delay, short", op::kDelay, 1, 0, 0.2},
      {"LinearDelay, medium", op::kLinearDelay, 2, 0, 0.05},
      {"LinearDelay, long", op::kLinearDelay, 3, 0, 0.004},
      {"LinearDelay, beyond the buffer", op::kLinearDelay, 4, 176000, 180000},
      {"FeedbackDelay, sync", op::kFeedbackDelay, 0, -0.1, 0.1},
      {"FeedbackDelay, ping-pong", op::kFeedbackDelay, 0x84, 3, 200},
      {"FeedbackDelay, other bits ignored", op::kFeedbackDelay, 0x7F1, 0, 0.1},
  };
  for (const ModelCase& c : cases) {
    NodeHarness h;
    engine().SongBpm = StereoValue::both(138.0);
    test::RandomInputs random(c.opcode * 31 + c.param);
    // FeedbackDelay takes signal, length, feedback, damping and mix, which the model reads as
    // in[0] to in[4].
    const int inputs = c.opcode == op::kFeedbackDelay ? 5 : 2;
    std::vector<Node*> in;
    for (int k = 0; k < inputs; ++k) in.push_back(h.source(0.0));
    Node* node = h.make(c.opcode, in, {c.param});
    DelayLane model[2] = {{c.opcode, 0, c.param}, {c.opcode, 1, c.param}};
    test::FpGuard guard;
    for (int s = 0; s < 3000; ++s) {
      in[0]->out = random.pair(-1, 1);
      // The length changes only on some ControlTick frames, so read positions jump now and then,
      // mid-stream.
      if (s % 16 == 0 && random.chance(0.3)) in[1]->out = random.pair(c.length_lo, c.length_hi);
      for (int k = 2; k < inputs; ++k) in[k]->out = random.pair(-0.2, 1.2);
      const StereoValue y = h.step(node);
      double lanes[2][5] = {}, stored[2], out[2];
      for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < inputs; ++i) lanes[k][i] = lane(in[i]->out, k);
        out[k] = model[k].step(s % 16 == 0, lanes[k], 138.0, &stored[k]);
      }
      // Bit 0x80 makes each lane store the other lane's value, which is how ping-pong works.
      if (c.opcode == op::kFeedbackDelay && (c.param & 0x80)) std::swap(stored[0], stored[1]);
      for (int k = 0; k < 2; ++k) model[k].write(stored[k]);
      if (c.opcode == op::kLinearDelay)
        for (int k = 0; k < 2; ++k) out[k] = model[k].finish_linear(out[k]);
      ASSERT_TRUE(test::same_lanes(y, out[0], out[1])) << c.name << " sample " << s;
    }
  }
}

// An impulse comes out Lc - 1 samples later, with Lc the length clamped to
// [4, 176399]; whole lengths come out whole, in every kind.
TEST(Delays, ImpulseArrivesLengthMinusOneLater) {
  struct Row {
    const char* name;
    uint16_t mode;
    StereoValue length;
    int left, right;  // expected delays
  } rows[] = {
      {"length 0: the minimum, 3 samples", 4, StereoValue::both(0), 3, 3},
      {"negative length: the minimum", 1, StereoValue::both(-2), 3, 3},
      {"lanes apart", 4, StereoValue::pair(10, 20), 9, 19},
      {"short: x 1640", 1, StereoValue::both(0.5), 819, 819},
      {"long: x 2 s", 3, StereoValue::both(0.125), 11024, 11024},
      {"beyond four seconds: the maximum, 176398", 4, StereoValue::both(1e9), 176398, 176398},
  };
  for (int opcode : {op::kDelay, op::kLinearDelay, op::kFeedbackDelay}) {
    for (const Row& r : rows) {
      NodeHarness h;
      Node* x = h.source(1.0);
      std::vector<Node*> in = {x, h.source(r.length)};
      if (opcode == op::kFeedbackDelay)
        for (double v : {0.0, 0.0, 1.0}) in.push_back(h.source(v));  // no feedback, all wet
      Node* n = h.make(opcode, in, {r.mode});
      int first[2] = {-1, -1};
      // Stops early once both lanes have shown their first nonzero output.
      for (int s = 0; s <= std::max(r.left, r.right) && (first[0] < 0 || first[1] < 0); ++s) {
        const StereoValue y = h.step(n);
        // The impulse is present only in the first frame.
        x->out = StereoValue();
        for (int k = 0; k < 2; ++k) {
          if (first[k] >= 0 || lane(y, k) == 0) continue;
          first[k] = s;
          // A whole length must arrive as exactly 1, not spread over two samples.
          EXPECT_EQ(lane(y, k), 1.0) << OpcodeTable[opcode].name << ", " << r.name;
        }
      }
      // Traced: 0.5 * 1640 = 820 gives 819, 0.125 * 88200 = 11025 gives 11024, and a huge input
      // clamps to 176399, giving 176398.
      EXPECT_EQ(first[0], r.left) << OpcodeTable[opcode].name << ", " << r.name;
      EXPECT_EQ(first[1], r.right) << OpcodeTable[opcode].name << ", " << r.name;
    }
  }
}

// Index 15 is one beat: 60 * 44100 / 138 samples; the linear kind splits the
// impulse between the two neighbouring samples of that length minus one.
TEST(Delays, TempoSyncedOneBeat) {
  NodeHarness h;
  engine().SongBpm = StereoValue::both(138.0);
  Node* x = h.source(1.0);
  // Input 15/32 makes c * 32 = 15, which selects table index 15.
  Node* n = h.make(op::kLinearDelay, {x, h.source(15.0 / 32)}, {0});
  std::vector<double> out;
  for (int s = 0; s < 19200; ++s) {
    out.push_back(h.step(n).left());
    x->out = StereoValue();
  }
  const double beat = 60.0 * 44100.0 / 138.0;  // 19173.91...
  double sum = 0, moment = 0;
  for (size_t s = 0; s < out.size(); ++s) {
    if (out[s] != 0) {
      // beat - 1 is about 19172.91, so only samples 19172 and 19173 may be nonzero.
      EXPECT_TRUE(s == 19172 || s == 19173) << "sample " << s;
    }
    sum += out[s];
    moment += out[s] * static_cast<double>(s);
  }
  EXPECT_NEAR(sum, 1.0, 1e-9);
  // The weights sum to 1, and their first moment equals the fractional delay, so the interpolation
  // is linear between the two neighbours.
  EXPECT_NEAR(moment, beat - 1, 1e-6);
}

// With the swap bit an echo entering on the left is repeated on the right,
// then on the left, and so on; without it, it stays on the left.
TEST(Delays, PingPongOrder) {
  for (uint16_t param : {uint16_t{0x84}, uint16_t{0x04}}) {
    NodeHarness h;
    Node* x = h.source(StereoValue::pair(1.0, 0.0));
    Node* n = h.make(op::kFeedbackDelay,
                     {x, h.source(100.0), h.source(0.5), h.source(0.0), h.source(1.0)}, {param});
    std::vector<StereoValue> out;
    for (int s = 0; s < 400; ++s) {
      out.push_back(h.step(n));
      x->out = StereoValue();
    }
    const bool swap = param & 0x80;
    for (int echo = 1; echo <= 3; ++echo) {
      const StereoValue y = out[99 * echo];
      // Echo n has level 2^(1 - n): 1, then 0.5, then 0.25.
      const double level = std::ldexp(1.0, 1 - echo);
      // With the swap bit, odd echoes land on the right and even echoes back on the left.
      const bool on_right = swap && echo % 2 == 1;
      EXPECT_EQ(y.left(), on_right ? 0.0 : level) << "param " << param << " echo " << echo;
      EXPECT_EQ(y.right(), on_right ? level : 0.0) << "param " << param << " echo " << echo;
    }
  }
}

TEST(Delays, FeedbackDampingAndMixAreClamped) {
  struct Row {
    const char* name;
    double feedback, damping, mix;
    double expected_feedback, expected_damping, expected_mix;
  } rows[] = {
      {"feedback 1 stops short of 1", 1.0, 0.5, 0.5, kFeedbackBound, 0.5, 0.5},
      {"negatives clamp to 0", -0.5, -1.0, -2.0, 0.0, 0.0, 0.0},
      {"above 1", 3.0, 1.5, 1.5, kFeedbackBound, 1.0, 1.0},
  };
  for (const Row& r : rows) {
    NodeHarness h;
    Node* n = h.make(
        op::kFeedbackDelay,
        {h.source(0.1), h.source(0.3), h.source(r.feedback), h.source(r.damping), h.source(r.mix)},
        {1});
    // One step is a ControlTick, which is when the clamped fields are written.
    h.step(n);
    const auto& f = n->fields<DelayFields>();
    EXPECT_EQ(f.feedback.left(), r.expected_feedback) << r.name;
    EXPECT_EQ(f.damping.left(), r.expected_damping) << r.name;
    EXPECT_EQ(f.mix.left(), r.expected_mix) << r.name;
    // The buffer_length field holds kN whatever the inputs are.
    EXPECT_EQ(f.buffer_length.left(), 176400.0) << r.name;
  }
}

}  // namespace
}  // namespace exm
