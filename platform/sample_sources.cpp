/*
 * Resolves the speech choice, then installs the bank loader, the markup speaker and a per-song
 * speech chooser as the engine's sample sources.
 */
#include "platform/sample_sources.h"

#include <cstdlib>
#include <utility>

#include "engine/sample_bank.h"
#include "engine/song_file.h"
#include "platform/sound_bank.h"
#include "platform/speech.h"

namespace exm {

std::optional<std::string> UseSystemSampleSources(const std::optional<std::string>& soundbank,
                                                  const std::optional<std::string>& speech) {
  std::optional<SpeechChoice> choice;
  const char* variable = std::getenv("EXEMUSIC_SPEECH");
  // The option wins over the variable, and an empty variable counts as unset; without either, the
  // choice stays empty.
  if (speech || (variable != nullptr && *variable != '\0')) {
    std::string error;
    choice = ParseSpeechChoice(speech ? *speech : variable, &error);
    // A bad name returns before anything is installed.
    if (!choice) return (speech ? "--speech: " : "EXEMUSIC_SPEECH: ") + error;
  }
  SampleSources sources;
  sources.load_bank = MakeBankLoader(soundbank);
  sources.speak = SpeakMarkup;
  // Each song passes the copied choice along with its own "speech" metadata.
  sources.choose_speech = [choice](const Song& song) {
    SetSpeechChoice(choice, song.meta("speech"));
  };
  SetSampleSources(std::move(sources));
  return std::nullopt;
}

}  // namespace exm
