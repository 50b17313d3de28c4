/* The plugin boundary of the MIRL filter module: the host records that cross it, the
 * RowCallback, the three exported entry points and the result codes.
 *
 * The module reads and writes only the fields named here, in this order. The records were
 * 32-bit on the original platform: int32 fields stay int32, while pointers, the RowCallback
 * and its user data take the width of a pointer so that a 64-bit host can pass its own
 * context through. Plain C, so that hosts in any language can include it. */
#ifndef MIRL_ABI_MIRL_ABI_H
#define MIRL_ABI_MIRL_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A host file handle: non-negative when open. */
typedef int32_t HostFile;

/* The value the host kernel's palette creation returns; opaque to the module. */
typedef uint64_t HostPalette;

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

/* Receives one decoded row. The row buffer is reused after the call returns. Rows of
 * pixel values, eight to a byte, leftmost pixel in the most significant bit. */
typedef void (*RowCallback)(TargetBitmap* target, ImageDescription* image, const uint8_t* row,
                            int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                            uintptr_t userData);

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

#if defined(_WIN32)
#define MIRL_EXPORT __declspec(dllexport)
#define MIRL_CALL __stdcall
#else
#define MIRL_EXPORT __attribute__((visibility("default")))
#define MIRL_CALL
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

#ifdef __cplusplus
}
#endif

#endif /* MIRL_ABI_MIRL_ABI_H */
