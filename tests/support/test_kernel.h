// The test host kernel: installed in place of the POSIX one for the lifetime of a
// TestKernel, it serves files from memory, records every call in order with its arguments
// and result, injects faults (the nth allocation fails, open fails, a read returns fewer
// bytes) and counts the blocks and files still outstanding.
#ifndef MIRL_TESTS_SUPPORT_TEST_KERNEL_H
#define MIRL_TESTS_SUPPORT_TEST_KERNEL_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "abi/host_kernel.h"
#include "host/kernel_services.h"

namespace mirl::test {

enum class CallKind { Allocate, Free, Open, Read, Seek, Close, CreatePalette };

const char* callKindName(CallKind kind);

struct KernelCall {
  CallKind kind;
  int64_t arg1 = 0;  // allocate: size; read/seek/close: handle; open: access
  int64_t arg2 = 0;  // read: count; seek: offset; open: permission; palette: size
  int64_t arg3 = 0;  // seek: origin; read: file position before the read
  int64_t result = 0;
  const void* pointer = nullptr;  // allocate: the block; free: the block; read: destination
  std::string name;               // open: the file name
  std::vector<uint8_t> palette;   // create palette: the 8 entry bytes
};

class TestKernel {
 public:
  TestKernel();
  ~TestKernel();
  TestKernel(const TestKernel&) = delete;
  TestKernel& operator=(const TestKernel&) = delete;

  // Files served by open, by name. A name not added here is read from disk at open.
  void addFile(const std::string& name, std::vector<uint8_t> bytes);

  // Faults. Allocation and read numbers count from 1 over the kernel's lifetime (or since
  // the last reset()).
  void failAllocationAt(int n) { failAllocation_ = n; }
  void failOpen(bool fail) { failOpen_ = fail; }
  void capRead(int n, int32_t maxBytes) { readCaps_[n] = maxBytes; }
  // Past the end of a file a read leaves the destination as it was, so the module decodes
  // its buffer again; from the nth read that finds nothing left (counting from 1) it fills
  // the destination with `byte` instead, as a host that gives bytes of its own past the end.
  void fillPastEnd(int fromEmptyRead, uint8_t byte) {
    fillFrom_ = fromEmptyRead;
    fillByte_ = byte;
  }

  // Opens a file as the host would for fltInfo (recorded like any call).
  HostFile hostOpen(const std::string& name);

  void clearCalls();
  std::vector<KernelCall> calls() const;
  std::vector<KernelCall> callsOf(CallKind kind) const;
  int allocationCount() const { return allocations_; }
  int outstandingBlocks() const;
  int outstandingFiles() const;
  int badFrees() const { return badFrees_; }
  // One line per call, for failure messages.
  std::string log() const;

 private:
  struct OpenFile {
    std::vector<uint8_t> bytes;
    size_t position = 0;
  };

  static void* allocate(int32_t size);
  static void release(void* block);
  static HostFile open(const char* name, int32_t access, int32_t permission);
  static int32_t read(HostFile file, void* destination, int32_t count);
  static int32_t seek(HostFile file, int32_t offset, int32_t origin);
  static int32_t close(HostFile file);
  static HostPalette createPalette(const HostPaletteEntry* entries, int32_t size);

  static TestKernel* current_;
  static const HostKernelServices kServices;

  const HostKernelServices* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<KernelCall> calls_;
  std::map<std::string, std::vector<uint8_t>> files_;
  std::map<HostFile, OpenFile> open_;
  std::map<const void*, int32_t> blocks_;
  std::map<int, int32_t> readCaps_;
  HostFile nextHandle_ = 3;
  int allocations_ = 0;
  int reads_ = 0;
  int emptyReads_ = 0;
  int fillFrom_ = 0;  // 0: never fill
  uint8_t fillByte_ = 0;
  int failAllocation_ = 0;
  bool failOpen_ = false;
  int badFrees_ = 0;
};

}  // namespace mirl::test

#endif  // MIRL_TESTS_SUPPORT_TEST_KERNEL_H
