// The bank of waves: which waves a song names, waves filled at start-up, and
// waves converted on first need, by a thread converting ahead in the order the
// song plays them or by the render thread that reaches one first.
#include "engine/sample_bank.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <thread>

#include "engine/aligned.h"
#include "engine/atomic_wait.h"
#include "engine/bytes.h"
#include "engine/engine.h"
#include "engine/kind.h"
#include "engine/opcode_table.h"

namespace exm {

// The deferred waves of a bank: how to convert each, the frames converted
// (owned here, outside the node memory, as any thread may allocate them), and
// the thread converting ahead. That thread shares the converter: when the bank
// ends it is not waited for (the first resampling of a rate can take
// milliseconds, as long as a short render); it finishes the wave in hand
// without the bank and ends.
class WaveConverter {
 public:
  WaveConverter(SampleBank& bank, std::vector<DeferredWave> waves, WaveFailure failed)
      : waves_(std::move(waves)), failed_(std::move(failed)), bank_(&bank) {
    position_.fill(-1);
    for (size_t p = 0; p < waves_.size(); ++p) position_[waves_[p].index] = static_cast<int>(p);
    frames_.resize(waves_.size(), nullptr);
  }
  ~WaveConverter() {
    for (StereoValue* f : frames_) std::free(f);
  }
  WaveConverter(const WaveConverter&) = delete;
  WaveConverter& operator=(const WaveConverter&) = delete;

  // Converts wave k unless another thread has claimed it; false then. Only
  // while the bank lasts.
  bool try_convert(int k) {
    if (!claim(k)) return false;
    publish(k, convert(k));
    return true;
  }

  // Starts the thread converting ahead: the waves in `order` first, then the
  // others in the loader's order. `self` is this converter.
  void start_ahead(std::shared_ptr<WaveConverter> self, const std::vector<int>& order) {
    if (ahead_.joinable() || waves_.empty()) return;
    std::vector<int> all;
    std::vector<uint8_t> listed(kMaxWaves, 0);
    for (int k : order) {
      if (k >= 0 && k < kMaxWaves && position_[k] >= 0 && listed[k] == 0) {
        all.push_back(k);
        listed[k] = 1;
      }
    }
    for (const DeferredWave& w : waves_) {
      if (listed[w.index] == 0) all.push_back(w.index);
    }
    ahead_ = std::thread([self = std::move(self), all = std::move(all)] {
      for (int k : all) {
        {
          const std::lock_guard lock(self->mutex_);
          if (self->bank_ == nullptr) return;
        }
        if (self->claim(k)) self->publish(k, self->convert(k));
      }
    });
  }

  // The bank ends: nothing is written to it any more, and the thread
  // converting ahead ends after the wave in hand, unwaited.
  void abandon() {
    {
      const std::lock_guard lock(mutex_);
      bank_ = nullptr;
    }
    if (ahead_.joinable()) ahead_.detach();
  }

 private:
  struct Converted {
    StereoValue* data = nullptr;  // from AllocateAligned16
    uint32_t length = 0;
  };

  bool claim(int k) {
    uint8_t expected = SampleBank::kWavePending;
    const std::lock_guard lock(mutex_);
    return bank_ != nullptr &&
           bank_->wave_state[k].compare_exchange_strong(expected, SampleBank::kWaveConverting,
                                                        std::memory_order_acq_rel);
  }

  // Wave k's frames, or none (a failure is reported while the bank lasts).
  Converted convert(int k) {
    std::vector<double> frames;
    std::string error;
    try {
      frames = waves_[position_[k]].convert(&error);
      if (frames.size() > std::numeric_limits<uint32_t>::max()) {
        frames.clear();
        error = "the wave is too long";
      }
    } catch (const std::exception& e) {
      frames.clear();
      error = e.what();
    }
    Converted out;
    if (!frames.empty()) {
      out.data = static_cast<StereoValue*>(AllocateAligned16(frames.size() * sizeof(StereoValue)));
      if (out.data == nullptr) {
        error = "out of memory";
      } else {
        for (size_t m = 0; m < frames.size(); ++m) out.data[m] = StereoValue::both(frames[m]);
        out.length = static_cast<uint32_t>(frames.size());
      }
    }
    if (out.data == nullptr && !error.empty()) {
      const std::lock_guard lock(mutex_);
      if (bank_ != nullptr && failed_) failed_(k, error);
    }
    return out;
  }

  // Makes wave k ready with `wave` (an empty wave when it has no frames).
  void publish(int k, Converted wave) {
    const std::lock_guard lock(mutex_);
    if (bank_ == nullptr) {
      std::free(wave.data);
      return;
    }
    frames_[position_[k]] = wave.data;
    bank_->wave_length[k] = wave.length;
    bank_->wave_data[k] = wave.data;
    bank_->wave_state[k].store(SampleBank::kWaveReady, std::memory_order_release);
    WakeAll(bank_->wave_state[k]);
  }

  const std::vector<DeferredWave> waves_;
  const WaveFailure failed_;
  std::array<int, kMaxWaves> position_;
  std::mutex mutex_;
  SampleBank* bank_;                  // null once the bank has ended
  std::vector<StereoValue*> frames_;  // by position in waves_
  std::thread ahead_;
};

SampleBank::SampleBank() = default;
SampleBank::~SampleBank() {
  if (converter) converter->abandon();
}

void ClearBank(SampleBank& bank) {
  if (bank.converter) bank.converter->abandon();
  bank.converter.reset();
  for (int k = 0; k < kMaxWaves; ++k) {
    bank.wave_length[k] = 0;
    bank.wave_data[k] = nullptr;
    bank.wave_state[k].store(SampleBank::kWaveReady, std::memory_order_relaxed);
  }
}

StereoValue* AllocateWave(SampleBank& bank, int k, uint32_t frames) {
  auto* data = frames == 0 ? nullptr
                           : static_cast<StereoValue*>(AllocateBlock(frames * sizeof(StereoValue)));
  bank.wave_length[k] = frames;
  bank.wave_data[k] = data;
  return data;
}

void FillWave(SampleBank& bank, int k, std::span<const double> frames) {
  StereoValue* data = AllocateWave(bank, k, static_cast<uint32_t>(frames.size()));
  for (size_t m = 0; m < frames.size(); ++m) data[m] = StereoValue::both(frames[m]);
}

void DeferWaves(SampleBank& bank, std::vector<DeferredWave> waves, WaveFailure failed) {
  std::erase_if(waves, [](const DeferredWave& w) { return w.index < 0 || w.index >= kMaxWaves; });
  for (const DeferredWave& w : waves) {
    bank.wave_state[w.index].store(SampleBank::kWavePending, std::memory_order_relaxed);
  }
  bank.converter = std::make_shared<WaveConverter>(bank, std::move(waves), std::move(failed));
}

void ConvertAhead(SampleBank& bank, const std::vector<int>& order) {
  if (bank.converter) bank.converter->start_ahead(bank.converter, order);
}

void AwaitWave(SampleBank& bank, int k) {
  if (bank.ready(k)) return;
  if (bank.converter->try_convert(k)) return;
  for (uint8_t state = bank.wave_state[k].load(std::memory_order_acquire);
       state != SampleBank::kWaveReady;
       state = bank.wave_state[k].load(std::memory_order_acquire)) {
    WaitWhileEqual(bank.wave_state[k], state, std::memory_order_acquire);
  }
}

namespace {

// The waves named by the GmSample nodes reachable from `starts` in the graph
// image, not entering nodes of opcode `stop_at` (-1: none).
WaveSet WavesReached(std::span<const uint16_t> graph, uint32_t first_constant_word,
                     std::vector<uint32_t> pending, int stop_at = -1) {
  WaveSet waves;
  const uint32_t nodes_end = std::min<uint32_t>(first_constant_word, graph.size());
  std::vector<uint8_t> seen(nodes_end, 0);
  while (!pending.empty()) {
    const uint32_t index = pending.back();
    pending.pop_back();
    if (index >= nodes_end || seen[index] != 0) continue;
    seen[index] = 1;
    const NodeWord word{graph[index]};
    if (word.opcode() == stop_at) continue;
    const uint32_t params = index + 1 + static_cast<uint32_t>(word.input_count());
    if (params > graph.size()) continue;
    const KindDesc* desc = OpcodeTable[word.opcode()].desc;
    if (desc != nullptr && desc->plays_wave != nullptr && params < graph.size()) {
      const int wave = desc->plays_wave(graph.subspan(params));
      if (wave >= 0 && wave < kMaxWaves) waves.set(wave);
    }
    for (uint32_t k = index + 1; k < params; ++k) pending.push_back(graph[k]);
  }
  return waves;
}

}  // namespace

WaveSet WavesNamedBy(const Song& song) {
  InitOpcodeTable();
  std::vector<uint32_t> starts = {kRootWord};
  for (int ch = 0; ch < kChannelCount; ++ch) {
    starts.push_back(ChannelRootWord(ch));
    starts.push_back(ChannelInstrumentsWord(song.graph, ch));
  }
  return WavesReached(song.graph, song.first_constant_word, std::move(starts));
}

std::vector<int> WavesInOrderOfNeed(EngineState& state) {
  EngineBinding bind(state);  // for ListStreams
  const EngineState& e = state;
  const std::span<const uint16_t> graph = e.graph;
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  std::vector<int64_t> first_need(kMaxWaves, kNever);
  const auto need = [&](const WaveSet& waves, int64_t at) {
    for (int k = 0; k < kMaxWaves; ++k) {
      if (waves.test(k)) first_need[k] = std::min(first_need[k], at);
    }
  };

  // The global graph plays from the first frame.
  std::vector<uint32_t> starts = {kRootWord};
  for (int ch = 0; ch < kChannelCount; ++ch) starts.push_back(ChannelRootWord(ch));
  need(WavesReached(graph, e.first_constant_word, starts, op::kChannelInstruments), -1);

  // A voice manager's waves from the first note the sequencer gives it (as
  // DispatchNote picks the manager), in blocks.
  std::vector<std::pair<const Node*, int64_t>> first_note;
  for (const StreamRef& stream : ListStreams()) {
    const StreamHeader header{read_le32(e.events.data() + stream.offset)};
    const bool notes = header.type() == kStreamNoteOn;
    if (!notes && !(header.type() == kStreamController && header.controller() >= 112)) continue;
    const Node* instruments = e.NodeTable[ChannelInstrumentsWord(graph, header.channel())];
    if (instruments == nullptr) continue;
    const uint32_t n = header.count();
    const uint8_t* arrays = e.events.data() + stream.offset + 4;
    std::vector<const Node*> seen;
    for (uint32_t i = 0; i < n; ++i) {
      const int value = arrays[3 * n + i];
      if (!notes && value == 0) continue;
      const int key = notes ? value : header.controller() - 52;
      const Node* manager = nullptr;
      for (int k = instruments->input_count - 1; k >= 0 && manager == nullptr; --k) {
        if (instruments->inputs[k] != nullptr && TakesKey(instruments->inputs[k], key))
          manager = instruments->inputs[k];
      }
      if (manager == nullptr || std::find(seen.begin(), seen.end(), manager) != seen.end())
        continue;
      seen.push_back(manager);  // a stream's events come in time order
      const int64_t block = arrays[2 * n + i] * 65536 + arrays[n + i] * 256 + arrays[i];
      first_note.emplace_back(manager, block);
    }
  }
  for (const auto& [manager, block] : first_note) {
    need(WavesReached(graph, e.first_constant_word, {static_cast<uint32_t>(manager->index)}),
         block);
  }

  std::vector<int> order;
  for (int k = 0; k < kMaxWaves; ++k) {
    if (first_need[k] != kNever) order.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return first_need[a] < first_need[b]; });
  return order;
}

}  // namespace exm
