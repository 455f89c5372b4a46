// Speech through Flite or espeak-ng, one synthesis per text (or segment of a
// text) in a child process.
//
// Both synthesizers carry state from one synthesis to the next. espeak-ng keeps
// it inside its private globals, with no way to reset it: the waveform
// generator goes on from where the last text left it, and the phrasing
// remembers earlier clauses, so a second synthesis of a text in one process
// differs from the first; re-initialising the library hangs or breaks. Flite
// draws on the C library's random numbers while it speaks. So each library is
// loaded (and its voices registered) once in this process and never speaks
// here: each text is spoken in a child forked from that untouched state, which
// writes its samples into a pipe and ends with _exit. The child runs only the
// synthesizer on the forking thread (no audio, no locks of other threads), and
// the render thread waits for it as it would wait for an in-process synthesis.
// A child that runs out of memory, crashes or hangs costs the line, not the
// program.
#include "platform/speech.h"

#include <xmmintrin.h>

#include "platform/optional_libraries.h"
#if EXM_HAVE_ESPEAK
#include <espeak-ng/speak_lib.h>
#endif
#if EXM_HAVE_FLITE
extern "C" {
#include <flite/cst_cg.h>
#include <flite/flite.h>
}
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/resample.h"
#include "platform/shared_library.h"

namespace exm {
namespace {

// ---- Markup ----------------------------------------------------------------

// Windows-1252 bytes 0x80..0x9F (0 where the code page has no character).
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Encodes one code point as UTF-8 in one to three bytes: 0xE9 becomes 0xC3 0xA9. Code points of
// 0x10000 and above are outside what this writes, and append_plain only passes numeric entities
// below 0x10000.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Text between tags: code page to UTF-8, '&' kept only where it starts an entity.
void append_text(std::string& out, std::string_view text) {
  // Each input byte is one Windows-1252 character. Bytes up to 0x7F and from 0xA0 up are the same
  // code point in Unicode, so only 0x80..0x9F need the table.
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<uint8_t>(text[k]);
    if (c == '&') {
      const size_t semicolon = text.find(';', k);
      // An '&' counts as an entity when a ';' follows within 2 to 8 bytes and everything between
      // is alphanumeric or '#'. For example, "&amp;" and "&#233;" are kept, while "a & b" becomes
      // "a &amp; b" so the SSML stays well formed.
      bool entity = semicolon != std::string_view::npos && semicolon - k >= 2 && semicolon - k <= 8;
      for (size_t j = k + 1; entity && j < semicolon; ++j)
        entity = std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '#';
      out += entity ? "&" : "&amp;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') {
      out += ' ';
    } else if (c >= 0x80 && c < 0xA0) {
      // A byte the code page leaves undefined produces nothing at all.
      if (kCp1252High[c - 0x80] != 0) append_utf8(out, kCp1252High[c - 0x80]);
    } else {
      append_utf8(out, c);
    }
  }
}

// Lowers ASCII letters only, byte by byte. Tag and attribute names are compared in lower case, so
// "<PITCH>" and "<pitch>" match.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

struct Tag {
  std::string name;  // lower case
  std::vector<std::pair<std::string, std::string>> attributes;
  bool closing = false, empty = false;

  // Returns the value of the first attribute with this key. A key written without "=value" yields
  // an empty string, which parse_int then rejects.
  std::optional<std::string> get(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return v;
    return std::nullopt;
  }
};

// Parses the tag in `s` (without its angle brackets); nullopt when it is none.
std::optional<Tag> parse_tag(std::string_view s) {
  Tag tag;
  size_t k = 0;
  // A leading '/' marks a closing tag and a trailing '/' an empty element. Both flags can be set
  // at once, and each caller decides what that means.
  if (k < s.size() && s[k] == '/') {
    tag.closing = true;
    ++k;
  }
  if (!s.empty() && s.back() == '/') {
    tag.empty = true;
    s.remove_suffix(1);
  }
  const auto is_name = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' ||
           c == '.';
  };
  const size_t start = k;
  while (k < s.size() && is_name(s[k])) ++k;
  // Text with no name right after '<' (such as "< 3" or "<!DOCTYPE") is not a tag. ScanMarkup then
  // writes that '<' as text.
  if (k == start) return std::nullopt;
  tag.name = lower(s.substr(start, k - start));
  while (true) {
    while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
    if (k >= s.size()) break;
    const size_t key_start = k;
    while (k < s.size() && is_name(s[k])) ++k;
    // Any character in the attribute list that cannot start a key rejects the whole tag, rather
    // than being skipped.
    if (k == key_start) return std::nullopt;
    std::string key = lower(s.substr(key_start, k - key_start));
    while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
    std::string value;
    if (k < s.size() && s[k] == '=') {
      ++k;
      while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
      if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
        const char quote = s[k++];
        const size_t end = s.find(quote, k);
        // An unterminated quote rejects the tag, so the '<' it began with is treated as text.
        if (end == std::string_view::npos) return std::nullopt;
        value = std::string(s.substr(k, end - k));
        k = end + 1;
      } else {
        // An unquoted value runs to the next white space. For example, `speed=5` gives "5", and
        // `speed=5/` has already lost its '/' to the empty-element check above.
        const size_t value_start = k;
        while (k < s.size() && !std::isspace(static_cast<unsigned char>(s[k]))) ++k;
        value = std::string(s.substr(value_start, k - value_start));
      }
    }
    tag.attributes.emplace_back(std::move(key), std::move(value));
  }
  return tag;
}

// Walks `markup`: the text between elements, as written (entities and all; a
// lone '<' as "&lt;"), goes to `on_text`, each element to `on_tag`; comments
// and <?...?> declarations are skipped.
template <typename OnText, typename OnTag>
void ScanMarkup(std::string_view markup, OnText on_text, OnTag on_tag) {
  size_t k = 0;
  while (k < markup.size()) {
    const size_t lt = markup.find('<', k);
    // Passes everything from k up to the next '<' (or to the end) as text. This is often an empty
    // view, which the text callbacks must accept.
    on_text(markup.substr(k, lt == std::string_view::npos ? lt : lt - k));
    if (lt == std::string_view::npos) break;
    if (markup.substr(lt).starts_with("<!--")) {
      const size_t end = markup.find("-->", lt + 4);
      // An unterminated comment swallows the rest of the markup.
      k = end == std::string_view::npos ? markup.size() : end + 3;
      continue;
    }
    const size_t gt = markup.find('>', lt);
    // With no '>' left, the '<' is text. A "<?...?>" declaration gives a Tag with an empty name,
    // which consumes up to the '>' but reaches no callback.
    const auto tag = gt == std::string_view::npos ? std::nullopt
                     : markup[lt + 1] == '?'      ? std::optional<Tag>(Tag{})
                                                  : parse_tag(markup.substr(lt + 1, gt - lt - 1));
    if (!tag) {  // a lone '<' is text
      on_text("&lt;");
      k = lt + 1;
      continue;
    }
    k = gt + 1;
    if (!tag->name.empty()) on_tag(*tag);
  }
}

std::optional<int> parse_int(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str()) return std::nullopt;
  // Clamps to ±1000000 before the cast to int, so an oversized value such as "99999999999" cannot
  // overflow, and later step arithmetic stays in range.
  return static_cast<int>(std::max(-1000000L, std::min(1000000L, v)));
}

// The language of a Windows language id (hexadecimal, "409" or "409;9").
std::optional<std::string> language_of(const std::string& langid) {
  char* end = nullptr;
  // Reads hexadecimal up to the first non-hex character, so "409;9" reads as 0x409.
  const unsigned long id = std::strtoul(langid.c_str(), &end, 16);
  if (end == langid.c_str()) return std::nullopt;
  struct Lcid {
    unsigned long id;
    const char* language;
  };
  static constexpr Lcid kFull[] = {
      {0x409, "en-US"}, {0x809, "en-GB"}, {0x416, "pt-BR"}, {0x816, "pt"},
      {0x804, "cmn"},   {0x404, "yue"},   {0xC0A, "es"},    {0x80A, "es-419"},
  };
  // Exact ids pick regional variants first; otherwise the low 10 bits (the primary language)
  // decide. For example, 0x407 has no exact entry, and 0x407 & 0x3FF = 0x07 gives "de".
  for (const Lcid& l : kFull)
    if (l.id == id) return l.language;
  static constexpr Lcid kPrimary[] = {
      {0x04, "cmn"}, {0x05, "cs"}, {0x06, "da"}, {0x07, "de"}, {0x08, "el"},
      {0x09, "en"},  {0x0A, "es"}, {0x0B, "fi"}, {0x0C, "fr"}, {0x0E, "hu"},
      {0x10, "it"},  {0x11, "ja"}, {0x12, "ko"}, {0x13, "nl"}, {0x14, "nb"},
      {0x15, "pl"},  {0x16, "pt"}, {0x19, "ru"}, {0x1D, "sv"}, {0x1F, "tr"},
  };
  for (const Lcid& l : kPrimary)
    if (l.id == (id & 0x3FF)) return l.language;
  return std::nullopt;
}

// "+12%", "-40%", "+0%" (a bare "0%" would be an absolute value to espeak-ng).
std::string signed_percent(long percent) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
  // `const char* + std::string` at -O3.
  std::string text = percent >= 0 ? "+" : "";
  // For example, 10 gives "+10%", 0 gives "+0%" and -40 gives "-40%". Negative numbers carry their
  // own '-' from to_string.
  text += std::to_string(percent);
  text += '%';
  return text;
}

// 100 * (3^(n/10) - 1) for n = -10 ... 10, rounded.
constexpr long kRatePercent[21] = {-67, -63, -58, -54, -48, -42, -36, -28, -20, -10, 0,
                                   12,  25,  39,  55,  73,  93,  116, 141, 169, 200};

// The SSML opening and closing of a markup element, or nullopt to drop it.
// A step of pitch is 10% of espeak-ng's pitch setting (about a semitone around
// the voice's middle); a step of rate is a factor of 3^(1/10), so that -10 and
// 10 are a third and three times the normal speed. Both run from -10 to 10.
std::optional<std::pair<std::string, std::string>> translate(const Tag& tag) {
  // A lang element without a usable langid is dropped, but its content is still spoken in the
  // surrounding voice.
  if (tag.name == "lang") {
    const auto langid = tag.get("langid");
    const auto language = langid ? language_of(*langid) : std::nullopt;
    if (!language) return std::nullopt;
    return std::pair{"<voice xml:lang=\"" + *language + "\">", std::string("</voice>")};
  }
  if (tag.name == "pitch") {
    // The absolute attribute wins over the relative one. Here both become the same absolute
    // prosody percentage, clamped to -10..10. For example, middle=3 gives pitch "+30%", and
    // absmiddle=-20 gives "-100%".
    auto steps = parse_int(tag.get("absmiddle"));
    if (!steps) steps = parse_int(tag.get("middle"));
    if (!steps) return std::nullopt;
    const int n = std::max(-10, std::min(10, *steps));
    return std::pair{"<prosody pitch=\"" + signed_percent(10L * n) + "\">",
                     std::string("</prosody>")};
  }
  if (tag.name == "rate") {
    auto steps = parse_int(tag.get("absspeed"));
    if (!steps) steps = parse_int(tag.get("speed"));
    if (!steps) return std::nullopt;
    // Clamping keeps n + 10 within the 21 entries of kRatePercent. For example, speed=5 gives
    // kRatePercent[15] = 73, so the rate is "+73%".
    const int n = std::max(-10, std::min(10, *steps));
    return std::pair{"<prosody rate=\"" + signed_percent(kRatePercent[n + 10]) + "\">",
                     std::string("</prosody>")};
  }
  if (tag.name == "emph") return std::pair{std::string("<emphasis>"), std::string("</emphasis>")};
  if (tag.name == "silence") {
    const auto msec = parse_int(tag.get("msec"));
    if (!msec || *msec < 0) return std::nullopt;
    // A silence becomes a self-contained break with an empty closing. A negative or unparsable
    // msec drops it, and long ones are capped at kMaxSilenceMs.
    return std::pair{"<break time=\"" + std::to_string(std::min(*msec, kMaxSilenceMs)) + "ms\"/>",
                     std::string()};
  }
  return std::nullopt;
}

// ---- Segments ----------------------------------------------------------------

// Text between tags as plain UTF-8: the code page decoded, entities too.
void append_plain(std::string& out, std::string_view text) {
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<uint8_t>(text[k]);
    if (c == '&') {
      const size_t semicolon = text.find(';', k);
      // The same 2..8 byte window as append_text, but here the entity is decoded: the five XML
      // names, or &#NNN; / &#xHH; with a value from 0x20 to 0xFFFF. Anything else leaves a literal
      // '&' and carries on with the following bytes.
      if (semicolon != std::string_view::npos && semicolon - k >= 2 && semicolon - k <= 8) {
        const std::string_view name = text.substr(k + 1, semicolon - k - 1);
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        std::optional<uint32_t> code;
        for (const auto& [n, ch] : kNamed)
          if (name == n) code = static_cast<uint32_t>(ch);
        if (!code && name.size() >= 2 && name[0] == '#') {
          const bool hex = name[1] == 'x' || name[1] == 'X';
          const std::string digits(name.substr(hex ? 2 : 1));
          char* end = nullptr;
          const unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
          // strtoul must consume every digit (*end == '\0') and there must be at least one. For
          // example, "&#x41;" gives 0x41, while "&#12a;" and "&#;" stay literal.
          if (!digits.empty() && *end == '\0' && v >= 0x20 && v < 0x10000) code = v;
        }
        if (code) {
          append_utf8(out, *code);
          k = semicolon;
          continue;
        }
      }
      out += '&';
    } else if (c < 0x20) {
      out += ' ';
    } else if (c >= 0x80 && c < 0xA0) {
      if (kCp1252High[c - 0x80] != 0) append_utf8(out, kCp1252High[c - 0x80]);
    } else {
      append_utf8(out, c);
    }
  }
}

// True when the text holds an ASCII letter or digit or any non-ASCII byte. After decoding, that
// includes every byte of a UTF-8 letter. Punctuation and spaces alone are not a word.
bool has_word(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
  });
}

// Runs of white space as one space, none at either end.
std::string tidy(std::string_view text) {
  // For example, "  a \n b  " becomes "a b". A space is only written before the next non-space
  // character, and only if something came before it.
  std::string out;
  bool space = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The settings a segment is spoken with.
struct SegmentState {
  std::string language;
  int pitch = 0, rate = 0;
  bool emphasis = false;
};

// Changes `state` in place for one opening or empty element; closing and unknown tags leave it
// unchanged.
void apply(const Tag& tag, SegmentState& state) {
  const auto steps = [&](const char* absolute, const char* relative, int current) {
    // The absolute attribute sets the step outright; the relative one adds to the current step.
    // For example, current 8 with middle=5 gives clamp(13) = 10, and without either attribute the
    // step is unchanged.
    if (const auto n = parse_int(tag.get(absolute))) return std::clamp(*n, -10, 10);
    if (const auto n = parse_int(tag.get(relative))) return std::clamp(current + *n, -10, 10);
    return current;
  };
  if (tag.name == "lang") {
    const auto langid = tag.get("langid");
    if (const auto language = langid ? language_of(*langid) : std::nullopt)
      state.language = language->starts_with("en") ? "" : lower(*language);
  } else if (tag.name == "pitch") {
    state.pitch = steps("absmiddle", "middle", state.pitch);
  } else if (tag.name == "rate") {
    state.rate = steps("absspeed", "speed", state.rate);
  } else if (tag.name == "emph") {
    state.emphasis = true;
  }
}

// The SSML espeak-ng speaks a segment in another language with.
std::string segment_ssml(const SpeechSegment& segment) {
  // Escapes the three characters that would break the SSML, since segment text has already been
  // decoded to plain characters by append_plain.
  std::string text;
  for (char c : segment.text) {
    if (c == '&') {
      text += "&amp;";
    } else if (c == '<') {
      text += "&lt;";
    } else if (c == '>') {
      text += "&gt;";
    } else {
      text += c;
    }
  }
  if (segment.emphasis) text = "<emphasis>" + text + "</emphasis>";
  // Pitch and rate use the same scales as translate. For example, pitch 2 and rate -10 give
  // pitch="+20%" rate="-67%"; rate must be in -10..10 for the table index.
  return "<speak><voice xml:lang=\"" + segment.language + "\"><prosody pitch=\"" +
         signed_percent(10L * segment.pitch) + "\" rate=\"" +
         signed_percent(kRatePercent[segment.rate + 10]) + "\">" + text +
         "</prosody></voice></speak>";
}

// ---- Reports -----------------------------------------------------------------

std::mutex report_mutex;
// Messages already printed, so that a problem repeated on every line is printed only once.
std::set<std::string> reported;
// Descriptions of the synthesizers and voices that have spoken, collected for SpeechUsed. The set
// keeps each one once, in sorted order.
std::set<std::string> used;

// Prints "exemusic: MESSAGE" on standard error, once per message and process.
void report_once(const std::string& message) {
  const std::lock_guard lock(report_mutex);
  // insert's second member is true only the first time this message is seen, so only that call
  // prints.
  if (reported.insert(message).second) std::fprintf(stderr, "exemusic: %s\n", message.c_str());
}

[[maybe_unused]] void note_used(const std::string& what) {
  const std::lock_guard lock(report_mutex);
  used.insert(what);
}

// ---- Child processes -----------------------------------------------------------

// Exit codes of a child.
[[maybe_unused]] constexpr int kChildDone = 0, kChildFailed = 1, kChildNoVoice = 3;
// A child that writes nothing for this long hangs.
[[maybe_unused]] constexpr int kChildTimeoutMs = 120000;

// Samples spoken at `rate` Hz.
struct Piece {
  uint32_t rate = 0;
  std::vector<int16_t> samples;
};

// The most bytes of samples read from one child: the longest line at the
// highest rate the synthesizers speak at, and a header.
[[maybe_unused]] constexpr size_t kMaxChildBytes = size_t{kMaxSpeechSeconds} * 22050 * 2 + 8;

// Copies the pipe's bytes into 16-bit samples in host byte order. An odd trailing byte is dropped.
[[maybe_unused]] std::vector<int16_t> to_samples(const char* bytes, size_t size) {
  std::vector<int16_t> samples(size / 2);
  std::memcpy(samples.data(), bytes, samples.size() * 2);
  return samples;
}

#if EXM_HAVE_ESPEAK

// ---- espeak-ng -----------------------------------------------------------------

// espeak-ng's functions, from the library loaded by the first line it speaks.
struct EspeakLibrary {
  decltype(&espeak_Initialize) initialize;
  decltype(&espeak_SetVoiceByName) set_voice_by_name;
  decltype(&espeak_SetSynthCallback) set_synth_callback;
  decltype(&espeak_Synth) synth;
  decltype(&espeak_Synchronize) synchronize;
};
EspeakLibrary espeak;
// Loading happens at most once: it sets -1 before trying, so a failure is remembered and later
// calls return false at once.
int espeak_rate = 0;  // Hz; 0 until loaded, negative when it cannot be used
std::string espeak_problem;

// Runs in the child, which is where synthesis happens, and sends each block of samples down the
// pipe to the parent. A call with a null wave carries no samples.
int write_espeak_samples(short* wave, int count, espeak_EVENT*) {
  if (wave != nullptr) WriteToParent(wave, static_cast<size_t>(count) * sizeof(short));
  return 0;
}

bool load_espeak() {
  if (espeak_rate != 0) return espeak_rate > 0;
  constexpr const char* kName = "libespeak-ng.so.1";
  espeak_rate = -1;
  void* library = OpenSharedLibrary(kName, &espeak_problem);
  const bool loaded =
      library != nullptr &&
      ResolveFunction(library, kName, "espeak_Initialize", &espeak.initialize, &espeak_problem) &&
      ResolveFunction(library, kName, "espeak_SetVoiceByName", &espeak.set_voice_by_name,
                      &espeak_problem) &&
      ResolveFunction(library, kName, "espeak_SetSynthCallback", &espeak.set_synth_callback,
                      &espeak_problem) &&
      ResolveFunction(library, kName, "espeak_Synth", &espeak.synth, &espeak_problem) &&
      ResolveFunction(library, kName, "espeak_Synchronize", &espeak.synchronize, &espeak_problem);
  if (!loaded) return false;
  // Synchronous output makes espeak-ng hand its samples to the callback during espeak_Synth. The
  // value it returns is the sample rate, which is stored as espeak_rate.
  const int rate =
      espeak.initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  // Selecting "en" here checks that the voice data is usable. Each child inherits this voice
  // unless espeak_speak selects another.
  if (rate <= 0 || espeak.set_voice_by_name("en") != EE_OK) {
    espeak_problem = "espeak-ng cannot start (is espeak-ng-data installed?)";
    return false;
  }
  espeak.set_synth_callback(write_espeak_samples);
  espeak_rate = rate;
  return true;
}

// Speaks `ssml` with espeak-ng (in `voice`, or the voice its markup asks for
// when empty, `language` naming it for render --stats); nullopt when it fails
// (reported).
std::optional<Piece> espeak_speak(const std::string& ssml, const std::string& voice,
                                  const std::string& language = "") {
  const ChildResult child = RunInChild(
      [&] {
        // Selecting the voice happens in the child, so the parent's espeak-ng state is never
        // changed by a line. A missing voice is reported through its own exit code.
        if (!voice.empty() && espeak.set_voice_by_name(voice.c_str()) != EE_OK)
          return kChildNoVoice;
        // The size passed includes the terminating NUL. espeak_Synchronize waits until every
        // sample has gone through write_espeak_samples before the child exits.
        const espeak_ERROR error = espeak.synth(ssml.c_str(), ssml.size() + 1, 0, POS_CHARACTER, 0,
                                                espeakCHARS_UTF8 | espeakSSML, nullptr, nullptr);
        espeak.synchronize();
        return error == EE_OK ? kChildDone : kChildFailed;
      },
      kMaxChildBytes, kChildTimeoutMs);
  if (child.exit_code == kChildNoVoice) {
    report_once("espeak-ng has no voice '" + voice + "'; its lines stay silent");
    return std::nullopt;
  }
  // A child that finished, or whose output came back cut, still yields its samples. Other outcomes
  // (crash, timeout, failure to start) silence the line.
  if (!child.finished && !child.cut) {
    report_once("espeak-ng could not speak a line; it stays silent");
    return std::nullopt;
  }
  note_used(language.empty() ? "espeak-ng, voice " + (voice.empty() ? std::string("en") : voice)
                             : "espeak-ng, language " + language);
  // espeak-ng's output has no header: every byte is a sample at the rate the library reported when
  // loaded.
  return Piece{static_cast<uint32_t>(espeak_rate),
               to_samples(child.bytes.data(), child.bytes.size())};
}

#else

std::string espeak_problem = "this exemusic was built without espeak-ng";
bool load_espeak() { return false; }
std::optional<Piece> espeak_speak(const std::string&, const std::string&, const std::string& = "") {
  return std::nullopt;
}

#endif

#if EXM_HAVE_FLITE

// ---- Flite ---------------------------------------------------------------------

struct FliteLibrary {
  decltype(&flite_init) init;
  decltype(&flite_text_to_wave) text_to_wave;
  decltype(&flite_feat_set_float) feat_set_float;
  decltype(&flite_get_param_float) get_param_float;
  decltype(&flite_get_param_val) get_param_val;
  decltype(&val_cg_db) cg_db;
};
FliteLibrary flite;
int flite_state = 0;  // 0 until loaded, 1 loaded, -1 missing
std::string flite_problem;

bool load_flite() {
  if (flite_state != 0) return flite_state > 0;
  constexpr const char* kName = "libflite.so.1";
  flite_state = -1;
  void* library = OpenSharedLibrary(kName, &flite_problem);
  if (library == nullptr ||
      !ResolveFunction(library, kName, "flite_init", &flite.init, &flite_problem) ||
      !ResolveFunction(library, kName, "flite_text_to_wave", &flite.text_to_wave, &flite_problem) ||
      !ResolveFunction(library, kName, "flite_feat_set_float", &flite.feat_set_float,
                       &flite_problem) ||
      !ResolveFunction(library, kName, "flite_get_param_float", &flite.get_param_float,
                       &flite_problem) ||
      !ResolveFunction(library, kName, "flite_get_param_val", &flite.get_param_val,
                       &flite_problem) ||
      !ResolveFunction(library, kName, "val_cg_db", &flite.cg_db, &flite_problem))
    return false;
  // flite_init runs once, in this process, before any voice is registered, so every child inherits
  // an initialised library.
  flite.init();
  flite_state = 1;
  return true;
}

struct FliteVoice {
  cst_voice* voice = nullptr;  // null when it cannot be loaded
  FliteProsody prosody;        // the voice's own settings
};
std::map<std::string, FliteVoice> flite_voices;

// The voice `name` (slt, awb, rms, kal), registered once; null when missing
// (reported).
const FliteVoice* flite_voice(const std::string& name) {
  // The map also remembers failures. A voice that failed once returns null again without loading
  // or reporting again.
  auto [it, added] = flite_voices.try_emplace(name);
  FliteVoice& v = it->second;
  if (!added) return v.voice != nullptr ? &v : nullptr;
  const std::string soname = "libflite_cmu_us_" + name + ".so.1";
  const std::string function = "register_cmu_us_" + name;
  std::string error;
  cst_voice* (*register_voice)(const char*) = nullptr;
  void* library = OpenSharedLibrary(soname.c_str(), &error);
  if (library == nullptr ||
      !ResolveFunction(library, soname.c_str(), function.c_str(), &register_voice, &error) ||
      (v.voice = register_voice(nullptr)) == nullptr) {
    report_once("Flite's voice " + name + " cannot be loaded (" +
                (error.empty() ? "it does not register" : error) + "); its lines stay silent");
    return nullptr;
  }
  // A diphone voice states its F0 target; a statistical one keeps it in its model.
  const cst_features* features = v.voice->features;
  // A missing feature reads as -1, which falls through to the statistical model's figures and then
  // to fixed defaults. For example, a voice with neither gets a mean of 100 and a deviation of 15.
  double mean = flite.get_param_float(features, "int_f0_target_mean", -1);
  double stddev = flite.get_param_float(features, "int_f0_target_stddev", -1);
  if (mean <= 0 || stddev <= 0) {
    if (const cst_val* db = flite.get_param_val(features, "cg_db", nullptr)) {
      mean = flite.cg_db(db)->f0_mean;
      stddev = flite.cg_db(db)->f0_stddev;
    }
  }
  v.prosody.f0_mean = mean > 0 ? mean : 100;
  v.prosody.f0_stddev = stddev > 0 ? stddev : 15;
  // These are the voice's own settings as registered. FliteSettings scales them per segment, and
  // only the child writes the scaled values back.
  v.prosody.duration_stretch = flite.get_param_float(features, "duration_stretch", 1);
  return &v;
}

// Speaks plain `text` with `voice` and `prosody`; nullopt when it fails (reported).
std::optional<Piece> flite_speak(const std::string& name, const FliteVoice& voice,
                                 const std::string& text, const FliteProsody& prosody) {
  const ChildResult child = RunInChild(
      [&] {
        // These feature changes happen in the child only, so the parent's voice keeps its
        // registered prosody for the next line.
        cst_features* features = voice.voice->features;
        flite.feat_set_float(features, "int_f0_target_mean", static_cast<float>(prosody.f0_mean));
        flite.feat_set_float(features, "int_f0_target_stddev",
                             static_cast<float>(prosody.f0_stddev));
        flite.feat_set_float(features, "duration_stretch",
                             static_cast<float>(prosody.duration_stretch));
        std::srand(1);  // the voice's excitation noise, the same in every child
        const cst_wave* wave = flite.text_to_wave(text.c_str(), voice.voice);
        if (wave == nullptr || wave->num_channels != 1 || wave->sample_rate <= 0)
          return kChildFailed;
        // The child writes an 8-byte header (sample rate, then sample count) before the samples.
        // The parent reads only the rate and takes the sample count from the bytes it received.
        const uint32_t header[2] = {static_cast<uint32_t>(wave->sample_rate),
                                    static_cast<uint32_t>(std::max(0, wave->num_samples))};
        WriteToParent(header, sizeof header);
        WriteToParent(wave->samples, size_t{header[1]} * sizeof(short));
        return kChildDone;
      },
      kMaxChildBytes, kChildTimeoutMs);
  // Fewer than 8 bytes means no complete header arrived, so nothing can be decoded.
  if ((!child.finished && !child.cut) || child.bytes.size() < 8) {
    report_once("Flite could not speak \"" + text.substr(0, 40) + (text.size() > 40 ? "..." : "") +
                "\"; it stays silent");
    return std::nullopt;
  }
  note_used("Flite, voice " + name);
  uint32_t rate = 0;
  std::memcpy(&rate, child.bytes.data(), 4);
  return Piece{rate, to_samples(child.bytes.data() + 8, child.bytes.size() - 8)};
}

#else

struct FliteVoice {
  FliteProsody prosody;
};
bool load_flite() { return false; }
const FliteVoice* flite_voice(const std::string&) { return nullptr; }
std::optional<Piece> flite_speak(const std::string&, const FliteVoice&, const std::string&,
                                 const FliteProsody&) {
  return std::nullopt;
}

#endif

// ---- Joining -------------------------------------------------------------------

// Cuts the quiet before and after the sound of `piece` down to 30 ms, fading
// the last 3 ms at each cut, so that segments join at their words.
void trim(Piece& piece) {
  // A sample counts as sound when its magnitude is at least 256. A piece with no such sample is
  // emptied entirely.
  constexpr int kQuiet = 256;  // -42 dBFS
  std::vector<int16_t>& s = piece.samples;
  const auto loud = [](int16_t v) { return std::abs(static_cast<int>(v)) >= kQuiet; };
  const auto first = std::find_if(s.begin(), s.end(), loud);
  if (first == s.end()) {
    s.clear();
    return;
  }
  const auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  // At 16000 Hz the margin is 480 samples and the fade is 48. The fade is at least one sample, so
  // a very low rate still divides by a nonzero den.
  const size_t margin = piece.rate * 30 / 1000, fade = std::max<size_t>(1, piece.rate * 3 / 1000);
  const size_t begin = static_cast<size_t>(first - s.begin()) > margin
                           ? static_cast<size_t>(first - s.begin()) - margin
                           : 0;
  const size_t end = std::min(s.size(), static_cast<size_t>(last - s.begin()) + margin);
  s = std::vector<int16_t>(s.begin() + static_cast<ptrdiff_t>(begin),
                           s.begin() + static_cast<ptrdiff_t>(end));
  // Ramps both ends linearly from zero: sample k is scaled by k/fade, so the outermost sample of
  // each end becomes 0.
  for (size_t k = 0; k < fade && k < s.size(); ++k) {
    const int num = static_cast<int>(k), den = static_cast<int>(fade);
    s[k] = static_cast<int16_t>(s[k] * num / den);
    s[s.size() - 1 - k] = static_cast<int16_t>(s[s.size() - 1 - k] * num / den);
  }
}

// The pause after a segment that ends a sentence or a clause (none inside one,
// where an emphasised word begins or ends).
int pause_after_ms(const std::string& text) {
  // Only the segment's last character counts. For example, "Hello," gives 180 ms, and a segment
  // ending mid-sentence before an emphasised word gives none.
  const char last = text.empty() ? ' ' : text.back();
  if (last == '.' || last == '!' || last == '?') return 350;
  if (last == ',' || last == ';' || last == ':') return 180;
  return 0;
}

// Pieces at 44100 Hz, the runs of each rate resampled whole.
class Joiner {
 public:
  void add(Piece piece) {
    // A change of rate first resamples and emits the run in hand. Consecutive pieces at one rate
    // are resampled together, which avoids a seam at each join.
    if (piece.rate != run_.rate) flush();
    run_.rate = piece.rate;
    run_.samples.insert(run_.samples.end(), piece.samples.begin(), piece.samples.end());
  }
  void silence(int ms) {
    // Silence is added as zero samples at the run's rate, so it does not break the run. With no
    // run yet it starts one at kEngineRate. For example, 350 ms at 16000 Hz adds 5600 samples.
    const uint32_t rate = run_.rate != 0 ? run_.rate : kEngineRate;
    run_.rate = rate;
    run_.samples.resize(run_.samples.size() + size_t{rate} * static_cast<uint32_t>(ms) / 1000);
  }
  // Every frame so far, at 44100 Hz.
  std::vector<int16_t>& finish() {
    flush();
    return out_;
  }
  // The frames at 44100 Hz so far (those in hand counted at their rate).
  size_t frames() const {
    // An estimate used for the length limit. For example, 16000 samples in hand at 16000 Hz count
    // as 44100 frames.
    return out_.size() + (run_.rate == 0 ? 0 : run_.samples.size() * kEngineRate / run_.rate);
  }

 private:
  void flush() {
    if (!run_.samples.empty()) {
      const std::vector<int16_t> resampled = ResampleTo44100(run_.samples, run_.rate);
      out_.insert(out_.end(), resampled.begin(), resampled.end());
    }
    // Resetting the run to rate 0 lets the next add or silence start a new run.
    run_ = Piece{};
  }
  Piece run_;
  std::vector<int16_t> out_;
};

// ---- Choice --------------------------------------------------------------------

std::mutex speech_mutex;  // one line spoken at a time; guards what follows
std::optional<SpeechChoice> option_choice;
std::string song_choice;
std::optional<SpeechChoice> resolved;

const SpeechChoice& current_choice() {
  // The choice is resolved once and kept until SetSpeechChoice changes its inputs. It is only
  // called with speech_mutex held, which guards these globals.
  if (resolved) return *resolved;
  std::optional<SpeechChoice> song;
  if (!song_choice.empty()) {
    std::string error;
    song = ParseSpeechChoice(song_choice, &error);
    if (!song) report_once("the song's metadata \"speech\": " + error + "; ignored");
  }
  std::string notice;
  resolved = ResolveSpeech(
      option_choice, song,
      [](Synthesizer s) { return s == Synthesizer::kFlite ? load_flite() : load_espeak(); },
      &notice);
  if (!notice.empty()) {
    report_once(notice);
    // Points out a synthesizer left out at build time, but only when resolving produced a notice.
    if (!EXM_HAVE_FLITE || !EXM_HAVE_ESPEAK) {
      report_once(std::string("this exemusic was built without ") + (EXM_HAVE_FLITE ? "espeak-ng"
                                                                     : EXM_HAVE_ESPEAK
                                                                         ? "Flite"
                                                                         : "Flite and espeak-ng"));
    }
  }
  return *resolved;
}

// The standard mode (round to nearest, no flush to zero) for the duration of a call.
class StandardFpMode {
 public:
  // MXCSR 0x1F80 masks every floating-point exception, rounds to nearest, and clears flush-to-zero
  // and denormals-are-zero. The caller's mode is restored when this object is destroyed.
  StandardFpMode() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80); }
  ~StandardFpMode() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

void speak_with_flite(const SpeechChoice& choice, std::string_view markup,
                      std::vector<int16_t>& samples) {
  // "slt" is the Flite voice used when the choice names none.
  const std::string name = choice.voice.empty() ? "slt" : choice.voice;
  const FliteVoice* voice = flite_voice(name);
  if (voice == nullptr) return;
  constexpr size_t kMaxFrames = size_t{kMaxSpeechSeconds} * kEngineRate;
  Joiner joiner;
  for (const SpeechSegment& segment : MarkupToSegments(markup)) {
    // The limit is checked before each segment, so the joined samples can run past it. SpeakMarkup
    // cuts the final result.
    if (joiner.frames() >= kMaxFrames) break;
    if (segment.text.empty()) {
      joiner.silence(segment.silence_ms);
      continue;
    }
    std::optional<Piece> piece;
    // A segment in a language other than English goes to espeak-ng as SSML when it can be loaded.
    // Otherwise Flite reads the same text in English, with one report.
    if (!segment.language.empty() && load_espeak()) {
      piece = espeak_speak(segment_ssml(segment), "", segment.language);
    } else {
      if (!segment.language.empty()) {
        report_once("a line in language '" + segment.language + "' needs espeak-ng (" +
                    espeak_problem + "); Flite speaks it in English");
      }
      piece = flite_speak(name, *voice, segment.text, FliteSettings(segment, voice->prosody));
    }
    // A segment that failed is skipped, along with its following pause, and the line goes on with
    // the next segment.
    if (!piece) continue;
    trim(*piece);
    joiner.add(std::move(*piece));
    joiner.silence(pause_after_ms(segment.text));
  }
  samples = std::move(joiner.finish());
}

void speak_with_espeak(const SpeechChoice& choice, std::string_view markup,
                       std::vector<int16_t>& samples) {
  // espeak-ng speaks the whole line as one SSML document, not segment by segment, and its single
  // piece is resampled in one pass.
  if (const auto piece = espeak_speak(MarkupToSsml(markup), choice.voice))
    samples = ResampleTo44100(piece->samples, piece->rate);
}

}  // namespace

std::optional<SpeechChoice> ParseSpeechChoice(std::string_view text, std::string* error) {
  // Text before the first ':' is the synthesizer and text after it the voice. For example,
  // "flite:awb" gives Flite with awb, and "espeak" gives espeak-ng with no voice.
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::string_view voice =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // A trailing ':' with nothing after it is an error, not the default voice.
  if (colon != std::string_view::npos && voice.empty()) {
    *error = "'" + std::string(text) + "' names no voice after ':'";
    return std::nullopt;
  }
  if (name == "flite") {
    if (voice.empty()) return SpeechChoice{Synthesizer::kFlite, ""};
    for (const char* v : kFliteVoices)
      if (voice == v) return SpeechChoice{Synthesizer::kFlite, std::string(voice)};
    *error = "Flite has no voice '" + std::string(voice) + "' (slt, awb, rms or kal)";
    return std::nullopt;
  }
  if (name == "espeak") {
    // Only the characters in a plain voice name are checked, not whether espeak-ng has that voice.
    // An empty voice passes, because all_of over nothing is true.
    const bool plain = std::all_of(voice.begin(), voice.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '+';
    });
    if (plain) return SpeechChoice{Synthesizer::kEspeak, std::string(voice)};
    *error = "'" + std::string(voice) + "' is no espeak-ng voice name";
    return std::nullopt;
  }
  // Only the exact text "none" turns speech off; "none:x" falls through to the unknown-synthesizer
  // error.
  if (text == "none") return SpeechChoice{};
  *error = "unknown speech synthesizer '" + std::string(text) +
           "' (flite, flite:VOICE, espeak, espeak:VOICE or none)";
  return std::nullopt;
}

SpeechChoice ResolveSpeech(const std::optional<SpeechChoice>& option,
                           const std::optional<SpeechChoice>& song,
                           const std::function<bool(Synthesizer)>& installed, std::string* notice) {
  SpeechChoice wanted;
  if (option) {
    wanted = *option;
    // A command-line choice without a voice borrows the song's voice when both name the same
    // synthesizer. For example, option "flite" with song "flite:kal" gives Flite with kal.
    if (wanted.voice.empty() && song && song->synthesizer == wanted.synthesizer)
      wanted.voice = song->voice;
  } else if (song) {
    wanted = *song;
  } else {
    wanted.synthesizer = Synthesizer::kFlite;
  }
  // With nothing chosen, Flite is the default. kNone, or a synthesizer that loads, is returned
  // without any notice.
  if (wanted.synthesizer == Synthesizer::kNone || installed(wanted.synthesizer)) return wanted;
  const bool chosen = option || song;
  const Synthesizer other =
      wanted.synthesizer == Synthesizer::kFlite ? Synthesizer::kEspeak : Synthesizer::kFlite;
  const char* missing = wanted.synthesizer == Synthesizer::kFlite ? "Flite" : "espeak-ng";
  if (installed(other)) {
    // Falling back to the other synthesizer drops the voice. A notice appears only when a
    // synthesizer was explicitly chosen, so the silent Flite default switches to espeak-ng
    // quietly.
    if (chosen) {
      *notice = std::string(missing) + " is not installed; spoken lines use " +
                (other == Synthesizer::kFlite ? "Flite" : "espeak-ng");
    }
    return SpeechChoice{other, ""};
  }
  *notice =
      "no speech synthesizer is installed (Debian packages libflite1 or espeak-ng); spoken "
      "lines stay silent";
  return SpeechChoice{};
}

void SetSpeechChoice(std::optional<SpeechChoice> option, std::string song_meta) {
  const std::lock_guard lock(speech_mutex);
  // Unchanged inputs keep the resolved choice, so re-setting the same song does not resolve it
  // again or repeat its reports.
  if (option == option_choice && song_meta == song_choice) return;
  option_choice = std::move(option);
  song_choice = std::move(song_meta);
  resolved.reset();
}

std::string SpeechUsed() {
  const std::lock_guard lock(report_mutex);
  std::string text;
  // For example, two entries give "Flite, voice slt; espeak-ng, language fr".
  for (const std::string& what : used) text += (text.empty() ? "" : "; ") + what;
  return text;
}

std::vector<SpeechSegment> MarkupToSegments(std::string_view markup) {
  struct Open {
    std::string name;
    SegmentState state;
  };
  // A stack of open elements with the settings in force inside each. The root entry, with an empty
  // name, is never popped.
  std::vector<Open> open = {{"", {}}};
  std::vector<SpeechSegment> out;
  const auto add_text = [&](std::string_view raw) {
    std::string text;
    append_plain(text, raw);
    if (text.empty()) return;
    const SegmentState& s = open.back().state;
    SpeechSegment* last = out.empty() ? nullptr : &out.back();
    // Text continues the last segment when that segment has text and identical settings. Text with
    // no word also joins the previous text segment whatever its settings, so punctuation is never
    // spoken alone.
    const bool same = last != nullptr && !last->text.empty() && last->language == s.language &&
                      last->pitch == s.pitch && last->rate == s.rate &&
                      last->emphasis == s.emphasis;
    const bool after_text = last != nullptr && !last->text.empty();
    if (same || (after_text && !has_word(text))) {
      last->text += text;
      return;
    }
    if (after_text) {  // punctuation before the first word ends the segment before
      size_t word = 0;
      while (!has_word(std::string_view(text).substr(word, 1))) ++word;
      last->text += text.substr(0, word);
      text.erase(0, word);
    }
    out.push_back({text, 0, s.language, s.pitch, s.rate, s.emphasis});
  };
  ScanMarkup(markup, add_text, [&](const Tag& tag) {
    if (tag.closing) {
      // A closing tag pops back to the innermost open element with its name, dropping any left
      // open inside it. A closing tag with no match is ignored.
      for (size_t depth = open.size() - 1; depth > 0; --depth) {
        if (open[depth].name != tag.name) continue;
        open.resize(depth);
        break;
      }
      return;
    }
    if (tag.name == "silence") {
      const auto msec = parse_int(tag.get("msec"));
      // A silence becomes its own segment, with empty text and a capped duration. Zero or negative
      // lengths are dropped.
      if (msec && *msec > 0) out.push_back({"", std::min(*msec, kMaxSilenceMs), "", 0, 0, false});
      return;
    }
    if (tag.empty) {
      // An empty element such as <pitch middle=2/> changes the settings of the element it sits in,
      // until that element closes.
      apply(tag, open.back().state);
      return;
    }
    Open inner{tag.name, open.back().state};
    apply(tag, inner.state);
    open.push_back(std::move(inner));
  });
  std::vector<SpeechSegment> kept;
  for (SpeechSegment& segment : out) {
    if (segment.text.empty()) {
      kept.push_back(std::move(segment));
      continue;
    }
    segment.text = tidy(segment.text);
    // Silence segments are kept as they are. Text segments are tidied, and dropped if no word
    // remains.
    if (has_word(segment.text)) kept.push_back(std::move(segment));
  }
  return kept;
}

FliteProsody FliteSettings(const SpeechSegment& segment, const FliteProsody& voice) {
  // Emphasis adds 2 semitones and slows speech by 15%. For example, pitch 2 with emphasis gives 4
  // semitones, a factor of 2^(4/12) ≈ 1.26 on F0 mean and deviation, and rate 10 divides duration
  // by 3.
  const int semitones = segment.pitch + (segment.emphasis ? 2 : 0);
  const double pitch = std::exp2(semitones / 12.0);
  const double slower = std::pow(3.0, -segment.rate / 10.0) * (segment.emphasis ? 1.15 : 1.0);
  return {voice.f0_mean * pitch, voice.f0_stddev * pitch, voice.duration_stretch * slower};
}

std::string MarkupToSsml(std::string_view markup) {
  struct Open {
    std::string name;
    std::string closing;
    // For example, <pitch middle=3/> inside <emph> writes <prosody pitch="+30%"> at once. Its
    // </prosody> is held here and written, before </emphasis>, when the emph closes, keeping the
    // SSML properly nested.
    std::vector<std::string> implicit;  // closings of empty elements inside it
  };
  std::vector<Open> open = {{"", "", {}}};
  std::string out = "<speak>";
  const auto close_top = [&] {
    Open& top = open.back();
    for (auto it = top.implicit.rbegin(); it != top.implicit.rend(); ++it) out += *it;
    out += top.closing;
    open.pop_back();
  };
  ScanMarkup(
      markup, [&](std::string_view text) { append_text(out, text); },
      [&](const Tag& tag) {
        if (tag.closing) {
          for (size_t depth = open.size() - 1; depth > 0; --depth) {
            if (open[depth].name != tag.name) continue;
            while (open.size() > depth) close_top();
            break;
          }
          return;
        }
        const auto translated = translate(tag);
        // Silence is always handled as empty, even when written without '/', so it opens nothing
        // that a closing tag would have to match.
        if (tag.empty || tag.name == "silence") {
          if (translated) {
            out += translated->first;
            if (!translated->second.empty()) open.back().implicit.push_back(translated->second);
          }
          return;
        }
        out += translated ? translated->first : "";
        // Unknown elements are pushed with an empty closing too, so that their closing tag still
        // finds and closes everything opened inside them.
        open.push_back({tag.name, translated ? translated->second : "", {}});
      });
  while (open.size() > 1) close_top();
  // The root is closed last so that the closings of empty elements at top level also reach the
  // output before </speak>.
  close_top();
  return out + "</speak>";
}

void SpeakMarkup(std::string_view markup, std::vector<int16_t>& samples) {
  samples.clear();
  // The floating-point mode is set before taking the lock and restored after it is released,
  // covering the whole synthesis, resampling included.
  StandardFpMode mode;
  const std::lock_guard lock(speech_mutex);
  try {
    const SpeechChoice& choice = current_choice();
    if (choice.synthesizer == Synthesizer::kFlite) {
      speak_with_flite(choice, markup, samples);
    } else if (choice.synthesizer == Synthesizer::kEspeak) {
      speak_with_espeak(choice, markup, samples);
    }
  } catch (const std::bad_alloc&) {
    samples.clear();
    samples.shrink_to_fit();
    report_once("not enough memory to speak a line; it stays silent");
    return;
  }
  constexpr size_t kMaxFrames = size_t{kMaxSpeechSeconds} * kEngineRate;
  // The final cap: kMaxSpeechSeconds at 44100 Hz. For Flite, the per-segment check allows one
  // segment's overrun, which is cut here.
  if (samples.size() > kMaxFrames) {
    samples.resize(kMaxFrames);
    report_once("a spoken line is cut to " + std::to_string(kMaxSpeechSeconds) +
                " s, the longest a line may be");
  }
}

}  // namespace exm
