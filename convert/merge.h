// `mirl convert --merge OUTPUT`: every input, in the order given, becomes one page of a single
// multipage TIFF (Group 4) or PDF.
#ifndef MIRL_CONVERT_MERGE_H
#define MIRL_CONVERT_MERGE_H

#include <atomic>
#include <string>
#include <vector>

#include "convert/batch.h"
#include "convert/output_formats.h"
#include "convert/resolution.h"

namespace mirl::tool {

struct MergeSettings {
  std::string output;                    // a path, or "-" for standard output
  const OutputFormat* format = nullptr;  // one with makeDocument
  Resolution resolution;
};

// Each input is converted as `mirl convert` converts it (damaged inputs filled with pixel
// value 1, or refused with --strict) to a single-page TIFF in a private temporary folder, and
// its coded bytes are appended to the document. options.jobs pages are converted at once and
// added in order, with at most twice that many finished pages waiting. The output is written
// only when every input converted: a document with a page missing would look complete.
// Returns the exit status.
int runMerge(const FilterModule& module, const std::vector<Input>& inputs,
             const MergeSettings& settings, const BatchOptions& options,
             const std::atomic<bool>& cancel);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_MERGE_H
