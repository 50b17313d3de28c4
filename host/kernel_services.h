/* How the host kernel library provides the services the module calls (abi/host_kernel.h):
 * every hk* function dispatches to a table of services that a host may replace (the test
 * host kernel records every call and injects faults). The default table is the POSIX
 * stand-in kernel. Host side only: the module never sees this table. */
#ifndef MIRL_HOST_KERNEL_SERVICES_H
#define MIRL_HOST_KERNEL_SERVICES_H

#include <stdint.h>

#include "abi/host_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostKernelServices {
  /* A block of at least size bytes, or null when memory is exhausted. */
  void* (*allocate)(int32_t size);
  void (*release)(void* block);
  /* A handle positioned at offset 0, or a negative value when the file cannot be opened. */
  HostFile (*open)(const char* name, int32_t access, int32_t permission);
  /* Bytes read, sequentially; fewer than count at the end of the file. */
  int32_t (*read)(HostFile file, void* destination, int32_t count);
  int32_t (*seek)(HostFile file, int32_t offset, int32_t origin);
  int32_t (*close)(HostFile file);
  HostPalette (*createPalette)(const HostPaletteEntry* entries, int32_t paletteSize);
} HostKernelServices;

/* Host side. Installs a table of services (null restores the POSIX one) and returns the
 * table it replaces. Not synchronised: install before loads start. */
const HostKernelServices* hkInstallServices(const HostKernelServices* services);
/* The POSIX stand-in kernel's table. */
const HostKernelServices* hkPosixServices(void);

/* The palette value made by the POSIX kernel packs the first two entries: entry 0 in the
 * low four bytes, entry 1 in the next four, each as red | green << 8 | blue << 16. */
HostPaletteEntry hkPaletteEntry(HostPalette palette, int index);

#ifdef __cplusplus
}
#endif

#endif /* MIRL_HOST_KERNEL_SERVICES_H */
