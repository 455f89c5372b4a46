#include "player/player_program.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/sample_bank.h"
#include "engine/song_file.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/sample_sources.h"
#include "player/bundle.h"
#include "player/bundled_sources.h"
#include "player/engine_song.h"
#include "player/player.h"
#include "song/embedded_song.h"

// The bundle mark (player/bundle.h): the magic, then the offset of the
// trailer, 0 in the program as built. It is the one copy of the magic in this
// program; exemusic bundle finds it in a copy of the file and sets the offset.
// External and written nowhere here, it is read through a volatile pointer so
// that the compiler keeps the read.
struct ExmBundleMark {
  char magic[16];
  uint64_t offset;
};
extern "C" {
ExmBundleMark exm_bundle_mark = {"exm:bundle-mark", 0};
}

namespace exm {
namespace {

#ifdef _WIN32
constexpr const char* kSpeechNames = "sapi|none";
#else
constexpr const char* kSpeechNames = "flite|espeak|none";
#endif
// A bundle with the waves of a large bank stays far below this.
constexpr size_t kMaxProgramBytes = 1024 * kMiB;

int Refuse(const std::string& name, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", name.c_str(), message.c_str());
  return 2;
}

}  // namespace

std::string ProgramWavName(std::string_view argv0) {
#ifdef _WIN32
  // C:\songs\quenvale.exe writes quenvale.wav.
  const size_t slash = argv0.find_last_of("/\\");
#else
  const size_t slash = argv0.rfind('/');
#endif
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
#ifdef _WIN32
  if (name.size() > 4) {
    std::string extension(name.substr(name.size() - 4));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".exe") name.remove_suffix(4);
  }
#endif
  if (name.empty()) name = "exemusic";
  return std::string(name) + ".wav";
}

int PlayerProgramMain(int argc, char** argv) {
  const std::string wav = ProgramWavName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  const std::string name = wav.substr(0, wav.size() - 4);
  if (argc > 1) {
    const std::string usage = "Usage: " + name +
                              "\n"
                              "Plays the song this program carries and writes " +
                              wav +
                              " in the current folder.\n"
                              "It takes no arguments. EXEMUSIC_SPEECH=" +
                              std::string(kSpeechNames) +
                              " chooses the\n"
                              "speech synthesizer of a song that carries no spoken lines.\n";
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "%s: unexpected argument '%s'\n%s", name.c_str(), argv[1], usage.c_str());
    return 2;
  }

  const uint64_t trailer = *static_cast<volatile uint64_t*>(&exm_bundle_mark.offset);
  auto bundle = std::make_shared<Bundle>();
  Song carried;
  const Song* song = nullptr;
  if (trailer == 0) {
    song = &EmbeddedSong();
  } else {
    std::vector<uint8_t> program;
    std::string error;
    if (!ReadWholeFile(RunningProgramFile(), &program, &error, kMaxProgramBytes))
      return Refuse(name, std::string("cannot read its own program file: ") + error);
    if (const auto why = ReadBundleTrailer(program, trailer, bundle.get()))
      return Refuse(name, "the song this program carries cannot be played: " + *why);
    if (!ParseSongFile(bundle->song, &carried, &error))
      return Refuse(name, "the song this program carries is invalid: " + error);
    song = &carried;
  }

  if (bundle->with_waves) {
    SetSampleSources(MakeBundledSampleSources(bundle));
  } else if (const auto error = UseSystemSampleSources(std::nullopt, std::nullopt)) {
    return Refuse(name, *error);
  }

  PlayerOptions options;
  options.output_path = wav;
  auto platform = MakeSystemPlatform();
  auto engine = MakeEngineSong([song]() -> const Song& { return *song; }, AvailableCores(),
                               ThreadsOf(*platform));
  return PlayerMain(*platform, *engine, options);
}

}  // namespace exm
