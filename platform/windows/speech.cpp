// The Speech node's synthesizer on Windows: the Speech API (SAPI 5) through
// COM. The song's markup is the API's own XML markup, so it is spoken as it
// is (SPF_IS_XML), by the system's default voice, into a memory stream of
// 44100 Hz 16-bit mono samples.
#include "platform/speech.h"

#include <windows.h>
// The headers below need windows.h first.
#include <sapi.h>
#include <xmmintrin.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "platform/windows/text.h"

// Declared by mingw-w64's sapi.h but defined in no library it ships: the
// format id of a stream whose format is given as a WAVEFORMATEX.
extern "C" const GUID SPDFID_WaveFormatEx = {
    0xC31ADBAE, 0x527F, 0x4FF5, {0xA2, 0x30, 0xF6, 0x2B, 0xB6, 0x1F, 0xF7, 0x0C}};

namespace exm {
namespace {

constexpr DWORD kRate = 44100;
constexpr const char* kNames = "sapi or none";

std::mutex speech_mutex;
std::optional<SpeechChoice> chosen;  // under speech_mutex
bool spoken = false;                 // a line was spoken, under speech_mutex

void report_once(const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  const std::lock_guard lock(mutex);
  if (reported.insert(message).second) std::fprintf(stderr, "exemusic: %s\n", message.c_str());
}

// The standard floating-point mode for the synthesizer, whatever mode the
// render thread is in.
class StandardFpMode {
 public:
  StandardFpMode() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80); }
  ~StandardFpMode() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

template <typename T>
class ComPointer {
 public:
  ~ComPointer() {
    if (p_ != nullptr) p_->Release();
  }
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

std::string Failure(const char* step, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return std::string("the system's speech synthesizer failed (") + step + ": " + code +
         "); spoken lines stay silent";
}

// Speaks `markup` into `samples`; "" or why it could not.
std::string Speak(std::string_view markup, std::vector<int16_t>& samples) {
  // The render thread may or may not have COM started; either model will do.
  const HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool uninitialize = SUCCEEDED(started);
  struct Uninitialize {
    bool active;
    ~Uninitialize() {
      if (active) CoUninitialize();
    }
  } uninitialize_at_end{uninitialize};

  std::string why;
  {
    ComPointer<ISpVoice> voice;
    ComPointer<ISpStream> stream;
    ComPointer<IStream> memory;
    HRESULT r = CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice,
                                 reinterpret_cast<void**>(voice.out()));
    if (FAILED(r)) return Failure("no voice", r);
    r = CoCreateInstance(CLSID_SpStream, nullptr, CLSCTX_ALL, IID_ISpStream,
                         reinterpret_cast<void**>(stream.out()));
    if (FAILED(r)) return Failure("no stream", r);
    r = CreateStreamOnHGlobal(nullptr, TRUE, memory.out());
    if (FAILED(r)) return Failure("no memory stream", r);
    WAVEFORMATEX format = {};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = kRate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = 2;
    format.nAvgBytesPerSec = kRate * 2;
    r = stream->SetBaseStream(memory.get(), SPDFID_WaveFormatEx, &format);
    if (FAILED(r)) return Failure("stream format", r);
    r = voice->SetOutput(stream.get(), TRUE);
    if (FAILED(r)) return Failure("output", r);
    // The markup's text is in the Windows-1252 code page.
    const std::wstring text = Widen(markup, 1252);
    r = voice->Speak(text.c_str(), SPF_IS_XML, nullptr);
    if (FAILED(r)) return Failure("speak", r);
    STATSTG stat = {};
    r = memory->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(r)) return Failure("reading the stream", r);
    HGLOBAL global = nullptr;
    r = GetHGlobalFromStream(memory.get(), &global);
    if (FAILED(r)) return Failure("reading the stream", r);
    const size_t bytes = static_cast<size_t>(stat.cbSize.QuadPart);
    const auto* data = static_cast<const uint8_t*>(GlobalLock(global));
    if (data != nullptr) {
      samples.resize(bytes / 2);
      for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<int16_t>(data[2 * k] | (data[2 * k + 1] << 8));
      GlobalUnlock(global);
    }
  }
  return why;
}

}  // namespace

std::optional<SpeechChoice> ParseSpeechChoice(std::string_view text, std::string* error) {
  if (text == "none") return SpeechChoice{Synthesizer::kNone, ""};
  if (text == "sapi") return SpeechChoice{Synthesizer::kSapi, ""};
  *error =
      "unknown synthesizer '" + std::string(text) + "'; the Windows build speaks with " + kNames;
  return std::nullopt;
}

// The song's own choice names a Linux synthesizer; Windows has its own, so
// only the command's (or EXEMUSIC_SPEECH) counts.
void SetSpeechChoice(std::optional<SpeechChoice> option, std::string) {
  const std::lock_guard lock(speech_mutex);
  chosen = option;
}

std::string SpeechUsed() {
  const std::lock_guard lock(speech_mutex);
  return spoken ? "Speech API, the system's voice" : "";
}

void SpeakMarkup(std::string_view markup, std::vector<int16_t>& samples) {
  samples.clear();
  StandardFpMode mode;
  const std::lock_guard lock(speech_mutex);
  if (chosen && chosen->synthesizer == Synthesizer::kNone) return;
  spoken = true;
  if (const std::string why = Speak(markup, samples); !why.empty()) {
    samples.clear();
    report_once(why);
    return;
  }
  constexpr size_t kMaxFrames = size_t{kMaxSpeechSeconds} * kRate;
  if (samples.size() > kMaxFrames) {
    samples.resize(kMaxFrames);
    report_once("a spoken line is cut to " + std::to_string(kMaxSpeechSeconds) +
                " s, the longest a line may be");
  }
}

}  // namespace exm
