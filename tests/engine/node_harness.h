// Drives single nodes without a song: inputs are Constant nodes whose `out` the
// test sets before each sample; `step` advances SampleStamp and ticks. Each
// harness owns an engine, bound to the thread from its construction on (until
// another harness or binding takes over) and around each of its own calls, so
// harnesses never share node memory or engine state.
//
//   NodeHarness h;
//   Node* x = h.source(0.5);
//   Node* clip = h.make(op::kClip, {x, h.source(-0.25)});
//   StereoValue y = h.step(clip);  // sample 1, a ControlTick
#pragma once

#include <memory>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm::test {

class NodeHarness {
 public:
  NodeHarness() {
    InitOpcodeTable();
    BindEngine(state_.get());
    set_current_voice(&SilentVoice);
  }
  // The engine's end returns every node the harness made.
  ~NodeHarness() {
    if (&engine() == state_.get()) BindEngine(nullptr);
  }
  NodeHarness(const NodeHarness&) = delete;
  NodeHarness& operator=(const NodeHarness&) = delete;

  EngineState& state() { return *state_; }

  Node* source(StereoValue v) {
    EngineBinding bind(*state_);
    Node* n = alloc(op::kConstant, {});
    n->out = v;
    return n;
  }
  Node* source(double v) { return source(StereoValue::both(v)); }

  Node* make(int opcode, std::vector<Node*> inputs, std::vector<uint16_t> params = {}) {
    EngineBinding bind(*state_);
    Node* n = alloc(opcode, inputs);
    params_.push_back(std::move(params));
    params_.back().resize(params_.back().size() + 4);  // room for 32-bit reads
    n->params = params_.back().data();
    if (n->init != nullptr) n->init(n);
    return n;
  }

  // One sample: SampleStamp advances (the first call gives stamp 1, a ControlTick).
  StereoValue step(Node* n) {
    EngineBinding bind(*state_);
    RenderFpMode mode;
    set_sample_stamp(sample_stamp() + 1);
    n->tick(n);
    return n->out;
  }

 private:
  Node* alloc(int opcode, const std::vector<Node*>& inputs) {
    auto* n = static_cast<Node*>(AllocateBlock(sizeof(Node)));
    n->opcode = opcode;
    n->tick = OpcodeTable[opcode].tick;
    n->init = OpcodeTable[opcode].init;
    n->is_global = 1;
    n->input_count = static_cast<int32_t>(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) n->inputs[k] = inputs[k];
    return n;
  }
  std::unique_ptr<EngineState> state_ = std::make_unique<EngineState>();
  std::vector<std::vector<uint16_t>> params_;
};

}  // namespace exm::test
