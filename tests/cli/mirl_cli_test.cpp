// The mirl command as users run it: the binary is spawned on files made by the encoder, and
// what it writes is read back with libpng and libtiff and compared pixel for pixel with the
// image the encoder was given. Exit statuses and messages are checked for the ways a file or a
// batch can go wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "encoder/encoder.h"
#include "tests/cli/test_images.h"
#include "tests/support/file_bytes.h"
#include "tests/support/stream_bits.h"

extern char** environ;

namespace mirl::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- Running the binary ----------------------------------------------------------------

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mirl-cli-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Starts mirl with the module of this build, standard output and error going to files.
pid_t spawnMirl(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  std::vector<std::string> argv = {MIRL_BINARY, "--module", MIRL_MODULE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int error = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

int waitStatus(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Outcome mirl(const std::vector<std::string>& args) {
  TempDir io;
  Outcome run;
  run.status = waitStatus(spawnMirl(args, io / "out", io / "err"));
  run.out = readFile(io / "out");
  run.err = readFile(io / "err");
  return run;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Writes data to fd and closes it; a reader that went away ends the write (EPIPE, the signal
// held back on this thread only).
void feedAndClose(int fd, const std::string& data) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Writes data into the FIFO at path once a reader opens it, giving up after `limit`.
void writeFifoWithin(const fs::path& path, const std::string& data,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      feedAndClose(fd, data);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs mirl with standard input fed from a pipe (when input is given) and standard output
// read from a pipe, or sent to outPath (a file or a private device).
Outcome mirlPiped(const std::vector<std::string>& args, const std::string* input,
                  const fs::path& outPath = {}) {
  TempDir io;
  std::vector<std::string> argv = {MIRL_BINARY, "--module", MIRL_MODULE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (outPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  const fs::path err = io / "err";
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Outcome run;
  std::thread feeder([&] { feedAndClose(in[1], input != nullptr ? *input : std::string()); });
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, n);
  ::close(out[0]);
  feeder.join();
  run.status = failed == 0 ? waitStatus(pid) : -1;
  run.err = readFile(err);
  return run;
}

// The exit status, or -2 (after killing it) when mirl is still running after `limit`.
int waitWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -2;
}

// What a writer puts into the FIFO at path within `limit`: read without waiting for a writer
// that never comes (an output that replaced the FIFO instead of writing to it).
std::string readFifoWithin(const fs::path& path, std::chrono::milliseconds limit) {
  std::string got;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;  // the writer closed it
    }
  }
  ::close(fd);
  return got;
}

std::string asText(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

bool isCharDevice(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Private devices for a test, as /dev has them: null (c 1 3) and full (c 1 7).
void makeDevices(const TempDir& dir) {
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The widths of a multipage TIFF's pages, in order.
std::vector<uint32_t> tiffPageWidths(const fs::path& path) {
  std::vector<uint32_t> widths;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return widths;
  do {
    uint32_t w = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
    widths.push_back(w);
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return widths;
}

// ---- Images ----------------------------------------------------------------------------

// What a user sees: true for a black pixel.
struct Raster {
  int width = 0;
  int height = 0;
  std::vector<bool> black;
  bool at(int x, int y) const { return black[static_cast<size_t>(y) * width + x]; }
};

// A text-like page with some noise, so that every mode and both run colours occur.
BilevelImage pageImage(uint32_t width, uint32_t height, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution speck(0.01);
  BilevelImage image = makeImage(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t line = y % 24, col = (x + 5 * (y / 24)) % 14;
      bool ink = line < 16 && (col == 2 || col == 3 || (col <= 9 && (line == 1 || line == 8)));
      setPixelValue(image, x, y, (ink != speck(rng)) ? 0 : 1);
    }
  }
  return image;
}

// The raster the image shows with its palette: pixel value 0 is black unless zeroIsWhite.
Raster shown(const BilevelImage& image, bool zeroIsWhite) {
  Raster r{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      r.black.push_back((pixelValue(image, x, y) == 0) != zeroIsWhite);
    }
  }
  return r;
}

EncodeOptions options(bool zeroIsWhite, uint16_t variant) {
  EncodeOptions o;
  o.zeroIsWhite = zeroIsWhite;
  o.codingVariant = variant;
  return o;
}

std::vector<uint8_t> encoded(const BilevelImage& image, const EncodeOptions& o) {
  EncodeResult result = encodeImage(image, o);
  EXPECT_TRUE(result.ok) << result.error;
  return result.file;
}

// PNG, which must be 1-bit greyscale: a set bit is white.
bool readPngRows(png_structp png, png_infop info, FILE* file, Raster& r, std::string& why) {
  if (setjmp(png_jmpbuf(png))) {
    why = "libpng failed";
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  if (png_get_bit_depth(png, info) != 1 || png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY) {
    why = "not a 1-bit greyscale PNG";
    return false;
  }
  r.width = static_cast<int>(png_get_image_width(png, info));
  r.height = static_cast<int>(png_get_image_height(png, info));
  std::vector<uint8_t> row(png_get_rowbytes(png, info));
  for (int y = 0; y < r.height; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (int x = 0; x < r.width; ++x) r.black.push_back(((row[x / 8] >> (7 - x % 8)) & 1) == 0);
  }
  png_read_end(png, nullptr);
  return true;
}

Raster readPng(const fs::path& path) {
  Raster r;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return r;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string why;
  if (!readPngRows(png, info, file, r, why)) ADD_FAILURE() << path << ": " << why;
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return r;
}

// TIFF, which must be Group 4 coded and min-is-white: a set bit is black.
Raster readTiff(const fs::path& path) {
  Raster r;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return r;
  }
  uint32_t w = 0, h = 0;
  uint16_t compression = 0, photometric = 0, bits = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  EXPECT_EQ(compression, COMPRESSION_CCITTFAX4) << path;
  EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE) << path;
  EXPECT_EQ(bits, 1) << path;
  r.width = static_cast<int>(w);
  r.height = static_cast<int>(h);
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
      ADD_FAILURE() << path << ": row " << y << " cannot be read";
      break;
    }
    for (uint32_t x = 0; x < w; ++x) r.black.push_back(((row[x / 8] >> (7 - x % 8)) & 1) != 0);
  }
  TIFFClose(tiff);
  return r;
}

// PBM (P4) as mirl writes it: "P4\n<w> <h>\n", then rows with a set bit for black.
Raster parsePbm(const std::string& bytes) {
  Raster r;
  int consumed = 0;
  if (std::sscanf(bytes.c_str(), "P4\n%d %d\n%n", &r.width, &r.height, &consumed) != 2 ||
      consumed == 0) {
    ADD_FAILURE() << "not a PBM written by mirl";
    return r;
  }
  const size_t rowBytes = static_cast<size_t>(r.width + 7) / 8;
  if (bytes.size() != consumed + rowBytes * static_cast<size_t>(r.height)) {
    ADD_FAILURE() << "PBM of " << bytes.size() << " bytes for " << r.width << " x " << r.height;
    return r;
  }
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      auto byte = static_cast<uint8_t>(bytes[consumed + y * rowBytes + x / 8]);
      r.black.push_back(((byte >> (7 - x % 8)) & 1) != 0);
    }
  }
  return r;
}

Raster readImage(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext == ".png") return readPng(path);
  if (ext == ".tif" || ext == ".tiff") return readTiff(path);
  return parsePbm(readFile(path));
}

// Empty when equal, else where they first differ.
std::string compareRasters(const Raster& got, const Raster& want) {
  if (got.width != want.width || got.height != want.height) {
    return "size " + std::to_string(got.width) + " x " + std::to_string(got.height) + ", want " +
           std::to_string(want.width) + " x " + std::to_string(want.height);
  }
  for (int y = 0; y < want.height; ++y) {
    for (int x = 0; x < want.width; ++x) {
      if (got.at(x, y) != want.at(x, y)) {
        return "pixel " + std::to_string(x) + ", " + std::to_string(y) + " differs";
      }
    }
  }
  return {};
}

std::vector<fs::path> leftovers(const fs::path& folder) {
  // Files come and go while mirl runs: errors end the walk instead of throwing.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".part") found.push_back(it->path());
  }
  return found;
}

// ---- Conversions ---------------------------------------------------------------------------

// Every output format shows every pixel in its palette's colour, for both polarities and for
// coding variants without and with row-pair flags; odd sizes check the padding bits.
TEST(MirlConvert, EveryFormatComesBackPixelForPixel) {
  TempDir dir;
  const BilevelImage image = pageImage(203, 157);
  struct Case {
    const char* output;
    std::vector<std::string> extra;
    bool zeroIsWhite;
    uint16_t variant;
  } cases[] = {
      {"out.png", {}, false, 1},
      {"out.png", {}, true, 2},
      {"out.pbm", {}, false, 0},
      {"out.pbm", {}, true, 1},
      {"out.tif", {}, false, 2},
      {"out.tiff", {}, true, 0},
      {"named.png", {"--format", "tiff"}, false, 1},  // --format wins over the extension
      {"once.pbm", {"--no-verify"}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + (c.zeroIsWhite ? " zero white" : " zero black") +
                 " variant " + std::to_string(c.variant));
    writeFile(dir / "in.mirl", encoded(image, options(c.zeroIsWhite, c.variant)));
    std::vector<std::string> args = {"convert", (dir / "in.mirl").string(), "-o",
                                     (dir / c.output).string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome run = mirl(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Raster got =
        c.output == std::string("named.png") ? readTiff(dir / c.output) : readImage(dir / c.output);
    EXPECT_EQ(compareRasters(got, shown(image, c.zeroIsWhite)), "");
    fs::remove(dir / c.output);
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// "-" writes the same bytes to standard output as to a file; it takes one input only.
TEST(MirlConvert, DashWritesToStandardOutput) {
  TempDir dir;
  // TIFF and PDF outputs carry the time they were made: both runs are given the same one.
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  writeFile(dir / "a.mirl", encoded(pageImage(64, 40), options(false, 1)));
  for (const char* format : {"png", "pbm", "tiff"}) {
    SCOPED_TRACE(format);
    Outcome toStdout = mirl({"convert", (dir / "a.mirl").string(), "-o", "-", "--format", format});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    const std::string file = (dir / (std::string("a.") + format)).string();
    ASSERT_EQ(mirl({"convert", (dir / "a.mirl").string(), "-o", file}).status, 0);
    EXPECT_EQ(toStdout.out, readFile(file));
  }
  Outcome pbm = mirl({"convert", (dir / "a.mirl").string(), "-o", "-", "--format", "pbm"});
  EXPECT_EQ(compareRasters(parsePbm(pbm.out), shown(pageImage(64, 40), false)), "");

  writeFile(dir / "b.mirl", encoded(pageImage(8, 8), options(false, 1)));
  Outcome two = mirl({"convert", (dir / "a.mirl").string(), (dir / "b.mirl").string(), "-o", "-"});
  EXPECT_EQ(two.status, 2);
  EXPECT_TRUE(contains(two.err, "-o takes exactly one input")) << two.err;
  EXPECT_EQ(two.out, "");
}

// ---- info ------------------------------------------------------------------------------

TEST(MirlInfo, JsonHasEveryField) {
  TempDir dir;
  EncodeOptions o = options(true, 2);
  o.tier3 = Tier3Width::Wide;
  o.orientationBits = 2;
  const std::vector<uint8_t> file = encoded(pageImage(1000, 3), o);
  writeFile(dir / "wide.mirl", file);
  Outcome run = mirl({"info", "--json", (dir / "wide.mirl").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json all = Json::parse(run.out);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 1u);
  const Json expected = {
      {"file", (dir / "wide.mirl").string()},
      {"format", "MIRL Proprietary"},
      {"width", 1000},
      {"height", 3},
      {"bits_per_pixel", 1},
      {"image_size", 384},  // 4 x floor((1000 + 31) / 32) x 3
      {"orientation", 0},
      {"palette_polarity", 1},
      {"palette", {"white", "black"}},
      {"coding_variant", 2},
      {"row_pair_flags", true},
      {"tier3_width", 6},
      {"file_size", file.size()},
  };
  EXPECT_EQ(all[0], expected) << all[0].dump(2);
}

// A file not in the format is named as such, in text and in JSON, and the status says so.
TEST(MirlInfo, NamesAFileOfAnotherFormat) {
  TempDir dir;
  writeFile(dir / "good.mirl", encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  Outcome text = mirl({"info", (dir / "good.mirl").string(), (dir / "notes.txt").string()});
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(contains(text.out, "16 x 16 pixels")) << text.out;
  EXPECT_TRUE(contains(text.err, (dir / "notes.txt").string() + ": not a MIRL Proprietary file"))
      << text.err;
  Outcome json = mirl({"info", "--json", (dir / "notes.txt").string()});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(Json::parse(json.out)[0]["error"], "not a MIRL Proprietary file") << json.out;
}

// ---- Files that go wrong -----------------------------------------------------------------

// A stream that stops two rows into a four-row image: the pair model's end-of-stream symbol
// (bit 0) is a V0 repeat, its count the escape 1 and the literal 000010 (two V0s, one row
// each over the all-white line above), and the pending second mode 12 then ends the stream.
std::vector<uint8_t> endsAfterTwoRows() {
  HeaderFields header;
  header.width = 16;
  header.height = 4;
  return fileBytes(header, streamBytes("0 1 000010"));
}

// Statuses and messages name the file and the cause; damaged files keep the rows decoded,
// fill the rest with pixel value 1 (white with polarity 0) and exit 3; --strict makes them
// failures with nothing written; no temporary file is left behind.
TEST(MirlConvert, BadFilesGetTheirStatusAndMessage) {
  TempDir dir;
  const BilevelImage page = pageImage(1200, 400);
  const std::vector<uint8_t> whole = encoded(page, options(false, 2));
  writeFile(
      dir / "cut.mirl",
      std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
  writeFile(dir / "early.mirl", endsAfterTwoRows());
  writeFile(dir / "picture.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
  writeFile(dir / "header.mirl", {'M', 'I', 'R', 'L', 0, 0});
  struct Case {
    const char* input;
    bool strict;
    int status;
    std::vector<std::string> messages;
    bool written;
  } cases[] = {
      {"missing.mirl", false, 1, {"missing.mirl: No such file or directory"}, false},
      {"picture.png", false, 1, {"picture.png: not a MIRL Proprietary file"}, false},
      {"header.mirl", false, 1, {"header.mirl: not a MIRL Proprietary file"}, false},
      {"cut.mirl",
       false,
       3,
       {"cut.mirl: damaged, truncated: the file ends after ", " of 400 rows"},
       true},
      {"early.mirl",
       false,
       3,
       {"early.mirl: damaged, the coded data ends after 2 of 4 rows"},
       true},
      {"cut.mirl", true, 1, {"cut.mirl: damaged", "--strict: nothing written"}, false},
      {"early.mirl", true, 1, {"early.mirl: damaged", "--strict: nothing written"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.strict ? " --strict" : ""));
    const fs::path output = dir / "out.pbm";
    std::vector<std::string> args = {"convert", (dir / c.input).string(), "-o", output.string()};
    if (c.strict) args.push_back("--strict");
    Outcome run = mirl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& m : c.messages) EXPECT_TRUE(contains(run.err, m)) << run.err;
    EXPECT_EQ(fs::exists(output), c.written);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    fs::remove(output);
  }
}

// The rows kept from a cut file are the page's own, however the module decodes the bytes left
// in its buffer past the end of the file; every row after them is white, and the file is
// reported as truncated even when those leftover bytes decode to a terminator or to every
// missing row.
TEST(MirlConvert, TruncatedFileKeepsOnlyItsOwnRows) {
  TempDir dir;
  const BilevelImage page = pageImage(1200, 400);
  const Raster want = shown(page, false);
  for (uint16_t variant : {0, 1, 2}) {
    for (int part : {1, 2, 3}) {
      SCOPED_TRACE("variant " + std::to_string(variant) + ", 1/" + std::to_string(part));
      const std::vector<uint8_t> whole = encoded(page, options(false, variant));
      writeFile(dir / "cut.mirl",
                std::vector<uint8_t>(whole.begin(),
                                     whole.begin() + static_cast<long>(whole.size() / part)));
      Outcome run =
          mirl({"convert", (dir / "cut.mirl").string(), "-o", (dir / "cut.pbm").string()});
      if (part == 1) {  // the whole file: complete, and the check does not doubt it
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(compareRasters(readImage(dir / "cut.pbm"), want), "");
        continue;
      }
      ASSERT_EQ(run.status, 3) << run.err;
      const size_t at = run.err.find("truncated: the file ends after ");
      ASSERT_NE(at, std::string::npos) << run.err;
      const int decoded = std::atoi(run.err.c_str() + at + 31);
      EXPECT_GT(decoded, 0);
      EXPECT_LT(decoded, 400);
      const Raster got = readImage(dir / "cut.pbm");
      ASSERT_EQ(got.height, 400);
      int wrong = 0, firstWrong = -1;
      for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 1200; ++x) {
          if (got.at(x, y) != (y < decoded && want.at(x, y))) {
            ++wrong;
            if (firstWrong < 0) firstWrong = y;
          }
        }
      }
      EXPECT_EQ(wrong, 0) << "first in row " << firstWrong << " with " << decoded << " rows kept";
    }
  }
}

// ---- Batches -----------------------------------------------------------------------------

// Folders are taken with -r and their layout kept under -d; two jobs convert them; the bad
// file is named in the summary, the others are converted, and the status says one failed.
TEST(MirlBatch, TwoJobsAndOneBadFile) {
  TempDir dir;
  fs::create_directories(dir / "in/sub");
  std::vector<std::pair<std::string, BilevelImage>> pages;
  for (uint32_t k = 0; k < 4; ++k) {
    std::string name = (k % 2 == 0 ? "in/" : "in/sub/") + std::string("p") + std::to_string(k);
    pages.emplace_back(name, pageImage(300 + k, 200, k + 7));
    writeFile(dir / (name + ".mirl"), encoded(pages.back().second, options(k == 3, 1)));
  }
  writeFile(dir / "in/sub/bad.mirl", {'n', 'o', 'p', 'e'});
  Outcome run = mirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(),
                      "--jobs", "2", "--format", "tiff"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(contains(run.err, "bad.mirl: not a MIRL Proprietary file")) << run.err;
  EXPECT_TRUE(contains(run.err, "4 converted, 0 damaged, 1 failed")) << run.err;
  EXPECT_TRUE(contains(run.err, "failed:\n  " + (dir / "in/sub/bad.mirl").string())) << run.err;
  for (size_t k = 0; k < pages.size(); ++k) {
    SCOPED_TRACE(pages[k].first);
    std::string relative = pages[k].first.substr(3) + ".tif";  // under in/
    EXPECT_EQ(compareRasters(readTiff(dir / ("out/" + relative)), shown(pages[k].second, k == 3)),
              "");
  }
  EXPECT_FALSE(fs::exists(dir / "out/sub/bad.tif"));

  // Damaged but nothing failed: status 3, and the damaged file is named.
  writeFile(dir / "in/sub/bad.mirl", endsAfterTwoRows());
  Outcome damaged =
      mirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "-j", "2", "-q"});
  EXPECT_EQ(damaged.status, 3) << damaged.err;
  EXPECT_TRUE(contains(damaged.err, "bad.mirl: damaged")) << damaged.err;
  EXPECT_FALSE(contains(damaged.err, "converted,")) << "-q shows no summary";
}

// Two inputs of the same name would overwrite each other's output in one folder.
TEST(MirlBatch, RefusesOutputsThatCollide) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  writeFile(dir / "a/page.mirl", encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "b/page.mirl", encoded(pageImage(16, 16, 2), options(false, 1)));
  Outcome run = mirl({"convert", (dir / "a/page.mirl").string(), (dir / "b/page.mirl").string(),
                      "-d", (dir / "out").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "would both be written to")) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out/page.png"));
}

// Ctrl-C stops a batch: status 130, a summary of what was not done, no temporary files, and
// every output that is there is complete; a second Ctrl-C stops at once, as cleanly.
TEST(MirlBatch, InterruptStopsCleanly) {
  TempDir dir;
  fs::create_directories(dir / "in");
  const BilevelImage page = pageImage(2400, 3000);
  const std::vector<uint8_t> file = encoded(page, options(false, 1));
  constexpr int kFiles = 40;
  for (int k = 0; k < kFiles; ++k) writeFile(dir / ("in/p" + std::to_string(k) + ".mirl"), file);
  pid_t pid = spawnMirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "-j",
                         "1", "--no-progress"},
                        dir / "stdout", dir / "stderr");
  ASSERT_GT(pid, 0);
  // Wait for the first output, then interrupt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "out/p0.png") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitStatus(pid), 130) << readFile(dir / "stderr");
  EXPECT_TRUE(contains(readFile(dir / "stderr"), "not done (interrupted)"))
      << readFile(dir / "stderr");
  EXPECT_TRUE(leftovers(dir.path()).empty());
  int outputs = 0;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    ++outputs;
    EXPECT_EQ(compareRasters(readPng(entry.path()), shown(page, false)), "") << entry.path();
  }
  EXPECT_GE(outputs, 1);
  EXPECT_LT(outputs, kFiles);

  // A second Ctrl-C ends the process at once, and still takes the temporary files with it.
  fs::remove_all(dir / "out");
  pid = spawnMirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "-j", "4",
                   "--no-progress"},
                  dir / "stdout", dir / "stderr");
  ASSERT_GT(pid, 0);
  while (leftovers(dir.path()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGINT);
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitStatus(pid), 130) << readFile(dir / "stderr");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// ---- encode ------------------------------------------------------------------------------

// PBM -> mirl -> PBM gives the same raster for every option that keeps it lossless, and PNG and
// TIFF inputs read the same as the PBM they were converted from.
TEST(MirlEncode, RoundTripsThroughEveryInputFormat) {
  TempDir dir;
  const BilevelImage page = pageImage(203, 157);
  const Raster want = shown(page, false);
  // The input PBM, with a comment line as scanners and renderers write them.
  std::string pbm = "P4\n# made by the test\n203 157\n";
  for (int y = 0; y < want.height; ++y) {
    for (int byte = 0; byte < (want.width + 7) / 8; ++byte) {
      uint8_t bits = 0;
      for (int b = 0; b < 8 && byte * 8 + b < want.width; ++b) {
        if (want.at(byte * 8 + b, y)) bits |= static_cast<uint8_t>(0x80 >> b);
      }
      pbm += static_cast<char>(bits);
    }
  }
  writeFile(dir / "in.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
  const std::vector<std::vector<std::string>> settings = {{},
                                                          {"--variant", "0"},
                                                          {"--variant", "2"},
                                                          {"--polarity", "1"},
                                                          {"--lossy", "0"},
                                                          {"--tier3", "6"},
                                                          {"--best", "--variant", "2"}};
  for (const auto& extra : settings) {
    SCOPED_TRACE(extra.empty() ? "defaults" : extra[0] + " " + extra[1]);
    std::vector<std::string> args = {"encode", (dir / "in.pbm").string(),
                                     (dir / "page.mirl").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome encode = mirl(args);
    ASSERT_EQ(encode.status, 0) << encode.err;
    ASSERT_EQ(
        mirl({"convert", (dir / "page.mirl").string(), "-o", (dir / "back.pbm").string()}).status,
        0);
    EXPECT_EQ(compareRasters(readImage(dir / "back.pbm"), want), "");
  }
  // PNG and TIFF inputs: made from page.mirl, encoded again, converted back to PBM.
  for (const char* format : {"png", "tif"}) {
    SCOPED_TRACE(format);
    const std::string image = (dir / (std::string("page.") + format)).string();
    ASSERT_EQ(mirl({"convert", (dir / "page.mirl").string(), "-o", image}).status, 0);
    ASSERT_EQ(mirl({"encode", image, (dir / "again.mirl").string()}).status, 0);
    ASSERT_EQ(
        mirl({"convert", (dir / "again.mirl").string(), "-o", (dir / "back.pbm").string()}).status,
        0);
    EXPECT_EQ(compareRasters(readImage(dir / "back.pbm"), want), "");
  }
  // Standard output.
  Outcome toStdout = mirl({"encode", (dir / "in.pbm").string(), "-"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out.substr(0, 4), "MIRL");
}

// A run too long for the narrow tier-3 escapes makes the encoder read the rows a second time;
// the input is read again from its start and the file still comes back exactly.
TEST(MirlEncode, ReadsTheInputAgainForWideEscapes) {
  TempDir dir;
  std::string pbm = "P4\n8000 3\n";
  for (int y = 0; y < 3; ++y) {
    for (int byte = 0; byte < 1000; ++byte) pbm += static_cast<char>(byte == 625 + y ? 0xFF : 0);
  }
  writeFile(dir / "long.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
  ASSERT_EQ(mirl({"encode", (dir / "long.pbm").string(), (dir / "long.mirl").string()}).status, 0);
  EXPECT_EQ(
      Json::parse(mirl({"info", "--json", (dir / "long.mirl").string()}).out)[0]["tier3_width"], 6);
  ASSERT_EQ(
      mirl({"convert", (dir / "long.mirl").string(), "-o", (dir / "back.pbm").string()}).status, 0);
  EXPECT_EQ(readFile(dir / "back.pbm"), pbm);
}

// Lossy row skipping leaves rows out, stays within its bound of wrong pixels per left-out row,
// and needs a variant with row-pair flags.
TEST(MirlEncode, LossyRowSkippingKeepsItsBound) {
  TempDir dir;
  const BilevelImage page = pageImage(400, 300, 3);
  const std::vector<uint8_t> lossless = encoded(page, options(false, 2));
  writeFile(dir / "in.mirl", lossless);
  ASSERT_EQ(mirl({"convert", (dir / "in.mirl").string(), "-o", (dir / "in.pbm").string()}).status,
            0);
  constexpr int kMax = 6;
  Outcome run = mirl({"encode", "-v", (dir / "in.pbm").string(), (dir / "lossy.mirl").string(),
                      "--lossy", std::to_string(kMax)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(fs::file_size(dir / "lossy.mirl"), lossless.size());
  ASSERT_EQ(
      mirl({"convert", (dir / "lossy.mirl").string(), "-o", (dir / "back.pbm").string()}).status,
      0);
  const Raster got = readImage(dir / "back.pbm");
  const Raster want = shown(page, false);
  ASSERT_EQ(got.height, want.height);
  for (int y = 0; y < want.height; ++y) {
    int wrong = 0;
    for (int x = 0; x < want.width; ++x) wrong += got.at(x, y) != want.at(x, y);
    EXPECT_LE(wrong, y % 2 == 0 ? kMax : 0) << "row " << y;  // only first rows of pairs
  }
  Outcome refused = mirl({"encode", (dir / "in.pbm").string(), (dir / "x.mirl").string(), "--lossy",
                          "3", "--variant", "1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "--lossy needs a coding variant of 2")) << refused.err;
  EXPECT_FALSE(fs::exists(dir / "x.mirl"));
}

TEST(MirlEncode, NamesInputsItCannotRead) {
  TempDir dir;
  writeFile(dir / "notes.txt", {'h', 'i'});
  writeFile(dir / "short.pbm", {'P', '4', '\n', '9', ' ', '9', '\n', 0});
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"missing.pbm", "missing.pbm: No such file or directory"},
      {"notes.txt", "notes.txt: not a PBM, PGM, PPM, PNG or TIFF file"},
      {"short.pbm", "short.pbm: the PBM data ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Outcome run = mirl({"encode", (dir / c.input).string(), (dir / "out.mirl").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out.mirl"));
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
  // Written over its own input, the image would be lost.
  writeFile(dir / "page.pbm", {'P', '4', '\n', '8', ' ', '1', '\n', 0x0F});
  Outcome same = mirl({"encode", (dir / "page.pbm").string(), "-o", (dir / "page.pbm").string()});
  EXPECT_EQ(same.status, 1);
  EXPECT_TRUE(contains(same.err, "page.pbm: the output would replace the input")) << same.err;
  EXPECT_EQ(readFile(dir / "page.pbm"), std::string("P4\n8 1\n\x0F"));
}

// ---- encode: images that are not bilevel, many pages, many files ------------------------

// The raster of a .mirl file, converted to PBM by the binary.
Raster mirlRaster(const TempDir& dir, const fs::path& file) {
  const fs::path back = dir / "back.pbm";
  Outcome run = mirl({"convert", file.string(), "-o", back.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return readImage(back);
}

Raster rasterOf(int width, int height, const std::function<bool(int, int)>& black) {
  Raster r{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) r.black.push_back(black(x, y));
  }
  return r;
}

// The note `mirl encode` gives when it chose a threshold for the user.
std::string thresholdNote(const std::string& input, const char* kind) {
  return input + ": " + kind + " input thresholded at 50 %; --threshold or --dither to choose";
}

// Grey and colour pixels become black and white by Rec. 709 luminance, transparency over
// white; the default threshold is said once, a chosen one or a bilevel result is not.
TEST(MirlEncode, GreyAndColourFollowTheThresholdAndSayWhenItWasChosen) {
  TempDir dir;
  std::string pgm = "P5\n256 4\n255\n";
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 256; ++x) pgm += static_cast<char>(x);
  }
  writeFile(dir / "gradient.pgm", std::vector<uint8_t>(pgm.begin(), pgm.end()));
  // Red (luminance 21 %) with a blue circle (7 %): both below half.
  const auto inCircle = [](int x, int y) {
    return (x - 32) * (x - 32) + (y - 32) * (y - 32) < 400;
  };
  PngImage redBlue{64, 64, PNG_COLOR_TYPE_RGB, {}, {}};
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const bool blue = inCircle(x, y);
      redBlue.samples.insert(redBlue.samples.end(),
                             {uint8_t(blue ? 0 : 255), 0, uint8_t(blue ? 255 : 0)});
    }
  }
  ASSERT_TRUE(writePng((dir / "redblue.png").string(), redBlue));
  // Black everywhere, transparent on the left half, half-transparent grey on row 1.
  PngImage alpha{16, 2, PNG_COLOR_TYPE_RGB_ALPHA, {}, {}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint8_t grey = y == 0 ? 0 : 100;  // 100 at alpha 128 over white is 177: white
      alpha.samples.insert(alpha.samples.end(), {grey, grey, grey,
                                                 uint8_t(x < 8    ? 0
                                                         : y == 0 ? 255
                                                                  : 128)});
    }
  }
  ASSERT_TRUE(writePng((dir / "alpha.png").string(), alpha));

  struct Case {
    const char* input;
    std::vector<std::string> args;
    Raster want;
    const char* note;  // the kind named in the note, or null for no note
  } cases[] = {
      {"gradient.pgm", {}, rasterOf(256, 4, [](int x, int) { return x < 128; }), "greyscale"},
      {"gradient.pgm",
       {"--threshold", "25"},
       rasterOf(256, 4, [](int x, int) { return x * 100 < 25 * 255; }),
       nullptr},
      {"redblue.png", {}, rasterOf(64, 64, [](int, int) { return true; }), "colour"},
      {"redblue.png", {"--threshold", "15"}, rasterOf(64, 64, inCircle), nullptr},
      {"alpha.png", {}, rasterOf(16, 2, [](int x, int y) { return x >= 8 && y == 0; }), "colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.args.empty() ? "" : " " + c.args[1]));
    std::vector<std::string> args = {"encode", (dir / c.input).string(),
                                     (dir / "out.mirl").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = mirl(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out.mirl"), c.want), "");
    if (c.note != nullptr) {
      const std::string note = "mirl: " + thresholdNote((dir / c.input).string(), c.note) + "\n";
      EXPECT_EQ(run.err, note);
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

// Error diffusion keeps the grey level as the share of black pixels, column by column, and
// the encoder's second reading of the page (wide escapes) dithers it the same way.
TEST(MirlEncode, DitherKeepsTheGreyLevel) {
  TempDir dir;
  for (int width : {256, 8000}) {
    SCOPED_TRACE(width);
    const int height = 64;
    std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) pgm += static_cast<char>(x * 256 / width);
    }
    writeFile(dir / "gradient.pgm", std::vector<uint8_t>(pgm.begin(), pgm.end()));
    Outcome run = mirl({"encode", "--dither", (dir / "gradient.pgm").string(),
                        (dir / "out.mirl").string(), "--tier3", width > 256 ? "auto" : "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Raster got = mirlRaster(dir, dir / "out.mirl");
    ASSERT_EQ(got.width, width);
    // Bands of 1/16 of the width: the share of black is 1 - grey / 255, within 3 %.
    for (int band = 0; band < 16; ++band) {
      int black = 0, pixels = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = band * width / 16; x < (band + 1) * width / 16; ++x, ++pixels) {
          black += got.at(x, y);
        }
      }
      const double grey = (band * 16 + 7.5) / 255;
      EXPECT_NEAR(static_cast<double>(black) / pixels, 1 - grey, 0.03) << "band " << band;
    }
  }
}

// A picture of black and white pixels as other programs store it: every netpbm type, and
// TIFF in each layout the tool reads (libtiff's RGBA reader for the tiled one).
TEST(MirlEncode, ReadsEveryNetpbmTypeAndTiffLayout) {
  TempDir dir;
  const Raster want = shown(pageImage(37, 21, 4), false);
  const auto pixels = [&](const std::function<std::vector<uint8_t>(bool)>& sample) {
    std::vector<uint8_t> out;
    for (bool black : want.black) {
      const std::vector<uint8_t> s = sample(black);
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  };
  const auto text = [&](const std::string& header, const std::function<std::string(bool)>& s) {
    std::string out = header;
    for (size_t i = 0; i < want.black.size(); ++i)
      out += s(want.black[i]) + (i % 37 == 36 ? "\n" : " ");
    return std::vector<uint8_t>(out.begin(), out.end());
  };
  const auto raw = [&](const std::string& header, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  const auto u16 = [](uint16_t v) {
    std::vector<uint8_t> b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
  };
  struct Netpbm {
    const char* name;
    std::vector<uint8_t> bytes;
  } netpbm[] = {
      {"p1.pbm", text("P1\n37 21\n", [](bool b) { return b ? "1" : "0"; })},
      {"p2.pgm", text("P2\n37 21\n# grey\n1000\n", [](bool b) { return b ? "0" : "1000"; })},
      {"p3.ppm", text("P3\n37 21\n255\n", [](bool b) { return b ? "0 0 0" : "255 255 255"; })},
      {"p5.pgm", raw("P5\n37 21\n65535\n", pixels([](bool b) {
                       return std::vector<uint8_t>{uint8_t(b ? 0 : 255), uint8_t(b ? 0 : 255)};
                     }))},
      {"p6.ppm",
       raw("P6 37 21 255\n", pixels([](bool b) { return std::vector<uint8_t>(3, b ? 0 : 255); }))},
  };
  for (const Netpbm& n : netpbm) writeFile(dir / n.name, n.bytes);

  TiffPage grey{37, 21};
  grey.data = pixels([](bool b) { return std::vector<uint8_t>{uint8_t(b ? 0 : 255)}; });
  TiffPage wide16{37, 21, 16, 1, PHOTOMETRIC_MINISWHITE};
  wide16.data = pixels([&](bool b) { return u16(b ? 65535 : 0); });
  TiffPage rgb{37, 21, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW};
  rgb.data = pixels([](bool b) { return std::vector<uint8_t>(3, b ? 0 : 255); });
  TiffPage rgba{37, 21, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA};
  rgba.data = pixels([](bool b) { return std::vector<uint8_t>{0, 0, 0, uint8_t(b ? 255 : 0)}; });
  TiffPage palette{37, 21, 8, 1, PHOTOMETRIC_PALETTE};
  palette.colourMap.assign(3 * 256, 0);
  for (int c = 0; c < 3; ++c) palette.colourMap[c * 256 + 7] = 65535;  // entry 7 is white
  palette.data = pixels([](bool b) { return std::vector<uint8_t>{uint8_t(b ? 0 : 7)}; });
  TiffPage palette4{37, 21, 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS};
  palette4.colourMap.assign(3 * 16, 65535);
  for (int c = 0; c < 3; ++c) palette4.colourMap[c * 16 + 9] = 0;  // entry 9 is black
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 37; x += 2) {
      const auto nibble = [&](int px) { return px < 37 && want.at(px, y) ? 9 : 0; };
      palette4.data.push_back(static_cast<uint8_t>(nibble(x) << 4 | nibble(x + 1)));
    }
  }
  TiffPage tiled = grey;
  tiled.tile = 16;
  const std::pair<const char*, TiffPage> tiffs[] = {
      {"grey.tif", grey},       {"grey16.tif", wide16},     {"rgb.tif", rgb},    {"rgba.tif", rgba},
      {"palette.tif", palette}, {"palette4.tif", palette4}, {"tiled.tif", tiled}};
  std::vector<std::string> names;
  for (const Netpbm& n : netpbm) names.push_back(n.name);
  for (const auto& [name, page] : tiffs) {
    ASSERT_TRUE(writeTiff((dir / name).string(), {page})) << name;
    names.push_back(name);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Outcome run = mirl({"encode", (dir / name).string(), (dir / "out.mirl").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // black and white only: nothing was chosen
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out.mirl"), want), "");
  }
}

// Every page of a multipage TIFF (its reduced images left out) and of a netpbm file holding
// several images becomes a file of its own, numbered before the extension; --page picks one.
TEST(MirlEncode, EveryPageBecomesAFile) {
  TempDir dir;
  const Raster first = shown(pageImage(40, 30, 5), false);
  const Raster second = shown(pageImage(24, 50, 6), false);
  const auto greyPage = [](const Raster& r) {
    TiffPage page{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    for (bool black : r.black) page.data.push_back(black ? 0 : 255);
    return page;
  };
  TiffPage thumbnail = greyPage(shown(pageImage(8, 8, 7), false));
  thumbnail.subfileType = FILETYPE_REDUCEDIMAGE;
  ASSERT_TRUE(
      writeTiff((dir / "scan.tif").string(), {greyPage(first), thumbnail, greyPage(second)}));
  // A P4 image, then a P1 image.
  std::string pbm = "P4\n40 30\n";
  for (int y = 0; y < 30; ++y) {
    for (int byte = 0; byte < 5; ++byte) {
      uint8_t bits = 0;
      for (int b = 0; b < 8; ++b)
        bits |= static_cast<uint8_t>(first.at(byte * 8 + b, y) << (7 - b));
      pbm += static_cast<char>(bits);
    }
  }
  pbm += "P1\n24 50\n";
  for (bool black : second.black) pbm += black ? '1' : '0';
  writeFile(dir / "two.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));

  for (const char* input : {"scan.tif", "two.pbm"}) {
    SCOPED_TRACE(input);
    const std::string name = (dir / input).string();
    Outcome all = mirl({"encode", name, (dir / "out.mirl").string()});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_FALSE(fs::exists(dir / "out.mirl"));
    EXPECT_FALSE(fs::exists(dir / "out-3.mirl"));
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out-1.mirl"), first), "");
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out-2.mirl"), second), "");
    fs::remove(dir / "out-1.mirl");
    fs::remove(dir / "out-2.mirl");

    Outcome picked = mirl({"encode", "--page", "2", name, (dir / "page.mirl").string()});
    ASSERT_EQ(picked.status, 0) << picked.err;
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "page.mirl"), second), "");
    EXPECT_FALSE(fs::exists(dir / "page-2.mirl"));

    Outcome beyond = mirl({"encode", "--page", "3", name, (dir / "x.mirl").string()});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_TRUE(contains(beyond.err, name + ": --page 3 asked for, but it has 2 pages"))
        << beyond.err;
    Outcome toStdout = mirl({"encode", name, "-"});
    EXPECT_EQ(toStdout.status, 1);
    EXPECT_TRUE(contains(toStdout.err, "choose one with --page")) << toStdout.err;
    EXPECT_EQ(toStdout.out, "");
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// What libtiff and libpng report fails the file with their own words, naming it; their
// warnings are the tool's messages, not the libraries' raw lines.
TEST(MirlEncode, LibraryErrorsFailTheFileAndWarningsAreNamed) {
  TempDir dir;
  TiffPage garbage{64, 64, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4};
  garbage.raw = true;
  std::mt19937 rng(9);
  for (int i = 0; i < 600; ++i) garbage.data.push_back(static_cast<uint8_t>(rng()));
  ASSERT_TRUE(writeTiff((dir / "garbage.tif").string(), {garbage}));

  PngImage page{32, 32, PNG_COLOR_TYPE_GRAY, std::vector<uint8_t>(32 * 32, 255),
                "made by the test"};
  ASSERT_TRUE(writePng((dir / "page.png").string(), page));
  std::string png = readFile(dir / "page.png");
  // A byte of the image data changed (its chunk's CRC then fails), and a byte of the text.
  std::string badData = png, badText = png;
  badData[png.find("IDAT") + 6] ^= 0x01;
  badText[png.find("tEXt") + 6] ^= 0x01;
  writeFile(dir / "bad-data.png", std::vector<uint8_t>(badData.begin(), badData.end()));
  writeFile(dir / "bad-text.png", std::vector<uint8_t>(badText.begin(), badText.end()));

  // A tag libtiff does not know: the Software tag's number changed to 65000.
  TiffPage tagged{8, 8};
  tagged.data.assign(64, 255);
  tagged.software = "made by the test";
  ASSERT_TRUE(writeTiff((dir / "tagged.tif").string(), {tagged}));
  std::string tiff = readFile(dir / "tagged.tif");
  const size_t entry = tiff.find(std::string("\x31\x01\x02\x00", 4));
  ASSERT_NE(entry, std::string::npos);
  tiff[entry] = '\xE8';
  tiff[entry + 1] = '\xFD';
  writeFile(dir / "tagged.tif", std::vector<uint8_t>(tiff.begin(), tiff.end()));

  struct Case {
    const char* input;
    int status;
    std::string message;
  } cases[] = {
      {"garbage.tif", 1, "garbage.tif: cannot read the TIFF: Fax4Decode: "},
      {"tagged.tif", 0,
       "mirl: warning: " + (dir / "tagged.tif").string() + ": TIFFReadDirectory: "},
      {"bad-data.png", 1, "bad-data.png: cannot read the PNG: IDAT: "},
      {"bad-text.png", 0,
       "mirl: warning: " + (dir / "bad-text.png").string() + ": tEXt: CRC error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Outcome run = mirl({"encode", (dir / c.input).string(), (dir / "out.mirl").string()});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(contains(run.err, "libpng")) << run.err;
    EXPECT_EQ(fs::exists(dir / "out.mirl"), c.status == 0);
    fs::remove(dir / "out.mirl");
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A folder of scans becomes a folder of .mirl files; a re-run with --skip-existing leaves the
// outputs newer than their inputs alone and does the rest.
TEST(MirlEncode, FoldersInBatchesAndReRunsSkipWhatIsDone) {
  TempDir dir;
  fs::create_directories(dir / "in/sub");
  const BilevelImage page = pageImage(48, 20, 8);
  const Raster want = shown(page, false);
  std::string pbm = "P1\n48 20\n";
  for (bool black : want.black) pbm += black ? "1 " : "0 ";
  writeFile(dir / "in/a.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
  TiffPage tiff{48, 20};
  for (bool black : want.black) tiff.data.push_back(black ? 0 : 255);
  ASSERT_TRUE(writeTiff((dir / "in/sub/b.tif").string(), {tiff}));
  writeFile(dir / "in/sub/c.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0});
  writeFile(dir / "in/notes.txt", {'h', 'i'});

  const std::vector<std::string> batch = {
      "encode", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "-j", "2"};
  auto runBatch = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = batch;
    args.insert(args.end(), extra.begin(), extra.end());
    return mirl(args);
  };
  Outcome first = runBatch({});
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(
      contains(first.err, "2 encoded, 1 failed\nfailed:\n  " + (dir / "in/sub/c.png").string()))
      << first.err;
  EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out/a.mirl"), want), "");
  EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out/sub/b.mirl"), want), "");
  EXPECT_FALSE(fs::exists(dir / "out/notes.mirl"));

  Outcome again = runBatch({"--skip-existing"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "0 encoded, 1 failed, 2 skipped (up to date)")) << again.err;
  // An input changed after its output was written is encoded again.
  fs::last_write_time(dir / "in/a.pbm",
                      fs::last_write_time(dir / "out/a.mirl") + std::chrono::seconds(5));
  Outcome changed = runBatch({"--skip-existing"});
  EXPECT_TRUE(contains(changed.err, "1 encoded, 1 failed, 1 skipped (up to date)")) << changed.err;
  EXPECT_GT(fs::last_write_time(dir / "out/a.mirl"), fs::last_write_time(dir / "out/sub/b.mirl"));

  // Several inputs without -d: each output beside its input.
  Outcome beside = mirl({"encode", (dir / "in/a.pbm").string(), (dir / "in/sub/b.tif").string()});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_TRUE(contains(beside.err, "2 encoded, 0 failed")) << beside.err;
  EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "in/a.mirl"), want), "");
  EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "in/sub/b.mirl"), want), "");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Ctrl-C while a page is being encoded stops the encoder between rows: exit status 130, and
// neither the output nor its temporary file is left.
TEST(MirlEncode, InterruptLeavesNothingBehind) {
  TempDir dir;
  std::string pgm = "P5\n3000 3000\n255\n";
  std::string row;
  for (int x = 0; x < 3000; ++x) row += static_cast<char>(x * 7);
  for (int y = 0; y < 3000; ++y) pgm += row;
  writeFile(dir / "big.pgm", std::vector<uint8_t>(pgm.begin(), pgm.end()));
  pid_t pid =
      spawnMirl({"encode", "--dither", (dir / "big.pgm").string(), (dir / "big.mirl").string()},
                dir / "stdout", dir / "stderr");
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (leftovers(dir.path()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitStatus(pid), 130) << readFile(dir / "stderr");
  EXPECT_TRUE(contains(readFile(dir / "stderr"), "not done (interrupted)"))
      << readFile(dir / "stderr");
  EXPECT_FALSE(fs::exists(dir / "big.mirl"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// ---- Pipes, FIFOs and standard input ------------------------------------------------------

// An input that cannot seek is read whole and then decoded as the file itself would be: the
// same summary, the same pixels, for /dev/stdin, "-" and a FIFO, and past the size kept in
// memory; encode reads its image from a pipe the same way.
TEST(MirlInput, PipesAndFifosReadLikeTheFile) {
  TempDir dir;
  const BilevelImage page = pageImage(300, 200);
  const std::vector<uint8_t> bytes = encoded(page, options(false, 1));
  writeFile(dir / "page.mirl", bytes);
  const std::string file = asText(bytes);
  // Bytes after the image are never read by the decoder; they push the input past 8 MiB.
  const std::string padded = file + std::string(9u << 20, '\0');
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const std::string* input;  // on standard input, or written into the FIFO
    const char* argument;
  } cases[] = {
      {"/dev/stdin", &file, "/dev/stdin"},
      {"-", &file, "-"},
      {"FIFO", &file, "fifo"},
      {"past the memory limit", &padded, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool fifo = std::string(c.argument) == "fifo";
    const std::string argument = fifo ? (dir / "fifo").string() : c.argument;
    auto run = [&](const std::vector<std::string>& args) {
      if (!fifo) return mirlPiped(args, c.input);
      std::thread writer([&] { writeFifoWithin(dir / "fifo", *c.input, std::chrono::seconds(5)); });
      Outcome o = mirlPiped(args, nullptr);
      writer.join();
      return o;
    };
    Outcome info = run({"info", "--json", argument});
    ASSERT_EQ(info.status, 0) << info.err;
    const Json summary = Json::parse(info.out)[0];
    EXPECT_EQ(summary["width"], 300);
    EXPECT_EQ(summary["height"], 200);
    EXPECT_EQ(summary["coding_variant"], 1);
    EXPECT_EQ(summary["file_size"], c.input->size());

    Outcome convert = run({"convert", argument, "-o", "-", "--format", "pbm"});
    ASSERT_EQ(convert.status, 0) << convert.err;
    EXPECT_EQ(compareRasters(parsePbm(convert.out), shown(page, false)), "");
  }
  // PBM in through a pipe, a file out; the file decodes to the same page.
  Outcome pbm = mirl({"convert", (dir / "page.mirl").string(), "-o", (dir / "page.pbm").string()});
  ASSERT_EQ(pbm.status, 0) << pbm.err;
  const std::string image = readFile(dir / "page.pbm");
  Outcome encode = mirlPiped({"encode", "-", (dir / "again.mirl").string()}, &image);
  ASSERT_EQ(encode.status, 0) << encode.err;
  Outcome back = mirl({"convert", (dir / "again.mirl").string(), "-o", "-", "--format", "pbm"});
  EXPECT_EQ(compareRasters(parsePbm(back.out), shown(page, false)), "");
  // A pipe that ends inside the image is as damaged as the file cut there, and says so.
  const std::string cut = file.substr(0, file.size() / 2);
  Outcome damaged = mirlPiped({"convert", "-", "-o", (dir / "cut.pbm").string()}, &cut);
  EXPECT_EQ(damaged.status, 3) << damaged.err;
  EXPECT_TRUE(contains(damaged.err, "standard input: damaged")) << damaged.err;
  // Standard input has no name to give its output.
  Outcome unnamed = mirlPiped({"convert", "-"}, &file);
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_TRUE(contains(unnamed.err, "use -o OUTPUT")) << unnamed.err;
}

// A FIFO no one writes to does not hold the tool: one SIGTERM or SIGINT stops it, with the
// status the signal gives (128 + its number).
TEST(MirlInput, OneSignalStopsAWaitForAFifo) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string fifo = (dir / "fifo").string();
  struct Case {
    std::vector<std::string> args;
    int signal;
    int status;
  } cases[] = {
      {{"info", fifo}, SIGTERM, 143},
      {{"info", fifo}, SIGINT, 130},
      {{"convert", fifo, "-o", (dir / "out.png").string()}, SIGTERM, 143},
      {{"convert", fifo, "-o", (dir / "out.png").string()}, SIGINT, 130},
      {{"encode", fifo, (dir / "out.mirl").string()}, SIGTERM, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal));
    pid_t pid = spawnMirl(c.args, dir / "stdout", dir / "stderr");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, c.signal);
    EXPECT_EQ(waitWithin(pid, std::chrono::seconds(5)), c.status) << readFile(dir / "stderr");
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    EXPECT_FALSE(fs::exists(dir / "out.mirl"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// ---- Outputs -------------------------------------------------------------------------------

// Whatever -o names stays what it was: a device is written to and stays a device, a link stays
// a link with its target replaced, a FIFO gets the bytes, a replaced file keeps its mode;
// convert, encode and --merge all go by these rules. Every destination is called "out" (in a
// folder of its own), since TIFF outputs carry their file's name.
TEST(MirlOutput, DevicesLinksFifosAndModesAreKept) {
  TempDir dir;
  const BilevelImage page = pageImage(64, 40);
  writeFile(dir / "page.mirl", encoded(page, options(false, 1)));
  ASSERT_EQ(
      mirl({"convert", (dir / "page.mirl").string(), "-o", (dir / "page.pbm").string()}).status, 0);
  for (const char* folder : {"plain", "null", "full", "stdout", "fifo", "link", "target", "kept"}) {
    fs::create_directories(dir / folder);
  }
  ASSERT_EQ(::mknod((dir / "null/out").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir / "full/out").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  fs::create_symlink("/proc/self/fd/1", dir / "stdout/out");
  ASSERT_EQ(::mkfifo((dir / "fifo/out").c_str(), 0600), 0);
  // The same time in every output.
  ::setenv("SOURCE_DATE_EPOCH", "1000000000", 1);
  // The command that writes to `output`, as TIFF for convert and merge.
  struct Command {
    const char* name;
    std::vector<std::string> (*args)(const TempDir&, const std::string&);
  } commands[] = {
      {"convert",
       [](const TempDir& d, const std::string& out) {
         return std::vector<std::string>{
             "convert", (d / "page.mirl").string(), "-o", out, "--format", "tiff"};
       }},
      {"encode",
       [](const TempDir& d, const std::string& out) {
         return std::vector<std::string>{"encode", (d / "page.pbm").string(), "-o", out};
       }},
      {"merge",
       [](const TempDir& d, const std::string& out) {
         return std::vector<std::string>{"convert",
                                         (d / "page.mirl").string(),
                                         (d / "page.mirl").string(),
                                         "--merge",
                                         out,
                                         "--format",
                                         "tiff"};
       }},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    auto at = [&](const char* folder) { return (dir / folder / "out").string(); };
    // The bytes the command writes to a plain new file.
    ASSERT_EQ(mirl(command.args(dir, at("plain"))).status, 0);
    const std::string want = readFile(at("plain"));
    ASSERT_FALSE(want.empty());
    fs::remove(at("plain"));

    Outcome toNull = mirl(command.args(dir, at("null")));
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    EXPECT_TRUE(isCharDevice(at("null")));

    Outcome toFull = mirl(command.args(dir, at("full")));
    EXPECT_EQ(toFull.status, 1);
    EXPECT_TRUE(contains(toFull.err, "No space left on device")) << toFull.err;
    EXPECT_FALSE(contains(toFull.err, "every input must convert")) << toFull.err;
    EXPECT_TRUE(isCharDevice(at("full")));

    Outcome toStdout = mirlPiped(command.args(dir, at("stdout")), nullptr);
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, want);
    EXPECT_TRUE(fs::is_symlink(at("stdout")));

    std::string fromFifo;
    std::thread reader([&] { fromFifo = readFifoWithin(at("fifo"), std::chrono::seconds(5)); });
    Outcome toFifo = mirl(command.args(dir, at("fifo")));
    reader.join();
    EXPECT_EQ(toFifo.status, 0) << toFifo.err;
    EXPECT_EQ(fromFifo, want);
    EXPECT_TRUE(fs::is_fifo(at("fifo")));

    writeFile(at("target"), {'o', 'l', 'd'});
    fs::create_symlink("../target/out", at("link"));
    Outcome toLink = mirl(command.args(dir, at("link")));
    EXPECT_EQ(toLink.status, 0) << toLink.err;
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(readFile(at("target")), want);
    fs::remove(at("link"));

    for (unsigned mode : {0640u, 0444u}) {
      SCOPED_TRACE(mode);
      writeFile(at("kept"), {'o', 'l', 'd'});
      fs::permissions(at("kept"), static_cast<fs::perms>(mode));
      Outcome toKept = mirl(command.args(dir, at("kept")));
      if (::geteuid() != 0 && mode == 0444u) {
        // As cp does, a file the user may not write is not replaced.
        EXPECT_EQ(toKept.status, 1);
        EXPECT_EQ(readFile(at("kept")), "old");
      } else {
        EXPECT_EQ(toKept.status, 0) << toKept.err;
        EXPECT_EQ(readFile(at("kept")), want);
      }
      EXPECT_EQ(modeOf(at("kept")), mode);
      fs::remove(at("kept"));
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
  ::unsetenv("SOURCE_DATE_EPOCH");
}

// --no-clobber replaces and writes to nothing that exists, file, link or device; the output is
// made where nothing is. encode creates a missing folder as convert does.
TEST(MirlOutput, NoClobberAndMissingFolders) {
  TempDir dir;
  makeDevices(dir);
  writeFile(dir / "page.mirl", encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "page.pbm", {'P', '4', '\n', '8', ' ', '1', '\n', 0x0F});
  writeFile(dir / "taken", {'o', 'l', 'd'});
  fs::create_symlink("taken", dir / "link");
  const std::string mirlFile = (dir / "page.mirl").string();
  for (const char* existing : {"taken", "link", "full"}) {
    const std::string out = (dir / existing).string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", mirlFile, "-n", "-o", out, "--format", "pbm"},
          std::vector<std::string>{"encode", "--no-clobber", (dir / "page.pbm").string(), "-o",
                                   out},
          std::vector<std::string>{"convert", mirlFile, "-n", "--merge", out, "--format",
                                   "tiff"}}) {
      SCOPED_TRACE(args[0] + " " + existing);
      Outcome run = mirl(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(contains(run.err, out + ": exists, not replaced (--no-clobber)")) << run.err;
    }
  }
  EXPECT_EQ(readFile(dir / "taken"), "old");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(isCharDevice(dir / "full"));
  EXPECT_TRUE(leftovers(dir.path()).empty());

  Outcome encodeNew =
      mirl({"encode", "-n", (dir / "page.pbm").string(), (dir / "new/folder/page.mirl").string()});
  EXPECT_EQ(encodeNew.status, 0) << encodeNew.err;
  EXPECT_TRUE(fs::exists(dir / "new/folder/page.mirl"));
}

// --skip-existing leaves an output newer than its input alone and converts again one that is
// older, so that an interrupted run resumes where it stopped.
TEST(MirlOutput, SkipExistingResumes) {
  TempDir dir;
  fs::create_directories(dir / "in");
  writeFile(dir / "in/a.mirl", encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "in/b.mirl", encoded(pageImage(24, 16), options(false, 1)));
  const std::vector<std::string> args = {
      "convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "--skip-existing"};
  ASSERT_EQ(mirl(args).status, 0);
  // a.png stands for a finished output; b.png for one older than its input.
  writeFile(dir / "out/a.png", {'k', 'e', 'p', 't'});
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "out/a.png", now + std::chrono::hours(1));
  fs::last_write_time(dir / "out/b.png", now - std::chrono::hours(1));
  Outcome again = mirl(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readFile(dir / "out/a.png"), "kept");
  EXPECT_EQ(readPng(dir / "out/b.png").width, 24);
  EXPECT_TRUE(contains(again.err, "1 converted, 0 damaged, 0 failed, 1 skipped")) << again.err;
}

// Binary data is not sent to a terminal unless --force says so.
TEST(MirlOutput, BinaryIsNotWrittenToATerminal) {
  TempDir dir;
  writeFile(dir / "page.mirl", encoded(pageImage(8, 8), options(false, 1)));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const fs::path terminal = ::ptsname(master);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"convert", (dir / "page.mirl").string(), "-o", "-", "--format", "pbm"}, 2},
      {{"convert", (dir / "page.mirl").string(), "--merge", "-", "--format", "tiff"}, 2},
      {{"convert", (dir / "page.mirl").string(), "-o", "-", "--format", "pbm", "--force"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    pid_t pid = spawnMirl(c.args, terminal, dir / "stderr");
    EXPECT_EQ(waitWithin(pid, std::chrono::seconds(10)), c.status) << readFile(dir / "stderr");
    if (c.status == 2) {
      EXPECT_TRUE(contains(readFile(dir / "stderr"), "standard output is a terminal"))
          << readFile(dir / "stderr");
    }
  }
  ::close(master);
}

// A full standard output is a failure with the system's reason, for info as for --merge.
TEST(MirlOutput, FullStandardOutputIsAnError) {
  TempDir dir;
  makeDevices(dir);
  writeFile(dir / "page.mirl", encoded(pageImage(16, 16), options(false, 1)));
  const std::string page = (dir / "page.mirl").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", page}, std::vector<std::string>{"info", "--json", page},
        std::vector<std::string>{"convert", page, page, "--merge", "-", "--format", "tiff"}}) {
    SCOPED_TRACE(args[1]);
    Outcome run = mirlPiped(args, nullptr, dir / "full");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "standard output: No space left on device")) << run.err;
    EXPECT_FALSE(contains(run.err, "every input must convert")) << run.err;
    EXPECT_TRUE(isCharDevice(dir / "full"));
  }
}

// ---- info --check, --short and JSON --------------------------------------------------------

// --check decodes the whole file: complete, or what is damaged with status 3; --short gives a
// line per file.
TEST(MirlInfo, CheckAndShort) {
  TempDir dir;
  const std::vector<uint8_t> whole = encoded(pageImage(1200, 400), options(false, 2));
  writeFile(dir / "whole.mirl", whole);
  writeFile(dir / "cut.mirl", std::vector<uint8_t>(whole.begin(), whole.begin() + 2000));
  const std::string size = std::to_string(whole.size());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected on standard output
  } cases[] = {
      {{"--short", "whole.mirl"}, 0, "whole.mirl: MIRL 1200x400 variant 2, " + size + " bytes\n"},
      {{"--short", "--check", "whole.mirl"},
       0,
       "whole.mirl: MIRL 1200x400 variant 2, " + size + " bytes, complete\n"},
      {{"--short", "--check", "cut.mirl"},
       3,
       "cut.mirl: MIRL 1200x400 variant 2, 2000 bytes, damaged: truncated: the file ends after "},
      {{"--check", "whole.mirl"}, 0, "  check           complete\n"},
      {{"--check", "cut.mirl"}, 3, "  check           damaged: truncated: the file ends after "},
      {{"cut.mirl"}, 0, "  file size       2000 bytes\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"info"};
    for (const std::string& a : c.args)
      args.push_back(a.ends_with(".mirl") ? (dir / a).string() : a);
    SCOPED_TRACE(args.back() + " " + c.args.front());
    Outcome run = mirl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string want =
        c.args.front() == "--short" ? dir.path().string() + "/" + c.out : c.out;
    EXPECT_TRUE(contains(run.out, want)) << run.out;
  }
  Outcome json = mirl({"info", "--json", "--check", (dir / "cut.mirl").string()});
  EXPECT_EQ(json.status, 3);
  const Json cut = Json::parse(json.out)[0];
  EXPECT_EQ(cut["check"], "damaged");
  EXPECT_TRUE(contains(cut["damage"].get<std::string>(), "of 400 rows")) << cut.dump();
}

// A name that is not UTF-8 gives valid JSON all the same: "file" with U+FFFD for the bytes
// that are not, "file_bytes" with every byte; a valid name has no "file_bytes".
TEST(MirlInfo, JsonKeepsNamesThatAreNotUtf8) {
  TempDir dir;
  fs::create_directories(dir / "in");
  const std::string latin1 = "caf\xE9.mirl";
  const std::string utf8 = "caf\xC3\xA9.mirl";
  writeFile(dir / "in" / latin1, encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "in" / utf8, encoded(pageImage(16, 16), options(false, 1)));
  Outcome run = mirl({"info", "--json", "-r", (dir / "in").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json all = Json::parse(run.out);  // throws on invalid UTF-8
  ASSERT_EQ(all.size(), 2u);
  int bad = 0;
  for (const Json& entry : all) {
    const std::string name = entry["file"];
    if (name.ends_with(utf8)) {
      EXPECT_FALSE(entry.contains("file_bytes"));
      continue;
    }
    ++bad;
    EXPECT_TRUE(name.ends_with("caf\xEF\xBF\xBD.mirl")) << name;
    std::string bytes;
    for (const Json& b : entry["file_bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(bytes, (dir / "in" / latin1).string());
  }
  EXPECT_EQ(bad, 1);
}

// ---- Folders --------------------------------------------------------------------------------

// -r takes files in natural order (page2 before page10), for --merge as for the rest; a folder
// given to -o is named as one; a .mirl link to nothing is a failure, not skipped.
TEST(MirlBatch, NaturalOrderFoldersAndDanglingLinks) {
  TempDir dir;
  fs::create_directories(dir / "in");
  // Page k is 8 * k pixels wide, so the merged document shows the order.
  const int pages[] = {1, 2, 3, 10, 11, 20};
  for (int k : pages) {
    writeFile(dir / ("in/page" + std::to_string(k) + ".mirl"),
              encoded(pageImage(8 * static_cast<uint32_t>(k), 8), options(false, 1)));
  }
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    Outcome merge = mirl({"convert", "-r", (dir / "in").string(), "--merge",
                          (dir / "all.tif").string(), "--jobs", jobs});
    ASSERT_EQ(merge.status, 0) << merge.err;
    EXPECT_EQ(tiffPageWidths(dir / "all.tif"), (std::vector<uint32_t>{8, 16, 24, 80, 88, 160}));
  }
  Outcome folder = mirl({"convert", (dir / "in").string(), "-o", (dir / "x.png").string()});
  EXPECT_EQ(folder.status, 2);
  EXPECT_TRUE(contains(folder.err, (dir / "in").string() + ": is a folder (use -r")) << folder.err;

  fs::create_symlink("gone.mirl", dir / "in/page4.mirl");
  Outcome dangling = mirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string()});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_TRUE(contains(dangling.err, "page4.mirl: a symbolic link to nothing")) << dangling.err;
  EXPECT_TRUE(contains(dangling.err, "6 converted, 0 damaged, 1 failed")) << dangling.err;
}

// ---- The command line --------------------------------------------------------------------

TEST(MirlCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inOut;  // expected on standard output
    std::string inErr;  // expected on standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: mirl [OPTIONS] SUBCOMMAND", ""},
      {{"--help"}, 0, "Exit status: 0 all done", ""},
      {{"info", "--help"}, 0, "Usage: mirl info [OPTIONS] FILE...", ""},
      {{"convert", "--help"}, 0, "-f,--format", ""},
      {{"encode", "--help"}, 0, "--lossy MAX", ""},
      {{"--version"}, 0, "mirl " MIRL_VERSION "\n", ""},
      {{"-V"}, 0, "mirl " MIRL_VERSION "\n", ""},
      {{}, 2, "", "A subcommand is required"},
      {{"bogus"}, 2, "", "unknown command 'bogus'"},
      {{"convert"}, 2, "", "INPUT is required"},
      {{"convert", "a.mirl", "--format", "gif"}, 2, "", "--format"},
      {{"convert", "a.mirl", "-o", "a.gif"}, 2, "", "cannot tell the output format from a.gif"},
      {{"convert", "a.mirl", "--jobs", "0"}, 2, "", "--jobs"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome run = mirl(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.out, c.inOut)) << run.out;
    EXPECT_TRUE(contains(run.err, c.inErr)) << run.err;
  }
}

// ---- Which module is loaded --------------------------------------------------------------

// Runs mirl with exactly these arguments (no --module added) and MIRL_MODULE set to
// moduleEnv, or unset when it is empty.
Outcome mirlWithModuleEnv(const std::vector<std::string>& args, const std::string& moduleEnv) {
  TempDir io;
  std::vector<std::string> argv = {MIRL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 12) != "MIRL_MODULE=") env.emplace_back(*e);
  }
  if (!moduleEnv.empty()) env.push_back("MIRL_MODULE=" + moduleEnv);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (io / "out").string(), err = (io / "err").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  Outcome run;
  run.status = waitStatus(pid);
  run.out = readFile(io / "out");
  run.err = readFile(io / "err");
  return run;
}

// Without --module or MIRL_MODULE the module is found relative to the binary (the build
// tree's lib/ here). A module that --module or MIRL_MODULE names is the one used: when it is
// missing or is no module, mirl says so, even though another module could be found.
TEST(MirlModule, NamedModuleIsUsedOrIsTheError) {
  TempDir dir;
  const std::string page = (dir / "page.mirl").string();
  writeFile(page, encoded(makeImage(40, 8), options(false, 1)));
  const std::string missing = (dir / "nowhere" / "mirlfilter.so").string();
  const std::string notModule = (dir / "mirlfilter.so").string();
  std::ofstream(notModule) << "not a shared object\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env;
    int status;
    std::string inErr;
  } cases[] = {
      {"found beside the binary", {"info", page}, "", 0, ""},
      {"MIRL_MODULE", {"info", page}, MIRL_MODULE_PATH, 0, ""},
      {"--module over MIRL_MODULE", {"--module", MIRL_MODULE_PATH, "info", page}, missing, 0, ""},
      {"missing MIRL_MODULE",
       {"info", page},
       missing,
       1,
       "the filter module " + missing + " named by MIRL_MODULE does not exist"},
      {"MIRL_MODULE not a module",
       {"info", page},
       notModule,
       1,
       "cannot load the filter module " + notModule},
      {"missing --module",
       {"--module", missing, "info", page},
       "",
       1,
       "the filter module " + missing + " does not exist"},
      {"--module not a module",
       {"--module", notModule, "info", page},
       MIRL_MODULE_PATH,
       1,
       "cannot load the filter module " + notModule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = mirlWithModuleEnv(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.inErr)) << run.err;
    if (c.status == 0) {
      EXPECT_TRUE(contains(run.out, "40 x 8 pixels")) << run.out;
    }
  }
}

}  // namespace
}  // namespace mirl::test
