/* The gdk-pixbuf loader of MIRL Proprietary images: image viewers and thumbnailers built on
 * gdk-pixbuf open the files through it. It decodes through the host library (mirl_host.h),
 * which loads the filter module, and paints every pixel in its palette's colour.
 *
 * Whole-file loads hand over an open FILE; the host reads by name, so the file is reopened
 * through /proc/self/fd, or copied to a temporary file where that is not available.
 * Incremental loads collect the bytes and decode them from a temporary file at the end.
 * A damaged file (a stream that ends early or a truncated file) still gives an image: the
 * rows that could not be decoded show pixel value 1, as the mirl command shows them. */
#include <errno.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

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
  GdkPixbufModuleSizeFunc size_func;
  GdkPixbufModulePreparedFunc prepared_func;
  GdkPixbufModuleUpdatedFunc updated_func;
  gpointer user_data;
  gboolean size_only; /* the size callback asked for no pixels */
  gboolean out_of_memory;
  GByteArray* bytes; /* of an incremental load */
} Decode;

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
  /* The image keeps its own size; a size callback only learns it. */
  d->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image->width, image->height);
  if (d->pixbuf == NULL) {
    d->out_of_memory = TRUE;
    return 1;
  }
  memcpy(d->palette, image->palette, sizeof d->palette);
  if (d->prepared_func != NULL) d->prepared_func(d->pixbuf, NULL, d->user_data);
  return 0;
}

static int on_row(void* user, const uint8_t* pixels, int32_t index) {
  Decode* d = user;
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

/* Decodes the named file into d->pixbuf; FALSE with error set when there is no image. */
static gboolean decode_path(const char* path, Decode* d, GError** error) {
  MirlHost* host = shared_host(error);
  if (host == NULL) return FALSE;
  char message[512] = "";
  int result = mirlHostDecode(host, path, on_begin, on_row, d, message, sizeof message);
  if (d->size_only) return TRUE;
  if (d->out_of_memory) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "not enough memory for the image");
    return FALSE;
  }
  if (result == MIRL_HOST_OK || result == MIRL_HOST_DAMAGED) {
    if (d->updated_func != NULL) {
      d->updated_func(d->pixbuf, 0, 0, gdk_pixbuf_get_width(d->pixbuf),
                      gdk_pixbuf_get_height(d->pixbuf), d->user_data);
    }
    return TRUE;
  }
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
  int fd = g_file_open_tmp("mirl-XXXXXX.mirl", &path, error);
  if (fd < 0) return FALSE;
  gboolean written = TRUE;
  for (gsize done = 0; done < size && written;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = FALSE;
    else
      done += (gsize)n;
  }
  if (close(fd) != 0) written = FALSE;
  gboolean ok = FALSE;
  if (!written) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "cannot write the temporary file %s", path);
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
  return ok ? d.pixbuf : NULL;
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

static gboolean mirl_load_increment(gpointer context, const guchar* data, guint size,
                                    GError** error) {
  (void)error;
  Decode* d = context;
  g_byte_array_append(d->bytes, data, size);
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
      {"MIRL", NULL, 100},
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
