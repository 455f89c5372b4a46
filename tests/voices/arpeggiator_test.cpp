#include <gtest/gtest.h>

#include "dsp/math_kernels.h"
#include "tests/engine/fp_guard.h"
#include "tests/voices/voice_rig.h"

namespace exm {
namespace {

using test::bits;
using test::FpGuard;
using test::manager;
using test::ManagerSpec;
using test::node_of;
using test::Ref;
using test::Rig;
using test::state_of;
using test::TestSong;
using test::voice_root;
using test::voice_value;

// At this tempo the step input 0 (1/32 beat) gives a step length of exactly 15
// samples, so a step lasts 16: one step per control period.
constexpr float kSixteenSampleSteps = 5512.5f;
constexpr uint16_t kFullGate = 0x7FE0;  // velocity 127, divider 1.0, no transpose

// A pattern with loop step `loop` whose 32 steps repeat `cycle`.
std::vector<uint16_t> pattern(int loop, const std::vector<uint16_t>& cycle) {
  std::vector<uint16_t> words{static_cast<uint16_t>(loop)};
  for (int k = 0; k < 32; ++k) words.push_back(cycle[k % cycle.size()]);
  return words;
}

// Channel 0 plays an arpeggiating manager whose voices live while their gate is
// up (or for ever, with `voices_end` false) and output their gate.
struct ArpSong {
  TestSong t;
  Ref m;
  ArpSong(const ManagerSpec& spec, const std::vector<uint16_t>& words, float glide = 0,
          bool voices_end = true) {
    Ref gate = voice_value(t, op::kVoiceGate);
    m = manager(t, voice_root(t, gate, t.constant(1), voices_end ? gate : t.constant(1)), spec,
                t.constant(0), t.constant(glide), t.constant(0));
    t.instrument(0, m);
    t.pattern(words);
  }
  Song build(int blocks) const { return t.build(64 * blocks, kSixteenSampleSteps); }
};

// Records the key of every voice the manager starts, in the order of their serials.
struct StartedKeys {
  const VoiceManagerState& s;
  std::vector<int> keys;
  uint32_t seen = 0;
  void operator()(int64_t) {
    for (; seen < engine_lane().VoiceSerialCounter; ++seen) {
      for (const Voice& v : s.voices) {
        if (v.root != nullptr && v.serial == seen) keys.push_back(v.note);
      }
    }
  }
};

TEST(Arpeggiator, WalksHeldKeysInPitchOrderOverOctaves) {
  struct Row {
    const char* name;
    int mode, octaves;
    std::vector<int> keys, later_keys;  // pressed at block 0 and at block 1
    uint16_t step;
    std::vector<int> expected;
  };
  const Row rows[] = {
      {"Up over two octaves", 1, 2, {64, 60}, {}, kFullGate, {60, 64, 72, 76, 60, 64, 72, 76}},
      {"Down over two octaves", 2, 2, {60, 64}, {}, kFullGate, {64, 60, 76, 72, 64, 60, 76, 72}},
      {"one key over three octaves", 1, 3, {60}, {}, kFullGate, {60, 72, 84, 60, 72, 84, 60, 72}},
      {"octave count 0 walks one octave",
       1,
       0,
       {67, 60},
       {},
       kFullGate,
       {60, 67, 60, 67, 60, 67, 60, 67}},
      {"modes above Chord walk up",
       9,
       1,
       {62, 60},
       {},
       kFullGate,
       {60, 62, 60, 62, 60, 62, 60, 62}},
      {"the step's transpose", 1, 1, {60, 64}, {}, 0x7F25, {65, 69, 65, 69, 65, 69, 65, 69}},
      {"a key added below the walk waits for the next pass",
       1,
       1,
       {60, 67},
       {62},
       kFullGate,
       {60, 67, 60, 67, 60, 62, 67, 60}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArpSong song({.arp_mode = row.mode, .arp_octaves = row.octaves}, pattern(0, {row.step}));
    for (int key : row.keys) song.t.note_on(0, 0, key, 100);
    for (int key : row.later_keys) song.t.note_on(0, 1, key, 100);
    Rig rig(song.build(2));
    StartedKeys started{state_of(song.t, song.m)};
    rig.render_until(128, started);
    EXPECT_EQ(started.keys, row.expected);
  }
}

TEST(Arpeggiator, ChordPlaysEveryHeldKeyAndDropsWhatTheListCannotHold) {
  struct Row {
    const char* name;
    int first_key, key_count;
    std::vector<int> expected;  // one step, in the order of the voices' serials
  };
  std::vector<int> top32;
  for (int key = 68; key < 100; ++key) top32.push_back(key);
  const Row rows[] = {
      {"three keys, transposed down an octave", 60, 3, {48, 49, 50}},
      {"40 keys: the highest 32", 60, 40, top32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint16_t step = row.key_count == 3 ? 0x7FD4 : kFullGate;  // 0xD4: -12, divider 1.0
    ArpSong song({.arp_mode = 3}, pattern(0, {step}));
    for (int k = 0; k < row.key_count; ++k) song.t.note_on(0, 0, row.first_key + k, 100);
    Rig rig(song.build(1));
    StartedKeys started{state_of(song.t, song.m)};
    rig.render_until(64, started);
    ASSERT_EQ(started.keys.size(), 4 * row.expected.size()) << "a chord on each of four steps";
    EXPECT_EQ(std::vector<int>(started.keys.begin(), started.keys.begin() + row.expected.size()),
              row.expected);
    EXPECT_EQ(state_of(song.t, song.m).voice_count, static_cast<int>(row.expected.size()));
    double pitch_factor;
    {
      FpGuard guard;
      pitch_factor = fast_exp2(StereoValue()).left();
    }
    EXPECT_EQ(bits(manager_fields(node_of(song.t, song.m)).pitch_factor.left()), bits(pitch_factor))
        << "the fields after the list are intact";
  }
}

// The manager's output is the gate of its one sounding voice: 1.0 while the step's
// gate runs. Steps last 16 samples; every fourth step has a note.
TEST(Arpeggiator, GateLastsTheStepDividedAndTiesExtendIt) {
  struct Row {
    const char* name;
    std::vector<uint16_t> cycle;
    int gate_samples;
  };
  const Row rows[] = {
      {"divider 1.0: the whole step", {kFullGate, 0, 0, 0}, 16},
      {"divider 1.5", {0x7FA0, 0, 0, 0}, 11},
      {"0x7F60 and three rests: half a step", {0x7F60, 0, 0, 0}, 8},
      {"divider 3.0", {0x7F20, 0, 0, 0}, 6},
      {"a tie word carries the note through its step", {kFullGate, 0x00E0, 0, 0}, 32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArpSong song({.arp_mode = 1}, pattern(0, row.cycle));
    song.t.note_on(0, 0, 60, 100);
    Rig rig(song.build(2));
    Node* mn = node_of(song.t, song.m);
    std::vector<double> out;
    rig.render_until(128, [&](int64_t) { out.push_back(mn->out.left()); });
    for (int f = 0; f < 128; ++f)
      ASSERT_EQ(out[f], f % 64 < row.gate_samples ? 1.0 : 0.0) << "frame " << f;
  }
}

// Steps of 9.5 samples last 10 and fall between ControlTicks: each step ends the
// sounding note at once, while its new note waits for the next ControlTick (two
// steps' notes may start together). The output counts the voices whose gate is up.
TEST(Arpeggiator, StepsBetweenControlTicksReleaseAtOnceAndStartLater) {
  TestSong t;
  Ref gate = voice_value(t, op::kVoiceGate);
  Ref m = manager(t, voice_root(t, gate, t.constant(1), gate), {.arp_mode = 1}, t.constant(0),
                  t.constant(0), t.constant(0));
  t.instrument(0, m);
  t.pattern(pattern(0, {kFullGate}));
  t.note_on(0, 0, 60, 100);
  // 1/32 beat at this tempo is about 9.5 samples.
  Rig rig(t.build(64, 8703.947f));
  Node* mn = node_of(t, m);
  std::vector<double> out;
  rig.render_until(64, [&](int64_t) { out.push_back(mn->out.left()); });
  // Steps begin at frames 0, 10, 20, ... 60; ControlTicks at 0, 16, 32, 48.
  const struct {
    int from, to;
    double sounding;
  } spans[] = {{0, 10, 1},  {10, 16, 0}, {16, 20, 1}, {20, 32, 0},
               {32, 40, 2}, {40, 48, 0}, {48, 50, 1}, {50, 64, 0}};
  ASSERT_EQ(out.size(), 64u);
  for (const auto& span : spans) {
    for (int f = span.from; f < span.to; ++f) EXPECT_EQ(out[f], span.sounding) << "frame " << f;
  }
}

// Step 0 transposes up an octave, so a restart shows as the return of that step.
TEST(Arpeggiator, RestartsOnNoteOnWithTheFlagAndAfterSilence) {
  struct Row {
    const char* name;
    bool restart;
    std::vector<int> expected;
  };
  const Row rows[] = {
      {"no restart flag: the walk runs on",
       false,
       {72, 60, 60, 60, 64, 60, 64, 60, 74, 62, 62, 62}},
      {"restart flag: step 0 and the lowest key again",
       true,
       {72, 60, 60, 60, 72, 64, 60, 64, 74, 62, 62, 62}},
  };
  std::vector<uint16_t> cycle(32, kFullGate);
  cycle[0] = 0x7FEC;  // +12
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ArpSong song({.arp_mode = 1, .arp_restart = row.restart}, pattern(1, cycle));
    song.t.note_on(0, 0, 60, 100);
    song.t.note_on(0, 1, 64, 100);
    song.t.note_off(0, 2, 60);
    song.t.note_off(0, 2, 64);
    song.t.note_on(0, 3, 62, 100);
    Rig rig(song.build(4));
    StartedKeys started{state_of(song.t, song.m)};
    rig.render_until(256, started);
    EXPECT_EQ(started.keys, row.expected);
  }
}

TEST(Arpeggiator, PatternContinuesAtItsLoopStep) {
  // Steps 0-31 transpose by their index mod 4; after step 31 the walk goes on at step 30.
  std::vector<uint16_t> cycle;
  for (int k = 0; k < 4; ++k) cycle.push_back(static_cast<uint16_t>(kFullGate + k));
  ArpSong song({.arp_mode = 1}, pattern(30, cycle));
  song.t.note_on(0, 0, 60, 100);
  Rig rig(song.build(10));
  StartedKeys started{state_of(song.t, song.m)};
  rig.render_until(64 * 10, started);
  ASSERT_EQ(started.keys.size(), 40u);
  for (int k = 0; k < 40; ++k) {
    const int step = k < 32 ? k : 30 + (k - 32) % 2;
    EXPECT_EQ(started.keys[k], 60 + step % 4) << "step " << k;
  }
}

TEST(Arpeggiator, ReleasingAllKeysReleasesEveryVoiceIncludingTheMonoOne) {
  // A mono arpeggio: the glide voice is retuned by every step and keeps sounding.
  ArpSong song({.arp_mode = 1}, pattern(0, {kFullGate}), 1.0f, false);
  song.t.note_on(0, 0, 60, 100);
  song.t.note_on(0, 0, 64, 100);
  song.t.note_off(0, 1, 60);
  song.t.note_off(0, 1, 64);
  Rig rig(song.build(2));
  const VoiceManagerState& s = state_of(song.t, song.m);
  rig.render_until(64);
  ASSERT_NE(s.glide_voice, nullptr);
  EXPECT_EQ(s.voice_count, 1);
  EXPECT_EQ(s.glide_voice->gate.left(), 1.0) << "steps do not release the glide voice";
  EXPECT_EQ(s.glide_voice->note, 64);
  const Voice* mono = s.glide_voice;
  double gate_after_release = -1;
  rig.render_until(128, [&](int64_t f) {
    if (f == 64) gate_after_release = mono->gate.left();
  });
  EXPECT_EQ(gate_after_release, 0.0) << "released in the sample the last key went up";
  EXPECT_EQ(mono->note, -1);
  EXPECT_EQ(s.glide_voice, nullptr);
}

}  // namespace
}  // namespace exm
