/* The load host: a small host of the filter module in plain C, as a legacy host would be.
 * It loads the module by name and takes its entry points by ordinal (on Windows; by name
 * elsewhere), then for every file of a list asks fltInfo about it and decodes it with
 * fltLoad, through the counting kernel of load_kernel.c. One line a file, the same on every
 * platform and pointer width, so that the lines of a Windows build diff cleanly against the
 * native ones:
 *
 *   LABEL: info=... | load=RESULT rows=N flags=F×COUNT,... hash=H palette=... | kernel=...
 *
 *   mirl-load-host MODULE LIST   LIST: lines "LABEL<TAB>FILE NAME IN UTF-8"
 *   mirl-load-host --layout      sizes and offsets of the host records
 * Exits 0 when every check held, 1 when one failed (said on standard error), 2 on a wrong
 * command line. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "abi/host_kernel.h"
#include "abi/mirl_abi.h"
#include "tests/windows/load_kernel.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef int32_t(MIRL_CALL* DllMainFunction)(void* instance, uint32_t reason, void* reserved);

typedef struct Module {
  DllMainFunction dllMain;
  FltInfoFunction info;
  FltLoadFunction load;
  FltLoadCountedFunction loadCounted; /* null when the module offers no count of bits */
} Module;

static int gFailed;

static void failure(const char* label, const char* what) {
  fprintf(stderr, "mirl-load-host: %s: %s\n", label, what);
  gFailed = 1;
}

#if defined(_WIN32)

typedef void (*AnyFunction)(void);

static AnyFunction entryPoint(HMODULE module, const char* name) {
  return (AnyFunction)(void (*)(void))GetProcAddress(module, name);
}

/* By ordinal, as the legacy host takes them; the names must lead to the same functions and
 * the ordinals in between must be empty. */
static int loadModule(const char* name, Module* out) {
  HMODULE module = LoadLibraryA(name);
  if (module == NULL) {
    fprintf(stderr, "mirl-load-host: %s: cannot be loaded (error %lu)\n", name,
            (unsigned long)GetLastError());
    return 0;
  }
  AnyFunction dllMain = entryPoint(module, MAKEINTRESOURCEA(1));
  AnyFunction info = entryPoint(module, MAKEINTRESOURCEA(100));
  AnyFunction load = entryPoint(module, MAKEINTRESOURCEA(101));
  if (dllMain == NULL || info == NULL || load == NULL) {
    failure(name, "ordinal 1, 100 or 101 is not exported");
    return 0;
  }
  if (entryPoint(module, "DllMain") != dllMain || entryPoint(module, "fltInfo") != info ||
      entryPoint(module, "fltLoad") != load) {
    failure(name, "the names DllMain, fltInfo and fltLoad are not ordinals 1, 100 and 101");
  }
  for (int ordinal = 2; ordinal <= 102; ++ordinal) {
    if (ordinal == 100) ordinal = 102;
    if (entryPoint(module, MAKEINTRESOURCEA(ordinal)) != NULL) {
      fprintf(stderr, "mirl-load-host: %s: ordinal %d is exported\n", name, ordinal);
      gFailed = 1;
    }
  }
  out->dllMain = (DllMainFunction)dllMain;
  out->info = (FltInfoFunction)info;
  out->load = (FltLoadFunction)load;
  return 1;
}

#else

static int loadModule(const char* name, Module* out) {
  void* module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "mirl-load-host: %s\n", dlerror());
    return 0;
  }
  void* dllMain = dlsym(module, "DllMain");
  void* info = dlsym(module, "fltInfo");
  void* load = dlsym(module, "fltLoad");
  if (dllMain == NULL || info == NULL || load == NULL) {
    failure(name, "DllMain, fltInfo or fltLoad is not exported");
    return 0;
  }
  memcpy(&out->dllMain, &dllMain, sizeof dllMain);
  memcpy(&out->info, &info, sizeof info);
  memcpy(&out->load, &load, sizeof load);
  return 1;
}

#endif

/* The host's bitmap embeds the module's TargetBitmap first; its image description is followed
 * by a guard that the module must leave alone. */
typedef struct HostBitmap {
  TargetBitmap target;
  int32_t hostFields[3];
} HostBitmap;

typedef struct HostImage {
  ImageDescription image;
  uint8_t guard[16];
} HostImage;

enum { kGuardByte = 0xA5, kMaxFlags = 16 };

/* What the deliveries of one load came to. */
typedef struct Deliveries {
  const HostBitmap* bitmap;
  const HostImage* image;
  uintptr_t userData;
  int32_t bytesPerLine;
  int32_t rows;
  int32_t flagCounts[kMaxFlags];
  int32_t otherFlags;
  int32_t strange; /* deliveries out of order or with other arguments than the load's */
  uint64_t hash;   /* FNV-1a over every row's index, flags and bytes */
  /* A counted load's progress record, and the FNV-1a of the count before every row. */
  const LoadProgress* progress;
  uint64_t countHash;
} Deliveries;

static Deliveries gDeliveries;

static uint64_t hashBytes(uint64_t hash, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    hash = (hash ^ bytes[i]) * UINT64_C(0x100000001B3);
  }
  return hash;
}

static uint64_t hashCount(uint64_t hash, uint64_t count) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = (uint8_t)(count >> (8 * i));
  return hashBytes(hash, bytes, sizeof bytes);
}

static void MIRL_CDECL takeRow(TargetBitmap* target, ImageDescription* image, const uint8_t* row,
                               int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                               uintptr_t userData) {
  Deliveries* d = &gDeliveries;
  if (target != &d->bitmap->target || image != &d->image->image || userData != d->userData ||
      row == NULL || rowIndex != d->rows || rowCount != 1) {
    ++d->strange;
    return;
  }
  if (rowFlags >= 0 && rowFlags < kMaxFlags) {
    ++d->flagCounts[rowFlags];
  } else {
    ++d->otherFlags;
  }
  uint8_t numbers[8];
  for (int i = 0; i < 4; ++i) {
    numbers[i] = (uint8_t)((uint32_t)rowIndex >> (8 * i));
    numbers[4 + i] = (uint8_t)((uint32_t)rowFlags >> (8 * i));
  }
  d->hash = hashBytes(d->hash, numbers, sizeof numbers);
  d->hash = hashBytes(d->hash, row, (size_t)d->bytesPerLine);
  if (d->progress != NULL) d->countHash = hashCount(d->countHash, d->progress->consumedBits);
  ++d->rows;
}

static void printColour(HostPaletteEntry entry) {
  printf("%02x%02x%02x", entry.red, entry.green, entry.blue);
}

/* fltInfo on the file opened by the host; fills info and returns the result, or -1 when the
 * host cannot open the file. */
static int32_t askInfo(const Module* module, const char* label, const char* name, FileInfo* info) {
  HostFile file = hkOpen(name, HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  if (file < 0) {
    printf("info=unopened");
    return -1;
  }
  FileInfo before;
  memset(&before, 0x5A, sizeof before);
  *info = before;
  InfoRequest request = {file, info};
  int32_t result = module->info(&request);
  hkClose(file);
  printf("info=%" PRId32, result);
  if (result != MIRL_INFO_THIS_FORMAT) {
    if (memcmp(info, &before, sizeof before) != 0) failure(label, "fltInfo changed FileInfo");
    return result;
  }
  printf(" id=%" PRId32 " %" PRId32 "x%" PRId32 " bpp=%" PRId32 " size=%" PRId32
         " orientation=%" PRId32 " reserved=%" PRId32 " pages=%" PRId32 " name=\"%.32s\"",
         info->formatId, info->width, info->height, info->bitsPerPixel, info->imageSize,
         info->orientation, info->reserved, info->pageCount, info->formatName);
  return result;
}

static HostBitmap gBitmap;
static HostImage gImage;

/* One load of the file into gImage and gDeliveries, counted when progress is not null. */
static int32_t deliver(const Module* module, const char* name, const FileInfo* info, int known,
                       LoadProgress* progress) {
  HostBitmap* bitmap = &gBitmap;
  HostImage* image = &gImage;
  memset(image, kGuardByte, sizeof *image);
  image->image.width = known ? info->width : 16;
  image->image.height = known ? info->height : 2;
  image->image.bytesPerLine = (image->image.width + 31) / 32 * 4;
  image->image.paletteSize = 2;
  image->image.palette = 0;
  image->image.orientation = -1;
  bitmap->target.rowCount = image->image.height;

  memset(&gDeliveries, 0, sizeof gDeliveries);
  gDeliveries.bitmap = bitmap;
  gDeliveries.image = image;
  gDeliveries.userData = ~(uintptr_t)0 ^ (uintptr_t)0x5A5A;
  gDeliveries.bytesPerLine = image->image.bytesPerLine;
  gDeliveries.hash = UINT64_C(0xCBF29CE484222325);
  gDeliveries.countHash = UINT64_C(0xCBF29CE484222325);
  gDeliveries.progress = progress;
  LoadRequest request = {name, &image->image, takeRow, gDeliveries.userData, NULL, &bitmap->target};
  return progress != NULL ? module->loadCounted(&request, progress) : module->load(&request);
}

/* The same load through the module's counted load: the same result and rows, the bits
 * consumed before every row (their hash) and at the end, and a balanced kernel. */
static void loadCounted(const Module* module, const char* label, const char* name,
                        const FileInfo* info, int known, int32_t plainResult) {
  Deliveries plain = gDeliveries;
  LoadKernelCounts before, after;
  loadKernelCounts(&before);
  LoadProgress progress = {MIRL_PROGRESS_TAG, MIRL_EXTENSION_VERSION, UINT64_MAX};
  int32_t result = deliver(module, name, info, known, &progress);
  loadKernelCounts(&after);
  printf("%s, counted: load=%" PRId32 " bits=%" PRIu64 " counts-hash=%016" PRIx64 "\n", label,
         result, progress.consumedBits, gDeliveries.countHash);
  if (result != plainResult || gDeliveries.rows != plain.rows || gDeliveries.hash != plain.hash) {
    failure(label, "the counted load gives other rows or another result");
  }
  if (after.allocations - before.allocations != after.frees - before.frees ||
      after.opens - before.opens != after.closes - before.closes) {
    failure(label, "the counted load's allocations or opens do not balance");
  }
}

static void loadFile(const Module* module, const char* label, const char* name) {
  LoadKernelCounts before, after;
  loadKernelCounts(&before);
  printf("%s: ", label);
  FileInfo info;
  int32_t known = askInfo(module, label, name, &info) == MIRL_INFO_THIS_FORMAT;
  int32_t result = deliver(module, name, &info, known, NULL);
  loadKernelCounts(&after);
  HostImage image = gImage;

  printf(" | load=%" PRId32 " rows=%" PRId32 " flags=", result, gDeliveries.rows);
  const char* separator = "";
  for (int flags = 0; flags < kMaxFlags; ++flags) {
    if (gDeliveries.flagCounts[flags] == 0) continue;
    printf("%s%dx%" PRId32, separator, flags, gDeliveries.flagCounts[flags]);
    separator = ",";
  }
  printf("%s hash=%016" PRIx64, *separator ? "" : "none", gDeliveries.hash);
  if (after.palettes > before.palettes) {
    printf(" palette=");
    printColour(after.entries[0]);
    printf(",");
    printColour(after.entries[1]);
    printf("/%" PRId32, after.paletteSize);
    if (image.image.palette != after.lastPalette) failure(label, "palette value not stored whole");
  }
  printf(" orientation=%" PRId32, image.image.orientation);

  int32_t allocations = after.allocations - before.allocations;
  int32_t frees = after.frees - before.frees;
  int32_t opens = after.opens - before.opens;
  int32_t closes = after.closes - before.closes;
  printf(" | kernel allocs=%" PRId32 "/%" PRId32 " opens=%" PRId32 "/%" PRId32
         " failed-opens=%" PRId32 "\n",
         allocations, frees, opens, closes, after.failedOpens - before.failedOpens);

  if (allocations != frees) failure(label, "allocations and frees do not balance");
  if (opens != closes) failure(label, "opens and closes do not balance");
  if (after.strangeFrees != before.strangeFrees)
    failure(label, "a block freed twice or never allocated");
  if (after.strangeOpens != before.strangeOpens) failure(label, "opened with other access values");
  if (after.strangeCalls != before.strangeCalls) failure(label, "a handle used that is not open");
  if (gDeliveries.strange != 0)
    failure(label, "rows delivered out of order or with other arguments");
  if (gDeliveries.otherFlags != 0) failure(label, "rows delivered with unknown flags");
  for (size_t i = 0; i < sizeof image.guard; ++i) {
    if (image.guard[i] != kGuardByte) {
      failure(label, "written beyond the ImageDescription");
      break;
    }
  }
  if (module->loadCounted != NULL) loadCounted(module, label, name, &info, known, result);
}

#define FIELD(record, field) printf(" %s@%u", #field, (unsigned)offsetof(record, field))

static void printLayout(void) {
  printf("pointer %u bits\n", (unsigned)(8 * sizeof(void*)));
  printf("InfoRequest %u:", (unsigned)sizeof(InfoRequest));
  FIELD(InfoRequest, file);
  FIELD(InfoRequest, fileInfo);
  printf("\nFileInfo %u:", (unsigned)sizeof(FileInfo));
  FIELD(FileInfo, formatId);
  FIELD(FileInfo, width);
  FIELD(FileInfo, height);
  FIELD(FileInfo, bitsPerPixel);
  FIELD(FileInfo, imageSize);
  FIELD(FileInfo, formatName);
  FIELD(FileInfo, orientation);
  FIELD(FileInfo, reserved);
  FIELD(FileInfo, pageCount);
  printf("\nLoadRequest %u:", (unsigned)sizeof(LoadRequest));
  FIELD(LoadRequest, fileName);
  FIELD(LoadRequest, image);
  FIELD(LoadRequest, rowCallback);
  FIELD(LoadRequest, userData);
  FIELD(LoadRequest, hostReserved);
  FIELD(LoadRequest, target);
  printf("\nImageDescription %u:", (unsigned)sizeof(ImageDescription));
  FIELD(ImageDescription, width);
  FIELD(ImageDescription, height);
  FIELD(ImageDescription, bytesPerLine);
  FIELD(ImageDescription, paletteSize);
  FIELD(ImageDescription, palette);
  FIELD(ImageDescription, orientation);
  printf("\nTargetBitmap %u:", (unsigned)sizeof(TargetBitmap));
  FIELD(TargetBitmap, rowCount);
  printf("\nHostPaletteEntry %u:", (unsigned)sizeof(HostPaletteEntry));
  FIELD(HostPaletteEntry, red);
  FIELD(HostPaletteEntry, green);
  FIELD(HostPaletteEntry, blue);
  FIELD(HostPaletteEntry, zero);
  printf("\n");
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--layout") == 0) {
    printLayout();
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr,
            "usage: mirl-load-host MODULE LIST | mirl-load-host --layout\n"
            "  decodes every file of LIST (lines LABEL<TAB>NAME) with the filter module\n"
            "  MODULE and prints one line a file\n");
    return 2;
  }
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY); /* lines end in \n, as the native ones */
#else
  hkInstallServices(loadKernelServices());
#endif
  Module module;
  if (!loadModule(argv[1], &module)) return 1;
  int dllMainResults = 1;
  for (uint32_t reason = 0; reason < 4; ++reason) {
    dllMainResults &= module.dllMain(NULL, reason, NULL) == 1;
  }
  printf("DllMain: %s\n", dllMainResults ? "1 for every reason" : "not 1 for every reason");
  if (!dllMainResults) gFailed = 1;
  ExtensionQuery query = {MIRL_QUERY_TAG, MIRL_EXTENSION_VERSION, sizeof query, 0, NULL};
  module.dllMain(NULL, MIRL_QUERY_REASON, &query);
  module.loadCounted = query.answer >= 1 ? query.loadCounted : NULL;
  printf("count of bits: version %" PRIu32 "%s\n", query.answer,
         query.answer >= 1 && query.loadCounted == NULL ? ", but no counted load" : "");

  FILE* list = fopen(argv[2], "rb");
  if (list == NULL) {
    fprintf(stderr, "mirl-load-host: %s: cannot be read\n", argv[2]);
    return 1;
  }
  char line[2048];
  while (fgets(line, sizeof line, list) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    char* tab = strchr(line, '\t');
    if (tab == NULL) continue;
    *tab = '\0';
    loadFile(&module, line, tab + 1);
    fflush(stdout);
  }
  fclose(list);
  return gFailed;
}
