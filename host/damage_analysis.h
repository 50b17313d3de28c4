// Which rows of a file its own bytes determine, and the one decode that every face of the host
// library (the mirl command, the C face used by the viewer loader, the Python binding) goes
// through, so that a cut file is never passed off as complete.
//
// A module that counts the coded bits it consumes (ours does, see the ABI header) says so with
// every row: a row delivered at count p depends on the file's first 24 + ceil(p / 8) bytes
// alone. So one decode tells exactly: the rows delivered within the file's bytes are its own,
// and go to the sink as they come; the file is whole when the decode ends (its last row, or a
// terminator) within them too. Nothing is held and nothing is decoded twice.
//
// For a module without the count the host samples continuations. Such a module never
// examines the count a refill read returns: past the end of the file it decodes whatever its
// input buffer holds. So every byte a read does not take from the file (the rest of the read
// that comes back short, and every later read whole) is the host's to choose, and a row that
// depends on such a byte can come out as anything. What is certain: the rows delivered before
// the read that came back short were decoded from the file's bytes alone. The host places that
// read: it chooses the bytes per line the module is given (anything from ceil(width / 8) up
// decodes the same rows), hence the block size (five lines) and where the block boundaries
// fall, and it puts one within four bytes before the file's end. The rows decoded after it come
// from those last bytes and from the continuation; a row is kept only when it comes out the
// same under every one of a set of continuations the host feeds the module, and the file is
// complete only when its whole decode, end included, does. Agreement is not proof: a cut a few
// bytes short can decode into the same rows under every continuation and still differ from
// the whole file.
#ifndef MIRL_HOST_DAMAGE_ANALYSIS_H
#define MIRL_HOST_DAMAGE_ANALYSIS_H

#include <atomic>
#include <cstdint>
#include <string>

#include "host/plugin_host.h"

namespace mirl {

struct DecodeSettings {
  // Use the module's count of coded bits when it offers one. Off only to run the sampling
  // analysis on a module that has it.
  bool countedBits = true;
};

// Decodes the file and streams every row to the sink: the rows its bytes determine, then rows
// of pixel value 1. report.rowsDecoded says where the file's own data stops. With the module's
// count every row goes to the sink as it arrives. Without it, the rows decoded before the
// block that holds the end do; the later ones are held until the other decodes have settled
// them. Failed when the file reads differently from what it measured (it changed while it was
// decoded, or cannot be read twice); the sink's end() is then not called. Throws as loadRows
// does.
LoadReport decodeFile(const FilterModule& module, const std::string& path,
                      const FileSummary& summary, RowSink& sink,
                      const DecodeSettings& settings = {},
                      const std::atomic<bool>* cancel = nullptr);

// The bytes per line to give the module so that a boundary of its input blocks falls as close
// before the end of the coded data (codedBytes, the bytes after the header) as any can, and
// that boundary, in bytes of coded data. The smallest such bytes per line is taken, to keep
// the module's buffers small.
struct BlockPlan {
  int32_t bytesPerLine = 0;
  int64_t boundary = 0;
};
BlockPlan planBlocks(int32_t width, int64_t codedBytes);

}  // namespace mirl

#endif  // MIRL_HOST_DAMAGE_ANALYSIS_H
