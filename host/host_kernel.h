/* The host kernel services: the only way the filter module gets memory, reads files and
 * makes a palette. The module calls the hk* functions; they dispatch to a table of services
 * that a host may replace (the test host kernel records every call and injects faults).
 * The default table is the POSIX stand-in kernel.
 *
 * Checked by the module: allocate against null, open against a negative handle, header
 * reads against the count asked. The bit reader's refills, seek, close and palette creation
 * are never checked. */
#ifndef MIRL_HOST_HOST_KERNEL_H
#define MIRL_HOST_HOST_KERNEL_H

#include <stdint.h>

#include "host/mirl_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access and permission values the module passes to open: read-only binary, read. */
enum { HK_ACCESS_READ_BINARY = 0x8000, HK_PERMISSION_READ = 0x100 };

/* Seek origin: from the start of the file. */
enum { HK_SEEK_SET = 0 };

/* One palette entry: three colour bytes and a zero. */
typedef struct HostPaletteEntry {
  uint8_t red, green, blue, zero;
} HostPaletteEntry;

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

/* What the module calls. */
void* hkAllocate(int32_t size);
void hkFree(void* block);
HostFile hkOpen(const char* name, int32_t access, int32_t permission);
int32_t hkRead(HostFile file, void* destination, int32_t count);
int32_t hkSeek(HostFile file, int32_t offset, int32_t origin);
int32_t hkClose(HostFile file);
HostPalette hkCreatePalette(const HostPaletteEntry* entries, int32_t paletteSize);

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

#endif /* MIRL_HOST_HOST_KERNEL_H */
