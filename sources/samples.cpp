// Sampled sources. GmSample publishes one wave of the bank (converted on first need);
// Speech has its attachment text spoken once, at its first tick; SamplePlayer
// plays a provider's sample with linear interpolation, forwards or backwards,
// one-shot or looping with a crossfade at the loop seam.
#include "sources/samples.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dsp/math_kernels.h"

namespace exm {
namespace {

const StereoValue kZero = StereoValue();
const StereoValue kOne = StereoValue::both(1.0);
const StereoValue kMinusOne = StereoValue::both(-1.0);
const StereoValue kHalf = StereoValue::both(0.5);

void GmSampleCompute(Node* node) {
  auto& f = node->fields<SampleProviderFields>();
  const uint32_t wave = gm_sample_params::kWave.get(node->param16());
  const SampleBank& bank = sample_bank();
  const bool known = wave < kMaxWaves;  // the loader rejects others
  // A wave converted on first need is ready after its first use.
  if (known && !bank.ready(static_cast<int>(wave))) await_wave(static_cast<int>(wave));
  f.sample_length = StereoValue::both(known ? static_cast<double>(bank.wave_length[wave]) : 0.0);
  f.sample_data = known ? bank.wave_data[wave] : nullptr;
}

// The fields are the same on every frame: once for the period.
void GmSamplePeriod(Node* node, const PeriodIo& io) {
  GmSampleCompute(node);
  for (int k = 0; k < kPeriodFrames; ++k) io.out[k] = node->out;
  if (io.aux != nullptr) {
    for (int k = 0; k < kPeriodFrames; ++k) io.aux[k] = node->aux;
  }
}

// Speaks once: `aux` marks the text as spoken, `state` owns the frames.
void SpeechTick(Node* node) {
  if (already_ticked(node)) return;
  if (!all_bits_zero(node->aux)) return;
  node->aux = kOne;
  std::vector<int16_t> samples;
  speak(attachment_text(node), samples);
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(samples.size(), UINT32_MAX / 16));
  StereoValue* frames =
      n == 0 ? nullptr
             : static_cast<StereoValue*>(TryAllocateBlock(size_t{n} * sizeof(StereoValue)));
  if (frames == nullptr && n != 0) {
    std::fprintf(stderr,
                 "exemusic: not enough memory for a spoken line of %u frames; it stays "
                 "silent\n",
                 n);
    n = 0;
  }
  const StereoValue scale = k::k32768;
  for (uint32_t m = 0; m < n; ++m) {
    frames[m] = StereoValue::both(static_cast<double>(samples[m])) / scale;
  }
  node->state = frames;
  auto& f = node->fields<SampleProviderFields>();
  f.sample_length = StereoValue::both(static_cast<double>(n));
  f.sample_data = frames;
}

struct SamplePlayerFields {
  StereoValue position;  // frames, relative to start_offset
  StereoValue loop_start;
  StereoValue loop_end;
  StereoValue crossfade_length;
  StereoValue in_loop;  // per lane: set once the lane has been inside the loop
  StereoValue start_offset;
  StereoValue unused[3];
  StereoValue rate;  // frames per sample
  StereoValue sample_length;
  const StereoValue* sample_data;
};
static_assert(EXM_SLOT_OF(SamplePlayerFields, position) == 4);
static_assert(EXM_SLOT_OF(SamplePlayerFields, in_loop) == 8);
static_assert(EXM_SLOT_OF(SamplePlayerFields, start_offset) == 9);
static_assert(EXM_SLOT_OF(SamplePlayerFields, rate) == 13);
static_assert(EXM_SLOT_OF(SamplePlayerFields, sample_length) == 14);
static_assert(EXM_SLOT_OF(SamplePlayerFields, sample_data) == 15);

// Frame index per lane. The tick keeps positions in range; anything else (a
// NaN from the inputs) reads frame 0 rather than outside the sample.
int frame_index(__m128i indices, int lane, uint32_t length) {
  const auto i =
      static_cast<uint32_t>(lane == 0 ? _mm_cvtsi128_si32(indices) : _mm_extract_epi32(indices, 1));
  return i < length ? static_cast<int>(i) : 0;
}

// A frame of the player. The provider's fields are read on ControlTicks only.
template <class In>
StereoValue SamplePlayerFrame(Node* node, In in) {
  auto& f = node->fields<SamplePlayerFields>();
  if (in.control_tick()) {
    const auto& provider = node->inputs[0]->fields<SampleProviderFields>();
    f.sample_length = provider.sample_length;
    f.sample_data = provider.sample_data;
    const StereoValue length = f.sample_length;
    const StereoValue last = length - kOne;
    f.start_offset = max_pd(kZero, min_pd(last, in[1] * length));
    const StereoValue a = max_pd(kZero, min_pd(last, in[4] * length));
    const StereoValue b = max_pd(kZero, min_pd(last, in[5] * length));
    f.loop_start = min_pd(a, b);
    f.loop_end = max_pd(a, b);
    const StereoValue x = max_pd(kZero, min_pd(kOne, in[6]));
    f.crossfade_length = max_pd(x * ((f.loop_end - f.loop_start) * kHalf), kOne);
    f.rate = fast_exp2((in[2] * k::k128) * k::kSemitoneFactor);
  }
  const StereoValue forward = cmplt(in[3], kHalf);
  const StereoValue dir = select(forward, kOne, kMinusOne);
  const StereoValue step = f.rate * dir;

  StereoValue position = f.position + f.start_offset;
  StereoValue v = read_interpolated(node, position);
  const bool looping = sample_player_params::kLoop.get(node->param16()) != 0;
  if (looping) {
    f.in_loop =
        or_pd(f.in_loop, and_pd(cmple(f.loop_start, position), cmple(position, f.loop_end)));
  }
  if (looping && any_lane(f.in_loop)) {
    const StereoValue c = max_pd(f.loop_start, min_pd(f.loop_end, position));
    const StereoValue boundary = select(forward, f.loop_end, f.loop_start);
    const StereoValue restart = select(forward, f.loop_start, f.loop_end);
    const StereoValue jump = restart + dir * f.crossfade_length;
    const StereoValue dist = boundary - c;
    position = c;
    // As far short of the jump target as the position is short of the boundary.
    const StereoValue v_back = read_interpolated(node, jump - dist);
    const StereoValue g = min_pd(abs_pd(dist), f.crossfade_length) / f.crossfade_length;
    v = select(f.in_loop, g * (v - v_back) + v_back, v);
    position = position + step;
    const StereoValue d = boundary - position;
    const StereoValue passed = and_pd(f.in_loop, cmplt(d * dir, kZero));
    position = select(passed, jump - d, position);
  } else {
    position = position + step;
  }
  const StereoValue length = f.sample_length;
  position = max_pd(kMinusOne, min_pd(length, position));
  const StereoValue outside = or_pd(cmple(length, position), cmplt(position, kZero));
  f.position = position - f.start_offset;
  return andnot_pd(outside, v);
}

}  // namespace

StereoValue read_interpolated(Node* node, StereoValue p) {
  const auto& f = node->fields<SamplePlayerFields>();
  const StereoValue length = f.sample_length;
  const auto frames = static_cast<uint32_t>(length.left());
  if (frames == 0 || f.sample_data == nullptr) return kZero;
  p = select(cmplt(p, kZero), p + length, p);
  p = select(cmple(length, p), p - length, p);
  StereoValue q = p + kOne;
  q = andnot_pd(cmple(length, q), q);  // the frame after the last is the first
  const StereoValue whole = floor_pd(p);
  const __m128i i0 = _mm_cvttpd_epi32(whole);
  const __m128i i1 = _mm_cvttpd_epi32(q);
  const StereoValue* data = f.sample_data;
  const StereoValue a =
      _mm_blend_pd(data[frame_index(i0, 0, frames)], data[frame_index(i0, 1, frames)], 0b10);
  const StereoValue b =
      _mm_blend_pd(data[frame_index(i1, 0, frames)], data[frame_index(i1, 1, frames)], 0b10);
  return (b - a) * (p - whole) + a;
}

std::string ValidateGmSample(const NodeImage& node) {
  const uint16_t wave = node.params[0];
  if (wave >= kMaxWaves)
    return fmt::format("wave index {} lies beyond the bank's {} waves", wave, kMaxWaves);
  return {};
}

std::string ValidateSamplePlayer(const NodeImage& node) {
  const uint32_t in = node.inputs[0];
  const bool provider =
      node.graph.is_node_start(in) && (NodeWord{node.graph.word(in)}.opcode() == op::kGmSample ||
                                       NodeWord{node.graph.word(in)}.opcode() == op::kSpeech);
  if (!provider)
    return fmt::format("input 0 (word {}) must be a GmSample or Speech node, the sample it plays",
                       in);
  return {};
}

std::span<const KindEntry> SampleKinds() {
  static constexpr KindEntry kKinds[] = {
      Pulling<GmSampleCompute, 0>(&kGmSampleKind, nullptr, GmSamplePeriod),
      {&kSpeechKind, SpeechTick},
      [] {
        KindEntry entry = Pulling<FrameCompute<SamplePlayerFrame>, 7>(
            &kSamplePlayerKind, nullptr, FramePeriod<SamplePlayerFrame>);
        entry.period_reads_fields_once = true;
        return entry;
      }(),
  };
  return kKinds;
}

}  // namespace exm
