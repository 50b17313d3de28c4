/* The host kernel of the load host: the seven services on the system's own file and memory
 * calls (the Windows API, or POSIX for the native twin), counting what a load acquires and
 * releases. On Windows it is mirlkernel.dll, whose hk* exports the module imports; natively
 * its table is installed into the host kernel library. */
#ifndef MIRL_TESTS_WINDOWS_LOAD_KERNEL_H
#define MIRL_TESTS_WINDOWS_LOAD_KERNEL_H

#include <stdint.h>

#include "abi/host_kernel.h"
#if !defined(_WIN32)
#include "host/kernel_services.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LoadKernelCounts {
  int32_t allocations;         /* blocks handed out */
  int32_t frees;               /* blocks taken back */
  int32_t strangeFrees;        /* frees of null or of blocks never handed out */
  int32_t opens;               /* handles handed out */
  int32_t failedOpens;         /* opens answered with a negative handle */
  int32_t strangeOpens;        /* opens with other access or permission values than the module's */
  int32_t closes;              /* handles closed */
  int32_t strangeCalls;        /* reads, seeks or closes of handles that are not open */
  int32_t palettes;            /* palette creations */
  int32_t paletteSize;         /* of the last palette creation */
  HostPaletteEntry entries[2]; /* of the last palette creation */
  HostPalette lastPalette;     /* the value the last palette creation returned */
} LoadKernelCounts;

#if !defined(_WIN32)
/* The table to install with hkInstallServices. */
const HostKernelServices* loadKernelServices(void);
#endif

/* What the kernel has counted since it started. Exported by mirlkernel.dll beside the
 * services. */
void MIRL_CDECL loadKernelCounts(LoadKernelCounts* counts);

#ifdef __cplusplus
}
#endif

#endif /* MIRL_TESTS_WINDOWS_LOAD_KERNEL_H */
