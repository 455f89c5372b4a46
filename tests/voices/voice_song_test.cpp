// The voice path end to end: notes through the sequencer, voice managers and
// envelopes to the rendered frames. Voices output their note value times their
// envelope, so each frame's value can be told from the notes that sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/song_builder.h"
#include "tests/voices/voice_rig.h"

namespace exm {
namespace {

using test::manager;
using test::node_of;
using test::Ref;
using test::Rig;
using test::state_of;
using test::TestSong;
using test::voice_root;
using test::voice_value;

struct ToneSong {
  TestSong t;
  Ref m;
  // Envelope(attack, decay, sustain, release, 1); linear.
  explicit ToneSong(float sustain) {
    Ref env = t.node(
        op::kEnvelope,
        {t.constant(0.05f), t.constant(0.1f), t.constant(sustain), t.constant(0.1f), t.constant(1)},
        {}, false);
    Ref body =
        voice_root(t, voice_value(t, op::kVoiceNote), env, t.node(op::kIsActive, {env}, {}, false));
    m = manager(t, body);
    t.instrument(0, m);
  }
};

std::vector<float> render_song(const Song& song) {
  EXPECT_EQ(ValidateSong(song), std::nullopt);
  StartEngine(engine(), song);
  std::vector<float> out(2 * RenderedFrames(song.total_samples(), song.samples_per_block()));
  Renderer(engine()).render(out.data(), INT64_MAX);
  return out;
}

// Key 60 from frame 64 to 1280, key 67 from 640 to 1920. An attack of 0.05 lasts
// about 53 samples, a decay or release of 0.1 about 420.
TEST(VoiceSong, TwoOverlappingNotesRiseHoldAndEnd) {
  ToneSong s(0.5f);
  s.t.note_on(0, 1, 60, 100);
  s.t.note_on(0, 10, 67, 100);
  s.t.note_off(0, 20, 60);
  s.t.note_off(0, 30, 67);
  const Song song = s.t.build(64 * 40);
  const std::vector<float> out = render_song(song);
  auto left = [&](int f) { return out[2 * f]; };
  for (int f = 0; f < 64 * 40; ++f) ASSERT_EQ(out[2 * f], out[2 * f + 1]) << "frame " << f;

  for (int f = 0; f < 64; ++f) ASSERT_EQ(left(f), 0.0f) << "frame " << f;
  EXPECT_GT(left(64), 0.0f) << "the voice sounds from its note's block";
  const float first_peak = *std::max_element(out.begin() + 2 * 64, out.begin() + 2 * 640);
  EXPECT_EQ(first_peak, 60 / 128.0f) << "the attack ends exactly at level 1.0";
  EXPECT_EQ(left(600), 60 / 128.0f * 0.5f) << "sustain";
  EXPECT_EQ(left(1270), (60 + 67) / 128.0f * 0.5f) << "both voices sustain";
  for (int f = 1920; f < 2500; ++f) ASSERT_LE(left(f + 1), left(f)) << "releasing, frame " << f;
  for (int f = 2500; f < 64 * 40; ++f) ASSERT_EQ(left(f), 0.0f) << "frame " << f;
  EXPECT_EQ(state_of(s.t, s.m).voice_count, 0) << "both voices ended with their envelopes";

  const std::vector<float> again = render_song(song);
  EXPECT_EQ(std::memcmp(out.data(), again.data(), out.size() * sizeof(float)), 0)
      << "voices build, play and end the same way every time";
  ShutdownEngine(engine());
}

TEST(VoiceSong, VoiceEndsWhileItsKeyIsHeldWhenTheSustainIsZero) {
  ToneSong s(0.0f);
  s.t.note_on(0, 0, 72, 100);
  s.t.note_off(0, 20, 72);
  Rig rig(s.t.build(64 * 21));
  Node* mn = node_of(s.t, s.m);
  int64_t ended_at = -1;
  rig.render_until(64 * 20, [&](int64_t f) {
    if (ended_at < 0 && state_of(s.t, s.m).voice_count == 0) ended_at = f;
  });
  EXPECT_GT(ended_at, 400);
  EXPECT_LT(ended_at, 600);
  EXPECT_EQ(mn->out.left(), 0.0);
  EXPECT_EQ(state_of(s.t, s.m).key_serials[72], 1u) << "the key is still down";
  EXPECT_EQ(mn->aux.left(), 1.0) << "and the manager says so";
}

// The same path from the song text in this folder: c4, then g4 half a beat later.
TEST(VoiceSong, TextSongPlaysItsTwoVoicesAndFallsSilent) {
  std::ifstream file(EXM_VOICES_TEST_DIR "/first_voices.exms");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const Song song = test::CompileSongText(text.str());
  const std::vector<float> out = render_song(song);
  const auto first = std::find_if(out.begin(), out.end(), [](float x) { return x != 0.0f; });
  ASSERT_NE(first, out.end());
  EXPECT_EQ((first - out.begin()) / 2 % 64, 0) << "the first note starts a block";
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), (67 + 60 * 0.5f) / 128)
      << "g4 at full level over c4's sustain";
  const size_t tail = 2 * 10000;
  EXPECT_TRUE(std::all_of(out.end() - tail, out.end(), [](float x) { return x == 0.0f; }))
      << "both voices have ended";
  const Node* channel = engine().NodeTable[3];
  EXPECT_EQ(manager_state(channel->inputs[0]->inputs[0]).voice_count, 0);
  ShutdownEngine(engine());
}

}  // namespace
}  // namespace exm
