/*
 * Serves one in-memory file and a fixed set of guarded blocks through a table of static functions,
 * and aborts when a caller breaks the rules. The table's functions carry no context, so each finds
 * its kernel through the one static pointer that the constructor sets. reset starts a load, the
 * callbacks then update the counts and the slot table, and checkNothingHeld compares them at the
 * end. Injected faults are refused with null or -1, while misuse ends in fail.
 */
#include "fuzz/fuzz_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mirl::fuzz {

namespace {

// Bytes after every block that must still hold kGuard when it is freed.
constexpr int32_t kGuardBytes = 16;
constexpr uint8_t kGuard = 0xE7;
// New blocks are filled with this, so that reliance on their contents shows.
constexpr uint8_t kFresh = 0xA5;

}  // namespace

void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

FuzzKernel* FuzzKernel::current_ = nullptr;

const HostKernelServices FuzzKernel::kServices = {
    &FuzzKernel::allocate, &FuzzKernel::release, &FuzzKernel::open,         &FuzzKernel::read,
    &FuzzKernel::seek,     &FuzzKernel::close,   &FuzzKernel::createPalette};

FuzzKernel::FuzzKernel() {
  // Set before the table is installed, since its functions dereference this pointer.
  current_ = this;
  previous_ = hkInstallServices(&kServices);
}

FuzzKernel::~FuzzKernel() {
  // Slots already released hold null, which std::free ignores.
  for (Block& b : blocks_) std::free(b.data);
  hkInstallServices(previous_);
  current_ = nullptr;
}

void FuzzKernel::reset(const uint8_t* file, size_t size) {
  // Must run before the counts are cleared, or a leak of the last load would go unseen. The
  // allocation cap and the replay limit survive a reset; the injected faults do not, so set them
  // after it.
  checkNothingHeld();
  file_ = file;
  fileSize_ = size;
  position_ = 0;
  pastEnd_ = 0;
  fileOpen_ = false;
  failAt_ = 0;
  failOpen_ = false;
  forbidAllocation_ = false;
  counts_ = KernelCounts{};
}

bool FuzzKernel::isLiveBlock(const void* block, int32_t size) const {
  for (const Block& b : blocks_) {
    if (b.data != nullptr && b.data == block) return b.size == size;
  }
  return false;
}

void FuzzKernel::checkNothingHeld() const {
  check(counts_.liveBlocks == 0, "a block is still held after the load");
  check(!fileOpen_, "the file is still open after the load");
  check(counts_.opens == counts_.closes, "opens and closes do not pair up");
}

void* FuzzKernel::allocate(int32_t size) {
  FuzzKernel& k = *current_;
  check(!k.forbidAllocation_, "memory allocated while lines are decoded");
  ++k.counts_.allocations;
  check(size >= 0, "allocation of a negative size");
  // The count has already gone up, so it is at least 1 here and a failAt_ of 0 matches no
  // allocation. A block of exactly the cap is still granted.
  if (k.counts_.allocations == k.failAt_ || size > k.cap_) {
    ++k.counts_.refused;
    return nullptr;
  }
  Block* slot = nullptr;
  for (Block& b : k.blocks_) {
    if (b.data == nullptr) {
      slot = &b;
      break;
    }
  }
  check(slot != nullptr, "more blocks held at once than a load ever needs");
  // The guard bytes also make a block of size 0 a real, distinct allocation.
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + kGuardBytes));
  if (data == nullptr) return nullptr;
  std::memset(data, kFresh, static_cast<size_t>(size));
  std::memset(data + size, kGuard, kGuardBytes);
  *slot = {data, size};
  ++k.counts_.liveBlocks;
  if (size > k.counts_.largestBlock) k.counts_.largestBlock = size;
  return data;
}

void FuzzKernel::release(void* block) {
  FuzzKernel& k = *current_;
  for (Block& b : k.blocks_) {
    if (b.data != nullptr && b.data == block) {
      for (int32_t i = 0; i < kGuardBytes; ++i) {
        check(b.data[b.size + i] == kGuard, "a write past the end of a block");
      }
      std::free(b.data);
      // Emptying the slot makes it reusable, and makes a second release of the same pointer reach
      // fail below.
      b = Block{};
      --k.counts_.liveBlocks;
      return;
    }
  }
  fail("free of a block that is not held");
}

HostFile FuzzKernel::open(const char* name, int32_t access, int32_t permission) {
  FuzzKernel& k = *current_;
  check(name != nullptr, "open without a file name");
  check(access == HK_ACCESS_READ_BINARY && permission == HK_PERMISSION_READ,
        "open with other access than read-only binary");
  check(!k.fileOpen_, "a second open during one load");
  // Refused before opens is counted, so the load owes no close.
  if (k.failOpen_) return -1;
  k.fileOpen_ = true;
  k.position_ = 0;
  ++k.counts_.opens;
  return k.handle_;
}

int32_t FuzzKernel::read(HostFile file, void* destination, int32_t count) {
  FuzzKernel& k = *current_;
  ++k.counts_.reads;
  check(k.fileOpen_ && file == k.handle_, "read of a file that is not open");
  check(count > 0 && destination != nullptr, "read of nothing or into nowhere");
  // Cannot wrap: read advances by at most what is left, and seek clamps to the file size.
  size_t left = k.fileSize_ - k.position_;
  size_t n = left < static_cast<size_t>(count) ? left : static_cast<size_t>(count);
  if (n > 0) std::memcpy(destination, k.file_ + k.position_, n);
  k.position_ += n;
  if (left == 0) ++k.counts_.emptyReads;
  // With a limit of 2, a 24-byte file read 16 bytes at a time gives 16, 8, 0, 0 with the buffer
  // untouched by the empty reads; the third empty read fills all 16 bytes, yet still returns 0.
  // The generator restarts at reset, so a load repeats exactly.
  if (left == 0 && k.emptyReadsReplayed_ >= 0 && k.counts_.emptyReads > k.emptyReadsReplayed_) {
    auto* bytes = static_cast<uint8_t*>(destination);
    for (int32_t i = 0; i < count; ++i) {
      // splitmix64, one byte of each value.
      uint64_t z = (k.pastEnd_ += 0x9E3779B97F4A7C15ULL);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      bytes[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
  }
  return static_cast<int32_t>(n);
}

int32_t FuzzKernel::seek(HostFile file, int32_t offset, int32_t origin) {
  FuzzKernel& k = *current_;
  check(file == k.handle_, "seek of an unknown file");
  if (origin != HK_SEEK_SET || offset < 0) return -1;
  // An offset past the end lands on the end: 100 in a 24-byte file gives 24.
  k.position_ =
      static_cast<size_t>(offset) < k.fileSize_ ? static_cast<size_t>(offset) : k.fileSize_;
  return static_cast<int32_t>(k.position_);
}

int32_t FuzzKernel::close(HostFile file) {
  FuzzKernel& k = *current_;
  check(k.fileOpen_ && file == k.handle_, "close of a file that is not open");
  k.fileOpen_ = false;
  ++k.counts_.closes;
  return 0;
}

HostPalette FuzzKernel::createPalette(const HostPaletteEntry* entries, int32_t /*size*/) {
  FuzzKernel& k = *current_;
  check(entries != nullptr, "palette without entries");
  check(entries[0].zero == 0 && entries[1].zero == 0, "palette entry with a non-zero fourth byte");
  ++k.counts_.palettes;
  return 0x5A5A;
}

}  // namespace mirl::fuzz
