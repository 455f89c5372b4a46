// The Node record every node kind lives in, the node word encoding, and the
// typed views that let a kind name its fields in the node-specific slot area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/stereo.h"

namespace exm {

struct Node;
using NodeTick = void (*)(Node*);
using NodeInit = void (*)(Node*);

constexpr int kMaxInputs = 16;
constexpr int kOpcodeCount = 128;  // 7-bit opcodes
constexpr int kFirstSpecificSlot = 4;
constexpr int kSpecificSlots = 32;  // slots 4 .. 35

// A node word: bits 0-6 opcode, bit 7 always 0, bits 8-14 input count,
// bit 15 set for a global word.
struct NodeWord {
  uint16_t raw;
  int opcode() const { return raw & 0x7F; }
  int input_count() const { return (raw >> 8) & 0x7F; }
  bool is_global() const { return (raw & 0x8000) != 0; }
  bool reserved_bit() const { return (raw & 0x80) != 0; }
  static uint16_t make(int opcode, int inputs, bool global) {
    return static_cast<uint16_t>(opcode | (inputs << 8) | (global ? 0x8000 : 0));
  }
};

// The record is numbered in 16-byte slots: 0 `out`, 1 and 2 the bookkeeping
// fields, 3 `aux`, 4..35 the node-specific area. Kinds address their own and
// other kinds' fields by these slot numbers, so the header must stay 4 slots.
struct alignas(16) Node {
  StereoValue out;  // slot 0
  NodeTick tick;    // slot 1
  void* state;
  // Aligned so that slot 2 starts here with 4-byte pointers too (WebAssembly).
  alignas(16) int32_t stamp;  // slot 2
  int32_t input_count;
  int32_t is_global;
  int32_t index;
  StereoValue aux;                    // slot 3
  StereoValue slots[kSpecificSlots];  // slots 4..35
  Node* inputs[kMaxInputs];
  const uint16_t* params;  // first parameter word in the graph image
  NodeInit init;
  const uint8_t* attachment;
  int32_t opcode;
  int32_t in_arena;  // 1: in its voice's arena, released with it

  // Typed view of the node-specific area, e.g. `node->fields<OnePoleFields>()`.
  template <typename Fields>
  Fields& fields() {
    static_assert(sizeof(Fields) <= sizeof(slots), "fields overflow the slot area");
    static_assert(alignof(Fields) <= 16);
    return *reinterpret_cast<Fields*>(slots);
  }

  // Parameter words read as 16 or 32 bits (little-endian, low word first).
  uint16_t param16(int k = 0) const { return params[k]; }
  uint32_t param32() const { return params[0] | (static_cast<uint32_t>(params[1]) << 16); }
};

static_assert(offsetof(Node, out) == 0 * 16);
static_assert(offsetof(Node, tick) == 1 * 16);
static_assert(offsetof(Node, stamp) == 2 * 16);
static_assert(offsetof(Node, aux) == 3 * 16);
static_assert(offsetof(Node, slots) == kFirstSpecificSlot * 16);

// Byte offset of a field in the node record, in slots. Kinds use it to assert
// that a field sits at the slot number other kinds rely on.
#define EXM_SLOT_OF(Fields, member) \
  (kFirstSpecificSlot + static_cast<int>(offsetof(Fields, member) / 16))

// The common frame of a tick: returns true when the node was already computed
// for this sample; otherwise stamps it.
inline bool already_ticked(Node* node, int32_t sample_stamp) {
  if (node->stamp == sample_stamp) return true;
  node->stamp = sample_stamp;
  return false;
}

inline void tick_input(Node* node, int k) { node->inputs[k]->tick(node->inputs[k]); }
inline StereoValue input_out(const Node* node, int k) { return node->inputs[k]->out; }

}  // namespace exm
