// One fltLoad of the dlopen-loaded module under a recording TestKernel, with everything the
// host sees: the result, every row with the buffer it came in, its flags, index and count,
// and where it fell among the kernel calls. runLoad gives each load a kernel of its own and
// checks that the load left no block and no file behind; trace() renders the kernel calls
// and rows as one line each, naming blocks by the order of their allocation.
#ifndef MIRL_TESTS_FILTER_LOAD_FIXTURE_H
#define MIRL_TESTS_FILTER_LOAD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "abi/mirl_abi.h"
#include "tests/support/file_bytes.h"
#include "tests/support/load_harness.h"
#include "tests/support/loaded_module.h"
#include "tests/support/stream_bits.h"
#include "tests/support/test_kernel.h"

namespace mirl::test {

// Sizes of the model blocks: leafIndex (A int32), nodeCount, then 2A - 1 nodes of four
// 32-bit fields, for A = 66 (small model) and A = 190 (pair model).
inline constexpr int64_t modelBlockSize(int64_t symbols) {
  return 4 * symbols + 4 + 16 * (2 * symbols - 1);
}
inline constexpr int64_t kSmallModelBlock = modelBlockSize(66);
inline constexpr int64_t kPairModelBlock = modelBlockSize(190);
inline constexpr int kStateBlocks = 25;  // the input buffer and the 24 models

struct Row {
  std::vector<uint8_t> bytes;  // bytes per line of them
  const uint8_t* buffer = nullptr;
  int32_t flags = 0;
  int32_t index = 0;
  int32_t count = 0;
  size_t callsBefore = 0;     // kernel calls made before this delivery
  uint64_t consumedBits = 0;  // in a counted load: the count the module wrote before it
};

struct LoadRecord {
  int32_t result = 0;
  std::vector<Row> rows;
  ImageDescription image{};
  std::vector<KernelCall> calls;
  bool argumentsPassedBack = true;  // target, image and user data came back unchanged
  int allocations = 0;
};

struct Faults {
  int failAllocationAt = 0;
  bool failOpen = false;
  std::vector<std::pair<int, int32_t>> readCaps;  // read number, most bytes it returns
};

inline Faults allocationFails(int n) {
  Faults f;
  f.failAllocationAt = n;
  return f;
}

struct FixtureTarget {
  TargetBitmap bitmap;  // first, as the module expects
  LoadRecord* record;
  ImageDescription* image;
  uintptr_t userData;
  const TestKernel* kernel;                // null: do not note the position among the kernel calls
  const LoadProgress* progress = nullptr;  // a counted load's record
};

inline void recordRow(TargetBitmap* target, ImageDescription* image, const uint8_t* row,
                      int32_t flags, int32_t index, int32_t count, uintptr_t userData) {
  auto* t = reinterpret_cast<FixtureTarget*>(target);
  if (image != t->image || userData != t->userData) t->record->argumentsPassedBack = false;
  Row r;
  r.bytes.assign(row, row + image->bytesPerLine);
  r.buffer = row;
  r.flags = flags;
  r.index = index;
  r.count = count;
  if (t->kernel != nullptr) r.callsBefore = t->kernel->calls().size();
  if (t->progress != nullptr) r.consumedBits = t->progress->consumedBits;
  t->record->rows.push_back(std::move(r));
}

// The module's counted load, asked for as a host asks for it.
inline FltLoadCountedFunction countedLoad() {
  using DllMainFunction = int32_t (*)(void*, uint32_t, void*);
  auto dllMain = reinterpret_cast<DllMainFunction>(module().symbol("DllMain"));
  ExtensionQuery query{MIRL_QUERY_TAG, MIRL_EXTENSION_VERSION, sizeof(ExtensionQuery), 0, nullptr};
  dllMain(nullptr, MIRL_QUERY_REASON, &query);
  return query.answer >= MIRL_EXTENSION_VERSION ? query.loadCounted : nullptr;
}

// Loads the named file through a kernel that is already installed (shared by several loads);
// with a progress record, through the counted load.
inline LoadRecord loadFile(const TestKernel* kernel, const std::string& name, const LoadParams& p,
                           LoadProgress* progress = nullptr) {
  LoadRecord out;
  out.image.width = p.width;
  out.image.height = p.height;
  // Only -1 stands for the default, so that other negative values reach the module.
  out.image.bytesPerLine = p.bytesPerLine != -1 ? p.bytesPerLine : defaultBytesPerLine(p.width);
  out.image.paletteSize = p.paletteSize;
  out.image.palette = 0x5A5A;
  out.image.orientation = -99;
  FixtureTarget target{
      {p.targetRows >= 0 ? p.targetRows : p.height}, &out, &out.image, 0, kernel, progress};
  target.userData = reinterpret_cast<uintptr_t>(&target) ^ 0x5A;
  LoadRequest request{};
  request.fileName = name.c_str();
  request.image = &out.image;
  request.rowCallback = recordRow;
  request.userData = target.userData;
  request.target = &target.bitmap;
  out.result = progress != nullptr ? countedLoad()(&request, progress) : module().load(&request);
  return out;
}

// One load of `file` with a kernel of its own; fails the test if the load left a block or a
// file outstanding or freed a block it did not own.
inline LoadRecord runLoad(const std::vector<uint8_t>& file, const LoadParams& p,
                          const Faults& faults = {}, LoadProgress* progress = nullptr) {
  TestKernel kernel;
  kernel.addFile("load.mirl", file);
  if (faults.failAllocationAt > 0) kernel.failAllocationAt(faults.failAllocationAt);
  kernel.failOpen(faults.failOpen);
  for (auto [n, bytes] : faults.readCaps) kernel.capRead(n, bytes);
  LoadRecord out = loadFile(&kernel, "load.mirl", p, progress);
  out.calls = kernel.calls();
  out.allocations = kernel.allocationCount();
  EXPECT_EQ(kernel.outstandingBlocks(), 0) << kernel.log();
  EXPECT_EQ(kernel.outstandingFiles(), 0) << kernel.log();
  EXPECT_EQ(kernel.badFrees(), 0) << kernel.log();
  return out;
}

inline LoadRecord runLoad(const HeaderFields& header, std::string_view bits, const LoadParams& p,
                          const Faults& faults = {}) {
  return runLoad(fileBytes(header, streamBytes(bits)), p, faults);
}

// The kernel calls of a load, one line each, with the rows inserted where they were
// delivered. Blocks are #1, #2, ... in the order of allocation; reads of 4, 18 and 2 bytes
// are header reads, any other read a refill with its file position.
inline std::vector<std::string> trace(const LoadRecord& r) {
  std::vector<std::string> out;
  std::map<const void*, int> blockNumber;
  int allocations = 0;
  size_t nextRow = 0;
  auto emitRows = [&](size_t callsSoFar) {
    while (nextRow < r.rows.size() && r.rows[nextRow].callsBefore == callsSoFar) {
      out.push_back("row " + std::to_string(r.rows[nextRow].index) + " flags " +
                    std::to_string(r.rows[nextRow].flags));
      ++nextRow;
    }
  };
  for (size_t i = 0; i < r.calls.size(); ++i) {
    emitRows(i);
    const KernelCall& c = r.calls[i];
    switch (c.kind) {
      case CallKind::Allocate:
        ++allocations;
        if (c.pointer != nullptr) blockNumber[c.pointer] = allocations;
        out.push_back("allocate " + std::to_string(c.arg1) +
                      (c.pointer != nullptr ? " #" + std::to_string(allocations) : " failed"));
        break;
      case CallKind::Free:
        out.push_back("free #" + std::to_string(blockNumber.count(c.pointer) != 0
                                                    ? blockNumber[c.pointer]
                                                    : 0));
        break;
      case CallKind::Open:
        out.push_back("open " + c.name + " " + std::to_string(c.arg1) + " " +
                      std::to_string(c.arg2) + (c.result < 0 ? " failed" : ""));
        break;
      case CallKind::Read:
        if (c.arg2 == 4 || c.arg2 == 18 || c.arg2 == 2) {
          out.push_back("read " + std::to_string(c.arg2));
        } else {
          out.push_back("refill " + std::to_string(c.arg2) + " at " + std::to_string(c.arg3));
        }
        break;
      case CallKind::Seek:
        out.push_back("seek");
        break;
      case CallKind::Close:
        out.push_back("close");
        break;
      case CallKind::CreatePalette:
        out.push_back("create palette " + std::to_string(c.arg2));
        break;
    }
  }
  emitRows(r.calls.size());
  return out;
}

// The first `width` pixels of each delivered row as text.
inline std::vector<std::string> rowTexts(const LoadRecord& r, int width) {
  std::vector<std::string> out;
  for (const Row& row : r.rows) {
    std::string s;
    for (int x = 0; x < width; ++x) s += (row.bytes[x / 8] >> (7 - x % 8)) & 1 ? '1' : '0';
    out.push_back(s);
  }
  return out;
}

inline std::vector<int32_t> rowFlags(const LoadRecord& r) {
  std::vector<int32_t> out;
  for (const Row& row : r.rows) out.push_back(row.flags);
  return out;
}

inline int refillCount(const LoadRecord& r) {
  int n = 0;
  for (const KernelCall& c : r.calls) {
    if (c.kind == CallKind::Read && c.arg2 != 4 && c.arg2 != 18 && c.arg2 != 2) ++n;
  }
  return n;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_FILTER_LOAD_FIXTURE_H
