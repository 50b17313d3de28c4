/* The load host's kernel: memory from the system heap, files by UTF-8 name, handles as
 * small numbers into a table, and a count of everything handed out and taken back. */
#include "tests/windows/load_kernel.h"

#include <stddef.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
typedef HANDLE SystemFile;
#define NO_SYSTEM_FILE INVALID_HANDLE_VALUE
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
typedef int SystemFile;
#define NO_SYSTEM_FILE (-1)
#endif

/* Both tables are fixed, so a 17th file open at once gets -1 and a 257th outstanding block gets
   NULL, as if the system itself had refused. */
enum { kMaxFiles = 16, kMaxBlocks = 256 };

static SystemFile gFiles[kMaxFiles];
/* This flag alone says whether a slot is in use: kernelClose clears it but leaves the old system
   handle in gFiles. */
static int gFileOpen[kMaxFiles];
/* Blocks handed out and not yet taken back, to tell a stray free from a balanced one. */
static void* gBlocks[kMaxBlocks];
/* The totals run for the whole process and are not reset; load_host.c takes a copy before and
   after a load and compares the differences. */
static LoadKernelCounts gCounts;

static void* systemAllocate(size_t size) {
#if defined(_WIN32)
  return HeapAlloc(GetProcessHeap(), 0, size);
#else
  return malloc(size);
#endif
}

static void systemFree(void* block) {
#if defined(_WIN32)
  HeapFree(GetProcessHeap(), 0, block);
#else
  free(block);
#endif
}

/* The file of a name in UTF-8, or NO_SYSTEM_FILE. */
static SystemFile systemOpen(const char* name) {
#if defined(_WIN32)
  wchar_t wide[1024];
  /* The length -1 converts the terminator too, so wide is a complete string. Invalid UTF-8, or a
     name that needs more than 1024 units with its terminator, gives 0 and counts as a failed open. */
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, 1024) == 0) {
    return NO_SYSTEM_FILE;
  }
  return CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
#else
  return open(name, O_RDONLY);
#endif
}

static int32_t systemRead(SystemFile file, void* destination, int32_t count) {
#if defined(_WIN32)
  DWORD done = 0;
  /* At the end of the file ReadFile succeeds with done at 0, so the end gives 0 and an error -1,
     as in the other branch. */
  if (!ReadFile(file, destination, (DWORD)count, &done, NULL)) return -1;
  return (int32_t)done;
#else
  ssize_t done = read(file, destination, (size_t)count);
  return done < 0 ? -1 : (int32_t)done;
#endif
}

static int32_t systemSeek(SystemFile file, int32_t offset, int32_t origin) {
#if defined(_WIN32)
  /* Origin 1 is the current position and 2 the end; every other value counts from the beginning. */
  DWORD method = origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : FILE_BEGIN;
  DWORD at = SetFilePointer(file, offset, NULL, method);
  return at == INVALID_SET_FILE_POINTER ? -1 : (int32_t)at;
#else
  int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  off_t at = lseek(file, offset, whence);
  return at < 0 ? -1 : (int32_t)at;
#endif
}

static void systemClose(SystemFile file) {
#if defined(_WIN32)
  CloseHandle(file);
#else
  close(file);
#endif
}

static int fileIsOpen(HostFile file) {
  /* The range is tested first, so that a handle such as -1 or 16 never indexes the table. */
  return file >= 0 && file < kMaxFiles && gFileOpen[file];
}

static void* MIRL_CDECL kernelAllocate(int32_t size) {
  if (size < 0) return NULL;
  for (int i = 0; i < kMaxBlocks; ++i) {
    if (gBlocks[i] != NULL) continue;
    /* A request for 0 bytes takes one byte, because malloc(0) may return NULL and would look like
       a failure. If the heap refuses, the slot stays NULL and remains free. */
    gBlocks[i] = systemAllocate(size == 0 ? 1 : (size_t)size);
    if (gBlocks[i] != NULL) ++gCounts.allocations;
    return gBlocks[i];
  }
  return NULL;
}

static void MIRL_CDECL kernelFree(void* block) {
  /* The block is looked up before it is released, so a pointer not in the table never reaches the
     system heap. NULL skips the loop and is counted as strange too. */
  for (int i = 0; block != NULL && i < kMaxBlocks; ++i) {
    if (gBlocks[i] != block) continue;
    systemFree(block);
    gBlocks[i] = NULL;
    ++gCounts.frees;
    return;
  }
  ++gCounts.strangeFrees;
}

static HostFile MIRL_CDECL kernelOpen(const char* name, int32_t access, int32_t permission) {
  /* Other access values are only counted; the open still goes ahead and the load can run to its
     end. */
  if (access != HK_ACCESS_READ_BINARY || permission != HK_PERMISSION_READ) {
    ++gCounts.strangeOpens;
  }
  /* The lowest free slot becomes the handle, so numbers are reused: open, close, open gives 0 both
     times when nothing else is open. */
  for (int i = 0; name != NULL && i < kMaxFiles; ++i) {
    if (gFileOpen[i]) continue;
    gFiles[i] = systemOpen(name);
    if (gFiles[i] == NO_SYSTEM_FILE) break;
    gFileOpen[i] = 1;
    ++gCounts.opens;
    return i;
  }
  ++gCounts.failedOpens;
  return -1;
}

static int32_t MIRL_CDECL kernelRead(HostFile file, void* destination, int32_t count) {
  if (!fileIsOpen(file) || destination == NULL || count < 0) {
    ++gCounts.strangeCalls;
    return -1;
  }
  int32_t total = 0;
  /* One system read may return less than asked, so it repeats until count is reached or nothing
     more comes. With 60 bytes left and count 100, it reads 60, then 0, and returns 60. */
  while (total < count) {
    int32_t done = systemRead(gFiles[file], (char*)destination + total, count - total);
    if (done <= 0) break;
    total += done;
  }
  return total;
}

static int32_t MIRL_CDECL kernelSeek(HostFile file, int32_t offset, int32_t origin) {
  if (!fileIsOpen(file)) {
    ++gCounts.strangeCalls;
    return -1;
  }
  return systemSeek(gFiles[file], offset, origin);
}

static int32_t MIRL_CDECL kernelClose(HostFile file) {
  if (!fileIsOpen(file)) {
    ++gCounts.strangeCalls;
    return -1;
  }
  systemClose(gFiles[file]);
  gFileOpen[file] = 0;
  ++gCounts.closes;
  return 0;
}

/* A value with every bit of the palette's width set but for the creation's serial number,
 * so that a host sees whether all of it was stored. */
static HostPalette MIRL_CDECL kernelCreatePalette(const HostPaletteEntry* entries,
                                                  int32_t paletteSize) {
  /* Counted before the value is made, so the first palette is all ones less 1, ending in FE, and
     the second ends in FD. */
  ++gCounts.palettes;
  gCounts.paletteSize = paletteSize;
  if (entries != NULL) memcpy(gCounts.entries, entries, sizeof gCounts.entries);
  gCounts.lastPalette = ~(HostPalette)0 - (HostPalette)gCounts.palettes;
  return gCounts.lastPalette;
}

void MIRL_CDECL loadKernelCounts(LoadKernelCounts* counts) {
  *counts = gCounts;
}

#if defined(_WIN32)

/* On Windows the hk functions are defined here and forward to the kernel; elsewhere load_host.c
   installs the table below through hkInstallServices. */
void* MIRL_CDECL hkAllocate(int32_t size) {
  return kernelAllocate(size);
}
void MIRL_CDECL hkFree(void* block) {
  kernelFree(block);
}
HostFile MIRL_CDECL hkOpen(const char* name, int32_t access, int32_t permission) {
  return kernelOpen(name, access, permission);
}
int32_t MIRL_CDECL hkRead(HostFile file, void* destination, int32_t count) {
  return kernelRead(file, destination, count);
}
int32_t MIRL_CDECL hkSeek(HostFile file, int32_t offset, int32_t origin) {
  return kernelSeek(file, offset, origin);
}
int32_t MIRL_CDECL hkClose(HostFile file) {
  return kernelClose(file);
}
HostPalette MIRL_CDECL hkCreatePalette(const HostPaletteEntry* entries, int32_t paletteSize) {
  return kernelCreatePalette(entries, paletteSize);
}

#else

const HostKernelServices* loadKernelServices(void) {
  /* Static, so the pointer stays valid after the return. The initialiser goes by position and must
     keep the order of the fields in HostKernelServices. */
  static const HostKernelServices kServices = {kernelAllocate,     kernelFree, kernelOpen,
                                               kernelRead,         kernelSeek, kernelClose,
                                               kernelCreatePalette};
  return &kServices;
}

#endif
