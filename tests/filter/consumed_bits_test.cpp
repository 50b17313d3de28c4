// The count of coded bits consumed, the extension a host asks for through DllMain: who gets
// it, and that the count the module writes before every row and at the end is the one a
// step-by-step decode reaches (tests/support/stepwise_decode.h, which counts its bits from
// the place of a reader that never refills), through every fast path the module takes:
// stretches of H pairs read from zero bits, lines copied under a V0 repeat, walks from a
// 64-bit window, and refills of every size. A counted load is otherwise fltLoad: the same
// rows, flags, result and kernel calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "format/file_header.h"
#include "tests/filter/load_fixture.h"
#include "tests/linecode/coded_stream.h"
#include "tests/support/stepwise_decode.h"

namespace mirl::test {
namespace {

using DllMainFunction = int32_t (*)(void*, uint32_t, void*);

DllMainFunction dllMain() {
  return reinterpret_cast<DllMainFunction>(module().symbol("DllMain"));
}

TEST(ExtensionQuery, IsAnsweredOnlyWhenAskedAsTheHeaderSays) {
  const uint32_t full = sizeof(ExtensionQuery);
  const struct {
    const char* name;
    uint32_t reason, tag, version, size;
    bool answered;
  } cases[] = {
      {"asked", MIRL_QUERY_REASON, MIRL_QUERY_TAG, 1, full, true},
      {"by a newer host", MIRL_QUERY_REASON, MIRL_QUERY_TAG, 7, full, true},
      {"no version", MIRL_QUERY_REASON, MIRL_QUERY_TAG, 0, full, false},
      {"another tag", MIRL_QUERY_REASON, MIRL_PROGRESS_TAG, 1, full, false},
      {"a shorter record", MIRL_QUERY_REASON, MIRL_QUERY_TAG, 1, full - 1, false},
      // The system loader's reasons, with a reserved pointer that happens to look like a
      // query: nothing is written.
      {"process attach", 1, MIRL_QUERY_TAG, 1, full, false},
      {"process detach", 0, MIRL_QUERY_TAG, 1, full, false},
      {"thread attach", 2, MIRL_QUERY_TAG, 1, full, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtensionQuery query{c.tag, c.version, c.size, 0, nullptr};
    EXPECT_EQ(dllMain()(nullptr, c.reason, &query), 1);
    EXPECT_EQ(query.answer, c.answered ? 1u : 0u);
    EXPECT_EQ(query.loadCounted != nullptr, c.answered);
    EXPECT_EQ(query.tag, c.tag);
  }
  EXPECT_EQ(dllMain()(nullptr, MIRL_QUERY_REASON, nullptr), 1);
}

// A progress record the module does not know is left alone, and the load is fltLoad's.
TEST(CountedLoad, LeavesARecordItDoesNotKnowAlone) {
  HeaderFields header;
  header.width = 16;
  header.height = 2;
  LoadParams params;
  params.width = 16;
  params.height = 2;
  const std::vector<uint8_t> file = fileBytes(header, std::vector<uint8_t>(40, 0x5A));
  const LoadRecord plain = runLoad(file, params);
  for (const LoadProgress record :
       {LoadProgress{MIRL_QUERY_TAG, 1, 77}, LoadProgress{MIRL_PROGRESS_TAG, 0, 77}}) {
    LoadProgress progress = record;
    const LoadRecord counted = runLoad(file, params, {}, &progress);
    EXPECT_EQ(progress.consumedBits, 77u);
    EXPECT_EQ(counted.result, plain.result);
    EXPECT_EQ(trace(counted), trace(plain));
  }
}

// A text-like page with a little noise, odd in height so that it ends with a single row.
std::vector<uint8_t> textPage(uint16_t variant) {
  std::mt19937 rng(3);
  BilevelImage image = makeImage(203, 61);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint32_t line = y % 20, col = (x + 3 * (y / 20)) % 11;
      const bool ink = line < 13 && (col < 2 || (col < 8 && line % 6 == 1));
      setPixelValue(image, x, y, ink != (rng() % 90 == 0) ? 0 : 1);
    }
  }
  EncodeOptions options;
  options.codingVariant = variant;
  return encodeImage(image, options).file;
}

std::vector<uint8_t> withHeader(uint16_t width, uint16_t height, uint16_t variant,
                                const std::vector<uint8_t>& stream) {
  HeaderFields header;
  header.width = width;
  header.height = height;
  header.variant = variant;
  return fileBytes(header, stream);
}

// Five bytes that settle the models on H pairs of runs 1 and 1, then zero bytes: stretches of
// H pairs all the way.
std::vector<uint8_t> zeroPairsFile() {
  std::vector<uint8_t> stream = {0xE5, 0x83, 0x05, 0x76, 0x21};
  stream.resize(20000, 0);
  return withHeader(4099, 40, 1, stream);
}

// A content line of H steps, then a V0 repeat of `count` steps (0 to 63; 0: to the end of the
// image) and random bytes: lines copied whole while the repeat lasts.
std::vector<uint8_t> repeatFile(int32_t count) {
  ModeWriter w;
  w.pair(kH, kH);
  w.run(1, 20);
  w.run(0, 31);
  w.run(1, 7);
  w.run(0, 9);
  w.pair(kH, kV0Repeat);
  w.run(1, 50);
  w.run(0, 0);  // the rest of the line
  w.count(count);
  std::vector<uint8_t> stream = w.bytes();
  std::mt19937 rng(static_cast<uint32_t>(count));
  for (int b = 0; b < 400; ++b) stream.push_back(static_cast<uint8_t>(rng()));
  return withHeader(300, 150, 1, stream);
}

// Random bytes: whatever they decode into, up to a terminator or the last row.
std::vector<uint8_t> randomFile(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> stream(3000);
  for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
  return withHeader(static_cast<uint16_t>(40 + seed * 37), 90, static_cast<uint16_t>(seed % 3),
                    stream);
}

// The first width pixels of a step-by-step row and a delivered one.
bool samePixels(const std::vector<uint8_t>& reference, const std::vector<uint8_t>& row,
                uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    if (((reference[x / 8] ^ row[x / 8]) >> (7 - x % 8) & 1) != 0) return false;
  }
  return true;
}

struct Subject {
  const char* name;
  std::vector<uint8_t> (*bytes)();
};

const Subject kSubjects[] = {
    {"text, variant 0", [] { return textPage(0); }},
    {"text, variant 1", [] { return textPage(1); }},
    {"text, variant 2", [] { return textPage(2); }},
    {"zero pairs", zeroPairsFile},
    {"repeat to the end", [] { return repeatFile(0); }},
    {"repeat ending mid-page", [] { return repeatFile(40); }},
    {"random 1", [] { return randomFile(1); }},
    {"random 2", [] { return randomFile(2); }},
    {"random 3", [] { return randomFile(3); }},
};

TEST(CountedLoad, CountsAsTheStepByStepDecode) {
  for (const Subject& subject : kSubjects) {
    SCOPED_TRACE(subject.name);
    const std::vector<uint8_t> file = subject.bytes();
    const FileHeader header = parseHeader(file.data());
    const StepwiseDecode reference = decodeStepwise(file);
    const int64_t codedBits = 8 * static_cast<int64_t>(file.size() - kHeaderSize);
    const bool endsWithin = reference.bitsAtEnd <= codedBits;
    // Past the file the step-by-step decode reads zero bits and the module its buffer again:
    // they are compared while both read the file.
    size_t within = 0;
    while (within < reference.bitsAtRow.size() && reference.bitsAtRow[within] <= codedBits) {
      ++within;
    }
    ASSERT_GT(within, 0u);
    const int32_t narrowest = (header.width + 7) / 8;
    // Blocks of the narrowest rows (many refills), the default ones, and one block larger than
    // the file.
    for (const int32_t bytesPerLine :
         {narrowest, defaultBytesPerLine(header.width), static_cast<int32_t>(file.size())}) {
      SCOPED_TRACE("bytes per line " + std::to_string(bytesPerLine));
      LoadParams params;
      params.width = header.width;
      params.height = header.height;
      params.bytesPerLine = bytesPerLine;
      const LoadRecord plain = runLoad(file, params);
      LoadProgress progress{MIRL_PROGRESS_TAG, MIRL_EXTENSION_VERSION, 99};
      const LoadRecord counted = runLoad(file, params, {}, &progress);
      // fltLoad's load, to the kernel call.
      EXPECT_EQ(counted.result, plain.result);
      EXPECT_EQ(trace(counted), trace(plain));
      ASSERT_EQ(counted.rows.size(), plain.rows.size());
      ASSERT_GE(counted.rows.size(), within);
      for (size_t y = 0; y < within; ++y) {
        ASSERT_EQ(counted.rows[y].consumedBits, static_cast<uint64_t>(reference.bitsAtRow[y]))
            << "row " << y;
        ASSERT_TRUE(samePixels(reference.rows[y], counted.rows[y].bytes, header.width))
            << "row " << y;
      }
      for (size_t y = 1; y < counted.rows.size(); ++y) {
        ASSERT_LE(counted.rows[y - 1].consumedBits, counted.rows[y].consumedBits) << y;
      }
      if (endsWithin) {
        EXPECT_EQ(counted.rows.size(), reference.rows.size());
        EXPECT_EQ(counted.result, reference.result);
        EXPECT_EQ(progress.consumedBits, static_cast<uint64_t>(reference.bitsAtEnd));
      } else {
        EXPECT_GT(progress.consumedBits, static_cast<uint64_t>(codedBits));
      }
    }
  }
}

}  // namespace
}  // namespace mirl::test
