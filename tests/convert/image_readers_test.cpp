// Images mirl encode reads beside the common ones, through the binary: interlaced PNG (its
// passes put together by libpng) and netpbm PAM (P7) of every tuple type of black and white,
// grey and colour, with and without alpha. Each must give the pixels its plain twin gives.
#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// Neither side is a multiple of 8, so bit-packed rows end in a partly used byte (45 = 5 * 8 + 5)
// and the 8 x 8 Adam7 tiles are cut at the right and bottom edges.
constexpr int kWidth = 45;
constexpr int kHeight = 21;

// Across and down step differently, so swapped axes or a shifted row change the picture. (3, 0)
// gives 9 % 7 = 2 and is black; (3, 3) gives 24 % 7 = 3 and is black only through the diagonal.
bool inked(int x, int y) {
  return (x * 3 + y * 5) % 7 < 3 || x == y;
}

Raster expected() {
  Raster r{kWidth, kHeight, {}};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) r.black.push_back(inked(x, y));
  }
  return r;
}

// One pixel's samples.
std::vector<uint8_t> px(std::initializer_list<int> samples) {
  // Each value is cut to one byte, so a 16-bit sample has to be passed as two values, high byte
  // first.
  std::vector<uint8_t> out;
  for (int v : samples) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// A PAM of the page: `samples(black)` gives one pixel's samples.
std::vector<uint8_t> pam(const std::string& tuple, int depth, int maxval,
                         const std::function<std::vector<uint8_t>(bool)>& samples) {
  // An empty `tuple` leaves the TUPLTYPE line out altogether. The length of what `samples` returns
  // is not checked against `depth` and `maxval`; the caller keeps them in step.
  std::vector<uint8_t> out = bytesOf(
      "P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
      "\n# a comment\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
      "\n" + (tuple.empty() ? "" : "TUPLTYPE " + tuple + "\n") + "ENDHDR\n");
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::vector<uint8_t> pixel = samples(inked(x, y));
      out.insert(out.end(), pixel.begin(), pixel.end());
    }
  }
  return out;
}

bool writeRows(png_structp png, png_infop info, FILE* file, png_bytepp rows) {
  // A libpng error jumps back here, so this comes before the other libpng calls. The frame holds
  // only raw pointers, with no destructors for the jump to skip, and the caller releases them on
  // either result.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Takes the whole image at once, since libpng goes over the rows again for each interlace pass.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// An Adam7-interlaced 8-bit grey PNG of the page, written by libpng.
bool writeInterlacedPng(const fs::path& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> pixels;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) pixels.push_back(inked(x, y) ? 0 : 255);
  }
  std::vector<png_bytep> rows;
  // The pointers are taken only once `pixels` is full, because a later push_back could move its
  // storage.
  for (int y = 0; y < kHeight; ++y) rows.push_back(&pixels[static_cast<size_t>(y) * kWidth]);
  const bool ok = writeRows(png, info, file, rows.data());
  png_destroy_write_struct(&png, &info);
  // fclose comes first so that the file is closed even when writing failed, and an error in
  // flushing counts too.
  return std::fclose(file) == 0 && ok;
}

TEST(ImageReaders, InterlacedPngAndEveryPamTupleType) {
  TempDir dir;
  ASSERT_TRUE(writeInterlacedPng(dir / "interlaced.png"));
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;  // empty: already written
  } cases[] = {
      {"interlaced.png", {}},
      {"bw.pam", pam("BLACKANDWHITE", 1, 1, [](bool b) { return px({b ? 0 : 1}); })},
      {"bwa.pam", pam("BLACKANDWHITE_ALPHA", 2, 1,
                      [](bool b) {
                        // The colour sample is black everywhere and only alpha differs, so a
                        // transparent pixel has to come out white.
                        return px({0, static_cast<uint8_t>(b)});
                      })},
      {"grey.pam", pam("GRAYSCALE", 1, 255, [](bool b) { return px({b ? 20 : 230}); })},
      {"grey16.pam", pam("GRAYSCALE", 1, 65535,
                         [](bool b) {
                           // White is 0xFF00, or 65280 of 65535. Read in the wrong byte order it
                           // would be 255, nearly black.
                           return px({b ? 0 : 255, 0});
                         })},
      {"greya.pam", pam("GRAYSCALE_ALPHA", 2, 255,
                        [](bool b) {
                          return px({0, b ? 255 : 0});
                        })},
      {"rgb.pam", pam("RGB", 3, 255,
                      [](bool b) {
                        return b ? px({10, 0, 40}) : px({250, 250, 200});
                      })},
      {"rgba.pam", pam("RGB_ALPHA", 4, 255,
                       [](bool b) {
                         return px({0, 0, 0, b ? 255 : 0});
                       })},
      {"notuple.pam", pam("", 1, 255, [](bool b) { return px({b ? 0 : 255}); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bytes.empty()) writeFile(dir / c.name, c.bytes);
    Outcome encode = mirl({"encode", "--threshold", "50", (dir / c.name).string(), "-o",
                           (dir / "page.mirl").string()});
    // Every case shares page.mirl and expects the same pixels, so a leftover from the case before
    // would compare equal; a failed encode must stop the test here.
    ASSERT_EQ(encode.status, 0) << encode.err;
    ASSERT_EQ(
        mirl({"convert", (dir / "page.mirl").string(), "-o", (dir / "page.pbm").string()}).status,
        0);
    EXPECT_EQ(compareRasters(readImage(dir / "page.pbm"), expected()), "");
  }
  // PAMs that cannot be read say why, naming the file.
  struct Bad {
    std::string tuple;
    int depth;
    int maxval;
    std::string message;
  } bad[] = {
      {"CMYK", 4, 255, "PAM tuple type CMYK of depth 4 and maxval 255 is not read"},
      {"RGB", 1, 255, "PAM tuple type RGB of depth 1"},
      {"BLACKANDWHITE", 1, 255, "PAM tuple type BLACKANDWHITE of depth 1 and maxval 255"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.tuple);
    // Each pixel gets `depth` bytes, so the data agrees with the header's size and only the tuple
    // type, depth and maxval together are at fault.
    writeFile(dir / "bad.pam", pam(b.tuple, b.depth, b.maxval, [&](bool) {
                return std::vector<uint8_t>(static_cast<size_t>(b.depth), 0);
              }));
    Outcome run = mirl({"encode", (dir / "bad.pam").string(), "-o", (dir / "bad.mirl").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, (dir / "bad.pam").string() + ": " + b.message)) << run.err;
    EXPECT_FALSE(fs::exists(dir / "bad.mirl"));
  }
}

}  // namespace
}  // namespace mirl::test
