// The engine's run-time state and its entry points: node memory, graph
// building and release, start-up from a song, and the render loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/node.h"
#include "engine/sample_bank.h"
#include "engine/song_file.h"

namespace exm {

struct Voice;  // voices/voice.h

constexpr int kChannels = 16;
constexpr int kControllers = 128;
constexpr int kStreamSlots = 65536;

// Everything the render thread shares between node kinds, the sequencer and the
// render loop. One instance; `StartEngine` sets it up afresh.
struct EngineState {
  // Graph image (an engine-owned copy) and its bounds.
  std::vector<uint16_t> graph;
  uint32_t first_constant_word = 0;
  uint32_t first_stereo_word = 0;
  uint32_t end_word = 0;
  // Decoded event image: header, stream blocks, end marker.
  std::vector<uint8_t> events;

  Node** NodeTable = nullptr;
  uint32_t* VoiceStampTable = nullptr;
  int32_t SampleStamp = 0;
  uint32_t VoiceSerialCounter = 0;
  Voice* CurrentVoice = nullptr;

  StereoValue SongBpm;
  int32_t SamplesPerBlock = 0;
  int32_t TotalSamples = 0;

  // Sequencer tables.
  StereoValue ControllerTable[kChannels * kControllers];
  int32_t ControllerNoteLatch[kChannels][16] = {};
  uint32_t NoteOnSerial = 0;
  std::vector<int32_t> StreamNextIndex;
  std::vector<int32_t> StreamNextTime;
  size_t StreamCursor = 0;  // byte offset into `events`

  // Waves loaded at start-up, read by GmSample nodes.
  SampleBank bank = {};

  // Per word index: 1 once the NodeTable entry's node has been released.
  std::vector<uint8_t> entry_released;

  // Render position: the first frame of the next block.
  int64_t block_start = 0;
};

extern EngineState engine;

// ---- Node memory -----------------------------------------------------------

// A zero-filled block of at least `size` bytes, 16-byte aligned.
void* AllocateBlock(size_t size);
// Schedules a block for release at the end of the current render block.
void DeferFree(void* block);
// Releases every scheduled block (the render loop calls it after each block).
void FlushDeferredFrees();
// Number of blocks scheduled and not yet flushed.
size_t DeferredFreeCount();

// ---- Graph -----------------------------------------------------------------

Node* CreateNode(int opcode, int count, uint32_t index, int global);
Node* GetOrCreateNode(uint32_t index, int global);
void ReleaseNode(Node* node);

// ---- Start-up and rendering ------------------------------------------------

// Builds the engine from a validated song: tables, decoded events, constants,
// the global graph from word 0 and the attachments. Returns the bytes read from
// the sample bank file (0 without one).
int32_t StartEngine(const Song& song);
// Returns every block the engine holds; the state is empty afterwards.
void ShutdownEngine();

// Number of frames the render loop produces: whole blocks covering TotalSamples.
int64_t RenderedFrames(int32_t total_samples, int32_t samples_per_block);

// Renders in blocks under the render thread's floating-point mode.
class BlockRenderer {
 public:
  BlockRenderer();  // reads the header, resets the sequencer tables
  bool done() const { return engine.block_start >= engine.TotalSamples; }
  // Renders the next block into `out` (2 floats per frame, SamplesPerBlock frames).
  // `after_frame`, when given, is called after each frame with its number.
  template <typename AfterFrame>
  void render_block(float* out, AfterFrame&& after_frame);
  void render_block(float* out) {
    render_block(out, [](int64_t) {});
  }
};

// The render thread's whole job: renders every block of the song into `output`,
// which must hold RenderedFrames() frames, then publishes RenderFinished.
void RenderThread(float* output);
bool IsRenderFinished();
void ResetRenderFinished();
// Frames the render thread has completed so far (published after each block).
int64_t RenderProgressFrames();

// False while NodeTable[w] is none or its newest node has been released; a
// released node's memory is gone after its block, so callers outside the
// engine must check this before reading an entry.
bool NodeTableEntryLive(uint32_t w);

// Sequencer pass for the block starting at sample b (engine/sequencer.cpp).
void SequencerPass(int64_t b);

// Runs the root tick once and stores the frame.
inline void RenderFrame(float* w) {
  Node* root = engine.NodeTable[0];
  root->tick(root);
  w[0] = static_cast<float>(root->out.left());
  w[1] = static_cast<float>(root->out.right());
  engine.SampleStamp += 1;
}

template <typename AfterFrame>
void BlockRenderer::render_block(float* out, AfterFrame&& after_frame) {
  const int64_t b = engine.block_start;
  SequencerPass(b);
  const int32_t n = engine.SamplesPerBlock;
  engine.block_start = b + n;
  for (int32_t k = 0; k < n; ++k) {
    RenderFrame(out + 2 * k);
    after_frame(b + k);
  }
  FlushDeferredFrees();
}

}  // namespace exm
