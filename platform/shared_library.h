// Libraries the program opens at run time, when a command first needs them, so
// that the commands which never use them start without loading them (and the
// libraries they depend on). The POSIX backend uses dlopen; the null backend
// opens nothing.
#pragma once

#include <string>

namespace exm {

// Opens `soname` (a file name the system's loader finds, "libsoxr.so.0"); null
// with the reason ("cannot load ...") in `error` when it cannot. The library
// stays loaded for the rest of the process.
void* OpenSharedLibrary(const char* soname, std::string* error);

// The address of the function `name` in an opened library, or null.
void* FindSharedFunction(void* library, const char* name);

// Sets `*f` to the library's function `name`; false with the reason in `error`
// when the library lacks it.
template <typename F>
bool ResolveFunction(void* library, const char* soname, const char* name, F* f,
                     std::string* error) {
  *f = reinterpret_cast<F>(FindSharedFunction(library, name));
  if (*f == nullptr) *error = std::string("cannot load ") + soname + ": " + name + " is missing";
  return *f != nullptr;
}

}  // namespace exm
