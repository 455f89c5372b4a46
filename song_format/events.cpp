/*
 * Turns a song's placed patterns and imported MIDI files into stream blocks, or takes an explicit
 * layout's blocks as given, and writes the event image. EventBuilder::run reads every MIDI source
 * first, then plays the patterns at the resulting tempo, sorts all pending events by time and
 * groups them per channel into note-off, note-on and per-controller blocks. Beats and MIDI ticks
 * become frames at 44100 per second, then render blocks rounded to the nearest. Per-block event
 * counts are shared by all sources; once one passes its limit, full_ stops every further addition.
 */
#include "song_format/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "song_format/event_image.h"
#include "song_format/midi_file.h"

namespace exm::songfmt {
namespace {

constexpr double kSampleRate = 44100.0;

// One event before it is sorted into stream blocks.
struct PendingEvent {
  int64_t time;
  // For notes, value is the key and velocity the note-on velocity (0 for note-offs); for
  // controller events, controller is the number and value its value.
  int channel, type, controller, value, velocity;
};

// Each channel's stream blocks: note-offs, note-ons, then one per controller.
constexpr int kBlocksPerChannel = 2 + 128;

// BuildEvents builds one per song and calls only run; the counts and the full_ flag live for that
// one call.
class EventBuilder {
 public:
  EventBuilder(const SongSource& source, const CompileOptions& options, Messages* messages,
               Song* song)
      : src_(source), options_(options), messages_(messages), song_(song) {}

  double samples_of_beats(double beats, float tempo) const {
    // One beat at 120 beats per minute is half a second, 22050 frames.
    return beats * 60.0 * kSampleRate / static_cast<double>(tempo);
  }
  // The render block of a time in frames, or -1 when it lies beyond the last block
  // an event can name (a time far off, or a tempo near zero) or is not a number.
  // Checked before the conversion, which is undefined for values out of range.
  int64_t block_of_samples(double samples) const {
    // Rounds to the nearest block: 22050 frames in blocks of 256 is 86.13, so block 86. A NaN
    // fails both comparisons below and so gives -1.
    const double block = std::floor(samples / src_.block + 0.5);
    if (!(block >= 0.0 && block <= static_cast<double>(kMaxEventTime))) return -1;
    return static_cast<int64_t>(block);
  }

  std::string beyond_last_block() const {
    return fmt::format("beyond block {}, the last an event can name", kMaxEventTime);
  }
  std::string event_range_hint(float tempo) const {
    // The span of every nameable block, in hours; times 60 and the tempo it becomes the beat count
    // in the message.
    const double hours = (static_cast<double>(kMaxEventTime) + 1) * src_.block / kSampleRate / 3600;
    return fmt::format(
        "events count render blocks of {} frames in 24 bits: {:.0f} hours, {:.6g} "
        "beats at {:g} beats per minute",
        src_.block, hours, hours * 60 * tempo, tempo);
  }

  // Adds an event, counting it in its stream block. Returns false, with an
  // error at `where` (which names the events' source), once a block passes the
  // events it can hold: the caller stops there, so that a pattern repeated
  // without end or a huge MIDI file costs no more than that limit.
  bool add_event(int64_t time, int channel, int type, int number, int value,
                 const Diagnostic& where, std::vector<PendingEvent>* events) {
    // A time that could not be placed is reported but returns true: only a full block makes the
    // caller stop.
    if (time < 0) {
      Diagnostic d = where;
      d.message = "the event lies " + beyond_last_block();
      d.hint = "events count render blocks and stop at block 16777215";
      messages_->add(std::move(d));
      return true;
    }
    // Index into block_events_: 0 for note-offs, 1 for note-ons, 2 + number for a controller.
    const int block = type == kStreamController ? 2 + number : type == kStreamNoteOn ? 1 : 0;
    // The count rises before the test, so the event that passes the limit is counted but never
    // stored.
    if (++block_events_[channel][block] > kMaxBlockEvents) {
      Diagnostic d = where;
      d.message =
          fmt::format("{}channel {} has more than {} {}; a stream block holds at most {}",
                      d.message, channel, kMaxBlockEvents,
                      type == kStreamController ? fmt::format("events of controller {}", number)
                      : type == kStreamNoteOn   ? std::string("note-ons")
                                                : std::string("note-offs"),
                      kMaxBlockEvents);
      messages_->add(std::move(d));
      full_ = true;
      return false;
    }
    // For notes `number` is the key and `value` the velocity: the key lands in value, and
    // note-offs get velocity 0.
    events->push_back({time, channel, type, type == kStreamController ? number : 0,
                       type == kStreamController ? value : number,
                       type == kStreamNoteOn ? value : 0});
    return true;
  }

  void events_from_patterns(float tempo, std::vector<PendingEvent>* events) {
    for (const Placement& pl : src_.placements) {
      const PatternDef* p = nullptr;
      // With duplicate pattern names the last definition is used, since the search does not stop
      // at a match.
      for (const PatternDef& q : src_.patterns)
        if (q.name == pl.pattern) p = &q;
      if (!p) {
        std::vector<std::string> names;
        for (const PatternDef& q : src_.patterns) names.push_back(q.name);
        const std::string close = ClosestName(pl.pattern, names);
        messages_->error(pl.loc, fmt::format("unknown pattern '{}'", pl.pattern),
                         close.empty() ? "define it with: pattern NAME { ... }"
                                       : fmt::format("did you mean '{}'?", close));
        continue;
      }
      // A negative length or every means unset: length defaults to steps times step, every to
      // length; 8 steps of 0.5 beats repeat every 4 beats.
      const double length = p->length >= 0 ? p->length : p->steps.size() * p->step;
      const double every = pl.every >= 0 ? pl.every : length;
      // A block that overflows names the placement that filled it.
      const Diagnostic placed{messages_->file(), pl.loc, -1,
                              fmt::format("pattern '{}' played at beat {:g}: ", p->name, pl.at),
                              ""};
      bool has_items = false;
      for (const auto& step : p->steps) has_items = has_items || !step.empty();
      // A pattern with no items plays nothing, so its placement is skipped without a message.
      bool in_range = has_items;
      for (int rep = 0; rep < pl.times && in_range && !full_; ++rep) {
        // Example: placed at beat 1 with every 4, repetition 1 starts at beat 5, and its step 2 of
        // 0.25 beats sounds at 5.5.
        const double start = pl.at + rep * every;
        for (size_t s = 0; s < p->steps.size() && in_range && !full_; ++s) {
          const double t = start + s * p->step;
          for (const PatternItem& item : p->steps[s]) {
            const int64_t on = block_of_samples(samples_of_beats(t, tempo));
            const double len = item.length > 0 ? item.length : 1.0;
            // A note lasts item.length steps, one by default; a controller item uses only its
            // start block.
            const int64_t end = block_of_samples(samples_of_beats(t + len * p->step, tempo));
            if (on < 0 || (!item.controller && end < 0)) {
              messages_->error(
                  pl.loc,
                  fmt::format("pattern '{}' played at beat {:g} has an event at beat {:g}, {}",
                              p->name, pl.at, on < 0 ? t : t + len * p->step, beyond_last_block()),
                  event_range_hint(tempo));
              // One out-of-range event ends this placement for every remaining repetition, so it
              // is reported once.
              in_range = false;
              break;
            }
            if (item.controller) {
              if (!add_event(on, pl.channel, kStreamController, item.number, item.value, placed,
                             events))
                break;
              continue;
            }
            const int key = item.number + pl.transpose;
            if (key < 0 || key > 127) {
              // Every repetition would say the same.
              messages_->error(
                  pl.loc, fmt::format("transposed key {} of pattern '{}' is outside 0 to 127", key,
                                      p->name));
              in_range = false;
              break;
            }
            // A note-off stays at least one block after its note-on, so a short note that rounds
            // onto its start still ends.
            const int64_t off = std::max(end, on + 1);
            if (!add_event(on, pl.channel, kStreamNoteOn, key,
                           item.value >= 0 ? item.value : p->velocity, placed, events) ||
                !add_event(off, pl.channel, kStreamNoteOff, key, 0, placed, events))
              break;
          }
        }
      }
    }
  }

  void events_from_midi(const std::string& path, SourceLoc loc, std::optional<float>* tempo,
                        std::vector<PendingEvent>* events) {
    // Once a block has overflowed, later MIDI files are not even read.
    if (full_) return;
    std::vector<uint8_t> bytes;
    std::string reason;
    const bool read = options_.read_file
                          ? options_.read_file(path, &bytes, &reason)
                          : (reason = "the compiler was given no file reader", false);
    if (!read) {
      messages_->error(loc, reason.empty()
                                ? fmt::format("cannot read MIDI file '{}'", path)
                                : fmt::format("cannot read MIDI file '{}': {}", path, reason));
      return;
    }
    MidiFile midi;
    MidiError merr;
    if (!ReadMidiFile(bytes, &midi, &merr)) {
      messages_->add({path, {}, merr.offset, merr.message, ""});
      return;
    }
    // Any tempo differing from the first rejects the whole file.
    for (size_t k = 1; k < midi.tempi.size(); ++k) {
      if (midi.tempi[k].micros_per_quarter != midi.tempi[0].micros_per_quarter) {
        messages_->add(
            {path,
             {},
             midi.tempi[k].offset,
             fmt::format("tempo changes from {:.3f} to {:.3f} beats per minute at tick {}; a "
                         "song has a single tempo",
                         60e6 / midi.tempi[0].micros_per_quarter,
                         60e6 / midi.tempi[k].micros_per_quarter, midi.tempi[k].tick),
             "export the MIDI file at one tempo"});
        return;
      }
    }
    // The first file with a tempo sets the song's tempo when the source gave none; later files and
    // the patterns then use it.
    if (!tempo->has_value() && !midi.tempi.empty())
      *tempo = static_cast<float>(60e6 / midi.tempi[0].micros_per_quarter);
    // With no tempo from the source or any file so far, ticks are converted at 120 beats per
    // minute.
    const float bpm = tempo->value_or(120.0f);
    auto block_of_tick = [&](int64_t tick) {
      // A positive ticks_per_quarter means ticks count beats; otherwise they count seconds through
      // ticks_per_second.
      if (midi.ticks_per_quarter > 0)
        return block_of_samples(
            samples_of_beats(static_cast<double>(tick) / midi.ticks_per_quarter, bpm));
      return block_of_samples(static_cast<double>(tick) / midi.ticks_per_second * kSampleRate);
    };
    // Note-offs that quantise onto their note-on's block move one block later, so
    // that the note still ends (note-offs of a block are dispatched first). Each
    // key's sounding notes are a queue: a note-off ends the oldest.
    std::vector<std::deque<int64_t>> sounding(16 * 128);
    for (const MidiEvent& e : midi.events) {
      const Diagnostic where{path, {}, e.offset, "", ""};
      int64_t time = block_of_tick(e.tick);
      // Indexed by channel times 128 plus key, so each key of each channel has its own queue.
      std::deque<int64_t>& on = sounding[e.channel * 128 + e.number];
      bool added = true;
      if (e.type == MidiEvent::kNoteOn) {
        on.push_back(time);
        added = add_event(time, e.channel, kStreamNoteOn, e.number, e.value, where, events);
      } else if (e.type == MidiEvent::kNoteOff) {
        // With no sounding note of its key, a note-off keeps its own quantised time.
        if (!on.empty()) {
          time = std::max(time, on.front() + 1);
          on.pop_front();
        }
        added = add_event(time, e.channel, kStreamNoteOff, e.number, 0, where, events);
      } else if (e.number < 120) {
        // 120..127 are channel mode messages (all notes off, reset, ...), not
        // controller data; kept, they would play the note switches of keys 68..75.
        added = add_event(time, e.channel, kStreamController, e.number, e.value, where, events);
      }
      // A full block stops this file; the test at the top then skips any later file.
      if (!added) return;
    }
  }

  bool valid_tempo(float tempo) {
    // NaN fails tempo > 0 and infinity fails isfinite, so both are rejected along with zero and
    // negatives.
    if (tempo > 0.0f && std::isfinite(tempo)) return true;
    messages_->error(src_.tempo_loc, "the tempo must be a positive number of beats per minute");
    return false;
  }

  void run() {
    std::optional<float> tempo = src_.tempo;
    // A tempo written in the source is checked before any event is built.
    if (tempo && !valid_tempo(*tempo)) return;
    std::vector<PendingEvent> events;
    std::vector<StreamBlock> blocks;
    if (src_.explicit_layout) {
      // The error is recorded but the explicit blocks are still used and the image is still built;
      // messages are then no longer ok.
      if (!src_.placements.empty() || !src_.midi_sources.empty() || !options_.midi_files.empty())
        messages_->error(src_.explicit_loc,
                         "an explicit layout lists its stream blocks; it cannot also play "
                         "patterns or import MIDI files");
      for (const ExplicitStream& s : src_.streams) blocks.push_back(s.block);
    } else {
      if (!src_.streams.empty())
        messages_->error(src_.streams[0].loc, "stream blocks are given only in an explicit layout",
                         "write 'layout explicit' at the top, or use patterns and 'play'");
      for (const auto& [path, loc] : src_.midi_sources) {
        std::string full = path;
        // Relative paths are resolved against base_dir; absolute paths, or an empty base_dir,
        // leave the path as written.
        if (!options_.base_dir.empty() && !path.empty() && path[0] != '/')
          full = options_.base_dir + "/" + path;
        // Files named in the song are read before those in the options, so the song's own first
        // file with a tempo wins.
        events_from_midi(full, loc, &tempo, &events);
      }
      for (const std::string& path : options_.midi_files)
        events_from_midi(path, {}, &tempo, &events);
      // Patterns need a tempo; 120 is used when neither the source nor any MIDI file gave one.
      if (!tempo) tempo = 120.0f;
      events_from_patterns(*tempo, &events);
      // Events of equal time keep the order they were added in: MIDI files first, then patterns.
      std::stable_sort(
          events.begin(), events.end(),
          [](const PendingEvent& a, const PendingEvent& b) { return a.time < b.time; });
      for (int ch = 0; ch < kChannelCount; ++ch) {
        // Every channel gets a note-off and a note-on block, even empty ones; controller blocks
        // follow only for controllers in use, in ascending number through the map.
        for (int type : {kStreamNoteOff, kStreamNoteOn}) {
          StreamBlock b;
          b.header = StreamHeader::make(ch, type);
          for (const PendingEvent& e : events)
            if (e.channel == ch && e.type == type)
              b.events.push_back({static_cast<uint32_t>(e.time), e.value, e.velocity});
          blocks.push_back(std::move(b));
        }
        std::map<int, StreamBlock> controllers;
        for (const PendingEvent& e : events) {
          if (e.channel != ch || e.type != kStreamController) continue;
          StreamBlock& b = controllers[e.controller];
          b.header = StreamHeader::make(ch, kStreamController, e.controller);
          b.events.push_back({static_cast<uint32_t>(e.time), e.value, 0});
        }
        for (auto& [cc, b] : controllers) blocks.push_back(std::move(b));
      }
    }
    if (!tempo) tempo = 120.0f;
    // Checked again, since the tempo may have come from a MIDI file.
    if (!valid_tempo(*tempo)) return;
    // With no events and no length given, the song lasts 44100 frames.
    int64_t length = 44100;
    if (src_.length) {
      length = *src_.length;
    } else {
      int64_t last = -1;
      for (const StreamBlock& b : blocks)
        for (const StreamEvent& e : b.events) last = std::max<int64_t>(last, e.time);
      if (last >= 0)
        length = std::min<int64_t>((last + 1) * src_.block + 2 * 44100, kMaxTotalSamples);
    }
    for (const StreamBlock& b : blocks)
      for (const StreamEvent& e : b.events)
        if (static_cast<int64_t>(e.time) * src_.block > 0x7FFFFFFF) {
          messages_->error(
              {}, fmt::format("an event at block {} lies beyond the time range of {}-frame "
                              "blocks",
                              e.time, src_.block));
          return;
        }
    // Too many blocks is reported, yet the image below is still written.
    if (blocks.size() > kMaxStreamBlocks)
      messages_->error(
          {}, fmt::format("{} stream blocks; at most {}", blocks.size(), kMaxStreamBlocks));
    song_->events = BuildEventImage(*tempo, static_cast<int32_t>(length), src_.block, blocks);
  }

 private:
  const SongSource& src_;
  const CompileOptions& options_;
  Messages* messages_;
  Song* song_;
  // Events so far in each stream block, by channel and block (kBlocksPerChannel).
  std::vector<std::array<size_t, kBlocksPerChannel>> block_events_ =
      std::vector<std::array<size_t, kBlocksPerChannel>>(kChannelCount);
  bool full_ = false;  // a block has passed its limit; nothing more is added
};

}  // namespace

void BuildEvents(const SongSource& source, const CompileOptions& options, Messages* messages,
                 Song* song) {
  EventBuilder(source, options, messages, song).run();
}

}  // namespace exm::songfmt
