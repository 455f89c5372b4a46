// Where Windows keeps its General MIDI bank, and the folder of the banks a song
// may name.
#include <windows.h>

#include "platform/process.h"
#include "platform/sound_bank.h"
#include "platform/windows/text.h"

namespace exm {

std::string_view SystemBankFolder() {
  static const std::string folder = RunningProgramFolder();
  return folder;
}

std::string WindowsGmBank() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32\\drivers\\gm.dls";
  return NarrowPath({system, n}) + "\\drivers\\gm.dls";
}

}  // namespace exm
