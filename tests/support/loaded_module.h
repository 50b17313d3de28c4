// The filter module as a host sees it: loaded with dlopen from the build tree, its entry
// points looked up by name.
#ifndef MIRL_TESTS_SUPPORT_LOADED_MODULE_H
#define MIRL_TESTS_SUPPORT_LOADED_MODULE_H

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "abi/mirl_abi.h"

namespace mirl::test {

class LoadedModule {
 public:
  LoadedModule() : handle_(dlopen(MIRL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    info = reinterpret_cast<FltInfoFunction>(dlsym(handle_, "fltInfo"));
    load = reinterpret_cast<FltLoadFunction>(dlsym(handle_, "fltLoad"));
  }
  ~LoadedModule() { dlclose(handle_); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  void* symbol(const char* name) const { return dlsym(handle_, name); }

  FltInfoFunction info = nullptr;
  FltLoadFunction load = nullptr;

 private:
  void* handle_;
};

// One instance per test binary, loaded on first use.
inline LoadedModule& module() {
  static LoadedModule loaded;
  return loaded;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_SUPPORT_LOADED_MODULE_H
