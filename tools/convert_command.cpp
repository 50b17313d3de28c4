/*
 * Turns the parsed options of one subcommand into conversion jobs and hands them to runBatch, or
 * to runMerge when one joined document is wanted. addConvertCommand binds options to fields of the
 * ConvertCommand it is given, so that object must outlive the parse; runConvert then works from
 * the filled options. It settles which names are inputs and which is the output, collects the
 * inputs, picks the format and names each output. Usage errors and clashing outputs are refused
 * before a folder is made or a conversion starts. Both routes watch the shared interrupt flag.
 */
#include "tools/convert_command.h"

#include <filesystem>
#include <map>
#include <thread>

#include "convert/batch.h"
#include "convert/merge.h"
#include "convert/output_file.h"
#include "convert/output_formats.h"
#include "convert/resolution.h"
#include "tools/command_line.h"
#include "tools/second_name.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

// "png, pbm or tiff": the names --format takes.
std::string formatList() {
  std::string out;
  const auto formats = outputFormats();
  for (size_t i = 0; i < formats.size(); ++i) {
    // The separator goes in front of a name, so the first gets none. With three names, i = 1 adds
    // a comma and i = 2, the last, adds " or "; a single name stands alone.
    if (i > 0) out += i + 1 == formats.size() ? " or " : ", ";
    out += formats[i].name;
  }
  return out;
}

// ".png, .pbm, .tiff or .tif": the extensions that name an output format.
std::string extensionList() {
  std::vector<std::string> names = outputFormatNames();
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += "." + names[i];
  }
  return out;
}

// Two inputs of the same name converted into one folder would overwrite each other's output.
std::string outputClash(const std::vector<ConvertJob>& jobs) {
  // Resolved output path to the input that claimed it first. The pointers lead into jobs, which
  // must not change while the map is in use.
  std::map<std::string, const std::string*> seen;
  for (const ConvertJob& job : jobs) {
    // Standard output is no file, so it has no path to compare.
    if (job.output == "-") continue;
    std::error_code error;
    // Links in the part of the path that exists are resolved and the rest is folded by text, so
    // two spellings of one folder give the same key even before the output exists.
    std::string key = fs::weakly_canonical(fs::absolute(job.output), error).string();
    // When the path cannot be resolved, the comparison falls back to its text: "." and ".." are
    // still folded, but links are not followed.
    if (error) key = fs::absolute(job.output).lexically_normal().string();
    // emplace leaves an existing entry alone, so on a clash the iterator still leads to the
    // earlier input and the message can name both.
    auto [it, added] = seen.emplace(key, &job.input.path);
    if (!added) {
      return *it->second + " and " + job.input.path + " would both be written to " + job.output +
             "; convert them into different folders";
    }
  }
  // An empty string means no clash; the caller tests for that.
  return {};
}

// --merge: one document of every input, in the order given.
int runMergeCommand(const FilterModule& module, const std::vector<Input>& inputs,
                    const ConvertOptions& o, const Resolution& resolution) {
  MergeSettings settings{o.merge, nullptr, resolution};
  // An explicit --format wins over the extension. Standard output has no extension to go by, so
  // "-" without --format gives null and is refused below.
  settings.format = !o.format.empty() ? outputFormatByName(o.format)
                    : o.merge == "-"  ? nullptr
                                      : outputFormatForPath(o.merge);
  // A format without makeDocument cannot hold the joined document, so it gets the same refusal as
  // a name that leads to no format.
  if (settings.format == nullptr || settings.format->makeDocument == nullptr) {
    error(
        "--merge writes a multipage TIFF or PDF: name the output .tif, .tiff or .pdf, or "
        "use --format tiff or --format pdf");
    return kExitUsage;
  }
  BatchOptions batch;
  // Zero jobs means not given. hardware_concurrency may return 0 when the core count is unknown,
  // and max turns that into one job.
  batch.jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  batch.strict = o.strict;
  batch.quiet = o.quiet;
  batch.noClobber = o.noClobber;
  const int status = runMerge(module, inputs, settings, batch, interruptFlag());
  // The merge reports only that it was stopped; the status given to the shell is 128 + the signal,
  // such as 130 for SIGINT.
  return status == kExitInterrupted ? interruptedStatus() : status;
}

}  // namespace

int runConvert(const FilterModule& module, const ConvertOptions& given) {
  // A copy, because the second name may have to move from the inputs to the output.
  ConvertOptions o = given;
  // `mirl convert IN OUT`: the second of two names is the output when nothing else makes
  // sense of it; a name that could be either is refused before anything is written.
  if (o.output.empty() && o.folder.empty() && o.merge.empty()) {
    // Format names carry no dot, so one is put in front of each before it joins the output
    // extensions.
    NameRules rules{.encode = false,
                    .recursive = o.recursive,
                    .formatGiven = !o.format.empty(),
                    .outputExtensions = {},
                    .inputExtensions = mirlFiles().extensions};
    for (const std::string& name : outputFormatNames())
      rules.outputExtensions.push_back("." + name);
    // Exactly two names are read as a possible IN OUT pair. For one name, or three and more, only
    // an Unclear answer matters here: the last name otherwise stays an input.
    const NameReading reading =
        o.inputs.size() == 2 ? readSecondName(o.inputs[1], rules) : readLastOfMany(o.inputs, rules);
    if (reading.role == NameRole::Unclear) {
      error(reading.why);
      return kExitUsage;
    }
    // With a.mirl and b.png, when b.png is read as an output, the inputs shrink to a.mirl and the
    // rest runs as if -o b.png had been given.
    if (o.inputs.size() == 2 && reading.role == NameRole::Output) {
      o.output = o.inputs[1];
      o.inputs.pop_back();
    }
  }
  std::vector<Input> inputs = collectInputs(o.inputs, o.recursive);
  if (inputs.empty()) {
    error("no .mirl files found");
    return kExitFailed;
  }
  // The dereference relies on the --dpi check having refused text that does not parse. Code that
  // fills ConvertOptions another way must keep to that rule.
  const Resolution resolution = o.dpi.empty() ? Resolution{} : *parseResolution(o.dpi);
  // Merging leaves here, since the -o checks and the per-input output names below do not apply to
  // it.
  if (!o.merge.empty()) return runMergeCommand(module, inputs, o, resolution);
  // A lone input with an explicit output has its own error told at once; in other cases the error
  // travels with the input into its job.
  if (!o.output.empty() && inputs.size() == 1 && !inputs[0].error.empty()) {
    error(inputs[0].path + ": " + inputs[0].error);
    return kExitUsage;
  }
  // The files collected are counted, not the names typed: one folder with -r that yields three
  // files is refused too.
  if (!o.output.empty() && inputs.size() != 1) {
    error("-o takes exactly one input file; use -d DIR for several");
    return kExitUsage;
  }
  if (o.output.empty()) {
    for (const Input& input : inputs) {
      if (input.path == "-") {
        error(
            "standard input has no name to give its output: use -o OUTPUT (- for standard "
            "output)");
        return kExitUsage;
      }
    }
  }
  // The first format in the table is the default. It stands when outputs are named after their
  // inputs, or go to standard output, without --format.
  const OutputFormat* format = &outputFormats().front();
  if (!o.format.empty()) {
    format = outputFormatByName(o.format);
  } else if (!o.output.empty() && o.output != "-") {
    format = outputFormatForPath(o.output);
    // A device, FIFO or socket without an extension that names a format gets the default.
    if (format == nullptr && isStream(o.output)) format = &outputFormats().front();
    if (format == nullptr) {
      error("cannot tell the output format from " + o.output + " (use " + extensionList() +
            " or --format)");
      return kExitUsage;
    }
  }
  std::vector<ConvertJob> jobs;
  for (const Input& input : inputs) {
    // job.output stays empty unless -o was given, and then there is exactly one input.
    ConvertJob job{input, o.output, format, resolution};
    if (job.output.empty()) {
      fs::path name =
          input.relative.empty() ? fs::path(input.path).filename() : fs::path(input.relative);
      name.replace_extension(format->extension);
      // For a bare file name parent_path is empty, and joining it with the name gives the name
      // itself, so the output lands in the current folder.
      fs::path folder = o.folder.empty() ? fs::path(input.path).parent_path() : fs::path(o.folder);
      // Without -d the input's own folder is already in parent_path, so subfolders in the name
      // would be doubled. With -d out they are kept: a relative path sub/page.mirl becomes
      // out/sub/page.png for PNG.
      if (o.folder.empty()) name = name.filename();
      job.output = (folder / name).string();
    }
    jobs.push_back(std::move(job));
  }
  // The check needs the final names of all jobs, and comes before the folder is made so that a
  // refused run leaves nothing behind.
  if (std::string clash = outputClash(jobs); !clash.empty()) {
    error(clash);
    return kExitUsage;
  }
  // A folder for the outputs that cannot be made is said once, with why, not as a failure of
  // every file.
  if (!o.folder.empty()) {
    try {
      OutputFile::makeFolders(o.folder);
    } catch (const HostError& e) {
      error(e.what());
      return kExitFailed;
    }
  }
  BatchOptions batch;
  batch.jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  batch.strict = o.strict;
  batch.quiet = o.quiet;
  batch.noClobber = o.noClobber;
  batch.skipExisting = o.skipExisting;
  batch.verbose = o.verbose;
  // A bar is drawn only for several jobs and only when standard error is a terminal, which keeps
  // it out of logs and pipes.
  batch.progress = !o.quiet && !o.noProgress && jobs.size() > 1 && ::isatty(STDERR_FILENO);
  const int status = runBatch(module, jobs, batch, interruptFlag());
  return status == kExitInterrupted ? interruptedStatus() : status;
}

CLI::App* addConvertCommand(CLI::App& app, ConvertCommand& c) {
  CLI::App* convert = app.add_subcommand("convert", "convert MIRL Proprietary files");
  convert->footer(
      "Forms: mirl convert IN OUT (as -o OUT: OUT is a name with an output extension, an "
      "existing file that is not a MIRL file, a device, a FIFO or -), and mirl convert IN... "
      "[-o OUT | -d DIR | --merge OUT]; each input is otherwise written beside itself as "
      "NAME.png (or the --format's extension). A second name that could be either an input or "
      "an output is refused before anything is written. With -r, a link to a file is "
      "converted like a file wherever it leads, its output named by the link's own path under "
      "the folder (never beside its target); links to folders are not entered.");
  convert->add_option("INPUT", c.options.inputs, "files (- for standard input), or folders with -r")
      ->required();
  // Kept so that --dir and --merge can each exclude it; runConvert then gets at most one of the
  // three from the command line.
  auto* out = convert
                  ->add_option("-o,--output", c.options.output,
                               "output file for a single input; - for standard output")
                  ->type_name("OUTPUT");
  convert->add_option("-d,--dir", c.options.folder, "folder for the outputs")
      ->type_name("DIR")
      ->excludes(out);
  // Both the help text and the accepted names come from the format table, so they follow it
  // without a change here.
  convert
      ->add_option("-f,--format", c.options.format,
                   formatList() + " (default: from the output's extension, else " +
                       outputFormats().front().name + ")")
      ->check(CLI::IsMember(outputFormatNames(), CLI::ignore_case));
  convert->add_flag("-r,--recursive", c.options.recursive,
                    "convert the .mirl files in folders and below, in natural order (page2 "
                    "before page10)");
  convert->add_flag("-n,--no-clobber", c.options.noClobber,
                    "never replace or write to an output that exists: such inputs are skipped "
                    "with a note, as cp -n skips them (exit status 0)");
  convert->add_flag("--skip-existing", c.options.skipExisting,
                    "leave outputs that exist, hold the output format and are newer than their "
                    "input, so that an interrupted run resumes where it stopped (a damaged "
                    "input's output has the input's time: it is converted and reported again)");
  convert->add_flag("--force", c.force, "write binary output to a terminal all the same");
  // The range starts at 1, which leaves 0 free to mean that the option was not given.
  convert
      ->add_option("-j,--jobs", c.options.jobs,
                   "files (or --merge pages) converted at once (default: cores)")
      ->check(CLI::Range(1u, 1024u));
  convert->add_flag("--strict", c.options.strict,
                    "treat damaged files as failures and write nothing for them");
  // Accepted for the scripts that pass it: every file is decoded once already, with its end
  // told exactly, so there is nothing left to skip.
  convert->add_flag("--no-verify", c.noVerify,
                    "no effect (kept for older scripts): every file is decoded once, with the "
                    "rows its bytes determine told exactly");
  convert->add_flag("-q,--quiet", c.options.quiet, "no progress bar and no summary");
  convert->add_flag("-v,--verbose", c.options.verbose, "a line for every output written");
  convert->add_flag("--no-progress", c.options.noProgress, "no progress bar");
  convert
      ->add_option("--merge", c.options.merge,
                   "join every input, in the order given, into one multipage TIFF or PDF; - for "
                   "standard output (then give --format)")
      ->type_name("OUTPUT")
      ->excludes(out)
      ->excludes("--dir");
  convert
      ->add_option("--dpi", c.options.dpi,
                   "resolution written into PNG, TIFF and PDF outputs, such as 300 or 204x98 "
                   "(default: " +
                       std::to_string(static_cast<int>(kDefaultDpi)) + ")")
      ->type_name("X[xY]")
      ->check(
          [](const std::string& text) {
            // For a CLI11 check an empty string means accepted, and other text is the error shown.
            // The option keeps its text, which runConvert parses again.
            return parseResolution(text) ? std::string()
                                         : "a resolution is X or XxY dots per inch, each above "
                                           "0 and at most 100000: " +
                                               text;
          },
          "X[xY]");
  return convert;
}

}  // namespace mirl::tool
