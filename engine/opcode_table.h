// The OpcodeTable: for each 7-bit opcode the kind's description, tick and
// init. It is filled from the kind families' tables (KindFamilies()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/kind.h"
#include "engine/node.h"

namespace exm {

struct KindInfo {
  const KindDesc* desc = nullptr;  // null for an unused opcode
  const char* name = nullptr;      // desc->name, for the many readers of it
  NodeTick tick = nullptr;         // null until the kind is built: the loader rejects it
  NodeInit init = nullptr;
  NodeTick compute = nullptr;  // see KindEntry
  PullOrder pull = {};
  const NodeTick* pull_variants = nullptr;                           // see KindEntry
  NodePeriod period = nullptr;                                       // see KindEntry
  NodePeriodBatch batch = nullptr;                                   // see KindEntry
  bool (*period_fits)(const Node*) = nullptr;                        // see KindEntry
  bool period_reads_fields_once = false;                             // see KindEntry
  int (*period_pulls)(const Node*, int) = nullptr;                   // see KindEntry
  bool (*period_rest)(Node*, StereoValue*, StereoValue*) = nullptr;  // see KindEntry
  int min_inputs = 0;
  int max_inputs = 0;
  int param_words = 0;  // -1: variable length, see desc->measure_params
};

// A family's table of kinds.
using KindFamily = std::span<const KindEntry> (*)();
// The families the program is built with, in registration order: defined by
// the kind set it links (kinds/kind_families.cpp, library exm_core), not by
// the engine.
std::span<const KindFamily> KindFamilies();

// Indexed by opcode. Filled once by `InitOpcodeTable`.
extern KindInfo OpcodeTable[kOpcodeCount];

// Fills the table from every family. Idempotent; called by the loader and start-up.
void InitOpcodeTable();

// True when a note of this key goes to the node (KindDesc::takes_key).
inline bool TakesKey(const Node* node, int key) {
  const KindDesc* d = OpcodeTable[node->opcode].desc;
  return d != nullptr && d->takes_key != nullptr && d->take_note != nullptr &&
         d->takes_key(node, key);
}

// True when the node may draw from the shared random sequence
// (KindDesc::draws_noise), for the running engine's graph.
inline bool DrawsNoise(const Node* node) {
  const KindDesc* d = OpcodeTable[node->opcode].desc;
  if (d->draws_noise == nullptr) return false;
  const EngineState& e = engine();
  const uint16_t* end = e.graph.data() + e.first_constant_word;
  return d->draws_noise(std::span<const uint16_t>(node->params, end));
}

// The opcode of a kind name, or -1.
int OpcodeByName(std::string_view name);

// Opcodes of the kinds the engine knows by number.
namespace op {
constexpr int kMasterOut = 0, kChannelRoot = 1, kChannelInstruments = 2, kVoiceManager = 3,
              kVoiceRoot = 4, kEnvelope = 5, kLfo = 6, kUnisonOscillator = 7, kNoise = 8,
              kBiquad = 9, kOnePole = 10, kOneZero = 11, kOverdrive = 12, kPan = 13, kMul = 15,
              kAdd = 17, kClip = 19, kCrossfade = 20, kSum = 21, kIsActive = 27, kController = 29,
              kShaper = 30, kDelay = 32, kFeedbackDelay = 33, kReverb = 36, kCompressor = 38,
              kTrigger = 39, kStepGate = 40, kSamplePlayer = 42, kStateVariableFilter = 43,
              kSpeech = 50, kLinearDelay = 51, kGmSample = 52, kFormula = 54, kFormantFilter = 57,
              kThreeBandEq = 58, kConstant = 64, kVoiceFrequency = 65, kVoiceNote = 66,
              kVoiceVelocity = 67, kVoiceTrigger = 68, kVoiceGate = 69, kVoiceReserved = 70;
}  // namespace op

// The two shared NodeInits.
void InitStateBlock(Node* node);   // 314880-byte zero-filled state
void InitDelayBuffer(Node* node);  // 176400 StereoValues
constexpr size_t kStateBlockBytes = 314880;
constexpr size_t kDelayBufferBytes = 2822400;

}  // namespace exm
