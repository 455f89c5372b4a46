/*
 * Checks the voice manager by building small songs with TestSong, rendering them sample by sample
 * through Rig, and reading the manager's VoiceManagerState and node outputs at block boundaries.
 * Each test wraps a voice_root body in a manager, schedules note and controller events by block
 * index, and then renders to chosen frames. It then checks slot choice, voice_order, serials,
 * gates, mono glide, aux and validation messages. Expected audio values are recomputed with the
 * engine's own kernels under FpGuard and compared bit for bit. A manager built without a spec uses
 * slots up to 63; kEightVoices limits it to slots 0 to 7.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "dsp/math_kernels.h"
#include "tests/engine/fp_guard.h"
#include "tests/voices/voice_rig.h"

namespace exm {
namespace {

using test::bits;
using test::channel_root;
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

// Polyphony code 3 is the eight-voice limit that the stealing and slot tests rely on; with it,
// slots 7 down to 0 are used.
constexpr ManagerSpec kEightVoices{.polyphony_code = 3};

// Per-sample frequency of a key: 2 to the power of (key - 69) times the semitone factor, times
// 440/44100. This uses fast_exp2 on a StereoValue so the result matches the engine's bits. For key
// 69 the exponent is zero.
double frequency_of_key(int key) {
  FpGuard guard;
  return (fast_exp2(StereoValue::both(key - 69) * k::kSemitoneFactor) * k::k440 / k::k44100).left();
}

// Returns the lowest slot holding a voice (non-null root) whose note still equals the key, or -1.
// Released voices show note -1, so this finds only voices whose key is still down.
int slot_with_note(const VoiceManagerState& s, int note) {
  for (int i = 0; i < kMaxVoices; ++i)
    if (s.voices[i].root != nullptr && s.voices[i].note == note) return i;
  return -1;
}

// Keys 60 to 67 fill all eight slots in blocks 0 to 7, the listed keys are released in block 8,
// and key 80 in block 9 must steal. "Oldest" means the earliest started: with 65 and 63 released,
// 63 (started in block 3) is stolen before 65 (block 5).
TEST(VoiceManager, StealsTheOldestReleasedVoiceElseTheOldestHeld) {
  struct Row {
    const char* name;
    std::vector<int> released;
    int stolen_key;
  };
  const Row rows[] = {
      {"every voice held: the oldest held one", {}, 60},
      {"released voices first, the oldest of them", {65, 63}, 63},
      {"a released voice before older held ones", {66}, 66},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSong t;
    // Voices never end by themselves: released ones keep their slots.
    Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)), kEightVoices);
    t.instrument(0, m);
    for (int i = 0; i < 8; ++i) t.note_on(0, i, 60 + i, 100);
    for (int key : row.released) t.note_off(0, 8, key);
    t.note_on(0, 9, 80, 100);
    Rig rig(t.build(64 * 12));
    rig.render_until(64 * 8);
    const VoiceManagerState& s = state_of(t, m);
    int notes_before[kMaxVoices];
    for (int i = 0; i < kMaxVoices; ++i) notes_before[i] = s.voices[i].note;
    // Looked up at frame 512, before block 8's note-offs set the released notes to -1.
    const int stolen = slot_with_note(s, row.stolen_key);
    ASSERT_GE(stolen, 0);
    Node* old_root = s.voices[stolen].root;
    bool old_root_released = false;
    // Frame 576 is the first sample of block 9; the old root's is_global flag is read there as the
    // sign that the stolen subgraph was released.
    rig.render_until(64 * 10, [&](int64_t frame) {
      if (frame == 64 * 9) old_root_released = old_root->is_global == 1;
    });
    EXPECT_EQ(s.voice_count, 8);
    EXPECT_EQ(s.voices[stolen].note, 80);
    // The eight earlier notes took serials 0 to 7, so the stealing note gets 8.
    EXPECT_EQ(s.voices[stolen].serial, 8u);
    EXPECT_NE(s.voices[stolen].root, old_root);
    EXPECT_TRUE(old_root_released) << "the stolen subgraph is released";
    for (int i = 0; i < kMaxVoices; ++i) {
      if (i == stolen) continue;
      // Released keys must now read -1 and every other slot keeps its note.
      const int expected = std::count(row.released.begin(), row.released.end(), notes_before[i])
                               ? -1
                               : notes_before[i];
      EXPECT_EQ(s.voices[i].note, expected) << "slot " << i;
    }
  }
}

// Keys 60, 62 and 64 take slots 7, 6 and 5 from the top. Ending 62 moves the last voice_order
// entry (5) into its place: {7,6,5} becomes {7,5}. Key 65 then takes slot 6 and is appended at the
// end.
TEST(VoiceManager, TakesTheHighestFreeSlotAndRefillsEndedOnes) {
  TestSong t;
  // A voice lives while its gate is up, so it ends in the sample of its release.
  Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), voice_value(t, op::kVoiceGate)),
                  kEightVoices);
  t.instrument(0, m);
  t.note_on(0, 0, 60, 100);
  t.note_on(0, 1, 62, 100);
  t.note_on(0, 2, 64, 100);
  t.note_off(0, 3, 62);
  t.note_on(0, 4, 65, 100);
  Rig rig(t.build(64 * 6));
  const VoiceManagerState& s = state_of(t, m);
  auto order = [&] { return std::vector<int>(s.voice_order, s.voice_order + s.voice_count); };

  rig.render_until(64 * 3);
  EXPECT_EQ(order(), (std::vector<int>{7, 6, 5}));
  EXPECT_EQ(slot_with_note(s, 62), 6);
  rig.render_until(64 * 4);
  EXPECT_EQ(order(), (std::vector<int>{7, 5})) << "the last entry fills the ended one's place";
  EXPECT_EQ(s.voices[6].root, nullptr);
  rig.render_until(64 * 5);
  EXPECT_EQ(order(), (std::vector<int>{7, 5, 6}));
  EXPECT_EQ(slot_with_note(s, 65), 6) << "the highest free slot below the voice count";
}

// The same key twice fills slots 7 and 6. The note-off scans voice_order from its end, so slot 6,
// the newer voice, is the one released, with its gate set to 0.
TEST(VoiceManager, KeyPressedTwiceGetsTwoVoicesAndOneNoteOffReleasesOne) {
  TestSong t;
  Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)), kEightVoices);
  t.instrument(0, m);
  t.note_on(0, 0, 60, 100);
  t.note_on(0, 1, 60, 90);
  t.note_off(0, 2, 60);
  Rig rig(t.build(64 * 4));
  const VoiceManagerState& s = state_of(t, m);
  rig.render_until(64 * 2);
  ASSERT_EQ(s.voice_count, 2);
  EXPECT_EQ(s.voices[7].note, 60);
  EXPECT_EQ(s.voices[6].note, 60);
  rig.render_until(64 * 3);
  EXPECT_EQ(s.voices[6].note, -1) << "found first from the end of voice_order";
  EXPECT_EQ(s.voices[6].gate.left(), 0.0);
  EXPECT_EQ(s.voices[7].note, 60);
  EXPECT_EQ(s.voices[7].gate.left(), 1.0);
}

// Both events are in block 1. Items of one period are handled from the last written back, so the
// note-off runs first, finds no voice, and the voice started after it keeps its gate.
TEST(VoiceManager, NoteOffBeforeNoteOnOfOneKeyInOneControlPeriod) {
  TestSong t;
  Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)), kEightVoices);
  t.instrument(0, m);
  t.note_on(0, 1, 60, 100);
  t.note_off(0, 1, 60);
  t.note_off(0, 3, 60);
  Rig rig(t.build(64 * 5));
  const VoiceManagerState& s = state_of(t, m);
  rig.render_until(64 * 3);
  ASSERT_EQ(s.voice_count, 1);
  EXPECT_EQ(s.voices[7].note, 60) << "the note-off came first and matched no voice";
  EXPECT_EQ(s.voices[7].gate.left(), 1.0);
  rig.render_until(64 * 4);
  EXPECT_EQ(s.voices[7].note, -1) << "a later note-off releases it";
}

// The chord is written 60, 64, 67 in one block but handled in reverse. Key 67 gets slot 63 and
// serial 0, and key 60 gets slot 61 and serial 2.
TEST(VoiceManager, ItemsOfOnePeriodStartFromTheLastWritten) {
  TestSong t;
  Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)));
  t.instrument(0, m);
  for (int key : {60, 64, 67}) t.note_on(0, 0, key, 100);
  Rig rig(t.build(64));
  rig.render_until(64);
  const VoiceManagerState& s = state_of(t, m);
  EXPECT_EQ(slot_with_note(s, 67), 63);
  EXPECT_EQ(slot_with_note(s, 64), 62);
  EXPECT_EQ(slot_with_note(s, 60), 61);
  EXPECT_EQ(s.voices[63].serial, 0u) << "the chord's last key is the oldest voice";
  EXPECT_EQ(s.voices[61].serial, 2u);
}

// The alive input is constant 0, so the voice outputs its velocity only on frame 64, when it
// starts. It is then removed, leaving count 0 and a null root.
TEST(VoiceManager, VoiceThatIsNotAliveOnItsFirstSamplePlaysOneSample) {
  TestSong t;
  Ref m =
      manager(t, voice_root(t, voice_value(t, op::kVoiceVelocity), t.constant(1), t.constant(0)));
  t.instrument(0, m);
  t.note_on(0, 1, 60, 100);
  Rig rig(t.build(64 * 3));
  Node* mn = node_of(t, m);
  std::vector<double> out;
  rig.render_until(64 * 3, [&](int64_t) { out.push_back(mn->out.left()); });
  for (int f = 0; f < 64 * 3; ++f) EXPECT_EQ(out[f], f == 64 ? 100 / 128.0 : 0.0) << "frame " << f;
  EXPECT_EQ(state_of(t, m).voice_count, 0);
  EXPECT_EQ(state_of(t, m).voices[63].root, nullptr);
}

// Each voice value seen through a one-voice manager: key 84, velocity 100, pitch
// offset -0.1875 (24 semitones down).
TEST(VoiceManager, VoiceValuesCarryPitchVelocityTriggerAndGate) {
  // A pitch offset of -0.1875 times 128 is -24 semitones. Key 84 therefore reads note 60/128, and
  // its frequency is key 84's frequency times this factor.
  double pitch_factor;
  {
    FpGuard guard;
    pitch_factor = fast_exp2(StereoValue::both(-0.1875) * k::k128 * k::kSemitoneFactor).left();
  }
  double shifted_frequency;
  {
    const double f = frequency_of_key(84);
    FpGuard guard;
    shifted_frequency = (StereoValue::both(f) * StereoValue::both(pitch_factor)).left();
  }
  struct Row {
    const char* name;
    int opcode;
    double first, second;
  };
  const Row rows[] = {
      {"VoiceFrequency", op::kVoiceFrequency, shifted_frequency, shifted_frequency},
      {"VoiceNote", op::kVoiceNote, 60 / 128.0, 60 / 128.0},
      {"VoiceVelocity", op::kVoiceVelocity, 100 / 128.0, 100 / 128.0},
      {"VoiceTrigger", op::kVoiceTrigger, 1.0, 0.0},
      {"VoiceGate", op::kVoiceGate, 1.0, 1.0},
      {"VoiceReserved", op::kVoiceReserved, 0.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSong t;
    // The three inputs after the spec are the pitch offset, the glide input and a third input held
    // at 0.
    Ref m = manager(t, voice_root(t, voice_value(t, row.opcode), t.constant(1), t.constant(1)), {},
                    t.constant(-0.1875f), t.constant(0), t.constant(0));
    t.instrument(0, m);
    t.note_on(0, 0, 84, 100);
    Rig rig(t.build(64));
    Node* mn = node_of(t, m);
    std::vector<StereoValue> out;
    rig.render_until(64, [&](int64_t f) {
      if (f < 2) out.push_back(mn->out);
    });
    ASSERT_EQ(out.size(), 2u);
    // Trigger is 1 on the first sample and 0 on the second. Every other value holds across both
    // samples, and the left and right channels carry the same bits.
    EXPECT_EQ(bits(out[0].left()), bits(row.first)) << out[0].left();
    EXPECT_EQ(bits(out[0].right()), bits(row.first));
    EXPECT_EQ(bits(out[1].left()), bits(row.second)) << out[1].left();
  }
}

// A pitch offset that climbs by one semitone per sample: the note value follows
// it in every sample, the frequency only from one ControlTick to the next.
TEST(VoiceManager, PitchOffsetMovesTheNoteEverySampleAndTheFrequencyOnControlTicks) {
  const double key60 = frequency_of_key(60);
  auto shifted = [&](int semitones) {
    FpGuard guard;
    return (StereoValue::both(key60) *
            fast_exp2(StereoValue::both(semitones / 128.0) * k::k128 * k::kSemitoneFactor))
        .left();
  };
  struct Row {
    const char* name;
    int opcode;
    bool per_control_tick;
  };
  const Row rows[] = {
      {"note value", op::kVoiceNote, false},
      {"frequency", op::kVoiceFrequency, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSong t;
    Ref ramp = t.forward();
    // The ramp feeds back on itself through an Add, growing by 1/128 (one semitone once scaled by
    // 128) per sample.
    t.define(ramp, op::kAdd, {ramp, t.constant(1 / 128.0f)});
    Ref m = manager(t, voice_root(t, voice_value(t, row.opcode), t.constant(1), t.constant(1)), {},
                    ramp, t.constant(0), t.constant(0));
    t.instrument(0, m);
    t.note_on(0, 0, 60, 100);
    Rig rig(t.build(64));
    Node* mn = node_of(t, m);
    std::vector<double> out;
    rig.render_until(64, [&](int64_t) { out.push_back(mn->out.left()); });
    ASSERT_EQ(out.size(), 64u);
    for (int f = 0; f < 64; ++f) {
      // The manager ticks the ramp first, so it reads f + 1 semitones in frame f.
      const double expected =
          row.per_control_tick ? shifted(f - f % 16 + 1) : (60.0 + f + 1) / 128.0;
      EXPECT_EQ(bits(out[f]), bits(expected)) << "frame " << f;
    }
  }
}

TEST(VoiceManager, NodesOutsideVoicesReadASilentVoice) {
  TestSong t;
  Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)));
  t.instrument(0, m);
  // Evaluated after the manager's voice walk in every sample, and before any voice exists.
  Ref gate = t.node(op::kVoiceGate, {t.constant(1)});
  Ref note = t.node(op::kVoiceNote, {t.constant(1)});
  Ref env = t.node(op::kEnvelope,
                   {t.constant(0), t.constant(0), t.constant(0.5f), t.constant(0), t.constant(1)});
  t.master(
      t.node(op::kAdd, {t.node(op::kAdd, {t.node(op::kAdd, {channel_root(0), gate}), note}), env}));
  t.note_on(0, 1, 72, 100);
  Rig rig(t.build(64 * 3));
  std::vector<Node*> probes = {node_of(t, gate), node_of(t, note), node_of(t, env)};
  int nonzero = 0;
  rig.render_until(64 * 3, [&](int64_t) {
    // Counts any probe whose out or aux has a non-zero bit, across all 192 frames, including those
    // after the voice starts in block 1.
    for (Node* p : probes) nonzero += !all_bits_zero(p->out) || !all_bits_zero(p->aux);
  });
  EXPECT_EQ(state_of(t, m).voice_count, 1);
  EXPECT_EQ(nonzero, 0);
}

// Legato notes on a mono manager: the note value of the glide voice in the frames
// after a second key, for glide times of one and of sixteen samples.
TEST(VoiceManager, GlideMovesTheMonoVoiceTowardsTheNewKey) {
  // A glide input of 1.0 or more gives a one-sample glide; 0.01 gives the shortest note length,
  // converted to samples at the tempo.
  struct Row {
    const char* name;
    float glide;
    float tempo;
    int samples;  // the glide time those give
  };
  const Row rows[] = {
      {"glide input 1.0: one sample", 1.0f, 138.0f, 1},
      {"glide input above 1.0: one sample", 3.0f, 138.0f, 1},
      // 1/32 beat at 5167.96875 beats per minute lasts 16 samples.
      {"glide input 0.01: the shortest note length", 0.01f, 5167.96875f, 16},
  };
  const double key72 = frequency_of_key(72);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSong t;
    Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)), {},
                    t.constant(0), t.constant(row.glide), t.constant(0));
    t.instrument(0, m);
    t.note_on(0, 0, 60, 100);
    t.note_on(0, 1, 72, 50);
    Rig rig(t.build(64 * 2, row.tempo));
    const VoiceManagerState& s = state_of(t, m);
    std::vector<double> notes;
    rig.render_until(64 * 2, [&](int64_t f) {
      if (f >= 64) notes.push_back(s.glide_voice->note_value.left());
    });
    ASSERT_NE(s.glide_voice, nullptr);
    EXPECT_EQ(s.voice_count, 1) << "a legato note starts no voice";
    EXPECT_EQ(s.glide_voice->velocity.left(), 100 / 128.0) << "nor changes the velocity";
    for (int k = 0; k < 64; ++k) {
      // The note value moves linearly from 60 to 72 over the glide time. With 16 samples, frame 72
      // (k = 8) reads 66/128.
      const double expected =
          (60.0 + 12.0 * std::min(static_cast<double>(k) / row.samples, 1.0)) / 128.0;
      EXPECT_EQ(notes[k], expected) << "frame " << 64 + k;
    }
    EXPECT_EQ(bits(s.glide_voice->frequency.left()), bits(key72))
        << "at the target the pitch is the key's own";
  }
}

// A glide input of 1 makes the manager mono. Slot 63 retunes to each new key and returns to the
// newest held key when the sounding one is released. After the last release it keeps its slot with
// its gate at 0, so the next key starts in slot 62.
TEST(VoiceManager, MonoVoiceReturnsToTheNewestHeldKeyAndEndsWithTheLast) {
  TestSong t;
  Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)), {}, t.constant(0),
                  t.constant(1), t.constant(0));
  t.instrument(0, m);
  t.note_on(0, 0, 60, 100);
  t.note_on(0, 1, 64, 100);
  t.note_on(0, 2, 67, 100);
  t.note_off(0, 3, 67);
  t.note_off(0, 4, 60);
  t.note_off(0, 5, 64);
  t.note_on(0, 6, 70, 100);
  struct Step {
    const char* name;
    int first_note;  // voice in slot 63
    double first_gate;
    int glide_slot;  // -1: none
    int voice_count;
  };
  const Step steps[] = {
      {"first key", 60, 1.0, 63, 1},
      {"second key retunes", 64, 1.0, 63, 1},
      {"third key retunes", 67, 1.0, 63, 1},
      {"sounding key up: back to the newest held", 64, 1.0, 63, 1},
      {"another key up: no change", 64, 1.0, 63, 1},
      {"last key up: released", -1, 0.0, -1, 1},
      {"next key: a fresh voice beside the old one", -1, 0.0, 62, 2},
  };
  Rig rig(t.build(64 * 7));
  const VoiceManagerState& s = state_of(t, m);
  for (size_t b = 0; b < std::size(steps); ++b) {
    const Step& e = steps[b];
    rig.render_until(64 * (b + 1));
    EXPECT_EQ(s.voices[63].note, e.first_note) << e.name;
    EXPECT_EQ(s.voices[63].gate.left(), e.first_gate) << e.name;
    // The glide voice's slot is its pointer offset into the voices array.
    EXPECT_EQ(s.glide_voice == nullptr ? -1 : static_cast<int>(s.glide_voice - s.voices),
              e.glide_slot)
        << e.name;
    EXPECT_EQ(s.voice_count, e.voice_count) << e.name;
    if (s.glide_voice != nullptr) {
      EXPECT_EQ(s.glide_voice->note_value.left(), s.glide_voice->note / 128.0) << e.name;
    }
  }
  EXPECT_EQ(s.voices[62].note, 70);
}

TEST(VoiceManager, GlideInputDroppingToZeroKeepsTheMonoVoiceOnItsTarget) {
  TestSong t;
  // Controller 1 of channel 0, doubled: 127 gives a glide input above 1.0.
  Ref glide = t.node(op::kController, {t.constant(2)}, {1});
  Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)), {}, t.constant(0),
                  glide, t.constant(0));
  t.instrument(0, m);
  t.controller(0, 0, 1, 127);
  t.note_on(0, 0, 60, 100);
  t.controller(0, 1, 1, 0);
  t.note_on(0, 2, 67, 100);
  t.note_off(0, 3, 67);
  t.note_off(0, 4, 60);
  t.note_on(0, 5, 72, 100);
  Rig rig(t.build(64 * 6));
  const VoiceManagerState& s = state_of(t, m);
  std::vector<double> notes;
  rig.render_until(64 * 4, [&](int64_t f) {
    // Frame 128 is the first sample after key 67 arrives, and frame 192 the first after key 67 is
    // released with 60 still held.
    if (f == 128 || f == 192) notes.push_back(s.glide_voice->note_value.left());
  });
  EXPECT_TRUE(all_bits_zero(manager_fields(node_of(t, m)).glide_time));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], 67 / 128.0) << "new keys still go to the glide voice, at once";
  EXPECT_EQ(notes[1], 60 / 128.0) << "and so does the return to a held key";
  EXPECT_EQ(s.voice_count, 1);
  rig.render_until(64 * 6);
  // With the glide input at 0 and no mono voice held, key 72 starts an ordinary voice in slot 62,
  // beside the released one in 63.
  EXPECT_EQ(s.glide_voice, nullptr) << "the next key is polyphonic";
  EXPECT_EQ(s.voice_count, 2);
  EXPECT_EQ(s.voices[63].note, -1);
  EXPECT_EQ(s.voices[62].note, 72);
}

TEST(VoiceManager, MonoVoiceThatEndsMakesWayForAFreshVoice) {
  TestSong t;
  // Each voice lives for one sample, its key still held.
  Ref m = manager(t, voice_root(t, voice_value(t, op::kVoiceNote), t.constant(1), t.constant(0)),
                  {}, t.constant(0), t.constant(1), t.constant(0));
  t.instrument(0, m);
  t.note_on(0, 0, 60, 100);
  t.note_on(0, 1, 64, 100);
  Rig rig(t.build(64 * 2));
  Node* mn = node_of(t, m);
  std::vector<double> out;
  rig.render_until(64 * 2, [&](int64_t f) {
    if (f % 64 == 0) out.push_back(mn->out.left());
  });
  EXPECT_EQ(out, (std::vector<double>{60 / 128.0, 64 / 128.0}));
  EXPECT_EQ(state_of(t, m).glide_voice, nullptr);
  EXPECT_EQ(state_of(t, m).voice_count, 0);
}

TEST(VoiceManager, AuxTellsWhetherAnyKeyIsHeld) {
  TestSong t;
  Ref m = manager(t, voice_root(t, t.constant(1), t.constant(1), t.constant(1)));
  t.instrument(0, m);
  t.note_on(0, 1, 60, 100);
  t.note_on(0, 2, 62, 100);
  t.note_off(0, 3, 60);
  t.note_off(0, 4, 62);
  Rig rig(t.build(64 * 5));
  Node* mn = node_of(t, m);
  // Key 60 is held from block 1 and key 62 from block 2. Aux stays 1 until both are up in block 4,
  // on both channels.
  const double expected[] = {0.0, 1.0, 1.0, 1.0, 0.0};
  for (int b = 0; b < 5; ++b) {
    rig.render_until(64 * (b + 1));
    EXPECT_EQ(mn->aux.left(), expected[b]) << "block " << b;
    EXPECT_EQ(mn->aux.right(), expected[b]) << "block " << b;
  }
}

TEST(VoiceManager, ValidationNamesTheManagersLimits) {
  struct Row {
    const char* name;
    ManagerSpec spec;
    bool global_body;
    const char* message;  // empty: valid
  };
  // Keys above 127 and inverted ranges pass validation. Pattern 1 fails only when the arpeggio
  // mode is non-zero, because the song has one pattern (index 0). A voice root flagged global is
  // rejected.
  const Row rows[] = {
      {"valid", {.low_key = 36, .high_key = 59}, false, ""},
      {"range reaching above key 127", {.low_key = 0, .high_key = 200}, false, ""},
      {"empty range takes no notes but is valid", {.low_key = 70, .high_key = 60}, false, ""},
      {"missing pattern",
       {.arp_mode = 1, .arp_pattern = 1},
       false,
       "arpeggio pattern 1 does not exist (the song has 1)"},
      {"pattern without arpeggio is not read", {.arp_pattern = 5}, false, ""},
      {"global body", {}, true, "must be a per-voice node"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSong t;
    Ref body =
        t.node(op::kVoiceRoot, {t.constant(1), t.constant(1), t.constant(1)}, {}, row.global_body);
    t.instrument(0, manager(t, body, row.spec));
    // The one pattern that the arpeggio rows refer to.
    t.pattern(std::vector<uint16_t>(33, 0));
    const auto error = ValidateSong(t.build(64));
    // An empty message marks a row expected to validate without error.
    if (row.message[0] == '\0') {
      EXPECT_EQ(error, std::nullopt);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find(row.message), std::string::npos) << *error;
      EXPECT_NE(error->find("VoiceManager"), std::string::npos) << *error;
    }
  }
}

}  // namespace
}  // namespace exm
