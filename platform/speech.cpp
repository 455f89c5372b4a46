// Speech through espeak-ng, one synthesis per text in a child process.
//
// espeak-ng carries state from one synthesis to the next inside its private
// globals, and its interface offers no way to reset it: the waveform generator
// goes on from where the last text left it (the pitch wavering of the voice
// reads a running table index; even without it one bit of the generator flips
// with each text), and the phrasing remembers earlier clauses (a comma's pause
// is 20 ms longer once a longer clause has been spoken). So a second synthesis
// of a text in one process differs from the first from the first voiced sound
// on, and re-initialising the library is not an option (it hangs or breaks).
// The library is therefore initialised once in this process and never speaks
// here: each text is spoken in a child forked from that untouched state, which
// writes its samples into a pipe and ends with _exit. The child runs only the
// synthesizer on the forking thread (no audio, no locks of other threads), and
// the render thread waits for it as it would wait for an in-process synthesis.
#include "platform/speech.h"

#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
  for (size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<uint8_t>(text[k]);
    if (c == '&') {
      const size_t semicolon = text.find(';', k);
      bool entity = semicolon != std::string_view::npos && semicolon - k >= 2 && semicolon - k <= 8;
      for (size_t j = k + 1; entity && j < semicolon; ++j)
        entity = std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '#';
      out += entity ? "&" : "&amp;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') {
      out += ' ';
    } else if (c >= 0x80 && c < 0xA0) {
      if (kCp1252High[c - 0x80] != 0) append_utf8(out, kCp1252High[c - 0x80]);
    } else {
      append_utf8(out, c);
    }
  }
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

struct Tag {
  std::string name;  // lower case
  std::vector<std::pair<std::string, std::string>> attributes;
  bool closing = false, empty = false;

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
  if (k == start) return std::nullopt;
  tag.name = lower(s.substr(start, k - start));
  while (true) {
    while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
    if (k >= s.size()) break;
    const size_t key_start = k;
    while (k < s.size() && is_name(s[k])) ++k;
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
        if (end == std::string_view::npos) return std::nullopt;
        value = std::string(s.substr(k, end - k));
        k = end + 1;
      } else {
        const size_t value_start = k;
        while (k < s.size() && !std::isspace(static_cast<unsigned char>(s[k]))) ++k;
        value = std::string(s.substr(value_start, k - value_start));
      }
    }
    tag.attributes.emplace_back(std::move(key), std::move(value));
  }
  return tag;
}

std::optional<int> parse_int(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str()) return std::nullopt;
  return static_cast<int>(std::max(-1000000L, std::min(1000000L, v)));
}

// The language of a Windows language id (hexadecimal, "409" or "409;9").
std::optional<std::string> language_of(const std::string& langid) {
  char* end = nullptr;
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
  if (tag.name == "lang") {
    const auto langid = tag.get("langid");
    const auto language = langid ? language_of(*langid) : std::nullopt;
    if (!language) return std::nullopt;
    return std::pair{"<voice xml:lang=\"" + *language + "\">", std::string("</voice>")};
  }
  if (tag.name == "pitch") {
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
    const int n = std::max(-10, std::min(10, *steps));
    return std::pair{"<prosody rate=\"" + signed_percent(kRatePercent[n + 10]) + "\">",
                     std::string("</prosody>")};
  }
  if (tag.name == "emph") return std::pair{std::string("<emphasis>"), std::string("</emphasis>")};
  if (tag.name == "silence") {
    const auto msec = parse_int(tag.get("msec"));
    if (!msec || *msec < 0) return std::nullopt;
    return std::pair{"<break time=\"" + std::to_string(*msec) + "ms\"/>", std::string()};
  }
  return std::nullopt;
}

// ---- Synthesis ---------------------------------------------------------------

int speech_rate = 0;  // Hz; 0 until initialised, negative when the library failed
std::once_flag speech_once;

// espeak-ng's functions, from the library loaded by the first spoken line.
struct EspeakLibrary {
  decltype(&espeak_Initialize) initialize;
  decltype(&espeak_SetVoiceByName) set_voice_by_name;
  decltype(&espeak_SetSynthCallback) set_synth_callback;
  decltype(&espeak_Synth) synth;
  decltype(&espeak_Synchronize) synchronize;
};
EspeakLibrary espeak;

bool load_espeak(std::string* error) {
  constexpr const char* kName = "libespeak-ng.so.1";
  void* library = OpenSharedLibrary(kName, error);
  return library != nullptr &&
         ResolveFunction(library, kName, "espeak_Initialize", &espeak.initialize, error) &&
         ResolveFunction(library, kName, "espeak_SetVoiceByName", &espeak.set_voice_by_name,
                         error) &&
         ResolveFunction(library, kName, "espeak_SetSynthCallback", &espeak.set_synth_callback,
                         error) &&
         ResolveFunction(library, kName, "espeak_Synth", &espeak.synth, error) &&
         ResolveFunction(library, kName, "espeak_Synchronize", &espeak.synchronize, error);
}

int child_output = -1;
int write_samples(short* wave, int count, espeak_EVENT*) {
  const auto* bytes = reinterpret_cast<const char*>(wave);
  size_t left = wave == nullptr ? 0 : static_cast<size_t>(count) * sizeof(short);
  while (left > 0) {
    const ssize_t n = ::write(child_output, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(2);
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Speaks `ssml` in a child process; the samples at `speech_rate`, or none.
std::vector<int16_t> synthesize_in_child(const std::string& ssml) {
  constexpr int kTimeoutMs = 120000;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    child_output = fds[1];
    const espeak_ERROR error = espeak.synth(ssml.c_str(), ssml.size() + 1, 0, POS_CHARACTER, 0,
                                            espeakCHARS_UTF8 | espeakSSML, nullptr, nullptr);
    espeak.synchronize();
    ::_exit(error == EE_OK ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<char> bytes;
  char buffer[1 << 16];
  bool complete = false;
  while (true) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, kTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the synthesizer hangs
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fds[0]);
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The standard mode (round to nearest, no flush to zero) for the duration of a call.
class StandardFpMode {
 public:
  StandardFpMode() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80); }
  ~StandardFpMode() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

}  // namespace

std::string MarkupToSsml(std::string_view markup) {
  struct Open {
    std::string name;
    std::string closing;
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
  size_t k = 0;
  while (k < markup.size()) {
    const size_t lt = markup.find('<', k);
    append_text(out, markup.substr(k, lt == std::string_view::npos ? lt : lt - k));
    if (lt == std::string_view::npos) break;
    if (markup.substr(lt).starts_with("<!--")) {
      const size_t end = markup.find("-->", lt + 4);
      k = end == std::string_view::npos ? markup.size() : end + 3;
      continue;
    }
    const size_t gt = markup.find('>', lt);
    const auto tag = gt == std::string_view::npos ? std::nullopt
                     : markup[lt + 1] == '?'      ? std::optional<Tag>(Tag{})
                                                  : parse_tag(markup.substr(lt + 1, gt - lt - 1));
    if (!tag) {  // a lone '<' is text
      out += "&lt;";
      k = lt + 1;
      continue;
    }
    k = gt + 1;
    if (tag->name.empty()) continue;  // <?xml ...?>
    if (tag->closing) {
      for (size_t depth = open.size() - 1; depth > 0; --depth) {
        if (open[depth].name != tag->name) continue;
        while (open.size() > depth) close_top();
        break;
      }
      continue;
    }
    const auto translated = translate(*tag);
    if (tag->empty || tag->name == "silence") {
      if (translated) {
        out += translated->first;
        if (!translated->second.empty()) open.back().implicit.push_back(translated->second);
      }
      continue;
    }
    out += translated ? translated->first : "";
    open.push_back({tag->name, translated ? translated->second : "", {}});
  }
  while (open.size() > 1) close_top();
  close_top();
  return out + "</speak>";
}

void SpeakMarkup(std::string_view markup, std::vector<int16_t>& samples) {
  samples.clear();
  StandardFpMode mode;
  static std::mutex mutex;  // one synthesis at a time
  std::lock_guard lock(mutex);
  std::call_once(speech_once, [] {
    std::string error;
    if (!load_espeak(&error)) {
      speech_rate = -1;
      std::fprintf(stderr, "exemusic: %s; spoken lines stay silent\n", error.c_str());
      return;
    }
    const int rate =
        espeak.initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    speech_rate = rate > 0 && espeak.set_voice_by_name("en") == EE_OK ? rate : -1;
    if (speech_rate < 0) {
      std::fputs(
          "exemusic: the speech synthesizer espeak-ng cannot start (is espeak-ng-data "
          "installed?); spoken lines stay silent\n",
          stderr);
    }
    espeak.set_synth_callback(write_samples);
  });
  if (speech_rate <= 0) return;
  const std::vector<int16_t> spoken = synthesize_in_child(MarkupToSsml(markup));
  samples = ResampleTo44100(spoken, static_cast<uint32_t>(speech_rate));
}

}  // namespace exm
