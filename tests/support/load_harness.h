// Runs fltLoad of the dlopen-loaded module on a file served by the test host kernel and
// collects what the host receives: every row with its flags and index, and the result.
#ifndef MIRL_TESTS_SUPPORT_LOAD_HARNESS_H
#define MIRL_TESTS_SUPPORT_LOAD_HARNESS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "abi/mirl_abi.h"
#include "tests/support/file_bytes.h"
#include "tests/support/loaded_module.h"
#include "tests/support/test_kernel.h"

namespace mirl::test {

struct DeliveredRow {
  std::vector<uint8_t> bytes;  // bytes per line of them
  int32_t flags;
  int32_t index;
  int32_t count;
};

struct LoadOutcome {
  int32_t result = 0;
  std::vector<DeliveredRow> rows;
  ImageDescription image{};
};

struct LoadParams {
  int32_t width = 16;
  int32_t height = 1;
  int32_t bytesPerLine = -1;  // -1: 4 x floor((width + 31) / 32)
  int32_t targetRows = -1;    // -1: the height
  int32_t paletteSize = 2;
};

struct HarnessTarget {
  TargetBitmap bitmap;  // first, as the module expects
  LoadOutcome* outcome;
};

inline void collectRow(TargetBitmap* target, ImageDescription* image, const uint8_t* row,
                       int32_t flags, int32_t index, int32_t count, uintptr_t userData) {
  auto* t = reinterpret_cast<HarnessTarget*>(target);
  auto* expectedUserData = reinterpret_cast<uintptr_t*>(userData);
  if (*expectedUserData != userData) std::abort();
  DeliveredRow r;
  r.bytes.assign(row, row + image->bytesPerLine);
  r.flags = flags;
  r.index = index;
  r.count = count;
  t->outcome->rows.push_back(std::move(r));
}

inline int32_t defaultBytesPerLine(int32_t width) {
  return 4 * ((width + 31) / 32);
}

// Loads the file of that name (added to the kernel beforehand, or on disk).
inline LoadOutcome loadNamed(const std::string& name, const LoadParams& p) {
  LoadOutcome out;
  out.image.width = p.width;
  out.image.height = p.height;
  out.image.bytesPerLine = p.bytesPerLine != -1 ? p.bytesPerLine : defaultBytesPerLine(p.width);
  out.image.paletteSize = p.paletteSize;
  out.image.orientation = -99;
  HarnessTarget target{{p.targetRows >= 0 ? p.targetRows : p.height}, &out};
  uintptr_t userDataCell = 0;
  userDataCell = reinterpret_cast<uintptr_t>(&userDataCell);
  LoadRequest request{};
  request.fileName = name.c_str();
  request.image = &out.image;
  request.rowCallback = collectRow;
  request.userData = userDataCell;
  request.target = &target.bitmap;
  out.result = module().load(&request);
  return out;
}

inline LoadOutcome loadBytes(TestKernel& kernel, const std::vector<uint8_t>& file,
                             const LoadParams& p) {
  kernel.addFile("load.mirl", file);
  return loadNamed("load.mirl", p);
}

// Pixel x of a delivered row.
inline int pixel(const DeliveredRow& row, int x) {
  return (row.bytes[x / 8] >> (7 - x % 8)) & 1;
}

// The first width pixels of a row as text, leftmost first.
inline std::string rowText(const DeliveredRow& row, int width) {
  std::string s;
  for (int x = 0; x < width; ++x) s += pixel(row, x) ? '1' : '0';
  return s;
}

}  // namespace mirl::test

#endif  // MIRL_TESTS_SUPPORT_LOAD_HARNESS_H
