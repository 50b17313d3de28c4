/* The plugin boundary of the MIRL filter module: the host records that cross it, the
 * RowCallback, the three exported entry points and the result codes.
 *
 * The module reads and writes only the fields named here, in this order. The records are
 * laid out at the platform's widths: int32 fields stay int32 everywhere, while pointers, the
 * RowCallback, its user data and the palette value take the width of a pointer. A 32-bit
 * build therefore has the records of the 32-bit hosts the module was made for, and a 64-bit
 * host can pass its own context through. The sizes and offsets of both widths are asserted
 * at the end of this file. Plain C, so that hosts in any language can include it. */
#ifndef MIRL_ABI_MIRL_ABI_H
#define MIRL_ABI_MIRL_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A host file handle: non-negative when open. */
typedef int32_t HostFile;

/* The value the host kernel's palette creation returns; opaque to the module. A handle, so
 * as wide as a pointer. */
typedef uintptr_t HostPalette;

/* Filled by fltInfo when the file is in this format. */
typedef struct FileInfo {
  int32_t formatId;     /* 31 */
  int32_t width;        /* header width, pixels (unsigned 16-bit in the file) */
  int32_t height;       /* header height, rows */
  int32_t bitsPerPixel; /* 1 */
  int32_t imageSize;    /* bytes of the image with rows padded to 32-bit words */
  char formatName[32];  /* "MIRL Proprietary" and its NUL */
  int32_t orientation;  /* 2 or 0, from bits 4 and 5 of the flags byte */
  int32_t reserved;     /* 0 */
  int32_t pageCount;    /* 1 */
} FileInfo;

/* Argument of fltInfo. The file is the host's: read and repositioned, never closed. */
typedef struct InfoRequest {
  HostFile file;
  FileInfo* fileInfo;
} InfoRequest;

/* Set up by the host before fltLoad; the module writes only palette and orientation. */
typedef struct ImageDescription {
  int32_t width;        /* pixels per row */
  int32_t height;       /* rows to decode and deliver (signed) */
  int32_t bytesPerLine; /* bytes of one packed row */
  int32_t paletteSize;  /* handed to the kernel's palette creation */
  HostPalette palette;  /* written: result of the palette creation */
  int32_t orientation;  /* written: 2 or 0 */
} ImageDescription;

/* The host's bitmap. The module reads only the row count, to flag the last row; a host
 * embeds this record first in a larger one of its own. */
typedef struct TargetBitmap {
  int32_t rowCount;
} TargetBitmap;

/* Row flags of a delivery: 3 on every row, plus these. */
enum {
  MIRL_ROW_BASE = 3,
  MIRL_ROW_FIRST = 4, /* row index 0 */
  MIRL_ROW_LAST = 8   /* row index = TargetBitmap row count - 1 */
};

/* Calling conventions. They matter on 32-bit Windows only; everywhere else there is one
 * convention and both macros are empty.
 * - MIRL_CALL, __stdcall: the three exports. The system's loader calls DllMain with the
 *   convention of the Windows API, and hosts call fltInfo and fltLoad through addresses
 *   taken by ordinal, typed as the Windows API's exports are: the callee removes its
 *   arguments. The export table names them undecorated (mirlfilter.def), so that the
 *   ordinals alone identify them.
 * - MIRL_CDECL, __cdecl: the RowCallback and the host kernel services (host_kernel.h), the
 *   host's own functions that the module calls. They are C's default, so that a host passes
 *   plain C functions, and the kernel's import library names them undecorated. */
#if defined(_WIN32)
#define MIRL_CALL __stdcall
#define MIRL_CDECL __cdecl
#else
#define MIRL_CALL
#define MIRL_CDECL
#endif

/* Receives one decoded row. The row buffer is reused after the call returns. Rows of
 * pixel values, eight to a byte, leftmost pixel in the most significant bit. */
typedef void(MIRL_CDECL* RowCallback)(TargetBitmap* target, ImageDescription* image,
                                      const uint8_t* row, int32_t rowFlags, int32_t rowIndex,
                                      int32_t rowCount, uintptr_t userData);

/* Argument of fltLoad. */
typedef struct LoadRequest {
  const char* fileName;    /* passed unchanged to the kernel's open */
  ImageDescription* image; /* read, and partly written, during the load */
  RowCallback rowCallback; /* receives every row in increasing row order */
  uintptr_t userData;      /* last argument of every RowCallback call */
  void* hostReserved;      /* not used by the module */
  TargetBitmap* target;    /* first argument of every RowCallback call */
} LoadRequest;

/* Results of fltInfo. */
enum {
  MIRL_INFO_NOT_THIS_FORMAT = 0, /* short header, wrong magic or version; FileInfo untouched */
  MIRL_INFO_THIS_FORMAT = 1      /* FileInfo filled */
};

/* Results of fltLoad. */
enum {
  /* Every row of the image was decoded and delivered. */
  MIRL_LOAD_COMPLETE = 1,
  /* The coded stream ended with a terminator; the rows delivered before it stand. */
  MIRL_LOAD_TERMINATED = 0,
  /* An allocation through the host kernel failed. */
  MIRL_LOAD_OUT_OF_MEMORY = -1,
  /* The ImageDescription cannot be decoded into: bytes per line of 0 or less, below the
   * bytes the width needs, or so large that the input buffer's size overflows. Refused
   * before anything is acquired and before the file is opened. */
  MIRL_LOAD_BAD_DESCRIPTION = -2,
  /* The 24-byte header could not be read in full. */
  MIRL_LOAD_SHORT_HEADER = -7,
  /* The file could not be opened. */
  MIRL_LOAD_OPEN_FAILED = -14
};

/* On Windows the module's .def file alone makes the export table (names and ordinals);
 * __declspec(dllexport) would add the decorated names of 32-bit builds beside them. */
#if defined(_WIN32)
#define MIRL_EXPORT
#else
#define MIRL_EXPORT __attribute__((visibility("default")))
#endif

/* The module's three exports. */
MIRL_EXPORT int32_t MIRL_CALL fltInfo(InfoRequest* request);
MIRL_EXPORT int32_t MIRL_CALL fltLoad(LoadRequest* request);
MIRL_EXPORT int32_t MIRL_CALL DllMain(void* instance, uint32_t reason, void* reserved);

typedef int32_t(MIRL_CALL* FltInfoFunction)(InfoRequest* request);
typedef int32_t(MIRL_CALL* FltLoadFunction)(LoadRequest* request);

/* ---- Extension: the coded bits consumed, with every row ----------------------------------
 * A host asks for it by calling DllMain(null, MIRL_QUERY_REASON, &query) with the query's
 * tag, version and size set and its answer 0. A module that offers it writes answer 1 and
 * loadCounted: fltLoad with a LoadProgress beside the request, in which the module writes,
 * before every RowCallback call and again before it returns, the bits of coded data (after
 * the 24-byte header) it has read so far. A row delivered at count p depends on the file's
 * first 24 + ceil(p / 8) bytes alone, and so does the result at the last count. Everything
 * else, rows, flags and results, is as fltLoad's.
 *
 * Why DllMain and not a field of LoadRequest: a host that does not ask leaves hostReserved
 * as it likes (its own pointer, or anything), and every other field has a meaning already,
 * so nothing in a legacy request could tell the module that a record is there without
 * reading through a value the host never promised. DllMain's reason, by contrast, is one of
 * the system loader's 0 to 3 for every caller but an asking host; a module that does not
 * know the query leaves the answer 0. */
#define MIRL_QUERY_REASON 0x584C524Du /* "MRLX" */
#define MIRL_QUERY_TAG 0x514C524Du    /* "MRLQ" */
#define MIRL_PROGRESS_TAG 0x504C524Du /* "MRLP" */
enum { MIRL_EXTENSION_VERSION = 1 };

typedef struct LoadProgress {
  uint32_t tag;          /* MIRL_PROGRESS_TAG, set by the host */
  uint32_t version;      /* MIRL_EXTENSION_VERSION, set by the host */
  uint64_t consumedBits; /* written by the module */
} LoadProgress;

typedef int32_t(MIRL_CALL* FltLoadCountedFunction)(LoadRequest* request, LoadProgress* progress);

typedef struct ExtensionQuery {
  uint32_t tag;                       /* MIRL_QUERY_TAG, set by the host */
  uint32_t version;                   /* the newest version the host knows */
  uint32_t size;                      /* sizeof(ExtensionQuery) */
  uint32_t answer;                    /* 0 from the host; the version the module offers */
  FltLoadCountedFunction loadCounted; /* written by the module with its answer */
} ExtensionQuery;

/* The layout of the records at both pointer widths: every size and offset. */
#ifdef __cplusplus
#define MIRL_LAYOUT(condition) static_assert(condition, #condition)
#else
#define MIRL_LAYOUT(condition) _Static_assert(condition, #condition)
#endif
MIRL_LAYOUT(sizeof(HostFile) == 4);
MIRL_LAYOUT(sizeof(FileInfo) == 64);
MIRL_LAYOUT(offsetof(FileInfo, formatId) == 0);
MIRL_LAYOUT(offsetof(FileInfo, width) == 4);
MIRL_LAYOUT(offsetof(FileInfo, height) == 8);
MIRL_LAYOUT(offsetof(FileInfo, bitsPerPixel) == 12);
MIRL_LAYOUT(offsetof(FileInfo, imageSize) == 16);
MIRL_LAYOUT(offsetof(FileInfo, formatName) == 20);
MIRL_LAYOUT(offsetof(FileInfo, orientation) == 52);
MIRL_LAYOUT(offsetof(FileInfo, reserved) == 56);
MIRL_LAYOUT(offsetof(FileInfo, pageCount) == 60);
MIRL_LAYOUT(sizeof(TargetBitmap) == 4);
MIRL_LAYOUT(offsetof(TargetBitmap, rowCount) == 0);
MIRL_LAYOUT(offsetof(InfoRequest, file) == 0);
MIRL_LAYOUT(offsetof(ImageDescription, width) == 0);
MIRL_LAYOUT(offsetof(ImageDescription, height) == 4);
MIRL_LAYOUT(offsetof(ImageDescription, bytesPerLine) == 8);
MIRL_LAYOUT(offsetof(ImageDescription, paletteSize) == 12);
MIRL_LAYOUT(offsetof(ImageDescription, palette) == 16);
MIRL_LAYOUT(offsetof(LoadRequest, fileName) == 0);
MIRL_LAYOUT(sizeof(LoadProgress) == 16);
MIRL_LAYOUT(offsetof(LoadProgress, tag) == 0 && offsetof(LoadProgress, version) == 4);
MIRL_LAYOUT(offsetof(LoadProgress, consumedBits) == 8);
MIRL_LAYOUT(offsetof(ExtensionQuery, tag) == 0 && offsetof(ExtensionQuery, version) == 4);
MIRL_LAYOUT(offsetof(ExtensionQuery, size) == 8 && offsetof(ExtensionQuery, answer) == 12);
MIRL_LAYOUT(offsetof(ExtensionQuery, loadCounted) == 16);
#if UINTPTR_MAX == 0xFFFFFFFFu
MIRL_LAYOUT(sizeof(HostPalette) == 4 && sizeof(RowCallback) == 4 && sizeof(uintptr_t) == 4);
MIRL_LAYOUT(sizeof(InfoRequest) == 8);
MIRL_LAYOUT(offsetof(InfoRequest, fileInfo) == 4);
MIRL_LAYOUT(sizeof(ImageDescription) == 24);
MIRL_LAYOUT(offsetof(ImageDescription, orientation) == 20);
MIRL_LAYOUT(sizeof(LoadRequest) == 24);
MIRL_LAYOUT(offsetof(LoadRequest, image) == 4);
MIRL_LAYOUT(offsetof(LoadRequest, rowCallback) == 8);
MIRL_LAYOUT(offsetof(LoadRequest, userData) == 12);
MIRL_LAYOUT(offsetof(LoadRequest, hostReserved) == 16);
MIRL_LAYOUT(offsetof(LoadRequest, target) == 20);
MIRL_LAYOUT(sizeof(ExtensionQuery) == 20);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
MIRL_LAYOUT(sizeof(HostPalette) == 8 && sizeof(RowCallback) == 8 && sizeof(uintptr_t) == 8);
MIRL_LAYOUT(sizeof(InfoRequest) == 16);
MIRL_LAYOUT(offsetof(InfoRequest, fileInfo) == 8);
MIRL_LAYOUT(sizeof(ImageDescription) == 32);
MIRL_LAYOUT(offsetof(ImageDescription, orientation) == 24);
MIRL_LAYOUT(sizeof(LoadRequest) == 48);
MIRL_LAYOUT(offsetof(LoadRequest, image) == 8);
MIRL_LAYOUT(offsetof(LoadRequest, rowCallback) == 16);
MIRL_LAYOUT(offsetof(LoadRequest, userData) == 24);
MIRL_LAYOUT(offsetof(LoadRequest, hostReserved) == 32);
MIRL_LAYOUT(offsetof(LoadRequest, target) == 40);
MIRL_LAYOUT(sizeof(ExtensionQuery) == 24);
#else
#error "the host records are laid out for 32-bit and 64-bit pointers only"
#endif

#ifdef __cplusplus
}
#endif

#endif /* MIRL_ABI_MIRL_ABI_H */
