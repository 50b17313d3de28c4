// Cut files decoded through the host library keep exactly the rows their bytes determine.
//
// The reference for every cut comes from the whole file, decoded once by the decoder linked
// in with its bit reader in view: how many bits of the stream had been taken when each row
// was delivered. A cut keeping n coded bytes determines the rows delivered within its first
// 8n bits, and its whole decode when the whole file's decode took no more.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "filter/load_driver.h"
#include "format/file_header.h"
#include "host/damage_analysis.h"
#include "host/plugin_host.h"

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

const FilterModule& module() {
  static const FilterModule m(MIRL_MODULE_PATH);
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

Decoded decode(const std::string& path) {
  Decoded d;
  const Identification id = identify(module(), path);
  EXPECT_EQ(id.status, IdentifyStatus::InFormat) << path;
  RecordingSink sink(d.got);
  d.report = decodeFile(module(), path, id.summary, sink);
  return d;
}

// ---- The reference: bits taken from the stream at each row of the whole file ---------------

struct BitTrail {
  int32_t result = 0;
  std::vector<int64_t> bitsAtRow;  // bits taken when row i was delivered
  int64_t bitsAtEnd = 0;           // when the load returned
};

struct TrailWatch {
  DecoderState* state;
  BitTrail* trail;
};

// The whole stream lies in one input block, so the reader's position is the bits taken.
int64_t bitsTaken(const DecoderState& s) {
  if (s.bitMask == 0) return s.bytePosition >= s.bufferSize ? 0 : 8 * int64_t{s.bytePosition};
  return 8 * int64_t{s.bytePosition} + 8 - std::countr_zero(s.bitMask);
}

void noteRow(TargetBitmap* /*target*/, ImageDescription* /*image*/, const uint8_t* /*row*/,
             int32_t /*flags*/, int32_t /*index*/, int32_t /*count*/, uintptr_t user) {
  auto* watch = reinterpret_cast<TrailWatch*>(user);
  watch->trail->bitsAtRow.push_back(bitsTaken(*watch->state));
}

BitTrail bitTrail(const std::string& path, const FileSummary& summary) {
  BitTrail trail;
  const int64_t coded = summary.fileSize - kHeaderSize;
  ImageDescription image{};
  image.width = summary.info.width;
  image.height = summary.info.height;
  image.bytesPerLine =
      static_cast<int32_t>(std::max<int64_t>((summary.info.width + 7) / 8, coded / 5 + 1));
  image.paletteSize = 2;
  TargetBitmap target{image.height};
  DecoderState s{};
  EXPECT_TRUE(buildDecoderState(s, image.bytesPerLine));
  TrailWatch watch{&s, &trail};
  trail.result =
      decodeImage(path.c_str(), &target, &image, s, noteRow, reinterpret_cast<uintptr_t>(&watch));
  trail.bitsAtEnd = bitsTaken(s);
  releaseDecoderState(s);
  return trail;
}

// ---- Every cut of a file -------------------------------------------------------------------

struct Subject {
  const char* name;
  std::vector<uint8_t> (*bytes)();
  int shards;
};

fs::path sourcePath(const std::string& relative) {
  return fs::path(MIRL_SOURCE_DIR) / relative;
}

// A text-like page with some noise, so that every mode and both run colours occur.
std::vector<uint8_t> encoderPage(uint16_t variant) {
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
  EncodeOptions options;
  options.codingVariant = variant;
  EncodeResult result = encodeImage(image, options);
  EXPECT_TRUE(result.ok) << result.error;
  return result.file;
}

const Subject kSubjects[] = {
    {"sample", [] { return readBytes(sourcePath("examples/sample.mirl")); }, 16},
    {"small_v2", [] { return readBytes(sourcePath("tests/fixtures/damaged/small-v2-whole.mirl")); },
     1},
    {"page_v0", [] { return encoderPage(0); }, 2},
    {"page_v1", [] { return encoderPage(1); }, 2},
    {"page_v2", [] { return encoderPage(2); }, 2},
};

// The sanitizer build is about ten times slower: it takes every MIRL_CUT_STRIDE-th cut.
#ifndef MIRL_CUT_STRIDE
#define MIRL_CUT_STRIDE 1
#endif

// A whole file and what every cut of it must give.
class Cuts {
 public:
  explicit Cuts(std::vector<uint8_t> whole) : whole_(std::move(whole)) {
    const std::string path = (dir_ / "whole.mirl").string();
    writeBytes(path, whole_.data(), whole_.size());
    const Identification id = identify(module(), path);
    EXPECT_EQ(id.status, IdentifyStatus::InFormat);
    summary_ = id.summary;
    reference_ = decode(path);
    EXPECT_EQ(reference_.report.status, LoadStatus::Complete) << reference_.report.message;
    trail_ = bitTrail(path, summary_);
    EXPECT_EQ(trail_.result, MIRL_LOAD_COMPLETE);
    EXPECT_EQ(trail_.bitsAtRow.size(), static_cast<size_t>(summary_.info.height));
    EXPECT_LE(trail_.bitsAtEnd, 8 * static_cast<int64_t>(whole_.size() - kHeaderSize));
  }
  size_t size() const { return whole_.size(); }
  const std::vector<uint8_t>& bytes() const { return whole_; }

  // Decodes the first `size` bytes of the whole file and checks what the host made of them.
  void check(size_t size) const {
    SCOPED_TRACE("cut at " + std::to_string(size));
    const int32_t height = summary_.info.height;
    const std::string cutPath = (dir_ / "cut.mirl").string();
    writeBytes(cutPath, whole_.data(), size);
    const Decoded cut = decode(cutPath);
    const LoadReport& r = cut.report;
    ASSERT_NE(r.status, LoadStatus::Failed) << r.message;
    ASSERT_EQ(cut.got.begins, 1);
    ASSERT_EQ(cut.got.ends, 1);
    ASSERT_EQ(cut.got.rows.size(), static_cast<size_t>(height));

    // The rows decoded before the module's read at the block boundary the host placed nearest
    // before the cut are the cut's for certain; if the whole file's decode needs no more bits
    // than the cut holds, the cut decodes as the whole file.
    const int64_t coded = static_cast<int64_t>(size) - kHeaderSize;
    const int64_t boundary = planBlocks(summary_.info.width, coded).boundary;
    int32_t beforeBoundary = 0;
    while (beforeBoundary < height &&
           trail_.bitsAtRow[static_cast<size_t>(beforeBoundary)] <= 8 * boundary) {
      ++beforeBoundary;
    }
    const bool wholeDecodeWithin = trail_.bitsAtEnd <= 8 * coded;

    // The rows kept are the whole file's, then pixel value 1.
    int32_t kept = 0;
    while (kept < height && cut.got.rows[static_cast<size_t>(kept)] ==
                                reference_.got.rows[static_cast<size_t>(kept)]) {
      ++kept;
    }
    EXPECT_GE(kept, r.rowsDecoded) << "a row kept from the cut is not the whole file's";
    RowFormat format;
    format.width = summary_.info.width;
    format.bytesPerLine = paddedBytesPerLine(format.width);
    const std::vector<uint8_t> value1 = blankRowOf(format);
    for (int32_t y = r.rowsDecoded; y < height; ++y) {
      ASSERT_EQ(cut.got.rows[static_cast<size_t>(y)], value1) << "row " << y << " not filled";
    }
    // A cut whose bytes hold the whole decode is complete. Any other is complete only if
    // every row is the whole file's (its last bytes may end the last row whatever follows);
    // otherwise it is truncated, keeping the rows decoded before that boundary.
    if (wholeDecodeWithin) {
      EXPECT_EQ(r.status, LoadStatus::Complete);
    }
    if (r.status == LoadStatus::Complete) {
      EXPECT_EQ(kept, height) << "called complete";
    } else {
      EXPECT_EQ(r.status, LoadStatus::Truncated) << r.message;
      EXPECT_EQ(r.rowsDecoded, beforeBoundary);
      EXPECT_NE(r.message.find("truncated: the file ends after " + std::to_string(r.rowsDecoded) +
                               " of "),
                std::string::npos)
          << r.message;
    }
  }

 private:
  TempDir dir_;
  std::vector<uint8_t> whole_;
  FileSummary summary_;
  Decoded reference_;
  BitTrail trail_;
};

class EveryCut : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(EveryCut, KeepsExactlyTheRowsTheFileDetermines) {
  const auto [which, shard] = GetParam();
  const Subject& subject = kSubjects[which];
  SCOPED_TRACE(subject.name);
  const Cuts cuts(subject.bytes());
  ASSERT_FALSE(HasFailure());
  const int step = subject.shards * MIRL_CUT_STRIDE;
  for (size_t size = kHeaderSize + static_cast<size_t>(shard) * MIRL_CUT_STRIDE; size < cuts.size();
       size += static_cast<size_t>(step)) {
    cuts.check(size);
    if (HasFatalFailure()) return;
  }
}

// The cuts the campaign found converted as complete, with rows made up past their end.
TEST(FoundCuts, AreTruncatedWithTheWholeFilesRows) {
  const struct {
    const char* cut;
    const char* whole;
  } cases[] = {
      {"sample-cut-5723.mirl", "examples/sample.mirl"},
      {"sample-cut-12093.mirl", "examples/sample.mirl"},
      {"small-v2-cut-169.mirl", "tests/fixtures/damaged/small-v2-whole.mirl"},
      {"small-v2-cut-177.mirl", "tests/fixtures/damaged/small-v2-whole.mirl"},
      {"small-v2-cut-92.mirl", "tests/fixtures/damaged/small-v2-whole.mirl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    const Cuts cuts(readBytes(sourcePath(c.whole)));
    const std::vector<uint8_t> cut = readBytes(sourcePath("tests/fixtures/damaged/") / c.cut);
    ASSERT_LT(cut.size(), cuts.size());
    ASSERT_TRUE(std::equal(cut.begin(), cut.end(), cuts.bytes().begin()));
    cuts.check(cut.size());
    const Decoded d = decode(sourcePath("tests/fixtures/damaged/") / c.cut);
    EXPECT_EQ(d.report.status, LoadStatus::Truncated);
  }
}

// A 65535 x 65535 file whose two blocks of coded data are, past their first bytes, all zero:
// replayed past the end, such a block decodes into an H mode of runs 1 and 1 every two pixels
// down the whole page (2.1 billion of them, the better part of a minute). Those rows are the
// host's own and never kept, so once a read finds nothing left of the file the module is given
// bytes that end the stream: every face, trusting or not, gets the seven rows before that read
// and rows of pixel value 1 without the module decoding the rest of the page.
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
             bool /*afterEmptyRead*/) override {
      ++rows;
    }
    int32_t rows = 0;
  };
  for (const bool continuePastEnd : {false, true}) {
    SCOPED_TRACE(continuePastEnd ? "filling the short read" : "trusting");
    PassSettings settings;
    settings.continuePastEnd = continuePastEnd;
    Counting counting;
    const PassRecord pass = runPass(module(), path, id.summary, settings, counting);
    EXPECT_EQ(pass.rowsBeforeEmptyRead, 7);
    EXPECT_EQ(pass.result, MIRL_LOAD_TERMINATED);
    EXPECT_LT(pass.delivered, 1000);
    EXPECT_EQ(counting.rows, pass.delivered);
  }

  // What the faces give: seven rows of the file, then value 1, and the report says so.
  class Checking : public RowSink {
   public:
    void begin(const RowFormat& format) override { fill = blankRowOf(format); }
    void row(const uint8_t* pixels, int32_t index) override {
      EXPECT_EQ(index, rows++);
      if (index >= 7 && !std::equal(fill.begin(), fill.end(), pixels)) ++unfilled;
    }
    void end() override { ended = true; }
    std::vector<uint8_t> fill;
    int32_t rows = 0, unfilled = 0;
    bool ended = false;
  };
  for (const bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "checked" : "trusting");
    Checking sink;
    DecodeSettings settings;
    settings.verify = verify;
    const LoadReport r = decodeFile(module(), path, id.summary, sink, settings);
    EXPECT_EQ(r.status, LoadStatus::Truncated);
    EXPECT_EQ(r.rowsDecoded, 7);
    EXPECT_EQ(sink.rows, height);
    EXPECT_EQ(sink.unfilled, 0);
    EXPECT_TRUE(sink.ended);
  }
}

// A whole file from another encoder (its coded data not a multiple of five bytes long) whose
// last block yields more rows than the host holds (32 MiB): the rows past them are decoded once
// more, after the other decodes have settled the end, and must come out in order and exact.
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
  // The encoder pads its coded data to a multiple of five bytes; a byte more, which the decode
  // never reaches, makes a whole file of the other kind.
  ASSERT_EQ((encoded.file.size() - kHeaderSize) % 5, 0U);
  ASSERT_LT(encoded.file.size(), 40000U) << "the decode must need the block that holds the end";
  encoded.file.push_back(0);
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
  } sink(image);
  const LoadReport r = decodeFile(module(), path, id.summary, sink);
  EXPECT_EQ(r.status, LoadStatus::Complete) << r.message;
  EXPECT_EQ(sink.rows, static_cast<int32_t>(kHeight));
  EXPECT_EQ(sink.wrong, 0);
  EXPECT_TRUE(sink.ended);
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
  } sink(path, sample);
  const Identification id = identify(module(), path);
  ASSERT_EQ(id.status, IdentifyStatus::InFormat);
  const LoadReport r = decodeFile(module(), path, id.summary, sink);
  EXPECT_EQ(r.status, LoadStatus::Failed);
  EXPECT_NE(r.message.find("read differently"), std::string::npos) << r.message;
  EXPECT_FALSE(sink.ended);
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
