// No file notifications: watching is refused with the reason.
#include "platform/file_watch.h"

namespace exm {

std::unique_ptr<FileWatch> OpenFileWatch(std::string* error) {
  *error = "this system gives no notice of saved files";
  return nullptr;
}

}  // namespace exm
