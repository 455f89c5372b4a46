// The Speech node's synthesizers. Flite speaks by default: the speech markup
// of a song's text (lang with langid, pitch with absmiddle or middle, rate with
// absspeed or speed, emph, silence with msec) becomes segments of plain text,
// each spoken with its own pitch and duration settings at 16 kHz (8 kHz for
// kal), joined, and resampled to 44100 Hz. espeak-ng is the second
// synthesizer: the markup becomes the SSML it speaks at 22050 Hz, and it
// speaks the segments in languages other than English for Flite.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace exm {

// The longest silence of the markup and the longest spoken line: longer ones
// are cut to these (with a notice), so that no text can ask for gigabytes.
constexpr int kMaxSilenceMs = 10000;
constexpr int kMaxSpeechSeconds = 120;

// kSapi: the Speech API of Windows, the only synthesizer of the Windows build.
enum class Synthesizer { kFlite, kEspeak, kSapi, kNone };

// A synthesizer and one of its voices ("" for the synthesizer's default: slt
// for Flite, en for espeak-ng).
struct SpeechChoice {
  Synthesizer synthesizer = Synthesizer::kNone;
  std::string voice;
  bool operator==(const SpeechChoice&) const = default;
};

// The Flite voices the program knows.
inline constexpr const char* kFliteVoices[] = {"slt", "awb", "rms", "kal"};

// "flite", "flite:slt" (awb, rms, kal), "espeak", "espeak:en-us" (any
// espeak-ng voice name), "none"; nullopt with the reason in `error`.
std::optional<SpeechChoice> ParseSpeechChoice(std::string_view text, std::string* error);

// The synthesizer to speak with: the command's choice (`option`), else the
// song's (`song`), else Flite's slt voice, else espeak-ng, else none. A choice
// naming only the synthesizer takes the song's voice when the song names the
// same synthesizer. A synthesizer that is not `installed` (asked only when it
// would be used) gives way to the other, and to none without either; `notice`
// then says so in one line (not when the default gives way to espeak-ng).
SpeechChoice ResolveSpeech(const std::optional<SpeechChoice>& option,
                           const std::optional<SpeechChoice>& song,
                           const std::function<bool(Synthesizer)>& installed, std::string* notice);

// Sets what the following spoken lines use: the command's choice and the
// song's metadata "speech" ("" when it has none). Both are resolved at the next
// line spoken, so that commands which speak nothing load no synthesizer.
void SetSpeechChoice(std::optional<SpeechChoice> option, std::string song_meta);

// The synthesizers and voices used so far ("Flite, voice slt"), or "" when no
// line has been spoken.
std::string SpeechUsed();

// The markup (8-bit text in the Windows-1252 code page) as UTF-8 SSML inside
// <speak>: lang becomes a voice of the language its langid names (hexadecimal
// Windows language ids), pitch and rate (-10 ... 10) become prosody, emph
// emphasis, silence a break (at most kMaxSilenceMs). Other elements are
// dropped and their text kept. An empty element (<pitch absmiddle="5"/>) holds
// until its enclosing element ends.
std::string MarkupToSsml(std::string_view markup);

// A stretch of the markup spoken with one set of settings, or a silence.
struct SpeechSegment {
  std::string text;         // plain UTF-8 text; empty for a silence
  int silence_ms = 0;       // a silence's length (at most kMaxSilenceMs)
  std::string language;     // "" for English; else espeak-ng's language ("de")
  int pitch = 0, rate = 0;  // steps, -10 ... 10
  bool emphasis = false;
  bool operator==(const SpeechSegment&) const = default;
};

// The markup as segments, in order: a new segment wherever the language,
// pitch, rate or emphasis changes, and one per silence. Elements are read as
// MarkupToSsml reads them; absmiddle and absspeed set the steps, middle and
// speed add to those in force. Entities are decoded, text without a letter or
// digit is kept with the segment before it, and empty segments are dropped.
std::vector<SpeechSegment> MarkupToSegments(std::string_view markup);

// Flite's settings: the target mean and deviation of F0 in Hz and the factor
// that stretches durations.
struct FliteProsody {
  double f0_mean = 0, f0_stddev = 0, duration_stretch = 1;
  bool operator==(const FliteProsody&) const = default;
};

// A segment's settings from the voice's own (`voice`): a step of pitch is a
// semitone (mean and deviation alike), a step of rate a factor of 3^(1/10) in
// speed (so -10 and 10 are a third and three times the voice's speed);
// emphasis adds two semitones and stretches durations by 15%.
FliteProsody FliteSettings(const SpeechSegment& segment, const FliteProsody& voice);

// Speaks `markup` with the synthesizer SetSpeechChoice chose into 16-bit mono
// samples at 44100 Hz, at most kMaxSpeechSeconds; empty when there is none or
// it fails (reported once per reason on standard error). Each text is spoken
// in a child process forked from the synthesizer's freshly loaded state, so
// the same text gives the same samples on every call, thread and run.
void SpeakMarkup(std::string_view markup, std::vector<int16_t>& samples);

}  // namespace exm
