// `mirl convert`: MIRL Proprietary files to PNG, PBM, TIFF or PDF, one file, whole folders, or
// every input joined into one document with --merge.
#ifndef MIRL_TOOLS_CONVERT_COMMAND_H
#define MIRL_TOOLS_CONVERT_COMMAND_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/plugin_host.h"

namespace mirl::tool {

struct ConvertOptions {
  std::vector<std::string> inputs;
  std::string output;
  std::string folder;
  std::string format;
  bool recursive = false;
  bool strict = false;
  bool quiet = false;
  bool verbose = false;
  bool noProgress = false;
  bool noClobber = false;
  bool skipExisting = false;
  unsigned jobs = 0;
  std::string merge;  // --merge OUTPUT
  std::string dpi;    // --dpi X[xY], checked by the command line
};

struct ConvertCommand {
  ConvertOptions options;
  bool force = false;     // binary output to a terminal all the same
  bool noVerify = false;  // --no-verify: accepted, no effect
};

// Adds the subcommand and its options, filling c when parsed.
CLI::App* addConvertCommand(CLI::App& app, ConvertCommand& c);

// Returns the exit status.
int runConvert(const FilterModule& module, const ConvertOptions& given);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_CONVERT_COMMAND_H
