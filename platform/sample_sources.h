// The system's sampled sounds for the engine: a sample bank file and a speech
// synthesizer, as the commands and the player-only program choose them.
#pragma once

#include <optional>
#include <string>

namespace exm {

// Gives the engine the system's sampled sounds: the sample bank chosen by
// `soundbank` (--soundbank PATH or "none"; the song's own bank without it) and
// the speech synthesizer chosen by `speech` (--speech NAME; without it the
// environment's EXEMUSIC_SPEECH, then the song's metadata "speech"). Returns
// the reason when the synthesizer's name is not one.
std::optional<std::string> UseSystemSampleSources(const std::optional<std::string>& soundbank,
                                                  const std::optional<std::string>& speech);

}  // namespace exm
