/* The box filter of convert/scaling.h for C callers (the viewer loader): rows of a bilevel image
 * in, rows of a smaller size out, each output pixel given the count of pixels of value 1 in
 * its box and the box's area. */
#ifndef MIRL_CONVERT_MIRL_SCALING_H
#define MIRL_CONVERT_MIRL_SCALING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MirlScaler MirlScaler;

/* Called for every finished output row: ones[c] of area[c] pixels of the box of column c
 * have value 1. */
typedef void (*MirlScaledRowFunction)(void* user, int32_t outRow, const uint64_t* ones,
                                      const uint64_t* area);

/* A scaler of a width x height image to outWidth x outHeight (each from 1 up); null when out
 * of memory or a size is not positive. */
MirlScaler* mirlScalerNew(int32_t width, int32_t height, int32_t outWidth, int32_t outHeight,
                          MirlScaledRowFunction emit, void* user);
void mirlScalerFree(MirlScaler* scaler);
/* Source row index (in order; a row at or before the last one given starts the image over):
 * pixel values, eight to a byte, leftmost pixel in the most significant bit. */
void mirlScalerAddRow(MirlScaler* scaler, const uint8_t* pixels, int32_t index);
/* The output rows, from the first, whose boxes lie within the source rows [0, rows). */
int32_t mirlScalerRowsWithin(const MirlScaler* scaler, int32_t rows);

#ifdef __cplusplus
}
#endif

#endif /* MIRL_CONVERT_MIRL_SCALING_H */
