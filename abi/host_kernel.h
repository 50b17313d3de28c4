/* The host kernel services: the only way the filter module gets memory, reads files and
 * makes a palette. The module calls the hk* functions declared here and nothing else of the
 * host; how a kernel provides them (host/kernel_services.h for ours) is the host's affair.
 *
 * Checked by the module: allocate against null, open against a negative handle, header
 * reads against the count asked. The bit reader's refills, seek, close and palette creation
 * are never checked. */
#ifndef MIRL_ABI_HOST_KERNEL_H
#define MIRL_ABI_HOST_KERNEL_H

#include <stdint.h>

#include "abi/mirl_abi.h"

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

MIRL_LAYOUT(sizeof(HostPaletteEntry) == 4);
MIRL_LAYOUT(offsetof(HostPaletteEntry, red) == 0 && offsetof(HostPaletteEntry, green) == 1 &&
            offsetof(HostPaletteEntry, blue) == 2 && offsetof(HostPaletteEntry, zero) == 3);

/* What the module calls: C functions of the kernel library, __cdecl on 32-bit Windows (see
 * the calling conventions in mirl_abi.h). On Windows they are the exports of mirlkernel.dll
 * that host/mirlkernel.def names. */
void* MIRL_CDECL hkAllocate(int32_t size);
void MIRL_CDECL hkFree(void* block);
HostFile MIRL_CDECL hkOpen(const char* name, int32_t access, int32_t permission);
int32_t MIRL_CDECL hkRead(HostFile file, void* destination, int32_t count);
int32_t MIRL_CDECL hkSeek(HostFile file, int32_t offset, int32_t origin);
int32_t MIRL_CDECL hkClose(HostFile file);
HostPalette MIRL_CDECL hkCreatePalette(const HostPaletteEntry* entries, int32_t paletteSize);

#ifdef __cplusplus
}
#endif

#endif /* MIRL_ABI_HOST_KERNEL_H */
