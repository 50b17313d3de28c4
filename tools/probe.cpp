// mirl-probe MODULE FILE: loads the filter module as a host does and prints what fltInfo
// reports for FILE.
#include <dlfcn.h>

#include <cstdio>

#include "host/host_kernel.h"
#include "host/mirl_abi.h"

// Exit status 2 means wrong usage or a module that does not load, 1 a missing fltInfo or a file
// that cannot be opened or is not recognised, 0 a printed report.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mirl-probe MODULE FILE\n");
    return 2;
  }
  // RTLD_NOW binds all functions at load, so a module with unresolved ones is refused here instead
  // of failing in the middle of a call.
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "mirl-probe: cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  auto info = reinterpret_cast<FltInfoFunction>(dlsym(module, "fltInfo"));
  HostFile file = hkOpen(argv[2], HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  if (info == nullptr || file < 0) {
    std::fprintf(stderr, "mirl-probe: cannot open %s\n", argv[2]);
    return 1;
  }
  FileInfo fi{};
  InfoRequest request{file, &fi};
  int32_t result = info(&request);
  hkClose(file);
  if (result != 1) {
    std::printf("%s: not a MIRL Proprietary file\n", argv[2]);
    return 1;
  }
  std::printf("%s: %s, %d x %d, %d bit per pixel, image size %d bytes, orientation %d\n",
              argv[2], fi.formatName, fi.width, fi.height, fi.bitsPerPixel, fi.imageSize,
              fi.orientation);
  dlclose(module);
  return 0;
}
