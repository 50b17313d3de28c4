// `mirl encode`: images in, MIRL Proprietary files out, one input or whole folders at a time.
// A page is made black and white as BilevelConversion says; an image of several pages gives
// one file per page, numbered.
#ifndef MIRL_CONVERT_ENCODING_H
#define MIRL_CONVERT_ENCODING_H

#include <atomic>
#include <string>
#include <vector>

#include "convert/batch.h"
#include "convert/bilevel_conversion.h"
#include "encoder/encoder.h"

namespace mirl::tool {

// The images a folder gives to `mirl encode -r`.
const InputFilter& imageFiles();
// Whether the file at path begins as MIRL Proprietary files do (an output's name holding
// another file is not up to date; a second name holding one is an input).
bool holdsMirl(const std::string& path);

struct EncodeSettings {
  EncodeOptions options;
  BilevelConversion conversion;
  bool conversionChosen = false;  // --threshold or --dither given: no note about the choice
  int page = 0;                   // from 1; 0 for every page
  bool skipExisting = false;      // leave outputs newer than their input as they are
  bool noClobber = false;         // refuse outputs that exist
  bool verbose = false;
};

struct EncodeJob {
  Input input;
  std::string output;  // a path, or "-" for standard output
};

// OUTPUT with "-N" before its extension: the name of page N of an image of several pages.
std::string pageOutput(const std::string& output, int page);

// Encodes the pages of one input; the result's notes hold what the user should hear anyway
// (the libraries' warnings, a threshold chosen for them, -v's lines).
JobResult encodeOne(const EncodeJob& job, const EncodeSettings& settings,
                    const std::atomic<bool>* cancel);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_ENCODING_H
