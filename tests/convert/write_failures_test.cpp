// A failed write fails its output: whichever write goes wrong in making a TIFF, PDF, PNG, PBM,
// merged document or encoded file (the output's own writes or those of a page's scratch file),
// the command names the output and the reason, exits 1, leaves nothing under the output's name
// and no temporary file; a write that only falls short is gone on with. The faults come from
// a library preloaded into the command (tests/support/write_fault_shim.c) that makes the Nth
// write to the test's folder go wrong: each case is run with N = 1, 2, ... until a run writes
// fewer than N times, and that run's outputs are read back (libtiff, libpng, poppler's
// pdfimages) and must hold the input's pixels.
#include <cstdlib>
#include <functional>
#include <map>

#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// What a run under the shim did.
struct FaultRun {
  Outcome outcome;
  bool faulted = false;  // the shim made its fault
};

struct Fault {
  std::string mode;  // enospc, short, partial or kill (write_fault_shim.c)
  long write = 1;    // which write to the folder goes wrong
};

// Runs mirl with the shim making `fault` in the writes to files under `folder`, scratch files
// in folder/tmp.
inline FaultRun mirlWithFault(const std::vector<std::string>& args, const fs::path& folder,
                              const Fault& fault) {
  const fs::path markFile = folder.parent_path() / (folder.filename().string() + ".fault");
  fs::remove(markFile);
  ::setenv("LD_PRELOAD", MIRL_FAULT_SHIM, 1);
  ::setenv("MIRL_FAULT_PATH", (folder.string() + "/").c_str(), 1);
  ::setenv("MIRL_FAULT_WRITE", std::to_string(fault.write).c_str(), 1);
  ::setenv("MIRL_FAULT_MODE", fault.mode.c_str(), 1);
  ::setenv("MIRL_FAULT_MARK", markFile.c_str(), 1);
  ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
  FaultRun run{mirl(args), false};
  for (const char* name : {"LD_PRELOAD", "MIRL_FAULT_PATH", "MIRL_FAULT_WRITE", "MIRL_FAULT_MODE",
                           "MIRL_FAULT_MARK", "TMPDIR"}) {
    ::unsetenv(name);
  }
  run.faulted = fs::exists(markFile);
  return run;
}

// Every page of a Group 4 TIFF, as readTiff reads the first.
std::vector<Raster> readTiffPages(const fs::path& path) {
  std::vector<Raster> pages;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return pages;
  }
  do {
    Raster r;
    uint32_t w = 0, h = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
    r.width = static_cast<int>(w);
    r.height = static_cast<int>(h);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
    for (uint32_t y = 0; y < h; ++y) {
      if (TIFFReadScanline(tiff, row.data(), y, 0) < 0) {
        ADD_FAILURE() << path << ": page " << pages.size() + 1 << ", row " << y;
        break;
      }
      for (uint32_t x = 0; x < w; ++x) r.black.push_back(((row[x / 8] >> (7 - x % 8)) & 1) != 0);
    }
    pages.push_back(std::move(r));
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return pages;
}

// Every page image of a PDF, decoded by poppler (its own CCITT decoder).
std::vector<Raster> readPdfPages(const fs::path& path, const fs::path& scratch) {
  std::vector<Raster> pages;
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const std::string command =
      "pdfimages '" + path.string() + "' '" + (scratch / "img").string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "pdfimages cannot read " << path;
    return pages;
  }
  for (int i = 0;; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "img-%03d.pbm", i);
    if (!fs::exists(scratch / name)) break;
    pages.push_back(parsePbm(readFile(scratch / name)));
  }
  return pages;
}

std::string comparePages(const std::vector<Raster>& got, const std::vector<Raster>& want) {
  if (got.size() != want.size()) {
    return std::to_string(got.size()) + " pages, want " + std::to_string(want.size());
  }
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::string why = compareRasters(got[i], want[i]); !why.empty()) {
      return "page " + std::to_string(i + 1) + ": " + why;
    }
  }
  return {};
}

bool havePdfimages() {
  return std::system("command -v pdfimages > /dev/null") == 0;
}

class WriteFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    noise_ = dir_ / "in/noise.mirl";
    fs::create_directories(dir_ / "in");
    fs::copy_file(fs::path(MIRL_FIXTURE_DIR) / "hostile/write-error-noise512.mirl", noise_);
    // The noise page's own pixels, through the plainest writer.
    Outcome plain = mirl({"convert", noise_.string(), "-o", (dir_ / "noise.pbm").string()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    noisePixels_ = parsePbm(readFile(dir_ / "noise.pbm"));
    for (uint32_t seed : {1u, 2u}) {
      const BilevelImage page = pageImage(700 + 13 * seed, 500, seed);
      const fs::path at = dir_ / ("in/page" + std::to_string(seed) + ".mirl");
      writeFile(at, encoded(page, options(seed == 2, 1)));
      pages_.push_back(at.string());
      pagePixels_.push_back(shown(page, seed == 2));
    }
  }

  // The run's folder, emptied, with its scratch folder.
  fs::path freshFolder() {
    const fs::path w = dir_ / "w";
    fs::remove_all(w);
    fs::create_directories(w / "tmp");
    return w;
  }

  // Nothing under the output's name, no temporary file in the folder or the scratch folder.
  static void expectNothingLeft(const fs::path& w, const std::vector<std::string>& outputs) {
    for (const std::string& output : outputs) EXPECT_FALSE(fs::exists(w / output)) << output;
    EXPECT_TRUE(leftovers(w).empty());
    EXPECT_TRUE(fs::is_empty(w / "tmp"));
  }

  TempDir dir_;
  fs::path noise_;
  Raster noisePixels_;
  std::vector<std::string> pages_;
  std::vector<Raster> pagePixels_;
};

// One output per run: a single file, a merge, an encode.
TEST_F(WriteFailures, AnyFailedWriteFailsTheOutput) {
  const bool pdf = havePdfimages();
  if (!pdf) std::fprintf(stderr, "poppler-utils (scripts/install-deps) not installed: no PDF\n");
  const fs::path w = dir_ / "w";
  // The noise page as a PBM to encode.
  const fs::path noisePbm = dir_ / "noise.pbm";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the output is w/out.EXT
    std::string output;
    bool needsPdfimages;
    std::function<std::string(const fs::path&)> readBack;  // "" when the pixels are right
  };
  const std::vector<Raster> merged = {noisePixels_, pagePixels_[0], pagePixels_[1]};
  std::vector<Case> cases = {
      {"tiff",
       {"convert", noise_.string(), "-o", (w / "out.tif").string()},
       "out.tif",
       false,
       [&](const fs::path& out) { return compareRasters(readTiff(out), noisePixels_); }},
      {"pdf",
       {"convert", noise_.string(), "-o", (w / "out.pdf").string()},
       "out.pdf",
       true,
       [&](const fs::path& out) {
         return comparePages(readPdfPages(out, dir_ / "pdf"), {noisePixels_});
       }},
      {"png",
       {"convert", noise_.string(), "-o", (w / "out.png").string()},
       "out.png",
       false,
       [&](const fs::path& out) { return compareRasters(readPng(out), noisePixels_); }},
      {"pbm",
       {"convert", noise_.string(), "-o", (w / "out.pbm").string()},
       "out.pbm",
       false,
       [&](const fs::path& out) { return compareRasters(parsePbm(readFile(out)), noisePixels_); }},
      {"merged tiff",
       {"convert", noise_.string(), pages_[0], pages_[1], "--merge", (w / "out.tif").string(), "-j",
        "2"},
       "out.tif",
       false,
       [&](const fs::path& out) { return comparePages(readTiffPages(out), merged); }},
      {"merged pdf",
       {"convert", noise_.string(), pages_[0], pages_[1], "--merge", (w / "out.pdf").string(), "-j",
        "2"},
       "out.pdf",
       true,
       [&](const fs::path& out) { return comparePages(readPdfPages(out, dir_ / "pdf"), merged); }},
      {"encoded",
       {"encode", noisePbm.string(), "-o", (w / "out.mirl").string()},
       "out.mirl",
       false,
       [&](const fs::path& out) {
         const fs::path back = dir_ / "back.pbm";
         Outcome decoded = mirl({"convert", out.string(), "-o", back.string()});
         return decoded.status != 0 ? decoded.err
                                    : compareRasters(parsePbm(readFile(back)), noisePixels_);
       }},
  };
  for (const Case& c : cases) {
    if (c.needsPdfimages && !pdf) continue;
    for (const char* mode : {"enospc", "short", "partial"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      const bool fails = std::string(mode) != "partial";
      // A merge's pages and document are written by the writers of single outputs, whose
      // short writes are tried above: a merge takes a failure at each of its writes.
      if (std::string(mode) != "enospc" && std::string(c.name).rfind("merged", 0) == 0) continue;
      long write = 1;
      for (;; ++write) {
        SCOPED_TRACE("write " + std::to_string(write));
        freshFolder();
        FaultRun run = mirlWithFault(c.args, w, {mode, write});
        if (!run.faulted) {
          // Fewer writes than `write`: the output is whole.
          ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
          EXPECT_EQ(c.readBack(w / c.output), "");
          EXPECT_TRUE(leftovers(w).empty());
          break;
        }
        if (fails) {
          EXPECT_EQ(run.outcome.status, 1) << run.outcome.err;
          EXPECT_TRUE(contains(run.outcome.err, "No space left on device")) << run.outcome.err;
          EXPECT_FALSE(contains(run.outcome.err, "converted")) << run.outcome.err;
          EXPECT_FALSE(contains(run.outcome.err, "merged into")) << run.outcome.err;
          expectNothingLeft(w, {c.output});
        } else {
          ASSERT_EQ(run.outcome.status, 0) << run.outcome.err;
          EXPECT_EQ(c.readBack(w / c.output), "");
        }
        ASSERT_LT(write, 200) << "the shim never stops faulting";
      }
      // The fault was made at least once.
      EXPECT_GT(write, 1);
    }
  }
}

// In a batch, the file whose write fails is the one that fails: it is named in the summary and
// has no output; every other file is converted whole.
TEST_F(WriteFailures, ABatchFailsOnlyTheFileWhoseWriteFailed) {
  const fs::path w = dir_ / "w";
  const std::map<std::string, std::pair<std::string, const Raster*>> outputs = {
      {(dir_ / "in/noise.mirl").string(), {"noise.tif", &noisePixels_}},
      {pages_[0], {"page1.tif", &pagePixels_[0]}},
      {pages_[1], {"page2.tif", &pagePixels_[1]}},
  };
  const std::vector<std::string> args = {
      "convert", "-r", (dir_ / "in").string(), "-d", w.string(), "--format", "tiff", "-j", "3"};
  for (long write = 1;; ++write) {
    SCOPED_TRACE("write " + std::to_string(write));
    freshFolder();
    FaultRun run = mirlWithFault(args, w, {"enospc", write});
    const std::string& err = run.outcome.err;
    std::string failed;
    for (const auto& [input, output] : outputs) {
      if (contains(err, "failed:\n  " + input)) failed = input;
    }
    if (!run.faulted) {
      ASSERT_EQ(run.outcome.status, 0) << err;
    } else {
      EXPECT_EQ(run.outcome.status, 1) << err;
      EXPECT_TRUE(contains(err, "2 converted, 0 damaged, 1 failed")) << err;
      EXPECT_TRUE(contains(err, "write failed: No space left on device")) << err;
      ASSERT_FALSE(failed.empty()) << err;
    }
    for (const auto& [input, output] : outputs) {
      SCOPED_TRACE(output.first);
      if (input == failed) {
        EXPECT_FALSE(fs::exists(w / output.first));
      } else {
        EXPECT_EQ(compareRasters(readTiff(w / output.first), *output.second), "");
      }
    }
    EXPECT_TRUE(leftovers(w).empty());
    if (!run.faulted || ::testing::Test::HasFailure()) break;
    ASSERT_LT(write, 200);
  }
}

}  // namespace
}  // namespace mirl::test
