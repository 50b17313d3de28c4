// Running the mirl command as users run it, for the tests of the command and of the libraries
// it is made of: the binary spawned with the test's module, its outputs read back with libpng
// and libtiff as rasters, private devices and FIFOs, and the temporaries a run may leave.
// MIRL_BINARY and MIRL_MODULE_PATH name the binary and the module under test.
#ifndef MIRL_TESTS_SUPPORT_CLI_HARNESS_H
#define MIRL_TESTS_SUPPORT_CLI_HARNESS_H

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
#include <set>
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

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- Running the binary ----------------------------------------------------------------

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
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
inline pid_t spawnMirl(const std::vector<std::string>& args, const fs::path& out,
                       const fs::path& err) {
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

inline int waitStatus(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline Outcome mirl(const std::vector<std::string>& args) {
  TempDir io;
  Outcome run;
  run.status = waitStatus(spawnMirl(args, io / "out", io / "err"));
  run.out = readFile(io / "out");
  run.err = readFile(io / "err");
  return run;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Writes data to fd and closes it; a reader that went away ends the write (EPIPE, the signal
// held back on this thread only).
inline void feedAndClose(int fd, const std::string& data) {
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
inline void writeFifoWithin(const fs::path& path, const std::string& data,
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
inline Outcome mirlPiped(const std::vector<std::string>& args, const std::string* input,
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
inline int waitWithin(pid_t pid, std::chrono::milliseconds limit) {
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
inline std::string readFifoWithin(const fs::path& path, std::chrono::milliseconds limit) {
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

inline std::string asText(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

inline bool isCharDevice(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Private devices for a test, as /dev has them: null (c 1 3) and full (c 1 7).
inline void makeDevices(const TempDir& dir) {
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
}

inline unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The widths of a multipage TIFF's pages, in order.
inline std::vector<uint32_t> tiffPageWidths(const fs::path& path) {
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
inline BilevelImage pageImage(uint32_t width, uint32_t height, uint32_t seed = 1) {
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
inline Raster shown(const BilevelImage& image, bool zeroIsWhite) {
  Raster r{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      r.black.push_back((pixelValue(image, x, y) == 0) != zeroIsWhite);
    }
  }
  return r;
}

inline EncodeOptions options(bool zeroIsWhite, uint16_t variant) {
  EncodeOptions o;
  o.zeroIsWhite = zeroIsWhite;
  o.codingVariant = variant;
  return o;
}

inline std::vector<uint8_t> encoded(const BilevelImage& image, const EncodeOptions& o) {
  EncodeResult result = encodeImage(image, o);
  EXPECT_TRUE(result.ok) << result.error;
  return result.file;
}

// PNG, which must be 1-bit greyscale: a set bit is white.
inline bool readPngRows(png_structp png, png_infop info, FILE* file, Raster& r, std::string& why) {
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

inline Raster readPng(const fs::path& path) {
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
inline Raster readTiff(const fs::path& path) {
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
inline Raster parsePbm(const std::string& bytes) {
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

inline Raster readImage(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext == ".png") return readPng(path);
  if (ext == ".tif" || ext == ".tiff") return readTiff(path);
  return parsePbm(readFile(path));
}

// Empty when equal, else where they first differ.
inline std::string compareRasters(const Raster& got, const Raster& want) {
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

// The names in a folder, below it too, relative to it.
inline std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(entry.path().lexically_relative(folder).string());
  }
  return names;
}

inline std::vector<fs::path> leftovers(const fs::path& folder) {
  // Files come and go while mirl runs: errors end the walk instead of throwing.
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".part") found.push_back(it->path());
  }
  return found;
}

// Whether process pid holds a temporary file of an output in folder: one without a name (as
// /proc shows an O_TMPFILE file: "FOLDER/#INODE (deleted)") or a .part file.
inline bool writingInto(pid_t pid, const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(it->path(), unreadable).string();
    if (unreadable || target.rfind(prefix, 0) != 0) continue;
    if (target.size() > 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0)
      return true;
    if (fs::path(target).extension() == ".part") return true;
  }
  return false;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_SUPPORT_CLI_HARNESS_H
