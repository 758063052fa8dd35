// A shared library opened on first use, for the programs that do not link
// it: opened once with RTLD_LOCAL and kept to the process's end, its
// functions looked up by name into a table of typed pointers.
#pragma once

#include <dlfcn.h>

#include <string>

namespace zorva::core {

// `handle` is null and `error` names why when the library could not be
// opened; `error` also names the first function looked up and not found.
struct OpenedLibrary {
  const char* soname = nullptr;
  void* handle = nullptr;
  std::string error;
};

inline OpenedLibrary open_shared_library(const char* soname) {
  OpenedLibrary lib{soname, dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE), {}};
  if (lib.handle == nullptr) {
    const char* why = dlerror();
    lib.error = why != nullptr ? why : std::string(soname) + ": cannot be opened";
  }
  return lib;
}

// Sets `fn` to the function `name` of `lib`; does nothing once `lib` has an
// error, and records one when the function is missing.
template <class Fn>
void look_up(OpenedLibrary& lib, Fn*& fn, const char* name) {
  if (!lib.error.empty()) return;
  fn = reinterpret_cast<Fn*>(dlsym(lib.handle, name));
  if (fn == nullptr) lib.error = std::string(lib.soname) + " has no " + name;
}

}  // namespace zorva::core
