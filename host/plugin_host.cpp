#include "host/plugin_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

#include "filter/file_header.h"

#ifndef MIRL_INSTALL_MODULE_DIR
#define MIRL_INSTALL_MODULE_DIR "/usr/local/lib/mirl"
#endif

namespace mirl {
namespace {

constexpr char kModuleFile[] = "mirlfilter.so";

// ---- Kernel services with the module's reads watched --------------------------------------
//
// The module's refill reads are never checked by the module itself: past the end of the file
// it goes on decoding the bytes left in its buffer. To tell a truncated file from a complete
// one, the host serves the POSIX kernel through a table of its own that notes, for the load
// running on the calling thread, the first read of that load's file that returned nothing.
// The table is process-wide but the state is per thread, and every call of a load comes from
// the thread that called fltLoad, so parallel loads on different threads do not mix.

struct LoadWatch {
  HostFile file = -1;         // the first file the module opened during the load
  bool readPastEnd = false;   // a read of it returned 0 bytes
  int32_t rowsBeforeEnd = 0;  // rows delivered before that read
  int32_t rowsDelivered = 0;  // kept up to date by the row callback
  int savedErrno = 0;         // of a failed open
};

thread_local LoadWatch* tWatch = nullptr;

HostFile watchedOpen(const char* name, int32_t access, int32_t permission) {
  HostFile file = hkPosixServices()->open(name, access, permission);
  if (tWatch != nullptr) {
    if (file < 0) {
      tWatch->savedErrno = errno;
    } else if (tWatch->file < 0) {
      tWatch->file = file;
    }
  }
  return file;
}

int32_t watchedRead(HostFile file, void* destination, int32_t count) {
  int32_t got = hkPosixServices()->read(file, destination, count);
  LoadWatch* watch = tWatch;
  if (watch != nullptr && file == watch->file && count > 0 && got <= 0 && !watch->readPastEnd) {
    watch->readPastEnd = true;
    watch->rowsBeforeEnd = watch->rowsDelivered;
  }
  return got;
}

int32_t watchedClose(HostFile file) {
  // The handle number may be reused by the next open; stop watching it once it is closed.
  if (tWatch != nullptr && file == tWatch->file) tWatch->file = -2;
  return hkPosixServices()->close(file);
}

HostKernelServices makeWatchedServices() {
  HostKernelServices services = *hkPosixServices();
  services.open = watchedOpen;
  services.read = watchedRead;
  services.close = watchedClose;
  return services;
}

void installWatchedServices() {
  static const HostKernelServices kWatched = makeWatchedServices();
  static std::once_flag once;
  std::call_once(once, [] { hkInstallServices(&kWatched); });
}

// Sets the calling thread's watch for the duration of a load.
class WatchScope {
 public:
  explicit WatchScope(LoadWatch& watch) : previous_(tWatch) { tWatch = &watch; }
  ~WatchScope() { tWatch = previous_; }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  LoadWatch* previous_;
};

std::string executableFolder() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return exe.parent_path().string();
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- Row streaming -------------------------------------------------------------------------

struct LoadContext {
  RowSink* sink = nullptr;
  LoadWatch* watch = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  RowFormat format;
  std::vector<uint8_t> scratch;  // one row: the delivered row with its padding cleared
  uint8_t lastByteMask = 0xFF;   // the bits of the last pixel byte that lie inside the width
  int32_t pixelBytes = 0;        // bytes that hold pixels: ceil(width / 8)
  int32_t nextRow = 0;
  bool begun = false;
  bool cancelled = false;
  std::exception_ptr failure;
};

void beginIfNeeded(LoadContext& ctx, const ImageDescription& image) {
  if (ctx.begun) return;
  ctx.format.palette[0] = hkPaletteEntry(image.palette, 0);
  ctx.format.palette[1] = hkPaletteEntry(image.palette, 1);
  ctx.begun = true;
  ctx.sink->begin(ctx.format);
}

void fillRow(LoadContext& ctx) {
  std::fill(ctx.scratch.begin(), ctx.scratch.end(), 0);
  std::fill(ctx.scratch.begin(), ctx.scratch.begin() + ctx.pixelBytes, 0xFF);
  if (ctx.pixelBytes > 0) ctx.scratch[ctx.pixelBytes - 1] &= ctx.lastByteMask;
}

void takeRow(LoadContext& ctx, const ImageDescription& image, const uint8_t* row, int32_t index) {
  if (ctx.cancel != nullptr && ctx.cancel->load(std::memory_order_relaxed)) {
    ctx.cancelled = true;
    return;
  }
  if (index != ctx.nextRow || index >= ctx.format.height || row == nullptr) {
    throw HostError("the module delivered row " + std::to_string(index) + " where row " +
                    std::to_string(ctx.nextRow) + " of " + std::to_string(ctx.format.height) +
                    " was due");
  }
  beginIfNeeded(ctx, image);
  if (ctx.watch->readPastEnd) {
    // Decoded from buffer contents left over from earlier reads, not from the file.
    fillRow(ctx);
  } else {
    std::memcpy(ctx.scratch.data(), row, static_cast<size_t>(ctx.pixelBytes));
    if (ctx.pixelBytes > 0) ctx.scratch[ctx.pixelBytes - 1] &= ctx.lastByteMask;
  }
  ctx.sink->row(ctx.scratch.data(), index);
  ++ctx.nextRow;
}

void onRow(TargetBitmap* /*target*/, ImageDescription* image, const uint8_t* row,
           int32_t /*rowFlags*/, int32_t rowIndex, int32_t /*rowCount*/, uintptr_t userData) {
  auto& ctx = *reinterpret_cast<LoadContext*>(userData);
  if (ctx.failure || ctx.cancelled) return;
  try {
    takeRow(ctx, *image, row, rowIndex);
  } catch (...) {
    // Nothing may unwind through the module's frames.
    ctx.failure = std::current_exception();
  }
  ctx.watch->rowsDelivered = ctx.nextRow;
}

}  // namespace

// ---- Module ------------------------------------------------------------------------------

std::vector<std::string> moduleCandidates(const std::string& explicitPath) {
  if (!explicitPath.empty()) return {explicitPath};
  std::vector<std::string> out;
  if (const char* env = std::getenv("MIRL_MODULE"); env != nullptr && *env != '\0') {
    out.emplace_back(env);
  }
  std::string exeDir = executableFolder();
  if (!exeDir.empty()) {
    out.push_back(exeDir + "/" + kModuleFile);
    out.push_back(exeDir + "/../lib/" + kModuleFile);
  }
  out.push_back(std::string(MIRL_INSTALL_MODULE_DIR) + "/" + kModuleFile);
  return out;
}

FilterModule::FilterModule(const std::string& path) : path_(path) {
  installWatchedServices();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw HostError("cannot load the filter module " + path + ": " + (why ? why : "unknown"));
  }
  info_ = reinterpret_cast<FltInfoFunction>(dlsym(handle_, "fltInfo"));
  load_ = reinterpret_cast<FltLoadFunction>(dlsym(handle_, "fltLoad"));
  if (info_ == nullptr || load_ == nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
    throw HostError("the filter module " + path + " does not export " +
                    (info_ == nullptr ? "fltInfo" : "fltLoad"));
  }
}

FilterModule FilterModule::locate(const std::string& explicitPath) {
  std::vector<std::string> candidates = moduleCandidates(explicitPath);
  for (const std::string& path : candidates) {
    if (isFile(path)) return FilterModule(path);
  }
  std::string tried;
  for (const std::string& path : candidates) tried += "\n  " + path;
  throw HostError("cannot find the filter module " + std::string(kModuleFile) +
                  "; looked in:" + tried + "\n(use --module PATH or set MIRL_MODULE)");
}

FilterModule::~FilterModule() {
  if (handle_ != nullptr) dlclose(handle_);
}

FilterModule::FilterModule(FilterModule&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(other.handle_),
      info_(other.info_),
      load_(other.load_) {
  other.handle_ = nullptr;
}

// ---- Identification ----------------------------------------------------------------------

Identification identify(const FilterModule& module, const std::string& path) {
  Identification out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.reason = std::strerror(errno);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.reason = "is a folder";
    return out;
  }
  LoadWatch watch;
  WatchScope scope(watch);
  HostFile file = hkOpen(path.c_str(), HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  if (file < 0) {
    out.reason = std::strerror(watch.savedErrno != 0 ? watch.savedErrno : EIO);
    return out;
  }
  FileSummary& s = out.summary;
  InfoRequest request{file, &s.info};
  int32_t result = module.info()(&request);
  uint8_t header[kHeaderSize] = {};
  bool headerRead = false;
  if (result == MIRL_INFO_THIS_FORMAT) {
    hkSeek(file, 0, HK_SEEK_SET);
    headerRead = hkRead(file, header, kHeaderSize) == kHeaderSize;
  }
  hkClose(file);
  if (result != MIRL_INFO_THIS_FORMAT || !headerRead) {
    out.status = IdentifyStatus::NotThisFormat;
    out.reason = std::string("not a ") + kFormatName + " file";
    return out;
  }
  out.status = IdentifyStatus::InFormat;
  s.flags = header[kFlagsOffset];
  s.polarity = s.flags & kPolarityBits;
  s.codingVariant = readLe16(header + kVariantOffset);
  s.tier3Width = tier3WidthFromFlags(s.flags);
  s.fileSize = static_cast<int64_t>(st.st_size);
  return out;
}

// ---- Loading -----------------------------------------------------------------------------

int32_t paddedBytesPerLine(int32_t width) {
  return static_cast<int32_t>(4 * ((static_cast<int64_t>(width) + 31) / 32));
}

std::string loadResultMessage(int32_t result) {
  switch (result) {
    case MIRL_LOAD_OUT_OF_MEMORY:
      return "out of memory while decoding";
    case MIRL_LOAD_BAD_DESCRIPTION:
      return "the image's size cannot be decoded into";
    case MIRL_LOAD_SHORT_HEADER:
      return "the header is shorter than 24 bytes";
    case MIRL_LOAD_OPEN_FAILED:
      return "the module could not open the file";
    default:
      return "the module failed with result " + std::to_string(result);
  }
}

LoadReport loadRows(const FilterModule& module, const std::string& path, const FileSummary& summary,
                    RowSink& sink, const std::atomic<bool>* cancel) {
  LoadReport report;
  const int32_t width = summary.info.width;
  const int32_t height = summary.info.height;
  report.height = height;

  LoadWatch watch;
  LoadContext ctx;
  ctx.sink = &sink;
  ctx.watch = &watch;
  ctx.cancel = cancel;
  ctx.format.width = width;
  ctx.format.height = height;
  ctx.format.bytesPerLine = paddedBytesPerLine(width);
  ctx.pixelBytes = (width + 7) / 8;
  ctx.lastByteMask = static_cast<uint8_t>(width % 8 == 0 ? 0xFF : 0xFF << (8 - width % 8));
  ctx.scratch.assign(static_cast<size_t>(ctx.format.bytesPerLine), 0);

  ImageDescription image{};
  image.width = width;
  image.height = height;
  image.bytesPerLine = ctx.format.bytesPerLine;
  image.paletteSize = 2;
  TargetBitmap target{height};
  LoadRequest request{};
  request.fileName = path.c_str();
  request.image = &image;
  request.rowCallback = &onRow;
  request.userData = reinterpret_cast<uintptr_t>(&ctx);
  request.target = &target;

  {
    WatchScope scope(watch);
    report.result = module.load()(&request);
  }
  if (ctx.failure) std::rethrow_exception(ctx.failure);
  if (ctx.cancelled) throw LoadCancelled();

  if (report.result < 0) {
    report.status = LoadStatus::Failed;
    report.rowsDecoded = ctx.nextRow;
    report.message = loadResultMessage(report.result);
    return report;
  }

  const int32_t delivered = ctx.nextRow;
  report.rowsDecoded = watch.readPastEnd ? std::min(watch.rowsBeforeEnd, delivered) : delivered;
  const std::string rows =
      std::to_string(report.rowsDecoded) + " of " + std::to_string(height) + " rows";
  if (watch.readPastEnd) {
    report.status = LoadStatus::Truncated;
    report.message = "truncated: the file ends after " + rows;
  } else if (report.result == MIRL_LOAD_TERMINATED || delivered < height) {
    report.status = LoadStatus::EndedEarly;
    report.message = "the coded data ends after " + rows;
  } else {
    report.status = LoadStatus::Complete;
  }

  // Rows the module did not deliver are rows of pixel value 1.
  beginIfNeeded(ctx, image);
  if (delivered < height) {
    fillRow(ctx);
    for (int32_t y = delivered; y < height; ++y) {
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw LoadCancelled();
      sink.row(ctx.scratch.data(), y);
    }
  }
  sink.end();
  return report;
}

}  // namespace mirl
