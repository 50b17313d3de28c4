// `mirl info`: what MIRL Proprietary files hold, and with --check whether they are whole.
#ifndef MIRL_TOOLS_INFO_COMMAND_H
#define MIRL_TOOLS_INFO_COMMAND_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/plugin_host.h"

namespace mirl::tool {

struct InfoOptions {
  bool json = false;
  bool check = false;  // decode every row and say whether the file is complete
  bool brief = false;  // one line per file
  unsigned jobs = 0;   // files checked at once; 0 for one per core
  bool quiet = false;  // no progress bar, no summary
  bool noProgress = false;
  bool verbose = false;
};

struct InfoCommand {
  InfoOptions options;
  bool recursive = false;
  std::vector<std::string> files;
};

// Adds the subcommand and its options, filling c when parsed.
CLI::App* addInfoCommand(CLI::App& app, InfoCommand& c);

// Returns the exit status.
int runInfo(const FilterModule& module, const InfoCommand& c);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_INFO_COMMAND_H
