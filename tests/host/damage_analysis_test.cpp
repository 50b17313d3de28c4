// Cut files decoded through the host library keep exactly the rows their bytes determine.
//
// The reference for every cut comes from the whole file, decoded once step by step with the
// whole of its coded data in one buffer (tests/support/stepwise_decode.h): how many bits of
// the stream had been taken when each row was delivered, counted from the reader's place. A
// cut keeping n coded bytes determines the rows delivered within its first 8n bits, and its
// whole decode when the whole file's decode took no more. Through the module's count of bits
// the host keeps exactly those rows and calls exactly those cuts complete; with the count
// turned off (the sampling analysis a module without it gets) it keeps the rows before the
// block boundary it placed, and those after it that every continuation agreed on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "format/file_header.h"
#include "host/damage_analysis.h"
#include "host/plugin_host.h"
#include "tests/support/stepwise_decode.h"

namespace mirl {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const uint8_t* bytes, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mirl-damage-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The module as every face loads it: it offers the count of bits.
const FilterModule& module() {
  static const FilterModule m(MIRL_MODULE_PATH);
  return m;
}

// The same module, not asked for the count: what a module without it gets.
const FilterModule& sampledModule() {
  static const FilterModule m(MIRL_MODULE_PATH, false);
  return m;
}

struct Recorded {
  int begins = 0, ends = 0;
  std::vector<std::vector<uint8_t>> rows;
};

class RecordingSink : public RowSink {
 public:
  explicit RecordingSink(Recorded& out) : out_(out) {}
  void begin(const RowFormat& format) override {
    ++out_.begins;
    bytes_ = static_cast<size_t>(format.bytesPerLine);
  }
  void row(const uint8_t* pixels, int32_t index) override {
    EXPECT_EQ(index, static_cast<int32_t>(out_.rows.size()));
    out_.rows.emplace_back(pixels, pixels + bytes_);
  }
  void end() override { ++out_.ends; }

 private:
  Recorded& out_;
  size_t bytes_ = 0;
};

struct Decoded {
  LoadReport report;
  Recorded got;
};

Decoded decode(const std::string& path, bool counted = true) {
  Decoded d;
  const FilterModule& m = counted ? module() : sampledModule();
  const Identification id = identify(m, path);
  EXPECT_EQ(id.status, IdentifyStatus::InFormat) << path;
  RecordingSink sink(d.got);
  d.report = decodeFile(m, path, id.summary, sink);
  return d;
}

// ---- Every cut of a file -------------------------------------------------------------------

fs::path sourcePath(const std::string& relative) {
  return fs::path(MIRL_SOURCE_DIR) / relative;
}

// A text-like page with some noise, so that every mode and both run colours occur.
BilevelImage textPage() {
  std::mt19937 rng(7);
  std::bernoulli_distribution speck(0.01);
  BilevelImage image = makeImage(160, 72);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      uint32_t line = y % 24, col = (x + 5 * (y / 24)) % 14;
      bool ink = line < 16 && (col == 2 || col == 3 || (col <= 9 && (line == 1 || line == 8)));
      setPixelValue(image, x, y, (ink != speck(rng)) ? 0 : 1);
    }
  }
  return image;
}

// A blank page with a small mark in its last rows: past the mark a few bits end the page
// whatever follows them, so a cut a few bytes short used to pass as whole.
BilevelImage markedPage() {
  BilevelImage image = makeImage(216, 120);
  std::fill(image.pixels.begin(), image.pixels.end(), 0xFF);
  for (uint32_t y = 112; y < 116; ++y) {
    for (uint32_t x = 150; x < 157; ++x) setPixelValue(image, x, y, (x + y) % 3 == 0 ? 1 : 0);
  }
  return image;
}

std::vector<uint8_t> encoded(const BilevelImage& image, uint16_t variant) {
  EncodeOptions options;
  options.codingVariant = variant;
  EncodeResult result = encodeImage(image, options);
  EXPECT_TRUE(result.ok) << result.error;
  return result.file;
}

// Zero bytes after the coded data up to a multiple of five bytes, as files were once written.
std::vector<uint8_t> padded(std::vector<uint8_t> file) {
  file.resize(file.size() + (5 - (file.size() - kHeaderSize) % 5) % 5, 0);
  return file;
}

// Which analysis a run of cuts goes through.
enum class Check { Counted, Sampled };

struct Subject {
  const char* name;
  std::vector<uint8_t> (*bytes)();
  int shards;
  Check check;
  int stride;  // every stride-th cut
};

// The sanitizer build is about ten times slower: it takes every MIRL_CUT_STRIDE-th cut.
#ifndef MIRL_CUT_STRIDE
#define MIRL_CUT_STRIDE 1
#endif

// Every variant, unpadded (as the encoder writes them) and padded, through the count; the
// sampling analysis on the files it was made for (padded ones, and the sample, every few cuts:
// it decodes a cut up to 65 times).
const Subject kSubjects[] = {
    {"sample", [] { return readBytes(sourcePath("examples/sample.mirl")); }, 16, Check::Counted, 1},
    {"small_v2", [] { return readBytes(sourcePath("tests/fixtures/damaged/small-v2-whole.mirl")); },
     1, Check::Counted, 1},
    {"page_v0", [] { return encoded(textPage(), 0); }, 1, Check::Counted, 1},
    {"page_v1", [] { return encoded(textPage(), 1); }, 1, Check::Counted, 1},
    {"page_v2", [] { return encoded(textPage(), 2); }, 1, Check::Counted, 1},
    {"page_v1_padded", [] { return padded(encoded(textPage(), 1)); }, 1, Check::Counted, 1},
    {"page_v2_padded", [] { return padded(encoded(textPage(), 2)); }, 1, Check::Counted, 1},
    {"marked_v0", [] { return encoded(markedPage(), 0); }, 1, Check::Counted, 1},
    {"marked_v1", [] { return encoded(markedPage(), 1); }, 1, Check::Counted, 1},
    {"marked_v2", [] { return encoded(markedPage(), 2); }, 1, Check::Counted, 1},
    {"marked_v2_padded", [] { return padded(encoded(markedPage(), 2)); }, 1, Check::Counted, 1},
    {"sampled_sample", [] { return readBytes(sourcePath("examples/sample.mirl")); }, 4,
     Check::Sampled, 8},
    {"sampled_small_v2",
     [] { return readBytes(sourcePath("tests/fixtures/damaged/small-v2-whole.mirl")); }, 1,
     Check::Sampled, 1},
    {"sampled_page_v0", [] { return padded(encoded(textPage(), 0)); }, 1, Check::Sampled, 1},
    {"sampled_page_v2", [] { return padded(encoded(textPage(), 2)); }, 1, Check::Sampled, 1},
};

// Whether a row the host gave is a row of the step-by-step decode (which may leave bits past
// the width set; the host clears them).
bool sameRow(const std::vector<uint8_t>& given, const std::vector<uint8_t>& reference,
             int32_t width) {
  const size_t bytes = reference.size();
  if (given.size() < bytes) return false;
  if (!std::equal(reference.begin(), reference.end() - 1, given.begin())) return false;
  const auto mask = static_cast<uint8_t>(width % 8 == 0 ? 0xFF : 0xFF << (8 - width % 8));
  return ((given[bytes - 1] ^ reference[bytes - 1]) & mask) == 0;
}

// A whole file and what every cut of it must give.
class Cuts {
 public:
  explicit Cuts(std::vector<uint8_t> whole)
      : whole_(std::move(whole)), reference_(test::decodeStepwise(whole_)) {
    const std::string path = (dir_ / "whole.mirl").string();
    writeBytes(path, whole_.data(), whole_.size());
    const Identification id = identify(module(), path);
    EXPECT_EQ(id.status, IdentifyStatus::InFormat);
    summary_ = id.summary;
    EXPECT_EQ(reference_.result, MIRL_LOAD_COMPLETE);
    EXPECT_EQ(reference_.rows.size(), static_cast<size_t>(summary_.info.height));
    EXPECT_LE(reference_.bitsAtEnd, 8 * static_cast<int64_t>(whole_.size() - kHeaderSize));
    for (const bool counted : {true, false}) {
      const Decoded d = decode(path, counted);
      EXPECT_EQ(d.report.status, LoadStatus::Complete) << d.report.message;
      EXPECT_EQ(d.got.rows.size(), reference_.rows.size());
      for (size_t y = 0; y < d.got.rows.size() && y < reference_.rows.size(); ++y) {
        EXPECT_TRUE(sameRow(d.got.rows[y], reference_.rows[y], summary_.info.width)) << y;
      }
    }
  }
  size_t size() const { return whole_.size(); }
  const std::vector<uint8_t>& bytes() const { return whole_; }

  // The rows delivered within the first `bits` coded bits of the whole file's decode.
  int32_t rowsWithin(int64_t bits) const {
    int32_t n = 0;
    while (n < static_cast<int32_t>(reference_.bitsAtRow.size()) &&
           reference_.bitsAtRow[static_cast<size_t>(n)] <= bits) {
      ++n;
    }
    return n;
  }

  // Decodes the first `size` bytes of the whole file and checks what the host made of them.
  void check(size_t size, Check how) const {
    SCOPED_TRACE("cut at " + std::to_string(size));
    const int32_t height = summary_.info.height;
    const std::string cutPath = (dir_ / "cut.mirl").string();
    writeBytes(cutPath, whole_.data(), size);
    const Decoded cut = decode(cutPath, how == Check::Counted);
    const LoadReport& r = cut.report;
    ASSERT_NE(r.status, LoadStatus::Failed) << r.message;
    ASSERT_EQ(cut.got.begins, 1);
    ASSERT_EQ(cut.got.ends, 1);
    ASSERT_EQ(cut.got.rows.size(), static_cast<size_t>(height));

    // The rows kept are the whole file's, then pixel value 1.
    for (int32_t y = 0; y < r.rowsDecoded; ++y) {
      ASSERT_TRUE(sameRow(cut.got.rows[static_cast<size_t>(y)],
                          reference_.rows[static_cast<size_t>(y)], summary_.info.width))
          << "row " << y << " kept from the cut is not the whole file's";
    }
    RowFormat format;
    format.width = summary_.info.width;
    format.bytesPerLine = paddedBytesPerLine(format.width);
    const std::vector<uint8_t> value1 = blankRowOf(format);
    for (int32_t y = r.rowsDecoded; y < height; ++y) {
      ASSERT_EQ(cut.got.rows[static_cast<size_t>(y)], value1) << "row " << y << " not filled";
    }

    const int64_t coded = static_cast<int64_t>(size) - kHeaderSize;
    const bool wholeDecodeWithin = reference_.bitsAtEnd <= 8 * coded;
    if (how == Check::Counted) {
      // Exactly: complete when the whole decode lies within the cut's bytes, otherwise
      // truncated after the rows delivered within them, every one of them kept.
      if (wholeDecodeWithin) {
        EXPECT_EQ(r.status, LoadStatus::Complete) << r.message;
        EXPECT_EQ(r.rowsDecoded, height);
      } else {
        EXPECT_EQ(r.status, LoadStatus::Truncated) << r.message;
        EXPECT_EQ(r.rowsDecoded, rowsWithin(8 * coded));
      }
    } else {
      // By sampling: the rows before the module's read at the block boundary the host placed
      // nearest before the cut are kept for certain; the cut is complete when its bytes hold
      // the whole decode, and may be when every row is the whole file's.
      const int32_t beforeBoundary =
          rowsWithin(8 * planBlocks(summary_.info.width, coded).boundary);
      if (wholeDecodeWithin) {
        EXPECT_EQ(r.status, LoadStatus::Complete);
      }
      if (r.status == LoadStatus::Complete) {
        EXPECT_EQ(r.rowsDecoded, height) << "called complete";
      } else {
        EXPECT_EQ(r.status, LoadStatus::Truncated) << r.message;
        EXPECT_EQ(r.rowsDecoded, beforeBoundary);
      }
    }
    if (r.status == LoadStatus::Truncated) {
      EXPECT_NE(r.message.find("truncated: the file ends after " + std::to_string(r.rowsDecoded) +
                               " of "),
                std::string::npos)
          << r.message;
    }
  }

 private:
  TempDir dir_;
  std::vector<uint8_t> whole_;
  test::StepwiseDecode reference_;
  FileSummary summary_;
};

class EveryCut : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(EveryCut, KeepsExactlyTheRowsTheFileDetermines) {
  const auto [which, shard] = GetParam();
  const Subject& subject = kSubjects[which];
  SCOPED_TRACE(subject.name);
  const Cuts cuts(subject.bytes());
  ASSERT_FALSE(HasFailure());
  const size_t stride = static_cast<size_t>(subject.stride) * MIRL_CUT_STRIDE;
  const size_t step = static_cast<size_t>(subject.shards) * stride;
  for (size_t size = kHeaderSize + static_cast<size_t>(shard) * stride; size < cuts.size();
       size += step) {
    cuts.check(size, subject.check);
    if (HasFatalFailure()) return;
  }
}

// The cuts the campaigns found kept no row they determine, or converted as complete with
// rows made up past their end; and the sample's first 19,305 bytes, which every continuation
// the sampling analysis tried decodes into the sample's rows, though the same bytes and five
// others make a whole file (sample-19305-whole.mirl) whose rows 2183 to 2185 differ.
TEST(FoundCuts, AreTruncatedWithTheWholeFilesRows) {
  const struct {
    const char* cut;
    const char* whole;
  } cases[] = {
      {"sample-cut-5723.mirl", "examples/sample.mirl"},
      {"sample-cut-12093.mirl", "examples/sample.mirl"},
      {"sample-cut-19305.mirl", "examples/sample.mirl"},
      {"sample-cut-19305.mirl", "tests/fixtures/damaged/sample-19305-whole.mirl"},
      {"small-v2-cut-169.mirl", "tests/fixtures/damaged/small-v2-whole.mirl"},
      {"small-v2-cut-177.mirl", "tests/fixtures/damaged/small-v2-whole.mirl"},
      {"small-v2-cut-92.mirl", "tests/fixtures/damaged/small-v2-whole.mirl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cut) + " of " + c.whole);
    const Cuts cuts(readBytes(sourcePath(c.whole)));
    const std::vector<uint8_t> cut = readBytes(sourcePath("tests/fixtures/damaged/") / c.cut);
    ASSERT_LT(cut.size(), cuts.size());
    ASSERT_TRUE(std::equal(cut.begin(), cut.end(), cuts.bytes().begin()));
    cuts.check(cut.size(), Check::Counted);
    const Decoded d = decode(sourcePath("tests/fixtures/damaged/") / c.cut);
    EXPECT_EQ(d.report.status, LoadStatus::Truncated);
    EXPECT_GT(d.report.rowsDecoded, 0);
  }
}

// The two wholes the 19,305-byte cut could be the start of: the same cut, two files, rows
// 2183 to 2185 apart, both complete.
TEST(FoundCuts, TheSamplesCutStartsTwoWholeFiles) {
  const Decoded sample = decode(sourcePath("examples/sample.mirl"));
  const Decoded other = decode(sourcePath("tests/fixtures/damaged/sample-19305-whole.mirl"));
  ASSERT_EQ(sample.report.status, LoadStatus::Complete) << sample.report.message;
  ASSERT_EQ(other.report.status, LoadStatus::Complete) << other.report.message;
  ASSERT_EQ(sample.got.rows.size(), other.got.rows.size());
  std::vector<size_t> differing;
  for (size_t y = 0; y < sample.got.rows.size(); ++y) {
    if (sample.got.rows[y] != other.got.rows[y]) differing.push_back(y);
  }
  EXPECT_EQ(differing, (std::vector<size_t>{2183, 2184, 2185}));
}

// A 65535 x 65535 file whose two blocks of coded data are, past their first bytes, all zero:
// replayed past the end, such a block decodes into an H mode of runs 1 and 1 every two pixels
// down the whole page (2.1 billion of them, the better part of a minute). Those rows are the
// host's own and never kept, so once a read finds nothing left of the file the module is given
// bytes that end the stream: every decode, trusting, sampling or counted, is over soon after,
// and gives rows of pixel value 1 from the last row the file's bytes hold on.
TEST(PastTheEnd, TheModuleIsLetOffTheRestOfThePage) {
  const std::string path = sourcePath("tests/fixtures/damaged/long-h-runs-65535.mirl").string();
  const Identification id = identify(module(), path);
  ASSERT_EQ(id.status, IdentifyStatus::InFormat);
  const int32_t height = id.summary.info.height;
  ASSERT_EQ(height, 65535);

  class Counting : public RowObserver {
   public:
    void begin(const RowFormat& /*format*/) override {}
    void row(const uint8_t* /*pixels*/, int32_t /*index*/, bool /*afterShortRead*/,
             bool /*afterEmptyRead*/, uint64_t /*consumedBits*/) override {
      ++rows;
    }
    int32_t rows = 0;
  };
  for (const int how : {0, 1, 2}) {
    SCOPED_TRACE(how == 0 ? "trusting" : how == 1 ? "filling the short read" : "counting");
    PassSettings settings;
    settings.continuePastEnd = how == 1;
    settings.countBits = how == 2;
    Counting counting;
    const PassRecord pass = runPass(module(), path, id.summary, settings, counting);
    EXPECT_EQ(pass.rowsBeforeEmptyRead, 7);
    EXPECT_EQ(pass.result, MIRL_LOAD_TERMINATED);
    EXPECT_LT(pass.delivered, 1000);
    EXPECT_EQ(counting.rows, pass.delivered);
  }

  // What the faces give: the seven rows of the file (those before that read, which the count
  // puts within the file's bytes too), then value 1, and the report says so.
  class Checking : public RowSink {
   public:
    explicit Checking(int32_t kept) : kept_(kept) {}
    void begin(const RowFormat& format) override { fill = blankRowOf(format); }
    void row(const uint8_t* pixels, int32_t index) override {
      EXPECT_EQ(index, rows++);
      if (index >= kept_ && !std::equal(fill.begin(), fill.end(), pixels)) ++unfilled;
    }
    void end() override { ended = true; }
    std::vector<uint8_t> fill;
    int32_t rows = 0, unfilled = 0;
    bool ended = false;

   private:
    int32_t kept_;
  };
  constexpr int32_t kept = 7;
  for (const int how : {0, 1, 2}) {
    SCOPED_TRACE(how == 0 ? "trusting" : how == 1 ? "sampling" : "counting");
    Checking sink(kept);
    const LoadReport r = how == 0   ? loadRows(module(), path, id.summary, sink)
                         : how == 1 ? decodeFile(sampledModule(), path, id.summary, sink)
                                    : decodeFile(module(), path, id.summary, sink);
    EXPECT_EQ(r.status, LoadStatus::Truncated);
    EXPECT_EQ(r.rowsDecoded, kept);
    EXPECT_EQ(sink.rows, height);
    EXPECT_EQ(sink.unfilled, 0);
    EXPECT_TRUE(sink.ended);
  }
}

// A file whose second row is a line of VL modes clamped to a0, each read from the stream, that
// ends in a block of zero bytes in which each mode is one 0 bit (hostile_files_test crafts
// it): past the end a buffer decoded again would keep that line going for ever, and the
// module takes every such step. The bytes the host gives past the end end it: every decode
// returns with row 0 of the file, and the faces report the rest as truncated.
TEST(PastTheEnd, EndsALineOfClampedSteps) {
  const std::string path =
      sourcePath("tests/fixtures/damaged/clamped-past-the-end-w16.mirl").string();
  const Identification id = identify(module(), path);
  ASSERT_EQ(id.status, IdentifyStatus::InFormat);
  class Counting : public RowObserver {
   public:
    void begin(const RowFormat& /*format*/) override {}
    void row(const uint8_t* /*pixels*/, int32_t /*index*/, bool /*afterShortRead*/,
             bool /*afterEmptyRead*/, uint64_t /*consumedBits*/) override {}
  };
  for (const int how : {0, 1, 2}) {
    SCOPED_TRACE(how == 0 ? "trusting" : how == 1 ? "filling the short read" : "counting");
    PassSettings settings;
    settings.continuePastEnd = how == 1;
    settings.countBits = how == 2;
    Counting counting;
    const PassRecord pass = runPass(module(), path, id.summary, settings, counting);
    EXPECT_EQ(pass.rowsBeforeEmptyRead, 1);
    EXPECT_EQ(pass.delivered, 1);
    EXPECT_EQ(pass.result, MIRL_LOAD_TERMINATED);
  }
  for (const int how : {0, 1, 2}) {
    SCOPED_TRACE(how == 0 ? "trusting" : how == 1 ? "sampling" : "counting");
    Recorded got;
    RecordingSink sink(got);
    const LoadReport r = how == 0   ? loadRows(module(), path, id.summary, sink)
                         : how == 1 ? decodeFile(sampledModule(), path, id.summary, sink)
                                    : decodeFile(module(), path, id.summary, sink);
    EXPECT_EQ(r.status, LoadStatus::Truncated);
    EXPECT_EQ(r.rowsDecoded, 1);
    EXPECT_EQ(got.rows.size(), 2u);
  }
}

// A whole file (its coded data not a multiple of five bytes long) whose last block yields more
// rows than the sampling analysis holds (32 MiB): the rows past them are decoded once more,
// after the other decodes have settled the end, and must come out in order and exact. Through
// the count the same rows come in one decode.
TEST(HeldRows, PastTheirLimitAreDecodedAgain) {
  constexpr uint32_t kWidth = 65535, kHeight = 4200;  // 34 MB of rows, all after the short read
  BilevelImage image = makeImage(kWidth, kHeight);
  std::fill(image.pixels.begin(), image.pixels.end(), 0xFF);
  for (uint32_t y = 0; y < kHeight; ++y) {
    setPixelValue(image, (y * 37) % kWidth, y, 0);
  }
  EncodeOptions options;
  EncodeResult encoded = encodeImage(image, options);
  ASSERT_TRUE(encoded.ok) << encoded.error;
  // A byte the decode never reaches, should the coded data be a multiple of five bytes.
  if ((encoded.file.size() - kHeaderSize) % 5 == 0) encoded.file.push_back(0);
  ASSERT_LT(encoded.file.size(), 40000U) << "the decode must need the block that holds the end";
  TempDir dir;
  const std::string path = (dir / "other.mirl").string();
  writeBytes(path, encoded.file.data(), encoded.file.size());
  const Identification id = identify(module(), path);
  ASSERT_EQ(id.status, IdentifyStatus::InFormat);

  class Comparing : public RowSink {
   public:
    explicit Comparing(const BilevelImage& image) : image_(image) {}
    void begin(const RowFormat& /*format*/) override {}
    void row(const uint8_t* pixels, int32_t index) override {
      EXPECT_EQ(index, rows++);
      const uint8_t* want = image_.pixels.data() + static_cast<size_t>(index) * image_.stride;
      // The last byte holds seven pixels and one bit of padding.
      if (index < static_cast<int32_t>(image_.height) &&
          (!std::equal(want, want + image_.stride - 1, pixels) ||
           ((want[image_.stride - 1] ^ pixels[image_.stride - 1]) & 0xFE) != 0)) {
        ++wrong;
      }
    }
    void end() override { ended = true; }
    int32_t rows = 0, wrong = 0;
    bool ended = false;

   private:
    const BilevelImage& image_;
  };
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "sampled");
    Comparing sink(image);
    const LoadReport r = decodeFile(counted ? module() : sampledModule(), path, id.summary, sink);
    EXPECT_EQ(r.status, LoadStatus::Complete) << r.message;
    EXPECT_EQ(sink.rows, static_cast<int32_t>(kHeight));
    EXPECT_EQ(sink.wrong, 0);
    EXPECT_TRUE(sink.ended);
  }
}

// A file that changes while it is decoded (here: grows once its first row is out) cannot be
// told apart from made-up rows: the decode fails, and the sink is never told the rows ended,
// so that no writer finishes an output from it.
TEST(ChangingFile, FailsTheDecode) {
  TempDir dir;
  const std::vector<uint8_t> sample = readBytes(sourcePath("examples/sample.mirl"));
  const std::string path = (dir / "growing.mirl").string();
  writeBytes(path, sample.data(), sample.size() / 2);
  class GrowingSink : public RowSink {
   public:
    GrowingSink(const std::string& path, const std::vector<uint8_t>& more)
        : path_(path), more_(more) {}
    void begin(const RowFormat& /*format*/) override {}
    void row(const uint8_t* /*pixels*/, int32_t index) override {
      if (index != 0) return;
      std::ofstream out(path_, std::ios::binary | std::ios::app);
      out.write(reinterpret_cast<const char*>(more_.data()), 4096);
    }
    void end() override { ended = true; }
    bool ended = false;

   private:
    const std::string& path_;
    const std::vector<uint8_t>& more_;
  };
  const Identification id = identify(module(), path);
  ASSERT_EQ(id.status, IdentifyStatus::InFormat);
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "sampled");
    writeBytes(path, sample.data(), sample.size() / 2);
    GrowingSink sink(path, sample);
    const LoadReport r = decodeFile(counted ? module() : sampledModule(), path, id.summary, sink);
    EXPECT_EQ(r.status, LoadStatus::Failed);
    EXPECT_NE(r.message.find("read differently"), std::string::npos) << r.message;
    EXPECT_FALSE(sink.ended);
  }
}

std::string subjectName(const testing::TestParamInfo<std::tuple<int, int>>& info) {
  return std::string(kSubjects[std::get<0>(info.param)].name) + "_" +
         std::to_string(std::get<1>(info.param));
}

std::vector<std::tuple<int, int>> shards() {
  std::vector<std::tuple<int, int>> out;
  for (int which = 0; which < static_cast<int>(std::size(kSubjects)); ++which) {
    for (int shard = 0; shard < kSubjects[which].shards; ++shard) out.emplace_back(which, shard);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Files, EveryCut, testing::ValuesIn(shards()), subjectName);

}  // namespace
}  // namespace mirl
