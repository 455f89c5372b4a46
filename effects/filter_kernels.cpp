// The state-variable filter over a control period for several voices at once,
// each voice's pair of lanes in its own part of a wide register. Compiled once
// per instruction set (effects/CMakeLists.txt), each time into its own
// namespace EXM_SIMD_NS; the rules of dsp/wide.h hold here.
//
// A recursive filter waits on its previous frame, so one voice's filter is
// bound by the latency of its chain; side by side, the voices of an
// instrument share each instruction.
#include "effects/filter_kernels.h"

#include "dsp/wide.h"

namespace exm::EXM_SIMD_NS {
namespace {

constexpr int kFrames = 16;  // a control period
constexpr int kGroup = Wide::kPairs;

template <class Member>
Wide gather(SvfFields* const* f, Member member) {
  __m128d pairs[kGroup];
  for (int v = 0; v < kGroup; ++v) pairs[v] = member(*f[v]).v;
  return Wide::of(pairs);
}

template <class Member>
void scatter(SvfFields* const* f, int real, Member member, Wide value) {
  alignas(64) __m128d pairs[kGroup];
  value.store(pairs);
  for (int v = 0; v < real; ++v) member(*f[v]).v = pairs[v];
}

// One register's voices (the first `real` of them real; the others repeat the
// last and are not written), the stage count known to the compiler so that
// the stages' state stays in registers.
template <int Stages>
void run_group(SvfFields* const* f, int real, uint32_t word, const StereoValue* const* in,
               StereoValue* const* out) {
  const Wide F = gather(f, [](SvfFields& x) -> StereoValue& { return x.frequency_coefficient; });
  const Wide q = gather(f, [](SvfFields& x) -> StereoValue& { return x.damping; });
  Wide low[Stages], high[Stages], band[Stages];
  for (int i = 0; i < Stages; ++i) {
    low[i] = gather(f, [i](SvfFields& x) -> StereoValue& { return x.stages[i].low; });
    high[i] = gather(f, [i](SvfFields& x) -> StereoValue& { return x.stages[i].high; });
    band[i] = gather(f, [i](SvfFields& x) -> StereoValue& { return x.stages[i].band; });
  }
  alignas(64) __m128d results[kFrames][kGroup];
  for (int k = 0; k < kFrames; ++k) {
    __m128d pairs[kGroup];
    for (int v = 0; v < kGroup; ++v) pairs[v] = in[v][k].v;
    Wide x = Wide::of(pairs);
    for (int i = 0; i < Stages; ++i) x = svf_stage(low[i], high[i], band[i], F, q, x, word);
    x.store(results[k]);
  }
  for (int v = 0; v < real; ++v) {
    for (int k = 0; k < kFrames; ++k) out[v][k].v = results[k][v];
  }
  for (int i = 0; i < Stages; ++i) {
    scatter(
        f, real, [i](SvfFields& x) -> StereoValue& { return x.stages[i].low; }, low[i]);
    scatter(
        f, real, [i](SvfFields& x) -> StereoValue& { return x.stages[i].high; }, high[i]);
    scatter(
        f, real, [i](SvfFields& x) -> StereoValue& { return x.stages[i].band; }, band[i]);
  }
}

}  // namespace

void SvfVoices(SvfFields* const* fields, int count, uint32_t word, int stages,
               const StereoValue* const* in, StereoValue* const* out) {
  for (int first = 0; first < count; first += kGroup) {
    const int real = count - first < kGroup ? count - first : kGroup;
    SvfFields* f[kGroup];
    const StereoValue* x[kGroup];
    StereoValue* y[kGroup];
    for (int v = 0; v < kGroup; ++v) {
      const int from = first + (v < real ? v : real - 1);
      f[v] = fields[from];
      x[v] = in[from];
      y[v] = out[from];
    }
    switch (stages) {
      case 1:
        run_group<1>(f, real, word, x, y);
        break;
      case 2:
        run_group<2>(f, real, word, x, y);
        break;
      case 4:
        run_group<4>(f, real, word, x, y);
        break;
      case 6:
        run_group<6>(f, real, word, x, y);
        break;
      case 8:
        run_group<8>(f, real, word, x, y);
        break;
      default:  // the most the fields hold
        run_group<kMaxSvfStages>(f, real, word, x, y);
        break;
    }
  }
}

}  // namespace exm::EXM_SIMD_NS
