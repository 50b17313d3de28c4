// The mirl command as users run it: the binary is spawned on files made by the encoder, and
// what it writes is read back with libpng and libtiff and compared pixel for pixel with the
// image the encoder was given. Exit statuses and messages are checked for the ways a file or a
// batch can go wrong.
#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// ---- Conversions ---------------------------------------------------------------------------

// Every output format shows every pixel in its palette's colour, for both polarities and for
// coding variants without and with row-pair flags; odd sizes check the padding bits.
TEST(MirlConvert, EveryFormatComesBackPixelForPixel) {
  TempDir dir;
  const BilevelImage image = pageImage(203, 157);
  struct Case {
    const char* output;
    std::vector<std::string> extra;
    bool zeroIsWhite;
    uint16_t variant;
  } cases[] = {
      {"out.png", {}, false, 1},
      {"out.png", {}, true, 2},
      {"out.pbm", {}, false, 0},
      {"out.pbm", {}, true, 1},
      {"out.tif", {}, false, 2},
      {"out.tiff", {}, true, 0},
      {"named.png", {"--format", "tiff"}, false, 1},  // --format wins over the extension
      {"once.pbm", {"--no-verify"}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + (c.zeroIsWhite ? " zero white" : " zero black") +
                 " variant " + std::to_string(c.variant));
    writeFile(dir / "in.mirl", encoded(image, options(c.zeroIsWhite, c.variant)));
    std::vector<std::string> args = {"convert", (dir / "in.mirl").string(), "-o",
                                     (dir / c.output).string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome run = mirl(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    Raster got =
        c.output == std::string("named.png") ? readTiff(dir / c.output) : readImage(dir / c.output);
    EXPECT_EQ(compareRasters(got, shown(image, c.zeroIsWhite)), "");
    fs::remove(dir / c.output);
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// "-" writes the same bytes to standard output as to a file; it takes one input only.
TEST(MirlConvert, DashWritesToStandardOutput) {
  TempDir dir;
  // TIFF and PDF outputs carry the time they were made: both runs are given the same one.
  setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
  writeFile(dir / "a.mirl", encoded(pageImage(64, 40), options(false, 1)));
  for (const char* format : {"png", "pbm", "tiff"}) {
    SCOPED_TRACE(format);
    Outcome toStdout = mirl({"convert", (dir / "a.mirl").string(), "-o", "-", "--format", format});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    const std::string file = (dir / (std::string("a.") + format)).string();
    ASSERT_EQ(mirl({"convert", (dir / "a.mirl").string(), "-o", file}).status, 0);
    EXPECT_EQ(toStdout.out, readFile(file));
  }
  Outcome pbm = mirl({"convert", (dir / "a.mirl").string(), "-o", "-", "--format", "pbm"});
  EXPECT_EQ(compareRasters(parsePbm(pbm.out), shown(pageImage(64, 40), false)), "");

  writeFile(dir / "b.mirl", encoded(pageImage(8, 8), options(false, 1)));
  Outcome two = mirl({"convert", (dir / "a.mirl").string(), (dir / "b.mirl").string(), "-o", "-"});
  EXPECT_EQ(two.status, 2);
  EXPECT_TRUE(contains(two.err, "-o takes exactly one input")) << two.err;
  EXPECT_EQ(two.out, "");
}

// ---- info ------------------------------------------------------------------------------

TEST(MirlInfo, JsonHasEveryField) {
  TempDir dir;
  EncodeOptions o = options(true, 2);
  o.tier3 = Tier3Width::Wide;
  o.orientationBits = 2;
  const std::vector<uint8_t> file = encoded(pageImage(1000, 3), o);
  writeFile(dir / "wide.mirl", file);
  Outcome run = mirl({"info", "--json", (dir / "wide.mirl").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json all = Json::parse(run.out);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 1u);
  const Json expected = {
      {"file", (dir / "wide.mirl").string()},
      {"format", "MIRL Proprietary"},
      {"width", 1000},
      {"height", 3},
      {"bits_per_pixel", 1},
      {"image_size", 384},  // 4 x floor((1000 + 31) / 32) x 3
      {"orientation", 0},
      {"palette_polarity", 1},
      {"palette", {"white", "black"}},
      {"coding_variant", 2},
      {"row_pair_flags", true},
      {"tier3_width", 6},
      {"file_size", file.size()},
  };
  EXPECT_EQ(all[0], expected) << all[0].dump(2);
}

// A file not in the format is named as such, in text and in JSON, and the status says so.
TEST(MirlInfo, NamesAFileOfAnotherFormat) {
  TempDir dir;
  writeFile(dir / "good.mirl", encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  Outcome text = mirl({"info", (dir / "good.mirl").string(), (dir / "notes.txt").string()});
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(contains(text.out, "16 x 16 pixels")) << text.out;
  EXPECT_TRUE(contains(text.err, (dir / "notes.txt").string() + ": not a MIRL Proprietary file"))
      << text.err;
  Outcome json = mirl({"info", "--json", (dir / "notes.txt").string()});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(Json::parse(json.out)[0]["error"], "not a MIRL Proprietary file") << json.out;
}

// ---- Files that go wrong -----------------------------------------------------------------

// A stream that stops two rows into a four-row image: the pair model's end-of-stream symbol
// (bit 0) is a V0 repeat, its count the escape 1 and the literal 000010 (two V0s, one row
// each over the all-white line above), and the pending second mode 12 then ends the stream.
std::vector<uint8_t> endsAfterTwoRows() {
  HeaderFields header;
  header.width = 16;
  header.height = 4;
  return fileBytes(header, streamBytes("0 1 000010"));
}

// Statuses and messages name the file and the cause; damaged files keep the rows decoded,
// fill the rest with pixel value 1 (white with polarity 0) and exit 3; --strict makes them
// failures with nothing written; no temporary file is left behind.
TEST(MirlConvert, BadFilesGetTheirStatusAndMessage) {
  TempDir dir;
  const BilevelImage page = pageImage(1200, 400);
  const std::vector<uint8_t> whole = encoded(page, options(false, 2));
  writeFile(
      dir / "cut.mirl",
      std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
  writeFile(dir / "early.mirl", endsAfterTwoRows());
  writeFile(dir / "picture.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'});
  writeFile(dir / "header.mirl", {'M', 'I', 'R', 'L', 0, 0});
  struct Case {
    const char* input;
    bool strict;
    int status;
    std::vector<std::string> messages;
    bool written;
  } cases[] = {
      {"missing.mirl", false, 1, {"missing.mirl: No such file or directory"}, false},
      {"picture.png", false, 1, {"picture.png: not a MIRL Proprietary file"}, false},
      {"header.mirl", false, 1, {"header.mirl: not a MIRL Proprietary file"}, false},
      {"cut.mirl",
       false,
       3,
       {"cut.mirl: damaged, truncated: the file ends after ", " of 400 rows"},
       true},
      {"early.mirl",
       false,
       3,
       {"early.mirl: damaged, the coded data ends after 2 of 4 rows"},
       true},
      {"cut.mirl", true, 1, {"cut.mirl: damaged", "--strict: nothing written"}, false},
      {"early.mirl", true, 1, {"early.mirl: damaged", "--strict: nothing written"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.strict ? " --strict" : ""));
    const fs::path output = dir / "out.pbm";
    std::vector<std::string> args = {"convert", (dir / c.input).string(), "-o", output.string()};
    if (c.strict) args.push_back("--strict");
    Outcome run = mirl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& m : c.messages) EXPECT_TRUE(contains(run.err, m)) << run.err;
    EXPECT_EQ(fs::exists(output), c.written);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    fs::remove(output);
  }
}

// The rows kept from a cut file are the page's own, however the module decodes the bytes left
// in its buffer past the end of the file; every row after them is white, and the file is
// reported as truncated even when those leftover bytes decode to a terminator or to every
// missing row.
TEST(MirlConvert, TruncatedFileKeepsOnlyItsOwnRows) {
  TempDir dir;
  const BilevelImage page = pageImage(1200, 400);
  const Raster want = shown(page, false);
  for (uint16_t variant : {0, 1, 2}) {
    for (int part : {1, 2, 3}) {
      SCOPED_TRACE("variant " + std::to_string(variant) + ", 1/" + std::to_string(part));
      const std::vector<uint8_t> whole = encoded(page, options(false, variant));
      writeFile(dir / "cut.mirl",
                std::vector<uint8_t>(whole.begin(),
                                     whole.begin() + static_cast<long>(whole.size() / part)));
      Outcome run =
          mirl({"convert", (dir / "cut.mirl").string(), "-o", (dir / "cut.pbm").string()});
      if (part == 1) {  // the whole file: complete, and the check does not doubt it
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(compareRasters(readImage(dir / "cut.pbm"), want), "");
        continue;
      }
      ASSERT_EQ(run.status, 3) << run.err;
      const size_t at = run.err.find("truncated: the file ends after ");
      ASSERT_NE(at, std::string::npos) << run.err;
      const int decoded = std::atoi(run.err.c_str() + at + 31);
      EXPECT_GT(decoded, 0);
      EXPECT_LT(decoded, 400);
      const Raster got = readImage(dir / "cut.pbm");
      ASSERT_EQ(got.height, 400);
      int wrong = 0, firstWrong = -1;
      for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 1200; ++x) {
          if (got.at(x, y) != (y < decoded && want.at(x, y))) {
            ++wrong;
            if (firstWrong < 0) firstWrong = y;
          }
        }
      }
      EXPECT_EQ(wrong, 0) << "first in row " << firstWrong << " with " << decoded << " rows kept";
    }
  }
}

// ---- Batches -----------------------------------------------------------------------------

// Folders are taken with -r and their layout kept under -d; two jobs convert them; the bad
// file is named in the summary, the others are converted, and the status says one failed.
TEST(MirlBatch, TwoJobsAndOneBadFile) {
  TempDir dir;
  fs::create_directories(dir / "in/sub");
  std::vector<std::pair<std::string, BilevelImage>> pages;
  for (uint32_t k = 0; k < 4; ++k) {
    std::string name = (k % 2 == 0 ? "in/" : "in/sub/") + std::string("p") + std::to_string(k);
    pages.emplace_back(name, pageImage(300 + k, 200, k + 7));
    writeFile(dir / (name + ".mirl"), encoded(pages.back().second, options(k == 3, 1)));
  }
  writeFile(dir / "in/sub/bad.mirl", {'n', 'o', 'p', 'e'});
  Outcome run = mirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(),
                      "--jobs", "2", "--format", "tiff"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(contains(run.err, "bad.mirl: not a MIRL Proprietary file")) << run.err;
  EXPECT_TRUE(contains(run.err, "4 converted, 0 damaged, 1 failed")) << run.err;
  EXPECT_TRUE(contains(run.err, "failed:\n  " + (dir / "in/sub/bad.mirl").string())) << run.err;
  for (size_t k = 0; k < pages.size(); ++k) {
    SCOPED_TRACE(pages[k].first);
    std::string relative = pages[k].first.substr(3) + ".tif";  // under in/
    EXPECT_EQ(compareRasters(readTiff(dir / ("out/" + relative)), shown(pages[k].second, k == 3)),
              "");
  }
  EXPECT_FALSE(fs::exists(dir / "out/sub/bad.tif"));

  // Damaged but nothing failed: status 3, and the damaged file is named.
  writeFile(dir / "in/sub/bad.mirl", endsAfterTwoRows());
  Outcome damaged =
      mirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "-j", "2", "-q"});
  EXPECT_EQ(damaged.status, 3) << damaged.err;
  EXPECT_TRUE(contains(damaged.err, "bad.mirl: damaged")) << damaged.err;
  EXPECT_FALSE(contains(damaged.err, "converted,")) << "-q shows no summary";
}

// Two inputs of the same name would overwrite each other's output in one folder.
TEST(MirlBatch, RefusesOutputsThatCollide) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  writeFile(dir / "a/page.mirl", encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "b/page.mirl", encoded(pageImage(16, 16, 2), options(false, 1)));
  Outcome run = mirl({"convert", (dir / "a/page.mirl").string(), (dir / "b/page.mirl").string(),
                      "-d", (dir / "out").string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "would both be written to")) << run.err;
  EXPECT_FALSE(fs::exists(dir / "out/page.png"));
}

// Ctrl-C stops a batch: status 130, a summary of what was not done, no temporary files, and
// every output that is there is complete; a second Ctrl-C stops at once, as cleanly.
TEST(MirlBatch, InterruptStopsCleanly) {
  TempDir dir;
  fs::create_directories(dir / "in");
  const BilevelImage page = pageImage(2400, 3000);
  const std::vector<uint8_t> file = encoded(page, options(false, 1));
  constexpr int kFiles = 40;
  for (int k = 0; k < kFiles; ++k) writeFile(dir / ("in/p" + std::to_string(k) + ".mirl"), file);
  pid_t pid = spawnMirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "-j",
                         "1", "--no-progress"},
                        dir / "stdout", dir / "stderr");
  ASSERT_GT(pid, 0);
  // Wait for the first output, then interrupt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir / "out/p0.png") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitStatus(pid), 130) << readFile(dir / "stderr");
  EXPECT_TRUE(contains(readFile(dir / "stderr"), "not done (interrupted)"))
      << readFile(dir / "stderr");
  EXPECT_TRUE(leftovers(dir.path()).empty());
  int outputs = 0;
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    ++outputs;
    EXPECT_EQ(compareRasters(readPng(entry.path()), shown(page, false)), "") << entry.path();
  }
  EXPECT_GE(outputs, 1);
  EXPECT_LT(outputs, kFiles);

  // A second Ctrl-C ends the process at once, and still takes the temporary files with it.
  fs::remove_all(dir / "out");
  pid = spawnMirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "-j", "4",
                   "--no-progress"},
                  dir / "stdout", dir / "stderr");
  ASSERT_GT(pid, 0);
  while (!writingInto(pid, dir / "out") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGINT);
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitStatus(pid), 130) << readFile(dir / "stderr");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// ---- encode ------------------------------------------------------------------------------

// PBM -> mirl -> PBM gives the same raster for every option that keeps it lossless, and PNG and
// TIFF inputs read the same as the PBM they were converted from.
TEST(MirlEncode, RoundTripsThroughEveryInputFormat) {
  TempDir dir;
  const BilevelImage page = pageImage(203, 157);
  const Raster want = shown(page, false);
  // The input PBM, with a comment line as scanners and renderers write them.
  std::string pbm = "P4\n# made by the test\n203 157\n";
  for (int y = 0; y < want.height; ++y) {
    for (int byte = 0; byte < (want.width + 7) / 8; ++byte) {
      uint8_t bits = 0;
      for (int b = 0; b < 8 && byte * 8 + b < want.width; ++b) {
        if (want.at(byte * 8 + b, y)) bits |= static_cast<uint8_t>(0x80 >> b);
      }
      pbm += static_cast<char>(bits);
    }
  }
  writeFile(dir / "in.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
  const std::vector<std::vector<std::string>> settings = {{},
                                                          {"--variant", "0"},
                                                          {"--variant", "2"},
                                                          {"--polarity", "1"},
                                                          {"--lossy", "0"},
                                                          {"--tier3", "6"},
                                                          {"--best", "--variant", "2"}};
  for (const auto& extra : settings) {
    SCOPED_TRACE(extra.empty() ? "defaults" : extra[0] + " " + extra[1]);
    std::vector<std::string> args = {"encode", (dir / "in.pbm").string(),
                                     (dir / "page.mirl").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome encode = mirl(args);
    ASSERT_EQ(encode.status, 0) << encode.err;
    ASSERT_EQ(
        mirl({"convert", (dir / "page.mirl").string(), "-o", (dir / "back.pbm").string()}).status,
        0);
    EXPECT_EQ(compareRasters(readImage(dir / "back.pbm"), want), "");
  }
  // PNG and TIFF inputs: made from page.mirl, encoded again, converted back to PBM.
  for (const char* format : {"png", "tif"}) {
    SCOPED_TRACE(format);
    const std::string image = (dir / (std::string("page.") + format)).string();
    ASSERT_EQ(mirl({"convert", (dir / "page.mirl").string(), "-o", image}).status, 0);
    ASSERT_EQ(mirl({"encode", image, (dir / "again.mirl").string()}).status, 0);
    ASSERT_EQ(
        mirl({"convert", (dir / "again.mirl").string(), "-o", (dir / "back.pbm").string()}).status,
        0);
    EXPECT_EQ(compareRasters(readImage(dir / "back.pbm"), want), "");
  }
  // Standard output.
  Outcome toStdout = mirl({"encode", (dir / "in.pbm").string(), "-"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out.substr(0, 4), "MIRL");
}

// A run too long for the narrow tier-3 escapes makes the encoder read the rows a second time;
// the input is read again from its start and the file still comes back exactly.
TEST(MirlEncode, ReadsTheInputAgainForWideEscapes) {
  TempDir dir;
  std::string pbm = "P4\n8000 3\n";
  for (int y = 0; y < 3; ++y) {
    for (int byte = 0; byte < 1000; ++byte) pbm += static_cast<char>(byte == 625 + y ? 0xFF : 0);
  }
  writeFile(dir / "long.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
  ASSERT_EQ(mirl({"encode", (dir / "long.pbm").string(), (dir / "long.mirl").string()}).status, 0);
  EXPECT_EQ(
      Json::parse(mirl({"info", "--json", (dir / "long.mirl").string()}).out)[0]["tier3_width"], 6);
  ASSERT_EQ(
      mirl({"convert", (dir / "long.mirl").string(), "-o", (dir / "back.pbm").string()}).status, 0);
  EXPECT_EQ(readFile(dir / "back.pbm"), pbm);
}

// Lossy row skipping leaves rows out, stays within its bound of wrong pixels per left-out row,
// and needs a variant with row-pair flags.
TEST(MirlEncode, LossyRowSkippingKeepsItsBound) {
  TempDir dir;
  const BilevelImage page = pageImage(400, 300, 3);
  const std::vector<uint8_t> lossless = encoded(page, options(false, 2));
  writeFile(dir / "in.mirl", lossless);
  ASSERT_EQ(mirl({"convert", (dir / "in.mirl").string(), "-o", (dir / "in.pbm").string()}).status,
            0);
  constexpr int kMax = 6;
  Outcome run = mirl({"encode", "-v", (dir / "in.pbm").string(), (dir / "lossy.mirl").string(),
                      "--lossy", std::to_string(kMax)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(fs::file_size(dir / "lossy.mirl"), lossless.size());
  ASSERT_EQ(
      mirl({"convert", (dir / "lossy.mirl").string(), "-o", (dir / "back.pbm").string()}).status,
      0);
  const Raster got = readImage(dir / "back.pbm");
  const Raster want = shown(page, false);
  ASSERT_EQ(got.height, want.height);
  for (int y = 0; y < want.height; ++y) {
    int wrong = 0;
    for (int x = 0; x < want.width; ++x) wrong += got.at(x, y) != want.at(x, y);
    EXPECT_LE(wrong, y % 2 == 0 ? kMax : 0) << "row " << y;  // only first rows of pairs
  }
  Outcome refused = mirl({"encode", (dir / "in.pbm").string(), (dir / "x.mirl").string(), "--lossy",
                          "3", "--variant", "1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "--lossy needs a coding variant of 2")) << refused.err;
  EXPECT_FALSE(fs::exists(dir / "x.mirl"));
}

TEST(MirlEncode, NamesInputsItCannotRead) {
  TempDir dir;
  writeFile(dir / "notes.txt", {'h', 'i'});
  writeFile(dir / "short.pbm", {'P', '4', '\n', '9', ' ', '9', '\n', 0});
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"missing.pbm", "missing.pbm: No such file or directory"},
      {"notes.txt", "notes.txt: not a PBM, PGM, PPM, PNG or TIFF file"},
      {"short.pbm", "short.pbm: the PBM data ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Outcome run = mirl({"encode", (dir / c.input).string(), (dir / "out.mirl").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(fs::exists(dir / "out.mirl"));
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
  // Written over its own input, the image would be lost.
  writeFile(dir / "page.pbm", {'P', '4', '\n', '8', ' ', '1', '\n', 0x0F});
  Outcome same = mirl({"encode", (dir / "page.pbm").string(), "-o", (dir / "page.pbm").string()});
  EXPECT_EQ(same.status, 1);
  EXPECT_TRUE(contains(same.err, "page.pbm: the output would replace the input")) << same.err;
  EXPECT_EQ(readFile(dir / "page.pbm"), std::string("P4\n8 1\n\x0F"));
}

// ---- encode: images that are not bilevel, many pages, many files ------------------------

// The raster of a .mirl file, converted to PBM by the binary.
Raster mirlRaster(const TempDir& dir, const fs::path& file) {
  const fs::path back = dir / "back.pbm";
  Outcome run = mirl({"convert", file.string(), "-o", back.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return readImage(back);
}

Raster rasterOf(int width, int height, const std::function<bool(int, int)>& black) {
  Raster r{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) r.black.push_back(black(x, y));
  }
  return r;
}

// The note `mirl encode` gives when it chose a threshold for the user.
std::string thresholdNote(const std::string& input, const char* kind) {
  return input + ": " + kind + " input thresholded at 50 %; --threshold or --dither to choose";
}

// Grey and colour pixels become black and white by Rec. 709 luminance, transparency over
// white; the default threshold is said once, a chosen one or a bilevel result is not.
TEST(MirlEncode, GreyAndColourFollowTheThresholdAndSayWhenItWasChosen) {
  TempDir dir;
  std::string pgm = "P5\n256 4\n255\n";
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 256; ++x) pgm += static_cast<char>(x);
  }
  writeFile(dir / "gradient.pgm", std::vector<uint8_t>(pgm.begin(), pgm.end()));
  // Red (luminance 21 %) with a blue circle (7 %): both below half.
  const auto inCircle = [](int x, int y) {
    return (x - 32) * (x - 32) + (y - 32) * (y - 32) < 400;
  };
  PngImage redBlue{64, 64, PNG_COLOR_TYPE_RGB, {}, {}};
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const bool blue = inCircle(x, y);
      redBlue.samples.insert(redBlue.samples.end(),
                             {uint8_t(blue ? 0 : 255), 0, uint8_t(blue ? 255 : 0)});
    }
  }
  ASSERT_TRUE(writePng((dir / "redblue.png").string(), redBlue));
  // Black everywhere, transparent on the left half, half-transparent grey on row 1.
  PngImage alpha{16, 2, PNG_COLOR_TYPE_RGB_ALPHA, {}, {}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 16; ++x) {
      const uint8_t grey = y == 0 ? 0 : 100;  // 100 at alpha 128 over white is 177: white
      alpha.samples.insert(alpha.samples.end(), {grey, grey, grey,
                                                 uint8_t(x < 8    ? 0
                                                         : y == 0 ? 255
                                                                  : 128)});
    }
  }
  ASSERT_TRUE(writePng((dir / "alpha.png").string(), alpha));

  struct Case {
    const char* input;
    std::vector<std::string> args;
    Raster want;
    const char* note;  // the kind named in the note, or null for no note
  } cases[] = {
      {"gradient.pgm", {}, rasterOf(256, 4, [](int x, int) { return x < 128; }), "greyscale"},
      {"gradient.pgm",
       {"--threshold", "25"},
       rasterOf(256, 4, [](int x, int) { return x * 100 < 25 * 255; }),
       nullptr},
      {"redblue.png", {}, rasterOf(64, 64, [](int, int) { return true; }), "colour"},
      {"redblue.png", {"--threshold", "15"}, rasterOf(64, 64, inCircle), nullptr},
      {"alpha.png", {}, rasterOf(16, 2, [](int x, int y) { return x >= 8 && y == 0; }), "colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.args.empty() ? "" : " " + c.args[1]));
    std::vector<std::string> args = {"encode", (dir / c.input).string(),
                                     (dir / "out.mirl").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome run = mirl(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out.mirl"), c.want), "");
    if (c.note != nullptr) {
      const std::string note = "mirl: " + thresholdNote((dir / c.input).string(), c.note) + "\n";
      EXPECT_EQ(run.err, note);
    } else {
      EXPECT_EQ(run.err, "");
    }
  }
}

// Error diffusion keeps the grey level as the share of black pixels, column by column, and
// the encoder's second reading of the page (wide escapes) dithers it the same way.
TEST(MirlEncode, DitherKeepsTheGreyLevel) {
  TempDir dir;
  for (int width : {256, 8000}) {
    SCOPED_TRACE(width);
    const int height = 64;
    std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) pgm += static_cast<char>(x * 256 / width);
    }
    writeFile(dir / "gradient.pgm", std::vector<uint8_t>(pgm.begin(), pgm.end()));
    Outcome run = mirl({"encode", "--dither", (dir / "gradient.pgm").string(),
                        (dir / "out.mirl").string(), "--tier3", width > 256 ? "auto" : "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Raster got = mirlRaster(dir, dir / "out.mirl");
    ASSERT_EQ(got.width, width);
    // Bands of 1/16 of the width: the share of black is 1 - grey / 255, within 3 %.
    for (int band = 0; band < 16; ++band) {
      int black = 0, pixels = 0;
      for (int y = 0; y < height; ++y) {
        for (int x = band * width / 16; x < (band + 1) * width / 16; ++x, ++pixels) {
          black += got.at(x, y);
        }
      }
      const double grey = (band * 16 + 7.5) / 255;
      EXPECT_NEAR(static_cast<double>(black) / pixels, 1 - grey, 0.03) << "band " << band;
    }
  }
}

// A picture of black and white pixels as other programs store it: every netpbm type, and
// TIFF in each layout the tool reads (libtiff's RGBA reader for the tiled one).
TEST(MirlEncode, ReadsEveryNetpbmTypeAndTiffLayout) {
  TempDir dir;
  const Raster want = shown(pageImage(37, 21, 4), false);
  const auto pixels = [&](const std::function<std::vector<uint8_t>(bool)>& sample) {
    std::vector<uint8_t> out;
    for (bool black : want.black) {
      const std::vector<uint8_t> s = sample(black);
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  };
  const auto text = [&](const std::string& header, const std::function<std::string(bool)>& s) {
    std::string out = header;
    for (size_t i = 0; i < want.black.size(); ++i)
      out += s(want.black[i]) + (i % 37 == 36 ? "\n" : " ");
    return std::vector<uint8_t>(out.begin(), out.end());
  };
  const auto raw = [&](const std::string& header, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  };
  const auto u16 = [](uint16_t v) {
    std::vector<uint8_t> b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
  };
  struct Netpbm {
    const char* name;
    std::vector<uint8_t> bytes;
  } netpbm[] = {
      {"p1.pbm", text("P1\n37 21\n", [](bool b) { return b ? "1" : "0"; })},
      {"p2.pgm", text("P2\n37 21\n# grey\n1000\n", [](bool b) { return b ? "0" : "1000"; })},
      {"p3.ppm", text("P3\n37 21\n255\n", [](bool b) { return b ? "0 0 0" : "255 255 255"; })},
      {"p5.pgm", raw("P5\n37 21\n65535\n", pixels([](bool b) {
                       return std::vector<uint8_t>{uint8_t(b ? 0 : 255), uint8_t(b ? 0 : 255)};
                     }))},
      {"p6.ppm",
       raw("P6 37 21 255\n", pixels([](bool b) { return std::vector<uint8_t>(3, b ? 0 : 255); }))},
  };
  for (const Netpbm& n : netpbm) writeFile(dir / n.name, n.bytes);

  TiffPage grey{37, 21};
  grey.data = pixels([](bool b) { return std::vector<uint8_t>{uint8_t(b ? 0 : 255)}; });
  TiffPage wide16{37, 21, 16, 1, PHOTOMETRIC_MINISWHITE};
  wide16.data = pixels([&](bool b) { return u16(b ? 65535 : 0); });
  TiffPage rgb{37, 21, 8, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW};
  rgb.data = pixels([](bool b) { return std::vector<uint8_t>(3, b ? 0 : 255); });
  TiffPage rgba{37, 21, 8, 4, PHOTOMETRIC_RGB, COMPRESSION_NONE, EXTRASAMPLE_UNASSALPHA};
  rgba.data = pixels([](bool b) { return std::vector<uint8_t>{0, 0, 0, uint8_t(b ? 255 : 0)}; });
  TiffPage palette{37, 21, 8, 1, PHOTOMETRIC_PALETTE};
  palette.colourMap.assign(3 * 256, 0);
  for (int c = 0; c < 3; ++c) palette.colourMap[c * 256 + 7] = 65535;  // entry 7 is white
  palette.data = pixels([](bool b) { return std::vector<uint8_t>{uint8_t(b ? 0 : 7)}; });
  TiffPage palette4{37, 21, 4, 1, PHOTOMETRIC_PALETTE, COMPRESSION_PACKBITS};
  palette4.colourMap.assign(3 * 16, 65535);
  for (int c = 0; c < 3; ++c) palette4.colourMap[c * 16 + 9] = 0;  // entry 9 is black
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 37; x += 2) {
      const auto nibble = [&](int px) { return px < 37 && want.at(px, y) ? 9 : 0; };
      palette4.data.push_back(static_cast<uint8_t>(nibble(x) << 4 | nibble(x + 1)));
    }
  }
  TiffPage tiled = grey;
  tiled.tile = 16;
  const std::pair<const char*, TiffPage> tiffs[] = {
      {"grey.tif", grey},       {"grey16.tif", wide16},     {"rgb.tif", rgb},    {"rgba.tif", rgba},
      {"palette.tif", palette}, {"palette4.tif", palette4}, {"tiled.tif", tiled}};
  std::vector<std::string> names;
  for (const Netpbm& n : netpbm) names.push_back(n.name);
  for (const auto& [name, page] : tiffs) {
    ASSERT_TRUE(writeTiff((dir / name).string(), {page})) << name;
    names.push_back(name);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Outcome run = mirl({"encode", (dir / name).string(), (dir / "out.mirl").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");  // black and white only: nothing was chosen
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out.mirl"), want), "");
  }
}

// Every page of a multipage TIFF (its reduced images left out) and of a netpbm file holding
// several images becomes a file of its own, numbered before the extension; --page picks one.
TEST(MirlEncode, EveryPageBecomesAFile) {
  TempDir dir;
  const Raster first = shown(pageImage(40, 30, 5), false);
  const Raster second = shown(pageImage(24, 50, 6), false);
  const auto greyPage = [](const Raster& r) {
    TiffPage page{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    for (bool black : r.black) page.data.push_back(black ? 0 : 255);
    return page;
  };
  TiffPage thumbnail = greyPage(shown(pageImage(8, 8, 7), false));
  thumbnail.subfileType = FILETYPE_REDUCEDIMAGE;
  ASSERT_TRUE(
      writeTiff((dir / "scan.tif").string(), {greyPage(first), thumbnail, greyPage(second)}));
  // A P4 image, then a P1 image.
  std::string pbm = "P4\n40 30\n";
  for (int y = 0; y < 30; ++y) {
    for (int byte = 0; byte < 5; ++byte) {
      uint8_t bits = 0;
      for (int b = 0; b < 8; ++b)
        bits |= static_cast<uint8_t>(first.at(byte * 8 + b, y) << (7 - b));
      pbm += static_cast<char>(bits);
    }
  }
  pbm += "P1\n24 50\n";
  for (bool black : second.black) pbm += black ? '1' : '0';
  writeFile(dir / "two.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));

  for (const char* input : {"scan.tif", "two.pbm"}) {
    SCOPED_TRACE(input);
    const std::string name = (dir / input).string();
    Outcome all = mirl({"encode", name, (dir / "out.mirl").string()});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_FALSE(fs::exists(dir / "out.mirl"));
    EXPECT_FALSE(fs::exists(dir / "out-3.mirl"));
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out-1.mirl"), first), "");
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out-2.mirl"), second), "");
    fs::remove(dir / "out-1.mirl");
    fs::remove(dir / "out-2.mirl");

    Outcome picked = mirl({"encode", "--page", "2", name, (dir / "page.mirl").string()});
    ASSERT_EQ(picked.status, 0) << picked.err;
    EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "page.mirl"), second), "");
    EXPECT_FALSE(fs::exists(dir / "page-2.mirl"));

    Outcome beyond = mirl({"encode", "--page", "3", name, (dir / "x.mirl").string()});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_TRUE(contains(beyond.err, name + ": --page 3 asked for, but it has 2 pages"))
        << beyond.err;
    Outcome toStdout = mirl({"encode", name, "-"});
    EXPECT_EQ(toStdout.status, 1);
    EXPECT_TRUE(contains(toStdout.err, "choose one with --page")) << toStdout.err;
    EXPECT_EQ(toStdout.out, "");
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// What libtiff and libpng report fails the file with their own words, naming it; their
// warnings are the tool's messages, not the libraries' raw lines.
TEST(MirlEncode, LibraryErrorsFailTheFileAndWarningsAreNamed) {
  TempDir dir;
  TiffPage garbage{64, 64, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4};
  garbage.raw = true;
  std::mt19937 rng(9);
  for (int i = 0; i < 600; ++i) garbage.data.push_back(static_cast<uint8_t>(rng()));
  ASSERT_TRUE(writeTiff((dir / "garbage.tif").string(), {garbage}));

  PngImage page{32, 32, PNG_COLOR_TYPE_GRAY, std::vector<uint8_t>(32 * 32, 255),
                "made by the test"};
  ASSERT_TRUE(writePng((dir / "page.png").string(), page));
  std::string png = readFile(dir / "page.png");
  // A byte of the image data changed (its chunk's CRC then fails), and a byte of the text.
  std::string badData = png, badText = png;
  badData[png.find("IDAT") + 6] ^= 0x01;
  badText[png.find("tEXt") + 6] ^= 0x01;
  writeFile(dir / "bad-data.png", std::vector<uint8_t>(badData.begin(), badData.end()));
  writeFile(dir / "bad-text.png", std::vector<uint8_t>(badText.begin(), badText.end()));

  // A tag libtiff does not know: the Software tag's number changed to 65000.
  TiffPage tagged{8, 8};
  tagged.data.assign(64, 255);
  tagged.software = "made by the test";
  ASSERT_TRUE(writeTiff((dir / "tagged.tif").string(), {tagged}));
  std::string tiff = readFile(dir / "tagged.tif");
  const size_t entry = tiff.find(std::string("\x31\x01\x02\x00", 4));
  ASSERT_NE(entry, std::string::npos);
  tiff[entry] = '\xE8';
  tiff[entry + 1] = '\xFD';
  writeFile(dir / "tagged.tif", std::vector<uint8_t>(tiff.begin(), tiff.end()));

  struct Case {
    const char* input;
    int status;
    std::string message;
  } cases[] = {
      {"garbage.tif", 1, "garbage.tif: cannot read the TIFF: Fax4Decode: "},
      {"tagged.tif", 0,
       "mirl: warning: " + (dir / "tagged.tif").string() + ": TIFFReadDirectory: "},
      {"bad-data.png", 1, "bad-data.png: cannot read the PNG: IDAT: "},
      {"bad-text.png", 0,
       "mirl: warning: " + (dir / "bad-text.png").string() + ": tEXt: CRC error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Outcome run = mirl({"encode", (dir / c.input).string(), (dir / "out.mirl").string()});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
    EXPECT_FALSE(contains(run.err, "libpng")) << run.err;
    EXPECT_EQ(fs::exists(dir / "out.mirl"), c.status == 0);
    fs::remove(dir / "out.mirl");
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A folder of scans becomes a folder of .mirl files; a re-run with --skip-existing leaves the
// outputs newer than their inputs alone and does the rest.
TEST(MirlEncode, FoldersInBatchesAndReRunsSkipWhatIsDone) {
  TempDir dir;
  fs::create_directories(dir / "in/sub");
  const BilevelImage page = pageImage(48, 20, 8);
  const Raster want = shown(page, false);
  std::string pbm = "P1\n48 20\n";
  for (bool black : want.black) pbm += black ? "1 " : "0 ";
  writeFile(dir / "in/a.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
  TiffPage tiff{48, 20};
  for (bool black : want.black) tiff.data.push_back(black ? 0 : 255);
  ASSERT_TRUE(writeTiff((dir / "in/sub/b.tif").string(), {tiff}));
  writeFile(dir / "in/sub/c.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0});
  writeFile(dir / "in/notes.txt", {'h', 'i'});

  const std::vector<std::string> batch = {
      "encode", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "-j", "2"};
  auto runBatch = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = batch;
    args.insert(args.end(), extra.begin(), extra.end());
    return mirl(args);
  };
  Outcome first = runBatch({});
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(
      contains(first.err, "2 encoded, 1 failed\nfailed:\n  " + (dir / "in/sub/c.png").string()))
      << first.err;
  EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out/a.mirl"), want), "");
  EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "out/sub/b.mirl"), want), "");
  EXPECT_FALSE(fs::exists(dir / "out/notes.mirl"));

  Outcome again = runBatch({"--skip-existing"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "0 encoded, 1 failed, 2 skipped (up to date)")) << again.err;
  // An input changed after its output was written is encoded again.
  fs::last_write_time(dir / "in/a.pbm",
                      fs::last_write_time(dir / "out/a.mirl") + std::chrono::seconds(5));
  Outcome changed = runBatch({"--skip-existing"});
  EXPECT_TRUE(contains(changed.err, "1 encoded, 1 failed, 1 skipped (up to date)")) << changed.err;
  EXPECT_GT(fs::last_write_time(dir / "out/a.mirl"), fs::last_write_time(dir / "out/sub/b.mirl"));

  // Several inputs without -d: each output beside its input.
  Outcome beside = mirl({"encode", (dir / "in/a.pbm").string(), (dir / "in/sub/b.tif").string()});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_TRUE(contains(beside.err, "2 encoded, 0 failed")) << beside.err;
  EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "in/a.mirl"), want), "");
  EXPECT_EQ(compareRasters(mirlRaster(dir, dir / "in/sub/b.mirl"), want), "");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Ctrl-C while a page is being encoded stops the encoder between rows: exit status 130, and
// neither the output nor its temporary file is left.
TEST(MirlEncode, InterruptLeavesNothingBehind) {
  TempDir dir;
  std::string pgm = "P5\n3000 3000\n255\n";
  std::string row;
  for (int x = 0; x < 3000; ++x) row += static_cast<char>(x * 7);
  for (int y = 0; y < 3000; ++y) pgm += row;
  writeFile(dir / "big.pgm", std::vector<uint8_t>(pgm.begin(), pgm.end()));
  pid_t pid =
      spawnMirl({"encode", "--dither", (dir / "big.pgm").string(), (dir / "big.mirl").string()},
                dir / "stdout", dir / "stderr");
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!writingInto(pid, dir.path()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGINT);
  EXPECT_EQ(waitStatus(pid), 130) << readFile(dir / "stderr");
  EXPECT_TRUE(contains(readFile(dir / "stderr"), "not done (interrupted)"))
      << readFile(dir / "stderr");
  EXPECT_FALSE(fs::exists(dir / "big.mirl"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// ---- info --check, --short and JSON --------------------------------------------------------

// --check decodes the whole file: complete, or what is damaged with status 3; --short gives a
// line per file.
TEST(MirlInfo, CheckAndShort) {
  TempDir dir;
  const std::vector<uint8_t> whole = encoded(pageImage(1200, 400), options(false, 2));
  writeFile(dir / "whole.mirl", whole);
  writeFile(dir / "cut.mirl", std::vector<uint8_t>(whole.begin(), whole.begin() + 2000));
  const std::string size = std::to_string(whole.size());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected on standard output
  } cases[] = {
      {{"--short", "whole.mirl"}, 0, "whole.mirl: MIRL 1200x400 variant 2, " + size + " bytes\n"},
      {{"--short", "--check", "whole.mirl"},
       0,
       "whole.mirl: MIRL 1200x400 variant 2, " + size + " bytes, complete\n"},
      {{"--short", "--check", "cut.mirl"},
       3,
       "cut.mirl: MIRL 1200x400 variant 2, 2000 bytes, damaged: truncated: the file ends after "},
      {{"--check", "whole.mirl"}, 0, "  check           complete\n"},
      {{"--check", "cut.mirl"}, 3, "  check           damaged: truncated: the file ends after "},
      {{"cut.mirl"}, 0, "  file size       2000 bytes\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"info"};
    for (const std::string& a : c.args)
      args.push_back(a.ends_with(".mirl") ? (dir / a).string() : a);
    SCOPED_TRACE(args.back() + " " + c.args.front());
    Outcome run = mirl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string want =
        c.args.front() == "--short" ? dir.path().string() + "/" + c.out : c.out;
    EXPECT_TRUE(contains(run.out, want)) << run.out;
  }
  Outcome json = mirl({"info", "--json", "--check", (dir / "cut.mirl").string()});
  EXPECT_EQ(json.status, 3);
  const Json cut = Json::parse(json.out)[0];
  EXPECT_EQ(cut["check"], "damaged");
  EXPECT_TRUE(contains(cut["damage"].get<std::string>(), "of 400 rows")) << cut.dump();
}

// A name that is not UTF-8 gives valid JSON all the same: "file" with U+FFFD for the bytes
// that are not, "file_bytes" with every byte; a valid name has no "file_bytes".
TEST(MirlInfo, JsonKeepsNamesThatAreNotUtf8) {
  TempDir dir;
  fs::create_directories(dir / "in");
  const std::string latin1 = "caf\xE9.mirl";
  const std::string utf8 = "caf\xC3\xA9.mirl";
  writeFile(dir / "in" / latin1, encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "in" / utf8, encoded(pageImage(16, 16), options(false, 1)));
  Outcome run = mirl({"info", "--json", "-r", (dir / "in").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json all = Json::parse(run.out);  // throws on invalid UTF-8
  ASSERT_EQ(all.size(), 2u);
  int bad = 0;
  for (const Json& entry : all) {
    const std::string name = entry["file"];
    if (name.ends_with(utf8)) {
      EXPECT_FALSE(entry.contains("file_bytes"));
      continue;
    }
    ++bad;
    EXPECT_TRUE(name.ends_with("caf\xEF\xBF\xBD.mirl")) << name;
    std::string bytes;
    for (const Json& b : entry["file_bytes"]) bytes.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(bytes, (dir / "in" / latin1).string());
  }
  EXPECT_EQ(bad, 1);
}

// ---- Folders --------------------------------------------------------------------------------

// -r takes files in natural order (page2 before page10), for --merge as for the rest; a folder
// given to -o is named as one; a .mirl link to nothing is a failure, not skipped.
TEST(MirlBatch, NaturalOrderFoldersAndDanglingLinks) {
  TempDir dir;
  fs::create_directories(dir / "in");
  // Page k is 8 * k pixels wide, so the merged document shows the order.
  const int pages[] = {1, 2, 3, 10, 11, 20};
  for (int k : pages) {
    writeFile(dir / ("in/page" + std::to_string(k) + ".mirl"),
              encoded(pageImage(8 * static_cast<uint32_t>(k), 8), options(false, 1)));
  }
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    Outcome merge = mirl({"convert", "-r", (dir / "in").string(), "--merge",
                          (dir / "all.tif").string(), "--jobs", jobs});
    ASSERT_EQ(merge.status, 0) << merge.err;
    EXPECT_EQ(tiffPageWidths(dir / "all.tif"), (std::vector<uint32_t>{8, 16, 24, 80, 88, 160}));
  }
  Outcome folder = mirl({"convert", (dir / "in").string(), "-o", (dir / "x.png").string()});
  EXPECT_EQ(folder.status, 2);
  EXPECT_TRUE(contains(folder.err, (dir / "in").string() + ": is a folder (use -r")) << folder.err;

  fs::create_symlink("gone.mirl", dir / "in/page4.mirl");
  Outcome dangling = mirl({"convert", "-r", (dir / "in").string(), "-d", (dir / "out").string()});
  EXPECT_EQ(dangling.status, 1);
  EXPECT_TRUE(contains(dangling.err, "page4.mirl: a symbolic link to nothing")) << dangling.err;
  EXPECT_TRUE(contains(dangling.err, "6 converted, 0 damaged, 1 failed")) << dangling.err;
}

// ---- The command line --------------------------------------------------------------------

TEST(MirlCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inOut;  // expected on standard output
    std::string inErr;  // expected on standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: mirl [OPTIONS] SUBCOMMAND", ""},
      {{"--help"}, 0, "Exit status: 0 all done", ""},
      {{"info", "--help"}, 0, "Usage: mirl info [OPTIONS] FILE...", ""},
      {{"convert", "--help"}, 0, "-f,--format", ""},
      {{"encode", "--help"}, 0, "--lossy MAX", ""},
      {{"--version"}, 0, "mirl " MIRL_VERSION "\n", ""},
      {{"-V"}, 0, "mirl " MIRL_VERSION "\n", ""},
      {{}, 2, "", "A subcommand is required"},
      {{"bogus"}, 2, "", "unknown command 'bogus'"},
      {{"convert"}, 2, "", "INPUT is required"},
      {{"convert", "a.mirl", "--format", "gif"}, 2, "", "--format"},
      {{"convert", "a.mirl", "-o", "a.gif"}, 2, "", "cannot tell the output format from a.gif"},
      {{"convert", "a.mirl", "--jobs", "0"}, 2, "", "--jobs"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Outcome run = mirl(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.out, c.inOut)) << run.out;
    EXPECT_TRUE(contains(run.err, c.inErr)) << run.err;
  }
}

// ---- Which module is loaded --------------------------------------------------------------

// Runs mirl with exactly these arguments (no --module added) and MIRL_MODULE set to
// moduleEnv, or unset when it is empty.
Outcome mirlWithModuleEnv(const std::vector<std::string>& args, const std::string& moduleEnv) {
  TempDir io;
  std::vector<std::string> argv = {MIRL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 12) != "MIRL_MODULE=") env.emplace_back(*e);
  }
  if (!moduleEnv.empty()) env.push_back("MIRL_MODULE=" + moduleEnv);
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (io / "out").string(), err = (io / "err").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  Outcome run;
  run.status = waitStatus(pid);
  run.out = readFile(io / "out");
  run.err = readFile(io / "err");
  return run;
}

// Without --module or MIRL_MODULE the module is found relative to the binary (the build
// tree's lib/ here). A module that --module or MIRL_MODULE names is the one used: when it is
// missing or is no module, mirl says so, even though another module could be found.
TEST(MirlModule, NamedModuleIsUsedOrIsTheError) {
  TempDir dir;
  const std::string page = (dir / "page.mirl").string();
  writeFile(page, encoded(makeImage(40, 8), options(false, 1)));
  const std::string missing = (dir / "nowhere" / "mirlfilter.so").string();
  const std::string notModule = (dir / "mirlfilter.so").string();
  std::ofstream(notModule) << "not a shared object\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env;
    int status;
    std::string inErr;
  } cases[] = {
      {"found beside the binary", {"info", page}, "", 0, ""},
      {"MIRL_MODULE", {"info", page}, MIRL_MODULE_PATH, 0, ""},
      {"--module over MIRL_MODULE", {"--module", MIRL_MODULE_PATH, "info", page}, missing, 0, ""},
      {"missing MIRL_MODULE",
       {"info", page},
       missing,
       1,
       "the filter module " + missing + " named by MIRL_MODULE does not exist"},
      {"MIRL_MODULE not a module",
       {"info", page},
       notModule,
       1,
       "cannot load the filter module " + notModule},
      {"missing --module",
       {"--module", missing, "info", page},
       "",
       1,
       "the filter module " + missing + " does not exist"},
      {"--module not a module",
       {"--module", notModule, "info", page},
       MIRL_MODULE_PATH,
       1,
       "cannot load the filter module " + notModule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = mirlWithModuleEnv(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.inErr)) << run.err;
    if (c.status == 0) {
      EXPECT_TRUE(contains(run.out, "40 x 8 pixels")) << run.out;
    }
  }
}

}  // namespace
}  // namespace mirl::test
