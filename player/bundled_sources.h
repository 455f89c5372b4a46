// The sampled sounds of a program bundled with its waves: the bank's waves and
// the spoken lines it carries, instead of the machine's bank and synthesizer.
#pragma once

#include <memory>

#include "engine/sample_bank.h"
#include "player/bundle.h"

namespace exm {

// Waves are converted at start-up as the bank they came from converts them: a
// doubled wave is filled at once, a resampled one is left to be converted on
// first need (engine/sample_bank.h), with a line on standard error if it
// cannot be. A Speech node gets the samples carried for its text, or silence
// for a text the bundle does not carry.
SampleSources MakeBundledSampleSources(std::shared_ptr<const Bundle> bundle);

}  // namespace exm
