// The host side of one benchmark load: a bitmap that receives every row the module delivers,
// copied in by the RowCallback as a host does.
#ifndef MIRL_BENCH_HOST_BITMAP_H
#define MIRL_BENCH_HOST_BITMAP_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "abi/mirl_abi.h"

namespace mirl::bench {

struct HostBitmap {
  TargetBitmap target;  // first, as the module expects
  int32_t stride = 0;
  std::vector<uint8_t> pixels;
};

inline void copyRow(TargetBitmap* target, ImageDescription* /*image*/, const uint8_t* row,
                    int32_t /*flags*/, int32_t index, int32_t /*count*/, uintptr_t /*userData*/) {
  auto* bitmap = reinterpret_cast<HostBitmap*>(target);
  std::memcpy(bitmap->pixels.data() + static_cast<size_t>(index) * bitmap->stride, row,
              static_cast<size_t>(bitmap->stride));
}

}  // namespace mirl::bench

#endif  // MIRL_BENCH_HOST_BITMAP_H
