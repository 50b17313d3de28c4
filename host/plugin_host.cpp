#include "host/plugin_host.h"

#include <dlfcn.h>
#include <link.h>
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
// running on the calling thread, the first read of that load's file that came back short
// (the file's data ends inside that block) and the first that returned nothing. The table is
// process-wide but the state is per thread, and every call of a load comes from the thread
// that called fltLoad, so parallel loads on different threads do not mix.

struct LoadWatch {
  HostFile file = -1;           // the first file the module opened during the load
  bool shortRead = false;       // a read of it returned fewer bytes than asked
  int32_t rowsBeforeShort = 0;  // rows delivered before that read
  int64_t bytesBeforeShort = 0;
  int32_t shortGot = 0;
  bool readPastEnd = false;      // a read of it returned 0 bytes
  int32_t rowsBeforeEnd = 0;     // rows delivered before that read
  int32_t rowsDelivered = 0;     // kept up to date by the row callback
  int64_t bytesRead = 0;         // from the file, the header's reads included
  bool continuePastEnd = false;  // fill what a read does not take from the file
  uint64_t continuation = 0;     // which continuation
  uint64_t continuationAt = 0;   // bytes of it given so far
  uint64_t pastEndAt = 0;        // bytes given by reads that found nothing left of the file
  int savedErrno = 0;            // of a failed open
  // The first read or seek of the file that failed (not the end of the file): the load is
  // then a failure, whatever the module made of it.
  int ioErrno = 0;
  const char* ioWhat = nullptr;  // "read" or "seek"
};

thread_local LoadWatch* tWatch = nullptr;

// The pseudo-random stream every read gets once a read has found nothing left of the file.
constexpr uint64_t kPastEndContinuation = 0x5EED;

// Byte i of a continuation: all zero bits for continuation 0, otherwise a pseudo-random byte
// stream (splitmix64 of the continuation's number and the byte's index).
uint8_t continuationByte(uint64_t continuation, uint64_t i) {
  if (continuation == 0) return 0x00;
  uint64_t z = continuation * 0x9E3779B97F4A7C15ULL + (i / 8 + 1) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<uint8_t>(z >> (8 * (i % 8)));
}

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

// As the POSIX kernel's read, but a failed read is told apart from the end of the file.
int32_t watchedRead(HostFile file, void* destination, int32_t count) {
  LoadWatch* watch = tWatch;
  if (watch == nullptr || file != watch->file) {
    return hkPosixServices()->read(file, destination, count);
  }
  int32_t got = 0;
  if (count > 0 && destination != nullptr) {
    auto* out = static_cast<char*>(destination);
    while (got < count) {
      ssize_t n = ::read(file, out + got, static_cast<size_t>(count - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && watch->ioErrno == 0) {
        watch->ioErrno = errno;
        watch->ioWhat = "read";
      }
      if (n <= 0) break;
      got += static_cast<int32_t>(n);
    }
  }
  if (count <= 0) return got;
  watch->bytesRead += got;
  if (got >= count) return got;
  if (!watch->shortRead) {
    watch->shortRead = true;
    watch->rowsBeforeShort = watch->rowsDelivered;
    watch->bytesBeforeShort = watch->bytesRead - std::max<int32_t>(got, 0);
    watch->shortGot = std::max<int32_t>(got, 0);
  }
  if (got <= 0 && !watch->readPastEnd) {
    watch->readPastEnd = true;
    watch->rowsBeforeEnd = watch->rowsDelivered;
  }
  if (destination == nullptr) return got;
  auto* bytes = static_cast<uint8_t*>(destination);
  if (watch->readPastEnd) {
    // The rows decoded from here on depend on nothing but the host's bytes, and no face keeps
    // them: it gives rows of pixel value 1 instead. But the module decodes on until its last
    // row or a terminator, and a buffer it replays can keep it busy for hours (an all-zero
    // block under run models that have learned 1 and 1 gives one H mode per two pixels over
    // a whole 65535 x 65535 page). Random bits soon walk into an escape or an end-of-stream
    // symbol that ends the stream, so that is what it gets.
    for (int32_t i = 0; i < count; ++i) {
      bytes[i] = continuationByte(kPastEndContinuation, watch->pastEndAt++);
    }
  } else if (watch->continuePastEnd) {
    for (int32_t i = std::max<int32_t>(got, 0); i < count; ++i) {
      bytes[i] = continuationByte(watch->continuation, watch->continuationAt++);
    }
  }
  return got;
}

int32_t watchedSeek(HostFile file, int32_t offset, int32_t origin) {
  int32_t at = hkPosixServices()->seek(file, offset, origin);
  LoadWatch* watch = tWatch;
  if (at < 0 && watch != nullptr && file == watch->file && watch->ioErrno == 0) {
    watch->ioErrno = errno != 0 ? errno : EIO;
    watch->ioWhat = "seek";
  }
  return at;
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
  services.seek = watchedSeek;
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

// The folder of the binary this code is part of: libmirlhost for programs that link it, or
// the executable that has the host linked in. dladdr names the main program by the name it
// was started with, so it is read from /proc/self/exe instead.
std::string codeFolder() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&codeFolder), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return {};
  }
  std::error_code error;
  std::filesystem::path binary = map->l_name != nullptr && *map->l_name != '\0'
                                     ? std::filesystem::path(map->l_name)
                                     : std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || binary.empty()) return {};
  binary = std::filesystem::weakly_canonical(std::filesystem::absolute(binary, error), error);
  if (error) return {};
  return binary.parent_path().string();
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- Row streaming -------------------------------------------------------------------------

struct LoadContext {
  RowObserver* observer = nullptr;
  LoadWatch* watch = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  RowFormat format;
  int32_t moduleBytesPerLine = 0;  // handed to the module
  std::vector<uint8_t> scratch;    // one row: the delivered row with its padding cleared
  uint8_t lastByteMask = 0xFF;     // the bits of the last pixel byte that lie inside the width
  int32_t pixelBytes = 0;          // bytes that hold pixels: ceil(width / 8)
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
  ctx.observer->begin(ctx.format);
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
  std::memcpy(ctx.scratch.data(), row, static_cast<size_t>(ctx.pixelBytes));
  if (ctx.pixelBytes > 0) ctx.scratch[ctx.pixelBytes - 1] &= ctx.lastByteMask;
  ctx.observer->row(ctx.scratch.data(), index, ctx.watch->shortRead, ctx.watch->readPastEnd);
  ++ctx.nextRow;
}

void onRow(TargetBitmap* /*target*/, ImageDescription* image, const uint8_t* row,
           int32_t /*rowFlags*/, int32_t rowIndex, int32_t /*rowCount*/, uintptr_t userData) {
  // The user data is the pointer-wide integer the host passed in the LoadRequest.
  auto& ctx = *reinterpret_cast<LoadContext*>(userData);  // NOLINT(performance-no-int-to-ptr)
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
  if (const char* env = std::getenv("MIRL_MODULE"); env != nullptr && *env != '\0') return {env};
  std::vector<std::string> out;
  const std::string here = codeFolder();
  if (!here.empty()) {
    // The build tree: the module beside libmirlhost, in lib/ beside the executables' bin/.
    out.push_back(here + "/" + kModuleFile);
    out.push_back(here + "/../lib/" + kModuleFile);
    // An installed tree, wherever its prefix is: libmirlhost in the library folder, with the
    // module in mirl/ below it, or a program in bin/ with the host linked in.
    out.push_back(here + "/mirl/" + kModuleFile);
    out.push_back(here + "/../" MIRL_INSTALL_LIBDIR "/mirl/" + kModuleFile);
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
  // A module named by the caller or by MIRL_MODULE is the one wanted: when it is missing or
  // does not load, that is the error, and no other module is tried in its place.
  const char* env = std::getenv("MIRL_MODULE");
  if (explicitPath.empty() && env != nullptr && *env != '\0') {
    if (!isFile(env)) {
      throw HostError("the filter module " + std::string(env) +
                      " named by MIRL_MODULE does not exist");
    }
    try {
      return FilterModule(env);
    } catch (const HostError& e) {
      throw HostError(std::string(e.what()) + " (named by MIRL_MODULE)");
    }
  }
  if (!explicitPath.empty()) {
    if (!isFile(explicitPath)) {
      throw HostError("the filter module " + explicitPath + " does not exist");
    }
    return FilterModule(explicitPath);
  }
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
    out.error = errno;
    out.reason = std::strerror(out.error);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
    out.reason = "is a folder";
    return out;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    // Opening a FIFO would wait for its writer, and what cannot seek cannot be decoded
    // where it is: such inputs are read whole through an InputSource first.
    out.reason = "is a pipe, FIFO or device, which cannot be decoded in place";
    return out;
  }
  LoadWatch watch;
  WatchScope scope(watch);
  HostFile file = hkOpen(path.c_str(), HK_ACCESS_READ_BINARY, HK_PERMISSION_READ);
  if (file < 0) {
    out.error = watch.savedErrno != 0 ? watch.savedErrno : EIO;
    out.reason = std::strerror(out.error);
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
  if (watch.ioErrno != 0) {
    out.reason = std::string(watch.ioWhat) + " failed: " + std::strerror(watch.ioErrno);
    return out;
  }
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

void describeDamage(LoadReport& report) {
  const std::string rows =
      std::to_string(report.rowsDecoded) + " of " + std::to_string(report.height) + " rows";
  if (report.status == LoadStatus::Truncated) {
    report.message = "truncated: the file ends after " + rows;
  } else if (report.status == LoadStatus::EndedEarly) {
    report.message = "the coded data ends after " + rows;
  }
}

PassRecord runPass(const FilterModule& module, const std::string& path, const FileSummary& summary,
                   const PassSettings& settings, RowObserver& observer,
                   const std::atomic<bool>* cancel) {
  LoadWatch watch;
  watch.continuePastEnd = settings.continuePastEnd;
  watch.continuation = settings.continuation;
  LoadContext ctx;
  ctx.observer = &observer;
  ctx.watch = &watch;
  ctx.cancel = cancel;
  const int32_t width = summary.info.width;
  const int32_t height = summary.info.height;
  ctx.format.width = width;
  ctx.format.height = height;
  ctx.format.bytesPerLine = paddedBytesPerLine(width);
  ctx.moduleBytesPerLine =
      settings.moduleBytesPerLine > 0 ? settings.moduleBytesPerLine : ctx.format.bytesPerLine;
  ctx.pixelBytes = (width + 7) / 8;
  ctx.lastByteMask = static_cast<uint8_t>(width % 8 == 0 ? 0xFF : 0xFF << (8 - width % 8));
  ctx.scratch.assign(static_cast<size_t>(ctx.format.bytesPerLine), 0);

  ImageDescription image{};
  image.width = width;
  image.height = height;
  image.bytesPerLine = ctx.moduleBytesPerLine;
  image.paletteSize = 2;
  TargetBitmap target{height};
  LoadRequest request{};
  request.fileName = path.c_str();
  request.image = &image;
  request.rowCallback = &onRow;
  request.userData = reinterpret_cast<uintptr_t>(&ctx);
  request.target = &target;

  PassRecord record;
  {
    WatchScope scope(watch);
    record.result = module.load()(&request);
  }
  if (ctx.failure) std::rethrow_exception(ctx.failure);
  if (ctx.cancelled) throw LoadCancelled();
  if (record.result >= 0) beginIfNeeded(ctx, image);
  record.delivered = ctx.nextRow;
  if (watch.shortRead) {
    record.rowsBeforeShortRead = watch.rowsBeforeShort;
    record.bytesBeforeShortRead = watch.bytesBeforeShort;
    record.shortReadGot = watch.shortGot;
  }
  if (watch.readPastEnd) record.rowsBeforeEmptyRead = watch.rowsBeforeEnd;
  record.bytesRead = watch.bytesRead;
  if (watch.ioErrno != 0) {
    record.ioFailure = std::string(watch.ioWhat) + " failed: " + std::strerror(watch.ioErrno);
  }
  return record;
}

namespace {

// Streams the rows of a trusting load to the sink: rows decoded after the module read a whole
// block past the end of the file are given as rows of pixel value 1.
class TrustingStream : public RowObserver {
 public:
  explicit TrustingStream(RowSink& sink) : sink_(sink) {}
  void begin(const RowFormat& format) override {
    format_ = format;
    sink_.begin(format);
  }
  void row(const uint8_t* pixels, int32_t index, bool /*afterShortRead*/,
           bool afterEmptyRead) override {
    sink_.row(afterEmptyRead ? blankRow() : pixels, index);
  }
  // A row of pixel value 1, the padding past the width cleared.
  const uint8_t* blankRow() {
    if (blank_.empty()) blank_ = blankRowOf(format_);
    return blank_.data();
  }

 private:
  RowSink& sink_;
  RowFormat format_;
  std::vector<uint8_t> blank_;
};

}  // namespace

std::vector<uint8_t> blankRowOf(const RowFormat& format) {
  std::vector<uint8_t> row(static_cast<size_t>(format.bytesPerLine), 0);
  const int32_t pixelBytes = (format.width + 7) / 8;
  std::fill(row.begin(), row.begin() + pixelBytes, 0xFF);
  if (format.width % 8 != 0)
    row[pixelBytes - 1] = static_cast<uint8_t>(0xFF << (8 - format.width % 8));
  return row;
}

LoadReport loadRows(const FilterModule& module, const std::string& path, const FileSummary& summary,
                    RowSink& sink, const std::atomic<bool>* cancel) {
  LoadReport report;
  report.height = summary.info.height;
  TrustingStream stream(sink);
  const PassRecord pass = runPass(module, path, summary, PassSettings{}, stream, cancel);
  report.result = pass.result;
  if (!pass.ioFailure.empty()) {
    report.status = LoadStatus::Failed;
    report.rowsDecoded = pass.delivered;
    report.message = pass.ioFailure;
    return report;
  }
  if (pass.result < 0) {
    report.status = LoadStatus::Failed;
    report.rowsDecoded = pass.delivered;
    report.message = loadResultMessage(pass.result);
    return report;
  }
  const bool readPastEnd = pass.rowsBeforeEmptyRead >= 0;
  report.rowsDecoded =
      readPastEnd ? std::min(pass.rowsBeforeEmptyRead, pass.delivered) : pass.delivered;
  if (readPastEnd) {
    report.status = LoadStatus::Truncated;
  } else if (pass.result == MIRL_LOAD_TERMINATED || pass.delivered < report.height) {
    report.status = LoadStatus::EndedEarly;
  } else {
    report.status = LoadStatus::Complete;
  }
  describeDamage(report);
  // Rows the module did not deliver are rows of pixel value 1.
  for (int32_t y = pass.delivered; y < report.height; ++y) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw LoadCancelled();
    sink.row(stream.blankRow(), y);
  }
  sink.end();
  return report;
}

}  // namespace mirl
