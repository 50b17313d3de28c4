// `mirl encode`: images in, MIRL Proprietary files out, one input or whole folders at a time.
#ifndef MIRL_TOOLS_ENCODE_COMMAND_H
#define MIRL_TOOLS_ENCODE_COMMAND_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace mirl::tool {

struct EncodeCommand {
  std::vector<std::string> inputs;
  std::string output;
  std::string folder;
  bool recursive = false;
  unsigned jobs = 0;
  bool quiet = false;
  bool noProgress = false;
  int variant = -1;  // not given: the encoder's default, or 2 with --lossy
  int polarity = 0;  // 0: pixel value 0 is black; 1: it is white
  int lossy = -1;    // not given: lossless
  std::string tier3 = "auto";
  int threshold = -1;  // not given: 50, with a note when it made a choice
  bool dither = false;
  int page = 0;
  bool skipExisting = false;
  bool best = false;
  bool verbose = false;
  bool noClobber = false;
  bool force = false;  // binary output to a terminal all the same
};

// Adds the subcommand and its options, filling c when parsed.
CLI::App* addEncodeCommand(CLI::App& app, EncodeCommand& c);

// Returns the exit status.
int runEncode(const EncodeCommand& c);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_ENCODE_COMMAND_H
