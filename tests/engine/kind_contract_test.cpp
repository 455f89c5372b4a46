// The contract every built node kind keeps, checked from one table that each
// kind joins as it lands:
//   - a second tick in the same frame changes nothing (the stamp protects it);
//   - inputs marked as control inputs are read on ControlTicks only, so their
//     changes between ControlTicks leave the output untouched;
//   - silence in gives silence out, where the row says so;
//   - a graph without events gives the same frames in render blocks of 16 and 64;
//   - a node that draws from the shared random sequence says so in its
//     description (KindDesc::draws_noise), which keeps the parallel render in
//     the order of a serial one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "dsp/math_kernels.h"
#include "engine/engine.h"
#include "engine/opcode_table.h"
#include "tests/engine/node_harness.h"
#include "tests/engine/test_song.h"

namespace exm {
namespace {

struct ContractCase {
  int opcode;
  std::vector<double> inputs;    // constant input values, in input order
  std::vector<uint16_t> params;  // parameter words
  // Inputs (bit k = input k) that the kind reads only on ControlTicks.
  uint32_t control_inputs = 0;
  // Inputs (bit k) that carry the signal: zero there gives zero out.
  uint32_t signal_inputs = 0;
  // Input 0 is a GmSample of a bank wave (its value in `inputs` is not used).
  bool plays_wave = false;
};

// The bank wave a `plays_wave` row plays: 1000 frames of a slow sine.
void load_test_wave(SampleBank& bank) {
  StereoValue* data = AllocateWave(bank, 0, 1000);
  for (int m = 0; m < 1000; ++m) data[m] = StereoValue::both(std::sin(m * 0.05));
}

void PrintTo(const ContractCase& c, std::ostream* os) {
  InitOpcodeTable();
  *os << OpcodeTable[c.opcode].name;
}

// One row per configuration worth checking. Kinds without inputs or with a
// shared tick appear once; add a row when a kind lands.
const ContractCase kCases[] = {
    {op::kMul, {0.5, -0.25}, {}, 0, 0b01},
    {op::kAdd, {0.5, -0.25}, {}},
    {op::kClip, {0.9, 0.5}, {}, 0, 0b01},
    {op::kCrossfade, {0.5, -0.25, 0.3}, {}},
    {op::kOnePole, {0.5, 0.6}, {}, 0b10, 0b01},
    {op::kOneZero, {0.5, -0.6}, {}, 0b10, 0b01},
    {op::kOverdrive, {0.5, 0.6}, {}, 0b10, 0b01},
    {op::kPan, {0.5, 0.3}, {}, 0b10, 0b01},
    {op::kSum, {0.5, -0.25, 0.125}, {}},
    {op::kTrigger, {0.75}, {}},
    {op::kIsActive, {0.75}, {}},
    {op::kLfo, {0.7, 0.1, 0.4, 0.8}, {0x0003}, 0b0001, 0b1000},
    {op::kLfo, {0.6, 0.3, 0.7, 0.8}, {0x0A04}, 0b0001, 0b1000},
    {op::kUnisonOscillator, {0.02, 0.1, 0.4, 0.05, 0.2, 0.7}, {0x1E04}, 0b011000, 0b100000},
    {op::kUnisonOscillator, {0.03, 0.2, 0.6, 0.05, 0.2, 0.7}, {0x0901}, 0b011000, 0b100000},
    {op::kNoise, {0.7, 0.5}, {}, 0, 0b10},
    {op::kNoise, {0.0, 0.5}, {}, 0, 0b10},
    {op::kBiquad, {0.5, 0.6, 0.3, 0.8}, {0x107}, 0b1110, 0b0001},
    {op::kBiquad, {0.5, 0.45, 0.1, 0.75}, {0x200}, 0b1110, 0b0001},
    {op::kStateVariableFilter, {0.5, 0.6, 0.3}, {0x109}, 0b110, 0b001},
    {op::kFormantFilter, {0.5, 0.8}, {10}, 0, 0b01},
    {op::kThreeBandEq, {0.5, 0.7, 0.75, 0.8}, {}, 0b1110, 0b0001},
    {op::kShaper, {0.5, 0.3, 0.8}, {0}, 0b110, 0b001},
    {op::kShaper, {0.5, 0.3, 0.8}, {3}, 0b110, 0b001},
    {op::kShaper, {0.5, 0.3, 0.8}, {4}, 0b110, 0b001},
    {op::kCompressor, {0.5, 0.5, 0.7, -1.0 / 6, 0.01, 0.1}, {}, 0b111100, 0b000001},
    {op::kCompressor, {0.5, 0.2, 0.7, 1.0 / 6, 0.01, 0.1}, {}, 0b111100, 0b000001},
    {op::kReverb, {0.5, 1.0, 0.5, 0.3, 0.5, 0.7}, {}, 0, 0b000001},
    {op::kDelay, {0.5, 0.0071}, {1}, 0b10, 0b01},
    {op::kLinearDelay, {0.5, 0.0071}, {1}, 0b10, 0b01},
    {op::kFeedbackDelay, {0.5, 0.0071, 0.6, 0.3, 0.5}, {0x81}, 0b11110, 0b00001},
    {op::kFeedbackDelay, {0.5, 10.5, 0.6, 0.3, 0.5}, {4}, 0b11110, 0b00001},
    // out = in0 * in0 * in0
    {op::kFormula, {0.5, 0.25}, {0x2323, 0x2302, 0x6002, 0x0080}, 0, 0b01},
    // out = sin(in0 * tautime) * in1 + noise
    {op::kFormula, {0.5, 0.25}, {0x2223, 0x1C02, 0x0224, 0x011F, 0x8060}},
    // Stepped by input 0 over two bytes; clocked every 1/32 beat in random mode.
    {op::kStepGate,
     {1.0, 0.0, 0.0, 0.0},
     {0x0002, 0xA569, 0, 0, 0, 0, 0, 0, 0, 0x0FF0, 0, 0, 0, 0, 0, 0, 0}},
    {op::kStepGate,
     {0.0, 0.0, 0.0, 1.0},
     {0x0104, 0x1234, 0x5678, 0, 0, 0, 0, 0, 0, 0x9ABC, 0xDEF0, 0, 0, 0, 0, 0, 0}},
    {op::kGmSample, {}, {0}},
    {op::kSpeech, {}, {}},
    // Inputs 1, 2, 4, 5 and 6 (start, pitch, loop points, crossfade) are read on ControlTicks.
    {op::kSamplePlayer, {0, 0.1, 0.05, 0.2, 0.2, 0.6, 0.3}, {9}, 0b1110110, 0, true},
    {op::kSamplePlayer, {0, 0.9, -0.1, 0.7, 0, 0, 0}, {1}, 0b1110110, 0, true},
};

// Drives a fresh node of the row for `frames` frames; `vary(frame, k)` may
// change input k before each frame (frame 0 is a ControlTick).
// With `drew`, it says whether the node took values from the shared random sequence.
template <typename Vary>
std::vector<StereoValue> drive(const ContractCase& c, int frames, Vary vary,
                               bool check_second_tick = false, bool* drew = nullptr) {
  test::NodeHarness h;
  init_constants();  // kinds that draw noise start from the same sequence every run
  std::vector<Node*> inputs;
  for (double v : c.inputs) inputs.push_back(h.source(v));
  if (c.plays_wave) {
    load_test_wave(engine().bank);
    inputs[0] = h.make(op::kGmSample, {}, {0});
  }
  Node* node = h.make(c.opcode, inputs, c.params);
  std::vector<StereoValue> out;
  for (int frame = 0; frame < frames; ++frame) {
    for (size_t k = c.plays_wave ? 1 : 0; k < inputs.size(); ++k)
      inputs[k]->out = StereoValue::both(vary(frame, static_cast<int>(k), c.inputs[k]));
    out.push_back(h.step(node));
    if (check_second_tick) {
      alignas(16) unsigned char before[sizeof(Node)];
      std::memcpy(before, node, sizeof(Node));
      {
        RenderFpMode mode;
        node->tick(node);
      }
      EXPECT_EQ(std::memcmp(before, node, sizeof(Node)), 0)
          << OpcodeTable[c.opcode].name << ": a second tick in frame " << frame
          << " changed the node";
    }
  }
  if (drew != nullptr) {
    const __m128i now = engine().RandomState;
    *drew = _mm_movemask_epi8(_mm_cmpeq_epi8(now, random_seed())) != 0xFFFF;
  }
  return out;
}

uint64_t lane_bits(StereoValue v, int lane) {
  const double d = lane == 0 ? v.left() : v.right();
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

bool same_bits(StereoValue a, StereoValue b) {
  return lane_bits(a, 0) == lane_bits(b, 0) && lane_bits(a, 1) == lane_bits(b, 1);
}

class KindContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(KindContract, SecondTickInTheSameFrameChangesNothing) {
  drive(
      GetParam(), 40, [](int, int, double v) { return v; }, /*check_second_tick=*/true);
}

TEST_P(KindContract, DrawsFromTheSharedSequenceOnlyWhereItsDescriptionSays) {
  const ContractCase& c = GetParam();
  bool drew = false;
  drive(
      c, 400, [](int frame, int, double v) { return frame % 7 == 0 ? v : v * 0.5; }, false, &drew);
  const KindDesc& desc = *OpcodeTable[c.opcode].desc;
  if (drew) {
    ASSERT_NE(desc.draws_noise, nullptr) << desc.name << " draws noise without saying so";
    EXPECT_TRUE(desc.draws_noise(c.params)) << desc.name << " draws noise without saying so";
  }
}

TEST_P(KindContract, ControlInputsAreReadOnControlTicksOnly) {
  const ContractCase& c = GetParam();
  if (c.control_inputs == 0) GTEST_SKIP() << "no control-rate inputs";
  const auto steady = drive(c, 48, [](int, int, double v) { return v; });
  // Between ControlTicks (frames 1-15 and 17-31) the control inputs wander.
  const auto wander = drive(c, 48, [&](int frame, int k, double v) {
    const bool control_tick = frame % 16 == 0;
    return (c.control_inputs >> k & 1) && !control_tick ? v * 0.5 + 0.1 : v;
  });
  for (size_t f = 0; f < steady.size(); ++f)
    EXPECT_TRUE(same_bits(steady[f], wander[f]))
        << OpcodeTable[c.opcode].name << ": frame " << f << " heard a control input change";
}

TEST_P(KindContract, SilenceInGivesSilenceOut) {
  const ContractCase& c = GetParam();
  if (c.signal_inputs == 0) GTEST_SKIP() << "no signal input that silences the kind";
  const auto out =
      drive(c, 64, [&](int, int k, double v) { return (c.signal_inputs >> k & 1) ? 0.0 : v; });
  for (size_t f = 0; f < out.size(); ++f)
    EXPECT_TRUE(out[f].left() == 0.0 && out[f].right() == 0.0)
        << OpcodeTable[c.opcode].name << ": frame " << f << " is not silent";
}

std::vector<float> render(const ContractCase& c, int32_t block) {
  test::TestSong t;
  std::vector<test::Ref> inputs;
  for (double v : c.inputs) inputs.push_back(t.constant(static_cast<float>(v)));
  if (c.plays_wave) inputs[0] = t.node(op::kGmSample, {}, {0});
  t.master(t.node(c.opcode, inputs, c.params));
  const Song song = t.build(2048, 138.0f, block);
  EXPECT_EQ(ValidateSong(song), std::nullopt);
  SampleSources sources;
  sources.load_bank = [](const Song&, SampleBank& bank) {
    load_test_wave(bank);
    return 0;
  };
  if (c.plays_wave) SetSampleSources(sources);
  StartEngine(engine(), song);
  SetSampleSources({});
  std::vector<float> out(2 * RenderedFrames(song.total_samples(), song.samples_per_block()));
  Renderer(engine()).render(out.data(), INT64_MAX);
  ShutdownEngine(engine());
  return out;
}

TEST_P(KindContract, BlocksOf16And64GiveTheSameFrames) {
  const ContractCase& c = GetParam();
  const auto a = render(c, 16), b = render(c, 64);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
      << OpcodeTable[c.opcode].name;
}

std::string case_name(const ::testing::TestParamInfo<ContractCase>& info) {
  InitOpcodeTable();
  return std::string(OpcodeTable[info.param.opcode].name) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(BuiltKinds, KindContract, ::testing::ValuesIn(kCases), case_name);

// Every built kind that computes from its inputs has a row; the frame kinds
// (roots, managers, voice plumbing) are covered by their own tests.
TEST(KindContractTable, EveryBuiltKindHasARow) {
  InitOpcodeTable();
  const std::set<int> exempt = {op::kMasterOut,    op::kChannelRoot,   op::kChannelInstruments,
                                op::kVoiceManager, op::kVoiceRoot,     op::kEnvelope,
                                op::kController,   op::kConstant,      op::kVoiceFrequency,
                                op::kVoiceNote,    op::kVoiceVelocity, op::kVoiceTrigger,
                                op::kVoiceGate,    op::kVoiceReserved};
  std::set<int> listed;
  for (const ContractCase& c : kCases) listed.insert(c.opcode);
  for (int opcode = 0; opcode < kOpcodeCount; ++opcode) {
    if (OpcodeTable[opcode].tick == nullptr || exempt.count(opcode)) continue;
    EXPECT_TRUE(listed.count(opcode)) << OpcodeTable[opcode].name << " has no contract row";
  }
}

}  // namespace
}  // namespace exm
