// The filter family's table, the cutoff mapping that Biquad and
// StateVariableFilter share, and the loader's limits of the family.
#include "effects/filters.h"

#include <fmt/format.h>

#include "dsp/math_kernels.h"

namespace exm {
namespace {

// 32691/32768: the highest normalised cutoff, just below Nyquist.
const StereoValue kCutoffCeiling = StereoValue::from_bits(0x3FEFECC000000000);

// Names a stage count beyond what the node's slot area holds.
std::string check_stages(const NodeImage& node, const ParamField& stages, int units) {
  // A node with no parameter words passes. Otherwise the stage count is read from the bits of word
  // 0 that the field describes, and only counts above the field's max produce a message.
  if (node.params.empty()) return {};
  const uint32_t n = stages.get(node.params[0]);
  if (n <= static_cast<uint32_t>(stages.max)) return {};
  // The message gives the count, the word in hex, the max, and twice the max. A units value of 0
  // labels that figure sections; any other value labels it stages.
  return fmt::format("stages {} in parameter word 0x{:X} is above {} ({} {} at most)", n,
                     node.params[0], stages.max, 2 * stages.max,
                     units == 0 ? "sections" : "stages");
}

}  // namespace

StereoValue CutoffMapping(StereoValue cutoff, uint32_t word) {
  // Key tracking takes precedence over the squared flag when both bits are set.
  if (biquad_params::kKeyTrack.get(word) != 0) {
    const StereoValue f = current_voice().mod_frequency;
    return f + f;
  }
  if (biquad_params::kSquared.get(word) != 0)
    return max_pd(StereoValue(), min_pd(kCutoffCeiling, cutoff * cutoff));
  const StereoValue one = StereoValue::both(1.0);
  // For example, cutoff 0.5 gives 1/2^5 = 0.03125 and cutoff 0 gives 2^-10. Cutoff 1 gives 1,
  // which is clamped to the ceiling, as is any input above 1.
  return min_pd(one / fast_exp2((one - cutoff) * StereoValue::both(10.0)), kCutoffCeiling);
}

std::string ValidateBiquad(const NodeImage& node) {
  return check_stages(node, biquad_params::kStages, 0);
}

std::string ValidateStateVariableFilter(const NodeImage& node) {
  return check_stages(node, svf_params::kStages, 1);
}

std::string ValidateFormantFilter(const NodeImage& node) {
  // The whole first word is compared with the row max rather than a masked field, so only words 0
  // to 24 pass.
  if (node.params.empty() || node.params[0] <= formant_params::kRow.max) return {};
  return fmt::format("vowel row {} is above {} (the table has {} rows)", node.params[0],
                     formant_params::kRow.max, formant_params::kRow.max + 1);
}

std::span<const KindEntry> FilterKinds() {
  // One static table built at compile time, returned as a span that stays valid for the whole
  // program.
  static constexpr KindEntry kKinds[] = {
      Pulling<BiquadCompute, 4>(&kBiquadKind, nullptr, BiquadPeriod, BiquadBatch),
      Pulling<StateVariableFilterCompute, 3>(&kStateVariableFilterKind, nullptr,
                                             StateVariableFilterPeriod, StateVariableFilterBatch),
      Pulling<FormantFilterCompute, 2>(&kFormantFilterKind),
      Pulling<ThreeBandEqCompute, 4>(&kThreeBandEqKind, nullptr, ThreeBandEqPeriod),
  };
  return kKinds;
}

}  // namespace exm
