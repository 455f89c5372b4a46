// The Speech node's synthesizer: the speech markup of a song's text (lang with
// langid, pitch with absmiddle or middle, rate with absspeed or speed, emph,
// silence with msec) translated to the SSML that espeak-ng speaks, spoken at
// 22050 Hz and resampled to 44100 Hz.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace exm {

// The markup (8-bit text in the Windows-1252 code page) as UTF-8 SSML inside
// <speak>: lang becomes a voice of the language its langid names (hexadecimal
// Windows language ids), pitch and rate (-10 ... 10) become prosody, emph
// emphasis, silence a break. Other elements are
// dropped and their text kept. An empty element (<pitch absmiddle="5"/>) holds
// until its enclosing element ends.
std::string MarkupToSsml(std::string_view markup);

// Speaks `markup` into 16-bit mono samples at 44100 Hz; empty when the speech
// library is missing or fails. Every call starts from the library's state
// right after its initialisation (done once per process, at the first call),
// so the same text gives the same samples on every call and every run.
void SpeakMarkup(std::string_view markup, std::vector<int16_t>& samples);

}  // namespace exm
