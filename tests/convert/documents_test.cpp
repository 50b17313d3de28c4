// Resolution, PDF and multipage outputs of `mirl convert`, checked from the outside: the mirl
// command is run as users run it, TIFF and PNG outputs are read back with libtiff and libpng,
// and PDFs are read with poppler's tools (an independent CCITT decoder) and by walking their
// cross-reference table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "convert/resolution.h"
#include "encoder/encoder.h"

// Runs the mirl binary as a child process on small generated images and checks the files it writes
// by reading them with other decoders. The fixture gives each test its own scratch folder, encodes
// patterned images into it and spawns programs with their output captured in files there. The
// helpers then compare decoded TIFF or PBM pixels with the image that was encoded, or check the
// object offsets of a PDF. The module path, the temporary folder and the timestamp reach mirl
// through the environment of the test process, so they must be set before the run they are meant
// for.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using mirl::tool::parseResolution;

// ---- --dpi values ---------------------------------------------------------------------------

TEST(Resolution, ParsesOneOrTwoValuesAndRefusesTheRest) {
  // One value sets both axes and two are split at an x of either case. 100000 is the largest value
  // accepted here, and 100001 in the list below is refused.
  struct Good {
    const char* text;
    double x, y;
  };
  for (const Good& g : {Good{"300", 300, 300}, Good{"204x98", 204, 98}, Good{"204X98", 204, 98},
                        Good{"72.5x96", 72.5, 96}, Good{"100000", 100000, 100000}}) {
    auto r = parseResolution(g.text);
    ASSERT_TRUE(r.has_value()) << g.text;
    // Exact comparison of doubles works because every value in the table, 72.5 included, has an
    // exact binary form.
    EXPECT_EQ(r->x, g.x) << g.text;
    EXPECT_EQ(r->y, g.y) << g.text;
  }
  // Each string breaks one rule: a missing side, a zero on either axis, a sign, an exponent, a
  // third value or a trailing space. "nan" and "inf" matter because the C and C++ number parsers
  // can accept them as doubles.
  for (const char* bad : {"", "0", "-300", "+300", "300x", "x300", "300x0", "abc", "3e2", "100001",
                          "300x200x100", "300 ", "nan", "inf"}) {
    EXPECT_FALSE(parseResolution(bad).has_value()) << "'" << bad << "'";
  }
}

// ---- Running mirl and making inputs -----------------------------------------------------------

// Pixel value 0 is black unless the file's palette says the reverse.
bool black(const mirl::BilevelImage& image, bool zeroIsWhite, uint32_t x, uint32_t y) {
  // The comparison acts as an exclusive or. With zeroIsWhite false, value 0 gives true != false,
  // so black; with it true, value 0 gives true != true, so white, and value 1 becomes the black
  // one.
  return (mirl::pixelValue(image, x, y) == 0) != zeroIsWhite;
}

// status stays -1 when the program could not be started, and is also -1 when a signal ended it, so
// neither can be mistaken for an exit status, which is 0 to 255.
struct Ran {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened yields an empty string and no error, so a missing output shows up
// only in the checks on its content.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/mirl-documents-XXXXXX";
    dir_ = mkdtemp(pattern);
    // Set in the test process itself: run() hands environ to each child, which is how mirl gets to
    // see it.
    setenv("MIRL_MODULE", MIRL_MODULE_PATH, 1);
    // mirl's temporary files and folders go here, so that what is left over shows.
    fs::create_directory(dir_ / "tmp");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up cannot turn a passing
    // test into a failing one.
    fs::remove_all(dir_, ignored);
  }

  // Starts a program, waits for it to end and returns its exit status with all it printed.
  // Standard input is /dev/null, so a program that reads it gets end of file at once instead of
  // blocking the test.
  Ran run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must not be changed between here and the
    // spawn.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Every run of a test truncates and reuses these two files. Earlier results survive only
    // because they are copied into the Ran that is returned.
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Ran r;
    // posix_spawnp looks along PATH for a name without a slash, which is how "pdfinfo" and
    // "pdfimages" are found.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after waitpid has returned, when the child has finished writing.
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  Ran mirl(const std::vector<std::string>& args) { return run(MIRL_BINARY, args); }

  // An image whose pixels say where they are: a diagonal, stripes and a frame, so that pages
  // of different sizes and a shifted or flipped row all show.
  static mirl::BilevelImage pattern(uint32_t width, uint32_t height) {
    mirl::BilevelImage image = mirl::makeImage(width, height);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // The diagonal wraps when the image is taller than wide. The stripes are blocks 3 wide and
        // 5 high: at x = 4, y = 15 the sum is 1 + 3 = 4, so the pixel is 0. The frame covers just
        // the top row and the right column, and that asymmetry makes a flip visible.
        bool zero = x == y % width || (x / 3 + y / 5) % 4 == 0 || y == 0 || x == width - 1;
        mirl::setPixelValue(image, x, y, zero ? 0 : 1);
      }
    }
    return image;
  }
  // Encodes the image into a file of the scratch folder and returns its path. An encoder error is
  // recorded as a test failure, but the function goes on and still writes whatever bytes it got.
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before mirl is run on it.
  fs::path encode(const mirl::BilevelImage& image, bool zeroIsWhite, const std::string& name) {
    mirl::EncodeOptions options;
    options.zeroIsWhite = zeroIsWhite;
    mirl::EncodeResult r = mirl::encodeImage(image, options);
    EXPECT_TRUE(r.ok) << r.error;
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(r.file.data()),
               static_cast<std::streamsize>(r.file.size()));
    return path;
  }
  fs::path dir_;
};

// Pixels of one TIFF directory (min-is-white, 1 is black) against the image.
void expectTiffPage(TIFF* tiff, const mirl::BilevelImage& image, bool zeroIsWhite) {
  // Reads whichever directory the handle is at, so the caller selects the page first. A failed
  // ASSERT leaves only this helper; the calling test carries on.
  uint32_t width = 0, height = 0;
  uint16_t compression = 0, photometric = 0;
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width));
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height));
  ASSERT_EQ(width, image.width);
  ASSERT_EQ(height, image.height);
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression));
  EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
  ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric));
  ASSERT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
  // The buffer takes its size from libtiff, which derives it from the width and sample layout of
  // the current directory.
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
  for (uint32_t y = 0; y < height; ++y) {
    ASSERT_EQ(TIFFReadScanline(tiff, row.data(), y, 0), 1) << "row " << y;
    for (uint32_t x = 0; x < width; ++x) {
      // The leftmost pixel is the highest bit of a byte: x = 10 is in byte 1, shifted right by 7 -
      // 2 = 5.
      bool got = (row[x / 8] >> (7 - x % 8)) & 1;
      ASSERT_EQ(got, black(image, zeroIsWhite, x, y)) << "pixel " << x << "," << y;
    }
  }
}

// A PBM (P4, 1 is black) against the image; the bits past the width are not pixels.
void expectPbm(const std::string& pbm, const mirl::BilevelImage& image, bool zeroIsWhite) {
  std::istringstream in(pbm);
  std::string magic;
  uint32_t width = 0, height = 0;
  in >> magic >> width >> height;
  // Exactly one whitespace byte separates the height from the pixels. Skipping more would be
  // wrong, since a pixel byte may itself have the value of a space or newline.
  in.get();
  ASSERT_EQ(magic, "P4");
  ASSERT_EQ(width, image.width);
  ASSERT_EQ(height, image.height);
  // Rows are padded to whole bytes: a width of 45 takes (45 + 7) / 8 = 6 bytes, of which the last
  // 3 bits are padding.
  const size_t stride = (width + 7) / 8;
  std::string data((std::istreambuf_iterator<char>(in)), {});
  // An exact match, so missing rows and extra bytes after the image both fail.
  ASSERT_EQ(data.size(), stride * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      bool got = (static_cast<uint8_t>(data[y * stride + x / 8]) >> (7 - x % 8)) & 1;
      ASSERT_EQ(got, black(image, zeroIsWhite, x, y)) << "pixel " << x << "," << y;
    }
  }
}

// Every object the cross-reference table lists starts where the table says, and startxref
// points at the table. Viewers rebuild a broken table silently, so this is checked by hand.
void expectPdfStructure(const std::string& pdf, size_t objects) {
  // rfind limited to position 0 is a test for a prefix. `objects` is the number of objects in use,
  // without the table's entry 0.
  ASSERT_EQ(pdf.rfind("%PDF-1.", 0), 0u);
  ASSERT_GE(pdf.size(), 6u);
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
  const size_t start = pdf.rfind("startxref\n");
  ASSERT_NE(start, std::string::npos);
  // "startxref\n" is 10 characters long, and stoul stops at the newline that follows the number.
  const size_t xref = std::stoul(pdf.substr(start + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  std::istringstream table(pdf.substr(xref + 5));
  size_t first = 0, count = 0;
  table >> first >> count;
  ASSERT_EQ(first, 0u);
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list.
  ASSERT_EQ(count, objects + 1);
  std::string line;
  // Extraction with >> stopped before the end of the subsection line. This takes the rest of that
  // line, so that the next getline returns entry 0.
  std::getline(table, line);
  for (size_t n = 0; n < count; ++n) {
    std::getline(table, line);
    // An entry is 20 bytes with its line ending; getline removes the newline, which leaves 19.
    ASSERT_EQ(line.size(), 19u) << "entry " << n << " is not 20 bytes";
    if (n == 0) continue;
    // The first 10 characters are the byte offset, padded with zeros; stoul reads them as decimal
    // despite the leading zeros.
    const size_t offset = std::stoul(line.substr(0, 10));
    const std::string head = std::to_string(n) + " 0 obj";
    EXPECT_EQ(pdf.compare(offset, head.size(), head), 0) << "object " << n;
  }
}

// True only when the shell finds both tools; tests use it to skip what depends on them.
bool havePoppler() {
  return std::system("command -v pdfimages > /dev/null && command -v pdfinfo > /dev/null") == 0;
}

// ---- Resolution in every format -------------------------------------------------------------

TEST_F(Outputs, ResolutionIsWrittenIntoPngTiffAndPdf) {
  // 51 is not a multiple of 8, and the two sides differ, so swapped axes would show in the PDF
  // page size.
  fs::path input = encode(pattern(51, 49), false, "page.mirl");
  // An empty `dpi` passes no option, and x and y are then the default of 300 that mirl is expected
  // to apply.
  struct Case {
    std::vector<std::string> dpi;
    double x, y;
  };
  for (const Case& c :
       {Case{{}, 300, 300}, Case{{"--dpi", "204x98"}, 204, 98}, Case{{"--dpi", "600"}, 600, 600}}) {
    SCOPED_TRACE(c.dpi.empty() ? "default" : c.dpi[1]);
    for (const char* extension : {".png", ".tif", ".pdf"}) {
      SCOPED_TRACE(extension);
      fs::path output = dir_ / (std::string("out") + extension);
      std::vector<std::string> args = {"convert", input.string(), "-o", output.string()};
      args.insert(args.end(), c.dpi.begin(), c.dpi.end());
      Ran r = mirl(args);
      ASSERT_EQ(r.status, 0) << r.err;
      if (std::string(extension) == ".png") {
        FILE* file = std::fopen(output.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        png_read_info(png, info);
        png_uint_32 xppm = 0, yppm = 0;
        int unit = 0;
        ASSERT_TRUE(png_get_pHYs(png, info, &xppm, &yppm, &unit));
        EXPECT_EQ(unit, PNG_RESOLUTION_METER);
        // PNG stores whole pixels per metre, and an inch is 0.0254 m: 300 / 0.0254 is 11811.02,
        // stored as 11811, and 204 / 0.0254 is 8031.5 less a little, stored as 8031.
        EXPECT_EQ(xppm, static_cast<png_uint_32>(std::lround(c.x / 0.0254)));
        EXPECT_EQ(yppm, static_cast<png_uint_32>(std::lround(c.y / 0.0254)));
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
      } else if (std::string(extension) == ".tif") {
        TIFF* tiff = TIFFOpen(output.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        float x = 0, y = 0;
        uint16_t unit = 0;
        ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x));
        ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y));
        ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit));
        EXPECT_FLOAT_EQ(x, c.x);
        EXPECT_FLOAT_EQ(y, c.y);
        EXPECT_EQ(unit, RESUNIT_INCH);
        TIFFClose(tiff);
      } else {
        // The page is the image's size at the resolution, in points of 1/72 inch.
        std::smatch m;
        std::string pdf = slurp(output);
        ASSERT_TRUE(
            std::regex_search(pdf, m, std::regex(R"(/MediaBox \[0 0 ([0-9.]+) ([0-9.]+)\])")));
        // At 204x98 the page is 51 * 72 / 204 = 18 by 49 * 72 / 98 = 36 points. The tolerance
        // allows for the decimals that the PDF rounds away.
        EXPECT_NEAR(std::stod(m[1]), 51 * 72 / c.x, 1e-3);
        EXPECT_NEAR(std::stod(m[2]), 49 * 72 / c.y, 1e-3);
      }
    }
  }
}

// ---- PDF ------------------------------------------------------------------------------------

TEST_F(Outputs, PdfKeepsEachPageAsGroup4WithItsPixels) {
  if (!havePoppler()) GTEST_SKIP() << "poppler-utils (scripts/install-deps) not installed";
  // The pages differ in size and, below, in palette, so neither a swapped page nor an inverted one
  // can pass.
  const mirl::BilevelImage first = pattern(1700, 300), second = pattern(45, 61);
  fs::path a = encode(first, false, "a.mirl"), b = encode(second, true, "b.mirl");

  // One input, one page: no bigger than the TIFF G4 of the same page, give or take the PDF's
  // few hundred bytes of objects.
  fs::path pdf = dir_ / "a.pdf", tif = dir_ / "a.tif";
  ASSERT_EQ(mirl({"convert", a.string(), "-o", pdf.string()}).status, 0);
  ASSERT_EQ(mirl({"convert", a.string(), "-o", tif.string()}).status, 0);
  EXPECT_LE(fs::file_size(pdf), fs::file_size(tif) + 1024);
  expectPdfStructure(slurp(pdf), 6);  // the Info dictionary last

  // Merged, in the order given: two pages, each image a CCITT stream that poppler decodes to
  // the encoder's pixels, each page the size of its own image.
  fs::path merged = dir_ / "merged.pdf";
  // b goes before a, so pages sorted by name would fail the checks below.
  Ran r = mirl({"convert", b.string(), a.string(), "--merge", merged.string(), "--dpi", "200"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2 pages merged into " + merged.string()), std::string::npos) << r.err;
  // Nine objects against six for the single page: the second page adds three.
  expectPdfStructure(slurp(merged), 9);
  Ran info = run("pdfinfo", {"-f", "1", "-l", "2", merged.string()});
  ASSERT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
  // At 200 dpi a pixel is 0.36 points: 45 x 61 gives 16.2 x 21.96, and 1700 x 300 gives 612 x 108.
  EXPECT_NE(info.out.find("Page    1 size:  16.2 x 21.96 pts"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Page    2 size:  612 x 108 pts"), std::string::npos) << info.out;
  Ran list = run("pdfimages", {"-list", merged.string()});
  ASSERT_EQ(list.status, 0);
  // Captures page number, width, height and encoding, and demands one grey component of 1 bit. The
  // leading newline ties a match to the start of a row; the match ends before the next newline,
  // which leaves that one for the following row.
  std::regex rowPattern(R"(\n\s+(\d)\s+\d+\s+image\s+(\d+)\s+(\d+)\s+gray\s+1\s+1\s+(\w+))");
  std::vector<std::string> seen;
  for (std::sregex_iterator it(list.out.begin(), list.out.end(), rowPattern), end; it != end;
       ++it) {
    seen.push_back((*it)[1].str() + ":" + (*it)[2].str() + "x" + (*it)[3].str() + ":" +
                   (*it)[4].str());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1:45x61:ccitt", "2:1700x300:ccitt"})) << list.out;
  // Without a format option pdfimages writes 1-bit images as PBM, numbered from 000 in page order.
  ASSERT_EQ(run("pdfimages", {merged.string(), (dir_ / "img").string()}).status, 0);
  expectPbm(slurp(dir_ / "img-000.pbm"), second, true);
  expectPbm(slurp(dir_ / "img-001.pbm"), first, false);

  // To standard output, where the extension cannot say PDF.
  Ran out = mirl({"convert", a.string(), "--merge", "-", "--format", "pdf"});
  ASSERT_EQ(out.status, 0) << out.err;
  expectPdfStructure(out.out, 6);
}

// ---- Multipage TIFF ---------------------------------------------------------------------------

TEST_F(Outputs, MergedTiffHasEveryPageInOrder) {
  // The pages differ in size, the middle one has the opposite palette, and the last is a single
  // pixel, the smallest image there can be.
  const std::vector<std::pair<mirl::BilevelImage, bool>> pages = {
      {pattern(100, 40), false}, {pattern(33, 333), true}, {pattern(1, 1), false}};
  std::vector<std::string> args = {"convert"};
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string name = "p";
    name += std::to_string(i);
    args.push_back(encode(pages[i].first, pages[i].second, name + ".mirl"));
  }
  fs::path merged = dir_ / "merged.tiff";
  args.insert(args.end(), {"--merge", merged.string(), "--dpi", "204x98"});
  Ran r = mirl(args);
  ASSERT_EQ(r.status, 0) << r.err;

  TIFF* tiff = TIFFOpen(merged.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  EXPECT_EQ(TIFFNumberOfDirectories(tiff), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    ASSERT_TRUE(TIFFSetDirectory(tiff, static_cast<tdir_t>(i)));
    // This tag holds two values: the page's index, counted from 0, and the number of pages.
    uint16_t number = 0, total = 0;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &number, &total));
    EXPECT_EQ(number, i);
    EXPECT_EQ(total, pages.size());
    float x = 0, y = 0;
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x));
    ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y));
    EXPECT_FLOAT_EQ(x, 204);
    EXPECT_FLOAT_EQ(y, 98);
    expectTiffPage(tiff, pages[i].first, pages[i].second);
  }
  TIFFClose(tiff);
}

TEST_F(Outputs, MergeWritesNothingUnlessEveryInputConverts) {
  fs::path good = encode(pattern(64, 64), false, "good.mirl");
  fs::path other = dir_ / "other.mirl";
  std::ofstream(other) << "not an image in the format at all";
  // Cut after 76 bytes of a stream of several hundred, a few input refills before its end.
  fs::path whole = encode(pattern(40, 600), false, "whole.mirl");
  std::string bytes = slurp(whole);
  // Makes sure the cut below falls well inside the file, should the encoder ever compress this
  // pattern better.
  ASSERT_GT(bytes.size(), 400u);
  fs::path cut = dir_ / "cut.mirl";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 100);

  // In this table status 1 is a merge that failed, 2 a command line that was refused, and 3 a
  // merge that was written although an input was damaged.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;  // in standard error
    bool written;
  };
  const std::string out = (dir_ / "doc.pdf").string();
  const Case cases[] = {
      {"a file of another format",
       {good.string(), other.string(), good.string(), "--merge", out},
       1,
       "nothing written to",
       false},
      {"a damaged input is kept, filled",
       {good.string(), cut.string(), "--merge", out},
       3,
       "damaged",
       true},
      {"a damaged input with --strict",
       {good.string(), cut.string(), "--merge", out, "--strict"},
       1,
       "nothing written to",
       false},
      {"a format that holds one page",
       {good.string(), "--merge", (dir_ / "doc.png").string()},
       2,
       "multipage TIFF or PDF",
       false},
      {"--merge with -o",
       {good.string(), "--merge", out, "-o", (dir_ / "x.pdf").string()},
       2,
       "excludes",
       false},
      {"a bad resolution", {good.string(), "--merge", out, "--dpi", "0x98"}, 2, "--dpi", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The case with a damaged input does write this file, and without the removal the --strict
    // case after it would find it and fail.
    fs::remove(out, ignored);
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = mirl(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(out), c.written);
    // Tied to the case by its name in the table, so renaming that case without changing this line
    // drops the check silently.
    if (c.status == 1 && std::string(c.name) == "a file of another format") {
      EXPECT_NE(r.err.find(other.string()), std::string::npos) << r.err;
    }
  }
  // Nothing of the merges is left over: no partial output beside it, no pages in TMPDIR.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// ---- What the outputs say about themselves ---------------------------------------------------

std::string tiffText(TIFF* tiff, ttag_t tag) {
  // libtiff owns the string that value points at. The return copies it, so the result stays valid
  // after TIFFClose. A missing tag gives "(none)", which then shows in the failure message.
  const char* value = nullptr;
  return TIFFGetField(tiff, tag, &value) == 1 && value != nullptr ? value : "(none)";
}

std::string pngSoftware(const fs::path& path) {
  std::string found = "(none)";
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return found;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error in libpng jumps back here with a nonzero value, which skips the reading and goes on
  // to the clean-up, as after a normal read.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    // Reads only the chunks ahead of the image data, so a Software text placed after the pixels
    // would not be found.
    png_read_info(png, info);
    png_textp texts = nullptr;
    const int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count; ++i) {
      if (std::string(texts[i].key) == "Software") found = texts[i].text;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return found;
}

// PDF, TIFF and PNG outputs name the program that wrote them and when (UTC, or
// $SOURCE_DATE_EPOCH), TIFF the document they came from, and none names a folder or the host.
TEST_F(Outputs, OutputsSayWhatWroteThemAndWhen) {
  const fs::path input = encode(pattern(40, 30), false, "page.mirl");
  const std::string software = "mirl " MIRL_VERSION;
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);  // 2023-11-14 22:13:20 UTC
  const fs::path tif = dir_ / "out.tif", png = dir_ / "out.png", pdf = dir_ / "out.pdf",
                 merged = dir_ / "merged.tif";
  for (const fs::path& output : {tif, png, pdf}) {
    Ran r = mirl({"convert", input.string(), "-o", output.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Ran r = mirl({"convert", input.string(), input.string(), "--merge", merged.string()});
  ASSERT_EQ(r.status, 0) << r.err;

  // A single output carries the name of its input as document name, a merged one its own file
  // name, since it has several inputs.
  for (const auto& [file, document] : {std::pair{tif, "page.mirl"}, {merged, "merged.tif"}}) {
    SCOPED_TRACE(file.filename().string());
    TIFF* tiff = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    // TIFFOpen has already loaded the first directory, so the body runs before the first advance
    // and checks each page of the merged file.
    do {
      EXPECT_EQ(tiffText(tiff, TIFFTAG_SOFTWARE), software);
      EXPECT_EQ(tiffText(tiff, TIFFTAG_DATETIME), "2023:11:14 22:13:20");
      EXPECT_EQ(tiffText(tiff, TIFFTAG_DOCUMENTNAME), document);
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
  }
  EXPECT_EQ(pngSoftware(png), software);
  const std::string text = slurp(pdf);
  std::smatch info;
  // The trailer names the Info dictionary by object number; that number is then used to find the
  // object itself and compare its whole text.
  ASSERT_TRUE(std::regex_search(text, info, std::regex(R"(/Info (\d+) 0 R)")));
  EXPECT_NE(text.find(info[1].str() + " 0 obj\n<< /Producer (" + software +
                      ") /CreationDate (D:20231114221320Z) >>"),
            std::string::npos);
  if (havePoppler()) {
    EXPECT_EQ(
        std::system(
            ("pdfinfo " + pdf.string() + " | grep -q '^Producer: *" + software + "$'").c_str()),
        0);
  }
  // The array starts zeroed and gethostname is given one byte less, so the name stays terminated
  // even when it is cut short.
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  for (const fs::path& output : {tif, png, pdf, merged}) {
    const std::string bytes = slurp(output);
    EXPECT_EQ(bytes.find(dir_.string()), std::string::npos) << output;
    // A very short host name could turn up by chance among compressed bytes, so only names of 6
    // characters or more are searched for.
    if (std::strlen(host) >= 6) {
      EXPECT_EQ(bytes.find(host), std::string::npos) << output;
    }
  }

  // Without the variable, the time is now.
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_EQ(mirl({"convert", input.string(), "-o", tif.string()}).status, 0);
  TIFF* tiff = TIFFOpen(tif.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char year[8];
  std::strftime(year, sizeof year, "%Y:", &parts);
  // Only the year is compared, as "YYYY:", because the seconds may move on between the run and
  // this check.
  EXPECT_EQ(tiffText(tiff, TIFFTAG_DATETIME).substr(0, 5), year);
  TIFFClose(tiff);
}

}  // namespace
