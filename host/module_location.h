// Finding the filter module and loading it as a plugin.
#ifndef MIRL_HOST_MODULE_LOCATION_H
#define MIRL_HOST_MODULE_LOCATION_H

#include <string>
#include <vector>

#include "abi/mirl_abi.h"
#include "host/host_error.h"

namespace mirl {

// Where a module is looked for: the explicit path alone when one is given, else the
// MIRL_MODULE environment variable alone when it is set; otherwise beside the binary that
// holds the host (libmirlhost, or a program with the host linked in): in its folder, in
// mirl/ below it and in the library folder's mirl/ beside it, then the install location.
// Each place is relative to where that binary is, so an installed tree works under any
// prefix and when moved.
std::vector<std::string> moduleCandidates(const std::string& explicitPath);

// The module, opened with dlopen and its two entry points looked up. Opening the first one
// also installs the host's kernel services (the POSIX kernel with reads watched per thread).
// The module is asked (through DllMain) for the load that counts the coded bits it consumes;
// a module that does not offer it, or one opened with askForExtensions false, has none.
class FilterModule {
 public:
  explicit FilterModule(const std::string& path,
                        bool askForExtensions = true);  // throws HostError
  // The first candidate that exists; throws HostError listing every place tried. A module
  // named by explicitPath or MIRL_MODULE that is missing or does not load is an error.
  static FilterModule locate(const std::string& explicitPath);
  ~FilterModule();
  FilterModule(FilterModule&& other) noexcept;
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;
  FilterModule& operator=(FilterModule&&) = delete;

  const std::string& path() const { return path_; }
  FltInfoFunction info() const { return info_; }
  FltLoadFunction load() const { return load_; }
  // The counted load, or null when the module does not offer it.
  FltLoadCountedFunction loadCounted() const { return loadCounted_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  FltInfoFunction info_ = nullptr;
  FltLoadFunction load_ = nullptr;
  FltLoadCountedFunction loadCounted_ = nullptr;
};

}  // namespace mirl

#endif  // MIRL_HOST_MODULE_LOCATION_H
