// The Voice record and the VoiceManager's fields: the data the sequencer, the
// voice manager, the arpeggiator and every per-voice node share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/node.h"
#include "engine/opcode_table.h"

namespace exm {

// Numbered StereoValue slots; per-voice nodes read slots 1-8 by number.
struct alignas(16) Voice {
  int32_t note;                // slot 0: the key, -1 once released
  uint32_t serial;             //         VoiceSerialCounter at the voice's start (its age)
  Node* root;                  //         the voice's subgraph instance, none when the slot is free
  StereoValue frequency;       // 1: cycles per sample
  StereoValue note_value;      // 2: key / 128
  StereoValue mod_frequency;   // 3: frequency x pitch_factor
  StereoValue mod_note_value;  // 4: note_value + pitch offset
  StereoValue velocity;        // 5: velocity / 128
  StereoValue trigger;         // 6: 1.0 until the end of the first evaluated sample
  StereoValue gate;            // 7: 1.0 while the key is held
  StereoValue reserved;        // 8: never written
  StereoValue glide_from;      // 9..12: glide voice only
  StereoValue glide_to;
  StereoValue glide_note;
  StereoValue glide_elapsed;

  StereoValue& slot(int s) { return reinterpret_cast<StereoValue*>(this)[s]; }
};
static_assert(sizeof(Voice) == 13 * 16);
static_assert(offsetof(Voice, frequency) == 1 * 16 && offsetof(Voice, reserved) == 8 * 16 &&
              offsetof(Voice, glide_elapsed) == 12 * 16);

// What per-voice kinds read when no voice is being evaluated: all zeros. The
// engine's CurrentVoice points here outside every manager's voice walk; it is
// never written.
extern Voice SilentVoice;

constexpr int kMaxVoices = 64;
constexpr int kNoteListSize = 32;

// A note list entry: key in bits 0-7, velocity from bit 8 on.
using NoteItem = uint32_t;

// VoiceManager node-specific fields.
struct VoiceManagerFields {
  NoteItem note_offs[kNoteListSize];
  NoteItem note_ons[kNoteListSize];
  StereoValue pitch_factor;
  StereoValue arp_step_countdown;
  StereoValue arp_gate_countdown;
  alignas(16) int32_t arp_step_index;
  alignas(16) int32_t note_off_count;
  int32_t note_on_count;
  alignas(16) StereoValue glide_time;
};

// The VoiceManager's state block (the start of its InitStateBlock memory).
struct VoiceManagerState {
  int32_t voice_count;
  Voice* glide_voice;
  int32_t notes_changed;
  int32_t held_count;
  int32_t lowest_held;
  int32_t highest_held;
  int32_t arp_note;
  int32_t arp_octave;
  int32_t arp_loop_step;
  const uint16_t* arp_pattern;
  uint32_t key_serials[128];
  int32_t voice_order[kMaxVoices];
  Voice voices[kMaxVoices];
};
static_assert(sizeof(VoiceManagerState) <= kStateBlockBytes);

inline VoiceManagerFields& manager_fields(Node* manager) {
  return manager->fields<VoiceManagerFields>();
}
inline VoiceManagerState& manager_state(Node* manager) {
  return *static_cast<VoiceManagerState*>(manager->state);
}

// Fields of the manager's 32-bit parameter word.
struct ManagerParams {
  uint32_t raw;
  int low_key() const { return raw & 0xFF; }
  int high_key() const { return (raw >> 8) & 0xFF; }
  int arp_mode() const { return (raw >> 16) & 0xF; }
  int arp_octaves() const { return (raw >> 20) & 0xF; }
  int arp_pattern() const { return (raw >> 24) & 0x1F; }
  int polyphony() const { return kMaxVoices >> ((raw >> 29) & 3); }
  bool arp_restart() const { return (raw >> 31) != 0; }
};

}  // namespace exm
