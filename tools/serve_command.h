// `mirl serve ROOT`: the archive's pages over IIIF (see serve/server.h).
#ifndef MIRL_TOOLS_SERVE_COMMAND_H
#define MIRL_TOOLS_SERVE_COMMAND_H

#include <CLI/CLI.hpp>

#include "host/plugin_host.h"
#include "serve/server.h"

namespace mirl::tool {

struct ServeCommand {
  serve::ServeOptions options;
};

// Adds the subcommand and its options, filling c when parsed.
CLI::App* addServeCommand(CLI::App& app, ServeCommand& c);

// Serves until SIGINT or SIGTERM; returns the exit status.
int runServe(const FilterModule& module, const ServeCommand& c);

}  // namespace mirl::tool

#endif  // MIRL_TOOLS_SERVE_COMMAND_H
