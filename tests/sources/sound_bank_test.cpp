// Sound bank files: the DLS byte scan on small files made here, a tiny
// SoundFont 2 made here, refusals, and the choice of the bank file.
#include "platform/sound_bank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/sample_bank.h"
#include "tests/voices/voice_rig.h"

namespace exm {
namespace {

using test::Ref;

using Bytes = std::vector<uint8_t>;

// Writes v as four bytes, lowest first, which is the little-endian order RIFF files use;
// 0x01020304 becomes 04 03 02 01.
void put32(Bytes& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
// Two bytes, low byte first. A negative sample cast from int16_t keeps its two's-complement bits,
// so -2 is written as FE FF.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Copies the text's bytes without a terminating NUL, so a four-character id such as "data" takes
// exactly four bytes.
void put_text(Bytes& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text)); }
// Joins the parts in order, which places chunks and loose bytes side by side at exact offsets.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// A chunk with `declared` as its size field (the content's size unless given),
// padded to even size unless `pad` is false.
Bytes chunk(const char* id, const Bytes& content, bool pad = true,
            std::optional<uint32_t> declared = {}) {
  Bytes b;
  put_text(b, id);
  // The size field counts only the content, not the 8-byte header or the pad byte. Passing
  // `declared` lets a row claim more bytes than actually follow, as the size-1000 row below does.
  put32(b, declared.value_or(static_cast<uint32_t>(content.size())));
  b.insert(b.end(), content.begin(), content.end());
  // A 3-byte content gets one zero byte, so the chunk takes 8 + 3 + 1 = 12 bytes. With pad false
  // it takes 11, and the next chunk starts at an odd offset.
  if (pad && content.size() % 2) b.push_back(0);
  return b;
}
// A LIST chunk puts the four-character list type first in its content, and its size field counts
// that type.
Bytes list(const char* type, const Bytes& content) {
  Bytes b;
  put_text(b, type);
  b.insert(b.end(), content.begin(), content.end());
  return chunk("LIST", b);
}
// Has the same shape as list(), under the id "RIFF", with the form type (such as "DLS " or "sfbk")
// first.
Bytes riff(const char* form, const Bytes& content) {
  Bytes b;
  put_text(b, form);
  b.insert(b.end(), content.begin(), content.end());
  return chunk("RIFF", b);
}
// Each value becomes two little-endian bytes, so n values make 2n bytes of payload.
Bytes samples(std::initializer_list<int16_t> values) {
  Bytes b;
  for (int16_t v : values) put16(b, static_cast<uint16_t>(v));
  return b;
}
// Stops at the first NUL, as strlen does, so raw("Piano\0") gives five bytes; the chunk's pad byte
// then puts a zero after the name.
Bytes raw(const char* text) { return Bytes(text, text + std::strlen(text)); }

// The expected frames of a "data" chunk of `n` bytes holding `values`.
std::vector<double> doubled(size_t n, std::initializer_list<int16_t> values) {
  // The scan gives one frame per payload byte, so there are n frames; bytes that no whole sample
  // fills stay 0.
  std::vector<double> frames(n, 0.0);
  size_t m = 0;
  for (int16_t v : values) {
    // A sample needs both frames of its two bytes. With n = 5 and three values, the third would
    // need frames 4 and 5, so it is dropped and frame 4 stays 0.
    if (2 * m + 1 >= n) break;
    // Each 16-bit sample fills the frames of its two bytes, scaled by 1/32768, so -32768 maps to
    // -1.0.
    frames[2 * m] = frames[2 * m + 1] = v / 32768.0;
    ++m;
  }
  return frames;
}

// Each row is scanned on its own. The expected waves come in file order, one for each "data" tag
// the scan finds.
TEST(DlsScan, FindsEveryDataChunkByteByByte) {
  struct Row {
    const char* name;
    Bytes file;
    std::vector<std::vector<double>> waves;
  };
  // In the payload row, the inner "data" text comes back as two samples, because a payload is
  // skipped whole. In the row after it, the chunk starting right after a payload is passed over,
  // and only the chunk behind "-" is found.
  const Row rows[] = {
      {"two samples fill four frames",
       riff("DLS ", chunk("data", samples({16384, -32768}))),
       {doubled(4, {16384, -32768})}},
      {"odd size: the last frame stays 0",
       riff("DLS ", chunk("data", cat({samples({1000, 2000}), Bytes{7}}))),
       {doubled(5, {1000, 2000})}},
      {"size 0 and size 1",
       cat({chunk("data", {}), raw("xx"), chunk("data", {9}, false)}),
       {{}, {0.0}}},
      {"tag at an odd offset", cat({raw("abc"), chunk("data", samples({-2}))}), {doubled(2, {-2})}},
      {"a payload is never searched",
       cat({chunk("data", cat({raw("data"), samples({5, 6})})), raw("y")}),
       {doubled(8, {0x6164, 0x6174, 5, 6})}},
      {"the byte right after a payload is not a tag start",
       cat({chunk("data", samples({3})), chunk("data", samples({4})), raw("-"),
            chunk("data", samples({5}))}),
       {doubled(2, {3}), doubled(2, {5})}},
      {"a size past the end is cut to the bytes read",
       chunk("data", samples({7, 8, 9}), true, 1000),
       {doubled(6, {7, 8, 9})}},
      {"a tag without its size", raw("..data\x02"), {{}}},
      {"no tags", riff("DLS ", chunk("wave", samples({1, 2}))), {}},
  };
  for (const Row& row : rows) {
    BankContents bank;
    // The scan looks for tags byte by byte, so loose bytes and odd offsets between chunks are
    // allowed.
    ScanDls(row.file, &bank);
    ASSERT_EQ(bank.waves.size(), row.waves.size()) << row.name;
    for (size_t k = 0; k < row.waves.size(); ++k)
      EXPECT_EQ(bank.waves[k].frames, row.waves[k]) << row.name << " wave " << k;
    // bytes_read counts the whole input in every row, including the row whose size field claims
    // 1000 bytes.
    EXPECT_EQ(bank.bytes_read, row.file.size()) << row.name;
  }
}

TEST(DlsScan, KeepsTheFirst512WavesAndReadsTenMebibytes) {
  Bytes many;
  // A byte between chunks: the one right after a payload is skipped.
  for (int k = 0; k < 600; ++k)
    many = cat({many, chunk("data", samples({static_cast<int16_t>(k)})), raw("-")});
  // Each chunk is followed by a "-", so every one of the 600 tags is found. Without that byte,
  // each second chunk would start right after a payload and be skipped.
  BankContents bank;
  ScanDls(many, &bank);
  // Only the first 512 waves are kept. The last one kept, number 511, holds the sample 511 written
  // for it.
  ASSERT_EQ(bank.waves.size(), 512u);
  EXPECT_EQ(bank.waves[511].frames[0], 511 / 32768.0);

  // The "data" tag sits at kDlsReadLimit - 6, so only two of its four size bytes fall inside the
  // limit. The tag is still found, and its wave gets no frames.
  Bytes big(kDlsReadLimit - 6, 0);
  big = cat({big, chunk("data", samples({100, 200}))});  // its size field is cut at the limit
  // The same bank is scanned into again, and the count of 1 below shows the previous scan's waves
  // do not remain.
  ScanDls(big, &bank);
  // The input runs past the limit, yet bytes_read stops at the limit.
  EXPECT_EQ(bank.bytes_read, kDlsReadLimit);
  ASSERT_EQ(bank.waves.size(), 1u);
  EXPECT_EQ(bank.waves[0].frames.size(), 0u);
}

TEST(DlsScan, NamesWavesFromTheirInfoAndFormat) {
  // A WAVE format record: format tag, one channel, 22050 Hz, 44100 bytes per second, 2-byte
  // blocks, 16 bits. Only the rate reaches the result, as original_rate.
  Bytes fmt;
  put16(fmt, 1);
  put16(fmt, 1);
  put32(fmt, 22050);
  put32(fmt, 44100);
  put16(fmt, 2);
  put16(fmt, 16);
  // The wave's sample chunk: unity note 62, 14 cents down, one loop of 2 samples from 1.
  Bytes wsmp;
  // The fields follow DLS wsmp order: record size 20, unity note, fine tune, attenuation, options
  // and loop count. The loop record follows with its own size 16, then loop type, start and
  // length.
  put32(wsmp, 20);
  put16(wsmp, 62);
  put16(wsmp, static_cast<uint16_t>(-14));
  put32(wsmp, 0);
  put32(wsmp, 0);
  put32(wsmp, 1);
  put32(wsmp, 16);
  put32(wsmp, 0);
  // Loop start 1 and length 2 give the loop_end of 1 + 2 = 3 checked below, so the reader stores
  // an end, not a length.
  put32(wsmp, 1);
  put32(wsmp, 2);
  const Bytes wave =
      list("wave", cat({chunk("fmt ", fmt), chunk("wsmp", wsmp), chunk("data", samples({1, 2, 3})),
                        list("INFO", chunk("INAM", raw("Piano\0")))}));
  // An INFO string of odd size without its pad byte before the pool.
  const Bytes file =
      riff("DLS ", cat({list("INFO", chunk("ICMT", raw("odd"), false)),
                        list("wvpl", cat({wave, list("wave", chunk("data", samples({4})))}))}));
  BankContents bank;
  // An empty string means the file was read; any other text gives the reason it was refused.
  ASSERT_EQ(ReadSoundBank(file, &bank), "");
  ASSERT_EQ(bank.waves.size(), 2u);
  EXPECT_EQ(bank.waves[0].name, "Piano");
  EXPECT_EQ(bank.waves[0].original_rate, 22050u);
  // Frames are doubled here as in the scan: the 6-byte "data" chunk gives six frames, while
  // sample_total counts its 3 samples.
  EXPECT_EQ(bank.waves[0].frames, doubled(6, {1, 2, 3}));
  EXPECT_EQ(bank.waves[0].sample_total, 3u);
  EXPECT_TRUE(bank.waves[0].tuning.known);
  EXPECT_EQ(bank.waves[0].tuning.root_key, 62);
  EXPECT_EQ(bank.waves[0].tuning.cents, -14);
  EXPECT_TRUE(bank.waves[0].tuning.looped);
  EXPECT_EQ(bank.waves[0].tuning.loop_start, 1u);
  EXPECT_EQ(bank.waves[0].tuning.loop_end, 3u);
  // The second wave has no INFO list, so its name stays empty.
  EXPECT_EQ(bank.waves[1].name, "");
  EXPECT_FALSE(bank.waves[1].tuning.known);  // no wsmp chunk
}

// A SoundFont with the given sample headers over `smpl` words.
struct Header {
  const char* name;
  // These are sample indices into smpl, and end lies one past the last sample, so end - start is
  // the wave's length.
  uint32_t start, end, rate;
  uint16_t type = 1;
  uint8_t root = 60;
  int8_t cents = 0;
  std::optional<uint32_t> loop_start = {}, loop_end = {};  // default: the wave's start and end
};
// Builds a whole sfbk file: INFO with the version, sdta with the samples, and pdta with one zeroed
// preset record and the sample headers. `version` goes into the major field of ifil.
Bytes soundfont(const std::vector<int16_t>& smpl, const std::vector<Header>& headers,
                uint16_t version = 2, bool pad_info = true) {
  Bytes ifil;
  put16(ifil, version);
  put16(ifil, 1);
  Bytes words;
  for (int16_t s : smpl) put16(words, static_cast<uint16_t>(s));
  Bytes shdr;
  std::vector<Header> all = headers;
  // The header list ends with a zeroed record named "EOS". Every test's count of waves leaves it
  // out.
  all.push_back({"EOS", 0, 0, 0, 0});
  for (const Header& h : all) {
    char name[20] = {};
    // Each name is copied into 20 zero bytes, so a name of 20 characters or more fills all 20 and
    // has no NUL.
    std::memcpy(name, h.name, std::min<size_t>(std::strlen(h.name), sizeof name));
    shdr.insert(shdr.end(), name, name + 20);
    put32(shdr, h.start);
    put32(shdr, h.end);
    // The loop points default to the wave's own start and end, unless a row gives its own.
    put32(shdr, h.loop_start.value_or(h.start));
    put32(shdr, h.loop_end.value_or(h.end));
    put32(shdr, h.rate);
    shdr.push_back(h.root);
    // The cents byte holds the int8_t's two's-complement bits, so -35 is stored as 221 and must be
    // read back as signed.
    shdr.push_back(static_cast<uint8_t>(h.cents));
    put16(shdr, 0);
    put16(shdr, h.type);
  }
  return riff("sfbk",
              cat({list("INFO", cat({chunk("ifil", ifil), chunk("INAM", raw("tiny"), pad_info)})),
                   list("sdta", chunk("smpl", words)),
                   list("pdta", cat({chunk("phdr", Bytes(38, 0)), chunk("shdr", shdr)}))}));
}

TEST(SoundFont, OneWavePerHeaderAt44100) {
  std::vector<int16_t> smpl;
  for (int m = 0; m < 1000; ++m)
    smpl.push_back(static_cast<int16_t>(std::lround(20000 * std::sin(m * 2 * M_PI / 100))));
  for (int m = 0; m < 300; ++m) smpl.push_back(static_cast<int16_t>(m * 7 - 1000));
  // Five headers give two waves. OutsideSmpl ends at 1400, past the 1300 samples; Empty has its
  // start equal to its end; and Rom has a type the reader skips.
  const std::vector<Header> headers = {
      {"Sine22050", 0, 1000, 22050},      {"Ramp44100", 1000, 1300, 44100},
      {"OutsideSmpl", 1200, 1400, 44100}, {"Empty", 10, 10, 44100},
      {"Rom", 0, 100, 44100, 0x8001},
  };
  for (bool pad : {true, false}) {
    BankContents bank;
    ASSERT_EQ(ReadSoundBank(soundfont(smpl, headers, 2, pad), &bank), "");
    EXPECT_EQ(bank.format, BankFormat::kSoundFont2);
    ASSERT_EQ(bank.waves.size(), 2u) << "pad " << pad;
    EXPECT_EQ(bank.waves[0].name, "Sine22050");
    EXPECT_EQ(bank.waves[0].original_rate, 22050u);
    // 1000 samples at 22050 Hz become 1000 × 44100 / 22050 = 2000 frames at 44100 Hz.
    ASSERT_EQ(bank.waves[0].frames.size(), 2000u);
    // Resampled: twice as many frames, the same tone (one period is now 200 frames).
    for (int m = 200; m < 1800; m += 37)
      EXPECT_NEAR(bank.waves[0].frames[m], std::sin(m * 2 * M_PI / 200) * 20000 / 32768, 2e-3) << m;
    EXPECT_EQ(bank.waves[1].name, "Ramp44100");
    ASSERT_EQ(bank.waves[1].frames.size(), 300u);
    // At 44100 Hz nothing is resampled, so each frame equals its sample / 32768 exactly, not just
    // nearly.
    for (int m = 0; m < 300; ++m) EXPECT_EQ(bank.waves[1].frames[m], (m * 7 - 1000) / 32768.0);
  }
}

// A sample of a frame or two at a high rate converts to fewer than half a frame
// at 44100 Hz: it still gives one frame (the samples' mean), as a read and as
// a deferred conversion.
TEST(SoundFont, FewFramesAtAHighRateGiveOneFrame) {
  struct Row {
    uint32_t frames, rate;
  };
  // Each row converts to less than half a frame: 1 × 44100 / 96000 ≈ 0.46, 1 × 44100 / 124962 ≈
  // 0.35, and 2 × 44100 / 192000 ≈ 0.46.
  for (const Row& row : {Row{1, 96000}, Row{1, 124962}, Row{2, 192000}}) {
    const std::vector<int16_t> smpl(row.frames, 16384);
    const Bytes file = soundfont(smpl, {{"Click", 0, row.frames, row.rate}});
    BankContents bank;
    ASSERT_EQ(ReadSoundBank(file, &bank), "") << row.rate;
    ASSERT_EQ(bank.waves.size(), 1u) << row.rate;
    // Every sample is 16384, so the one frame, their mean, is 16384 / 32768 = 0.5.
    EXPECT_EQ(bank.waves[0].frames, std::vector<double>{0.5}) << row.frames << " at " << row.rate;
    WaveSet wanted;
    wanted.set(0);
    // With kSamples the wanted wave gets the byte offset of its samples in the file and their
    // count, and its frames are made later from those.
    ASSERT_EQ(ReadSoundBank(file, &bank, &wanted, SoundFontWaves::kSamples), "");
    const BankWave& w = bank.waves[0];
    std::string error;
    // Each sample takes two bytes, so the wave's bytes start at sample_offset and run for
    // sample_count × 2 bytes.
    EXPECT_EQ(ConvertSoundFontWave(std::span(file).subspan(w.sample_offset, 2 * w.sample_count),
                                   w.original_rate, &error),
              std::vector<double>{0.5})
        << row.frames << " at " << row.rate;
    EXPECT_EQ(error, "");
  }
}

// A long sample at a low rate is cut to the frames a wave may have, read
// whole or deferred; the waves after it are read as without it.
TEST(SoundFont, LongWaveCutToTheFramesAWaveMayHave) {
  constexpr uint32_t kRate = 4000;
  // This is the number of samples at 4000 Hz that become kMaxSoundFontWaveFrames frames at 44100
  // Hz, and the reader keeps this many of Long's samples.
  const auto kept = static_cast<uint32_t>(kMaxSoundFontWaveFrames * kRate / 44100);
  // The file holds 50000 samples more than are kept, then three more for the wave after.
  std::vector<int16_t> smpl(kept + 50000);
  // A sawtooth with a period of 200, rising from -10000 in steps of 100.
  for (size_t m = 0; m < smpl.size(); ++m) smpl[m] = static_cast<int16_t>(m % 200 * 100 - 10000);
  smpl.insert(smpl.end(), {100, 200, 300});
  const auto n = static_cast<uint32_t>(smpl.size());
  const Bytes file = soundfont(smpl, {{"Long", 0, n - 3, kRate}, {"After", n - 3, n, 44100}});
  BankContents bank;
  ASSERT_EQ(ReadSoundBank(file, &bank), "");
  ASSERT_EQ(bank.waves.size(), 2u);
  // Rounding in the resampling may leave the frames up to 20 below kMaxSoundFontWaveFrames; any
  // count above the limit fails.
  EXPECT_LE(bank.waves[0].frames.size(), kMaxSoundFontWaveFrames);
  EXPECT_GT(bank.waves[0].frames.size(), kMaxSoundFontWaveFrames - 20);
  // After is read from its own start and is untouched by Long's cut: its three samples come out at
  // 44100 Hz unchanged.
  EXPECT_EQ(bank.waves[1].frames,
            (std::vector<double>{100 / 32768.0, 200 / 32768.0, 300 / 32768.0}));
  WaveSet wanted;
  wanted.set(0);
  BankContents deferred;
  ASSERT_EQ(ReadSoundBank(file, &deferred, &wanted, SoundFontWaves::kSamples), "");
  // The deferred wave records the cut count, so a later conversion never reaches the dropped
  // samples.
  EXPECT_EQ(deferred.waves[0].sample_count, kept);
}

// With the waves a song names, those are read as without them; the others keep
// their place, name and rate without frames.
TEST(SoundFont, WantedWavesAsInTheWholeBank) {
  std::vector<int16_t> smpl;
  for (int m = 0; m < 1500; ++m) smpl.push_back(static_cast<int16_t>((m * 37) % 5000 - 2500));
  // Outside ends at 1600, past the 1500 samples, and is dropped. The wanted set therefore indexes
  // the waves A, B and C as 0, 1 and 2, not the headers.
  const Bytes file = soundfont(smpl, {{"A", 0, 700, 22050},
                                      {"Outside", 1400, 1600, 44100},
                                      {"B", 700, 1100, 32000},
                                      {"C", 1100, 1500, 44100}});
  BankContents whole;
  ASSERT_EQ(ReadSoundBank(file, &whole), "");
  ASSERT_EQ(whole.waves.size(), 3u);
  // The cases are the empty set, one wave, two waves and all three. Each case reads the file
  // twice, once converting and once deferring.
  for (const std::vector<int>& wanted_waves : {std::vector<int>{}, {1}, {0, 2}, {0, 1, 2}}) {
    WaveSet wanted;
    for (int k : wanted_waves) wanted.set(k);
    BankContents some, deferred;
    // Without a SoundFontWaves argument, the wanted waves are converted during the read.
    ASSERT_EQ(ReadSoundBank(file, &some, &wanted), "");
    ASSERT_EQ(ReadSoundBank(file, &deferred, &wanted, SoundFontWaves::kSamples), "");
    ASSERT_EQ(some.waves.size(), whole.waves.size());
    ASSERT_EQ(deferred.waves.size(), whole.waves.size());
    for (size_t k = 0; k < whole.waves.size(); ++k) {
      EXPECT_EQ(some.waves[k].name, whole.waves[k].name);
      EXPECT_EQ(some.waves[k].original_rate, whole.waves[k].original_rate);
      EXPECT_EQ(deferred.waves[k].name, whole.waves[k].name);
      // Deferred reads never fill frames, whether a wave is wanted or not.
      EXPECT_TRUE(deferred.waves[k].frames.empty()) << k;
      if (wanted.test(k)) {
        // A wave's frames do not depend on which other waves are read.
        EXPECT_EQ(some.waves[k].frames, whole.waves[k].frames) << k;  // bit for bit
        // Converted later from their place in the file, the same frames.
        const BankWave& w = deferred.waves[k];
        std::string error;
        EXPECT_EQ(ConvertSoundFontWave(std::span(file).subspan(w.sample_offset, 2 * w.sample_count),
                                       w.original_rate, &error),
                  whole.waves[k].frames)
            << k;
        EXPECT_EQ(error, "");
      } else {
        EXPECT_TRUE(some.waves[k].frames.empty()) << k;
        // An unwanted wave records no samples to convert later.
        EXPECT_EQ(deferred.waves[k].sample_count, 0u) << k;
      }
    }
  }
}

// Root key, fine tuning and loop as each header stores them; the loop counted
// from the wave's start, and none where its points leave the wave.
TEST(SoundFont, TuningAndLoopAsTheHeadersStoreThem) {
  struct Row {
    Header header;
    WaveTuning expected;
  };
  // The header's loop points are absolute and come back counted from the wave's start: Later
  // starts at 200, so 250 to 390 become 50 to 190. NoPitch loses its loop because 100 lies before
  // its start of 200, LoopPastEnd because 201 is past its end of 200, and EmptyLoop because its
  // start equals its end. Root and cents are kept in every row, even 255.
  const Row rows[] = {
      {{"Piano", 0, 200, 22050, 1, 87, -35, 150, 198}, {true, 87, -35, true, 150, 198}},
      {{"Later", 200, 400, 44100, 1, 60, 12, 250, 390}, {true, 60, 12, true, 50, 190}},
      {{"NoPitch", 200, 400, 44100, 1, 255, 0, 100, 390}, {true, 255, 0, false, 0, 0}},
      {{"LoopPastEnd", 0, 200, 44100, 1, 48, 50, 10, 201}, {true, 48, 50, false, 0, 0}},
      {{"EmptyLoop", 0, 200, 44100, 1, 72, -50, 120, 120}, {true, 72, -50, false, 0, 0}},
  };
  std::vector<Header> headers;
  for (const Row& row : rows) headers.push_back(row.header);
  BankContents bank;
  // 400 samples of value 3 cover every header, from 0 to 400.
  ASSERT_EQ(ReadSoundBank(soundfont(std::vector<int16_t>(400, 3), headers), &bank), "");
  ASSERT_EQ(bank.waves.size(), std::size(rows));
  for (size_t k = 0; k < std::size(rows); ++k) {
    const WaveTuning& got = bank.waves[k].tuning;
    const WaveTuning& want = rows[k].expected;
    // sample_total is the header's end minus its start, which is 200 in each row.
    EXPECT_EQ(bank.waves[k].sample_total, rows[k].header.end - rows[k].header.start);
    EXPECT_EQ(got.known, want.known) << rows[k].header.name;
    EXPECT_EQ(got.root_key, want.root_key) << rows[k].header.name;
    EXPECT_EQ(got.cents, want.cents) << rows[k].header.name;
    EXPECT_EQ(got.looped, want.looped) << rows[k].header.name;
    EXPECT_EQ(got.loop_start, want.loop_start) << rows[k].header.name;
    EXPECT_EQ(got.loop_end, want.loop_end) << rows[k].header.name;
  }
}

TEST(SoundFont, RefusesWhatItCannotRead) {
  struct Row {
    const char* name;
    Bytes file;
    const char* reason_part;
  };
  const std::vector<int16_t> smpl(100, 5);
  // A version of 3 in ifil and a compressed sample type are both refused with a reason naming
  // SoundFont 3. A file without sdta names the missing smpl chunk, and a RIFF of another form or
  // plain text is called neither kind.
  const Row rows[] = {
      {"SoundFont 3", soundfont(smpl, {{"a", 0, 50, 44100}}, 3), "SoundFont 3"},
      {"compressed sample", soundfont(smpl, {{"a", 0, 50, 44100, 0x11}}), "SoundFont 3"},
      {"no samples chunk", riff("sfbk", list("pdta", chunk("shdr", Bytes(46, 0)))), "smpl"},
      {"another RIFF form", riff("WAVE", chunk("data", samples({1}))), "neither"},
      {"text", raw("hello"), "neither"},
  };
  for (const Row& row : rows) {
    BankContents bank;
    const std::string why = ReadSoundBank(row.file, &bank);
    // Only a part of the reason is required, so the wording around it may change.
    EXPECT_NE(why.find(row.reason_part), std::string::npos) << row.name << ": " << why;
  }
}

// The waves a song can play: GmSample nodes reached from the root, through
// global nodes and through a voice subgraph; not an unconnected one.
TEST(SoundBankWaves, NamedByReachableGmSamples) {
  test::TestSong t;
  // A GmSample naming wave 7, fed into the master mix below.
  const Ref in_mix = t.node(op::kGmSample, {}, {7});
  // Wave 300 is reached only through the voice's sample player.
  const Ref in_voice = t.node(op::kGmSample, {}, {300}, false);
  t.node(op::kGmSample, {}, {42});  // reached by nothing
  const Ref player = t.node(op::kSamplePlayer,
                            {in_voice, t.constant(0), t.constant(0), t.constant(0), t.constant(0),
                             t.constant(1), t.constant(0)},
                            {0}, false);
  const Ref env = t.node(
      op::kEnvelope,
      {t.constant(0.01f), t.constant(0.05f), t.constant(0.5f), t.constant(0.05f), t.constant(1)},
      {0}, false);
  const Ref root = test::voice_root(t, player, env, t.node(op::kIsActive, {env}, {}, false));
  t.instrument(3, test::manager(t, root));
  t.master(t.node(op::kAdd, {in_mix, t.constant(0)}));
  WaveSet expected;
  expected.set(7);
  expected.set(300);
  // Only waves 7 and 300 are named; 42 stays out even though a node names it.
  EXPECT_EQ(WavesNamedBy(t.build(64)), expected);
}

TEST(SoundFont, InstalledGeneralMidiBank) {
  const char* path = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  // The test is skipped where the file is absent, so machines without it still pass.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not installed";
  BankContents bank;
  ASSERT_EQ(LoadSoundBankFile(path, &bank), "");
  // The installed bank's waves are capped at 512, the same count the DLS scan keeps.
  ASSERT_EQ(bank.waves.size(), 512u);  // of its 520 samples
  EXPECT_EQ(bank.waves[0].name, "FluteG6");
  EXPECT_EQ(bank.waves[0].original_rate, 22500u);
  // 9320 samples at 22500 Hz give 9320 × 44100 / 22500 ≈ 18267.2, kept as 18267 frames.
  EXPECT_EQ(bank.waves[0].frames.size(), 18267u);  // 9320 frames at 22500 Hz
  // Its piano waves carry a root key of 60 and no fine tuning in their headers
  // (the bank's instruments tune them), and a loop over their last samples.
  const WaveTuning& piano = bank.waves[41].tuning;
  EXPECT_EQ(bank.waves[41].name, "Piano Db4");
  EXPECT_EQ(piano.root_key, 60);
  EXPECT_EQ(piano.cents, 0);
  EXPECT_TRUE(piano.looped);
  // The loop points are counted from the wave's start and lie within its 12957 samples.
  EXPECT_EQ(piano.loop_start, 12448u);
  EXPECT_EQ(piano.loop_end, 12953u);
  EXPECT_EQ(bank.waves[41].sample_total, 12957u);
  EXPECT_EQ(bank.waves[16].tuning.root_key, 78);  // OceanWaves
  EXPECT_EQ(bank.waves[16].tuning.cents, 50);
}

// The loader reads a wave's samples from the bank file when the wave is first
// needed: a file cut short since start-up is reported, and the wave is silent.
TEST(SoundBankLoader, WaveCutFromTheFileSinceStartUpIsReportedAndSilent) {
  const auto path = std::filesystem::temp_directory_path() / "exm_cut_bank.sf2";
  std::vector<int16_t> smpl;
  for (int m = 0; m < 4000; ++m)
    smpl.push_back(static_cast<int16_t>(std::lround(20000 * std::sin(m * 2 * M_PI / 100))));
  // 4000 samples at 22050 Hz make 8000 bytes of sample data in the file.
  const Bytes file = soundfont(smpl, {{"Sine", 0, 4000, 22050}});
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  test::TestSong t;
  const Ref wave = t.node(op::kGmSample, {}, {0});
  t.master(t.node(op::kSamplePlayer,
                  {wave, t.constant(0), t.constant(0), t.constant(0), t.constant(0), t.constant(1),
                   t.constant(0)},
                  {0}));
  const Song song = t.build(1024);
  SampleSources sources;
  sources.load_bank = MakeBankLoader(path.string());
  sources.convert_ahead = false;  // the render thread reads the wave, after the cut
  // Sample sources are process-wide, so they are cleared again at the end of the test.
  SetSampleSources(sources);
  std::vector<float> out(2 * 1024);
  // Each run starts the engine on the song and renders into out. It returns what was written to
  // stderr in the meantime.
  const auto render = [&](bool cut) {
    StartEngine(engine(), song);
    // The file is cut after StartEngine has read the headers but before the render thread reads
    // the wave. Removing the last 4000 bytes takes more than the sample headers that end the file,
    // so part of the samples is lost as well.
    if (cut) std::filesystem::resize_file(path, file.size() - 4000);
    testing::internal::CaptureStderr();
    Renderer(engine()).render(out.data(), INT64_MAX);
    const std::string messages = testing::internal::GetCapturedStderr();
    ShutdownEngine(engine());
    return messages;
  };
  EXPECT_EQ(render(false), "");
  // The intact file gives sound, so the later silence comes from the cut alone.
  EXPECT_NE(out, std::vector<float>(out.size(), 0.0f)) << "the intact wave plays";
  const std::string messages = render(true);
  EXPECT_NE(messages.find("wave 0 (Sine) stays silent: the file has been cut short"),
            std::string::npos)
      << messages;
  // out still holds the first run's sound, so this checks that the second run overwrote every
  // value with silence.
  EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
  // Clears the process-wide sources so that later tests do not load from the removed file.
  SetSampleSources({});
  std::filesystem::remove(path);
}

TEST(SoundBankLoader, WavesBeyondTheBankAreReported) {
  const auto path = std::filesystem::temp_directory_path() / "exm_small_bank.sf2";
  std::vector<int16_t> smpl(400, 1000);
  // 400 samples under one header, so the bank has exactly one wave, number 0.
  const Bytes file = soundfont(smpl, {{"Flat", 0, 400, 22050}});
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  test::TestSong t;
  // Each call makes a sample player over its own GmSample node naming `wave`.
  const auto player = [&](int wave) {
    return t.node(op::kSamplePlayer,
                  {t.node(op::kGmSample, {}, {static_cast<uint16_t>(wave)}), t.constant(0),
                   t.constant(0), t.constant(0), t.constant(0), t.constant(1), t.constant(0)},
                  {0});
  };
  // The song names waves 0, 300 and 7, and only wave 0 exists in the bank.
  t.master(t.node(op::kAdd, {t.node(op::kAdd, {player(0), player(300)}), player(7)}));
  const Song song = t.build(64);
  SampleSources sources;
  sources.load_bank = MakeBankLoader(path.string());
  SetSampleSources(sources);
  testing::internal::CaptureStderr();
  StartEngine(engine(), song);
  // The report comes during StartEngine, before any rendering.
  const std::string messages = testing::internal::GetCapturedStderr();
  ShutdownEngine(engine());
  SetSampleSources({});
  std::filesystem::remove(path);
  // One line names both missing waves, with 7 before 300, although the song names 300 first.
  EXPECT_EQ(messages, "exemusic: sound bank " + path.string() +
                          " has 1 wave; GmSample wave=7, 300 stays silent\n");
}

TEST(SoundBankChoice, FirstUsableBank) {
  const auto folder = std::filesystem::temp_directory_path() / "exm_bank_choice";
  // A directory whose name ends in .sf2, used to show that a directory is refused.
  std::filesystem::create_directories(folder / "folder.sf2");
  const std::string dir = folder.string() + "/";
  // The first 12 bytes of an sfbk RIFF file with a zero size. Files holding only these bytes count
  // as usable banks in the rows below.
  const char kBankStart[] = "RIFF\0\0\0\0sfbk";
  const auto bank_file = [&](const std::string& name) {
    // sizeof includes the literal's terminating NUL, hence the - 1; the four NULs inside the
    // literal are written.
    std::ofstream(dir + name, std::ios::binary).write(kBankStart, sizeof kBankStart - 1);
  };
  bank_file("mine.sf2");
  bank_file("song.sf2");
  // Text in a file with the bank's extension, which is refused as neither a DLS bank nor a
  // SoundFont 2.
  std::ofstream(dir + "text.sf2") << "not a bank at all";
  struct Row {
    const char* name;
    std::optional<std::string> option;
    std::string song_bank;
    bool has_default;
    std::string chosen;  // file name in the folder, or ""
    std::vector<std::string> notes;
  };
  const std::string default_bank = dir + "default-GM.sf2";
  // The rows show the order: the option first, then the song's bank as a file name in dir, then
  // default-GM.sf2 in dir. Each missing or unusable choice adds a note naming the bank used
  // instead, or saying sampled sounds stay silent. The option "none" chooses no bank and adds no
  // note.
  const Row rows[] = {
      {"option", dir + "mine.sf2", "song.sf2", true, "mine.sf2", {}},
      {"none", "none", "song.sf2", true, "", {}},
      {"missing option",
       dir + "gone.sf2",
       "song.sf2",
       true,
       "song.sf2",
       {"sound bank " + dir + "gone.sf2 is missing; using " + dir + "song.sf2"}},
      {"the song's bank", std::nullopt, "song.sf2", true, "song.sf2", {}},
      {"the song's bank is missing",
       std::nullopt,
       "gone.sf2",
       true,
       "default-GM.sf2",
       {"sound bank " + dir + "gone.sf2 is missing; using " + default_bank}},
      {"the song's bank and no other",
       std::nullopt,
       "gone.sf2",
       false,
       "",
       {"sound bank " + dir + "gone.sf2 is missing; sampled sounds stay silent"}},
      {"nothing named, nothing installed", std::nullopt, "", false, "", {}},
      {"the default", std::nullopt, "", true, "default-GM.sf2", {}},
      {"a directory",
       dir + "folder.sf2",
       "",
       true,
       "default-GM.sf2",
       {"sound bank " + dir + "folder.sf2 is a directory; using " + default_bank}},
      {"a device",
       "/dev/zero",
       "",
       true,
       "default-GM.sf2",
       {"sound bank /dev/zero is not a sound bank (a device, pipe or socket, not a file); using " +
        default_bank}},
      {"a file of another kind, and the song's missing bank",
       dir + "text.sf2",
       "gone.sf2",
       false,
       "",
       {"sound bank " + dir +
            "text.sf2 is not a sound bank (neither a DLS bank nor a SoundFont 2); sampled sounds "
            "stay silent",
        "sound bank " + dir + "gone.sf2 is missing; sampled sounds stay silent"}},
      {"a path from the song is not followed",
       std::nullopt,
       dir + "mine.sf2",
       true,
       "default-GM.sf2",
       {"the song's sound bank \"" + dir + "mine.sf2\" is not a file name in " + dir +
        "; a bank elsewhere is given with --soundbank PATH"}},
      {"nor one that climbs out of the folder",
       std::nullopt,
       "../x/mine.sf2",
       false,
       "",
       {"the song's sound bank \"../x/mine.sf2\" is not a file name in " + dir +
        "; a bank elsewhere is given with --soundbank PATH"}},
  };
  for (const Row& row : rows) {
    // The default bank is made afresh for each row that has one, so no row depends on the row
    // before it.
    std::filesystem::remove(default_bank);
    if (row.has_default) bank_file("default-GM.sf2");
    const BankChoice choice = ChooseSoundBank(row.option, row.song_bank, dir);
    // An empty path means no bank is used.
    EXPECT_EQ(choice.path, row.chosen.empty() ? "" : dir + row.chosen) << row.name;
    EXPECT_EQ(choice.notes, row.notes) << row.name;
  }
  // The default bank is held to the same rule: a directory in its place is not used.
  std::filesystem::remove(default_bank);
  // default-GM.sf2 is now a directory, so with nothing else named, no bank is chosen.
  std::filesystem::create_directories(default_bank);
  EXPECT_EQ(ChooseSoundBank(std::nullopt, "", dir).path, "");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace exm
