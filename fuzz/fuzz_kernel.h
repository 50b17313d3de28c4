// A small host kernel for the fuzz targets: serves one file from memory, hands out blocks
// with guard bytes after them, and counts what a load acquires so that the harness can abort
// when anything is still held, freed twice, written past its end or allocated while lines
// are being decoded. Much lighter than the recording test kernel, so that a fuzzer runs fast.
// Single-threaded: one load at a time.
#ifndef MIRL_FUZZ_FUZZ_KERNEL_H
#define MIRL_FUZZ_FUZZ_KERNEL_H

#include <cstddef>
#include <cstdint>

#include "abi/host_kernel.h"
#include "host/kernel_services.h"

namespace mirl::fuzz {

// Aborts with a message naming the broken invariant; a fuzzer reports it as a crash.
[[noreturn]] void fail(const char* what);

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

struct KernelCounts {
  int allocations = 0;  // calls of allocate
  int refused = 0;      // allocations answered with null (injected, or above the cap)
  int liveBlocks = 0;   // blocks allocated and not yet freed
  int opens = 0;        // successful opens
  int closes = 0;       // closes of a handle that was open
  int reads = 0;        // calls of read
  int emptyReads = 0;   // reads that found nothing left of the file
  int palettes = 0;     // calls of create palette
  int64_t largestBlock = 0;
};

// Installs the kernel on construction and the previous table on destruction.
class FuzzKernel {
 public:
  FuzzKernel();
  ~FuzzKernel();
  FuzzKernel(const FuzzKernel&) = delete;
  FuzzKernel& operator=(const FuzzKernel&) = delete;

  // Starts a new load: the file to serve (not copied; it must outlive the load), the
  // faults to inject, and counts back to zero. Aborts if anything of the last load is held.
  void reset(const uint8_t* file, size_t size);
  // Allocation number n (from 1) fails; 0 for none. Blocks above the cap always fail, as
  // a host with little memory would refuse them.
  void failAllocationAt(int n) { failAt_ = n; }
  void setAllocationCap(int64_t bytes) { cap_ = bytes; }
  void failOpen(bool fail) { failOpen_ = fail; }
  // Past the end of the file a read returns what it found and leaves the rest of the buffer
  // as it was, so the module decodes its buffer again. With a limit n, the reads that find
  // nothing left after the first n fill it with pseudo-random bytes instead, as the host
  // library does: the module takes every step that reads bits, so a buffer replayed for ever
  // can keep one line going for ever (VL modes clamped to a0, each one 0 bit), while random
  // bits soon end the stream. -1 (the default): no limit.
  void replayPastEnd(int n) { emptyReadsReplayed_ = n; }
  // From now on an allocation is an invariant break (no memory while lines are decoded).
  void forbidAllocation(bool forbid) { forbidAllocation_ = forbid; }

  const KernelCounts& counts() const { return counts_; }
  // True when block is a live block of exactly size bytes.
  bool isLiveBlock(const void* block, int32_t size) const;
  // Aborts unless every block has been freed and every opened file closed.
  void checkNothingHeld() const;

 private:
  static constexpr int kMaxBlocks = 64;
  struct Block {
    uint8_t* data = nullptr;
    int32_t size = 0;
  };

  static void* allocate(int32_t size);
  static void release(void* block);
  static HostFile open(const char* name, int32_t access, int32_t permission);
  static int32_t read(HostFile file, void* destination, int32_t count);
  static int32_t seek(HostFile file, int32_t offset, int32_t origin);
  static int32_t close(HostFile file);
  static HostPalette createPalette(const HostPaletteEntry* entries, int32_t size);

  static FuzzKernel* current_;
  static const HostKernelServices kServices;

  const HostKernelServices* previous_ = nullptr;
  const uint8_t* file_ = nullptr;
  size_t fileSize_ = 0;
  size_t position_ = 0;
  uint64_t pastEnd_ = 0;  // state of the pseudo-random bytes past the end
  bool fileOpen_ = false;
  HostFile handle_ = 7;
  Block blocks_[kMaxBlocks];
  int failAt_ = 0;
  int64_t cap_ = int64_t{1} << 20;
  bool failOpen_ = false;
  int emptyReadsReplayed_ = -1;
  bool forbidAllocation_ = false;
  KernelCounts counts_;
};

}  // namespace mirl::fuzz

#endif  // MIRL_FUZZ_FUZZ_KERNEL_H
