// Attack-decay-sustain-release generator of a voice.
#pragma once

#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

namespace envelope_params {
// Decay and release fall exponentially instead of linearly.
inline constexpr ParamField kExponential{"exponential", 6, 1, ParamField::kFlag};
inline constexpr ParamField kFields[] = {kExponential};
}  // namespace envelope_params

inline constexpr InputDesc kEnvelopeInputs[] = {
    {"attack", "0..1: one frame to about 9.5 s"},
    {"decay", "0..1"},
    {"sustain", "level"},
    {"release", "0..1"},
    {"gain", "read on ControlTicks"},
};

inline constexpr KindDesc kEnvelopeKind{
    op::kEnvelope, "Envelope", kEnvelopeInputs, 5, 5, 1, envelope_params::kFields};

void EnvelopeCompute(Node* node);
void EnvelopePeriod(Node* node, const PeriodIo& io);

}  // namespace exm
