/* The host library for C callers (image viewers, thumbnailers, other languages): loads the
 * filter module, tells whether a file is in the format and decodes it, handing every row to
 * a callback as it arrives. Rows the module could not decode (a stream that ended early or a
 * truncated file) are given as rows of pixel value 1 and the result says the file is damaged.
 * No C++ exception leaves these functions. */
#ifndef MIRL_HOST_MIRL_HOST_H
#define MIRL_HOST_MIRL_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A loaded filter module. */
typedef struct MirlHost MirlHost;

/* What a file holds: its size and the red, green and blue of pixel values 0 and 1. */
typedef struct MirlImage {
  int32_t width;
  int32_t height;
  uint8_t palette[2][3];
} MirlImage;

/* Results of mirlHostIdentify and mirlHostDecode. */
enum {
  MIRL_HOST_OK = 0,               /* identified, or every row decoded */
  MIRL_HOST_DAMAGED = 1,          /* decoded in part: the missing rows were given as value 1 */
  MIRL_HOST_NOT_THIS_FORMAT = -1, /* the file is not in the format */
  MIRL_HOST_FAILED = -2,          /* cannot open, out of memory, stopped by a callback... */
};

/* Called once before the first row; a nonzero return stops the decode (MIRL_HOST_FAILED). */
typedef int (*MirlBeginFunction)(void* user, const MirlImage* image);
/* Called for rows 0 to height - 1 in order, each once: pixel values, eight to a byte,
 * leftmost pixel in the most significant bit, bits past the width cleared; valid during the
 * call. A nonzero return stops the decode. Rows of a damaged file that its bytes do not
 * determine are given as pixel value 1. With our module every row comes as it is decoded
 * (a module without the count of bits it reads has the rows near the end of the file
 * settled by further decodes first). */
typedef int (*MirlRowFunction)(void* user, const uint8_t* pixels, int32_t index);

/* Loads the module at modulePath, or, when it is null or empty, the one $MIRL_MODULE names,
 * or else the first one found relative to where this library is installed (mirl/ in its
 * folder), then in the install location. A module named by modulePath or $MIRL_MODULE that
 * is missing or does not load is a failure. Null on failure, with the reason in message
 * (when messageSize > 0). */
MirlHost* mirlHostOpen(const char* modulePath, char* message, size_t messageSize);
void mirlHostClose(MirlHost* host);

/* Fills image (when not null) from the file's header. */
int mirlHostIdentify(MirlHost* host, const char* path, MirlImage* image, char* message,
                     size_t messageSize);

/* Decodes the file, streaming its rows to the callbacks. For anything but MIRL_HOST_OK the
 * message says why. */
int mirlHostDecode(MirlHost* host, const char* path, MirlBeginFunction begin, MirlRowFunction row,
                   void* user, char* message, size_t messageSize);

/* What mirlHostDecodeNamed tells besides its result: the rows decoded from the file (on
 * MIRL_HOST_DAMAGED, the rows from there on were given as value 1) and the image's height. */
typedef struct MirlDecodeReport {
  int32_t rowsDecoded;
  int32_t height;
} MirlDecodeReport;

/* As mirlHostDecode, for a file the caller reads under another path (a copy of its bytes,
 * /proc/self/fd/N): messages name it `name` instead of the path, or name no file when `name`
 * is empty. When report is not null it receives the rows decoded. */
int mirlHostDecodeNamed(MirlHost* host, const char* path, const char* name, MirlBeginFunction begin,
                        MirlRowFunction row, void* user, MirlDecodeReport* report, char* message,
                        size_t messageSize);

#ifdef __cplusplus
}
#endif

#endif /* MIRL_HOST_MIRL_HOST_H */
