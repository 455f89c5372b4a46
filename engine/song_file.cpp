// The "EXM1" song file and the validation that stands between any file and the
// engine: every bound, layout rule and kind limit is checked here, so the
// engine itself never needs to.
#include "engine/song_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/bytes.h"
#include "engine/opcode_table.h"

namespace exm {
namespace {

// The first four bytes of every song file. WriteSongFile emits them and ParseSongFile compares
// against them.
constexpr char kMagic[4] = {'E', 'X', 'M', '1'};

// Parameter words of the node at `start` whose node word is `word`, or -1 when
// a variable-length kind's content does not end inside the node area.
int param_count(const Song& song, uint32_t start, NodeWord word) {
  const KindInfo& kind = OpcodeTable[word.opcode()];
  // Fixed-size kinds give their count without reading the graph, even past the node area.
  if (kind.param_words >= 0) return kind.param_words;
  if (kind.desc == nullptr || kind.desc->measure_params == nullptr) return -1;
  // Variable-length content starts after the node word and its inputs. It is measured only up to
  // the first constant word, so a kind's measure never reads into the constant pools. Example: a
  // node at word 10 with 3 inputs has its content from word 14.
  const uint32_t first = start + 1 + word.input_count();
  // Keeps the subspan length below from wrapping when the inputs already reach past the node area.
  if (first > song.first_constant_word) return -1;
  return kind.desc->measure_params(
      std::span<const uint16_t>(song.graph).subspan(first, song.first_constant_word - first));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      // A continuation byte, or a byte of 0xF8 or more, cannot begin a sequence.
      return false;
    }
    // The last continuation byte sits at index i + extra, which must lie inside the string.
    // Example: lead byte 0xE2 at index 5 of a 7-byte string needs index 7, so it fails.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. Example: C0 80 decodes to 0,
    // which is below the two-byte minimum 0x80.
    static constexpr uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Each stage relies on the ones before it: bounds first, then the node walk that fills `view`'s
// node starts, then fixed positions, inputs, the pattern and attachment tail, and finally each
// kind's own check. Returns the first failure.
std::optional<std::string> validate_graph(const Song& song, GraphView& view) {
  const uint32_t size = static_cast<uint32_t>(song.graph.size());
  const uint32_t fc = song.first_constant_word, fs = song.first_stereo_word, end = song.end_word;
  // Splits the graph into the node area [0, fc), mono constants [fc, fs) and stereo constants [fs,
  // end).
  if (!(fc <= fs && fs <= end))
    return fmt::format(
        "graph bounds out of order: first constant word {}, first stereo word {}, "
        "end word {}",
        fc, fs, end);
  if (end > kMaxGraphWords)
    return fmt::format("end word {} exceeds the 16-bit word index range", end);
  // Word `end` must exist because it holds the arpeggio pattern count read further down.
  if (end >= size)
    return fmt::format("end word {} lies outside the graph image of {} words", end, size);
  // A mono constant is one float in two words, and a stereo constant is two floats in four words,
  // as GraphView::constant reads them.
  if ((fs - fc) % 2 != 0)
    return fmt::format("word {}: the mono constant pool has an odd number of words", fc);
  if ((end - fs) % 4 != 0)
    return fmt::format("word {}: the stereo constant pool is not a multiple of 4 words", fs);

  // Node area: nodes back to back from word 0 up to the constant pool.
  auto& starts = view.mutable_node_starts();
  // The walk pushes starts in ascending order, which the binary search in is_node_start needs.
  starts.clear();
  // Each node takes 1 + inputs + parameter words. Example: a node at word 0 with 2 inputs and no
  // parameters puts the next node at word 3.
  for (uint32_t w = 0; w < fc;) {
    const NodeWord word{song.graph[w]};
    const KindInfo& kind = OpcodeTable[word.opcode()];
    if (word.reserved_bit()) return fmt::format("word {}: node word has bit 7 set", w);
    if (kind.name == nullptr)
      return fmt::format("word {}: opcode {} is not a node kind", w, word.opcode());
    if (kind.tick == nullptr)
      return fmt::format("word {}: node kind {} (opcode {}) is not supported by this engine", w,
                         kind.name, word.opcode());
    if (word.opcode() == op::kConstant)
      return fmt::format("word {}: Constant nodes live in the constant pools, not the node area",
                         w);
    const int n = word.input_count();
    if (n > kMaxInputs) return fmt::format("word {}: {} inputs, more than 16", w, n);
    if (n < kind.min_inputs || n > kind.max_inputs) {
      if (kind.min_inputs == kind.max_inputs)
        return fmt::format("word {}: {} takes {} inputs, not {}", w, kind.name, kind.min_inputs, n);
      return fmt::format("word {}: {} takes {} to {} inputs, not {}", w, kind.name, kind.min_inputs,
                         kind.max_inputs, n);
    }
    const int params = param_count(song, w, word);
    // The kind's own check gets the words up to the constant pool so it can name the exact fault.
    // If it finds none, the generic overrun message below still rejects the node.
    if (params < 0 && kind.desc->validate != nullptr && w + 1 + n <= fc) {
      // A variable-length node that does not end in the node area: its kind's
      // own check says where it goes wrong.
      const auto graph = std::span<const uint16_t>(song.graph);
      const NodeImage image{view, w, word, graph.subspan(w + 1, n),
                            graph.subspan(w + 1 + n, fc - w - 1 - n)};
      const std::string message = kind.desc->validate(image);
      if (!message.empty()) return fmt::format("word {}: {}: {}", w, kind.name, message);
    }
    if (params < 0 || w + 1 + n + static_cast<uint32_t>(params) > fc)
      return fmt::format("word {}: {} node runs past the end of the node area (word {})", w,
                         kind.name, fc);
    starts.push_back(w);
    w += 1 + n + params;
  }

  // Fixed positions.
  {
    const NodeWord root{song.graph[kRootWord]};
    // Each ChannelInstruments node takes at least one word, so the node area must reach at least
    // kChannelCount words past the first of them.
    if (fc < kFirstChannelInstrumentsWord + kChannelCount)
      return fmt::format("node area of {} words is too small for the fixed layout", fc);
    if (!root.is_global()) return std::string("word 0: the root node must be a global word");
    if (root.input_count() != 2 || OpcodeTable[root.opcode()].param_words != 0)
      return std::string("word 0: the root node must have two inputs and no parameter words");
  }
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const uint32_t w = ChannelRootWord(ch);
    const NodeWord word{song.graph[w]};
    if (!view.is_node_start(w) || word.opcode() != op::kChannelRoot || !word.is_global())
      return fmt::format("word {}: expected the global ChannelRoot of channel {}", w, ch);
  }
  // The ChannelInstruments nodes lie back to back. The next one is looked for right after this
  // one's inputs, so they carry no parameter words.
  for (uint32_t ch = 0, w = kFirstChannelInstrumentsWord; ch < kChannelCount; ++ch) {
    const NodeWord word{song.graph[w]};
    if (!view.is_node_start(w) || word.opcode() != op::kChannelInstruments || !word.is_global())
      return fmt::format("word {}: expected the global ChannelInstruments of channel {}", w, ch);
    for (int k = 0; k < word.input_count(); ++k) {
      const uint16_t in = song.graph[w + 1 + k];
      // DispatchNote searches these inputs for the one that takes a key, so only VoiceManagers may
      // sit here.
      if (!view.is_node_start(in) || NodeWord{song.graph[in]}.opcode() != op::kVoiceManager)
        return fmt::format(
            "word {}: input {} of channel {}'s ChannelInstruments (word {}) is not "
            "a VoiceManager",
            w, k, ch, in);
    }
    w += 1 + word.input_count();
  }

  // Inputs of every node.
  for (uint32_t w : starts) {
    const NodeWord word{song.graph[w]};
    for (int k = 0; k < word.input_count(); ++k) {
      const uint32_t in = song.graph[w + 1 + k];
      // An input may name only the start of a node or of a constant, never a word inside one.
      if (in >= end || !(view.is_node_start(in) || view.is_constant_start(in)))
        return fmt::format(
            "word {}: input {} names word {}, which is neither a node nor a "
            "constant",
            w, k, in);
      // A global node may not read a per-voice node. The sole exception is a VoiceManager's first
      // input.
      if (word.is_global() && view.is_node_start(in) && !NodeWord{song.graph[in]}.is_global() &&
          !(word.opcode() == op::kVoiceManager && k == 0))
        return fmt::format("word {}: global {} has per-voice input {} (word {})", w,
                           OpcodeTable[word.opcode()].name, k, in);
    }
  }

  // Arpeggio patterns and attachments.
  const uint32_t patterns = song.graph[end];
  // After the end word: the pattern count, the patterns, then the attachment count and its
  // records, which must fill the image exactly.
  uint32_t w = end + 1;
  // The 64-bit product cannot wrap. Using `>=` keeps the attachment count word that follows the
  // patterns inside the image.
  if (w + static_cast<uint64_t>(patterns) * kPatternWords >= size)
    return fmt::format("word {}: {} arpeggio patterns run past the graph image", end, patterns);
  for (uint32_t p = 0; p < patterns; ++p, w += kPatternWords) {
    // Each pattern's first word is its loop step, which must be below kPatternSteps.
    if (song.graph[w] >= kPatternSteps)
      return fmt::format("word {}: arpeggio pattern {} has loop step {}, above 31", w, p,
                         song.graph[w]);
  }
  const uint32_t attachments = song.graph[w];
  const uint32_t count_word = w;
  ++w;
  for (uint32_t a = 0; a < attachments; ++a) {
    if (w + 2 > size)
      return fmt::format("word {}: attachment {} of {} runs past the graph image", count_word, a,
                         attachments);
    const uint32_t node = song.graph[w];
    const uint32_t bytes = song.graph[w + 1];
    if (!view.is_node_start(node) || !NodeWord{song.graph[node]}.is_global())
      return fmt::format("word {}: attachment {} belongs to word {}, which is not a global node", w,
                         a, node);
    // Attachment bytes are padded to whole words. Example: 3 bytes take (3 + 1) / 2 = 2 words, and
    // 4 bytes also take 2.
    w += 2 + (bytes + 1) / 2;
    if (w > size)
      return fmt::format("word {}: attachment {} of {} bytes runs past the graph image", w, a,
                         bytes);
  }
  // Words left over after the last record are rejected rather than ignored.
  if (w != size)
    return fmt::format("word {}: {} words follow the last attachment record", w, size - w);

  // Each kind's own limits.
  for (uint32_t s : starts) {
    const NodeWord word{song.graph[s]};
    const KindInfo& kind = OpcodeTable[word.opcode()];
    if (kind.desc == nullptr || kind.desc->validate == nullptr) continue;
    const int n = word.input_count();
    const NodeImage image{
        view, s, word, std::span<const uint16_t>(song.graph).subspan(s + 1, n),
        std::span<const uint16_t>(song.graph).subspan(s + 1 + n, param_count(song, s, word))};
    std::string message = kind.desc->validate(image);
    if (!message.empty()) return fmt::format("word {}: {}: {}", s, kind.name, message);
  }
  return std::nullopt;
}

// The image is a fixed header (tempo, frame count, block length, coded byte count), the
// delta-coded stream blocks, then a 4-byte end marker.
std::optional<std::string> validate_events(const Song& song) {
  const auto& ev = song.events;
  if (ev.size() < kEventHeaderBytes + 4)
    return fmt::format("event image of {} bytes is shorter than its header and end marker",
                       ev.size());
  const float tempo = song.tempo();
  if (!std::isfinite(tempo) || tempo <= 0.0f)
    return fmt::format("event image byte 0: tempo {} is not a positive number", tempo);
  const int32_t total = song.total_samples();
  if (total < 0 || total > kMaxTotalSamples)
    return fmt::format("event image byte 4: length of {} frames is outside 0 to {}", total,
                       kMaxTotalSamples);
  const int32_t spb = song.samples_per_block();
  if (spb <= 0 || spb % 16 != 0 || spb > kMaxSamplesPerBlock)
    return fmt::format(
        "event image byte 8: block length {} is not a positive multiple of 16 up "
        "to {}",
        spb, kMaxSamplesPerBlock);
  const uint32_t coded = read_le32(&ev[kEventCodedBytesOffset]);
  // The coded count must cover exactly the bytes between the header and the final marker.
  if (coded != ev.size() - kEventHeaderBytes - 4)
    return fmt::format("event image byte 12: {} coded bytes, but the image holds {}", coded,
                       ev.size() - kEventHeaderBytes - 4);
  if (read_le32(&ev[kEventHeaderBytes + coded]) != kStreamEndMarker)
    return fmt::format("event image byte {}: missing end marker 0xFFFFFFFF",
                       kEventHeaderBytes + coded);

  // Checks a decoded copy; song.events itself stays delta-coded.
  std::vector<uint8_t> streams(ev.begin() + kEventHeaderBytes,
                               ev.begin() + kEventHeaderBytes + coded);
  DeltaDecode(streams);
  size_t pos = 0, blocks = 0;
  while (pos < streams.size()) {
    const size_t at = kEventHeaderBytes + pos;
    if (pos + 4 > streams.size())
      return fmt::format("event image byte {}: stream block header runs past the coded bytes", at);
    const StreamHeader header{read_le32(&streams[pos])};
    if (header.is_end())
      return fmt::format("event image byte {}: end marker inside the coded bytes", at);
    // Counts blocks as they are met, so the limit fires at the first block past kMaxStreamBlocks.
    if (++blocks > kMaxStreamBlocks)
      return fmt::format("event image byte {}: more than {} stream blocks", at, kMaxStreamBlocks);
    const uint32_t n = header.count();
    const int controller = header.controller(), type = header.type();
    if (pos + 4 + header.payload_bytes() > streams.size())
      return fmt::format(
          "event image byte {}: stream block of {} events runs past the coded "
          "bytes",
          at, n);
    if (type == kStreamController && controller > 127)
      return fmt::format("event image byte {}: controller number {} is above 127", at, controller);
    const uint8_t* a = &streams[pos + 4];
    uint32_t previous = 0;
    for (uint32_t k = 0; k < n; ++k) {
      // Times are 24-bit block counts split into three byte planes. Example: low 0x10, mid 0x02,
      // high 0 give 528.
      const uint32_t time = a[k] | (a[n + k] << 8) | (a[2 * n + k] << 16);
      if (time < previous)
        return fmt::format("event image byte {}: event {} of the stream block goes back in time",
                           at, k);
      previous = time;
      // The sequencer stores time × block length as an int32. Example: with 256-sample blocks,
      // times up to 8388607 pass.
      if (static_cast<uint64_t>(time) * static_cast<uint64_t>(spb) > 0x7FFFFFFF)
        return fmt::format("event image byte {}: event {} lies beyond the time range", at, k);
      // Only note streams carry keys. Controller values may use all 256 byte values, since
      // DispatchController subtracts 128 for controller 0.
      if (type != kStreamController && a[3 * n + k] > 127)
        return fmt::format("event image byte {}: event {} has key {}, above 127", at, k,
                           a[3 * n + k]);
    }
    pos += 4 + header.payload_bytes();
  }
  return std::nullopt;
}

// Entries must survive WriteSongFile's key=value lines and ParseSongFile's reading of them. A key
// may not be empty or contain '=' or a line feed, and a value may not contain a line feed.
std::optional<std::string> validate_metadata(const Song& song) {
  for (const auto& [key, value] : song.metadata) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\n') != std::string::npos ||
        value.find('\n') != std::string::npos)
      return fmt::format("metadata entry \"{}\" is not a key=value line", key);
    if (!valid_utf8(key) || !valid_utf8(value))
      return fmt::format("metadata entry \"{}\" is not valid UTF-8", key);
  }
  return std::nullopt;
}

}  // namespace

// With duplicate keys the first entry wins. A missing key and an empty value both give the empty
// string.
std::string Song::meta(std::string_view key) const {
  for (const auto& [k, v] : metadata)
    if (k == key) return v;
  return {};
}

// Escapes C0 controls, DEL and the two-byte UTF-8 form of C1 controls (C2 80 to C2 9F) as \xHH;
// all other bytes pass unchanged. Example: a line feed becomes \x0A, and C2 85 becomes \xC2\x85.
std::string PrintableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](uint8_t byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  for (size_t k = 0; k < text.size(); ++k) {
    const auto byte = static_cast<uint8_t>(text[k]);
    const bool c1 = byte == 0xC2 && k + 1 < text.size() &&
                    static_cast<uint8_t>(text[k + 1]) >= 0x80 &&
                    static_cast<uint8_t>(text[k + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (c1) {
      escape(byte);
      escape(static_cast<uint8_t>(text[++k]));
    } else {
      out += text[k];
    }
  }
  return out;
}

float Song::tempo() const {
  // Too short an image gives 0, which validate_events rejects as not positive.
  if (events.size() < kEventTempoOffset + 4) return 0.0f;
  const uint32_t bits = read_le32(events.data() + kEventTempoOffset);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

int32_t Song::total_samples() const {
  return events.size() < kEventTotalSamplesOffset + 4
             ? 0
             : static_cast<int32_t>(read_le32(events.data() + kEventTotalSamplesOffset));
}

int32_t Song::samples_per_block() const {
  return events.size() < kEventSamplesPerBlockOffset + 4
             ? 0
             : static_cast<int32_t>(read_le32(events.data() + kEventSamplesPerBlockOffset));
}

// A running sum modulo 256 that undoes DeltaEncode. Example: 5, 7, 7 encodes to 5, 2, 0 and
// decodes back to 5, 7, 7.
void DeltaDecode(std::span<uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t& b : bytes) b = sum = static_cast<uint8_t>(sum + b);
}

void DeltaEncode(std::span<uint8_t> bytes) {
  uint8_t previous = 0;
  for (uint8_t& b : bytes) {
    const uint8_t value = b;
    b = static_cast<uint8_t>(value - previous);
    previous = value;
  }
}

bool GraphView::is_node_start(uint32_t i) const {
  // Correct only while node_starts_ stays sorted, as the node walk leaves it.
  return std::binary_search(node_starts_.begin(), node_starts_.end(), i);
}

bool GraphView::is_constant_start(uint32_t i) const {
  const Song& s = song_;
  if (i >= s.first_constant_word && i < s.first_stereo_word)
    return (i - s.first_constant_word) % 2 == 0;
  if (i >= s.first_stereo_word && i < s.end_word) return (i - s.first_stereo_word) % 4 == 0;
  return false;
}

std::optional<std::pair<float, float>> GraphView::constant(uint32_t i) const {
  if (!is_constant_start(i)) return std::nullopt;
  auto float_at = [&](uint32_t w) {
    // A float is stored as two little-endian 16-bit words, low word first.
    return std::bit_cast<float>(song_.graph[w] | (static_cast<uint32_t>(song_.graph[w + 1]) << 16));
  };
  const float left = float_at(i);
  // A stereo constant's right value is the second float, two words on; a mono constant gives the
  // same value on both sides.
  return std::pair{left, i >= song_.first_stereo_word ? float_at(i + 2) : left};
}

uint32_t GraphView::node_size(uint32_t i) const {
  const NodeWord word{song_.graph[i]};
  // Meant for nodes the walk accepted, for which param_count is not negative.
  return 1 + word.input_count() + static_cast<uint32_t>(param_count(song_, i, word));
}

std::optional<std::string> ValidateSong(const Song& song) {
  // Runs before anything reads OpcodeTable. Graph, events and metadata are checked in that order,
  // and only the first failure is reported.
  InitOpcodeTable();
  GraphView view(song);
  if (auto e = validate_graph(song, view)) return e;
  if (auto e = validate_events(song)) return e;
  return validate_metadata(song);
}

// Layout: signature, first constant word, first stereo word, end word and graph word count (20
// bytes), then the words in little-endian order, the event size and events, and the metadata size
// and metadata. On failure, `*song` is left as it was.
bool ParseSongFile(std::span<const uint8_t> bytes, Song* song, std::string* error) {
  auto fail = [&](std::string message) {
    *error = std::move(message);
    return false;
  };
  const size_t size = bytes.size();
  if (size < 20 || std::memcmp(bytes.data(), kMagic, 4) != 0)
    return fail("not a compiled song file (no \"EXM1\" signature)");
  Song s;
  s.first_constant_word = read_le32(&bytes[4]);
  s.first_stereo_word = read_le32(&bytes[8]);
  s.end_word = read_le32(&bytes[12]);
  const uint64_t words = read_le32(&bytes[16]);
  size_t pos = 20;
  // In 64 bits, doubling any 32-bit count cannot overflow. Comparing it with the bytes left avoids
  // adding to `pos`.
  if (words * 2 > size - pos)
    return fail(
        fmt::format("byte offset 16: graph image of {} words runs past the end of the "
                    "file ({} bytes)",
                    words, size));
  s.graph.resize(words);
  for (size_t k = 0; k < words; ++k)
    s.graph[k] = bytes[pos + 2 * k] | (bytes[pos + 2 * k + 1] << 8);
  pos += words * 2;
  if (size - pos < 4) return fail(fmt::format("byte offset {}: missing event image size", pos));
  const uint64_t event_bytes = read_le32(&bytes[pos]);
  pos += 4;
  if (event_bytes > size - pos)
    return fail(
        fmt::format("byte offset {}: event image of {} bytes runs past the end of the "
                    "file",
                    pos - 4, event_bytes));
  s.events.assign(bytes.begin() + pos, bytes.begin() + pos + event_bytes);
  pos += event_bytes;
  if (size - pos < 4) return fail(fmt::format("byte offset {}: missing metadata size", pos));
  const uint64_t meta_bytes = read_le32(&bytes[pos]);
  pos += 4;
  // The metadata must run exactly to the end of the file.
  if (meta_bytes != size - pos)
    return fail(fmt::format("byte offset {}: metadata of {} bytes, but {} bytes follow", pos - 4,
                            meta_bytes, size - pos));
  std::string_view meta(reinterpret_cast<const char*>(&bytes[pos]), meta_bytes);
  const size_t meta_start = pos;
  while (!meta.empty()) {
    const size_t line_offset = meta_start + (meta_bytes - meta.size());
    const size_t nl = meta.find('\n');
    if (nl == std::string_view::npos)
      return fail(
          fmt::format("byte offset {}: metadata line does not end with a line feed", line_offset));
    const std::string_view line = meta.substr(0, nl);
    const size_t eq = line.find('=');
    // The first '=' splits the line, so a value may contain '=' or be empty, but the key may not
    // be empty.
    if (eq == std::string_view::npos || eq == 0)
      return fail(fmt::format("byte offset {}: metadata line is not key=value", line_offset));
    if (!valid_utf8(line))
      return fail(fmt::format("byte offset {}: metadata line is not valid UTF-8", line_offset));
    s.metadata.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    meta.remove_prefix(nl + 1);
  }
  // The parsed song replaces `*song` only after the whole song has been validated.
  if (auto e = ValidateSong(s)) return fail(*e);
  *song = std::move(s);
  return true;
}

// Writes the layout ParseSongFile reads, without validating. Metadata becomes key=value lines, so
// only entries that validate_metadata accepts come back unchanged.
std::vector<uint8_t> WriteSongFile(const Song& song) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  append_le32(out, song.first_constant_word);
  append_le32(out, song.first_stereo_word);
  append_le32(out, song.end_word);
  append_le32(out, static_cast<uint32_t>(song.graph.size()));
  for (uint16_t w : song.graph) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  append_le32(out, static_cast<uint32_t>(song.events.size()));
  out.insert(out.end(), song.events.begin(), song.events.end());
  std::string meta;
  for (const auto& [k, v] : song.metadata) meta += k + "=" + v + "\n";
  append_le32(out, static_cast<uint32_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  return out;
}

// Offsets count from the start of the decoded coded bytes. The walk stops at an end marker or when
// fewer than 4 bytes remain.
std::vector<StreamBlockInfo> ListStreamBlocks(std::span<const uint8_t> decoded) {
  std::vector<StreamBlockInfo> blocks;
  size_t pos = 0;
  while (pos + 4 <= decoded.size()) {
    const StreamHeader header{read_le32(&decoded[pos])};
    if (header.is_end()) break;
    blocks.push_back({pos, header});
    pos += 4 + header.payload_bytes();
  }
  return blocks;
}

}  // namespace exm
