/*
 * Decodes page images into packed bits or reduced levels and shares them between threads under a
 * byte budget. PageCache::get enters an unfinished entry before it decodes, so later requests for
 * the same key wait on its future; it then reserves the planned bytes, takes a decode slot and
 * runs decodePage. The charge belongs to the page and not to the entry: the page's deleter gives
 * it back through release. mutex_ guards the entries, their order and the figures, memoryMutex_
 * guards changes to reserved_, and where both are held mutex_ is taken first.
 */
#include "serve/page_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "convert/scaling.h"
#include "convert/writer_support.h"
#include "host/damage_analysis.h"

namespace mirl::serve {
namespace {

using tool::BoxScaler;
using tool::ColourMap;

// The levels a page of width x height gets when its finest level is reduced by `factor`:
// every power of two from there on, down to a level that fits in one 512-pixel tile.
std::vector<Level> levelShapes(int32_t width, int32_t height, int32_t factor) {
  std::vector<Level> levels;
  for (int64_t f = factor;; f *= 2) {
    Level level;
    level.factor = static_cast<int32_t>(f);
    // Rounded up, so a block cut at the page's edge has its own count: 1001 pixels at factor 2
    // give 501.
    level.width = static_cast<int32_t>((width + f - 1) / f);
    level.height = static_cast<int32_t>((height + f - 1) / f);
    // A full block at factor 8 counts to 64 and fits a byte; at factor 16 it counts to 256 and
    // does not.
    level.wide = f * f > 255;
    levels.push_back(level);
    if ((level.width <= 512 && level.height <= 512) || f >= (int64_t{1} << 16)) break;
  }
  return levels;
}

size_t shapeBytes(const std::vector<Level>& levels) {
  size_t total = 0;
  for (const Level& l : levels) total += size_t(l.width) * size_t(l.height) * (l.wide ? 2 : 1);
  return total;
}

// 0 when a page of width x height is kept whole, else the reduction of its finest level.
int32_t levelFactor(int32_t width, int32_t height, size_t wholeLimit) {
  const size_t packed = static_cast<size_t>((int64_t{width} + 7) / 8) * size_t(height);
  if (packed <= wholeLimit) return 0;
  // Starts at 2, since counts at factor 1 would take a byte a pixel, more than the packed bits. A
  // 20000 x 30000 page packs into 75,000,000 bytes; with a limit of 60,000,000, factor 2 needs
  // 150,000,000 for its first level alone, while factor 4 needs 53,028,594 for all its levels and
  // is taken.
  int32_t factor = 2;
  while (shapeBytes(levelShapes(width, height, factor)) > wholeLimit && factor < (1 << 16)) {
    factor *= 2;
  }
  return factor;
}

void putCount(Level& level, size_t at, uint64_t count) {
  if (level.wide) {
    const auto v = static_cast<uint16_t>(count);
    std::memcpy(level.data.data() + 2 * at, &v, 2);
  } else {
    level.data[at] = static_cast<uint8_t>(count);
  }
}

uint64_t getCount(const Level& level, size_t at) {
  if (!level.wide) return level.data[at];
  uint16_t v;
  std::memcpy(&v, level.data.data() + 2 * at, 2);
  return v;
}

// Level n + 1 from level n: sums of 2 x 2 blocks.
void reduce(const Level& from, Level& to) {
  to.data.assign(size_t(to.width) * size_t(to.height) * (to.wide ? 2 : 1), 0);
  for (int32_t y = 0; y < to.height; ++y) {
    for (int32_t x = 0; x < to.width; ++x) {
      uint64_t sum = 0;
      for (int32_t dy = 0; dy < 2; ++dy) {
        for (int32_t dx = 0; dx < 2; ++dx) {
          const int32_t sx = 2 * x + dx, sy = 2 * y + dy;
          // With an odd side the last block reaches past the finer level: 501 columns give 251,
          // and the last of those has only one column to add.
          if (sx < from.width && sy < from.height) {
            sum += getCount(from, size_t(sy) * size_t(from.width) + size_t(sx));
          }
        }
      }
      putCount(to, size_t(y) * size_t(to.width) + size_t(x), sum);
    }
  }
}

// Keeps every row, mapped to 1 for white.
class WholeSink : public RowSink {
 public:
  explicit WholeSink(DecodedPage& page) : page_(page) {}
  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, false);
    page_.bits.assign(page_.rowBytes * size_t(page_.height), 0);
  }
  void row(const uint8_t* pixels, int32_t index) override {
    std::memcpy(page_.bits.data() + size_t(index) * page_.rowBytes, colours_.map(pixels),
                page_.rowBytes);
  }
  void end() override {}

 private:
  DecodedPage& page_;
  ColourMap colours_;
};

// Gathers the finest level from the rows as they come.
class LevelSink : public RowSink {
 public:
  // The scaler's callback holds this and writes through level_, so neither the sink nor the level
  // may move while rows are coming in.
  explicit LevelSink(Level& level, int32_t width, int32_t height)
      : level_(level),
        scaler_(tool::blockSpans(width, level.factor), tool::blockSpans(height, level.factor),
                [this](int32_t outRow, const uint64_t* ones) {
                  for (int32_t x = 0; x < level_.width; ++x) {
                    putCount(level_, size_t(outRow) * size_t(level_.width) + size_t(x), ones[x]);
                  }
                }) {}
  void begin(const RowFormat& format) override {
    colours_ = ColourMap(format, false);
    level_.data.assign(size_t(level_.width) * size_t(level_.height) * (level_.wide ? 2 : 1), 0);
  }
  void row(const uint8_t* pixels, int32_t index) override {
    scaler_.addBits(colours_.map(pixels), index);
  }
  void end() override {}

 private:
  Level& level_;
  BoxScaler scaler_;
  ColourMap colours_;
};

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  // Widened to 64 bits before multiplying; 1.5 seconds become 1500000000.
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

std::string FileStamp::etag() const {
  char text[80];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(inode),
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(mtimeNs));
  return text;
}

size_t DecodedPage::bytes() const {
  size_t total = bits.size() + sizeof(DecodedPage);
  for (const Level& l : levels) total += l.bytes();
  return total;
}

DecodedPage decodePage(const FilterModule& module, const std::string& path,
                       const FileSummary& summary, size_t wholeLimit) {
  DecodedPage page;
  page.width = summary.info.width;
  page.height = summary.info.height;
  page.rowBytes = static_cast<size_t>((int64_t{page.width} + 7) / 8);
  if (page.width <= 0 || page.height <= 0) throw HostError(path + ": the image is empty");
  LoadReport report;
  const int32_t factor = levelFactor(page.width, page.height, wholeLimit);
  if (factor == 0) {
    WholeSink sink(page);
    report = decodeFile(module, path, summary, sink);
  } else {
    page.whole = false;
    page.levels = levelShapes(page.width, page.height, factor);
    LevelSink sink(page.levels.front(), page.width, page.height);
    report = decodeFile(module, path, summary, sink);
    // Each level is summed from the one before it, so the finest must be filled first and the
    // order must run from fine to coarse.
    for (size_t i = 1; i < page.levels.size(); ++i) reduce(page.levels[i - 1], page.levels[i]);
  }
  // Only a failed decode throws. Any other status short of complete still yields a page, marked
  // damaged.
  if (report.status == LoadStatus::Failed) throw HostError(path + ": " + report.message);
  page.damaged = report.status != LoadStatus::Complete;
  page.damage = report.message;
  page.rowsDecoded = report.rowsDecoded;
  return page;
}

// Must make the same choice as decodePage, because the cache charges this figure before the page
// exists. An empty image costs 0 here and is refused by decodePage.
size_t plannedBytes(const FileSummary& summary, size_t wholeLimit) {
  const int32_t width = summary.info.width, height = summary.info.height;
  if (width <= 0 || height <= 0) return 0;
  const int32_t factor = levelFactor(width, height, wholeLimit);
  if (factor == 0) return static_cast<size_t>((int64_t{width} + 7) / 8) * size_t(height);
  return shapeBytes(levelShapes(width, height, factor));
}

PageCache::PageCache(const FilterModule& module, size_t budgetBytes, DecodeSlots& slots,
                     DecodeLog log)
    : module_(module), budget_(budgetBytes), slots_(slots), log_(std::move(log)) {}

CacheFigures PageCache::figures() const {
  std::lock_guard lock(mutex_);
  CacheFigures f = figures_;
  // Includes evicted pages that requests still hold, so bytes can be above what the counted
  // entries take.
  f.bytes = reserved_.load();
  f.pages = entries_.size();
  return f;
}

void PageCache::reserve(size_t bytes) {
  for (;;) {
    // Pages evicted here free their memory at once, or when the last request using one ends.
    std::vector<std::shared_future<std::shared_ptr<const DecodedPage>>> dropped;
    {
      std::lock_guard lock(mutex_);
      while (reserved_.load() + bytes > budget_) {
        auto it = order_.end();
        bool found = false;
        while (it != order_.begin()) {
          --it;
          auto slot = entries_.find(*it);
          // Entries still being decoded are passed over. The caller's own entry is one of them,
          // and waiting on its future here would never end.
          if (slot == entries_.end() || !slot->second.ready) continue;
          dropped.push_back(std::move(slot->second.page));
          entries_.erase(slot);
          order_.erase(it);
          ++figures_.evictions;
          found = true;
          break;
        }
        if (!found) break;
        // Only an unused page gives its memory back now: stop once that is enough.
        if (dropped.back().get().use_count() == 1) {
          dropped.back() = {};
          continue;
        }
      }
    }
    // Must come before memoryMutex_ is locked: dropping the last hold on a page calls release,
    // which locks that mutex itself.
    dropped.clear();
    // Another decode may have taken the room since the eviction pass, so it is checked again, and
    // checking and adding happen under one lock.
    std::unique_lock memory(memoryMutex_);
    // Alone, a page may take the whole budget (it is at most half of it).
    if (reserved_.load() + bytes <= budget_ || reserved_.load() == 0) {
      reserved_ += bytes;
      return;
    }
    // The wait is timed because an entry that becomes ready, and so can be evicted, does not
    // signal released_; the next round looks for it.
    released_.wait_for(memory, std::chrono::milliseconds(50));
  }
}

// Runs on whichever thread drops the last hold on a page, at times inside reserve with mutex_
// held, so it must not lock mutex_.
void PageCache::release(size_t bytes) {
  {
    std::lock_guard memory(memoryMutex_);
    reserved_ -= bytes;
  }
  released_.notify_all();
}

std::shared_ptr<const DecodedPage> PageCache::get(const std::string& path, const FileStamp& stamp,
                                                  const FileSummary& summary) {
  // A changed size or time gives a new key, so the old version is no longer found and drifts
  // towards eviction.
  const std::string key = stamp.etag() + path;
  std::unique_lock lock(mutex_);
  if (auto found = entries_.find(key); found != entries_.end()) {
    order_.splice(order_.begin(), order_, found->second.place);
    ++figures_.hits;
    // The future is copied because the entry may be evicted once the lock is gone. Its get() waits
    // for the decode and rethrows its exception.
    auto waiting = found->second.page;
    lock.unlock();
    return waiting.get();
  }
  ++figures_.misses;
  std::promise<std::shared_ptr<const DecodedPage>> promise;
  order_.push_front(key);
  entries_[key] = Slot{promise.get_future().share(), order_.begin(), false};
  lock.unlock();

  // Every decoded page, in the cache or still held by requests after it left, counts
  // against the budget from before its decode until its memory is freed.
  const size_t charge = plannedBytes(summary, budget_ / 2);
  std::shared_ptr<const DecodedPage> page;
  try {
    // Room first, then a core: a decode never waits for memory while it holds a core that
    // the requests holding that memory may be waiting for.
    reserve(charge);
    try {
      DecodeSlots::Turn turn(slots_);
      const auto start = std::chrono::steady_clock::now();
      // The deleter uses this, so the cache must outlive every page it hands out.
      page = std::shared_ptr<const DecodedPage>(
          new DecodedPage(decodePage(module_, path, summary, budget_ / 2)),
          [this, charge](const DecodedPage* p) {
            delete p;
            release(charge);
          });
      if (log_) {
        log_(path, *page,
             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count());
      }
    } catch (...) {
      release(charge);
      throw;
    }
  } catch (...) {
    // Requests already waiting get the same exception; removing the entry lets a later one try the
    // decode again.
    promise.set_exception(std::current_exception());
    lock.lock();
    if (auto slot = entries_.find(key); slot != entries_.end()) {
      order_.erase(slot->second.place);
      entries_.erase(slot);
    }
    throw;
  }
  promise.set_value(page);
  lock.lock();
  ++figures_.decodes;
  // From here on reserve may evict the entry.
  if (auto slot = entries_.find(key); slot != entries_.end()) slot->second.ready = true;
  return page;
}

}  // namespace mirl::serve
