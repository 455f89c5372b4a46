/*
 * Opens a library by name with all its symbols bound at once and kept local, and sets error only
 * on failure; a function lookup returns null when the name is absent.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace exm {

void* OpenSharedLibrary(const char* soname, std::string* error) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    *error = std::string("cannot load ") + (reason != nullptr ? reason : soname);
  }
  return library;
}

void* FindSharedFunction(void* library, const char* name) { return dlsym(library, name); }

}  // namespace exm
