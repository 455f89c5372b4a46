#include "song_format/decompiler.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <set>

#include "engine/opcode_table.h"
#include "song_format/event_image.h"
#include "song_format/formula_code.h"
#include "song_format/kind_params.h"
#include "song_format/numbers.h"

namespace exm::songfmt {
namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    const int extra = c < 0x80             ? 0
                      : (c & 0xE0) == 0xC0 ? 1
                      : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 ? 3
                                           : -1;
    // For a multi-byte sequence every continuation byte must lie inside s: "\xC3" as the last byte
    // fails because i + 1 reaches s.size(); the added 1 means an ASCII byte never fails this test.
    if (extra < 0 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// A quoted string; bytes that are not UTF-8 text are escaped.
std::string quote(std::string_view bytes) {
  if (valid_utf8(bytes)) return QuoteString(bytes);
  std::string text = "\"";
  for (unsigned char ch : bytes) {
    if (ch >= 0x80) {
      text += fmt::format("\\x{:02X}", ch);
    } else {
      // Each ASCII byte goes through QuoteString alone with its surrounding quotes stripped, so it
      // is escaped as it would be in valid text, while bytes from 0x80 become \xHH.
      const std::string one = QuoteString(std::string(1, static_cast<char>(ch)));
      text += one.substr(1, one.size() - 2);
    }
  }
  return text + "\"";
}

// One constant pool: mono entries take 2 words and stereo entries 4, each read as 32-bit float
// bits with the low word first.
struct Pool {
  bool stereo;
  std::vector<uint32_t> words;  // first word of each entry
  std::vector<std::array<uint32_t, 2>> bits;
  size_t inline_from = 0;  // entries from here on are written as numbers
};

}  // namespace

bool WalkNodeArea(const Song& song, std::vector<NodeSpan>* nodes, std::string* error) {
  InitOpcodeTable();
  nodes->clear();
  const uint32_t end =
      std::min<uint32_t>(song.first_constant_word, static_cast<uint32_t>(song.graph.size()));
  for (uint32_t w = 0; w < end;) {
    const NodeWord word{song.graph[w]};
    const KindInfo& kind = OpcodeTable[word.opcode()];
    if (kind.name == nullptr || word.reserved_bit()) {
      *error = fmt::format("word {}: 0x{:04X} is not a node word", w, word.raw);
      return false;
    }
    const uint32_t first = w + 1 + word.input_count();
    int params = kind.param_words;
    // A negative param_words marks a variable-length kind whose measure_params counts its
    // parameters from the words up to end; a kind without one gets -1 and is rejected below.
    if (params < 0 && first <= end) {
      const auto rest = std::span<const uint16_t>(song.graph).subspan(first, end - first);
      params = kind.desc && kind.desc->measure_params ? kind.desc->measure_params(rest) : -1;
    }
    if (params < 0 || first + static_cast<uint32_t>(params) > end) {
      *error = fmt::format("word {}: the {} node runs past the node area", w, kind.name);
      return false;
    }
    nodes->push_back({w, word.opcode(), word.input_count(), params});
    // Nodes tile the area: each starts right after the previous one's parameters.
    w = first + params;
  }
  return true;
}

DecompileResult DecompileSong(const Song& song) {
  DecompileResult result;
  std::vector<NodeSpan> nodes;
  if (!WalkNodeArea(song, &nodes, &result.error)) return result;
  const auto& g = song.graph;
  const uint32_t fc = song.first_constant_word, fs = song.first_stereo_word, end = song.end_word;
  // end < g.size() keeps g[end], the pattern count read later, inside the image; the parity checks
  // make the pools whole entries, so fc 84, fs 86, end 86 is one mono constant and no stereo ones.
  if (!(fc <= fs && fs <= end && end < g.size() && (fs - fc) % 2 == 0 && (end - fs) % 4 == 0)) {
    result.error = "the graph bounds do not describe constant pools";
    return result;
  }

  // Labels of nodes.
  std::map<uint32_t, std::string> label;
  for (const NodeSpan& n : nodes) {
    if (n.word == 0) {
      label[n.word] = "root";
    } else if (n.opcode == op::kChannelRoot && n.word >= kFirstChannelRootWord &&
               n.word < kFirstChannelInstrumentsWord &&
               (n.word - kFirstChannelRootWord) % kChannelRootWords == 0) {
      label[n.word] = fmt::format("ch{}", (n.word - kFirstChannelRootWord) / kChannelRootWords);
    } else {
      label[n.word] = fmt::format("n{}", n.word);
    }
  }
  {
    // ChannelInstruments nodes are followed word by word from kFirstChannelInstrumentsWord, each
    // stride counting 1 + inputs words and no parameter words; the walk stops at the first word
    // that is not a labelled ChannelInstruments node, leaving it its n label.
    uint32_t w = kFirstChannelInstrumentsWord;
    for (int ch = 0; ch < kChannelCount; ++ch) {
      const auto it = label.find(w);
      if (it == label.end() || NodeWord{g[w]}.opcode() != op::kChannelInstruments) break;
      it->second = fmt::format("instruments{}", ch);
      w += 1 + NodeWord{g[w]}.input_count();
    }
  }

  // Constant pools and which of their entries can be written inline.
  Pool pools[2] = {{false}, {true}};
  for (uint32_t w = fc; w < fs; w += 2) {
    pools[0].words.push_back(w);
    pools[0].bits.push_back({g[w] | (static_cast<uint32_t>(g[w + 1]) << 16), 0});
  }
  for (uint32_t w = fs; w < end; w += 4) {
    pools[1].words.push_back(w);
    pools[1].bits.push_back({g[w] | (static_cast<uint32_t>(g[w + 1]) << 16),
                             g[w + 2] | (static_cast<uint32_t>(g[w + 3]) << 16)});
  }
  std::map<uint32_t, size_t> first_use;  // constant word -> rank of first use
  size_t rank = 0;
  for (const NodeSpan& n : nodes)
    for (int k = 0; k < n.inputs; ++k) first_use.emplace(g[n.word + 1 + k], rank++);
  for (Pool& p : pools) {
    std::map<std::array<uint32_t, 2>, int> count;
    for (const auto& b : p.bits) ++count[b];
    size_t k = p.words.size();
    // Walks each pool back from its last entry: an entry is inline only when some node uses it,
    // its value is unique in the pool, and its first use comes before that of the entry after it.
    // The walk stops at the first failure, so the inline entries are a suffix; first uses 5, 2, 7
    // make the last two inline and the first declared.
    while (k > 0) {
      const size_t e = k - 1;
      const auto use = first_use.find(p.words[e]);
      if (use == first_use.end() || count[p.bits[e]] != 1) break;
      if (k < p.words.size() && use->second >= first_use[p.words[k]]) break;
      k = e;
    }
    p.inline_from = k;
  }
  std::map<uint32_t, std::string> constant_text;
  std::string out;
  out += "# Decompiled song: explicit layout, nodes in word order.\n";
  out += "layout explicit\n";
  for (const auto& [key, value] : song.metadata) {
    if (key == "title" || key == "author") {
      out += fmt::format("{} {}\n", key, quote(value));
    } else {
      out += fmt::format("meta {} {}\n", quote(key), quote(value));
    }
  }
  out += fmt::format("tempo {}\nlength {}\nblock {}\n", FloatText(song.tempo()),
                     song.total_samples(), song.samples_per_block());

  bool declared = false;
  for (Pool& p : pools) {
    for (size_t e = 0; e < p.words.size(); ++e) {
      const std::string value = p.stereo
                                    ? fmt::format("({}, {})", FloatText(BitsFloat(p.bits[e][0])),
                                                  FloatText(BitsFloat(p.bits[e][1])))
                                    : FloatText(BitsFloat(p.bits[e][0]));
      // Inline entries only record their value text for the node inputs; the others are declared
      // under a name made of k or s and their word.
      if (e >= p.inline_from) {
        constant_text[p.words[e]] = value;
        continue;
      }
      if (!declared)
        out += "\n# Constants declared in pool order; the others are written inline.\n";
      declared = true;
      const std::string name = fmt::format("{}{}", p.stereo ? "s" : "k", p.words[e]);
      constant_text[p.words[e]] = name;
      out += fmt::format("{} {} = {}\n", p.stereo ? "stereo" : "const", name, value);
    }
  }

  // Arpeggio patterns.
  const uint32_t patterns = g[end];
  std::vector<std::string> pattern_names;
  for (uint32_t p = 0; p < patterns; ++p) pattern_names.push_back(fmt::format("p{}", p));
  auto pattern_name = [&](int k) -> std::string {
    return k >= 0 && k < static_cast<int>(pattern_names.size()) ? pattern_names[k] : "";
  };

  out += "\n";
  for (const NodeSpan& n : nodes) {
    if (n.word == kRootWord) out += "# word 0: the root\n";
    if (n.word == kFirstChannelRootWord)
      out += "# words 3..50: the ChannelRoots of channels 0..15\n";
    if (n.word == kFirstChannelInstrumentsWord)
      out += "# from word 51: the ChannelInstruments of channels 0..15\n";
    const NodeWord word{g[n.word]};
    std::string inputs;
    for (int k = 0; k < n.inputs; ++k) {
      const uint16_t in = g[n.word + 1 + k];
      std::string text;
      if (const auto it = label.find(in); it != label.end()) {
        text = it->second;
      } else if (const auto c = constant_text.find(in); c != constant_text.end()) {
        text = c->second;
      } else {
        result.error = fmt::format(
            "word {}: input {} names word {}, neither a node nor a "
            "constant",
            n.word, k, in);
        return result;
      }
      inputs += (k ? ", " : "") + text;
    }
    const auto params = std::span<const uint16_t>(g).subspan(n.word + 1 + n.inputs, n.params);
    const std::vector<Clause> clauses =
        DecodeParams(n.opcode, OpcodeTable[n.opcode].param_words, params, pattern_name);
    out += fmt::format("{} {} = {}({}){}\n", word.is_global() ? "global" : "voice", label[n.word],
                       OpcodeTable[n.opcode].name, inputs, ClausesText(clauses));
  }

  uint32_t w = end + 1;
  if (patterns > 0) out += "\n";
  for (uint32_t p = 0; p < patterns; ++p, w += kPatternWords) {
    if (w + kPatternWords > g.size()) {
      result.error = "arpeggio patterns run past the graph image";
      return result;
    }
    const uint16_t loop = g[w];
    // A loop value of kPatternSteps or more has no step syntax, so the pattern is written as its
    // raw words.
    if (loop >= kPatternSteps) {
      std::string words;
      for (int k = 0; k < kPatternWords; ++k)
        words += fmt::format("{}0x{:04X}", k ? ", " : "", g[w + k]);
      out += fmt::format("arpeggio {} words=[{}]\n", pattern_names[p], words);
      continue;
    }
    int last = kPatternSteps;
    while (last > 0 && g[w + last] == 0) --last;
    std::string steps;
    for (int s = 1; s <= last; ++s) {
      const uint16_t word = g[w + s];
      // A step word packs velocity in the high byte, the divider index in bits 6-7 and transpose +
      // 32 in bits 0-5: 0x64E2 is velocity 100, divider 3, transpose +2, written "100+2".
      const int vel = word >> 8, divider = (word >> 6) & 3, transpose = (word & 0x3F) - 32;
      std::string step;
      if (word == 0) {
        step = ".";
      } else if (word == 0x20) {
        step = "~";
      } else if (vel > 0) {
        step = std::to_string(vel);
        if (transpose != 0) step += fmt::format("{:+d}", transpose);
        static const char* kDividers[4] = {"3", "2", "1.5", "1"};
        if (divider != 3) step += fmt::format("/{}", kDividers[divider]);
      } else {
        step = fmt::format("0x{:04X}", word);
      }
      // Steps are separated by one space, with two before steps 9, 17 and so on, grouping them by
      // eight.
      steps += (s > 1 ? (s % 8 == 1 ? "  " : " ") : "") + step;
    }
    out += fmt::format("arpeggio {}{} {{ {} }}\n", pattern_names[p],
                       loop ? fmt::format(" loop={}", loop) : "", steps);
  }

  // A missing attachment count word after the patterns is read as zero.
  const uint32_t attachments = w < g.size() ? g[w] : 0;
  ++w;
  if (attachments > 0) out += "\n";
  for (uint32_t a = 0; a < attachments; ++a) {
    if (w + 2 > g.size()) {
      result.error = "attachments run past the graph image";
      return result;
    }
    // A record is the target node word, a byte count, then the bytes packed two to a word, low
    // byte first.
    const uint16_t node = g[w], size = g[w + 1];
    if (w + 2 + (size + 1) / 2 > g.size() || !label.count(node)) {
      result.error = fmt::format("word {}: attachment record is not valid", w);
      return result;
    }
    std::string bytes;
    for (uint32_t b = 0; b < size; ++b)
      bytes.push_back(static_cast<char>(g[w + 2 + b / 2] >> (8 * (b % 2))));
    // With an odd count the last word's high byte is padding, written as fill when nonzero.
    const int fill = size % 2 ? g[w + 2 + size / 2] >> 8 : 0;
    // Bytes ending in their only NUL are written as text without it; anything else takes the bytes
    // form.
    const bool text =
        !bytes.empty() && bytes.back() == '\0' && bytes.find('\0') == bytes.size() - 1;
    out += fmt::format(
        "attach {} {}{}{}\n", label[node], text ? "" : "bytes ",
        quote(text ? std::string_view(bytes).substr(0, bytes.size() - 1) : std::string_view(bytes)),
        fill ? fmt::format(" fill=0x{:02X}", fill) : "");
    w += 2 + (size + 1) / 2;
  }

  const std::vector<StreamBlock> blocks = ReadStreamBlocks(song);
  if (!blocks.empty()) out += "\n# Stream blocks in image order; times in render blocks.\n";
  for (const StreamBlock& b : blocks) {
    const int type = b.type();
    std::string head;
    // Note on/off streams with controller 0 and controller streams get their own heads; any other
    // header is written as its raw bits.
    if ((type == kStreamNoteOff || type == kStreamNoteOn) && b.controller() == 0) {
      head = fmt::format("stream {} {}", b.channel(), type == kStreamNoteOn ? "on" : "off");
    } else if (type == kStreamController) {
      head = fmt::format("stream {} cc {}", b.channel(), b.controller());
    } else {
      head = fmt::format("stream raw 0x{:08X}", b.header.bits);
    }
    std::string events;
    for (size_t k = 0; k < b.events.size(); ++k) {
      const StreamEvent& e = b.events[k];
      // Twelve events per line; note-on events also carry a velocity.
      events += (k % 12 == 0 ? "\n  " : " ") +
                (type == kStreamNoteOn ? fmt::format("{}:{}:{}", e.time, e.value, e.velocity)
                                       : fmt::format("{}:{}", e.time, e.value));
    }
    out += head + " {" + events + (events.empty() ? "}\n" : "\n}\n");
  }
  result.text = out;
  result.ok = true;
  return result;
}

}  // namespace exm::songfmt
