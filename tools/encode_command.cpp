/*
 * Turns the parsed options of one subcommand into encoder settings and a list of jobs, then runs
 * encodeOne on each through runJobs. addEncodeCommand binds the options to an EncodeCommand that
 * must outlive the parse, and its range checks are what the casts in runEncode rely on. Fields
 * that start at -1 mean not given, because 0 is a real value for them. Names, inputs and output
 * paths are settled before the output folder is made, so a usage error ends the run with nothing
 * encoded. The jobs share the settings and the interrupt flag.
 */
#include "tools/encode_command.h"

#include <filesystem>
#include <map>
#include <thread>

#include "convert/batch.h"
#include "convert/encoding.h"
#include "convert/output_file.h"
#include "tools/command_line.h"
#include "tools/second_name.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

}  // namespace

int runEncode(const EncodeCommand& c) {
  EncodeSettings settings;
  EncodeOptions& options = settings.options;
  options.zeroIsWhite = c.polarity != 0;
  // An explicit variant wins. Otherwise --lossy, even with 0, selects variant 2, and without
  // either the encoder's default stands. The option's range of 0 to 65535 makes the value fit
  // uint16_t.
  if (c.variant >= 0) {
    options.codingVariant = static_cast<uint16_t>(c.variant);
  } else if (c.lossy >= 0) {
    options.codingVariant = 2;
  }
  // Only a limit above 0 is checked and stored. For example, --lossy 5 alone gets variant 2 and
  // passes, while --lossy 5 --variant 1 is refused.
  if (c.lossy > 0) {
    if (options.codingVariant < 2) {
      error("--lossy needs a coding variant of 2 or more: only there can rows be left out");
      return kExitUsage;
    }
    options.maxSkippedRowErrors = static_cast<uint32_t>(c.lossy);
  }
  // Whatever is not "3" or "6" counts as automatic; the option's check lets only "auto" through
  // besides those two.
  options.tier3 = c.tier3 == "3"   ? Tier3Width::Narrow
                  : c.tier3 == "6" ? Tier3Width::Wide
                                   : Tier3Width::Automatic;
  options.best = c.best;
  // Tells a conversion the user asked for from the default one. The test is >= 0 because a
  // threshold of 0 % is a valid choice.
  settings.conversionChosen = c.dither || c.threshold >= 0;
  if (c.dither) settings.conversion.method = BilevelConversion::Method::Dither;
  if (c.threshold >= 0) settings.conversion.thresholdPercent = c.threshold;
  // 0 means that no page was chosen, so every page is encoded; the option itself starts at 1.
  settings.page = c.page;
  settings.skipExisting = c.skipExisting;
  settings.noClobber = c.noClobber;
  settings.verbose = c.verbose;

  // `mirl encode INPUT OUTPUT`: two names, the second - , a .mirl name, a file that holds
  // MIRL or a device, FIFO or socket, are one input and its output; a second name that could
  // be either is refused before anything is written.
  std::vector<std::string> names = c.inputs;
  // Local copies, since c is const and the second name may have to move from the inputs to the
  // output.
  std::string output = c.output;
  if (output.empty() && c.folder.empty()) {
    const NameRules rules{.encode = true,
                          .recursive = c.recursive,
                          .formatGiven = false,
                          .outputExtensions = {".mirl"},
                          .inputExtensions = imageFiles().extensions};
    // Only two names can form an INPUT OUTPUT pair. With another count the answer serves just to
    // refuse an unclear last name.
    const NameReading reading =
        names.size() == 2 ? readSecondName(names[1], rules) : readLastOfMany(names, rules);
    if (reading.role == NameRole::Unclear) {
      error(reading.why);
      return kExitUsage;
    }
    if (names.size() == 2 && reading.role == NameRole::Output) {
      output = names[1];
      names.pop_back();
    }
  }
  // The image extensions are passed explicitly here, the same set that the name rules above treat
  // as inputs.
  std::vector<Input> inputs = collectInputs(names, c.recursive, imageFiles());
  if (inputs.empty()) {
    error("no images found");
    return kExitFailed;
  }
  if (!output.empty() && inputs.size() == 1 && !inputs[0].error.empty()) {
    error(inputs[0].path + ": " + inputs[0].error);
    return kExitUsage;
  }
  // What counts is the number of files found, so a folder given with -r is refused when it holds
  // several images.
  if (!output.empty() && inputs.size() != 1) {
    error("-o takes exactly one input file; use -d DIR for several");
    return kExitUsage;
  }
  for (const Input& input : inputs) {
    if (output.empty() && input.path == "-") {
      error("standard input has no name to give its output: use mirl encode - OUTPUT.mirl");
      return kExitUsage;
    }
  }
  std::vector<EncodeJob> jobs;
  std::map<std::string, std::string> seen;  // output -> the input written to it
  for (const Input& input : inputs) {
    // With -o the single job takes that output; otherwise the empty string asks for a name made
    // from the input.
    EncodeJob job{input, output};
    if (job.output.empty()) {
      fs::path name =
          input.relative.empty() ? fs::path(input.path).filename() : fs::path(input.relative);
      name.replace_extension(".mirl");
      // With -d out, a relative path sub/page.png becomes out/sub/page.mirl. Without -d the output
      // goes beside the input, and the line below drops subfolders that parent_path already holds.
      fs::path folder = c.folder.empty() ? fs::path(input.path).parent_path() : fs::path(c.folder);
      if (c.folder.empty()) name = name.filename();
      job.output = (folder / name).string();
    }
    // Two inputs of one name (page.png and page.tif) would write the same file.
    if (job.output != "-" && input.error.empty()) {
      // The path is made absolute and folded by text, so x/../page.mirl and page.mirl count as one
      // output.
      const std::string key = fs::absolute(job.output).lexically_normal().string();
      // An existing entry is not replaced, so the message can name the input that claimed the
      // output first.
      auto [it, added] = seen.emplace(key, job.input.path);
      if (!added) {
        error(it->second + " and " + input.path + " would both be written to " + job.output +
              "; encode them into different folders");
        return kExitUsage;
      }
    }
    jobs.push_back(std::move(job));
  }
  // A folder for the outputs that cannot be made is said once, with why.
  if (!c.folder.empty()) {
    // Made only after the refusals above, so a run that ends in a usage error creates no folder.
    try {
      OutputFile::makeFolders(c.folder);
    } catch (const HostError& e) {
      error(e.what());
      return kExitFailed;
    }
  }
  BatchOptions batch;
  batch.jobs = c.jobs != 0 ? c.jobs : std::max(1u, std::thread::hardware_concurrency());
  batch.quiet = c.quiet;
  batch.progress = !c.quiet && !c.noProgress && jobs.size() > 1 && ::isatty(STDERR_FILENO);
  // runJobs knows the jobs only by index, so the names must stay in the order of jobs.
  std::vector<std::string> inputNames;
  inputNames.reserve(jobs.size());
  for (const EncodeJob& job : jobs) inputNames.push_back(job.input.path);
  // The lambda holds jobs and settings by reference and may run for several files at once, so
  // neither may change until runJobs returns. The flag goes to both levels: encodeOne can stop
  // inside a file, runJobs between files.
  const int status = runJobs(
      inputNames, [&](size_t i) { return encodeOne(jobs[i], settings, &interruptFlag()); }, batch,
      interruptFlag(), BatchWords{"encoded", false});
  // A stopped run ends with the status of the signal that stopped it, not with the general one.
  return status == kExitInterrupted ? interruptedStatus() : status;
}

CLI::App* addEncodeCommand(CLI::App& app, EncodeCommand& c) {
  CLI::App* encode = app.add_subcommand(
      "encode",
      "encode PBM, PGM, PPM, PAM, PNG or TIFF images into MIRL Proprietary files (lossless by "
      "default)");
  encode->footer(
      "Forms: mirl encode INPUT OUTPUT (OUTPUT a .mirl name, a file holding MIRL, a device, a "
      "FIFO or -), and mirl encode INPUT... [-o OUTPUT | -d DIR]; a second name that could be "
      "either is refused before anything is written. With -r, a link to a file is encoded "
      "like a file, its output named by the link's own path. Bilevel inputs are encoded as they "
      "are; grey and colour ones are thresholded "
      "(with a note unless --threshold or --dither is given) or dithered.");
  encode
      ->add_option("INPUT", c.inputs,
                   "images (netpbm P1 to P7, PNG, TIFF), or folders with -r; each is written "
                   "beside its input as NAME.mirl unless -o or -d says otherwise")
      ->required();
  // Kept so that --dir can exclude it: a run has one output file or one folder, not both.
  auto* encodeOut =
      encode
          ->add_option("-o,--output", c.output,
                       "output file for a single input; - for standard output. An image of "
                       "several pages gives OUTPUT-1.mirl, OUTPUT-2.mirl ...")
          ->type_name("OUTPUT");
  encode->add_option("-d,--dir", c.folder, "folder for the outputs (made if missing)")
      ->type_name("DIR")
      ->excludes(encodeOut);
  encode->add_flag("-r,--recursive", c.recursive,
                   "encode the images in folders and below (.pbm, .pgm, .ppm, .pnm, .pam, .png, "
                   ".tif, .tiff)");
  // 0 cannot be typed, so runEncode can read it as not given and use the number of cores.
  encode->add_option("-j,--jobs", c.jobs, "files encoded at once (default: cores)")
      ->check(CLI::Range(1u, 1024u));
  encode->add_flag("-q,--quiet", c.quiet, "no progress bar and no summary");
  encode->add_flag("--no-progress", c.noProgress, "no progress bar");
  // Kept so that --dither can exclude it, since a pixel is made black or white by one method or
  // the other.
  auto* threshold =
      encode
          ->add_option("--threshold", c.threshold,
                       "grey and colour pixels darker than N % of white (Rec. 709 luminance, "
                       "transparency over white) are black (default 50; 50 and 50% alike)")
          ->type_name("N")
          ->transform(
              [](std::string text) {
                // Runs before the range check, which needs a plain number: "50%" becomes "50".
                // Only one sign is removed, so "50%%" still fails.
                if (!text.empty() && text.back() == '%') text.pop_back();
                return text;
              },
              "N[%]")
          ->check(CLI::Range(0, 100));
  encode
      ->add_flag("--dither", c.dither,
                 "make grey and colour pixels black and white by error diffusion "
                 "(Floyd-Steinberg) instead of a threshold")
      ->excludes(threshold);
  encode
      ->add_option("--page", c.page,
                   "encode only page N (from 1) of a multipage TIFF or netpbm file; without "
                   "it every page is encoded")
      ->type_name("N")
      ->check(CLI::Range(1, 1 << 30));
  // The default in the help text is read from EncodeOptions, so it follows the encoder.
  encode
      ->add_option("--variant", c.variant,
                   "coding variant: 0, 1, or 2 and above for a flag bit per row pair (default " +
                       std::to_string(EncodeOptions{}.codingVariant) + ", 2 with --lossy)")
      ->check(CLI::Range(0, 65535));
  encode
      ->add_option("--polarity", c.polarity,
                   "palette polarity: 0 (default) stores black as pixel value 0, 1 stores it as 1")
      ->check(CLI::Range(0, 1));
  // 0 is a real setting, which is why the field starts at -1 when the option is absent.
  encode
      ->add_option("--lossy", c.lossy,
                   "leave out the first row of a row pair when the row rebuilt from its "
                   "neighbours has at most MAX pixels wrong (0: only when it comes back exactly)")
      ->type_name("MAX")
      ->check(CLI::Range(0, 65535));
  encode
      ->add_option("--tier3", c.tier3,
                   "escape width of long runs: auto (default: 6 bits only when a run needs it), "
                   "3 or 6")
      ->check(CLI::IsMember({"auto", "3", "6"}));
  encode->add_flag("--skip-existing", c.skipExisting,
                   "leave alone outputs that exist, hold MIRL and are newer than their input");
  encode->add_flag("--best", c.best,
                   "search each line for its cheapest coding: files 2-9 % smaller on document "
                   "pages, more on scans; some tens of times slower, the image held in memory");
  encode->add_flag("-v,--verbose", c.verbose, "say what was written");
  encode->add_flag("-n,--no-clobber", c.noClobber,
                   "never replace or write to an output that exists: such inputs are skipped "
                   "with a note, as cp -n skips them (exit status 0)");
  encode->add_flag("--force", c.force, "write binary output to a terminal all the same");
  return encode;
}

}  // namespace mirl::tool
