// The OpcodeTable: for each 7-bit opcode the kind's tick and init, plus what the
// song loader and the song tools need to know about the kind (its name, how
// many inputs and parameter words it takes, and its own limits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/node.h"

namespace exm {

class GraphView;

// What a kind's validator sees of one node in a graph image.
struct NodeImage {
  const GraphView& graph;
  uint32_t index;                      // word index of the node word
  NodeWord word;
  std::span<const uint16_t> inputs;    // input word indices
  std::span<const uint16_t> params;    // parameter words
};

struct KindInfo {
  const char* name = nullptr;  // CamelCase kind name; null for an unused opcode
  NodeTick tick = nullptr;     // null until the kind is built: the loader rejects it
  NodeInit init = nullptr;
  int min_inputs = 0;
  int max_inputs = 0;
  // Number of parameter words following the inputs; kinds whose length depends on
  // their content set it to -1 and provide `measure_params`.
  int param_words = 0;
  // Variable-length kinds: the number of parameter words starting at `params`
  // (at most `available`), or -1 when the content does not end in time.
  int (*measure_params)(std::span<const uint16_t> available) = nullptr;
  // The kind's own limits; returns an empty string when the node is valid,
  // otherwise the message (without location, which the loader adds).
  std::string (*validate)(const NodeImage& node) = nullptr;
};

// Indexed by opcode. Filled once by `InitOpcodeTable`.
extern KindInfo OpcodeTable[kOpcodeCount];

// Registers every built kind. Idempotent; called by the loader and start-up.
void InitOpcodeTable();

// The opcode of a kind name, or -1.
int OpcodeByName(std::string_view name);

// Opcodes of the kinds the engine knows by number.
namespace op {
constexpr int kMasterOut = 0, kChannelRoot = 1, kChannelInstruments = 2, kVoiceManager = 3,
              kVoiceRoot = 4, kEnvelope = 5, kLfo = 6, kUnisonOscillator = 7, kNoise = 8,
              kBiquad = 9, kOnePole = 10, kOneZero = 11, kOverdrive = 12, kPan = 13, kMul = 15,
              kAdd = 17, kClip = 19, kCrossfade = 20, kSum = 21, kIsActive = 27,
              kController = 29, kShaper = 30, kDelay = 32, kFeedbackDelay = 33, kReverb = 36,
              kCompressor = 38, kTrigger = 39, kStepGate = 40, kSamplePlayer = 42,
              kStateVariableFilter = 43, kSpeech = 50, kLinearDelay = 51, kGmSample = 52,
              kFormula = 54, kFormantFilter = 57, kThreeBandEq = 58, kConstant = 64,
              kVoiceFrequency = 65, kVoiceNote = 66, kVoiceVelocity = 67, kVoiceTrigger = 68,
              kVoiceGate = 69, kVoiceReserved = 70;
}  // namespace op

// Called by the kind families: attaches a kind's behaviour to its opcode. The
// kind's name, input counts and parameter words are described centrally.
void RegisterKind(int opcode, NodeTick tick, NodeInit init = nullptr,
                  std::string (*validate)(const NodeImage&) = nullptr);

// The two shared NodeInits.
void InitStateBlock(Node* node);   // 314880-byte zero-filled state
void InitDelayBuffer(Node* node);  // 176400 StereoValues
constexpr size_t kStateBlockBytes = 314880;
constexpr size_t kDelayBufferBytes = 2822400;

}  // namespace exm
