// What every node kind is made of: a constexpr description (opcode, name,
// inputs, parameter fields) that the engine, the song loader and the song
// format all read, the entry that attaches the kind's tick to it, and the small
// accessors through which kind code reaches the running engine.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.h"
#include "engine/node.h"
#include "engine/voice.h"

namespace exm {

class GraphView;

// A named value of an enumerated parameter field.
struct ValueName {
  const char* name;
  int raw;
};

// One bit field of a kind's parameter value (its parameter words read as one
// little-endian value, low word first).
struct ParamField {
  enum Type : uint8_t { kFlag, kInt, kEnum };
  const char* name;
  int shift;
  int width;
  Type type;
  int min = 0, max = 0, offset = 0;       // kInt: accepted values, raw = value - offset
  std::span<const ValueName> names = {};  // kEnum: name -> raw
  bool numeric = false;                   // kEnum: numbers are accepted as raw values

  constexpr uint32_t mask() const { return width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u); }
  // The field's raw bits in a parameter value.
  constexpr uint32_t get(uint32_t value) const { return (value >> shift) & mask(); }
};

// One input of a kind: its name and, in words, the range it is read in.
struct InputDesc {
  const char* name;
  const char* range = "";
};

// Kinds whose parameter words are more than bit fields: the song format has a
// dedicated encoder for each of these.
enum class ParamCodec : uint8_t {
  kFields,       // bit fields only
  kManager,      // fields plus a key range and an arpeggio pattern name
  kController,   // channel and controller of the controller table
  kStepPattern,  // a step gate's clock and two 16-byte patterns
  kFormula,      // a byte-code program
  kVowelRow,     // a formant filter's vowel and voice
};

// What a kind's validator sees of one node in a graph image.
struct NodeImage {
  const GraphView& graph;
  uint32_t index;  // word index of the node word
  NodeWord word;
  std::span<const uint16_t> inputs;  // input word indices
  std::span<const uint16_t> params;  // parameter words
};

struct KindDesc {
  int opcode;
  const char* name;
  // Named inputs in order; a kind with a variable input count (sums) names one
  // and sets the bounds below.
  std::span<const InputDesc> inputs;
  int min_inputs;
  int max_inputs;
  // Parameter words following the inputs; -1: the content decides, through
  // `measure_params`.
  int param_words = 0;
  std::span<const ParamField> fields = {};
  ParamCodec codec = ParamCodec::kFields;
  // The parameter value a song text starts from before its clauses apply.
  uint32_t default_value = 0;
  // Variable-length kinds: the number of parameter words at the start of
  // `available`, or -1 when the content does not end in time.
  int (*measure_params)(std::span<const uint16_t> available) = nullptr;
  // The kind's own limits: empty when the node is valid, else the message
  // (without location, which the loader adds).
  std::string (*validate)(const NodeImage& node) = nullptr;
  // Settings the engine accepts but that compute something a song hardly
  // means (a division by zero on every frame): empty, or the warning the
  // compiler prints at the node's line.
  std::string (*warn)(const NodeImage& node) = nullptr;

  // What the engine needs to know of the kind beyond its tick; every hook is
  // optional, so a new kind that needs none touches no engine file.
  // A note of a channel goes to the channel's root and to the first node among
  // the channel's instruments (from the last) whose `takes_key` accepts the
  // key; each gets it through `take_note`. Without `take_note` a kind takes no
  // notes.
  bool (*takes_key)(const Node* node, int key) = nullptr;
  void (*take_note)(Node* node, int key, int velocity, bool on) = nullptr;
  // True when a node with these parameter words (and any words after them)
  // may take values from the engine's shared random sequence: every node that
  // does must be rendered in one order, so the parallel render keeps them in
  // one channel set. Null: never.
  bool (*draws_noise)(std::span<const uint16_t> params) = nullptr;
  // True when a node that draws does so only on the first ControlTick it
  // computes (for a voice's node, the voice's first frame): a voice may then
  // run a control period at a time, its draws all on the period's first frame.
  bool draws_at_start_only = false;
  // The controller-table entry (channel * 128 + controller) a node with these
  // parameter words reads, or -1; null: none.
  int (*reads_controller)(std::span<const uint16_t> params) = nullptr;
  // The sample-bank wave a node with these parameter words plays, or -1;
  // null: none. The engine converts the waves a song names ahead of need.
  int (*plays_wave)(std::span<const uint16_t> params) = nullptr;
  // The input whose node the tick reads more of than its output (a sample
  // provider's published frames), or -1: the master section cannot take that
  // input from a channel set rendered ahead of it.
  int8_t reads_input_fields = -1;
};

// Hook for `draws_noise` of kinds that draw on every tick.
constexpr bool DrawsAlways(std::span<const uint16_t>) { return true; }

// A kind as a family registers it: its description and its behaviour. A kind
// whose tick is still null is described (the song format knows it) but not
// built: the loader rejects songs that use it.
// The inputs a tick pulls before it computes, in its order.
struct PullOrder {
  int8_t first_inputs = 0;     // inputs 0 .. first_inputs - 1
  bool last_to_first = false;  // instead every input, from the last to the first
  bool stamped = true;         // false: no stamp check, every tick computes
};

// A control period: the 16 frames from one ControlTick to the next, over which
// a voice may run one step of its plan after another (voices/voice_plan.h).
constexpr int kPeriodFrames = 16;
// The most voices whose nodes one NodePeriodBatch call takes.
constexpr int kMaxPeriodBatch = 8;

// What a kind's period kernel reads and writes: every input's value on each
// frame of the period (a constant input repeated), and the node's own out and
// aux on each frame. The voice's trigger is `trigger` on frame 0 and zero after.
struct PeriodIo {
  const StereoValue* in[kMaxInputs];  // kPeriodFrames values each
  // Each input's aux on each frame: filled for an IsActive only, the one kind
  // that reads it (the plan keeps its inputs' aux).
  const StereoValue* in_aux[kMaxInputs];
  StereoValue* out;
  StereoValue* aux;  // null where nothing reads the node's aux
  StereoValue trigger;
  const Voice* voice;  // the voice the node belongs to
  // How many times the frame order ticks the node on each frame: 1, save a
  // global node without a stamp that the pull reaches from several places.
  int ticks = 1;
};

// Runs a node over one control period, the first frame being a ControlTick,
// exactly as its compute would frame by frame: the same results in `io.out`
// (and `io.aux`), the node's fields and `out`/`aux` left as after the last frame.
using NodePeriod = void (*)(Node* node, const PeriodIo& io);

// The period kernel of several voices' nodes of one kind and parameters at
// once (`count` of them, each with its own io): the same results as the
// kind's NodePeriod on each node, with the voices side by side in wide
// registers.
using NodePeriodBatch = void (*)(Node* const* nodes, const PeriodIo* io, int count);

struct KindEntry {
  const KindDesc* desc;
  NodeTick tick = nullptr;
  NodeInit init = nullptr;
  // The tick without its frame (stamp check and input pulls): voices run it
  // from their recorded evaluation order. Null for kinds whose tick pulls its
  // inputs its own way.
  NodeTick compute = nullptr;
  PullOrder pull = {};
  // Kinds that pull inputs 0 .. n - 1 (n up to kMaxPullVariantInputs): the tick
  // for each set of inputs to pull, indexed by a mask (bit k: input k). A node
  // gets the one that leaves out its constant inputs, whose ticks do nothing.
  const NodeTick* pull_variants = nullptr;
  // The compute over a whole control period, for voices that run a period at
  // a time; null: the compute runs frame by frame there.
  NodePeriod period = nullptr;
  // The period kernel of several voices at once; null: each voice's own.
  NodePeriodBatch batch = nullptr;
  // Whether `period` serves this node (decided once, when a voice's plan is
  // recorded); null: every node. A node it does not serve runs its compute
  // frame by frame within the period.
  bool (*period_fits)(const Node* node) = nullptr;
  // True when `period` reads the fields of input `reads_input_fields` on the
  // period's first frame only, and that input's fields hold through a period
  // (a sample provider's): a voice then runs the two a period at a time
  // rather than frame by frame together.
  bool period_reads_fields_once = false;
  // A kind whose tick decides whether it pulls its inputs (0 .. pull.first_inputs
  // - 1, in order), for the global graph run a control period at a time: 1
  // when a node ticked `ticks` times a frame pulls them on every frame of the
  // coming period (its `period` kernel then runs the period), 0 when it pulls
  // them on none (its out holds), -1 when that may change within the period.
  // Null: the kind's own tick runs frame by frame.
  int (*period_pulls)(const Node* node, int ticks) = nullptr;
  // A global node that pulls its own way and that, once it has ticked on the
  // first frame of a control period, may have the period's other frames done
  // at once: fills `out` and `aux` for frames 1 to 15 (nothing else happening
  // on them), leaves the node as after frame 15 and returns true; false when
  // it must tick on every frame. Null: it ticks on every frame.
  bool (*period_rest)(Node* node, StereoValue* out, StereoValue* aux) = nullptr;
};

// Shorthand for a fixed input list: `constexpr InputDesc kIn[] = {...}`.
template <size_t N>
constexpr int input_count(const InputDesc (&)[N]) {
  return static_cast<int>(N);
}

// ---- The running engine, as kind code sees it -------------------------------
// Kind code reaches the engine only through these; they read the engine bound
// to the calling thread (engine/engine.h).

// sample_stamp(): the render position, increasing by one after every output
// frame (engine/engine.h).
// The voice whose subgraph the thread is evaluating (SilentVoice outside any).
inline const Voice& current_voice() { return *engine_detail::bound_voice; }
inline void set_current_voice(const Voice* voice) { engine_detail::bound_voice = voice; }
// The serial of a new voice: counts voice builds, from 1.
inline uint32_t next_voice_serial() { return engine_lane().VoiceSerialCounter++; }
// Orders the note-ons of the whole song: the serial of the next one, from 1.
inline uint32_t next_note_on_serial() { return ++engine_lane().NoteOnSerial; }
// The song's tempo in beats per minute, both lanes.
inline StereoValue song_bpm() { return engine().SongBpm; }
// Entry channel * 128 + controller of the controller table.
inline StereoValue controller_value(uint32_t entry) {
  return engine_detail::bound_controllers[entry];
}
// The graph image and its first word after the constants (where the arpeggio
// patterns and attachment records begin).
inline const uint16_t* graph_words() { return engine().graph.data(); }
inline uint32_t graph_end_word() { return engine().end_word; }

// The waves of the bank; wave k is usable once `sample_bank().ready(k)`.
inline const SampleBank& sample_bank() { return engine().bank; }
// Makes wave k ready (converting it, or waiting for the thread converting it).
inline void await_wave(int k) { AwaitWave(engine().bank, k); }
// The program's speech synthesizer (see SampleSources::speak); empty samples
// without one. One text at a time across all engines.
void speak(std::string_view text, std::vector<int16_t>& samples);
// The text of the node's attachment, up to its first zero byte; empty without one.
inline std::string_view attachment_text(const Node* node) {
  if (node->attachment == nullptr) return {};
  // The record's byte size is the graph word just before the text.
  const uint16_t size = reinterpret_cast<const uint16_t*>(node->attachment)[-1];
  const char* text = reinterpret_cast<const char*>(node->attachment);
  size_t length = 0;
  while (length < size && text[length] != 0) ++length;
  return {text, length};
}

// The common frame of a tick: true when the node has already been computed for
// this frame; otherwise stamps it.
inline bool already_ticked(Node* node) { return already_ticked(node, sample_stamp()); }

// A ControlTick is a frame whose stamp has low four bits equal to 1. A node
// computes only in the frame its stamp holds (run from a voice's plan, in the
// current frame, without writing a stamp), so the frame's stamp is read.
inline bool is_control_tick(const Node*) { return (sample_stamp() & 15) == 1; }

// ---- Ticks made of a compute and the common frame ---------------------------

// Stamp check, inputs 0 .. Inputs - 1 pulled in order, then the compute.
template <NodeTick Compute, int Inputs>
void PullTick(Node* node) {
  if (already_ticked(node)) return;
  for (int k = 0; k < Inputs; ++k) tick_input(node, k);
  Compute(node);
}

// Stamp check, every input pulled from the last to the first, then the compute.
template <NodeTick Compute>
void PullLastToFirstTick(Node* node) {
  if (already_ticked(node)) return;
  for (int k = node->input_count - 1; k >= 0; --k) tick_input(node, k);
  Compute(node);
}

// Stamp check, the inputs among 0 .. Inputs - 1 whose bit is set in Mask
// pulled in order, then the compute.
template <NodeTick Compute, int Inputs, unsigned Mask>
void PullSomeTick(Node* node) {
  if (already_ticked(node)) return;
  [node]<int... K>(std::integer_sequence<int, K...>) {
    ((((Mask >> K) & 1u) != 0 ? tick_input(node, K) : void()), ...);
  }
  (std::make_integer_sequence<int, Inputs>());
  Compute(node);
}

constexpr int kMaxPullVariantInputs = 6;

template <NodeTick Compute, int Inputs, size_t... Mask>
constexpr std::array<NodeTick, sizeof...(Mask)> PullSomeTicks(std::index_sequence<Mask...>) {
  return {&PullSomeTick<Compute, Inputs, static_cast<unsigned>(Mask)>...};
}
template <NodeTick Compute, int Inputs>
inline constexpr auto kPullVariants =
    PullSomeTicks<Compute, Inputs>(std::make_index_sequence<size_t{1} << Inputs>());

// A compute written once for the frame order and for a control period: a
// kind's `Frame(node, in)` computes one frame, reading input k as `in[k]` and
// asking `in.control_tick()`, and returns the frame's out.
struct FrameInputs {
  const Node* node;
  StereoValue operator[](int k) const { return input_out(node, k); }
  bool control_tick() const { return is_control_tick(node); }
};
struct PeriodFrameInputs {
  const PeriodIo& io;
  int frame;
  StereoValue operator[](int k) const { return io.in[k][frame]; }
  bool control_tick() const { return frame == 0; }
};

template <StereoValue (*Frame)(Node*, FrameInputs)>
void FrameCompute(Node* node) {
  node->out = Frame(node, FrameInputs{node});
}

// The period kernel of the same frame: the period's first frame is the
// ControlTick. The aux, which some kinds keep state in, is read after each frame.
template <StereoValue (*Frame)(Node*, PeriodFrameInputs)>
void FramePeriod(Node* node, const PeriodIo& io) {
  for (int f = 0; f < kPeriodFrames; ++f) {
    node->out = Frame(node, PeriodFrameInputs{io, f});
    io.out[f] = node->out;
    if (io.aux != nullptr) io.aux[f] = node->aux;
  }
}

// The table entry of a kind whose tick pulls inputs 0 .. Inputs - 1 in order,
// then computes.
template <NodeTick Compute, int Inputs>
constexpr KindEntry Pulling(const KindDesc* desc, NodeInit init = nullptr,
                            NodePeriod period = nullptr, NodePeriodBatch batch = nullptr) {
  if constexpr (Inputs <= kMaxPullVariantInputs) {
    const NodeTick* variants = kPullVariants<Compute, Inputs>.data();
    return {
        desc, variants[(1u << Inputs) - 1], init, Compute, {Inputs, false, true}, variants, period,
        batch};
  } else {
    return {desc, &PullTick<Compute, Inputs>, init, Compute, {Inputs, false, true}, nullptr, period,
            batch};
  }
}
template <NodeTick Compute>
constexpr KindEntry PullingLastToFirst(const KindDesc* desc, NodePeriod period = nullptr) {
  return {desc, &PullLastToFirstTick<Compute>, nullptr, Compute, {0, true, true}, nullptr, period};
}
// A kind without a stamp that pulls nothing: its tick is its compute.
constexpr KindEntry Unstamped(const KindDesc* desc, NodeTick tick, NodePeriod period = nullptr) {
  return {desc, tick, nullptr, tick, {0, false, false}, nullptr, period};
}

}  // namespace exm
