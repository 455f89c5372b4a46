// The Voice record: the per-voice values (key, frequency, velocity, gate...)
// every per-voice node of every family reads through current_voice()
// (engine/kind.h). The engine binds the voice a thread evaluates; the voice
// manager (voices/) fills the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/node.h"

namespace exm {

struct VoicePlan;  // voices/voice_plan.h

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
  VoicePlan* plan;  // the subgraph's evaluation order, or none (pulled from root)
  void* arena;      // the block holding the subgraph's node records

  StereoValue& slot(int s) { return reinterpret_cast<StereoValue*>(this)[s]; }
  const StereoValue& slot(int s) const { return reinterpret_cast<const StereoValue*>(this)[s]; }
};
static_assert(sizeof(Voice) == 14 * 16);
static_assert(offsetof(Voice, frequency) == 1 * 16 && offsetof(Voice, reserved) == 8 * 16 &&
              offsetof(Voice, glide_elapsed) == 12 * 16);

// SilentVoice (engine/engine.h): what per-voice kinds read when no voice is
// being evaluated. CurrentVoice points there outside every manager's voice
// walk.

}  // namespace exm
