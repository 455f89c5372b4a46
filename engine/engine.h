// The engine's run-time state and its entry points: node memory, graph
// building and release, start-up from a song, and the render loop.
#pragma once

#include <emmintrin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/node.h"
#include "engine/sample_bank.h"
#include "engine/song_file.h"

namespace exm {

struct Voice;  // voices/voice.h

constexpr int kChannels = 16;
constexpr int kControllers = 128;
constexpr int kStreamSlots = 65536;

struct EngineState;
inline void set_sample_stamp(int32_t stamp);

// A link of the list of live node memory blocks (engine/memory.cpp).
struct BlockLink {
  BlockLink* prev;
  BlockLink* next;
};

// What the ticks of one render thread change besides their nodes: the counters
// that order voice starts and note-ons, and the node memory it holds. A render
// on one thread has one lane, its engine's own; a parallel render gives each of
// its threads a lane, so that threads never write the same counter or list.
struct EngineLane {
  EngineLane() = default;
  EngineLane(const EngineLane&) = delete;
  EngineLane& operator=(const EngineLane&) = delete;

  uint32_t VoiceSerialCounter = 0;
  uint32_t NoteOnSerial = 0;
  // Node memory: every live block, and those released at the end of the block.
  BlockLink live_blocks = {&live_blocks, &live_blocks};
  std::vector<BlockLink*> deferred_frees;
};

// Everything one render shares between node kinds, the sequencer and the
// render loop, and the memory it holds. `StartEngine` sets it up afresh; the
// destructor returns every block. Node kinds reach it through the accessors in
// engine/kind.h, which read the engine bound to the calling thread.
struct EngineState {
  EngineState();
  ~EngineState();
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  // Graph image (an engine-owned copy) and its bounds.
  std::vector<uint16_t> graph;
  uint32_t first_constant_word = 0;
  uint32_t first_stereo_word = 0;
  uint32_t end_word = 0;
  // Decoded event image: header, stream blocks, end marker.
  std::vector<uint8_t> events;

  Node** NodeTable = nullptr;
  uint32_t* VoiceStampTable = nullptr;

  StereoValue SongBpm;
  int32_t SamplesPerBlock = 0;
  int32_t TotalSamples = 0;

  // The shared noise sequence: one signed 32-bit integer per lane, in the low
  // halves (sources/math_kernels.h).
  __m128i RandomState;

  // Sequencer tables.
  StereoValue ControllerTable[kChannels * kControllers];
  int32_t ControllerNoteLatch[kChannels][16] = {};
  std::vector<int32_t> StreamNextIndex;
  std::vector<int32_t> StreamNextTime;
  size_t StreamCursor = 0;  // byte offset into `events`

  // Waves loaded at start-up or on first need, read by GmSample nodes.
  SampleBank bank;

  // Per word index: 1 once the NodeTable entry's node has been released.
  std::vector<uint8_t> entry_released;

  // Render position: the first frame of the next block.
  int64_t block_start = 0;

  // The voice and note-on counters and the node memory of a render on one
  // thread (and of the master section of a parallel one).
  EngineLane lane;

  // Published by the render thread for the threads that watch it.
  std::atomic<uint8_t> render_finished{0};
  std::atomic<int64_t> render_progress{0};  // frames completed

  // The render position: increases by one after every output frame. Ticks read
  // it through sample_stamp(); set_sample_stamp() writes it.
  int32_t SampleStamp() const { return sample_stamp_; }

 private:
  friend void set_sample_stamp(int32_t stamp);
  int32_t sample_stamp_ = 0;
};

// ---- The engine of the calling thread ---------------------------------------
// Every engine function and node kind works on the engine bound to the calling
// thread: the process's own engine until a binding names another. Renders that
// run at the same time each bind an engine of their own on their thread.

// What per-voice kinds read when no voice is being evaluated: all zeros, never
// written, shared by every engine (voices/voice.h).
extern const Voice SilentVoice;

namespace engine_detail {
// The calling thread's engine, a copy of its SampleStamp (the one value every
// tick reads) and the voice the thread is evaluating (CurrentVoice), each in
// thread-local storage where a tick reaches it with one instruction. The
// engine code is linked into each program statically, so the fastest TLS
// model holds.
extern constinit thread_local EngineState* bound_state [[gnu::tls_model("local-exec")]];
extern constinit thread_local int32_t bound_stamp [[gnu::tls_model("local-exec")]];
extern constinit thread_local const Voice* bound_voice [[gnu::tls_model("local-exec")]];
// The lane the thread's ticks count and allocate in, and the controller table
// its Controller nodes read (the engine's, or a parallel render's copy).
extern constinit thread_local EngineLane* bound_lane [[gnu::tls_model("local-exec")]];
extern constinit thread_local const StereoValue* bound_controllers [[gnu::tls_model("local-exec")]];
}  // namespace engine_detail

inline EngineState& engine() { return *engine_detail::bound_state; }

// The bound engine's render position.
inline int32_t sample_stamp() { return engine_detail::bound_stamp; }
inline void set_sample_stamp(int32_t stamp) {
  engine_detail::bound_state->sample_stamp_ = stamp;
  engine_detail::bound_stamp = stamp;
}
// The calling thread's lane.
inline EngineLane& engine_lane() { return *engine_detail::bound_lane; }

// The engine every thread starts with.
EngineState& ProcessEngine();

// Binds `state` to the calling thread for the binding's scope; the engine bound
// before is bound again at its end, so bindings nest.
class EngineBinding {
 public:
  explicit EngineBinding(EngineState& state) : previous_(engine_detail::bound_state) {
    Bind(state);
  }
  ~EngineBinding() { Bind(*previous_); }
  EngineBinding(const EngineBinding&) = delete;
  EngineBinding& operator=(const EngineBinding&) = delete;

 private:
  static void Bind(EngineState& state) {
    engine_detail::bound_state = &state;
    engine_detail::bound_stamp = state.SampleStamp();
    engine_detail::bound_lane = &state.lane;
    engine_detail::bound_controllers = state.ControllerTable;
  }
  EngineState* previous_;
};

// Binds `state` to the calling thread until the next call (the process's engine
// for null). For owners whose lifetimes do not nest, such as test fixtures.
void BindEngine(EngineState* state);

// ---- Node memory -----------------------------------------------------------

// A zero-filled block of at least `size` bytes, 16-byte aligned.
void* AllocateBlock(size_t size);
// As AllocateBlock, or null when the memory cannot be had (AllocateBlock ends
// the program): for blocks whose size a song's text decides.
void* TryAllocateBlock(size_t size);
// Schedules a block for release at the end of the current render block.
void DeferFree(void* block);
// Releases every scheduled block (the render loop calls it after each block).
void FlushDeferredFrees();
// Number of blocks scheduled and not yet flushed.
size_t DeferredFreeCount();
// Number of blocks the engine holds, scheduled ones included.
size_t LiveBlockCount();
// Moves every block of `from`, live or scheduled, into `into`.
void MergeLane(EngineLane& from, EngineLane& into);

// ---- Graph -----------------------------------------------------------------

Node* CreateNode(int opcode, int count, uint32_t index, int global);
Node* GetOrCreateNode(uint32_t index, int global);
void ReleaseNode(Node* node);
// Nodes built while this is on (the default) leave their constant inputs out of
// their pull where their kind allows it; the tests compare the two.
void SetConstantPullsLeftOut(bool on);
// A voice build: GetOrCreateNode(index, 0) with the new per-voice records in
// one block, `*arena`, laid out in build order; DeferFree it after ReleaseNode.
Node* BuildVoiceSubgraph(uint32_t index, void** arena);

// ---- Start-up and rendering ------------------------------------------------

// Builds the engine from a validated song: tables, decoded events, constants,
// the global graph from word 0 and the attachments. Returns the bytes read from
// the sample bank file (0 without one).
int32_t StartEngine(const Song& song);
// Returns every block the engine holds; the state is empty afterwards.
void ShutdownEngine();
// The waves the started engine's song plays, in the order it first needs them:
// those of the global graph, then those of each voice manager by the first note
// the sequencer gives it.
std::vector<int> WavesInOrderOfNeed();

// Number of frames the render loop produces: whole blocks covering TotalSamples.
int64_t RenderedFrames(int32_t total_samples, int32_t samples_per_block);

// Renders in blocks under the render thread's floating-point mode.
class BlockRenderer {
 public:
  BlockRenderer();  // reads the header, resets the sequencer tables
  bool done() const { return engine().block_start >= engine().TotalSamples; }
  // Renders the next block into `out` (2 floats per frame, SamplesPerBlock frames).
  // `after_frame`, when given, is called after each frame with its number.
  template <typename AfterFrame>
  void render_block(float* out, AfterFrame&& after_frame);
  void render_block(float* out) {
    render_block(out, [](int64_t) {});
  }
};

// The render thread's whole job: renders every block of the song into `output`,
// which must hold RenderedFrames() frames, then publishes render_finished. The
// three functions after it read the calling thread's engine: a watching thread
// binds the render thread's engine first.
void RenderThread(float* output);
// The same on up to `threads` threads where the song allows it
// (engine/parallel_render.h), with the same bytes.
void RenderThread(float* output, int threads);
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

// A stream block of the event image: its number and the byte offset of its
// header in EngineState::events.
struct StreamRef {
  int number;
  size_t offset;
};
// Every stream block of the started engine's event image, in order.
std::vector<StreamRef> ListStreams();
// The channel of a stream block.
int StreamChannel(const StreamRef& stream);
// A sequencer pass over some of the streams only (those of the channels a
// thread of a parallel render owns): each dispatches as in the whole pass.
void SequencerPass(int64_t b, std::span<const StreamRef> streams);

// Runs the root tick once and stores the frame.
inline void RenderFrame(EngineState& e, float* w) {
  Node* root = e.NodeTable[0];
  root->tick(root);
#if defined(__wasm__)
  w[0] = toward_zero::to_float(root->out.left());
  w[1] = toward_zero::to_float(root->out.right());
#else
  w[0] = static_cast<float>(root->out.left());
  w[1] = static_cast<float>(root->out.right());
#endif
  set_sample_stamp(e.SampleStamp() + 1);
}

template <typename AfterFrame>
void BlockRenderer::render_block(float* out, AfterFrame&& after_frame) {
  EngineState& e = engine();
  // The thread's copy of the stamp from the engine: the engine may have been
  // started, or its last block rendered, on another thread.
  set_sample_stamp(e.SampleStamp());
  const int64_t b = e.block_start;
  SequencerPass(b);
  const int32_t n = e.SamplesPerBlock;
  e.block_start = b + n;
  for (int32_t k = 0; k < n; ++k) {
    RenderFrame(e, out + 2 * k);
    after_frame(b + k);
  }
  FlushDeferredFrees();
}

}  // namespace exm
