// The shape of every node kind (name, inputs, parameter words) and the one
// place that registers the kind families' ticks into the OpcodeTable.
#include <cstring>
#include <mutex>

#include "engine/engine.h"
#include "engine/kind_families.h"
#include "engine/opcode_table.h"

namespace exm {

KindInfo OpcodeTable[kOpcodeCount];

namespace {

struct KindShape {
  int opcode;
  const char* name;
  int min_inputs, max_inputs, param_words;
};

// Parameter words: as many as the bits a kind reads need. -1: variable length.
constexpr KindShape kShapes[] = {
    {op::kMasterOut, "MasterOut", 2, 2, 0},
    {op::kChannelRoot, "ChannelRoot", 2, 2, 0},
    {op::kChannelInstruments, "ChannelInstruments", 0, 16, 0},
    {op::kVoiceManager, "VoiceManager", 4, 4, 2},
    {op::kVoiceRoot, "VoiceRoot", 3, 3, 0},
    {op::kEnvelope, "Envelope", 5, 5, 1},
    {op::kLfo, "Lfo", 4, 4, 1},
    {op::kUnisonOscillator, "UnisonOscillator", 6, 6, 1},
    {op::kNoise, "Noise", 2, 2, 0},
    {op::kBiquad, "Biquad", 4, 4, 1},
    {op::kOnePole, "OnePole", 2, 2, 0},
    {op::kOneZero, "OneZero", 2, 2, 0},
    {op::kOverdrive, "Overdrive", 2, 2, 0},
    {op::kPan, "Pan", 2, 2, 0},
    {op::kMul, "Mul", 2, 2, 0},
    {op::kAdd, "Add", 2, 2, 0},
    {op::kClip, "Clip", 2, 2, 0},
    {op::kCrossfade, "Crossfade", 3, 3, 0},
    {op::kSum, "Sum", 0, 16, 0},
    {op::kIsActive, "IsActive", 1, 1, 0},
    {op::kController, "Controller", 1, 1, 1},
    {op::kShaper, "Shaper", 3, 3, 1},
    {op::kDelay, "Delay", 2, 2, 1},
    {op::kFeedbackDelay, "FeedbackDelay", 5, 5, 1},
    {op::kReverb, "Reverb", 6, 6, 0},
    {op::kCompressor, "Compressor", 6, 6, 0},
    {op::kTrigger, "Trigger", 1, 1, 0},
    {op::kStepGate, "StepGate", 4, 4, 17},
    {op::kSamplePlayer, "SamplePlayer", 7, 7, 1},
    {op::kStateVariableFilter, "StateVariableFilter", 3, 3, 1},
    {op::kSpeech, "Speech", 0, 0, 0},
    {op::kLinearDelay, "LinearDelay", 2, 2, 1},
    {op::kGmSample, "GmSample", 0, 0, 1},
    {op::kFormula, "Formula", 2, 2, -1},
    {op::kFormantFilter, "FormantFilter", 2, 2, 1},
    {op::kThreeBandEq, "ThreeBandEq", 4, 4, 0},
    {op::kConstant, "Constant", 0, 0, 0},
    {op::kVoiceFrequency, "VoiceFrequency", 1, 1, 0},
    {op::kVoiceNote, "VoiceNote", 1, 1, 0},
    {op::kVoiceVelocity, "VoiceVelocity", 1, 1, 0},
    {op::kVoiceTrigger, "VoiceTrigger", 1, 1, 0},
    {op::kVoiceGate, "VoiceGate", 1, 1, 0},
    {op::kVoiceReserved, "VoiceReserved", 1, 1, 0},
};

}  // namespace

void RegisterKind(int opcode, NodeTick tick, NodeInit init,
                  std::string (*validate)(const NodeImage&)) {
  KindInfo& k = OpcodeTable[opcode];
  k.tick = tick;
  k.init = init;
  k.validate = validate;
}

void InitOpcodeTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const KindShape& s : kShapes) {
      KindInfo& k = OpcodeTable[s.opcode];
      k.name = s.name;
      k.min_inputs = s.min_inputs;
      k.max_inputs = s.max_inputs;
      k.param_words = s.param_words;
    }
    RegisterKindFamilies();
  });
}

int OpcodeByName(std::string_view name) {
  InitOpcodeTable();
  for (int op = 0; op < kOpcodeCount; ++op) {
    if (OpcodeTable[op].name != nullptr && name == OpcodeTable[op].name) return op;
  }
  return -1;
}

void InitStateBlock(Node* node) { node->state = AllocateBlock(kStateBlockBytes); }
void InitDelayBuffer(Node* node) { node->state = AllocateBlock(kDelayBufferBytes); }

}  // namespace exm
