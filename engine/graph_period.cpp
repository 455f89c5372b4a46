#include "engine/graph_period.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine.h"
#include "engine/graph_reach.h"
#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

bool periods_on = true;

// A constant of the song (a master section's stand-in is a constant too, but
// not the node table's).
bool is_song_constant(const Node* node) {
  return node->opcode == op::kConstant && engine().NodeTable[node->index] == node;
}

// The tick of a node resting for the rest of the period.
void Rests(Node*) {}

// What the walk of the pull meets, in its order.
enum class Met : uint8_t {
  kEnter,    // a node with a stamp, entered (its inputs' steps follow)
  kCompute,  // its compute, after its inputs
  kOwnTick,  // the tick of a node that pulls its own way, where the pull reaches it
  kGate,     // a node that decides what it pulls, after its inputs: it pulls them
  kHold,     // one that pulls nothing in the period: its out holds
};

struct Meeting {
  Node* node;
  Met met;
};

}  // namespace

// A step of the second pass, with what it reads and writes (`io`, its
// buffers placed).
struct GraphPeriodStep {
  Node* node;
  NodePeriod kernel;    // null: the compute frame by frame (or a hold)
  NodeTick compute;     // null: a hold
  int32_t first_input;  // the inputs' buffers: `inputs[first_input + k]`
  int32_t out;
  int32_t aux;  // -1: not kept
  PeriodIo io;
};

struct GraphPeriods::Recorded {
  bool usable = true;
  GraphPlan frame_plan;  // the first pass
  // After each frame of the first pass: nodes whose out and aux go to buffers.
  struct Kept {
    Node* node;
    int32_t out, aux;
  };
  std::vector<Kept> kept;
  // The entries of `kept` that are stand-ins (not the song's constants), and
  // whether a step of the first pass reads one.
  std::vector<size_t> stand_ins;
  bool first_pass_reads_stand_ins = false;
  // Nodes of the first pass that may rest after the first frame
  // (`KindEntry::period_rest`): the first pass alone reaches them and only
  // the second reads them. `kept` is the index of their entry there (or -1),
  // `steps` their steps in the plan.
  struct Resting {
    Node* node;
    int32_t kept;
    std::vector<size_t> steps;
  };
  std::vector<Resting> resting;
  // Buffers that hold a song constant through every period.
  std::vector<Kept> constants;
  std::vector<GraphPeriodStep> steps;
  std::vector<int32_t> inputs;
  std::vector<std::pair<Node*, int>> gates;  // the gates that pull, and their ticks a frame
  std::vector<int32_t> outputs_out, outputs_aux;
  int32_t buffer_count = 0;
  // Every frame of every buffer: kFrames values each.
  std::vector<StereoValue> buffers;
  StereoValue* buffer(int32_t b) { return buffers.data() + static_cast<ptrdiff_t>(b) * kFrames; }
  const StereoValue* buffer(int32_t b) const {
    return buffers.data() + static_cast<ptrdiff_t>(b) * kFrames;
  }
};

GraphPeriods::GraphPeriods(std::span<Node* const> roots, std::span<Node* const> outputs)
    : roots_(roots.begin(), roots.end()), outputs_(outputs.begin(), outputs.end()) {
  static_assert(kFrames == kPeriodFrames);
  // Every node below the roots: the gates, whose kind decides what they pull,
  // and what a pull other than the steps may reach, below nodes that pull
  // their own way (a gate a voice may reach stays one of those).
  elsewhere_ = std::make_unique<ReachedElsewhere>(engine());
  std::unordered_set<const Node*> seen;
  std::vector<Node*> stack(roots_.begin(), roots_.end());
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    if (node == nullptr || !seen.insert(node).second) continue;
    const KindInfo& kind = OpcodeTable[node->opcode];
    if (kind.period_pulls != nullptr) gates_.push_back(node);
    if (kind.period_pulls == nullptr && node->opcode != op::kConstant && RunsOwnTick(node))
      elsewhere_->add_inputs_of(node);
    for (int k = 0; k < node->input_count; ++k) stack.push_back(node->inputs[k]);
  }
  usable_ = gates_.size() <= 64;
}

GraphPeriods::~GraphPeriods() = default;

// Records the two passes for the set `open` of gates that pull in the period.
GraphPeriods::Recorded* GraphPeriods::recorded(uint64_t open) {
  auto [at, fresh] = recorded_.try_emplace(open);
  if (!fresh) return at->second.get();
  at->second = std::make_unique<Recorded>();
  Recorded& r = *at->second;

  const ReachedElsewhere& elsewhere = *elsewhere_;
  auto gate_open = [&](const Node* node) {
    const auto k = std::find(gates_.begin(), gates_.end(), node) - gates_.begin();
    return ((open >> k) & 1u) != 0;
  };

  // The walk of the pull, as RecordGraphPlan's: a node with a stamp is
  // entered once; a node that pulls its own way ticks wherever it is reached.
  std::vector<Meeting> met;
  std::unordered_map<const Node*, int> ticks;
  {
    struct Entering {
      Node* node;
      int next;
      bool gate;
    };
    std::unordered_set<const Node*> entered;
    std::vector<Entering> stack;
    auto pull = [&](Node* node) {
      if (node == nullptr || node->opcode == op::kConstant) return;
      const KindInfo& kind = OpcodeTable[node->opcode];
      if (kind.period_pulls != nullptr && !elsewhere.contains(node)) {
        ++ticks[node];
        if (!entered.insert(node).second) return;
        if (gate_open(node)) {
          stack.push_back({node, 0, true});
        } else {
          met.push_back({node, Met::kHold});
        }
        return;
      }
      if (RunsOwnTick(node)) {
        // A kind without a stamp that has a period kernel keeps no state:
        // computed once a frame, it gives what it gives at every pull.
        if (kind.compute != nullptr && kind.period != nullptr && !elsewhere.contains(node)) {
          if (entered.insert(node).second) met.push_back({node, Met::kCompute});
          return;
        }
        met.push_back({node, Met::kOwnTick});
        return;
      }
      if (!entered.insert(node).second) return;
      met.push_back({node, Met::kEnter});
      stack.push_back({node, 0, false});
    };
    for (Node* root : roots_) {
      pull(root);
      while (!stack.empty()) {
        Entering& top = stack.back();
        Node* const node = top.node;
        const KindInfo& kind = OpcodeTable[node->opcode];
        const int count = kind.pull.last_to_first ? node->input_count : kind.pull.first_inputs;
        if (top.next < count) {
          const int k = kind.pull.last_to_first ? count - 1 - top.next : top.next;
          ++top.next;
          pull(node->inputs[k]);  // may push, so `top` is not used after it
          continue;
        }
        const bool gate = top.gate;
        stack.pop_back();
        met.push_back({node, gate ? Met::kGate : Met::kCompute});
      }
    }
  }

  // Where each node computes (or first ticks) in the walk.
  std::unordered_map<const Node*, size_t> computed_at;
  for (size_t i = 0; i < met.size(); ++i) {
    if (met[i].met != Met::kEnter) computed_at.try_emplace(met[i].node, i);
  }
  // The first pass: nodes whose order across the graph counts, nodes that
  // read what comes later in the frame (a feedback loop), and all they read.
  std::unordered_set<const Node*> framed;
  for (size_t i = 0; i < met.size(); ++i) {
    Node* node = met[i].node;
    if (met[i].met == Met::kEnter || met[i].met == Met::kHold) continue;
    const KindInfo& kind = OpcodeTable[node->opcode];
    bool frame = met[i].met == Met::kOwnTick || elsewhere.contains(node) || DrawsNoise(node) ||
                 kind.desc->reads_input_fields >= 0 || node->opcode == op::kIsActive;
    for (int k = 0; k < node->input_count && !frame; ++k) {
      const auto it = computed_at.find(node->inputs[k]);
      frame = it != computed_at.end() && it->second >= i;
    }
    if (frame) framed.insert(node);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const Meeting& m : met) {
      if (framed.count(m.node) == 0) continue;
      for (int k = 0; k < m.node->input_count; ++k) {
        Node* input = m.node->inputs[k];
        if (input != nullptr && computed_at.count(input) != 0 && framed.insert(input).second)
          grew = true;
      }
    }
  }
  for (const Meeting& m : met) {
    // A gate the first pass reads would have to tick its own way there.
    if ((m.met == Met::kGate || m.met == Met::kHold) && framed.count(m.node) != 0) {
      r.usable = false;
      return &r;
    }
  }

  // The first pass as a plan: stamp checks where another pull may have come first.
  std::vector<GraphPlanStep>& steps = r.frame_plan.steps;
  std::unordered_map<const Node*, size_t> enter_step;
  for (const Meeting& m : met) {
    if (framed.count(m.node) == 0) continue;
    const bool checked = elsewhere.contains(m.node);
    const KindInfo& kind = OpcodeTable[m.node->opcode];
    if (m.met == Met::kOwnTick) {
      steps.push_back({m.node, m.node->tick, 0, 0});
    } else if (m.met == Met::kEnter) {
      if (checked) {
        enter_step[m.node] = steps.size();
        steps.push_back({m.node, nullptr, 0, 0});
      }
    } else if (!checked || enter_step.count(m.node) == 0) {
      steps.push_back({m.node, kind.compute, 0, 0});
    } else {
      const size_t enter = enter_step[m.node];
      if (steps.size() == enter + 1) {
        steps[enter] = {m.node, kind.compute, 1, 0};
      } else {
        steps.push_back({m.node, kind.compute, 0, 0});
        steps[enter].skip = static_cast<int32_t>(steps.size() - enter);
      }
    }
  }
  LinkPlainSteps(steps);
  {
    std::unordered_set<const Node*> read_in_pass;
    for (const Meeting& m : met) {
      if (framed.count(m.node) == 0) continue;
      for (int k = 0; k < m.node->input_count; ++k) read_in_pass.insert(m.node->inputs[k]);
    }
    for (size_t i = 0; i < steps.size(); ++i) {
      Node* node = steps[i].node;
      if (OpcodeTable[node->opcode].period_rest == nullptr || elsewhere.contains(node) ||
          read_in_pass.count(node) != 0 || steps[i].run != node->tick)
        continue;
      auto at = std::find_if(r.resting.begin(), r.resting.end(),
                             [&](const Recorded::Resting& x) { return x.node == node; });
      if (at == r.resting.end()) at = r.resting.insert(r.resting.end(), {node, -1, {}});
      at->steps.push_back(i);
    }
  }

  // The second pass, and the buffers: a step's results, what the first pass
  // keeps, the song constants.
  std::unordered_map<const Node*, int32_t> out_buffer, aux_buffer;
  auto buffer_of = [&](Node* node) {
    const auto found = out_buffer.find(node);
    if (found != out_buffer.end()) return found->second;
    const int32_t b = r.buffer_count;
    r.buffer_count += 2;
    out_buffer[node] = b;
    aux_buffer[node] = b + 1;
    if (node->opcode == op::kConstant && !is_song_constant(node))
      r.stand_ins.push_back(r.kept.size());
    (is_song_constant(node) ? r.constants : r.kept).push_back({node, b, b + 1});
    return b;
  };
  auto is_output = [&](const Node* node) {
    return std::find(outputs_.begin(), outputs_.end(), node) != outputs_.end();
  };
  for (const Meeting& m : met) {
    if (m.met == Met::kEnter || framed.count(m.node) != 0) continue;
    Node* node = m.node;
    const KindInfo& kind = OpcodeTable[node->opcode];
    GraphPeriodStep step{node, nullptr, nullptr, static_cast<int32_t>(r.inputs.size()), 0, -1, {}};
    if (m.met == Met::kGate) {
      step.kernel = kind.period;
      step.io.ticks = ticks[node];
      r.gates.push_back({node, step.io.ticks});
    } else if (m.met == Met::kCompute) {
      step.compute = kind.compute;
      if (kind.period_fits == nullptr || kind.period_fits(node)) step.kernel = kind.period;
    }
    if (m.met != Met::kHold) {
      for (int k = 0; k < node->input_count; ++k) r.inputs.push_back(buffer_of(node->inputs[k]));
    }
    step.out = r.buffer_count++;
    if (is_output(node)) step.aux = r.buffer_count++;
    out_buffer[node] = step.out;
    if (step.aux >= 0) aux_buffer[node] = step.aux;
    r.steps.push_back(step);
  }
  for (Node* node : outputs_) {
    if (out_buffer.count(node) == 0) buffer_of(node);
    r.outputs_out.push_back(out_buffer[node]);
    r.outputs_aux.push_back(aux_buffer[node]);
  }
  for (Recorded::Resting& x : r.resting) {
    for (size_t k = 0; k < r.kept.size(); ++k) {
      if (r.kept[k].node == x.node) x.kept = static_cast<int32_t>(k);
    }
  }
  for (const Meeting& m : met) {
    if (framed.count(m.node) == 0) continue;
    for (int k = 0; k < m.node->input_count; ++k) {
      const Node* in = m.node->inputs[k];
      if (in != nullptr && in->opcode == op::kConstant && !is_song_constant(in))
        r.first_pass_reads_stand_ins = true;
    }
  }
  // The buffers, the constants' filled once.
  r.buffers.resize(static_cast<size_t>(r.buffer_count) * kFrames);
  for (const Recorded::Kept& c : r.constants) {
    std::fill_n(r.buffer(c.out), kFrames, c.node->out);
    std::fill_n(r.buffer(c.aux), kFrames, c.node->aux);
  }
  const Voice& voice = current_voice();
  for (GraphPeriodStep& step : r.steps) {
    PeriodIo& io = step.io;
    const bool hold = step.kernel == nullptr && step.compute == nullptr;
    for (int k = 0; k < step.node->input_count && !hold; ++k)
      io.in[k] = r.buffer(r.inputs[step.first_input + k]);
    io.out = r.buffer(step.out);
    io.aux = step.aux >= 0 ? r.buffer(step.aux) : nullptr;
    io.trigger = voice.trigger;
    io.voice = &voice;
  }
  return &r;
}

bool GraphPeriods::run(int32_t first_stamp, FrameHook before_frame, void* context,
                       StandInFill fill) {
  if (!usable_ || !periods_on) return false;
  uint64_t open = 0;
  for (size_t k = 0; k < gates_.size(); ++k) {
    if (OpcodeTable[gates_[k]->opcode].period_pulls(gates_[k], 1) != 0) open |= uint64_t{1} << k;
  }
  if (last_ == nullptr || open != last_open_) {
    last_ = recorded(open);
    last_open_ = open;
  }
  Recorded& r = *last_;
  bool sure = r.usable;
  for (const auto& [node, ticks] : r.gates) {
    sure = sure && OpcodeTable[node->opcode].period_pulls(node, ticks) == 1;
  }
  if (!sure) {
    ++engine_lane().graph_periods_framed;
    return false;
  }
  ++engine_lane().graph_periods_stepped;

  // The first pass. Nodes that rest after the first frame fill their kept
  // frames themselves, their steps passed over on the others.
  // When every step rests and nothing else is kept, the other frames have
  // nothing left to do.
  kept_now_.assign(r.kept.size(), 1);
  rested_.clear();
  size_t kept_left = r.kept.size();
  if (fill != nullptr && !r.first_pass_reads_stand_ins) {
    for (const size_t k : r.stand_ins) {
      fill(context, r.kept[k].node, r.buffer(r.kept[k].out), r.buffer(r.kept[k].aux));
      kept_now_[k] = 0;
      --kept_left;
    }
    before_frame = nullptr;
  }
  for (int f = 0; f < kFrames; ++f) {
    const int32_t stamp = first_stamp + f;
    set_thread_stamp(stamp);
    if (before_frame != nullptr) before_frame(context, f);
    RunGraphPlan(r.frame_plan, stamp);
    for (size_t k = 0; k < r.kept.size(); ++k) {
      if (kept_now_[k] == 0) continue;
      r.buffer(r.kept[k].out)[f] = r.kept[k].node->out;
      r.buffer(r.kept[k].aux)[f] = r.kept[k].node->aux;
    }
    if (f == 0) {
      kept_left -= rest(r);
      if (kept_left == 0 && rested_.size() == r.frame_plan.steps.size()) break;
    }
  }
  for (const size_t step : rested_)
    r.frame_plan.steps[step].run = r.frame_plan.steps[step].node->tick;

  // The second pass.
  set_thread_stamp(first_stamp);
  for (const GraphPeriodStep& step : r.steps) {
    Node* node = step.node;
    const PeriodIo& io = step.io;
    if (step.kernel != nullptr) {
      // A kernel writes the aux of kinds that set one; any other's holds.
      if (io.aux != nullptr) std::fill_n(io.aux, kFrames, node->aux);
      step.kernel(node, io);
      continue;
    }
    if (step.compute == nullptr) {
      std::fill_n(io.out, kFrames, node->out);
      if (io.aux != nullptr) std::fill_n(io.aux, kFrames, node->aux);
      continue;
    }
    for (int f = 0; f < kFrames; ++f) {
      set_thread_stamp(first_stamp + f);
      for (int k = 0; k < node->input_count; ++k) node->inputs[k]->out = io.in[k][f];
      step.compute(node);
      io.out[f] = node->out;
      if (io.aux != nullptr) io.aux[f] = node->aux;
    }
    set_thread_stamp(first_stamp);
  }
  set_thread_stamp(first_stamp + kFrames - 1);
  last_ = &r;
  return true;
}

const StereoValue* GraphPeriods::out(size_t k) const {
  return last_->buffer(last_->outputs_out[k]);
}
const StereoValue* GraphPeriods::aux(size_t k) const {
  return last_->buffer(last_->outputs_aux[k]);
}

size_t GraphPeriods::rest(Recorded& r) {
  size_t kept = 0;
  StereoValue scratch[2][kFrames];
  for (const Recorded::Resting& x : r.resting) {
    StereoValue* out = scratch[0];
    StereoValue* aux = scratch[1];
    if (x.kept >= 0) {
      out = r.buffer(r.kept[x.kept].out) + 1;
      aux = r.buffer(r.kept[x.kept].aux) + 1;
    }
    if (!OpcodeTable[x.node->opcode].period_rest(x.node, out, aux)) continue;
    if (x.kept >= 0) {
      kept_now_[x.kept] = 0;
      ++kept;
    }
    for (const size_t step : x.steps) {
      r.frame_plan.steps[step].run = &Rests;
      rested_.push_back(step);
    }
  }
  return kept;
}

void SetGraphPeriods(bool on) { periods_on = on; }
bool GraphPeriodsOn() { return periods_on; }

}  // namespace exm
