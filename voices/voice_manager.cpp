// The polyphonic instrument. Every note gets a Voice with a private copy of the
// subgraph named by input 0; voices are stolen oldest-released first, then
// oldest held. A non-zero glide input turns the manager mono/legato: new keys
// retune the one glide voice, which glides back to the newest held key when its
// own key goes up.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "dsp/math_kernels.h"
#include "dsp/note_length.h"
#include "engine/song_file.h"
#include "engine/song_layout.h"
#include "voices/arpeggiator.h"
#include "voices/channel.h"
#include "voices/envelope.h"
#include "voices/voice.h"

namespace exm {

namespace {

const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kA4 = StereoValue::both(69.0);

// Cycles per sample of a pitch given in semitones above key 69.
StereoValue frequency_of(StereoValue semitones_from_a4) {
  return fast_exp2(semitones_from_a4 * k::kSemitoneFactor) * k::k440 / k::k44100;
}

void recount_held_keys(VoiceManagerState& s, VoiceManagerFields& f) {
  if (s.held_count == 0) s.arp_note = -1;  // the first key after silence restarts the arpeggio
  s.held_count = 0;
  s.lowest_held = 128;
  for (int key = 127; key >= 0; --key) {
    if (s.key_serials[key] == 0) continue;
    if (s.held_count++ == 0) s.highest_held = key;
    s.lowest_held = key;
  }
  if (s.arp_note == -1) {
    f.arp_step_countdown = StereoValue();
    f.arp_gate_countdown = StereoValue();
    f.arp_step_index = 0;
  } else {
    if (s.arp_note > s.highest_held) s.arp_note = s.highest_held;
    if (s.arp_note < s.lowest_held) s.arp_note = s.lowest_held;
  }
  s.notes_changed = 0;
}

// The held key pressed most recently (among equal serials the higher key), or -1.
int newest_held_key(const VoiceManagerState& s) {
  int found = -1;
  uint32_t newest = 0;
  for (int key = s.highest_held; key >= s.lowest_held; --key) {
    if (s.key_serials[key] > newest) {
      newest = s.key_serials[key];
      found = key;
    }
  }
  return found;
}

// A legato note: the glide voice heads for `key` from where it is now, keeping
// its velocity, trigger and gate.
void retune(Voice& v, int key) {
  v.note = key;
  v.glide_to = StereoValue::both(key);
  v.glide_from = v.glide_note;
  v.glide_elapsed = StereoValue();
}

void handle_note_offs(VoiceManagerState& s, VoiceManagerFields& f) {
  while (f.note_off_count > 0) {
    const int key = static_cast<int>(f.note_offs[--f.note_off_count] & 0xFF);
    Voice* v = nullptr;
    for (int p = s.voice_count - 1; p >= 0 && v == nullptr; --p) {
      if (s.voices[s.voice_order[p]].note == key) v = &s.voices[s.voice_order[p]];
    }
    if (v == nullptr) continue;
    if (v == s.glide_voice) {
      const int back = newest_held_key(s);
      if (back >= 0) {
        retune(*v, back);
        continue;
      }
      s.glide_voice = nullptr;
    }
    v->note = -1;
    v->gate = StereoValue();
  }
}

// Gives the voice's subgraph and its evaluation order back (at the end of the block).
void release_subgraph(Voice& v) {
  ReleaseNode(v.root);
  if (v.plan != nullptr) DeferFree(v.plan);
  if (v.arena != nullptr) DeferFree(v.arena);
  v.root = nullptr;
  v.plan = nullptr;
  v.arena = nullptr;
}

// The slot for a new voice: the highest free one below `limit`, else the oldest
// released voice, else the oldest held one, whose subgraph is released.
int choose_slot(VoiceManagerState& s, int limit) {
  int released = -1;
  int held = -1;
  for (int i = limit - 1; i >= 0; --i) {
    const Voice& v = s.voices[i];
    if (v.root == nullptr) {
      s.voice_order[s.voice_count++] = i;
      return i;
    }
    int& oldest = v.note < 0 ? released : held;
    if (oldest < 0 || v.serial < s.voices[oldest].serial) oldest = i;
  }
  const int stolen = released >= 0 ? released : held;
  release_subgraph(s.voices[stolen]);
  return stolen;
}

// Ends the voice at position p of the walk (which goes from the last
// position down): its subgraph is given back and the last position's voice,
// already walked in this frame, takes its place.
void end_voice(VoiceManagerState& s, int p) {
  Voice& v = s.voices[s.voice_order[p]];
  release_subgraph(v);
  --s.voice_count;
  if (p != s.voice_count) s.voice_order[p] = s.voice_order[s.voice_count];
  if (&v == s.glide_voice) s.glide_voice = nullptr;
}

void start_voice(Node* manager, Voice& v, int key, uint32_t velocity) {
  VoiceManagerState& s = manager_state(manager);
  const VoiceManagerFields& f = manager_fields(manager);
  v.serial = next_voice_serial();
  v.note = key;
  v.note_value = StereoValue::both(key) / k::k128;
  v.velocity = StereoValue::both(velocity) / k::k128;
  v.frequency = frequency_of(StereoValue::both(key - 69));
  v.gate = kOne;
  v.trigger = kOne;
  v.root = BuildVoiceSubgraph(graph_words()[manager->index + 1], &v.arena);
  v.plan = RecordVoicePlan(v.root);
  if (!all_bits_zero(f.glide_time)) {
    s.glide_voice = &v;
    v.glide_to = v.glide_from = StereoValue::both(key);
    v.glide_elapsed = StereoValue();
  }
}

void handle_note_ons(Node* manager, ManagerParams params) {
  VoiceManagerState& s = manager_state(manager);
  VoiceManagerFields& f = manager_fields(manager);
  const int limit = params.polyphony();
  while (f.note_on_count > 0) {
    const NoteItem item = f.note_ons[--f.note_on_count];
    const int key = static_cast<int>(item & 0xFF);
    if (s.glide_voice != nullptr) {
      retune(*s.glide_voice, key);
      continue;
    }
    start_voice(manager, s.voices[choose_slot(s, limit)], key, item >> 8);
  }
}

void advance_glide(Voice& v, StereoValue glide_time) {
  // A quotient that is not a number (glide time 0) counts as the end of the glide.
  const StereoValue x =
      min_pd(v.glide_elapsed / glide_time, kOne) * (v.glide_to - v.glide_from) + v.glide_from;
  v.glide_note = x;
  v.note_value = x / k::k128;
  v.frequency = frequency_of(x - kA4);
  v.glide_elapsed = v.glide_elapsed + kOne;
}

enum PeriodReach { kReachUnknown = 0, kReachEveryFrame = 1, kReachGated = 2, kReachOther = 3 };

// Finds how the root's pull reaches the manager. A ChannelRoot stops pulling
// its inputs once its channel falls quiet, so a manager reached only through
// one (itself reached every frame) may skip frames; so may one below a kind
// whose tick chooses what it pulls. Running a period ahead is safe every frame
// or, behind one ChannelRoot, while that root cannot fall quiet in the period.
void find_period_reach(Node* manager, VoiceManagerState& s) {
  static Node unsure_gate;
  Node* const unsure = &unsure_gate;
  std::vector<std::pair<Node*, Node*>> stack;
  std::set<std::pair<Node*, Node*>> seen;
  std::set<Node*> free_roots;
  bool every_frame = false;
  bool other = false;
  Node* gate = nullptr;
  auto visit = [&](Node* node, Node* via) {
    if (node == nullptr || node->is_global == 0) return;
    // A parallel render's master section reads a channel set's node through a
    // stand-in constant (not in the node table); the set ticks the node in
    // the master's place, in the same frames.
    if (node->opcode == op::kConstant && engine().NodeTable[node->index] != node)
      node = engine().NodeTable[node->index];
    if (seen.insert({node, via}).second) stack.push_back({node, via});
  };
  visit(engine().NodeTable[kRootWord], nullptr);
  while (!stack.empty()) {
    const auto [node, via] = stack.back();
    stack.pop_back();
    if (node == manager) {
      if (via == nullptr) {
        every_frame = true;
      } else if (via == unsure || (gate != nullptr && gate != via)) {
        other = true;
      } else {
        gate = via;
      }
    }
    const KindInfo& kind = OpcodeTable[node->opcode];
    if (node->opcode == op::kConstant) continue;
    if (node->opcode == op::kChannelRoot) {
      if (via == nullptr) free_roots.insert(node);
      for (int k = 0; k < node->input_count; ++k)
        visit(node->inputs[k], via == nullptr ? node : unsure);
    } else if (node->opcode == op::kVoiceManager) {
      for (int k = 1; k < node->input_count; ++k) visit(node->inputs[k], via);
    } else if (kind.compute == nullptr) {
      for (int k = 0; k < node->input_count; ++k) visit(node->inputs[k], unsure);
    } else if (kind.pull.stamped) {
      const int count = kind.pull.last_to_first ? node->input_count : kind.pull.first_inputs;
      for (int k = 0; k < count; ++k) visit(node->inputs[k], via);
    }
  }
  if (every_frame) {
    s.period_reach = kReachEveryFrame;
  } else if (!other && gate != nullptr && free_roots.count(gate) != 0) {
    s.period_reach = kReachGated;
    s.period_gate = gate;
    // Each input that reads the root may tick it once a frame (a master
    // section's stand-in for it counts too).
    const EngineState& e = engine();
    s.period_gate_ticks = 0;
    for (uint32_t w = 0; w < e.first_constant_word; ++w) {
      if (!NodeWord{e.graph[w]}.is_global() || !NodeTableEntryLive(w)) continue;
      const Node* reader = e.NodeTable[w];
      for (int k = 0; k < reader->input_count; ++k) {
        const Node* in = reader->inputs[k];
        s.period_gate_ticks +=
            in == gate || (in != nullptr && in->opcode == op::kConstant &&
                           in->index == gate->index && e.NodeTable[in->index] != in)
                ? 1
                : 0;
      }
    }
  } else {
    s.period_reach = kReachOther;
  }
}

// True when the channel's root stays awake for the 15 frames after this one,
// ticked up to `ticks` times a frame (its kind's period_pulls says).
bool gate_stays_awake(const Node* channel_root, int ticks) {
  return OpcodeTable[channel_root->opcode].period_pulls(channel_root, std::max(ticks, 1)) == 1;
}

// True when the arpeggio changes no voice's gate on frames 1 to 15 of the
// period (its notes wait for the next ControlTick, its releases do not): a
// key is held (with none, every frame releases every voice, a note started on
// this ControlTick too) and no step and no gate end is due. Frame j counts
// the step down to c - j and checks the gate at g - (j - 1) (c and g as frame
// 0 left them); from 1 up, taking 1 away is exact, so both at 16 or more
// cannot go below 0 within the period.
bool arp_quiet_for_period(const VoiceManagerState& s, const VoiceManagerFields& f) {
  if (s.held_count == 0) return false;
  const StereoValue period = StereoValue::both(kPeriodFrames);
  return all_lanes(cmple(period, f.arp_step_countdown)) &&
         all_lanes(cmple(period, f.arp_gate_countdown));
}

// True when the glide voice has reached its note: from this frame on the
// glide's fraction of the way (its elapsed frames over its time, not a number
// for a time of 0) is at least 1 in both lanes, so every frame takes the whole
// way, and the elapsed frames only grow.
bool glide_ended(const Voice& v, StereoValue glide_time) {
  return all_lanes(cmpeq(min_pd(v.glide_elapsed / glide_time, kOne), kOne));
}

// True when the manager's voices may run the coming control period at a time:
// an arpeggio quiet for the period, a glide (if any) that has ended, a pitch
// offset that holds (a constant), every voice from a plan that runs by period,
// and a pull that reaches the manager on every frame of the period.
bool can_run_period(Node* node, ManagerParams params, VoiceManagerState& s,
                    const VoiceManagerFields& f) {
  if (!engine().voice_periods || node->inputs[1]->opcode != op::kConstant) return false;
  if (s.glide_voice != nullptr && !glide_ended(*s.glide_voice, f.glide_time)) return false;
  if (params.arp_mode() != 0 && !arp_quiet_for_period(s, f)) return false;
  // A split voice draws in the walk on each frame, so no voice may draw at the
  // start of the period beside one.
  bool split = false;
  bool draws_at_start = false;
  for (int p = 0; p < s.voice_count; ++p) {
    const VoicePlan* plan = s.voices[s.voice_order[p]].plan;
    if (plan == nullptr || (plan->by_period == 0 && plan->ahead == nullptr)) return false;
    split = split || plan->by_period == 0;
    draws_at_start = draws_at_start || (plan->by_period != 0 && plan->drawing_steps > 0);
  }
  if (split && draws_at_start) return false;
  if (s.period_reach == kReachUnknown) find_period_reach(node, s);
  if (s.period_reach == kReachEveryFrame) return true;
  return s.period_reach == kReachGated && gate_stays_awake(s.period_gate, s.period_gate_ticks);
}

// Frame `frame` of the period of a manager with split voices: the walk of
// the frame-by-frame path, a voice run by period giving its frame's results
// and a split one running its drawn steps.
void walk_period_frame(Node* node, VoiceManagerState& s, int frame) {
  const Voice* const outside = &current_voice();
  node->out = StereoValue();
  for (int p = s.voice_count - 1; p >= 0; --p) {
    const int slot = s.voice_order[p];
    Voice& v = s.voices[slot];
    StereoValue out = s.period_out[slot][frame];
    StereoValue aux = s.period_aux[slot][frame];
    if (v.plan->by_period == 0) {
      set_current_voice(&v);
      v.trigger = frame == 0 ? s.period_trigger[slot] : StereoValue();
      RunDrawnFrame(*v.plan, frame);
      v.trigger = StereoValue();
      out = v.root->out;
      aux = v.root->aux;
    }
    node->out = out + node->out;
    if (all_bits_zero(aux)) end_voice(s, p);
  }
  set_current_voice(outside);
}

// The coming control period at a time: every voice's frames (a split
// voice's steps that no draw reaches), then each frame's sum in the order the
// frame-by-frame walk forms it, a voice that ends on a frame leaving the walk
// from the next one (its later frames, computed all the same, are dropped).
// With split voices the walk itself goes on frame by frame.
void run_period(Node* node, VoiceManagerState& s, const VoiceManagerFields& f) {
  const int32_t first_stamp = sample_stamp();
  const StereoValue pitch_offset = input_out(node, 1);
  const Voice* const outside = &current_voice();
  VoicePeriodRun runs[kMaxVoices];
  int count = 0;
  s.period_split = 0;
  for (int p = s.voice_count - 1; p >= 0; --p) {
    const int slot = s.voice_order[p];
    Voice& v = s.voices[slot];
    // A glide that has ended gives the same pitch on every frame; its count
    // of frames goes on.
    if (&v == s.glide_voice) {
      for (int frame = 0; frame < kPeriodFrames; ++frame) advance_glide(v, f.glide_time);
    }
    v.mod_note_value = v.note_value + pitch_offset;
    v.mod_frequency = v.frequency * f.pitch_factor;
    if (v.plan->by_period != 0) {
      runs[count++] = {&v, v.plan, s.period_out[slot], s.period_aux[slot]};
    } else {
      s.period_split = 1;
      s.period_trigger[slot] = v.trigger;
      runs[count++] = {&v, v.plan->ahead, nullptr, nullptr};
      engine_lane().voice_frames_split += kPeriodFrames;
    }
  }
  engine_lane().voice_frames_by_period += static_cast<uint64_t>(kPeriodFrames) * s.voice_count;
  RunVoicePeriods(runs, count, first_stamp);
  set_current_voice(outside);
  s.period_stamp = first_stamp;
  if (s.period_split != 0) return;
  for (int frame = 0; frame < kPeriodFrames; ++frame) {
    StereoValue sum;
    for (int p = s.voice_count - 1; p >= 0; --p) {
      const int slot = s.voice_order[p];
      sum = s.period_out[slot][frame] + sum;
      if (all_bits_zero(s.period_aux[slot][frame])) end_voice(s, p);
    }
    s.period_sums[frame] = sum;
  }
}

void VoiceManagerTick(Node* node) {
  if (already_ticked(node)) return;
  VoiceManagerState& s = manager_state(node);
  VoiceManagerFields& f = manager_fields(node);
  if (s.period_served != 0) {
    const int32_t frame = sample_stamp() - s.period_stamp;
    if (frame > 0 && frame < kPeriodFrames) {
      // What the arpeggio's step does on a frame where nothing is due.
      if (s.period_served == 2) {
        f.arp_step_countdown = f.arp_step_countdown - kOne;
        f.arp_gate_countdown = f.arp_gate_countdown - kOne;
      }
      node->out = s.period_sums[frame];
      node->aux = s.held_count > 0 ? kOne : StereoValue();
      return;
    }
    s.period_served = 0;
  }
  tick_input(node, 1);
  tick_input(node, 2);
  tick_input(node, 3);
  const ManagerParams params{node->param32()};

  if (s.notes_changed != 0) recount_held_keys(s, f);
  ArpStep(node, params);

  if (is_control_tick(node)) {
    const StereoValue glide = input_out(node, 2);
    f.glide_time = all_bits_zero(glide) ? StereoValue()
                                        : select(cmple(kOne, glide), kOne, NoteLengthLookup(glide));
    handle_note_offs(s, f);
    handle_note_ons(node, params);
    f.pitch_factor = fast_exp2(input_out(node, 1) * k::k128 * k::kSemitoneFactor);
    s.period_stamp = 0;
    if (can_run_period(node, params, s, f)) {
      run_period(node, s, f);
      const bool constant_inputs =
          node->inputs[2]->opcode == op::kConstant && node->inputs[3]->opcode == op::kConstant;
      if (s.period_split == 0 && constant_inputs) s.period_served = params.arp_mode() != 0 ? 2 : 1;
    }
  }
  if (s.period_stamp != 0) {
    const int32_t frame = sample_stamp() - s.period_stamp;
    if (frame >= 0 && frame < kPeriodFrames) {
      if (s.period_split != 0) {
        walk_period_frame(node, s, frame);
      } else {
        node->out = s.period_sums[frame];
      }
      node->aux = s.held_count > 0 ? kOne : StereoValue();
      return;
    }
    s.period_stamp = 0;
  }

  // Walking from the end lets an ended voice's position take the last entry,
  // which has already been evaluated in this sample. The sum builds up in `out`
  // itself, as a voice that reads its own manager sees it.
  const StereoValue pitch_offset = input_out(node, 1);
  const Voice* const outside = &current_voice();
  node->out = StereoValue();
  engine_lane().voice_frames_by_frame += static_cast<uint64_t>(s.voice_count);
  for (int p = s.voice_count - 1; p >= 0; --p) {
    Voice& v = s.voices[s.voice_order[p]];
    set_current_voice(&v);
    if (&v == s.glide_voice) advance_glide(v, f.glide_time);
    v.mod_note_value = v.note_value + pitch_offset;
    v.mod_frequency = v.frequency * f.pitch_factor;
    Node* root = v.root;
    if (v.plan != nullptr) {
      RunVoicePlan(*v.plan);
    } else {
      root->tick(root);
    }
    node->out = root->out + node->out;
    v.trigger = StereoValue();
    if (all_bits_zero(root->aux)) end_voice(s, p);
  }
  // Nodes outside the voices never see a voice that may since have ended.
  set_current_voice(outside);
  node->aux = s.held_count > 0 ? kOne : StereoValue();
}

// The rest of a period whose sums are ready, at once: the arpeggio (quiet
// through the period, its counts at 16 or more) counts 15 frames down, which
// is exact, as is each of the 15 steps of one.
bool VoiceManagerPeriodRest(Node* node, StereoValue* out, StereoValue* aux) {
  VoiceManagerState& s = manager_state(node);
  if (s.period_served == 0 || sample_stamp() != s.period_stamp) return false;
  VoiceManagerFields& f = manager_fields(node);
  if (s.period_served == 2) {
    const StereoValue frames = StereoValue::both(kPeriodFrames - 1);
    f.arp_step_countdown = f.arp_step_countdown - frames;
    f.arp_gate_countdown = f.arp_gate_countdown - frames;
  }
  const StereoValue held = s.held_count > 0 ? kOne : StereoValue();
  for (int k = 1; k < kPeriodFrames; ++k) {
    out[k - 1] = s.period_sums[k];
    aux[k - 1] = held;
  }
  node->out = s.period_sums[kPeriodFrames - 1];
  node->aux = held;
  node->stamp = s.period_stamp + kPeriodFrames - 1;
  s.period_served = 0;
  return true;
}

}  // namespace

std::string ValidateVoiceManager(const NodeImage& node) {
  const GraphView& graph = node.graph;
  const uint32_t body = node.inputs[0];
  if (!graph.is_node_start(body) || NodeWord{graph.word(body)}.is_global())
    return fmt::format(
        "input 0 (word {}) must be a per-voice node, the subgraph every voice copies", body);
  // Key ranges need no check: any 8-bit range is valid, one reaching above key
  // 127 covers every key and an empty one takes no notes.
  const ManagerParams params{node.params[0] | (static_cast<uint32_t>(node.params[1]) << 16)};
  if (params.arp_mode() != 0) {
    const uint32_t patterns = graph.word(graph.song().end_word);
    if (static_cast<uint32_t>(params.arp_pattern()) >= patterns)
      return fmt::format("arpeggio pattern {} does not exist (the song has {})",
                         params.arp_pattern(), patterns);
  }
  return {};
}

void QueueNote(Node* manager, int key, int velocity, bool on) {
  VoiceManagerState& s = manager_state(manager);
  VoiceManagerFields& f = manager_fields(manager);
  const ManagerParams p{manager->param32()};
  s.notes_changed = 1;
  s.key_serials[key] = on ? next_note_on_serial() : 0;
  if (p.arp_mode() != 0) {
    if (on && p.arp_restart()) s.arp_note = -1;
    return;
  }
  // The lists hold 32 items per control period; a song that queues more loses
  // the extra items rather than overwriting the manager's other fields.
  if (on) {
    if (f.note_on_count < kNoteListSize)
      f.note_ons[f.note_on_count++] = static_cast<NoteItem>(key + 256 * velocity);
  } else {
    if (f.note_off_count < kNoteListSize)
      f.note_offs[f.note_off_count++] = static_cast<NoteItem>(key);
  }
}

std::span<const KindEntry> VoiceKinds() {
  static constexpr KindEntry kKinds[] = {
      [] {
        KindEntry entry{&kVoiceManagerKind, VoiceManagerTick, InitStateBlock};
        entry.period_rest = VoiceManagerPeriodRest;
        return entry;
      }(),
      Pulling<EnvelopeCompute, 5>(&kEnvelopeKind, nullptr, EnvelopePeriod),
  };
  return kKinds;
}

}  // namespace exm
