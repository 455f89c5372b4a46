// The node kind families. Each family file keeps one table of its kinds
// (description, tick, init) next to their code; the OpcodeTable is filled from
// the tables listed here.
#pragma once

#include <span>

#include "engine/kind.h"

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

// Every family, in registration order.
inline constexpr std::span<const KindEntry> (*kKindFamilies[])() = {
    ArithmeticKinds, PlumbingKinds, VoiceKinds,  OscillatorKinds, NoiseKinds,  FormulaKinds,
    StepGateKinds,   SampleKinds,   FilterKinds, DynamicsKinds,   ReverbKinds, DelayKinds,
};

}  // namespace exm
