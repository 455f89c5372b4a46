// Fills the OpcodeTable from the kind families' tables.
#include <cstring>
#include <mutex>

#include "engine/engine.h"
#include "engine/opcode_table.h"

namespace exm {

KindInfo OpcodeTable[kOpcodeCount];

void InitOpcodeTable() {
  static std::once_flag once;
  // call_once fills the table on the first call only; a concurrent caller waits until that fill
  // ends, so no caller sees a half-filled table.
  std::call_once(once, [] {
    for (KindFamily family : KindFamilies()) {
      for (const KindEntry& entry : family()) {
        const KindDesc& d = *entry.desc;
        // Each entry is written at its kind's opcode, so a later entry with the same opcode
        // replaces an earlier one.
        KindInfo& k = OpcodeTable[d.opcode];
        k.desc = &d;
        k.name = d.name;
        k.tick = entry.tick;
        k.init = entry.init;
        k.compute = entry.compute;
        k.pull = entry.pull;
        k.pull_variants = entry.pull_variants;
        k.period = entry.period;
        k.batch = entry.batch;
        k.period_fits = entry.period_fits;
        k.period_pulls = entry.period_pulls;
        k.period_reads_fields_once = entry.period_reads_fields_once;
        k.period_rest = entry.period_rest;
        k.min_inputs = d.min_inputs;
        k.max_inputs = d.max_inputs;
        k.param_words = d.param_words;
      }
    }
  });
}

int OpcodeByName(std::string_view name) {
  // Fills the table first, so a lookup works before any other setup; the scan returns the lowest
  // matching opcode, or -1 when none matches.
  InitOpcodeTable();
  for (int op = 0; op < kOpcodeCount; ++op) {
    if (OpcodeTable[op].name != nullptr && name == OpcodeTable[op].name) return op;
  }
  return -1;
}

// AllocateBlock hands back a zero-filled block or aborts, so the node's state starts cleared.
void InitStateBlock(Node* node) { node->state = AllocateBlock(kStateBlockBytes); }
void InitDelayBuffer(Node* node) { node->state = AllocateBlock(kDelayBufferBytes); }

}  // namespace exm
