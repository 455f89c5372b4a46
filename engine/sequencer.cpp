// The sequencer pass: once per render block, every stream block is visited and
// each event that has come due is dispatched, in stream order.
#include <cstring>

#include "engine/bytes.h"
#include "engine/engine.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

void DecodeEventTime(int s, const uint8_t* arrays, uint32_t n, uint32_t k) {
  EngineState& e = engine();
  e.StreamNextTime[s] =
      static_cast<int32_t>((arrays[2 * n + k] * 65536u + arrays[n + k] * 256u + arrays[k]) *
                           static_cast<uint32_t>(e.SamplesPerBlock));
}

Node* channel_instruments(int ch) {
  EngineState& e = engine();
  return e.NodeTable[ChannelInstrumentsWord(e.graph, ch)];
}

}  // namespace

// The kinds' descriptions say how a note reaches their nodes (KindDesc::take_note).
void DispatchNote(int ch, int key, int velocity, bool on) {
  Node* root = engine().NodeTable[ChannelRootWord(ch)];
  if (const auto take = OpcodeTable[root->opcode].desc->take_note) take(root, key, velocity, on);

  Node* instruments = channel_instruments(ch);
  Node* taker = nullptr;
  for (int k = instruments->input_count - 1; k >= 0 && taker == nullptr; --k)
    if (TakesKey(instruments->inputs[k], key)) taker = instruments->inputs[k];
  if (taker == nullptr) return;

  OpcodeTable[taker->opcode].desc->take_note(taker, key, velocity, on);
}

void DispatchController(int ch, int u, int cc) {
  EngineState& e = engine();
  const int v = cc == 0 ? u - 128 : u;
  if (cc >= 112) {
    int32_t& latch = e.ControllerNoteLatch[ch][cc - 112];
    if (latch != 0) DispatchNote(ch, cc - 52, 0, false);
    if (v != 0) DispatchNote(ch, cc - 52, v, true);
    latch = v;
  }
  e.ControllerTable[ch * kControllers + cc] = StereoValue::both(v / 128.0);
}

// Dispatches what is due of the stream block whose header `header` is at
// `offset` (its arrays follow), stream number s, for the render block starting
// at sample b.
void HandleStream(int64_t b, int s, StreamHeader header, size_t offset) {
  EngineState& e = engine();
  const uint32_t n = header.count();
  const int controller = header.controller();
  const int type = header.type();
  const int channel = header.channel();
  const uint8_t* arrays = e.events.data() + offset + 4;
  int32_t i = e.StreamNextIndex[s];
  if (static_cast<uint32_t>(i) < n) {
    if (e.StreamNextTime[s] == -1) DecodeEventTime(s, arrays, n, i);
    while (static_cast<uint32_t>(e.StreamNextTime[s]) <= static_cast<uint64_t>(b)) {
      const int value = arrays[3 * n + i];
      if (type == kStreamController) {
        DispatchController(channel, value, controller);
      } else {
        const bool on = type == kStreamNoteOn;
        DispatchNote(channel, value, on ? arrays[4 * n + i] : 0, on);
      }
      i += 1;
      e.StreamNextIndex[s] = i;
      if (static_cast<uint32_t>(i) == n) break;
      DecodeEventTime(s, arrays, n, i);
    }
  }
}

// Handles stream block s for the render block starting at sample b. Returns
// false at the end marker.
bool StepStream(int64_t b, int& s) {
  EngineState& e = engine();
  const StreamHeader header{read_le32(e.events.data() + e.StreamCursor)};
  if (header.is_end()) {
    e.StreamCursor += 4;
    return false;
  }
  HandleStream(b, s, header, e.StreamCursor);
  e.StreamCursor += 4 + header.payload_bytes();
  s += 1;
  return true;
}

void SequencerPass(int64_t b) {
  engine().StreamCursor = kEventHeaderBytes;
  int s = 0;
  while (StepStream(b, s)) {
  }
}

std::vector<StreamRef> ListStreams() {
  const EngineState& e = engine();
  std::vector<StreamRef> streams;
  size_t offset = kEventHeaderBytes;
  for (int s = 0;; ++s) {
    const StreamHeader header{read_le32(e.events.data() + offset)};
    if (header.is_end()) break;
    streams.push_back({s, offset});
    offset += 4 + header.payload_bytes();
  }
  return streams;
}

int StreamChannel(const StreamRef& stream) {
  return StreamHeader{read_le32(engine().events.data() + stream.offset)}.channel();
}

void SequencerPass(int64_t b, std::span<const StreamRef> streams) {
  const uint8_t* ev = engine().events.data();
  for (const StreamRef& stream : streams) {
    HandleStream(b, stream.number, StreamHeader{read_le32(ev + stream.offset)}, stream.offset);
  }
}

}  // namespace exm
