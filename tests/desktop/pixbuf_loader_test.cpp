// The desktop integration, exercised the way a desktop uses it: the gdk-pixbuf loader through
// a private loaders cache (whole-file and incremental loads, damaged and broken files), the
// thumbnailer entry's command, the shared-mime-info type and the file(1) magic entry.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder.h"

// clang 14's LeakSanitizer misreads the dynamic TLS blocks of libraries loaded at run time
// on this glibc (2.36) and crashes in its own scan at exit ("Tracer caught signal 11",
// "DTLS 8 at 0x1a2-..."), after every test has passed, once the loaders here have touched
// them in some orders. Leaving __tls_get_addr alone keeps the leak check of the rest.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif
#endif

namespace {

namespace fs = std::filesystem;

// Made once per test process (CTest runs every test in a process of its own).
fs::path gWork;

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  int s = pclose(pipe);
  if (status != nullptr) *status = s;
  return out;
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  out += p.string();
  out += '\'';
  return out;
}

// Programs that load our loader: in sanitizer builds they need the sanitizer runtime first.
#ifndef MIRL_SUBPROCESS_PREFIX
#define MIRL_SUBPROCESS_PREFIX ""
#endif
const std::string kLoads = MIRL_SUBPROCESS_PREFIX;

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/mirl-desktop-XXXXXX";
    gWork = mkdtemp(pattern);
    // The cache lists the system's loaders (the thumbnailer writes PNG) and ours.
    std::string loaders = quoted(MIRL_PIXBUF_LOADER);
    std::error_code none;
    // An installed mirl package's loader is left out: this build's is the one under test.
    for (const auto& entry : fs::directory_iterator(MIRL_SYSTEM_LOADER_DIR, none)) {
      if (entry.path().extension() == ".so" &&
          entry.path().filename() != fs::path(MIRL_PIXBUF_LOADER).filename()) {
        loaders += ' ' + quoted(entry.path());
      }
    }
    fs::path cache = gWork / "loaders.cache";
    int status = 0;
    run(kLoads + quoted(MIRL_QUERY_LOADERS) + " " + loaders + " > " + quoted(cache), &status);
    ASSERT_EQ(status, 0);
    // A private MIME database with our type, searched before the system one.
    fs::create_directories(gWork / "share/mime/packages");
    fs::copy_file(MIRL_DESKTOP_DIR "/mirl-mime.xml", gWork / "share/mime/packages/mirl.xml");
    run("update-mime-database " + quoted(gWork / "share/mime") + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    setenv("GDK_PIXBUF_MODULE_FILE", cache.c_str(), 1);
    setenv("MIRL_MODULE", MIRL_MODULE_PATH, 1);
    setenv("XDG_DATA_DIRS",
           (gWork / "share").string().append(":/usr/local/share:/usr/share").c_str(), 1);
    setenv("XDG_DATA_HOME", (gWork / "home").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(gWork, ignored);
  }
};

// A width that is not a multiple of 8, a diagonal, a block, and a last row of value 0 so that
// rows filled with value 1 after damage show.
mirl::BilevelImage pattern(uint32_t width, uint32_t height) {
  mirl::BilevelImage image = mirl::makeImage(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      bool zero = x == (y * 3) % width || (x > width / 2 && y % 5 < 2) || y == height - 1;
      mirl::setPixelValue(image, x, y, zero ? 0 : 1);
    }
  }
  return image;
}

fs::path writeEncoded(const mirl::BilevelImage& image, bool zeroIsWhite, const std::string& name) {
  mirl::EncodeOptions options;
  options.zeroIsWhite = zeroIsWhite;
  mirl::EncodeResult encoded = mirl::encodeImage(image, options);
  EXPECT_TRUE(encoded.ok) << encoded.error;
  fs::path path = gWork / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(encoded.file.data()),
             static_cast<std::streamsize>(encoded.file.size()));
  return path;
}

// The colour of pixel value v: black is 0, white 255, on all three channels.
int expectedGrey(int value, bool zeroIsWhite) {
  return (value == 0) == zeroIsWhite ? 255 : 0;
}

// Every pixel of the pixbuf against the image, row by row; the first difference is reported.
void expectPixels(GdkPixbuf* pixbuf, const mirl::BilevelImage& image, bool zeroIsWhite,
                  uint32_t rowsDecoded) {
  ASSERT_NE(pixbuf, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), static_cast<int>(image.width));
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), static_cast<int>(image.height));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 3);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      int value = y < rowsDecoded ? mirl::pixelValue(image, x, y) : 1;
      const guchar* p = pixels + y * stride + x * 3;
      int want = expectedGrey(value, zeroIsWhite);
      if (p[0] != want || p[1] != want || p[2] != want) {
        FAIL() << "pixel " << x << "," << y << " is " << int(p[0]) << " not " << want;
      }
    }
  }
}

struct Sample {
  uint32_t width, height;
  bool zeroIsWhite;
};

TEST_F(Desktop, WholeFileAndIncrementalLoadsGiveEveryPixel) {
  const Sample samples[] = {{45, 21, false}, {64, 9, true}, {1, 1, false}, {333, 70, true}};
  for (const Sample& s : samples) {
    SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
    mirl::BilevelImage image = pattern(s.width, s.height);
    fs::path path = writeEncoded(image, s.zeroIsWhite, "sample.mirl");

    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    expectPixels(pixbuf, image, s.zeroIsWhite, s.height);
    g_object_unref(pixbuf);

    // The loader gdk-pixbuf picks by content is ours, with its MIME type.
    int width = 0, height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(format);
    gchar** mimeTypes = gdk_pixbuf_format_get_mime_types(format);
    EXPECT_STREQ(name, "mirl");
    EXPECT_STREQ(mimeTypes[0], "image/x-mirl");
    g_free(name);
    g_strfreev(mimeTypes);

    // Incremental: bytes in small pieces, as a viewer reading a stream gives them.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("mirl", &error);
    ASSERT_NE(loader, nullptr) << error->message;
    for (size_t at = 0; at < bytes.size(); at += 7) {
      gsize piece = std::min<gsize>(7, bytes.size() - at);
      ASSERT_TRUE(gdk_pixbuf_loader_write(
          loader, reinterpret_cast<const guchar*>(bytes.data() + at), piece, &error));
    }
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << error->message;
    expectPixels(gdk_pixbuf_loader_get_pixbuf(loader), image, s.zeroIsWhite, s.height);
    g_object_unref(loader);
  }
}

// The grey of every pixel of a pixbuf scaled down from `full` (a full-size load) is the mean of
// the block of full-size pixels it covers: blocks split the rows and columns evenly, a block
// starting at floor(i * size / scaledSize). Rounding may differ by one.
// Only the first `rows` rows of the scaled pixbuf when rows >= 0.
void expectBoxFiltered(GdkPixbuf* scaled, GdkPixbuf* full, int rows = -1) {
  ASSERT_NE(scaled, nullptr);
  ASSERT_NE(full, nullptr);
  const int w = gdk_pixbuf_get_width(scaled), h = gdk_pixbuf_get_height(scaled);
  const int fw = gdk_pixbuf_get_width(full), fh = gdk_pixbuf_get_height(full);
  const guchar* in = gdk_pixbuf_get_pixels(full);
  const guchar* out = gdk_pixbuf_get_pixels(scaled);
  const int inStride = gdk_pixbuf_get_rowstride(full), outStride = gdk_pixbuf_get_rowstride(scaled);
  for (int y = 0; y < (rows >= 0 ? rows : h); ++y) {
    for (int x = 0; x < w; ++x) {
      long sum = 0, area = 0;
      for (int fy = y * fh / h; fy < (y + 1) * fh / h; ++fy) {
        for (int fx = x * fw / w; fx < (x + 1) * fw / w; ++fx) {
          sum += in[fy * inStride + fx * 3];
          ++area;
        }
      }
      ASSERT_GT(area, 0);
      const int want = static_cast<int>((sum + area / 2) / area);
      const int got = out[y * outStride + x * 3];
      if (std::abs(got - want) > 1)
        FAIL() << "pixel " << x << "," << y << " is " << got << " not " << want;
    }
  }
}

// The number N of "... after N of H rows" in a damage message, -1 when there is none.
int rowsInMessage(const std::string& message) {
  size_t at = message.find(" after ");
  return at == std::string::npos ? -1 : std::atoi(message.c_str() + at + 7);
}

// Every pixel of rows [from, height) is the grey of missing rows.
void expectMissingFrom(GdkPixbuf* pixbuf, int from) {
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = from; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf) * 3; ++x) {
      ASSERT_EQ(pixels[y * stride + x], 128) << "pixel " << x / 3 << "," << y;
    }
  }
}

std::vector<char> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path writeBytes(const std::vector<char>& bytes, size_t size, const std::string& name) {
  fs::path path = gWork / name;
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(std::min(size, bytes.size())));
  return path;
}

// An incremental load through our loader, as a viewer reading a stream does it: the bytes in
// pieces of `piece`, at the size asked for (0: the image's). Holds the pixbuf the loader
// gave, the error of the write or close that failed, and the number of that write (0: none
// failed; the close counts as the write after the last).
struct Incremental {
  GdkPixbuf* pixbuf = nullptr;
  GError* error = nullptr;
  size_t failedWrite = 0;
  Incremental() = default;
  Incremental(const Incremental&) = delete;
  Incremental& operator=(const Incremental&) = delete;
  ~Incremental() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    g_clear_error(&error);
  }
  std::string message() const { return error != nullptr ? error->message : ""; }
  std::string option(const char* key) const {
    const gchar* value = pixbuf != nullptr ? gdk_pixbuf_get_option(pixbuf, key) : nullptr;
    return value != nullptr ? value : "";
  }
};

void loadIncrementally(Incremental& out, const std::vector<char>& bytes, size_t piece,
                       int width = 0, int height = 0) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("mirl", &out.error);
  ASSERT_NE(loader, nullptr) << out.message();
  if (width > 0) gdk_pixbuf_loader_set_size(loader, width, height);
  size_t writes = 0;
  for (size_t at = 0; at < bytes.size() && out.error == nullptr; at += piece) {
    ++writes;
    gsize size = std::min(piece, bytes.size() - at);
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), size,
                                 &out.error)) {
      out.failedWrite = writes;
    }
  }
  if (out.error == nullptr) {
    if (!gdk_pixbuf_loader_close(loader, &out.error)) out.failedWrite = writes + 1;
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  out.pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (out.pixbuf != nullptr) g_object_ref(out.pixbuf);
  g_object_unref(loader);
}

TEST_F(Desktop, ScaledLoadsAreBoxFilteredWhileDecoding) {
  // Thumbnailers ask for a size: the loader gives a pixbuf of that size, each pixel the grey
  // of the pixels it covers, for even and uneven factors and for a cut file, whose rows the
  // host gives a second time once it finds rows that only looked decoded.
  mirl::BilevelImage wide = pattern(200, 100);
  mirl::BilevelImage odd = pattern(333, 70);
  fs::path widePath = writeEncoded(wide, false, "wide.mirl");
  fs::path oddPath = writeEncoded(odd, true, "odd.mirl");
  std::vector<char> tall = readBytes(writeEncoded(pattern(45, 400), false, "tall.mirl"));
  fs::path cutPath = writeBytes(tall, 24 + (tall.size() - 24) * 5 / 8, "tall-cut.mirl");

  struct Case {
    fs::path path;
    int askWidth, askHeight;
    int width, height;
  };
  const Case cases[] = {{widePath, 50, 50, 50, 25},
                        {oddPath, 100, 100, 100, 21},
                        {widePath, 400, 400, 400, 200}};  // larger: gdk-pixbuf scales up
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " at " + std::to_string(c.askWidth));
    GError* error = nullptr;
    GdkPixbuf* scaled =
        gdk_pixbuf_new_from_file_at_size(c.path.c_str(), c.askWidth, c.askHeight, &error);
    ASSERT_NE(scaled, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(scaled), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(scaled), c.height);
    GdkPixbuf* full = gdk_pixbuf_new_from_file(c.path.c_str(), &error);
    ASSERT_NE(full, nullptr) << error->message;
    if (c.width <= gdk_pixbuf_get_width(full)) expectBoxFiltered(scaled, full);
    g_object_unref(full);
    g_object_unref(scaled);
  }

  // The cut file: the load fails as damaged after the rows, scaled as the full-size rows are
  // up to the first output row that takes in a missing row, grey from there on (set_size
  // asks for the size itself, not one that keeps the shape within it).
  std::vector<char> cut = readBytes(cutPath);
  Incremental scaled, full;
  loadIncrementally(scaled, cut, 4096, 2, 20);
  loadIncrementally(full, cut, 4096);
  ASSERT_TRUE(g_error_matches(scaled.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE))
      << scaled.message();
  ASSERT_NE(scaled.pixbuf, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(scaled.pixbuf), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(scaled.pixbuf), 20);
  EXPECT_EQ(scaled.option("damage"), full.option("damage"));
  const int decoded = rowsInMessage(scaled.message());
  ASSERT_GT(decoded, 0) << scaled.message();
  int whole = 0;  // output rows of 400 / 20 image rows each
  while ((whole + 1) * 20 <= decoded) ++whole;
  ASSERT_LT(whole, 20);
  expectBoxFiltered(scaled.pixbuf, full.pixbuf, whole);
  expectMissingFrom(scaled.pixbuf, whole);
}

TEST_F(Desktop, BytesNotInTheFormatAreRefusedAtTheFirstWriteThatShowsIt) {
  // A PNG named .mirl, or bytes that part from the signature after a few: the write that
  // brings the first byte that differs fails, with no file named (the viewer knows it).
  std::vector<char> png = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n', 0, 0, 0, 13};
  std::vector<char> almost = {'M', 'I', 'R', 'X', 0, 0, 0, 0};
  std::vector<char> sample = readBytes(writeEncoded(pattern(45, 21), false, "first.mirl"));
  struct Case {
    const char* name;
    const std::vector<char>* bytes;
    size_t piece;
    size_t failedWrite;
  };
  const Case cases[] = {{"PNG in one write", &png, 4096, 1},
                        {"PNG a byte a write", &png, 1, 1},
                        {"MIRX two bytes a write", &almost, 2, 2},
                        {"MIRL a byte a write", &sample, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Incremental load;
    loadIncrementally(load, *c.bytes, c.piece);
    EXPECT_EQ(load.failedWrite, c.failedWrite) << load.message();
    if (c.failedWrite == 0) continue;
    EXPECT_TRUE(g_error_matches(load.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
    EXPECT_EQ(load.message(), "not a MIRL Proprietary file");
    EXPECT_EQ(load.pixbuf, nullptr);
  }
}

TEST_F(Desktop, DamagedFileGivesItsRowsThenFailsAsCorruptAndBrokenFilesFail) {
  // Tall enough that the cut lies several input refills before the end of the stream.
  mirl::BilevelImage image = pattern(45, 400);
  std::vector<char> bytes = readBytes(writeEncoded(image, false, "whole.mirl"));

  // Cut at eighths of the stream: an image of the full size whose rows are the source's up to
  // the row the damage report names and grey from there on (neither white nor black), also
  // where the bytes left in the decoder's buffer past the cut would decode into rows that
  // look real. The load fails as gdk-pixbuf's loaders fail on a cut file, with the pixbuf kept
  // and the damage in its "damage" option; a whole-file load gives the error, naming the
  // user's file and no other.
  for (size_t eighth = 1; eighth < 8; ++eighth) {
    SCOPED_TRACE("cut at " + std::to_string(eighth) + "/8");
    fs::path cut = writeBytes(bytes, 24 + (bytes.size() - 24) * eighth / 8, "cut.mirl");
    Incremental load;
    loadIncrementally(load, readBytes(cut), 1000);
    ASSERT_TRUE(g_error_matches(load.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE))
        << load.message();
    const std::string message = load.message();
    EXPECT_EQ(message.find('/'), std::string::npos) << message;
    EXPECT_EQ(load.option("damage"), message);
    const int rows = rowsInMessage(message);
    ASSERT_GE(rows, 0) << message;
    EXPECT_NE(message.find(" of 400 rows"), std::string::npos) << message;

    ASSERT_NE(load.pixbuf, nullptr);
    const guchar* pixels = gdk_pixbuf_get_pixels(load.pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(load.pixbuf);
    uint32_t y = 0;
    auto rowIsSource = [&](uint32_t row) {
      for (uint32_t x = 0; x < image.width; ++x) {
        if (pixels[row * stride + x * 3] != expectedGrey(mirl::pixelValue(image, x, row), false)) {
          return false;
        }
      }
      return true;
    };
    while (y < image.height && rowIsSource(y)) ++y;
    EXPECT_EQ(y, static_cast<uint32_t>(rows)) << message;
    expectMissingFrom(load.pixbuf, rows);

    GError* error = nullptr;
    EXPECT_EQ(gdk_pixbuf_new_from_file(cut.c_str(), &error), nullptr);
    ASSERT_TRUE(g_error_matches(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE));
    const std::string whole = error->message;
    g_clear_error(&error);
    EXPECT_NE(whole.find(cut.string()), std::string::npos) << whole;
    EXPECT_NE(whole.find(message), std::string::npos) << whole;
    EXPECT_EQ(whole.find("/proc/"), std::string::npos) << whole;
  }

  // A header cut short, and a wrong format version: errors, no image, and the messages name
  // no temporary copy (incremental: no file at all; whole file: the user's, once).
  struct Broken {
    const char* name;
    std::vector<char> bytes;
  };
  std::vector<char> version2 = bytes;
  version2[20] = 2;
  const Broken broken[] = {{"short", std::vector<char>(bytes.begin(), bytes.begin() + 12)},
                           {"version", version2}};
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    Incremental load;
    loadIncrementally(load, b.bytes, 4096);
    EXPECT_EQ(load.failedWrite, 2u) << load.message();
    ASSERT_NE(load.error, nullptr);
    EXPECT_EQ(load.message().find('/'), std::string::npos) << load.message();
    EXPECT_EQ(load.pixbuf, nullptr);

    fs::path p = writeBytes(b.bytes, b.bytes.size(), std::string(b.name) + ".mirl");
    GError* error = nullptr;
    EXPECT_EQ(gdk_pixbuf_new_from_file(p.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    const std::string whole = error->message;
    g_clear_error(&error);
    const size_t named = whole.find(p.string());
    EXPECT_NE(named, std::string::npos) << whole;
    EXPECT_EQ(whole.find(p.string(), named + 1), std::string::npos) << whole;
    std::string rest = whole;
    rest.erase(named, p.string().size());
    EXPECT_EQ(rest.find('/'), std::string::npos) << whole;
  }
}

// Two bytes short of the sample, a cut that the same bytes and five others make whole with
// other rows: the rows its bytes hold, the others grey, and the load fails as damaged, naming
// the rows.
TEST_F(Desktop, TheCutShortOfTheSampleShowsTheRowsItsBytesHold) {
  const std::string source = MIRL_SOURCE_DIR;
  GError* error = nullptr;
  GdkPixbuf* whole = gdk_pixbuf_new_from_file((source + "/examples/sample.mirl").c_str(), &error);
  ASSERT_NE(whole, nullptr) << error->message;
  const fs::path path = source + "/tests/fixtures/damaged/sample-cut-19305.mirl";
  Incremental cut;
  loadIncrementally(cut, readBytes(path), 65536);
  ASSERT_TRUE(g_error_matches(cut.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE))
      << cut.message();
  constexpr int kKept = 2179;
  EXPECT_EQ(rowsInMessage(cut.option("damage")), kKept) << cut.option("damage");
  ASSERT_NE(cut.pixbuf, nullptr);
  const int width = gdk_pixbuf_get_width(cut.pixbuf), height = gdk_pixbuf_get_height(cut.pixbuf);
  ASSERT_EQ(height, 2200);
  const int stride = gdk_pixbuf_get_rowstride(cut.pixbuf);
  ASSERT_EQ(stride, gdk_pixbuf_get_rowstride(whole));
  const guchar* a = gdk_pixbuf_get_pixels(cut.pixbuf);
  const guchar* b = gdk_pixbuf_get_pixels(whole);
  for (int y = 0; y < kKept; ++y) {
    for (int x = 0; x < 3 * width; ++x) {
      ASSERT_EQ(a[y * stride + x], b[y * stride + x]) << x / 3 << "," << y;
    }
  }
  expectMissingFrom(cut.pixbuf, kKept);
  g_object_unref(whole);

  EXPECT_EQ(gdk_pixbuf_new_from_file(path.c_str(), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error->message).find("after 2179 of 2200 rows"), std::string::npos)
      << error->message;
  g_clear_error(&error);
}

TEST_F(Desktop, ThumbnailerEntryMakesAThumbnail) {
  fs::path path = writeEncoded(pattern(300, 120), false, "page.mirl");
  std::ifstream entry(MIRL_DESKTOP_DIR "/mirl.thumbnailer");
  std::string line, exec, mime;
  while (std::getline(entry, line)) {
    if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    if (line.rfind("MimeType=", 0) == 0) mime = line.substr(9);
  }
  EXPECT_EQ(mime, "image/x-mirl;");
  fs::path thumbnail = gWork / "thumb.png";
  // The desktop substitutes the size, the file's URI and the output path.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  for (auto [key, value] : {std::pair<std::string, std::string>{"%s", "64"},
                            {"%u", quoted(uri)},
                            {"%o", quoted(thumbnail)}}) {
    size_t at = exec.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    exec.replace(at, 2, value);
  }
  g_free(uri);
  int status = 0;
  std::string out = run(kLoads + exec + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(thumbnail.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << error->message;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 26);
  g_object_unref(pixbuf);
}

TEST_F(Desktop, MimeTypeAndMagicRecogniseTheFormat) {
  fs::path path = writeEncoded(pattern(45, 21), false, "typed.bin");
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  struct Case {
    const char* name;
    const char* fileName;
    std::vector<char> data;
    const char* type;
  };
  std::vector<char> otherVersion = bytes;
  otherVersion[20] = 7;
  const Case cases[] = {{"content", nullptr, bytes, "image/x-mirl"},
                        {"name", "scan.mirl", {}, "image/x-mirl"},
                        {"other version", nullptr, otherVersion, "application/octet-stream"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gchar* type = g_content_type_guess(c.fileName, reinterpret_cast<const guchar*>(c.data.data()),
                                       c.data.size(), nullptr);
    gchar* mime = g_content_type_get_mime_type(type);
    EXPECT_STREQ(mime, c.type);
    g_free(mime);
    g_free(type);
  }

  std::string magic = quoted(MIRL_DESKTOP_DIR "/mirl.magic");
  EXPECT_EQ(run("file -m " + magic + " -b " + quoted(path)),
            "MIRL Proprietary bilevel image, 45 x 21, coding variant 1\n");
  EXPECT_EQ(run("file -m " + magic + " -b --mime-type " + quoted(path)), "image/x-mirl\n");
}

}  // namespace
