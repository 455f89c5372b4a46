// The VoiceManager's fields, state block and parameters, shared by the voice
// manager, the arpeggiator and the voice plans (the Voice record every
// per-voice node reads is the engine's: engine/voice.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/kind.h"
#include "engine/node.h"
#include "engine/opcode_table.h"
#include "engine/voice.h"
#include "voices/voice_plan.h"

namespace exm {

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
  // Voices run a control period at a time (voice_manager.cpp): the stamp of
  // the period's first frame (0: the manager runs frame by frame), the sum of
  // each frame, and each voice's output and aux on each frame.
  int32_t period_stamp;
  // How the root's pull reaches the manager: 0 not yet known, 1 every frame,
  // 2 through `period_gate` (a ChannelRoot) alone, 3 otherwise.
  int32_t period_reach;
  Node* period_gate;
  // The most times a frame the graph may tick `period_gate`: the inputs that
  // read it (each moves its follower once).
  int32_t period_gate_ticks;
  StereoValue period_sums[kPeriodFrames];
  StereoValue period_out[kMaxVoices][kPeriodFrames];
  StereoValue period_aux[kMaxVoices][kPeriodFrames];
  // 1 when a split voice runs in the period: the walk goes on frame by frame,
  // such a voice running its drawn steps with its trigger from the period's
  // start (`period_trigger`) on the first frame.
  int32_t period_split;
  StereoValue period_trigger[kMaxVoices];
  // On frames 1 to 15 of a period without split voices and with constant
  // inputs the tick only serves the frame's sum: 1, or 2 where an arpeggio
  // (quiet through the period) counts down too; 0 otherwise.
  int32_t period_served;
};
static_assert(sizeof(VoiceManagerState) <= kStateBlockBytes);

inline VoiceManagerFields& manager_fields(Node* manager) {
  return manager->fields<VoiceManagerFields>();
}
inline VoiceManagerState& manager_state(Node* manager) {
  return *static_cast<VoiceManagerState*>(manager->state);
}

namespace manager_params {
inline constexpr ValueName kArpModes[] = {{"off", 0}, {"up", 1}, {"down", 2}, {"chord", 3}};
inline constexpr ValueName kPolyphony[] = {{"64", 0}, {"32", 1}, {"16", 2}, {"8", 3}};
// The 32-bit parameter word. The key range and the pattern are written by the
// song format's manager codec (a range of notes, a pattern name).
inline constexpr ParamField kLowKey{"low_key", 0, 8, ParamField::kInt, 0, 255};
inline constexpr ParamField kHighKey{"high_key", 8, 8, ParamField::kInt, 0, 255};
inline constexpr ParamField kArpMode{"arp", 16, 4, ParamField::kEnum, 0, 0, 0, kArpModes, true};
inline constexpr ParamField kArpOctaves{"octaves", 20, 4, ParamField::kInt, 0, 15};
inline constexpr ParamField kArpPattern{"pattern", 24, 5, ParamField::kInt, 0, 31};
inline constexpr ParamField kPolyphonyShift{"poly", 29, 2, ParamField::kEnum, 0, 0, 0, kPolyphony};
inline constexpr ParamField kArpRestart{"restart", 31, 1, ParamField::kFlag};
// The fields a song text names directly, in the order a decompiler writes them.
inline constexpr ParamField kNamedFields[] = {kArpMode, kArpOctaves, kPolyphonyShift, kArpRestart};
}  // namespace manager_params

// The manager's 32-bit parameter word, read through its fields.
struct ManagerParams {
  uint32_t raw;
  int low_key() const { return manager_params::kLowKey.get(raw); }
  int high_key() const { return manager_params::kHighKey.get(raw); }
  int arp_mode() const { return manager_params::kArpMode.get(raw); }
  int arp_octaves() const { return manager_params::kArpOctaves.get(raw); }
  int arp_pattern() const { return manager_params::kArpPattern.get(raw); }
  int polyphony() const { return kMaxVoices >> manager_params::kPolyphonyShift.get(raw); }
  bool arp_restart() const { return manager_params::kArpRestart.get(raw) != 0; }
};

inline constexpr InputDesc kVoiceManagerInputs[] = {
    {"instrument", "the per-voice subgraph every voice copies"},
    {"pitch offset", "semitones in 128ths: 1/128 is one semitone"},
    {"glide", "0 polyphonic; above 0 mono with this glide note length"},
    {"arpeggio step", "note length of an arpeggio step"},
};

std::string ValidateVoiceManager(const NodeImage& node);

// True when the manager's key range covers the key.
inline bool ManagerTakesKey(const Node* manager, int key) {
  const ManagerParams p{manager->param32()};
  return p.low_key() <= key && key <= p.high_key();
}
// A note event routed to the manager: it records the key and queues the item
// for its next ControlTick (or leaves the key to its arpeggiator).
void QueueNote(Node* manager, int key, int velocity, bool on);

// Keys 0..127 by default: the high key 127 sits in bits 8-15.
// The sequencer's notes reach it through its key range and QueueNote.
inline constexpr KindDesc kVoiceManagerKind = [] {
  KindDesc d{op::kVoiceManager,
             "VoiceManager",
             kVoiceManagerInputs,
             4,
             4,
             2,
             manager_params::kNamedFields,
             ParamCodec::kManager,
             0x7F00,
             nullptr,
             ValidateVoiceManager};
  d.takes_key = ManagerTakesKey;
  d.take_note = QueueNote;
  return d;
}();

}  // namespace exm
