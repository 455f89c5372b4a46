/*
 * Runs SequencerPass by hand or through rendering, and checks how event streams reach voice
 * managers. Note-on items pack the key into the low byte with velocity × 256 above it, and
 * note-off items hold just the key. Each pressed key gets a serial in key_serials, and release
 * clears it to 0. The tests cover routing by key range, arpeggiating managers that only track
 * keys, controller 112 acting as key 60, and unknown block types. They also cover channels waking
 * on notes and falling asleep after their voices end. Channel ch's root node sits at NodeTable[3 +
 * 3 * ch].
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/voices/voice_rig.h"
#include "voices/channel.h"

namespace exm {
namespace {

using test::manager;
using test::ManagerSpec;
using test::node_of;
using test::Ref;
using test::Rig;
using test::state_of;
using test::TestSong;
using test::voice_root;

// Constant inputs of 1: the voice outputs 1 and stays alive for as long as it exists.
Ref silent_body(TestSong& t) { return voice_root(t, t.constant(1), t.constant(1), t.constant(1)); }

// A channel counts as awake when any bit of its root's active_mask is set.
bool channel_awake(int ch) {
  const auto& f = engine().NodeTable[3 + 3 * ch]->fields<ChannelRootFields>();
  return !all_bits_zero(f.active_mask);
}

// Copies the manager's note-on list as it stands, so a test can compare it whole.
std::vector<NoteItem> ons(Node* m) {
  const VoiceManagerFields& f = manager_fields(m);
  return {f.note_ons, f.note_ons + f.note_on_count};
}
std::vector<NoteItem> offs(Node* m) {
  const VoiceManagerFields& f = manager_fields(m);
  return {f.note_offs, f.note_offs + f.note_off_count};
}

// The passes are run by hand here, without rendering, so the lists keep every item.
TEST(Sequencer, DispatchesDueEventsAtTheirBlockInStreamOrder) {
  TestSong t;
  Ref m = manager(t, silent_body(t));
  t.instrument(0, m);
  // Velocities 164, 160 and 162 make each item traceable to its key; 64 is pressed first, so it
  // gets serial 1.
  for (int key : {64, 60, 62}) t.note_on(0, 0, key, 100 + key);
  t.note_on(0, 2, 60, 7);
  t.note_off(0, 3, 62);
  Rig rig(t.build(64 * 5));
  Node* mn = node_of(t, m);
  const VoiceManagerState& s = state_of(t, m);

  SequencerPass(0);
  EXPECT_EQ(ons(mn), (std::vector<NoteItem>{64 + 256 * 164, 60 + 256 * 160, 62 + 256 * 162}))
      << "same-time events in stream order";
  EXPECT_EQ(s.key_serials[64], 1u);
  EXPECT_EQ(s.key_serials[60], 2u);
  EXPECT_EQ(s.key_serials[62], 3u);
  EXPECT_EQ(s.notes_changed, 1);
  // Event times count 64-frame blocks, so passes at frames 64 and 127 dispatch nothing new.
  SequencerPass(64);
  SequencerPass(127);
  EXPECT_EQ(ons(mn).size(), 3u) << "an event with time 2 waits for the block at frame 128";
  SequencerPass(128);
  EXPECT_EQ(ons(mn).back(), 60u + 256 * 7);
  EXPECT_EQ(s.key_serials[60], 4u) << "a key pressed again gets the newer serial";
  SequencerPass(192);
  EXPECT_EQ(offs(mn), (std::vector<NoteItem>{62}));
  EXPECT_EQ(s.key_serials[62], 0u);
  // Four note-ons in all; the note-off does not advance the counter.
  EXPECT_EQ(engine_lane().NoteOnSerial, 4u);
}

TEST(Sequencer, RoutesNotesByKeyRangeAndTheLaterManagerWins) {
  struct Row {
    const char* name;
    int key;
    int taker;  // 0 low manager, 1 high manager, -1 none
  };
  // The ranges are 10-59 and 48-127, and the second manager is registered later. Key 50 lies in
  // both, and key 5 lies in neither.
  const Row rows[] = {
      {"only the low range", 20, 0},
      {"overlap: the later manager", 50, 1},
      {"only the high range", 100, 1},
      {"no range: the channel still wakes", 5, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSong t;
    Ref managers[2] = {manager(t, silent_body(t), {.low_key = 10, .high_key = 59}),
                       manager(t, silent_body(t), {.low_key = 48, .high_key = 127})};
    t.instrument(3, managers[0]);
    t.instrument(3, managers[1]);
    t.note_on(3, 0, row.key, 90);
    Rig rig(t.build(64));
    SequencerPass(0);
    for (int k = 0; k < 2; ++k) {
      const bool took = k == row.taker;
      EXPECT_EQ(ons(node_of(t, managers[k])).size(), took ? 1u : 0u) << "manager " << k;
      EXPECT_EQ(state_of(t, managers[k]).key_serials[row.key], took ? 1u : 0u);
    }
    EXPECT_TRUE(channel_awake(3));
    const auto& root = engine().NodeTable[3 + 3 * 3]->fields<ChannelRootFields>();
    EXPECT_EQ(root.level.left(), 0.125);
    EXPECT_EQ(root.level.right(), 0.125);
    // Only channel 3 received an event, so channel 2 stays asleep.
    EXPECT_FALSE(channel_awake(2));
  }
}

TEST(Sequencer, ArpeggiatingManagerTracksKeysWithoutListItems) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart flag" : "no restart flag");
    TestSong t;
    Ref m = manager(t, silent_body(t), {.arp_mode = 1, .arp_restart = restart});
    t.instrument(0, m);
    // One loop word and 32 rest steps, in the word layout the arpeggiator tests use.
    t.pattern(std::vector<uint16_t>(33, 0));
    t.note_on(0, 0, 60, 100);
    t.note_off(0, 1, 60);
    Rig rig(t.build(128));
    Node* mn = node_of(t, m);
    VoiceManagerState& s = state_of(t, m);
    // 5 marks arp_note, so the test can see whether a pass resets it.
    s.arp_note = 5;
    SequencerPass(0);
    EXPECT_TRUE(ons(mn).empty());
    EXPECT_EQ(s.notes_changed, 1);
    EXPECT_EQ(s.key_serials[60], 1u);
    // With the restart flag a note-on sets arp_note to -1; without it the value is left alone.
    EXPECT_EQ(s.arp_note, restart ? -1 : 5);
    s.notes_changed = 0;
    s.arp_note = 5;
    SequencerPass(64);
    EXPECT_TRUE(offs(mn).empty());
    EXPECT_EQ(s.notes_changed, 1);
    EXPECT_EQ(s.key_serials[60], 0u);
    EXPECT_EQ(s.arp_note, 5) << "a note-off never restarts";
  }
}

TEST(Sequencer, Controller112SwitchesKey60) {
  TestSong t;
  Ref m = manager(t, silent_body(t));
  t.instrument(4, m);
  const int values[] = {0, 100, 80, 0};
  for (int k = 0; k < 4; ++k) t.controller(4, k, 112, values[k]);
  Rig rig(t.build(64 * 4));
  Node* mn = node_of(t, m);
  const VoiceManagerState& s = state_of(t, m);
  struct Expect {
    std::vector<NoteItem> offs, ons;
    uint32_t serial;
    bool awake;
  };
  // Value 0 at block 0 releases nothing and wakes nothing. 100 presses key 60 with velocity 100
  // (serial 1). 80 releases it, then presses again (serial 2). 0 then releases it, clearing the
  // serial.
  const Expect expected[] = {
      {{}, {}, 0, false},
      {{}, {60 + 256 * 100}, 1, true},
      {{60}, {60 + 256 * 100, 60 + 256 * 80}, 2, true},
      {{60, 60}, {60 + 256 * 100, 60 + 256 * 80}, 0, true},
  };
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(testing::Message() << "value " << values[k]);
    SequencerPass(64 * k);
    EXPECT_EQ(offs(mn), expected[k].offs);
    EXPECT_EQ(ons(mn), expected[k].ons);
    EXPECT_EQ(s.key_serials[60], expected[k].serial) << "the note-off comes before the note-on";
    EXPECT_EQ(channel_awake(4), expected[k].awake);
    EXPECT_EQ(engine().ControllerNoteLatch[4][0], values[k]);
    // Each value is also latched per channel, and written to table entry 4 * 128 + 112 as value /
    // 128.
    EXPECT_EQ(engine().ControllerTable[4 * 128 + 112].left(), values[k] / 128.0);
  }
}

// The stream blocks as built: per channel a note-off block, then a note-on block.
// Turning the note-off block's type into 5 must still dispatch its events as
// note-offs and find the next block after 4 bytes per event.
TEST(Sequencer, OtherBlockTypesDispatchAsNoteOffs) {
  TestSong t;
  Ref m = manager(t, silent_body(t));
  t.instrument(0, m);
  t.note_off(0, 0, 61);
  t.note_off(0, 0, 63);
  t.note_on(0, 0, 62, 100);
  Song song = t.build(64);
  // The type byte can only be edited in decoded form. The header and the last 4 bytes are left out
  // of the span, and the span is re-encoded afterwards.
  std::span<uint8_t> streams(song.events.data() + kEventHeaderBytes,
                             song.events.size() - kEventHeaderBytes - 4);
  DeltaDecode(streams);
  ASSERT_EQ(streams[3], 0x00) << "channel 0, type 0";
  streams[3] = 0x05;
  DeltaEncode(streams);
  Rig rig(song);
  SequencerPass(0);
  // The two events of the retyped block still arrive as note-offs, and the note-on block after it
  // is still found.
  EXPECT_EQ(offs(node_of(t, m)), (std::vector<NoteItem>{61, 63}));
  EXPECT_EQ(ons(node_of(t, m)), (std::vector<NoteItem>{62 + 256 * 100}));
}

TEST(Sequencer, NotesSoundFromTheFirstFrameOfTheirBlock) {
  for (int time : {0, 3}) {
    SCOPED_TRACE(testing::Message() << "time " << time);
    TestSong t;
    Ref m = manager(t, silent_body(t));
    t.instrument(0, m);
    t.note_on(0, time, 60, 100);
    Rig rig(t.build(64 * 5));
    Node* mn = node_of(t, m);
    std::vector<double> out;
    rig.render_until(64 * 5, [&](int64_t) { out.push_back(mn->out.left()); });
    // A note with time t sounds from frame 64 × t exactly, with nothing before it.
    for (int f = 0; f < 64 * 5; ++f) ASSERT_EQ(out[f], f >= 64 * time ? 1.0 : 0.0) << "frame " << f;
  }
}

// A channel whose last voice has ended falls asleep after about four seconds: its
// manager is not evaluated until the next note event, and a controller change
// does not wake it.
TEST(Sequencer, SleepingChannelFreezesItsManagerUntilANote) {
  TestSong t;
  // The body stays alive only while the voice's gate is up, so the voice ends at the note-off in
  // block 1.
  Ref m =
      manager(t, voice_root(t, t.constant(1), t.constant(1), test::voice_value(t, op::kVoiceGate)));
  t.instrument(0, m);
  t.note_on(0, 0, 60, 100);
  t.note_off(0, 1, 60);
  constexpr uint32_t kController = 3000, kWake = 3100;  // blocks, about 4.35 and 4.5 s
  t.controller(0, kController, 7, 50);
  t.note_on(0, kWake, 64, 100);
  Rig rig(t.build(64 * (kWake + 2)));
  Node* mn = node_of(t, m);
  rig.render_until(64 * kController);
  ASSERT_FALSE(channel_awake(0));
  const int32_t frozen = mn->stamp;
  // The manager's stamp stopped advancing well before block 2900, so evaluation froze once the
  // channel slept.
  EXPECT_LT(frozen, 64 * 2900);
  rig.render_until(64 * kWake);
  EXPECT_FALSE(channel_awake(0)) << "controllers do not wake a channel";
  EXPECT_EQ(mn->stamp, frozen);
  std::vector<double> out;
  // The note-on at block kWake wakes the channel within this block.
  rig.render_until(64 * (kWake + 1), [&](int64_t) { out.push_back(mn->out.left()); });
  EXPECT_TRUE(channel_awake(0));
  EXPECT_EQ(out.front(), 1.0) << "the new voice sounds from the block's first frame";
  EXPECT_EQ(state_of(t, m).voices[63].note, 64) << "in the slot the ended voice freed";
}

}  // namespace
}  // namespace exm
