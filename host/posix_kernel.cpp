// The stand-in host kernel over POSIX, and the dispatch of the hk* entry points to whatever
// table of services the host has installed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "abi/host_kernel.h"
#include "host/kernel_services.h"

namespace {

void* posixAllocate(int32_t size) {
  if (size < 0) return nullptr;
  // malloc(0) may return null; a zero-byte block is still a block the caller frees.
  return std::malloc(size == 0 ? 1 : static_cast<size_t>(size));
}

void posixRelease(void* block) {
  std::free(block);
}

HostFile posixOpen(const char* name, int32_t access, int32_t /*permission*/) {
  if (name == nullptr) return -1;
  // The module only ever asks for read-only binary access; anything else is refused rather
  // than guessed at.
  if ((access & HK_ACCESS_READ_BINARY) == 0) return -1;
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (fd > INT32_MAX) {
    ::close(fd);
    return -1;
  }
  return static_cast<HostFile>(fd);
}

int32_t posixRead(HostFile file, void* destination, int32_t count) {
  if (count <= 0 || destination == nullptr) return 0;
  // Loops over partial reads so that only the end of the file gives fewer bytes than asked.
  auto* out = static_cast<char*>(destination);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::read(file, out + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t posixSeek(HostFile file, int32_t offset, int32_t origin) {
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  off_t r = ::lseek(file, offset, whence);
  return r < 0 ? -1 : static_cast<int32_t>(r > INT32_MAX ? INT32_MAX : r);
}

int32_t posixClose(HostFile file) {
  return ::close(file) == 0 ? 0 : -1;
}

HostPalette posixCreatePalette(const HostPaletteEntry* entries, int32_t paletteSize) {
  HostPalette value = 0;
  if (entries == nullptr) return value;
  for (int32_t i = 0; i < 2 && i < paletteSize; ++i) {
    uint64_t rgb = entries[i].red | (entries[i].green << 8) | (entries[i].blue << 16);
    value |= rgb << (32 * i);
  }
  return value;
}

const HostKernelServices kPosixServices = {
    posixAllocate, posixRelease, posixOpen, posixRead, posixSeek, posixClose, posixCreatePalette};

std::atomic<const HostKernelServices*> gServices{&kPosixServices};

const HostKernelServices& services() {
  return *gServices.load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

void* hkAllocate(int32_t size) {
  return services().allocate(size);
}
void hkFree(void* block) {
  services().release(block);
}
HostFile hkOpen(const char* name, int32_t access, int32_t permission) {
  return services().open(name, access, permission);
}
int32_t hkRead(HostFile file, void* destination, int32_t count) {
  return services().read(file, destination, count);
}
int32_t hkSeek(HostFile file, int32_t offset, int32_t origin) {
  return services().seek(file, offset, origin);
}
int32_t hkClose(HostFile file) {
  return services().close(file);
}
HostPalette hkCreatePalette(const HostPaletteEntry* entries, int32_t paletteSize) {
  return services().createPalette(entries, paletteSize);
}

const HostKernelServices* hkInstallServices(const HostKernelServices* table) {
  return gServices.exchange(table != nullptr ? table : &kPosixServices, std::memory_order_acq_rel);
}

const HostKernelServices* hkPosixServices(void) {
  return &kPosixServices;
}

HostPaletteEntry hkPaletteEntry(HostPalette palette, int index) {
  uint64_t rgb = (palette >> (index == 0 ? 0 : 32)) & 0xFFFFFFu;
  return HostPaletteEntry{static_cast<uint8_t>(rgb & 0xFF), static_cast<uint8_t>((rgb >> 8) & 0xFF),
                          static_cast<uint8_t>((rgb >> 16) & 0xFF), 0};
}

}  // extern "C"
