#include "voices/voice_plan.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "engine/opcode_table.h"
#include "engine/simd.h"

namespace exm {
namespace {

bool plans_on = true;

// Walks the subgraph as the pull does: a node is entered once (its stamp
// would stop a second pull), its inputs are pulled in its kind's order, then it
// computes. Kinds without a stamp compute at every pull.
class Recorder {
 public:
  Recorder(std::vector<VoicePlanStep>& steps, std::vector<const Node*>& seen)
      : steps_(steps), seen_(seen) {
    steps_.clear();
    seen_.clear();
  }

  bool pull(Node* node) {
    if (node->opcode == op::kConstant) return true;  // its tick does nothing
    const KindInfo& kind = OpcodeTable[node->opcode];
    if (node->is_global != 0) {
      // Its own tick, at every place the pull reaches it, as without a plan.
      steps_.push_back({node, node->tick});
      return true;
    }
    if (kind.compute == nullptr) return false;
    if (!kind.pull.stamped) {
      steps_.push_back({node, kind.compute});
      return true;
    }
    if (entered(node)) return true;
    if (kind.pull.last_to_first) {
      for (int k = node->input_count - 1; k >= 0; --k) {
        if (!pull(node->inputs[k])) return false;
      }
    } else {
      for (int k = 0; k < kind.pull.first_inputs; ++k) {
        if (!pull(node->inputs[k])) return false;
      }
    }
    steps_.push_back({node, kind.compute});
    return true;
  }

 private:
  // True when the node was entered before; marks it otherwise.
  bool entered(Node* node) {
    for (const Node* seen : seen_) {
      if (seen == node) return true;
    }
    seen_.push_back(node);
    return false;
  }

  std::vector<VoicePlanStep>& steps_;
  std::vector<const Node*>& seen_;
};

// True when a step can run a period at a time as part of its voice: the
// node is the voice's own and its compute reads nothing that another voice,
// the global graph or the order of evaluation changes within a period. A node
// that draws only on its first ControlTick draws on the period's first frame,
// where the frame order draws too. (A kind that reads more of an input than
// its out, such as a sample player reading its provider, runs frame by frame
// together with that input.)
bool runs_by_period(const Node* node) {
  if (node->is_global != 0) return false;
  return !DrawsNoise(node) || OpcodeTable[node->opcode].desc->draws_at_start_only;
}

// Scratch of one thread's period runs: every step's results on each frame,
// and each input of a kernel that holds its value through the period.
struct PeriodScratch {
  std::vector<StereoValue> out;
  std::vector<StereoValue> aux;
  StereoValue held_aux[kMaxInputs][kPeriodFrames];
};
// One for each voice of a batch run side by side.
thread_local PeriodScratch scratch[kMaxPeriodBatch];

void reserve_scratch(int steps) {
  const size_t frames = static_cast<size_t>(steps) * kPeriodFrames;
  for (PeriodScratch& sc : scratch) {
    if (sc.out.size() < frames) {
      sc.out.resize(frames);
      sc.aux.resize(frames);
    }
  }
}

// Fills the period part of the plan of `steps` (sources, runs of feedback
// loops, kept aux); false when the voice cannot run by period.
bool record_period(const std::vector<VoicePlanStep>& steps, Node* root,
                   std::vector<PeriodStep>& period, std::vector<int32_t>& sources,
                   std::vector<StereoValue>& held, int32_t& root_step) {
  const int count = static_cast<int>(steps.size());
  period.assign(count, PeriodStep{});
  sources.clear();
  held.clear();
  root_step = -1;
  // reach[i]: the last step that must run frame by frame together with step
  // i: one whose result of the frame before step i reads (a feedback loop),
  // or one that reads more of step i's node than its results.
  std::vector<int> reach(count, -1);
  for (int i = 0; i < count; ++i) {
    Node* node = steps[i].node;
    if (!runs_by_period(node)) return false;
    const KindInfo& kind = OpcodeTable[node->opcode];
    if (kind.period_fits == nullptr || kind.period_fits(node)) period[i].kernel = kind.period;
    period[i].first_source = static_cast<int32_t>(sources.size());
    for (int k = 0; k < node->input_count; ++k) {
      const Node* input = node->inputs[k];
      int source = -1;
      for (int j = i - 1; j >= 0 && source < 0; --j) {
        if (steps[j].node == input) source = j;
      }
      if (source < 0) {
        for (int j = i; j < count && source < 0; ++j) {
          if (steps[j].node == input) source = j;
        }
        if (source >= 0) reach[i] = std::max(reach[i], source);
      }
      if (source >= 0 && node->opcode == op::kIsActive) period[source].keep_aux = 1;
      if (source >= 0 && source < i && k == kind.desc->reads_input_fields &&
          (period[i].kernel == nullptr || !kind.period_reads_fields_once))
        reach[source] = std::max(reach[source], i);
      if (source < 0) {
        source = -1 - static_cast<int>(held.size());
        held.push_back(input->out);
      }
      sources.push_back(source);
    }
    if (node == root) root_step = i;
  }
  if (root_step >= 0) period[root_step].keep_aux = 1;
  for (int i = 0; i < count;) {
    if (reach[i] < 0) {
      ++i;
      continue;
    }
    int last = reach[i];
    int j = i;
    for (; j <= last; ++j) last = std::max(last, reach[j]);
    period[i].group_end = j;
    i = j;
  }
  return true;
}

}  // namespace

namespace {

// The bytes of a plan of `count` steps, with its period part when `by_period`.
struct PlanLayout {
  size_t period_at, sources_at, held_at, end;
  PlanLayout(size_t count, bool by_period, size_t sources, size_t held) {
    period_at =
        round16(offsetof(VoicePlan, steps) + std::max<size_t>(count, 1) * sizeof(VoicePlanStep));
    sources_at = period_at + round16(by_period ? count * sizeof(PeriodStep) : 0);
    held_at = sources_at + round16(by_period ? sources * sizeof(int32_t) : 0);
    end = round16(held_at + (by_period ? held * sizeof(StereoValue[kPeriodFrames]) : 0));
  }
  static size_t round16(size_t bytes) { return (bytes + 15) / 16 * 16; }
};

// Lays out a plan of `steps` at `bytes` (zeroed), with its period part when
// `by_period`.
VoicePlan* place_plan(unsigned char* bytes, const std::vector<VoicePlanStep>& steps, bool by_period,
                      const std::vector<PeriodStep>& period, const std::vector<int32_t>& sources,
                      const std::vector<StereoValue>& held, int32_t root_step) {
  const size_t count = steps.size();
  const PlanLayout at(count, by_period, sources.size(), held.size());
  auto* plan = reinterpret_cast<VoicePlan*>(bytes);
  plan->count = static_cast<int32_t>(count);
  plan->by_period = by_period ? 1 : 0;
  plan->root_step = root_step;
  plan->drawing_steps = 0;
  for (const VoicePlanStep& step : steps) plan->drawing_steps += DrawsNoise(step.node) ? 1 : 0;
  std::memcpy(plan->steps, steps.data(), count * sizeof(VoicePlanStep));
  if (by_period) {
    plan->period = reinterpret_cast<PeriodStep*>(bytes + at.period_at);
    plan->sources = reinterpret_cast<int32_t*>(bytes + at.sources_at);
    plan->held = reinterpret_cast<StereoValue(*)[kPeriodFrames]>(bytes + at.held_at);
    std::memcpy(plan->period, period.data(), count * sizeof(PeriodStep));
    std::memcpy(plan->sources, sources.data(), sources.size() * sizeof(int32_t));
    for (size_t h = 0; h < held.size(); ++h) {
      for (StereoValue& value : plan->held[h]) value = held[h];
    }
    reserve_scratch(plan->count);
  }
  return plan;
}

// The nearest step before step i (else the first from i on) whose node is
// `node`, or -1.
int step_of(const std::vector<VoicePlanStep>& steps, int i, const Node* node) {
  for (int j = i - 1; j >= 0; --j) {
    if (steps[j].node == node) return j;
  }
  for (int j = i; j < static_cast<int>(steps.size()); ++j) {
    if (steps[j].node == node) return j;
  }
  return -1;
}

// Splits a voice whose nodes draw: `drawn[i]` is 1 for the steps a draw
// reaches (the drawing nodes and every node that reads one, directly or not,
// on the frame or from the frame before). False when the voice cannot split:
// a global node among its steps, or a drawn step that reads an undrawn one
// which comes later (its result of the frame before), is computed more than
// once a frame, or is read for more than its results.
bool record_split(const std::vector<VoicePlanStep>& steps, std::vector<uint8_t>& drawn) {
  const int count = static_cast<int>(steps.size());
  drawn.assign(count, 0);
  for (int i = 0; i < count; ++i) {
    if (steps[i].node->is_global != 0) return false;
    drawn[i] = DrawsNoise(steps[i].node) ? 1 : 0;
  }
  auto reads_drawn = [&](const Node* node) {
    for (int k = 0; k < node->input_count; ++k) {
      for (int j = 0; j < count; ++j) {
        if (drawn[j] != 0 && steps[j].node == node->inputs[k]) return true;
      }
    }
    return false;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (int i = 0; i < count; ++i) {
      if (drawn[i] != 0 || !reads_drawn(steps[i].node)) continue;
      // Every step of the node: a kind without a stamp may compute twice a frame.
      for (int j = 0; j < count; ++j) {
        if (steps[j].node == steps[i].node) drawn[j] = 1;
      }
      grew = true;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (drawn[i] == 0) continue;
    const Node* node = steps[i].node;
    for (int k = 0; k < node->input_count; ++k) {
      const int j = step_of(steps, i, node->inputs[k]);
      if (j < 0 || drawn[j] != 0) continue;
      if (j > i || k == OpcodeTable[node->opcode].desc->reads_input_fields) return false;
      for (int m = 0; m < count; ++m) {
        if (m != j && steps[m].node == steps[j].node) return false;
      }
    }
  }
  return true;
}

}  // namespace

VoicePlan* RecordVoicePlan(Node* root) {
  if (!plans_on) return nullptr;
  // Kept between voices so that a voice start allocates only its plan.
  static thread_local std::vector<VoicePlanStep> steps;
  static thread_local std::vector<const Node*> seen;
  static thread_local std::vector<PeriodStep> period;
  static thread_local std::vector<int32_t> sources;
  static thread_local std::vector<StereoValue> held;
  static thread_local std::vector<uint8_t> drawn;
  static thread_local std::vector<VoicePlanStep> ahead;
  static thread_local std::vector<int32_t> ahead_index, drawn_steps, kept;
  if (!Recorder(steps, seen).pull(root)) return nullptr;
  int32_t root_step = -1;
  const bool by_period = record_period(steps, root, period, sources, held, root_step);
  const PlanLayout layout(steps.size(), by_period, sources.size(), held.size());
  bool split = !by_period && record_split(steps, drawn);
  drawn_steps.clear();
  kept.clear();
  if (split) {
    ahead.clear();
    ahead_index.assign(steps.size(), -1);
    for (size_t i = 0; i < steps.size(); ++i) {
      if (drawn[i] != 0) {
        drawn_steps.push_back(static_cast<int32_t>(i));
      } else {
        ahead_index[i] = static_cast<int32_t>(ahead.size());
        ahead.push_back(steps[i]);
      }
    }
    // What the drawn steps read of the ahead steps. (The root is drawn: every
    // step lies below it.)
    auto keep = [&](int j) {
      if (j >= 0 && drawn[j] == 0 &&
          std::find(kept.begin(), kept.end(), ahead_index[j]) == kept.end())
        kept.push_back(ahead_index[j]);
    };
    for (const int32_t i : drawn_steps) {
      const Node* node = steps[i].node;
      for (int k = 0; k < node->input_count; ++k) keep(step_of(steps, i, node->inputs[k]));
    }
    int32_t unused_root = -1;
    split = !ahead.empty() && record_period(ahead, nullptr, period, sources, held, unused_root);
  }
  // One block: the plan; for a split voice, then its drawn steps, the ahead
  // plan, its kept steps and their results.
  const PlanLayout ahead_layout(split ? ahead.size() : 0, split, sources.size(), held.size());
  const size_t drawn_at = layout.end;
  const size_t ahead_at = drawn_at + PlanLayout::round16(drawn_steps.size() * sizeof(int32_t));
  const size_t kept_steps_at = ahead_at + ahead_layout.end;
  const size_t kept_at = kept_steps_at + PlanLayout::round16(kept.size() * sizeof(int32_t));
  const size_t end =
      split ? kept_at + kept.size() * sizeof(StereoValue[2][kPeriodFrames]) : layout.end;
  auto* bytes = static_cast<unsigned char*>(AllocateBlock(end));
  std::memset(bytes, 0, end);
  if (!split) {
    // `period`, `sources` and `held` are still the whole voice's.
    return place_plan(bytes, steps, by_period, period, sources, held, root_step);
  }
  VoicePlan* plan = place_plan(bytes, steps, false, period, sources, held, root_step);
  plan->drawn = reinterpret_cast<int32_t*>(bytes + drawn_at);
  plan->drawn_count = static_cast<int32_t>(drawn_steps.size());
  std::memcpy(plan->drawn, drawn_steps.data(), drawn_steps.size() * sizeof(int32_t));
  for (const int32_t j : kept) period[j].keep_aux = 1;
  VoicePlan* a = place_plan(bytes + ahead_at, ahead, true, period, sources, held, -1);
  a->kept_count = static_cast<int32_t>(kept.size());
  a->kept_steps = reinterpret_cast<int32_t*>(bytes + kept_steps_at);
  std::memcpy(a->kept_steps, kept.data(), kept.size() * sizeof(int32_t));
  a->kept = reinterpret_cast<StereoValue(*)[2][kPeriodFrames]>(bytes + kept_at);
  plan->ahead = a;
  return plan;
}

void RunDrawnFrame(const VoicePlan& plan, int frame) {
  const VoicePlan& ahead = *plan.ahead;
  for (int k = 0; k < ahead.kept_count; ++k) {
    Node* node = ahead.steps[ahead.kept_steps[k]].node;
    node->out = ahead.kept[k][0][frame];
    node->aux = ahead.kept[k][1][frame];
  }
  for (int k = 0; k < plan.drawn_count; ++k) {
    const VoicePlanStep& step = plan.steps[plan.drawn[k]];
    step.run(step.node);
  }
}

namespace {

// An input whose result of each frame is put back before a compute reads it:
// where it goes and where the frames are.
struct Restore {
  Node* input;
  const StereoValue* out;
  const StereoValue* aux;  // null: the aux is not kept
};

// The inputs of step i kept by steps before `first`, in `list` (at most
// kMaxInputs); returns their number.
inline int list_restores(const VoicePlan& plan, int i, int first, PeriodScratch& sc,
                         Restore* list) {
  const Node* node = plan.steps[i].node;
  const int32_t* source = plan.sources + plan.period[i].first_source;
  int count = 0;
  for (int k = 0; k < node->input_count; ++k) {
    const int j = source[k];
    if (j < 0 || j >= first) continue;
    list[count++] = {node->inputs[k], &sc.out[j * kPeriodFrames],
                     plan.period[j].keep_aux != 0 ? &sc.aux[j * kPeriodFrames] : nullptr};
  }
  return count;
}

inline void restore(const Restore* list, int count, int f) {
  for (int r = 0; r < count; ++r) {
    list[r].input->out = list[r].out[f];
    if (list[r].aux != nullptr) list[r].input->aux = list[r].aux[f];
  }
}

// What step i of a voice reads and writes over the period, for its kernel,
// into `io`. Only IsActive reads its inputs' aux.
void fill_step_io(const VoicePlan& plan, int i, PeriodScratch& sc, const Voice& voice,
                  StereoValue trigger, PeriodIo& io) {
  const PeriodStep& step = plan.period[i];
  Node* node = plan.steps[i].node;
  const int32_t* source = plan.sources + step.first_source;
  const int inputs = node->input_count;
  StereoValue* const outs = sc.out.data();
  for (int k = 0; k < inputs; ++k) {
    const int j = source[k];
    io.in[k] = j >= 0 ? outs + j * kPeriodFrames : plan.held[-1 - j];
  }
  if (node->opcode == op::kIsActive) {
    for (int k = 0; k < inputs; ++k) {
      const int j = source[k];
      if (j >= 0) {
        io.in_aux[k] = plan.period[j].keep_aux != 0 ? &sc.aux[j * kPeriodFrames] : nullptr;
      } else {
        const StereoValue held_aux = node->inputs[k]->aux;
        for (StereoValue& held : sc.held_aux[k]) held = held_aux;
        io.in_aux[k] = sc.held_aux[k];
      }
    }
  }
  io.out = outs + i * kPeriodFrames;
  io.aux = step.keep_aux != 0 ? &sc.aux[i * kPeriodFrames] : nullptr;
  io.trigger = trigger;
  io.voice = &voice;
}

// Runs step i of a voice over the period (and, at the first step of a
// feedback loop, the loop's steps frame by frame); returns the next step.
int run_step(const VoicePlan& plan, int i, Voice& voice, PeriodScratch& sc, int32_t first_stamp,
             StereoValue trigger) {
  const StereoValue zero;
  const PeriodStep& step = plan.period[i];
  StereoValue* const outs = sc.out.data();
  StereoValue* const auxs = sc.aux.data();
  if (step.group_end != 0) {
    // A feedback loop: frame by frame through its steps.
    const int end = step.group_end;
    for (int f = 0; f < kPeriodFrames; ++f) {
      set_thread_stamp(first_stamp + f);
      voice.trigger = f == 0 ? trigger : zero;
      for (int g = i; g < end; ++g) {
        Restore list[kMaxInputs];
        restore(list, list_restores(plan, g, i, sc, list), f);
        Node* node = plan.steps[g].node;
        plan.steps[g].run(node);
        outs[g * kPeriodFrames + f] = node->out;
        if (plan.period[g].keep_aux != 0) auxs[g * kPeriodFrames + f] = node->aux;
      }
    }
    return end;
  }
  Node* node = plan.steps[i].node;
  if (step.kernel != nullptr) {
    PeriodIo io;
    fill_step_io(plan, i, sc, voice, trigger, io);
    set_thread_stamp(first_stamp);
    voice.trigger = trigger;
    step.kernel(node, io);
    return i + 1;
  }
  StereoValue* const out = outs + i * kPeriodFrames;
  StereoValue* const aux = step.keep_aux != 0 ? auxs + i * kPeriodFrames : nullptr;
  Restore list[kMaxInputs];
  const int count = list_restores(plan, i, i, sc, list);
  const NodeTick run = plan.steps[i].run;
  for (int f = 0; f < kPeriodFrames; ++f) {
    set_thread_stamp(first_stamp + f);
    voice.trigger = f == 0 ? trigger : zero;
    restore(list, count, f);
    run(node);
    out[f] = node->out;
    if (aux != nullptr) aux[f] = node->aux;
  }
  return i + 1;
}

// True when two voices' plans have the same steps in the same order (the
// same kinds, feedback loops and parameters) and draw in one step at most,
// so that they can run side by side, step for step.
bool same_steps(const VoicePlan& a, const VoicePlan& b) {
  if (a.count != b.count || a.drawing_steps > 1 || b.drawing_steps > 1) return false;
  for (int i = 0; i < a.count; ++i) {
    const Node* x = a.steps[i].node;
    const Node* y = b.steps[i].node;
    if (x->opcode != y->opcode || x->param16() != y->param16() ||
        a.period[i].group_end != b.period[i].group_end)
      return false;
  }
  return true;
}

// A batch of voices with the same steps: each step runs for every voice
// before the next step, a kind's batch kernel taking all of them at once.
void run_batch(const VoicePeriodRun* runs, int n, int32_t first_stamp) {
  const VoicePlan& first = *runs[0].plan;
  StereoValue triggers[kMaxPeriodBatch];
  for (int b = 0; b < n; ++b) triggers[b] = runs[b].voice->trigger;
  for (int i = 0; i < first.count;) {
    const PeriodStep& step = first.period[i];
    const NodePeriodBatch batch = n > 1 && step.group_end == 0 && step.kernel != nullptr
                                      ? OpcodeTable[first.steps[i].node->opcode].batch
                                      : nullptr;
    if (batch != nullptr) {
      Node* nodes[kMaxPeriodBatch];
      PeriodIo io[kMaxPeriodBatch];
      for (int b = 0; b < n; ++b) {
        Voice& voice = *runs[b].voice;
        nodes[b] = runs[b].plan->steps[i].node;
        fill_step_io(*runs[b].plan, i, scratch[b], voice, triggers[b], io[b]);
        voice.trigger = triggers[b];
      }
      set_thread_stamp(first_stamp);
      batch(nodes, io, n);
      ++i;
      continue;
    }
    int next = i + 1;
    for (int b = 0; b < n; ++b) {
      Voice& voice = *runs[b].voice;
      set_current_voice(&voice);
      next = run_step(*runs[b].plan, i, voice, scratch[b], first_stamp, triggers[b]);
    }
    i = next;
  }
  set_thread_stamp(first_stamp);
  for (int b = 0; b < n; ++b) {
    Voice& voice = *runs[b].voice;
    const VoicePlan& plan = *runs[b].plan;
    voice.trigger = StereoValue();
    for (int k = 0; k < plan.kept_count; ++k) {
      const int j = plan.kept_steps[k];
      std::memcpy(plan.kept[k][0], &scratch[b].out[j * kPeriodFrames], sizeof plan.kept[k][0]);
      std::memcpy(plan.kept[k][1], &scratch[b].aux[j * kPeriodFrames], sizeof plan.kept[k][1]);
    }
    if (runs[b].root_out == nullptr) continue;
    if (plan.root_step >= 0) {
      const StereoValue* out = &scratch[b].out[plan.root_step * kPeriodFrames];
      const StereoValue* aux = &scratch[b].aux[plan.root_step * kPeriodFrames];
      for (int f = 0; f < kPeriodFrames; ++f) {
        runs[b].root_out[f] = out[f];
        runs[b].root_aux[f] = aux[f];
      }
    } else {
      for (int f = 0; f < kPeriodFrames; ++f) {
        runs[b].root_out[f] = voice.root->out;
        runs[b].root_aux[f] = voice.root->aux;
      }
    }
  }
}

}  // namespace

void RunVoicePeriods(const VoicePeriodRun* runs, int count, int32_t first_stamp) {
  // A voice recorded on another thread of a parallel render may be longer
  // than any this thread has run.
  int longest = 0;
  for (int r = 0; r < count; ++r) longest = std::max(longest, runs[r].plan->count);
  reserve_scratch(longest);
  // Side by side only where a batch kernel can take the voices.
  const int batch = ActiveSimdPath() == SimdPath::kSse41 ? 1 : kMaxPeriodBatch;
  for (int at = 0; at < count;) {
    int end = at + 1;
    while (end < count && end - at < batch && same_steps(*runs[at].plan, *runs[end].plan)) ++end;
    run_batch(runs + at, end - at, first_stamp);
    at = end;
  }
}

void SetVoicePlans(bool on) { plans_on = on; }
bool VoicePlansOn() { return plans_on; }

}  // namespace exm
