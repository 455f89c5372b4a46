// Building the engine from a song: tables, decoded event streams, constant
// nodes, the global graph from word 0, attachments and the sample bank.
#include <cstring>

#include "engine/engine.h"
#include "engine/opcode_table.h"
#include "sources/math_kernels.h"
#include "voices/voice.h"

namespace exm {

EngineState engine;

void ReleaseAllBlocks();  // engine/memory.cpp

int32_t StartEngine(const Song& song) {
  InitOpcodeTable();
  ShutdownEngine();
  init_constants();

  engine.NodeTable = static_cast<Node**>(AllocateBlock(song.end_word * sizeof(Node*)));
  engine.VoiceStampTable = static_cast<uint32_t*>(AllocateBlock(song.end_word * sizeof(uint32_t)));
  engine.entry_released.assign(song.end_word, 0);
  engine.SampleStamp = 1;

  engine.graph = song.graph;
  engine.first_constant_word = song.first_constant_word;
  engine.first_stereo_word = song.first_stereo_word;
  engine.end_word = song.end_word;
  engine.events = song.events;
  const uint32_t coded = static_cast<uint32_t>(engine.events.size() - kEventHeaderBytes - 4);
  DeltaDecode(std::span<uint8_t>(engine.events).subspan(kEventHeaderBytes, coded));

  uint32_t w = engine.first_constant_word;
  for (; w < engine.first_stereo_word; w += 2) CreateNode(op::kConstant, 1, w, 1);
  for (; w < engine.end_word; w += 4) CreateNode(op::kConstant, 2, w, 1);

  GetOrCreateNode(kRootWord, 1);
  // The sequencer writes into the channel roots, the ChannelInstruments and their
  // managers by position; build any that the root does not reach.
  for (int ch = 0; ch < kChannelCount; ++ch) {
    GetOrCreateNode(ChannelRootWord(ch), 1);
    GetOrCreateNode(ChannelInstrumentsWord(engine.graph, ch), 1);
  }

  const uint32_t patterns = engine.graph[engine.end_word];
  uint32_t record = engine.end_word + 1 + kPatternWords * patterns;
  const uint32_t attachments = engine.graph[record++];
  for (uint32_t a = 0; a < attachments; ++a) {
    Node* node = GetOrCreateNode(engine.graph[record], 1);
    const uint32_t bytes = engine.graph[record + 1];
    node->attachment = reinterpret_cast<const uint8_t*>(&engine.graph[record + 2]);
    record += 2 + (bytes + 1) / 2;
  }

  const SampleSources& sources = GetSampleSources();
  return sources.load_bank ? sources.load_bank(song, engine.bank) : 0;
}

namespace {
SampleSources sample_sources;
}  // namespace

void SetSampleSources(SampleSources sources) { sample_sources = std::move(sources); }
const SampleSources& GetSampleSources() { return sample_sources; }

StereoValue* AllocateWave(SampleBank& bank, int k, uint32_t frames) {
  auto* data = frames == 0 ? nullptr
                           : static_cast<StereoValue*>(AllocateBlock(frames * sizeof(StereoValue)));
  bank.wave_length[k] = frames;
  bank.wave_data[k] = data;
  return data;
}

void ShutdownEngine() {
  ReleaseAllBlocks();
  engine.graph.clear();
  engine.events.clear();
  engine.entry_released.clear();
  engine.NodeTable = nullptr;
  engine.VoiceStampTable = nullptr;
  engine.SampleStamp = 0;
  engine.VoiceSerialCounter = 0;
  engine.CurrentVoice = &SilentVoice;
  engine.SongBpm = StereoValue();
  engine.SamplesPerBlock = 0;
  engine.TotalSamples = 0;
  for (StereoValue& v : engine.ControllerTable) v = StereoValue();
  std::memset(engine.ControllerNoteLatch, 0, sizeof engine.ControllerNoteLatch);
  engine.NoteOnSerial = 0;
  engine.StreamCursor = 0;
  engine.block_start = 0;
  engine.bank = SampleBank{};
}

}  // namespace exm
