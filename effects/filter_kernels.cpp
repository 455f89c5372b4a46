// The state-variable filter and the biquad over a control period for several
// voices at once, each voice's pair of lanes in its own part of a wide
// register. Compiled once per instruction set (effects/CMakeLists.txt), each
// time into its own namespace EXM_SIMD_NS; the rules of dsp/wide.h hold here.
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

template <class Fields, class Member>
Wide gather(Fields* const* f, Member member) {
  __m128d pairs[kGroup];
  for (int v = 0; v < kGroup; ++v) pairs[v] = member(*f[v]).v;
  return Wide::of(pairs);
}

template <class Fields, class Member>
void scatter(Fields* const* f, int real, Member member, Wide value) {
  alignas(64) __m128d pairs[kGroup];
  value.store(pairs);
  for (int v = 0; v < real; ++v) member(*f[v]).v = pairs[v];
}

// Each voice's input frame k, one voice per pair.
inline Wide frame_of(const StereoValue* const* in, int k) {
  __m128d pairs[kGroup];
  for (int v = 0; v < kGroup; ++v) pairs[v] = in[v][k].v;
  return Wide::of(pairs);
}

// Each frame's results, one voice per pair, to the real voices' outputs.
inline void put_results(const __m128d (*results)[kGroup], int real, StereoValue* const* out) {
  for (int v = 0; v < real; ++v) {
    for (int k = 0; k < kFrames; ++k) out[v][k].v = results[k][v];
  }
}

// Runs `run_group(f, real, x, y)` on the voices a register at a time: the
// first `real` of a register's voices are real, the others repeat the last
// and are not written.
template <class Fields, class RunGroup>
void by_registers(Fields* const* fields, int count, const StereoValue* const* in,
                  StereoValue* const* out, RunGroup run_group) {
  for (int first = 0; first < count; first += kGroup) {
    const int real = count - first < kGroup ? count - first : kGroup;
    Fields* f[kGroup];
    const StereoValue* x[kGroup];
    StereoValue* y[kGroup];
    for (int v = 0; v < kGroup; ++v) {
      const int from = first + (v < real ? v : real - 1);
      f[v] = fields[from];
      x[v] = in[from];
      y[v] = out[from];
    }
    run_group(f, real, x, y);
  }
}

// One register's voices through the state-variable filter, the stage count
// known to the compiler so that the stages' state stays in registers.
template <int Stages>
void svf_group(SvfFields* const* f, int real, uint32_t word, const StereoValue* const* in,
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
    Wide x = frame_of(in, k);
    for (int i = 0; i < Stages; ++i) x = svf_stage(low[i], high[i], band[i], F, q, x, word);
    x.store(results[k]);
  }
  put_results(results, real, out);
  for (int i = 0; i < Stages; ++i) {
    scatter(
        f, real, [i](SvfFields& x) -> StereoValue& { return x.stages[i].low; }, low[i]);
    scatter(
        f, real, [i](SvfFields& x) -> StereoValue& { return x.stages[i].high; }, high[i]);
    scatter(
        f, real, [i](SvfFields& x) -> StereoValue& { return x.stages[i].band; }, band[i]);
  }
}

// One register's voices through the biquad cascade; Sections 0: `sections`
// of them, a number the compiler does not know.
template <int Sections>
void biquad_group(BiquadFields* const* f, int real, int sections, const StereoValue* const* in,
                  StereoValue* const* out) {
  constexpr int kMost = Sections == 0 ? kMaxBiquadSections : Sections;
  const int count = Sections == 0 ? sections : Sections;
  const Wide b0 = gather(f, [](BiquadFields& x) -> StereoValue& { return x.b0; });
  const Wide b1 = gather(f, [](BiquadFields& x) -> StereoValue& { return x.b1; });
  const Wide b2 = gather(f, [](BiquadFields& x) -> StereoValue& { return x.b2; });
  const Wide a1 = gather(f, [](BiquadFields& x) -> StereoValue& { return x.a1; });
  const Wide a2 = gather(f, [](BiquadFields& x) -> StereoValue& { return x.a2; });
  Wide s1[kMost], s2[kMost];
  for (int i = 0; i < count; ++i) {
    s1[i] = gather(f, [i](BiquadFields& x) -> StereoValue& { return x.sections[i].s1; });
    s2[i] = gather(f, [i](BiquadFields& x) -> StereoValue& { return x.sections[i].s2; });
  }
  alignas(64) __m128d results[kFrames][kGroup];
  for (int k = 0; k < kFrames; ++k) {
    Wide x = frame_of(in, k);
    for (int i = 0; i < count; ++i) x = biquad_section(s1[i], s2[i], b0, b1, b2, a1, a2, x);
    x.store(results[k]);
  }
  put_results(results, real, out);
  for (int i = 0; i < count; ++i) {
    scatter(
        f, real, [i](BiquadFields& x) -> StereoValue& { return x.sections[i].s1; }, s1[i]);
    scatter(
        f, real, [i](BiquadFields& x) -> StereoValue& { return x.sections[i].s2; }, s2[i]);
  }
}

}  // namespace

void SvfVoices(SvfFields* const* fields, int count, uint32_t word, int stages,
               const StereoValue* const* in, StereoValue* const* out) {
  by_registers(
      fields, count, in, out,
      [&](SvfFields* const* f, int real, const StereoValue* const* x, StereoValue* const* y) {
        switch (stages) {
          case 1:
            return svf_group<1>(f, real, word, x, y);
          case 2:
            return svf_group<2>(f, real, word, x, y);
          case 4:
            return svf_group<4>(f, real, word, x, y);
          case 6:
            return svf_group<6>(f, real, word, x, y);
          case 8:
            return svf_group<8>(f, real, word, x, y);
          default:  // the most the fields hold
            return svf_group<kMaxSvfStages>(f, real, word, x, y);
        }
      });
}

void BiquadVoices(BiquadFields* const* fields, int count, int sections,
                  const StereoValue* const* in, StereoValue* const* out) {
  by_registers(
      fields, count, in, out,
      [&](BiquadFields* const* f, int real, const StereoValue* const* x, StereoValue* const* y) {
        switch (sections) {
          case 1:
            return biquad_group<1>(f, real, sections, x, y);
          case 2:
            return biquad_group<2>(f, real, sections, x, y);
          case 4:
            return biquad_group<4>(f, real, sections, x, y);
          default:
            return biquad_group<0>(f, real, sections, x, y);
        }
      });
}

}  // namespace exm::EXM_SIMD_NS
