// The check that splits a song's channels into sets that may render on
// separate threads: a table of small graphs with the sets they make, why
// channels share a set, and why a song renders serially.
#include "engine/channel_sets.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/render.h"
#include "tests/support/song_builder.h"

namespace exm {
namespace {

// The sets of more than one channel, as "[0 1] [4 5]".
std::string SharedSets(const ChannelSetPlan& plan) {
  // Sets of one channel are skipped. Sets {0 1}, {2} and {4 5} give "[0 1] [4 5]", and a plan with
  // no shared set gives an empty string.
  std::string text;
  for (const ChannelSetPlan::Set& set : plan.sets) {
    if (set.channels.size() < 2) continue;
    text += text.empty() ? "[" : " [";
    // Piece by piece: GCC 12 warns falsely (-Wrestrict) about
    // `const char* + std::string` at -O3.
    for (size_t k = 0; k < set.channels.size(); ++k) {
      if (k > 0) text += ' ';
      text += std::to_string(set.channels[k]);
    }
    text += "]";
  }
  return text;
}

std::string Joins(const ChannelSetPlan& plan) {
  std::string text;
  // Each reason is followed by "; ", so a test can look for part of one reason with find().
  for (const std::string& join : plan.joins) text += join + "; ";
  return text;
}

// Five instruments put in front of every case's text. tone and tone2 differ only in wave, so two
// channels can each play an instrument without sharing one. hiss draws noise, phased uses
// random_phase, and calm is a Formula with no noise; these serve the random-sequence cases.
constexpr const char* kTone = R"exms(
instrument tone {
  env = Envelope(0, 0.2, 0.5, 0.2, 1)
  out = VoiceRoot(UnisonOscillator(0, 0, 0.5, 0, 0, 0.4) wave=saw follow_pitch, env, IsActive(env))
}
instrument hiss {
  env = Envelope(0, 0.2, 0.5, 0.2, 1)
  out = VoiceRoot(Noise(0, 0.3), env, IsActive(env))
}
instrument phased {
  env = Envelope(0, 0.2, 0.5, 0.2, 1)
  out = VoiceRoot(UnisonOscillator(0, 0, 0.5, 0, 0, 0.4) wave=saw follow_pitch random_phase, env, IsActive(env))
}
instrument calm {
  env = Envelope(0, 0.2, 0.5, 0.2, 1)
  out = VoiceRoot(Formula(VoiceNote(1), 0) expr="out = sin(tautime * freq)", env, IsActive(env))
}
instrument tone2 {
  env = Envelope(0, 0.2, 0.5, 0.2, 1)
  out = VoiceRoot(UnisonOscillator(0, 0, 0.5, 0, 0, 0.4) wave=pulse follow_pitch, env, IsActive(env))
}
length 6400
)exms";

struct Case {
  const char* name;
  const char* song;    // appended to the instruments above
  const char* shared;  // SharedSets
  // Sets cover channels 0 to 15 whether or not the song defines them: 16 sets when nothing joins,
  // 15 when two channels share one, and 1 when all do.
  size_t set_count;    // sets in all
  const char* join;    // a part of the join reasons ("" for none)
  const char* serial;  // a part of the serial reason ("" when parallel)
};

// Reading another channel's controller from a channel joins the two channels, while the master
// reading one does not. A channel reading a master-section node joins channels 0 and 1 yet stays
// parallel. The master drawing noise makes the song serial only while some channel draws too. A
// channel reading the master output, or a master reading a channel node through a controller, also
// makes it serial.
const Case kCases[] = {
    {"independent channels", R"exms(
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      channel 1 {
        b = VoiceManager(tone2, 0, 0, 0)
        ChannelRoot(ChannelInstruments(b), 1)
      }
     )exms",
     "", 16, "", ""},
    {"a sidechain joins the channel it reads", R"exms(
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        bus = ChannelInstruments(a)
        ChannelRoot(bus, 1)
      }
      channel 1 {
        b = VoiceManager(tone2, 0, 0, 0)
        ChannelRoot(Compressor(ChannelInstruments(b), bus, 0.6, -0.3, 0.02, 0.1), 1)
      }
     )exms",
     "[0 1]", 15, "channels 0 and 1 share the ChannelInstruments", ""},
    {"a shared global node", R"exms(
      wobble = Lfo(0.2, 0, 1, 1) wave=sine
      channel 2 {
        a = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(Mul(ChannelInstruments(a), wobble), 1)
      }
      channel 5 {
        b = VoiceManager(tone2, 0, 0, 0)
        ChannelRoot(Mul(ChannelInstruments(b), wobble), 1)
      }
     )exms",
     "[2 5]", 15, "channels 2 and 5 share the Lfo", ""},
    {"one instrument played by two channels", R"exms(
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      channel 3 {
        b = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(ChannelInstruments(b), 1)
      }
     )exms",
     "[0 3]", 15, "channels 0 and 3 share the", ""},
    {"noise in two channels", R"exms(
      channel 1 {
        a = VoiceManager(hiss, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      channel 4 {
        b = VoiceManager(phased, 0, 0, 0)
        ChannelRoot(ChannelInstruments(b), 1)
      }
      channel 6 {
        c = VoiceManager(calm, 0, 0, 0)
        ChannelRoot(ChannelInstruments(c), 1)
      }
     )exms",
     "[1 4]", 15, "channels 1 and 4 draw from the shared random sequence", ""},
    {"noise in one channel only", R"exms(
      channel 1 {
        a = VoiceManager(hiss, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      channel 4 {
        b = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(ChannelInstruments(b), 1)
      }
     )exms",
     "", 16, "", ""},
    {"a formula that draws", R"exms(
      instrument rattle {
        env = Envelope(0, 0.2, 0.5, 0.2, 1)
        out = VoiceRoot(Formula(0, 0) expr="out = noise * 0.25", env, IsActive(env))
      }
      channel 0 {
        a = VoiceManager(rattle, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      channel 9 {
        b = VoiceManager(hiss, 0, 0, 0)
        ChannelRoot(ChannelInstruments(b), 1)
      }
     )exms",
     "[0 9]", 15, "draw from the shared random sequence", ""},
    {"a controller of another channel", R"exms(
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), Controller(1) channel=7 cc=11)
      }
     )exms",
     "[0 7]", 15, "reads channel 7's controller 11", ""},
    {"the master reads a channel's controller", R"exms(
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      root = MasterOut(Sum(ch0, ch1), Controller(1) channel=1 cc=7)
     )exms",
     "", 16, "", ""},
    {"the master draws while a channel does", R"exms(
      channel 0 {
        a = VoiceManager(hiss, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      root = MasterOut(Add(ch0, Noise(0, 0.1)), 1)
     )exms",
     "", 16, "", "the master section's Noise at word"},
    {"the master draws alone", R"exms(
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      root = MasterOut(Add(ch0, Noise(0, 0.1)), 1)
     )exms",
     "", 16, "", ""},
    {"a channel reads the master section", R"exms(
      mix = Sum(ch0, ch1)
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(ChannelInstruments(a), 1)
      }
      channel 1 {
        b = VoiceManager(tone2, 0, 0, 0)
        ChannelRoot(Add(ChannelInstruments(b), OnePole(mix, 0.5)), 1)
      }
      root = MasterOut(mix, 1)
     )exms",
     "[0 1]", 15, "channels 0 and 1 share the ChannelRoot", ""},
    {"a channel reads the master output", R"exms(
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        ChannelRoot(Add(ChannelInstruments(a), root), 1)
      }
      root = MasterOut(Sum(ch0, ch1), 1)
     )exms",
     "[0 1]", 15, "channels 0 and 1 share the ChannelRoot", "channel 0 reads the master output"},
    {"the master reads without pulling", R"exms(
      channel 0 {
        a = VoiceManager(tone, 0, 0, 0)
        bus = ChannelInstruments(a)
        ChannelRoot(bus, 1)
      }
      root = MasterOut(Sum(ch0, Controller(bus) channel=0 cc=7), 1)
     )exms",
     "", 16, "", "reads channel 0's ChannelInstruments"},
    {"every channel in one set", R"exms(
      wobble = Lfo(0.2, 0, 1, 1) wave=sine
      channel 0 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 1 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 2 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 3 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 4 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 5 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 6 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 7 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 8 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 9 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 10 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 11 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 12 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 13 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 14 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
      channel 15 {
        ChannelRoot(ChannelInstruments(), wobble)
      }
     )exms",
     "[0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15]", 1, "share the Lfo", "every channel is in one set"},
};

TEST(ChannelSets, TableOfGraphs) {
  for (const Case& c : kCases) {
    // Each case's text follows the shared instruments, so its channels can name tone, hiss and the
    // rest.
    const Song song = test::CompileSongText(std::string(kTone) + c.song);
    const ChannelSetPlan plan = PlanChannelSets(song);
    EXPECT_EQ(SharedSets(plan), c.shared) << c.name;
    EXPECT_EQ(plan.sets.size(), c.set_count) << c.name;
    // An empty join string expects no join reason at all. Otherwise the string need only appear
    // somewhere among the reasons.
    if (*c.join == 0) {
      EXPECT_TRUE(plan.joins.empty()) << c.name << ": " << Joins(plan);
    } else {
      EXPECT_NE(Joins(plan).find(c.join), std::string::npos) << c.name << ": " << Joins(plan);
    }
    // An empty serial string requires a parallel plan. Otherwise the serial reason must contain
    // the string.
    if (*c.serial == 0) {
      EXPECT_TRUE(plan.parallel()) << c.name << ": " << plan.serial_reason;
    } else {
      EXPECT_NE(plan.serial_reason.find(c.serial), std::string::npos)
          << c.name << ": " << plan.serial_reason;
    }
  }
}

// Every set lists the nodes the master section reads in the order its pull
// reaches them, a node read twice listed twice.
TEST(ChannelSets, MasterCallsFollowThePull) {
  const Song song = test::CompileSongText(std::string(kTone) + R"exms(
    channel 0 {
      a = VoiceManager(tone, 0, 0, 0)
      bus = ChannelInstruments(a)
      ChannelRoot(bus, 1)
    }
    channel 1 {
      b = VoiceManager(tone2, 0, 0, 0)
      ChannelRoot(ChannelInstruments(b), 1)
    }
    sends = Sum(Mul(ch0, 0.5), Mul(ch1, 0.5))
    root = MasterOut(Sum(Compressor(Sum(ch0, ch1), bus, 0.6, -0.3, 0.02, 0.1), sends), Controller(1) channel=1 cc=7)
  )exms");
  const ChannelSetPlan plan = PlanChannelSets(song);
  // The two sets hold different calls, so channels 0 and 1 stay apart even though the master's
  // compressor reads bus from inside channel 0.
  ASSERT_TRUE(plan.parallel()) << plan.serial_reason;
  const ChannelSetPlan::Set& zero = plan.sets[plan.set_of(0)];
  const ChannelSetPlan::Set& one = plan.sets[plan.set_of(1)];
  // Sums pull from their last input: the sends first, channel 1 before 0.
  const uint32_t ch0 = 3, ch1 = 6;
  // bus is taken as the graph word right after ch0's, so the test follows the compiled layout
  // rather than naming the node.
  const uint32_t bus = song.graph[ch0 + 1];
  // calls keep every read: ch0 once from the sends and once from the compressor's sum, and bus
  // once as the sidechain. entries list each node once.
  EXPECT_EQ(zero.calls, (std::vector<uint32_t>{ch0, ch0, bus}));
  EXPECT_EQ(zero.entries, (std::vector<uint32_t>{ch0, bus}));
  // Channel 1 is read twice the same way, and no other node of its set is read.
  EXPECT_EQ(one.calls, (std::vector<uint32_t>{ch1, ch1}));
  // Master controller reads are keyed channel * 128 + controller, so channel 1, cc 7 gives 135.
  EXPECT_EQ(plan.master_controllers, (std::vector<uint32_t>{1 * 128 + 7}));
}

}  // namespace
}  // namespace exm
