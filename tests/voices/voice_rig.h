// Small songs for the voice tests: a manager's parameter word, and a rig that
// starts the engine on a song and renders it block by block under the render
// mode, calling back after every frame so a test can record node fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/opcode_table.h"
#include "tests/engine/test_song.h"
#include "voices/voice.h"

namespace exm::test {

// The 32-bit parameter word of a VoiceManager.
struct ManagerSpec {
  int low_key = 0;
  int high_key = 127;
  int polyphony_code = 0;  // 64 >> code voices
  int arp_mode = 0;
  int arp_octaves = 0;
  int arp_pattern = 0;
  bool arp_restart = false;

  std::vector<uint16_t> words() const {
    const uint32_t w =
        static_cast<uint32_t>(low_key) | (static_cast<uint32_t>(high_key) << 8) |
        (static_cast<uint32_t>(arp_mode) << 16) | (static_cast<uint32_t>(arp_octaves) << 20) |
        (static_cast<uint32_t>(arp_pattern) << 24) | (static_cast<uint32_t>(polyphony_code) << 29) |
        (arp_restart ? 0x80000000u : 0u);
    return {static_cast<uint16_t>(w), static_cast<uint16_t>(w >> 16)};
  }
};

// A voice subgraph topped by a VoiceRoot: `signal` x `amplitude`, alive while
// `alive` is non-zero. All per-voice.
inline Ref voice_root(TestSong& t, Ref signal, Ref amplitude, Ref alive) {
  return t.node(op::kVoiceRoot, {signal, amplitude, alive}, {}, false);
}

// A per-voice voice value (opcodes 65-70) scaled by 1.0.
inline Ref voice_value(TestSong& t, int opcode) {
  return t.node(opcode, {t.constant(1.0f)}, {}, false);
}

// A global VoiceManager with constant pitch offset, glide and step inputs.
inline Ref manager(TestSong& t, Ref body, const ManagerSpec& spec, Ref offset, Ref glide,
                   Ref step) {
  return t.node(op::kVoiceManager, {body, offset, glide, step}, spec.words());
}
inline Ref manager(TestSong& t, Ref body, const ManagerSpec& spec = {}) {
  return manager(t, body, spec, t.constant(0), t.constant(0), t.constant(0));
}

// Word 3 is channel 0's ChannelRoot: a master built on it keeps the channel frame
// (and so the sequencer's routing) reachable.
inline Ref channel_root(int channel) { return {Ref::kRaw, 3 + 3 * channel}; }

class Rig {
 public:
  explicit Rig(const Song& song) {
    EXPECT_EQ(ValidateSong(song), std::nullopt);
    StartEngine(engine(), song);
    renderer_.emplace(engine());
  }
  ~Rig() {
    renderer_.reset();
    ShutdownEngine(engine());
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Renders whole blocks until `end_frame` is reached; `each(frame)` runs after
  // every frame under the render mode, so it may record doubles but not print them.
  template <typename Each>
  void render_until(int64_t end_frame, Each&& each) {
    renderer_->set_frame_observer([&each](int64_t frame) { each(frame); });
    while (!renderer_->done() && engine().block_start < end_frame)
      renderer_->render(block_.data(), 1);
    renderer_->set_frame_observer({});
  }
  void render_until(int64_t end_frame) {
    render_until(end_frame, [](int64_t) {});
  }
  // The last block's frames, two floats each.
  const std::vector<float>& block() const { return block_; }

 private:
  std::optional<Renderer> renderer_;
  std::vector<float> block_ = std::vector<float>(2 * kMaxSamplesPerBlock);
};

inline Node* node_of(const TestSong& t, Ref r) { return engine().NodeTable[t.word(r)]; }
inline VoiceManagerState& state_of(const TestSong& t, Ref manager) {
  return manager_state(node_of(t, manager));
}

}  // namespace exm::test
