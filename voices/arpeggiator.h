// The arpeggiator a VoiceManager runs on every sample: it walks a 32-step
// pattern at a tempo-synced step length over the manager's held keys and queues
// the resulting notes into the manager's note-on list.
#pragma once

#include "voices/voice.h"

namespace exm {

// One sample of the arpeggio; does nothing when the manager's mode is off.
void ArpStep(Node* manager, ManagerParams params);
// Releases the arpeggiated voices; a mono voice keeps sounding while keys are held.
void ArpRelease(Node* manager);
// Queues the note-on items of one step: the next key of the walk, or every held
// key for Chord.
void ArpNotes(Node* manager, ManagerParams params, int transpose, int velocity);

}  // namespace exm
