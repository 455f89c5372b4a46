// No libraries loaded at run time: each optional library is missing, with the
// reason.
#include "platform/shared_library.h"

namespace exm {

void* OpenSharedLibrary(const char* soname, std::string* error) {
  *error = std::string("cannot load ") + soname + ": this system loads no libraries at run time";
  return nullptr;
}

void* FindSharedFunction(void*, const char*) { return nullptr; }

}  // namespace exm
