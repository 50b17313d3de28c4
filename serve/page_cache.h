// Decoded pages, kept packed (one bit a pixel, 1 for white) in a least-recently-used cache
// with a byte budget that every decoded page counts against for as long as it is in memory,
// in the cache or still held by a request after it left (a decode waits for room). A page that
// several requests want at once is decoded once: the others wait for that decode. A page too big to
// keep whole (more than half the budget) is decoded once into reduced levels that fit instead, and
// its full-resolution tiles come from decodes that keep only the rows they need (see render.h).
#ifndef MIRL_SERVE_PAGE_CACHE_H
#define MIRL_SERVE_PAGE_CACHE_H

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/plugin_host.h"

namespace mirl::serve {

// What tells one version of a file from another: its device, inode, size and change time.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
  static FileStamp of(const struct stat& st);
  // A strong entity tag: the stamp in hexadecimal, quoted.
  std::string etag() const;
};

// A reduced level: each pixel counts the white pixels of a factor x factor block of the page
// (the blocks at the right and bottom edges are cut at the page's edge).
struct Level {
  int32_t factor = 1;
  int32_t width = 0, height = 0;
  bool wide = false;          // counts of 16 bits (factor above 8), else of 8
  std::vector<uint8_t> data;  // rows of width counts
  size_t bytes() const { return data.size(); }
  const uint8_t* row8(int32_t y) const { return data.data() + static_cast<size_t>(y) * width; }
  const uint16_t* row16(int32_t y) const {
    return reinterpret_cast<const uint16_t*>(data.data()) + static_cast<size_t>(y) * width;
  }
};

struct DecodedPage {
  int32_t width = 0, height = 0;
  size_t rowBytes = 0;        // (width + 7) / 8
  std::vector<uint8_t> bits;  // a page kept whole: rows of rowBytes, 1 for white
  std::vector<Level> levels;  // a page too big for that: its reduced levels, finest first
  bool whole = true;
  // What the decode found: damaged pages keep the rows their bytes determine, the rest white.
  bool damaged = false;
  std::string damage;  // the host's message
  int32_t rowsDecoded = 0;
  const uint8_t* row(int32_t y) const { return bits.data() + static_cast<size_t>(y) * rowBytes; }
  size_t bytes() const;
};

struct CacheFigures {
  uint64_t hits = 0, misses = 0, decodes = 0, evictions = 0;
  size_t bytes = 0, pages = 0;
};

// Decodes running at once, at most one per core: each holds a page's worth of memory outside
// the cache until it is done, and they compete for the same cores.
class DecodeSlots {
 public:
  explicit DecodeSlots(unsigned count) : free_(count) {}
  class Turn {
   public:
    explicit Turn(DecodeSlots& slots) : slots_(slots) { slots_.acquire(); }
    ~Turn() { slots_.release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    DecodeSlots& slots_;
  };

 private:
  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned free_;
};

// Called with what each decode of a page found, for the log.
using DecodeLog =
    std::function<void(const std::string& path, const DecodedPage& page, double milliseconds)>;

class PageCache {
 public:
  PageCache(const FilterModule& module, size_t budgetBytes, DecodeSlots& slots, DecodeLog log = {});

  // The decoded page of the file at path (identified as summary, in the version stamp says).
  // Throws HostError when it cannot be decoded.
  std::shared_ptr<const DecodedPage> get(const std::string& path, const FileStamp& stamp,
                                         const FileSummary& summary);
  size_t budget() const { return budget_; }
  CacheFigures figures() const;

 private:
  struct Slot {
    std::shared_future<std::shared_ptr<const DecodedPage>> page;
    std::list<std::string>::iterator place;
    bool ready = false;
  };
  // Waits until bytes more fit in the budget, evicting pages from the least recently used.
  void reserve(size_t bytes);
  void release(size_t bytes);

  const FilterModule& module_;
  size_t budget_;
  DecodeSlots& slots_;
  DecodeLog log_;
  mutable std::mutex mutex_;
  std::map<std::string, Slot> entries_;
  std::list<std::string> order_;  // most recently used first
  CacheFigures figures_;
  // The bytes of every decoded page alive or being decoded.
  std::mutex memoryMutex_;
  std::condition_variable released_;
  std::atomic<size_t> reserved_{0};
};

// The bytes decodePage gives a page of that size: its packed bits, or its levels.
size_t plannedBytes(const FileSummary& summary, size_t wholeLimit);

// Decodes the file through the host library (as mirl convert does) into a page: kept whole
// when its packed bits take at most wholeLimit bytes, else as reduced levels of at most that
// many bytes in all.
DecodedPage decodePage(const FilterModule& module, const std::string& path,
                       const FileSummary& summary, size_t wholeLimit);

}  // namespace mirl::serve

#endif  // MIRL_SERVE_PAGE_CACHE_H
