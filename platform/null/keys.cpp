// No terminal: the standard streams are files, and no key is ever pressed.
#include "platform/keys.h"

namespace exm {
namespace {

class NoKeys : public KeyInput {
 public:
  bool escape_pressed() override { return false; }
};

}  // namespace

bool StdinIsTerminal() { return false; }
bool StdoutIsTerminal() { return false; }
bool StderrIsTerminal() { return false; }

std::unique_ptr<KeyInput> OpenTerminalKeys() { return std::make_unique<NoKeys>(); }

}  // namespace exm
