// StateVariableFilter: a two-integrator (Chamberlin) state-variable filter run
// twice per output sample on the same input, in a cascade of identical stages;
// the parameter word's bits mix its low-pass, high-pass and band-pass outputs.
#include "dsp/math_kernels.h"
#include "effects/filter_kernels.h"
#include "effects/filters.h"
#include "engine/simd.h"

namespace exm {
namespace {

static_assert(sizeof(SvfFields) <= kSpecificSlots * 16);
static_assert(EXM_SLOT_OF(SvfFields, stages) == 6);

void svf_control(SvfFields& f, uint32_t word, StereoValue cutoff, StereoValue resonance_input) {
  StereoValue frequency = CutoffMapping(cutoff, word);
  if (svf_params::kKeyTrack.get(word) != 0) frequency = frequency * k::kHalfPi;
  const StereoValue resonance = StereoValue::both(1.0) - resonance_input;
  f.frequency_coefficient = frequency;
  f.damping = max_pd(StereoValue(), min_pd(StereoValue::from_bits(0x3FEFECC000000000), resonance));
}

// The loader keeps the stage count within the slot area; the bound keeps a
// hand-made node there too.
int stage_count(uint32_t word) {
  const uint32_t n = svf_params::kStages.get(word);
  return n == 0 ? 1 : (2 * n < kMaxSvfStages ? static_cast<int>(2 * n) : kMaxSvfStages);
}

// The cascade over one frame's input x.
inline StereoValue svf_frame(SvfFields& f, uint32_t word, StereoValue x) {
  const int count = stage_count(word);
  for (int i = 0; i < count; ++i) {
    SvfStage& s = f.stages[i];
    x = svf_stage(s.low, s.high, s.band, f.frequency_coefficient, f.damping, x, word);
  }
  return x;
}

SvfVoicesKernel svf_voices_kernel() {
  switch (ActiveSimdPath()) {
#if EXM_WIDE_KERNELS
    case SimdPath::kAvx512:
      return avx512::SvfVoices;
    case SimdPath::kAvx2:
      return avx2::SvfVoices;
#endif
    default:
      return nullptr;
  }
}

}  // namespace

void StateVariableFilterCompute(Node* node) {
  auto& f = node->fields<SvfFields>();
  const uint32_t word = node->param16();
  if (is_control_tick(node)) svf_control(f, word, input_out(node, 1), input_out(node, 2));
  node->out = svf_frame(f, word, input_out(node, 0));
}

void StateVariableFilterPeriod(Node* node, const PeriodIo& io) {
  auto& f = node->fields<SvfFields>();
  const uint32_t word = node->param16();
  svf_control(f, word, io.in[1][0], io.in[2][0]);
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = svf_frame(f, word, io.in[0][k]);
  node->out = io.out[kPeriodFrames - 1];
}

void StateVariableFilterBatch(Node* const* nodes, const PeriodIo* io, int count) {
  const SvfVoicesKernel kernel = svf_voices_kernel();
  if (kernel == nullptr) {
    for (int v = 0; v < count; ++v) StateVariableFilterPeriod(nodes[v], io[v]);
    return;
  }
  const uint32_t word = nodes[0]->param16();
  SvfFields* fields[kMaxPeriodBatch];
  const StereoValue* in[kMaxPeriodBatch];
  StereoValue* out[kMaxPeriodBatch];
  for (int v = 0; v < count; ++v) {
    fields[v] = &nodes[v]->fields<SvfFields>();
    // A key-tracking cutoff reads the voice's frequency.
    set_current_voice(io[v].voice);
    svf_control(*fields[v], word, io[v].in[1][0], io[v].in[2][0]);
    in[v] = io[v].in[0];
    out[v] = io[v].out;
  }
  kernel(fields, count, word, stage_count(word), in, out);
  for (int v = 0; v < count; ++v) nodes[v]->out = io[v].out[kPeriodFrames - 1];
}

}  // namespace exm
