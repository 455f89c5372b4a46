/*
 * Checks small nodes one step at a time through NodeHarness: the voice root's product and per-lane
 * alive flags, IsActive reading an input's aux, Controller scaling a table entry, Trigger edge
 * detection, and the order in which Sum accumulates its inputs. It also checks that song
 * validation rejects controller entries beyond the table, and that NoteLengthLookup turns a
 * control value into a length in samples. Tests that write the engine's shared tables or tempo
 * reset them afterwards.
 */
#include <gtest/gtest.h>

#include <limits>

#include "dsp/note_length.h"
#include "tests/engine/fp_guard.h"
#include "tests/engine/node_harness.h"
#include "tests/voices/voice_rig.h"

namespace exm {
namespace {

using test::bits;
using test::FpGuard;
using test::NodeHarness;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const StereoValue kMask = all_ones();

// _mm_movemask_pd collects each lane's sign bit, left into bit 0 and right into bit 1, so a mask
// lane counts as set when its top bit is.
bool lane_set(StereoValue mask, int lane) { return (_mm_movemask_pd(mask) >> lane) & 1; }

// Output is input 0 times input 1 per lane (0.5 × 0.25 = 0.125, -3 × 2 = -6). The alive flags act
// like a not-equal-to-zero test on input 2, so -0.0 is not alive while NaN and an all-ones pattern
// are.
TEST(Plumbing, VoiceRootMultipliesAndFlagsAliveLanes) {
  struct Row {
    const char* name;
    StereoValue alive;
    bool left, right;
  };
  const Row rows[] = {
      {"lanes decide alone", StereoValue::pair(1.0, 0.0), true, false},
      {"negative zero is not alive", StereoValue::both(-0.0), false, false},
      {"a NaN counts as alive", StereoValue::pair(kNaN, -0.5), true, true},
      {"an all-ones mask counts as alive", kMask, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    Node* root =
        h.make(op::kVoiceRoot, {h.source(StereoValue::pair(0.5, -3.0)),
                                h.source(StereoValue::pair(0.25, 2.0)), h.source(row.alive)});
    const StereoValue out = h.step(root);
    EXPECT_EQ(out.left(), 0.125);
    EXPECT_EQ(out.right(), -6.0);
    EXPECT_EQ(lane_set(root->aux, 0), row.left);
    EXPECT_EQ(lane_set(root->aux, 1), row.right);
  }
}

// Each output lane is 1.0 where the input's aux lane is non-zero as a number and 0.0 elsewhere,
// whether aux holds a mask or plain values.
TEST(Plumbing, IsActiveReadsItsInputsAux) {
  struct Row {
    const char* name;
    StereoValue aux;
    double left, right;
  };
  const Row rows[] = {
      {"a mask", cmpneq(StereoValue::pair(0.0, 1.0), StereoValue()), 0.0, 1.0},
      {"plain values", StereoValue::pair(1.0, -0.0), 1.0, 0.0},
      {"zero", StereoValue(), 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    Node* input = h.source(0.0);
    input->aux = row.aux;
    const StereoValue out = h.step(h.make(op::kIsActive, {input}));
    EXPECT_EQ(out.left(), row.left);
    EXPECT_EQ(out.right(), row.right);
  }
}

TEST(Plumbing, ControllerScalesItsTableEntryWithoutTickingTheScale) {
  NodeHarness h;
  // An Add the controller must not tick: its output stays as set here.
  Node* scale = h.make(op::kAdd, {h.source(100.0), h.source(100.0)});
  scale->out = StereoValue::pair(2.0, -1.0);
  // Entry 5 * 128 + 11 follows the table's 128-entries-per-channel layout. Output is the entry
  // times scale's out: 0.75 × 2 = 1.5 and 0.75 × -1 = -0.75.
  Node* controller = h.make(op::kController, {scale}, {5 * 128 + 11});
  engine().ControllerTable[5 * 128 + 11] = StereoValue::both(96 / 128.0);
  const StereoValue out = h.step(controller);
  EXPECT_EQ(out.left(), 1.5);
  EXPECT_EQ(out.right(), -0.75);
  // A stamp still at 0 shows the controller read scale's out without evaluating it.
  EXPECT_EQ(scale->stamp, 0);
  // The table belongs to the engine, not the harness, so the entry is cleared for later tests.
  engine().ControllerTable[5 * 128 + 11] = StereoValue();
}

TEST(Plumbing, TriggerFiresOnceOnEachRiseThroughOneHalf) {
  // Left lane: a held input fires once, a NaN changes nothing; right lane: always high.
  const double input[] = {0.0, 1.0, 1.0, 1.0, 0.2, 0.7, kNaN, 0.5, 0.49, 0.5};
  // Fires on 0 to 1 and on 0.2 to 0.7. The NaN keeps 0.7 as the previous value, so 0.5 after it is
  // no rise. After 0.49, 0.5 fires, so one half counts as high. The right lane fires only on
  // sample 0, rising from the low initial state.
  const double fired[] = {0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  NodeHarness h;
  Node* x = h.source(0.0);
  Node* trigger = h.make(op::kTrigger, {x});
  for (size_t n = 0; n < std::size(input); ++n) {
    x->out = StereoValue::pair(input[n], 1.0);
    const StereoValue out = h.step(trigger);
    EXPECT_EQ(out.left(), fired[n]) << "sample " << n;
    EXPECT_EQ(out.right(), n == 0 ? 1.0 : 0.0) << "sample " << n;
  }
}

TEST(Plumbing, SumAddsFromTheLastInputToTheFirst) {
  // Toward zero, 1 + 2^-53 is 1: the order of the additions shows in the result.
  NodeHarness h;
  Node* sum = h.make(
      op::kSum, {h.source(StereoValue::pair(1.0, -2.0)), h.source(StereoValue::pair(0x1p-53, 0.5)),
                 h.source(StereoValue::pair(0x1p-53, 0.25))});
  const StereoValue out = h.step(sum);
  // Last to first: 2^-53 + 2^-53 = 2^-52, then 1 + 2^-52 is exact. First to last would give 1
  // twice.
  EXPECT_EQ(out.left(), 1.0 + 0x1p-52);
  EXPECT_EQ(out.right(), -1.25) << "lanes add on their own";
}

// The sum is built up in `out` itself, starting from 0 after the inputs are ticked:
// a Sum that is its own input reads the partial sum of the inputs after it.
TEST(Plumbing, SumThatIsItsOwnInputReadsItsPartialSum) {
  struct Row {
    const char* name;
    int self_position;
    double expected;  // every sample
  };
  // With inputs {one, sum}, sum starts at 0, reads itself (0) first, then adds 1 to give 1. With
  // {sum, one}, it adds 1, then reads itself (1) to give 2.
  const Row rows[] = {
      {"self last: reads the 0 it starts from", 1, 1.0},
      {"self first: reads the sum of the input after it", 0, 2.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeHarness h;
    Node* one = h.source(1.0);
    Node* sum = h.make(op::kSum, {one, one});
    sum->inputs[row.self_position] = sum;
    for (int sample = 1; sample <= 3; ++sample)
      EXPECT_EQ(h.step(sum).left(), row.expected) << "sample " << sample;
  }
}

TEST(Plumbing, ControllerEntryMustLieInTheTable) {
  // The table holds 16 × 128 = 2048 entries, so 2047 is the last valid one, and the error for 2048
  // names the entry.
  for (uint16_t entry : {uint16_t{2047}, uint16_t{2048}}) {
    SCOPED_TRACE(entry);
    test::TestSong t;
    t.master(t.node(op::kController, {t.constant(1)}, {entry}));
    const auto error = ValidateSong(t.build(64));
    if (entry < 2048) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find("controller entry 2048"), std::string::npos) << *error;
    }
  }
}

TEST(NoteLength, LookupClampsAndTruncatesTheControlValue) {
  struct Row {
    const char* name;
    double v;
    double beats;  // the table entry's value, as float
  };
  // The control value is clamped to [0, 1], and NaN reads entry 0. It then selects a table entry
  // by truncation, so 0.5 - 2^-40 still reads entry 15 (one beat), and 10/32 reads entry 10.
  const Row rows[] = {
      {"0 is the shortest", 0.0, 1.0 / 32},
      {"just below an entry", 0.5 - 0x1p-40, 1.0},
      {"0.5 is entry 16", 0.5, static_cast<float>(4.0 / 3)},
      {"a third of a beat", 10 / 32.0, static_cast<float>(1.0 / 3)},
      {"1 is the last", 1.0, 7.0},
      {"negatives clamp to 0", -4.0, 1.0 / 32},
      {"large values clamp to 1", 9.0, 7.0},
      {"NaN reads the first entry", kNaN, 1.0 / 32},
  };
  double one_beat;
  {
    FpGuard guard;
    one_beat = 1.0 * 60.0 * 44100.0 / 138.0;
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    double expected;
    {
      FpGuard guard;
      // Length in samples is beats × 60 × 44100 / bpm; at 138 bpm one beat is about 19173.9
      // samples.
      expected = row.beats * 60.0 * 44100.0 / 138.0;
    }
    // The tempo is global engine state: it is set before each lookup and cleared after the loop.
    engine().SongBpm = StereoValue::both(138.0);
    StereoValue length;
    {
      FpGuard guard;
      length = NoteLengthLookup(StereoValue::pair(row.v, 15 / 32.0));
    }
    EXPECT_EQ(bits(length.left()), bits(expected));
    EXPECT_EQ(bits(length.right()), bits(one_beat)) << "entry 15 is one beat";
  }
  engine().SongBpm = StereoValue();
}

}  // namespace
}  // namespace exm
