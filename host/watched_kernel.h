// The kernel services the host installs for the module: the POSIX kernel with the reads of
// each load's file watched.
//
// The module's refill reads are never checked by the module itself: past the end of the file
// it goes on decoding the bytes left in its buffer. To tell a truncated file from a complete
// one, the host serves the POSIX kernel through a table of its own that notes, for the load
// running on the calling thread, the first read of that load's file that came back short
// (the file's data ends inside that block) and the first that returned nothing. The table is
// process-wide but the state is per thread, and every call of a load comes from the thread
// that called fltLoad, so parallel loads on different threads do not mix.
#ifndef MIRL_HOST_WATCHED_KERNEL_H
#define MIRL_HOST_WATCHED_KERNEL_H

#include <cstdint>

#include "abi/host_kernel.h"

namespace mirl {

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

// Installs the watched services once for the process (before the first module is loaded).
void installWatchedServices();

// Sets the calling thread's watch for the duration of a load.
class WatchScope {
 public:
  explicit WatchScope(LoadWatch& watch);
  ~WatchScope();
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  LoadWatch* previous_;
};

}  // namespace mirl

#endif  // MIRL_HOST_WATCHED_KERNEL_H
