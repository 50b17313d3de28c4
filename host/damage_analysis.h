// Which rows of a file its own bytes determine, and the one decode that every face of the host
// library (the mirl command, the C face used by the viewer loader, the Python binding) goes
// through, so that a cut file is never passed off as complete.
//
// The module never examines the count a refill read returns: past the end of the file it
// decodes whatever its input buffer holds. So every byte a read does not take from the file
// (the rest of the read that comes back short, and every later read whole) is the host's to
// choose, and a row that depends on such a byte can come out as anything. What is certain:
// the rows delivered before the read that came back short were decoded from the file's bytes
// alone. The host places that read: it chooses the bytes per line the module is given
// (anything from ceil(width / 8) up decodes the same rows), hence the block size (five lines)
// and where the block boundaries fall, and it puts one within four bytes before the file's end.
// The rows decoded after it come from those last bytes and from the continuation; a row is
// kept only when it comes out the same under every one of a set of continuations the host
// feeds the module, and the file is complete only when its whole decode, end included, does.
#ifndef MIRL_HOST_DAMAGE_ANALYSIS_H
#define MIRL_HOST_DAMAGE_ANALYSIS_H

#include <atomic>
#include <cstdint>
#include <string>

#include "host/plugin_host.h"

namespace mirl {

struct DecodeSettings {
  // Decode the file again under other continuations to tell its own rows from made-up ones.
  // Off: one decode (loadRows), trusting the rows decoded from the block that holds the end.
  bool verify = true;
};

// Decodes the file and streams every row to the sink: the rows its bytes determine, then rows
// of pixel value 1. report.rowsDecoded says where the file's own data stops. The rows decoded
// before the block that holds the end go to the sink as they arrive; the later ones are held
// until the other decodes have settled them. Failed when the file reads differently from one
// decode to the next (it changed, or cannot be read twice); the sink's end() is then not
// called. Throws as loadRows does.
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
