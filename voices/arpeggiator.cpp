// Up, Down and Chord arpeggios over the held keys of a VoiceManager. Patterns
// live after the constant pools: a loop step, then 32 step words of velocity,
// gate divider and transpose.
#include "voices/arpeggiator.h"

#include "dsp/note_length.h"
#include "engine/kind.h"
#include "engine/song_layout.h"

namespace exm {
namespace {

constexpr int kChordMode = 3;
constexpr int kDownMode = 2;
constexpr float kArpDividers[4] = {3.0f, 2.0f, 1.5f, 1.0f};

const StereoValue kOne = StereoValue::both(1.0);
// 418381.75: a gate countdown that means no gate end is pending.
const StereoValue kNoGateEnd = StereoValue::from_bits(0x4119893700000000);

void queue_note(VoiceManagerFields& f, int key, int velocity) {
  // At most 32 items fit in one control period; a step that would queue more
  // drops the rest instead of overwriting the fields that follow the list. The
  // key keeps to its byte so that a far transpose cannot spill into the velocity.
  if (f.note_on_count >= kNoteListSize) return;
  f.note_ons[f.note_on_count++] =
      (static_cast<uint32_t>(key) & 0xFF) | (static_cast<uint32_t>(velocity) << 8);
}

}  // namespace

void ArpRelease(Node* manager) {
  VoiceManagerState& s = manager_state(manager);
  for (int p = s.voice_count - 1; p >= 0; --p) {
    Voice* v = &s.voices[s.voice_order[p]];
    if (s.held_count != 0 && v == s.glide_voice) continue;
    v->gate = StereoValue();
    v->note = -1;
    if (v == s.glide_voice) s.glide_voice = nullptr;
  }
}

void ArpNotes(Node* manager, ManagerParams params, int transpose, int velocity) {
  VoiceManagerState& s = manager_state(manager);
  VoiceManagerFields& f = manager_fields(manager);
  const int mode = params.arp_mode();
  if (mode == 0) return;
  if (mode == kChordMode) {
    for (int key = s.highest_held; key >= s.lowest_held; --key) {
      if (s.key_serials[key] != 0) queue_note(f, key + transpose, velocity);
    }
    return;
  }
  const bool down = mode == kDownMode;
  const int direction = down ? -1 : 1;
  const int start = down ? s.highest_held : s.lowest_held;
  const int end = down ? s.lowest_held : s.highest_held;
  if (s.arp_note == -1) {
    s.arp_octave = 0;
    s.arp_note = start;
  } else if (s.arp_note == end) {
    s.arp_note = start;
    if (++s.arp_octave >= params.arp_octaves()) s.arp_octave = 0;
  } else {
    // The manager keeps arp_note within the held range, so the walk stops at `end`.
    do {
      s.arp_note += direction;
    } while (s.arp_note != end && s.key_serials[s.arp_note] == 0);
  }
  queue_note(f, s.arp_octave * 12 + s.arp_note + transpose, velocity);
}

void ArpStep(Node* manager, ManagerParams params) {
  if (params.arp_mode() == 0) return;
  VoiceManagerState& s = manager_state(manager);
  VoiceManagerFields& f = manager_fields(manager);
  if (s.arp_pattern == nullptr) {
    const uint16_t* pattern =
        &graph_words()[graph_end_word() + 1 + kPatternWords * params.arp_pattern()];
    s.arp_loop_step = pattern[0];
    s.arp_pattern = pattern + 1;
  }
  if (s.held_count == 0) {
    ArpRelease(manager);
    return;
  }
  const StereoValue len = NoteLengthLookup(input_out(manager, 3));
  f.arp_step_countdown = f.arp_step_countdown - kOne;
  int velocity = 0;
  int transpose = 0;
  if (any_lane(cmplt(f.arp_step_countdown, StereoValue()))) {
    const uint16_t w = s.arp_pattern[f.arp_step_index];
    velocity = w >> 8;
    transpose = (w & 0x3F) - 32;
    if (w != 0) f.arp_gate_countdown = len / StereoValue::both(kArpDividers[(w >> 6) & 3]);
    // Every step restarts the count instead of carrying the remainder.
    f.arp_step_countdown = len;
    if (++f.arp_step_index >= kPatternSteps) f.arp_step_index = s.arp_loop_step;
  }
  const StereoValue gate_over = cmplt(f.arp_gate_countdown, StereoValue());
  if (velocity != 0 || any_lane(gate_over)) {
    f.arp_gate_countdown = select(gate_over, kNoGateEnd, f.arp_gate_countdown);
    ArpRelease(manager);
    if (velocity != 0) ArpNotes(manager, params, transpose, velocity);
  }
  f.arp_gate_countdown = f.arp_gate_countdown - kOne;
}

}  // namespace exm
