// exemusic export -o SONG.exm: the embedded song as a compiled song file.
#include <span>
#include <vector>

#include "platform/files.h"
#include "song/embedded_song.h"
#include "tools/command.h"

namespace exm {

int ExportCommand(std::span<const std::string_view> args) {
  ExportArgs exported;
  if (auto done = ParseCommandArgs("export", kExportUsage, ParseExportArgs, args, &exported)) {
    return *done;
  }
  const std::vector<uint8_t> bytes = WriteSongFile(EmbeddedSong());
  const std::span<const uint8_t> pieces[] = {bytes};
  std::string error;
  if (!WriteFileReplacing(exported.output_path, pieces, &error)) {
    return Fail(kExitFailure, "cannot write " + exported.output_path + ": " + error);
  }
  return kExitOk;
}

}  // namespace exm
