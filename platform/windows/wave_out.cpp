// WinMM wave output of one whole buffer: waveOutOpen on WAVE_MAPPER, one
// header prepared for the buffer, one waveOutWrite, and the position read with
// waveOutGetPosition in samples (frames). The render fills the buffer in place
// while the device plays it.
#include "platform/windows/wave_out.h"

#include <windows.h>
// The headers below need windows.h first.
#include <mmreg.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/windows/text.h"

namespace exm {
namespace {

constexpr int kChannels = 2;
constexpr int kRate = 44100;
constexpr uint64_t kStallMs = 3000;

// The device's reason for `result` of the call `step`.
std::string WaveOutReason(MMRESULT result, const char* step = "waveOutWrite") {
  wchar_t text[MAXERRORLENGTH] = {};
  if (waveOutGetErrorTextW(result, text, MAXERRORLENGTH) != MMSYSERR_NOERROR || text[0] == 0)
    return std::string(step) + " error " + std::to_string(result);
  std::string reason = Narrow(text);
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  return std::string(step) + ": " + reason;
}

class WaveOut : public WholeBufferOutput {
 public:
  explicit WaveOut(HWAVEOUT device) : device_(device) {}

  ~WaveOut() override {
    waveOutReset(device_);
    if (prepared_) waveOutUnprepareHeader(device_, &header_, sizeof header_);
    waveOutClose(device_);
  }

  bool play(std::span<const float> frames, std::string* error) override {
    frame_count_ = static_cast<int64_t>(frames.size() / kChannels);
    if (frame_count_ == 0) return true;
    // One header holds at most 4 GiB: 3.38 hours of float stereo.
    if (frames.size_bytes() > std::numeric_limits<DWORD>::max()) {
      *error = "the song is too long for one wave-output buffer";
      return false;
    }
    header_.lpData = const_cast<LPSTR>(reinterpret_cast<const char*>(frames.data()));
    header_.dwBufferLength = static_cast<DWORD>(frames.size_bytes());
    MMRESULT result = waveOutPrepareHeader(device_, &header_, sizeof header_);
    prepared_ = result == MMSYSERR_NOERROR;
    if (prepared_) result = waveOutWrite(device_, &header_, sizeof header_);
    if (result != MMSYSERR_NOERROR) {
      *error = WaveOutReason(result);
      return false;
    }
    playing_ = true;
    return true;
  }

  int64_t position() const override {
    if (!playing_) return 0;
    // Done: the device has given the buffer back.
    if ((header_.dwFlags & WHDR_DONE) != 0) return frame_count_;
    MMTIME time = {};
    time.wType = TIME_SAMPLES;
    if (waveOutGetPosition(device_, &time, sizeof time) != MMSYSERR_NOERROR) return 0;
    int64_t frames = 0;
    if (time.wType == TIME_SAMPLES) {
      frames = time.u.sample;
    } else if (time.wType == TIME_BYTES) {
      frames = time.u.cb / (kChannels * sizeof(float));
    } else if (time.wType == TIME_MS) {
      frames = int64_t{time.u.ms} * kRate / 1000;
    }
    frames = std::clamp<int64_t>(frames, 0, frame_count_);
    // A device that has stopped short of the end (wine's on an ALSA null
    // device may keep its last frames) would hold the player forever: a
    // position that has not moved for kStallMs counts as the end. A device
    // that plays always moves, over silence too.
    const uint64_t now = GetTickCount64();
    if (frames != last_frames_) {
      last_frames_ = frames;
      last_change_ms_ = now;
    } else if (frames > 0 && now - last_change_ms_ > kStallMs) {
      return frame_count_;
    }
    return frames;
  }

 private:
  HWAVEOUT device_;
  int64_t frame_count_ = 0;
  WAVEHDR header_ = {};
  bool prepared_ = false;
  bool playing_ = false;
  mutable int64_t last_frames_ = -1;
  mutable uint64_t last_change_ms_ = 0;
};

}  // namespace

std::unique_ptr<WholeBufferOutput> OpenWaveOut(std::string* error) {
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  format.nChannels = kChannels;
  format.nSamplesPerSec = kRate;
  format.wBitsPerSample = 32;
  format.nBlockAlign = kChannels * sizeof(float);
  format.nAvgBytesPerSec = kRate * format.nBlockAlign;
  HWAVEOUT device = nullptr;
  const MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
  if (result != MMSYSERR_NOERROR) {
    *error = WaveOutReason(result, "waveOutOpen");
    return nullptr;
  }
  return std::make_unique<WaveOut>(device);
}

}  // namespace exm
