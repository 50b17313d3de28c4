#include "host/module_location.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "host/watched_kernel.h"

#ifndef MIRL_INSTALL_MODULE_DIR
#define MIRL_INSTALL_MODULE_DIR "/usr/local/lib/mirl"
#endif

namespace mirl {
namespace {

constexpr char kModuleFile[] = "mirlfilter.so";

// The folder of the binary this code is part of: libmirlhost for programs that link it, or
// the executable that has the host linked in. dladdr names the main program by the name it
// was started with, so it is read from /proc/self/exe instead.
std::string codeFolder() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&codeFolder), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return {};
  }
  std::error_code error;
  std::filesystem::path binary = map->l_name != nullptr && *map->l_name != '\0'
                                     ? std::filesystem::path(map->l_name)
                                     : std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || binary.empty()) return {};
  binary = std::filesystem::weakly_canonical(std::filesystem::absolute(binary, error), error);
  if (error) return {};
  return binary.parent_path().string();
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> moduleCandidates(const std::string& explicitPath) {
  if (!explicitPath.empty()) return {explicitPath};
  if (const char* env = std::getenv("MIRL_MODULE"); env != nullptr && *env != '\0') return {env};
  std::vector<std::string> out;
  const std::string here = codeFolder();
  if (!here.empty()) {
    // The build tree: the module beside libmirlhost, in lib/ beside the executables' bin/.
    out.push_back(here + "/" + kModuleFile);
    out.push_back(here + "/../lib/" + kModuleFile);
    // An installed tree, wherever its prefix is: libmirlhost in the library folder, with the
    // module in mirl/ below it, or a program in bin/ with the host linked in.
    out.push_back(here + "/mirl/" + kModuleFile);
    out.push_back(here + "/../" MIRL_INSTALL_LIBDIR "/mirl/" + kModuleFile);
  }
  out.push_back(std::string(MIRL_INSTALL_MODULE_DIR) + "/" + kModuleFile);
  return out;
}

FilterModule::FilterModule(const std::string& path, bool askForExtensions) : path_(path) {
  installWatchedServices();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw HostError("cannot load the filter module " + path + ": " + (why ? why : "unknown"));
  }
  info_ = reinterpret_cast<FltInfoFunction>(dlsym(handle_, "fltInfo"));
  load_ = reinterpret_cast<FltLoadFunction>(dlsym(handle_, "fltLoad"));
  if (info_ == nullptr || load_ == nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
    throw HostError("the filter module " + path + " does not export " +
                    (info_ == nullptr ? "fltInfo" : "fltLoad"));
  }
  // The extension query leaves the answer 0 in a module that does not know it.
  using DllMainFunction = int32_t(MIRL_CALL*)(void*, uint32_t, void*);
  auto dllMain = reinterpret_cast<DllMainFunction>(dlsym(handle_, "DllMain"));
  if (askForExtensions && dllMain != nullptr) {
    ExtensionQuery query{MIRL_QUERY_TAG, MIRL_EXTENSION_VERSION, sizeof(ExtensionQuery), 0,
                         nullptr};
    dllMain(nullptr, MIRL_QUERY_REASON, &query);
    if (query.answer >= MIRL_EXTENSION_VERSION) loadCounted_ = query.loadCounted;
  }
}

FilterModule FilterModule::locate(const std::string& explicitPath) {
  // A module named by the caller or by MIRL_MODULE is the one wanted: when it is missing or
  // does not load, that is the error, and no other module is tried in its place.
  const char* env = std::getenv("MIRL_MODULE");
  if (explicitPath.empty() && env != nullptr && *env != '\0') {
    if (!isFile(env)) {
      throw HostError("the filter module " + std::string(env) +
                      " named by MIRL_MODULE does not exist");
    }
    try {
      return FilterModule(env);
    } catch (const HostError& e) {
      throw HostError(std::string(e.what()) + " (named by MIRL_MODULE)");
    }
  }
  if (!explicitPath.empty()) {
    if (!isFile(explicitPath)) {
      throw HostError("the filter module " + explicitPath + " does not exist");
    }
    return FilterModule(explicitPath);
  }
  std::vector<std::string> candidates = moduleCandidates(explicitPath);
  for (const std::string& path : candidates) {
    if (isFile(path)) return FilterModule(path);
  }
  std::string tried;
  for (const std::string& path : candidates) tried += "\n  " + path;
  throw HostError("cannot find the filter module " + std::string(kModuleFile) +
                  "; looked in:" + tried + "\n(use --module PATH or set MIRL_MODULE)");
}

FilterModule::~FilterModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

FilterModule::FilterModule(FilterModule&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(other.handle_),
      info_(other.info_),
      load_(other.load_),
      loadCounted_(other.loadCounted_) {
  other.handle_ = nullptr;
}

}  // namespace mirl
