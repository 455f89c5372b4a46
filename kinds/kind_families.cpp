// The node kind families this program is built with. Each family file keeps
// one table of its kinds (description, tick, init) next to their code; the
// engine fills its OpcodeTable from the tables listed here, so a new family is
// one line here and touches no engine file.
#include <span>

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

std::span<const KindEntry> ArithmeticKinds();  // effects/arithmetic.cpp
std::span<const KindEntry> PlumbingKinds();    // voices/plumbing.cpp
std::span<const KindEntry> VoiceKinds();       // voices/voice_manager.cpp, voices/envelope.cpp
std::span<const KindEntry> OscillatorKinds();  // sources/oscillators.cpp
std::span<const KindEntry> NoiseKinds();       // sources/noise.cpp
std::span<const KindEntry> FormulaKinds();     // sources/formula.cpp
std::span<const KindEntry> StepGateKinds();    // sources/step_gate.cpp
std::span<const KindEntry> SampleKinds();      // sources/samples.cpp
std::span<const KindEntry> FilterKinds();      // effects/filters.cpp
std::span<const KindEntry> DynamicsKinds();    // effects/dynamics.cpp
std::span<const KindEntry> ReverbKinds();      // effects/reverb.cpp
std::span<const KindEntry> DelayKinds();       // effects/delays.cpp

std::span<const KindFamily> KindFamilies() {
  static constexpr KindFamily kFamilies[] = {
      ArithmeticKinds, PlumbingKinds, VoiceKinds,  OscillatorKinds, NoiseKinds,  FormulaKinds,
      StepGateKinds,   SampleKinds,   FilterKinds, DynamicsKinds,   ReverbKinds, DelayKinds,
  };
  return kFamilies;
}

}  // namespace exm
