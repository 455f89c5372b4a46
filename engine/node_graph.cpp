// Building nodes from node words, per-voice instancing and release.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

// Joins two parameter words, low word first, and reads the 32 bits as a float, the same order as
// Node::param32.
float read_float32(const uint16_t* words) {
  uint32_t bits = words[0] | (static_cast<uint32_t>(words[1]) << 16);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Records of a voice build: consecutive, each on its own cache lines.
constexpr size_t kRecordStride = (sizeof(Node) + 63) & ~size_t{63};
// Bump region for one voice build: new_record takes records from `next` until it reaches `end`. A
// null `next` means no voice build is running.
struct Arena {
  char* next = nullptr;
  char* end = nullptr;
};
thread_local Arena voice_arena;

// The per-voice records a voice build from word `index` creates: each per-voice
// word reachable through per-voice words, once.
class VoiceWordCounter {
 public:
  // marks_ is sized to end_word before the first count. A fresh mark_ per call stands in for
  // clearing every mark. Only when the counter wraps to 0 is the vector cleared once.
  uint32_t count(uint32_t index) {
    if (marks_.size() < engine().end_word) marks_.assign(engine().end_word, 0);
    if (++mark_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      mark_ = 1;
    }
    return visit(index);
  }

 private:
  // Constants (index at or above first_constant_word), global words and words already marked in
  // this count add nothing. For example, per-voice A with inputs B and C that both read per-voice
  // D counts 4, not 5.
  uint32_t visit(uint32_t index) {
    if (index >= engine().first_constant_word || marks_[index] == mark_) return 0;
    const NodeWord word{engine().graph[index]};
    if (word.is_global()) return 0;
    marks_[index] = mark_;
    uint32_t n = 1;
    for (int k = 0; k < word.input_count(); ++k) n += visit(engine().graph[index + 1 + k]);
    return n;
  }

  std::vector<uint32_t> marks_;
  uint32_t mark_ = 0;
};

// Only per-voice records come from the arena, and only while it has room. Otherwise the record
// comes from AllocateBlock and is freed on its own at release.
Node* new_record(int global) {
  if (global == 0 && voice_arena.next != nullptr && voice_arena.next < voice_arena.end) {
    auto* node = reinterpret_cast<Node*>(voice_arena.next);
    voice_arena.next += kRecordStride;
    node->in_arena = 1;
    return node;
  }
  return static_cast<Node*>(AllocateBlock(sizeof(Node)));
}

// A kind with tick variants gets the one that pulls only its inputs that are
// not constants (while its tick is the kind's own, pulling every input).
bool leave_out_constant_pulls = true;

// Swaps the tick only while it is the all-inputs variant, index (1 << inputs) - 1. Bit k of the
// mask is set for each non-constant input. For example, with 2 inputs where input 0 is a constant,
// the mask is 2 and variant 2 is used.
void leave_out_constants(Node* node) {
  if (!leave_out_constant_pulls) return;
  const KindInfo& kind = OpcodeTable[node->opcode];
  const int inputs = kind.pull.first_inputs;
  if (kind.pull_variants == nullptr || inputs > node->input_count ||
      node->tick != kind.pull_variants[(1u << inputs) - 1]) {
    return;
  }
  unsigned mask = 0;
  for (int k = 0; k < inputs; ++k) {
    if (node->inputs[k]->opcode != op::kConstant) mask |= 1u << k;
  }
  node->tick = kind.pull_variants[mask];
}

}  // namespace

// For a constant, one float is read at the word, or two when count is 2 (left, then right). The
// kind's init runs last, after every field it may read is set.
Node* CreateNode(int opcode, int count, uint32_t index, int global) {
  EngineState& e = engine();
  Node* node = new_record(global);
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

// Within one voice build, the first visit to a per-voice word stamps it with the voice serial. A
// later visit finds the stamp, is treated as a global request and reuses the node in NodeTable, so
// shared inputs get one record. Constants are always shared.
Node* GetOrCreateNode(uint32_t index, int global) {
  EngineState& e = engine();
  bool global_request = global != 0;
  if (!global_request) {
    const uint32_t serial = engine_lane().VoiceSerialCounter;
    if (index >= e.first_constant_word || e.VoiceStampTable[index] == serial) {
      global_request = true;
    } else {
      e.VoiceStampTable[index] = serial;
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
  // The parameter words follow the input words.
  node->params = &e.graph[index + 1 + n];
  leave_out_constants(node);
  return node;
}

// Setting is_global marks the node as released, so shared inputs are not released twice. Arena
// records are not freed one by one.
void ReleaseNode(Node* node) {
  if (node == nullptr || node->is_global != 0) return;
  EngineState& e = engine();
  node->is_global = 1;
  if (e.NodeTable[node->index] == node) e.entry_released[node->index] = 1;
  if (node->state != nullptr) DeferFree(node->state);
  for (int k = 0; k < node->input_count; ++k) ReleaseNode(node->inputs[k]);
  if (node->in_arena == 0) DeferFree(node);
}

// The caller owns *arena and releases the whole voice's records with it. The extra 64 bytes allow
// the start to be rounded up to a cache line.
Node* BuildVoiceSubgraph(uint32_t index, void** arena) {
  static thread_local VoiceWordCounter counter;
  const uint32_t records = counter.count(index);
  *arena = AllocateBlock(records * kRecordStride + 64);
  const auto start = (reinterpret_cast<uintptr_t>(*arena) + 63) & ~uintptr_t{63};
  voice_arena.next = reinterpret_cast<char*>(start);
  voice_arena.end = voice_arena.next + records * kRecordStride;
  Node* root = GetOrCreateNode(index, 0);
  // Cleared so that nodes created after this build no longer draw from the arena.
  voice_arena = Arena{};
  return root;
}

void SetConstantPullsLeftOut(bool on) { leave_out_constant_pulls = on; }

bool NodeTableEntryLive(uint32_t w) {
  EngineState& e = engine();
  return w < e.end_word && e.NodeTable != nullptr && e.NodeTable[w] != nullptr &&
         e.entry_released[w] == 0;
}

}  // namespace exm
