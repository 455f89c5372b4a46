// Building the engine from a song: tables, decoded event streams, constant
// nodes, the global graph from word 0, attachments and the sample bank (see
// engine/sample_bank.cpp).
#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "engine/engine.h"
#include "engine/kind.h"
#include "engine/opcode_table.h"
#include "engine/random_state.h"
#include "engine/voice.h"

namespace exm {

void ReleaseAllBlocks(EngineState& e);  // engine/memory.cpp

EngineState::EngineState() : RandomState(random_seed()) {}
EngineState::~EngineState() { ReleaseAllBlocks(*this); }

namespace {
EngineState process_engine;
}  // namespace

const Voice SilentVoice{};

namespace engine_detail {
// Every thread starts bound to the process engine and the silent voice; BindEngine repoints all
// five together.
constinit thread_local EngineState* bound_state = &process_engine;
constinit thread_local int32_t bound_stamp = 0;
constinit thread_local const Voice* bound_voice = &SilentVoice;
constinit thread_local EngineLane* bound_lane = &process_engine.lane;
constinit thread_local const StereoValue* bound_controllers = process_engine.ControllerTable;
}  // namespace engine_detail

EngineState& ProcessEngine() { return process_engine; }

void BindEngine(EngineState* state) {
  // A null state binds the process engine back; stamp, lane and controller table are cached from
  // the same state as bound_state.
  EngineState* const s = state != nullptr ? state : &process_engine;
  engine_detail::bound_state = s;
  engine_detail::bound_stamp = s->SampleStamp();
  engine_detail::bound_lane = &s->lane;
  engine_detail::bound_controllers = s->ControllerTable;
}

// The opcode table is filled first, then ShutdownEngine clears whatever song `state` held, and the
// binding makes the node calls below act on `state`; returns the sample bank's byte count, or 0
// when no bank loader is set.
int32_t StartEngine(EngineState& state, const Song& song) {
  InitOpcodeTable();
  ShutdownEngine(state);
  init_constants();
  EngineBinding bind(state);
  EngineState& e = state;

  // Both tables are indexed by graph word and cover only words below end_word, so patterns and
  // attachments past end_word get no entry.
  e.NodeTable = static_cast<Node**>(AllocateBlock(song.end_word * sizeof(Node*)));
  e.VoiceStampTable = static_cast<uint32_t*>(AllocateBlock(song.end_word * sizeof(uint32_t)));
  e.entry_released.assign(song.end_word, 0);
  set_sample_stamp(1);

  e.graph = song.graph;
  e.first_constant_word = song.first_constant_word;
  e.first_stereo_word = song.first_stereo_word;
  e.end_word = song.end_word;
  e.events = song.events;
  // The coded bytes lie between the 16-byte header and the 4-byte end marker, e.g. a 100-byte
  // image decodes bytes 16..95; only the engine's copy is decoded, song.events stays coded.
  const uint32_t coded = static_cast<uint32_t>(e.events.size() - kEventHeaderBytes - 4);
  DeltaDecode(std::span<uint8_t>(e.events).subspan(kEventHeaderBytes, coded));

  // Mono constants take 2 words and stereo constants 4, e.g. first_constant_word 100,
  // first_stereo_word 104 and end_word 112 create nodes at 100, 102, 104 and 108.
  uint32_t w = e.first_constant_word;
  for (; w < e.first_stereo_word; w += 2) CreateNode(op::kConstant, 1, w, 1);
  for (; w < e.end_word; w += 4) CreateNode(op::kConstant, 2, w, 1);

  GetOrCreateNode(kRootWord, 1);
  // The sequencer writes into the channel roots, the ChannelInstruments and their
  // managers by position; build any that the root does not reach.
  for (int ch = 0; ch < kChannelCount; ++ch) {
    GetOrCreateNode(ChannelRootWord(ch), 1);
    GetOrCreateNode(ChannelInstrumentsWord(e.graph, ch), 1);
  }

  // Skipping the pattern count and 33 words per pattern reaches the attachment count, e.g.
  // end_word 200 with 2 patterns puts it at word 267.
  const uint32_t patterns = e.graph[e.end_word];
  uint32_t record = e.end_word + 1 + kPatternWords * patterns;
  const uint32_t attachments = e.graph[record++];
  for (uint32_t a = 0; a < attachments; ++a) {
    Node* node = GetOrCreateNode(e.graph[record], 1);
    const uint32_t bytes = e.graph[record + 1];
    // The attachment points into e.graph's own storage, so it is valid only until e.graph is
    // cleared or reassigned, as ShutdownEngine does.
    node->attachment = reinterpret_cast<const uint8_t*>(&e.graph[record + 2]);
    // Bytes round up to whole words: 5 bytes take 3.
    record += 2 + (bytes + 1) / 2;
  }

  const SampleSources& sources = GetSampleSources();
  if (sources.choose_speech) sources.choose_speech(song);
  const int32_t bank_bytes = sources.load_bank ? sources.load_bank(song, e.bank) : 0;
  // Conversion ahead runs only when the loaded bank has a converter and the sources ask for it.
  if (e.bank.converter && sources.convert_ahead) ConvertAhead(e.bank, WavesInOrderOfNeed(e));
  return bank_bytes;
}

namespace {
SampleSources sample_sources;
}  // namespace

void SetSampleSources(SampleSources sources) { sample_sources = std::move(sources); }
const SampleSources& GetSampleSources() { return sample_sources; }

void speak(std::string_view text, std::vector<int16_t>& samples) {
  // Renders on other threads may speak at the same time; the synthesizer is
  // one per process.
  static std::mutex one_at_a_time;
  // Without a speak source, `samples` is left as it was.
  if (const auto& speak = GetSampleSources().speak) {
    const std::lock_guard lock(one_at_a_time);
    speak(text, samples);
  }
}

void ShutdownEngine(EngineState& state) {
  EngineBinding bind(state);
  EngineState& e = state;
  ClearBank(e.bank);
  ReleaseAllBlocks(e);
  e.graph.clear();
  e.events.clear();
  e.entry_released.clear();
  // The blocks behind these tables were just released, so the pointers are dropped rather than
  // left dangling.
  e.NodeTable = nullptr;
  e.VoiceStampTable = nullptr;
  set_sample_stamp(0);
  e.lane.VoiceSerialCounter = 0;
  e.lane.NoteOnSerial = 0;
  e.lane.voice_frames_by_period = 0;
  e.lane.voice_frames_by_frame = 0;
  e.lane.voice_frames_split = 0;
  e.lane.graph_periods_stepped = 0;
  e.lane.graph_periods_framed = 0;
  set_current_voice(&SilentVoice);
  e.SongBpm = StereoValue();
  e.SamplesPerBlock = 0;
  e.TotalSamples = 0;
  for (StereoValue& v : e.ControllerTable) v = StereoValue();
  std::memset(e.ControllerNoteLatch, 0, sizeof e.ControllerNoteLatch);
  e.StreamCursor = 0;
  e.block_start = 0;
}

}  // namespace exm
