/* The gdk-pixbuf loader of MIRL Proprietary images: image viewers and thumbnailers built on
 * gdk-pixbuf open the files through it. It decodes through the host library (mirl_host.h),
 * which loads the filter module, and paints every pixel in its palette's colour.
 *
 * When the caller asks for a smaller size (thumbnailers do, through the size callback), the
 * rows are box-filtered into grey as they arrive, so memory follows the image's width and the
 * size asked for, never the whole page: a thumbnail of a 65535 x 65535 page needs a few
 * hundred kilobytes. At full size every pixel is painted in its palette's colour.
 *
 * Whole-file loads hand over an open FILE; the host reads by name, so the file is reopened
 * through /proc/self/fd, or copied to a temporary file where that is not available.
 * Incremental loads refuse bytes that do not start as the format does at once, collect the
 * rest and decode them from a temporary file at the end. Messages never name those paths:
 * gdk-pixbuf puts the user's file name in front of them where it knows it.
 *
 * A damaged file (a stream that ends early or a truncated file) is reported as gdk-pixbuf's
 * own loaders report a file cut short: the rows it determines are given, the rest are grey
 * (at a reduced size, every output row that takes in a missing row), then the load fails
 * with GDK_PIXBUF_ERROR_CORRUPT_IMAGE. Incremental callers keep the pixbuf, whose option "damage"
 * says what happened ("truncated: the file ends after 120 of 2200 rows"). */
#include <errno.h>
#include <glib/gstdio.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "convert/mirl_scaling.h"
#include "host/mirl_host.h"

/* The module is loaded once per process and shared by every load; the host library allows
 * loads on several threads at once. */
static MirlHost* shared_host(GError** error) {
  static gsize once = 0;
  static MirlHost* host = NULL;
  static char message[512];
  if (g_once_init_enter(&once)) {
    host = mirlHostOpen(NULL, message, sizeof message);
    g_once_init_leave(&once, 1);
  }
  if (host == NULL) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "%s", message);
  }
  return host;
}

typedef struct {
  GdkPixbuf* pixbuf;
  uint8_t palette[2][3];
  gboolean scaled;
  MirlScaler* shrink; /* of a load scaled down on the fly */
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  gboolean size_only; /* the size callback asked for no pixels */
  gboolean out_of_memory;
  GByteArray* bytes; /* of an incremental load */
} Decode;

/* The first bytes of every file in the format. */
static const char kSignature[] = "MIRL";
#define SIGNATURE_SIZE (sizeof kSignature - 1)

/* Writes a finished output row: each pixel mixes the two palette colours in the share of its
 * image pixels that have each value. */
static void shrink_emit(void* user, int32_t out_row, const uint64_t* ones, const uint64_t* area) {
  Decode* d = user;
  guchar* out =
      gdk_pixbuf_get_pixels(d->pixbuf) + (gsize)out_row * gdk_pixbuf_get_rowstride(d->pixbuf);
  int out_width = gdk_pixbuf_get_width(d->pixbuf);
  for (int c = 0; c < out_width; ++c) {
    for (int k = 0; k < 3; ++k) {
      uint64_t mixed =
          d->palette[0][k] * (area[c] - ones[c]) + d->palette[1][k] * ones[c] + area[c] / 2;
      out[k] = (guchar)(mixed / area[c]);
    }
    out += 3;
  }
}

static void shrink_free(Decode* d) {
  mirlScalerFree(d->shrink);
  d->shrink = NULL;
}

static int on_begin(void* user, const MirlImage* image) {
  Decode* d = user;
  int width = image->width, height = image->height;
  if (d->size_func != NULL) {
    d->size_func(&width, &height, d->user_data);
    if (width == 0 || height == 0) {
      d->size_only = TRUE;
      return 1;
    }
  }
  /* A smaller size is made here; a larger one (or one larger in either direction) is left to
   * gdk-pixbuf, which scales the full image. */
  d->scaled = width > 0 && height > 0 && width <= image->width && height <= image->height &&
              (width < image->width || height < image->height);
  if (!d->scaled) {
    width = image->width;
    height = image->height;
  }
  d->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (d->pixbuf == NULL) {
    d->out_of_memory = TRUE;
    return 1;
  }
  /* Rows are box-filtered into grey as they arrive, by the conversion library's scaler (the
   * server's); it starts over when the host gives every row once more from row 0. */
  if (d->scaled) {
    d->shrink = mirlScalerNew(image->width, image->height, width, height, shrink_emit, d);
    if (d->shrink == NULL) {
      d->out_of_memory = TRUE;
      return 1;
    }
  }
  memcpy(d->palette, image->palette, sizeof d->palette);
  if (d->prepared_func != NULL) d->prepared_func(d->pixbuf, NULL, d->user_data);
  return 0;
}

static int on_row(void* user, const uint8_t* pixels, int32_t index) {
  Decode* d = user;
  if (d->scaled) {
    mirlScalerAddRow(d->shrink, pixels, index);
    return 0;
  }
  int width = gdk_pixbuf_get_width(d->pixbuf);
  guchar* out =
      gdk_pixbuf_get_pixels(d->pixbuf) + (gsize)index * gdk_pixbuf_get_rowstride(d->pixbuf);
  for (int x = 0; x < width; ++x) {
    const uint8_t* colour = d->palette[(pixels[x >> 3] >> (7 - (x & 7))) & 1];
    out[0] = colour[0];
    out[1] = colour[1];
    out[2] = colour[2];
    out += 3;
  }
  return 0;
}

/* The grey that rows a damaged file does not determine are shown in: neither palette colour
 * of a bilevel page, so that what is missing does not look like paper or ink (libjpeg fills
 * the rest of a cut JPEG the same way). */
#define MISSING_GREY 128

/* The output rows made only of rows [0, rows) of the image. */
static int output_rows(const Decode* d, int rows) {
  if (!d->scaled) return rows;
  return mirlScalerRowsWithin(d->shrink, rows);
}

/* Paints output rows [from, height) in the grey of missing rows. */
static void paint_missing(Decode* d, int from) {
  int height = gdk_pixbuf_get_height(d->pixbuf);
  gsize bytes = (gsize)gdk_pixbuf_get_width(d->pixbuf) * 3;
  guchar* pixels = gdk_pixbuf_get_pixels(d->pixbuf);
  for (int y = from; y < height; ++y) {
    memset(pixels + (gsize)y * gdk_pixbuf_get_rowstride(d->pixbuf), MISSING_GREY, bytes);
  }
}

/* Decodes the file at path into d->pixbuf; FALSE with error set when there is no image or it
 * is damaged (d->pixbuf then holds the rows decoded). Messages name no file. */
static gboolean decode_path(const char* path, Decode* d, GError** error) {
  MirlHost* host = shared_host(error);
  if (host == NULL) return FALSE;
  char message[512] = "";
  MirlDecodeReport report;
  int result =
      mirlHostDecodeNamed(host, path, "", on_begin, on_row, d, &report, message, sizeof message);
  if (d->size_only) {
    shrink_free(d);
    return TRUE;
  }
  if (d->out_of_memory) {
    shrink_free(d);
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "not enough memory for the image");
    return FALSE;
  }
  if (result == MIRL_HOST_OK || result == MIRL_HOST_DAMAGED) {
    int height = gdk_pixbuf_get_height(d->pixbuf);
    int shown = result == MIRL_HOST_OK ? height : output_rows(d, report.rowsDecoded);
    shrink_free(d);
    if (shown < height) paint_missing(d, shown);
    if (d->updated_func != NULL && shown > 0) {
      d->updated_func(d->pixbuf, 0, 0, gdk_pixbuf_get_width(d->pixbuf), shown, d->user_data);
    }
    if (result == MIRL_HOST_OK) return TRUE;
    gdk_pixbuf_set_option(d->pixbuf, "damage", message);
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "%s", message);
    return FALSE;
  }
  shrink_free(d);
  g_clear_object(&d->pixbuf);
  g_set_error(error, GDK_PIXBUF_ERROR,
              result == MIRL_HOST_NOT_THIS_FORMAT ? GDK_PIXBUF_ERROR_UNKNOWN_TYPE
                                                  : GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
              "%s", message);
  return FALSE;
}

/* Writes the bytes to a new temporary file and decodes it. */
static gboolean decode_bytes(const guint8* data, gsize size, Decode* d, GError** error) {
  char* path = NULL;
  GError* opened = NULL;
  int fd = g_file_open_tmp("mirl-XXXXXX.mirl", &path, &opened);
  if (fd < 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "cannot keep a copy of the image to decode: %s", opened->message);
    g_error_free(opened);
    return FALSE;
  }
  int failure = 0;
  for (gsize done = 0; done < size && failure == 0;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      failure = n < 0 ? errno : ENOSPC;
    else
      done += (gsize)n;
  }
  if (close(fd) != 0 && failure == 0) failure = errno;
  gboolean ok = FALSE;
  if (failure != 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "cannot keep a copy of the image to decode: %s", g_strerror(failure));
  } else {
    ok = decode_path(path, d, error);
  }
  g_unlink(path);
  g_free(path);
  return ok;
}

static GdkPixbuf* mirl_load(FILE* file, GError** error) {
  Decode d;
  memset(&d, 0, sizeof d);
  char path[64];
  struct stat st;
  g_snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(file));
  gboolean ok;
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    ok = decode_path(path, &d, error);
  } else {
    GByteArray* bytes = g_byte_array_new();
    guint8 buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
      g_byte_array_append(bytes, buffer, (guint)n);
    ok = decode_bytes(bytes->data, bytes->len, &d, error);
    g_byte_array_unref(bytes);
  }
  if (!ok) g_clear_object(&d.pixbuf);
  return d.pixbuf;
}

static gpointer mirl_begin_load(GdkPixbufModuleSizeFunc size_func,
                                GdkPixbufModulePreparedFunc prepared_func,
                                GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data,
                                GError** error) {
  (void)error;
  Decode* d = g_new0(Decode, 1);
  d->size_func = size_func;
  d->prepared_func = prepared_func;
  d->updated_func = updated_func;
  d->user_data = user_data;
  d->bytes = g_byte_array_new();
  return d;
}

/* Bytes that do not start as the format does are refused at once, as other loaders refuse
 * a file that is not theirs, so that the caller can tell at the first write. */
static gboolean mirl_load_increment(gpointer context, const guchar* data, guint size,
                                    GError** error) {
  Decode* d = context;
  gsize had = d->bytes->len;
  g_byte_array_append(d->bytes, data, size);
  if (had < SIGNATURE_SIZE) {
    gsize have = MIN(d->bytes->len, SIGNATURE_SIZE);
    if (memcmp(d->bytes->data, kSignature, have) != 0) {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                  "not a MIRL Proprietary file");
      return FALSE;
    }
  }
  return TRUE;
}

static gboolean mirl_stop_load(gpointer context, GError** error) {
  Decode* d = context;
  gboolean ok = decode_bytes(d->bytes->data, d->bytes->len, d, error);
  /* The loader that called us holds its own reference from the prepared callback. */
  g_clear_object(&d->pixbuf);
  g_byte_array_unref(d->bytes);
  g_free(d);
  return ok;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->load = mirl_load;
  module->begin_load = mirl_begin_load;
  module->load_increment = mirl_load_increment;
  module->stop_load = mirl_stop_load;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  static GdkPixbufModulePattern signature[] = {
      {(gchar*)kSignature, NULL, 100},
      {NULL, NULL, 0},
  };
  static gchar* mime_types[] = {"image/x-mirl", NULL};
  static gchar* extensions[] = {"mirl", NULL};
  info->name = "mirl";
  info->signature = signature;
  info->description = "MIRL Proprietary bilevel image";
  info->mime_types = mime_types;
  info->extensions = extensions;
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
}
