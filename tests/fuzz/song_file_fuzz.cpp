// Any bytes given to the loader: either a clear rejection, or a song that
// starts and renders its first blocks without reading outside its images.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/fp_mode.h"
#include "engine/song_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exm::Song song;
  std::string error;
  if (!exm::ParseSongFile({data, size}, &song, &error)) return 0;
  exm::StartEngine(song);
  {
    exm::RenderFpMode mode;
    exm::BlockRenderer renderer;
    std::vector<float> block(2 * static_cast<size_t>(song.samples_per_block()));
    for (int b = 0; b < 32 && !renderer.done(); ++b) renderer.render_block(block.data());
  }
  exm::ShutdownEngine();
  return 0;
}
