// Building nodes from node words, per-voice instancing and release.
#include <cstring>

#include "engine/engine.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

float read_float32(const uint16_t* words) {
  uint32_t bits = words[0] | (static_cast<uint32_t>(words[1]) << 16);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

Node* CreateNode(int opcode, int count, uint32_t index, int global) {
  EngineState& e = engine();
  auto* node = static_cast<Node*>(AllocateBlock(sizeof(Node)));
  if (opcode == op::kConstant) {
    const uint16_t* w = &e.graph[index];
    const double left = read_float32(w);
    const double right = count == 2 ? read_float32(w + 2) : left;
    node->out = StereoValue::pair(left, right);
  }
  e.NodeTable[index] = node;
  e.entry_released[index] = 0;
  node->is_global = global;
  node->index = static_cast<int32_t>(index);
  node->input_count = count;
  node->opcode = opcode;
  node->tick = OpcodeTable[opcode].tick;
  node->init = OpcodeTable[opcode].init;
  if (node->init != nullptr) node->init(node);
  return node;
}

Node* GetOrCreateNode(uint32_t index, int global) {
  EngineState& e = engine();
  bool global_request = global != 0;
  if (!global_request) {
    if (index >= e.first_constant_word || e.VoiceStampTable[index] == e.VoiceSerialCounter) {
      global_request = true;
    } else {
      e.VoiceStampTable[index] = e.VoiceSerialCounter;
    }
  }
  if (global_request && e.NodeTable[index] != nullptr) return e.NodeTable[index];

  const NodeWord word{e.graph[index]};
  if (word.is_global() != !!global) {
    // A global request never builds a per-voice word; a per-voice request that
    // reaches a global word yields the one global node.
    if (global) return nullptr;
    return GetOrCreateNode(index, 1);
  }
  const int n = word.input_count();
  Node* node = CreateNode(word.opcode(), n, index, global);
  for (int k = 0; k < n; ++k) {
    node->inputs[k] = GetOrCreateNode(e.graph[index + 1 + k], global);
  }
  node->params = &e.graph[index + 1 + n];
  return node;
}

void ReleaseNode(Node* node) {
  if (node == nullptr || node->is_global != 0) return;
  EngineState& e = engine();
  node->is_global = 1;
  if (e.NodeTable[node->index] == node) e.entry_released[node->index] = 1;
  if (node->state != nullptr) DeferFree(node->state);
  for (int k = 0; k < node->input_count; ++k) ReleaseNode(node->inputs[k]);
  DeferFree(node);
}

bool NodeTableEntryLive(uint32_t w) {
  EngineState& e = engine();
  return w < e.end_word && e.NodeTable != nullptr && e.NodeTable[w] != nullptr &&
         e.entry_released[w] == 0;
}

}  // namespace exm
