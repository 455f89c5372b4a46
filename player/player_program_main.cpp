// exemusic-player: the player alone. It checks the processor before any code
// built for SSE4.1 runs (this file is built without it), then plays.
#include "platform/cpu.h"
#include "player/player_program.h"

int main(int argc, char** argv) {
  if (!exm::CpuHasSse41()) return exm::ShowNoSse41Error();
  return exm::PlayerProgramMain(argc, argv);
}
