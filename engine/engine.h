// The engine's run-time state and its entry points: node memory, graph
// building and release, start-up from a song, and the render loop.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/graph_plan.h"
#include "engine/node.h"
#include "engine/sample_bank.h"
#include "engine/song_file.h"

namespace exm {

struct Voice;  // engine/voice.h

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
  // Frames of voices evaluated, by control period and frame by frame (for
  // --stats); of those by period, the frames of split voices, whose draws
  // ran frame by frame.
  uint64_t voice_frames_by_period = 0;
  uint64_t voice_frames_by_frame = 0;
  uint64_t voice_frames_split = 0;
  // Control periods of the global graph (of a channel set, of the master
  // section) run a step at a time, and those run frame by frame.
  uint64_t graph_periods_stepped = 0;
  uint64_t graph_periods_framed = 0;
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
  // halves (dsp/math_kernels.h).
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

  // True while voice managers may run their voices a control period at a time
  // (voices/voice_plan.h); the renderer sets it for each render() call.
  bool voice_periods = false;

  // The voice and note-on counters and the node memory of a render on one
  // thread (and of the master section of a parallel one).
  EngineLane lane;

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
// written, shared by every engine (engine/voice.h).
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
// The stamp the calling thread's ticks read, leaving the engine's render
// position alone: for work that runs frames ahead of it (a voice's control
// period, a channel set of a parallel render).
inline void set_thread_stamp(int32_t stamp) { engine_detail::bound_stamp = stamp; }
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
// Moves every block of `from`, live or scheduled, into `into`, and adds its
// counts of voice frames to those of `into`.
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

// Builds `state` afresh from a validated song: tables, decoded events,
// constants, the global graph from word 0 and the attachments. Returns the
// bytes read from the sample bank file (0 without one). Binds nothing: the
// state is bound to the calling thread only while it is built.
int32_t StartEngine(EngineState& state, const Song& song);
// Returns every block `state` holds; the state is empty afterwards.
void ShutdownEngine(EngineState& state);
// The waves the started engine's song plays, in the order it first needs them:
// those of the global graph, then those of each voice manager by the first note
// the sequencer gives it.
std::vector<int> WavesInOrderOfNeed(EngineState& state);

// Number of frames the render loop produces: whole blocks covering TotalSamples.
int64_t RenderedFrames(int32_t total_samples, int32_t samples_per_block);

// Starts `body` on a thread of its own and returns what waits for that thread
// to end; an empty function when no thread could be had. The threads of a
// parallel render come from here: the engine starts none itself.
using StartThread = std::function<std::function<void()>(std::function<void()> body)>;

class ParallelRenderer;  // engine/parallel_render.h
class GraphPeriods;      // engine/graph_period.h

// Renders a started engine from its first frame, a few blocks at a time, into
// the caller's buffer: on the calling thread alone, or on up to `threads`
// threads (the calling one and threads from `start_thread`, started at the
// first render and ended with the renderer) where the song's channel sets
// allow it. Every way gives the same bytes. Each render() call binds the
// engine to the calling thread and sets the render floating-point mode for its
// duration; consecutive calls may come from different threads, never two at
// once. Rendering ahead of playback, on a thread or not, is the caller's.
class Renderer {
 public:
  // Reads the song's header into `state` and resets the sequencer. Muting and
  // other changes to the started graph come before.
  explicit Renderer(EngineState& state, int threads = 1, StartThread start_thread = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders the next `blocks` blocks, or those left, into `out` (two floats per
  // frame, block_frames() frames per block). Returns the frames rendered: a
  // multiple of block_frames(), 0 once done().
  int64_t render(float* out, int64_t blocks);

  bool done() const;
  int64_t frames_done() const;   // frames rendered so far
  int64_t total_frames() const;  // frames of the whole render: RenderedFrames()
  int32_t block_frames() const;  // SamplesPerBlock
  EngineState& state() const { return state_; }

  // Called on the rendering thread after each frame with its number, in a
  // render on one thread only. For inspection (probe, tests). An observer
  // reads per-voice nodes frame by frame, so voices run frame by frame while
  // one is set, unless `global_only` says it reads nothing below a voice
  // manager.
  void set_frame_observer(std::function<void(int64_t frame)> observer, bool global_only = false);

  // Threads that render (1 for a serial render), and for reports a line saying
  // so ("threads: 2, channel sets [0 1] ..." or "threads: 1 (serial: why)").
  int threads() const;
  std::string describe() const;
  // Lines for --stats after a parallel render (how each thread spent its
  // time), once its threads have ended; empty after a serial one.
  std::string usage() const;
  // Lines for --stats: the share of voice frames evaluated a control period
  // at a time, the period kernels in use, and the share of the global
  // graph's control periods run a step at a time.
  std::string voice_report() const;
  // Ends the helper threads of a parallel render now, which then renders no
  // more: for a render stopped before the song's end. Those of a render that
  // reaches the end end by themselves.
  void end_threads();
  // The parallel part, or null for a renderer on one thread. Tests tune its
  // schedule and read its accounting.
  ParallelRenderer* parallel() const { return parallel_.get(); }

 private:
  EngineState& state_;
  GraphPlan plan_;
  bool use_plan_ = true;
  std::unique_ptr<GraphPeriods> periods_;
  std::unique_ptr<ParallelRenderer> parallel_;
  std::function<void(int64_t)> observer_;
  bool observer_global_only_ = false;
};

// Voices a control period at a time where a manager allows it (the default),
// or always frame by frame; the tests compare the two.
void SetVoicePeriods(bool on);
bool VoicePeriodsOn();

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

// An output frame stored as two floats.
inline void StoreFrame(StereoValue value, float* w) {
#if defined(__wasm__)
  w[0] = toward_zero::to_float(value.left());
  w[1] = toward_zero::to_float(value.right());
#else
  w[0] = static_cast<float>(value.left());
  w[1] = static_cast<float>(value.right());
#endif
}

// One output frame: the global graph from `plan` (or pulled by recursion from
// the root when null), the root's output stored as two floats, the stamp
// advanced.
inline void RenderFrame(EngineState& e, const GraphPlan* plan, float* w) {
  Node* root = e.NodeTable[0];
  if (plan != nullptr) {
    RunGraphPlan(*plan, e.SampleStamp());
  } else {
    root->tick(root);
  }
  StoreFrame(root->out, w);
  set_sample_stamp(e.SampleStamp() + 1);
}

}  // namespace exm
