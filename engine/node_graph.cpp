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
  auto* node = static_cast<Node*>(AllocateBlock(sizeof(Node)));
  if (opcode == op::kConstant) {
    const uint16_t* w = &engine.graph[index];
    const double left = read_float32(w);
    const double right = count == 2 ? read_float32(w + 2) : left;
    node->out = StereoValue::pair(left, right);
  }
  engine.NodeTable[index] = node;
  engine.entry_released[index] = 0;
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
  bool global_request = global != 0;
  if (!global_request) {
    if (index >= engine.first_constant_word ||
        engine.VoiceStampTable[index] == engine.VoiceSerialCounter) {
      global_request = true;
    } else {
      engine.VoiceStampTable[index] = engine.VoiceSerialCounter;
    }
  }
  if (global_request && engine.NodeTable[index] != nullptr) return engine.NodeTable[index];

  const NodeWord word{engine.graph[index]};
  if (word.is_global() != !!global) {
    // A global request never builds a per-voice word; a per-voice request that
    // reaches a global word yields the one global node.
    if (global) return nullptr;
    return GetOrCreateNode(index, 1);
  }
  const int n = word.input_count();
  Node* node = CreateNode(word.opcode(), n, index, global);
  for (int k = 0; k < n; ++k) {
    node->inputs[k] = GetOrCreateNode(engine.graph[index + 1 + k], global);
  }
  node->params = &engine.graph[index + 1 + n];
  return node;
}

void ReleaseNode(Node* node) {
  if (node == nullptr || node->is_global != 0) return;
  node->is_global = 1;
  if (engine.NodeTable[node->index] == node) engine.entry_released[node->index] = 1;
  if (node->state != nullptr) DeferFree(node->state);
  for (int k = 0; k < node->input_count; ++k) ReleaseNode(node->inputs[k]);
  DeferFree(node);
}

bool NodeTableEntryLive(uint32_t w) {
  return w < engine.end_word && engine.NodeTable != nullptr && engine.NodeTable[w] != nullptr &&
         engine.entry_released[w] == 0;
}

}  // namespace exm
