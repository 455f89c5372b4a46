// exemusic-player: the player alone. It checks the processor before any code
// built for SSE4.1 runs (this file is built without it), then plays.
#include <time.h>

#include <cstdio>

#include "platform/cpu.h"
#include "player/player_program.h"

int main(int argc, char** argv) {
  if (!exm::CpuHasSse41()) {
    static constexpr char kText[] = "Error: No SSE4.1 capable CPU detected. Enjoy the silence.";
    std::fwrite(kText, 1, sizeof kText - 1, stdout);
    std::fflush(stdout);
    struct timespec pause = {5, 0};
    while (::nanosleep(&pause, &pause) != 0) {
    }
    return 0;
  }
  return exm::PlayerProgramMain(argc, argv);
}
