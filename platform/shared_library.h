// Libraries the program opens at run time, when a command first needs them, so
// that the commands which never use them start without loading them (and the
// libraries they depend on).
#pragma once

#include <dlfcn.h>

#include <string>

namespace exm {

// Opens `soname`; null with the reason in `error` when it cannot.
inline void* OpenSharedLibrary(const char* soname, std::string* error) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    *error = std::string("cannot load ") + (reason != nullptr ? reason : soname);
  }
  return library;
}

// Sets `*f` to the library's function `name`; false with the reason in `error`
// when the library lacks it.
template <typename F>
bool ResolveFunction(void* library, const char* soname, const char* name, F* f,
                     std::string* error) {
  *f = reinterpret_cast<F>(dlsym(library, name));
  if (*f == nullptr) *error = std::string("cannot load ") + soname + ": " + name + " is missing";
  return *f != nullptr;
}

}  // namespace exm
