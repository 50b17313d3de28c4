// mirl: shows what MIRL Proprietary files hold, converts them to PNG, PBM, TIFF or PDF, one
// file or whole folders at a time, and encodes bilevel images into the format. This file reads
// the command line and hands it to the subcommand's own file.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "convert/batch.h"
#include "host/plugin_host.h"
#include "tools/command_line.h"
#include "tools/convert_command.h"
#include "tools/encode_command.h"
#include "tools/info_command.h"
#include "tools/serve_command.h"

#ifndef MIRL_VERSION
// Used when the build defines no version, so that --version still has something to print.
#define MIRL_VERSION "0.0.0"
#endif

namespace mirl::tool {
namespace {

// The first word that is not an option (or the value of --module), when it names no command.
std::string unknownCommand(int argc, char** argv, const CLI::App& app) {
  // Looks at the raw words before CLI11 parses them. Empty text means that the first plain word is
  // a command or that there is none, and leaves the verdict to the parser.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The value is a word of its own and must not be taken for a command: in --module x.so info it
    // is x.so. The form --module=x.so begins with a dash and is passed over below.
    if (arg == "--module") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    // The empty filter makes CLI11 list every declared command. Called without an argument,
    // get_subcommands would list only parsed ones, and nothing has been parsed yet.
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->check_name(arg)) return {};
    }
    return arg;
  }
  return {};
}

int run(int argc, char** argv) {
  CLI::App app{"mirl: reads, converts and writes MIRL Proprietary bilevel images", "mirl"};
  app.set_version_flag("-V,--version", std::string("mirl ") + MIRL_VERSION);
  app.require_subcommand(1);
  // Command-line errors are messages like any other: "mirl: " first, and where help is.
  app.failure_message([](const CLI::App* /*app*/, const CLI::Error& e) {
    return std::string("mirl: ") + e.what() + " (see mirl --help)\n";
  });
  std::string modulePath;
  app.add_option("--module", modulePath,
                 "the filter module to load (default: $MIRL_MODULE; without it, mirl/ in the "
                 "library folder beside mirl's bin folder, then the install location)")
      ->type_name("PATH");
  app.footer(
      "Inputs may be pipes, FIFOs or - for standard input; -o - writes to standard output.\n"
      "Exit status: 0 all done, 1 something failed, 2 wrong command line, 3 damaged input "
      "(converted as far as it goes, or found by info --check), 130 interrupted (SIGINT), 143 "
      "terminated (SIGTERM), 129 hung up (SIGHUP). A failed write (a full disk, ulimit -f, a "
      "closed pipe) fails its output, which is never left half-written.\n"
      "Names are shown with control characters as ? (JSON keeps them exact).");

  InfoCommand infoCommand;
  CLI::App* info = addInfoCommand(app, infoCommand);
  ConvertCommand convertCommand;
  CLI::App* convert = addConvertCommand(app, convertCommand);
  EncodeCommand encodeCommand;
  CLI::App* encode = addEncodeCommand(app, encodeCommand);
  ServeCommand serveCommand;
  CLI::App* serve = addServeCommand(app, serveCommand);

  if (std::string unknown = unknownCommand(argc, argv, app); !unknown.empty()) {
    error("unknown command '" + unknown +
          "': the commands are info, convert, encode and serve (see mirl --help)");
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  // Like compressors, binary data is not written to a terminal unless asked for.
  const bool toStdout =
      (*convert && !convertCommand.force &&
       (convertCommand.options.output == "-" || convertCommand.options.merge == "-" ||
        (convertCommand.options.inputs.size() == 2 && convertCommand.options.inputs[1] == "-" &&
         convertCommand.options.folder.empty() && convertCommand.options.output.empty()))) ||
      (*encode && !encodeCommand.force &&
       (encodeCommand.output == "-" ||
        (encodeCommand.inputs.size() == 2 && encodeCommand.inputs[1] == "-")));
  if (toStdout && ::isatty(STDOUT_FILENO)) {
    error(
        "standard output is a terminal: not writing binary data to it (redirect it, or use "
        "--force)");
    return kExitUsage;
  }

  if (*serve) {
    // The server takes SIGINT and SIGTERM itself, to finish the requests in flight.
    try {
      FilterModule module = FilterModule::locate(modulePath);
      return runServe(module, serveCommand);
    } catch (const HostError& e) {
      error(e.what());
      return kExitFailed;
    }
  }
  catchInterrupts();
  if (*encode) return runEncode(encodeCommand);
  try {
    FilterModule module = FilterModule::locate(modulePath);
    if (*info) return runInfo(module, infoCommand);
    return runConvert(module, convertCommand.options);
  } catch (const HostError& e) {
    error(e.what());
    return kExitFailed;
  }
}

// What went to standard output must have reached it: a full disk or a closed pipe is a
// failure, not a success.
int checkStandardOutput(int status) {
  // Cleared first because fflush may succeed while ferror still reports an earlier failed write.
  // errno then stays 0, and the message says "write error" instead of quoting an unrelated cause.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  error(std::string("standard output: ") + (errno != 0 ? std::strerror(errno) : "write error"));
  // Only success and damage turn into kExitFailed. A usage error or an interruption keeps its own
  // status, which says more.
  return status == kExitOk || status == kExitDamaged ? kExitFailed : status;
}

}  // namespace
}  // namespace mirl::tool

int main(int argc, char** argv) {
  // Whatever a command did not handle ends the run with a message, not an abort.
  try {
    return mirl::tool::checkStandardOutput(mirl::tool::run(argc, argv));
  } catch (const std::exception& e) {
    mirl::tool::error(e.what());
  } catch (...) {
    mirl::tool::error("an unexpected error ended the run");
  }
  return 1;
}
