// What one fltLoad asks of the host kernel, call by call, and what it gives back on every
// path: the decoder state's blocks before the file is opened, the header in three reads, the
// palette, the three line buffers, refills among the rows, and the releases in their fixed
// order; an allocation failure at every allocation; a missing file; a short header; and
// image descriptions refused before anything is acquired.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "tests/filter/load_fixture.h"

namespace mirl::test {
namespace {

// Two rows of 16 pixels, coded lines with no per-pair flag: row 0 an H of 5 and the rest,
// row 1 the pending V0, an H of 0 and 5, and its V0.
constexpr const char* kTwoRows =
    "1 1 1001 00 0100  1 000101  1 000000"
    "01  01 01";

const LoadParams kTwoRowParams{16, 2, 2, 2, 2};  // width, height, bytes per line, target rows

// The input buffer of 5 x bytes per line, the 12 pair models, then the 12 small models
// (the four mode models, the nibble model, the six run models, the repeat-count model).
int64_t stateBlockSize(int n, int32_t bytesPerLine) {
  return n == 1 ? 5 * int64_t{bytesPerLine} : n <= 13 ? kPairModelBlock : kSmallModelBlock;
}

std::vector<std::string> stateAllocations(int32_t bytesPerLine, int upTo = kStateBlocks) {
  std::vector<std::string> out;
  for (int n = 1; n <= upTo; ++n) {
    out.push_back("allocate " + std::to_string(stateBlockSize(n, bytesPerLine)) + " #" +
                  std::to_string(n));
  }
  return out;
}

std::vector<std::string> frees(int first, int last) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n) out.push_back("free #" + std::to_string(n));
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

const std::vector<std::string> kOpenAndHeader = {"open load.mirl 32768 256", "read 4", "read 18",
                                                 "read 2"};

TEST(LoadCalls, OneLoadInItsExactOrder) {
  LoadRecord r = runLoad(HeaderFields{}, kTwoRows, kTwoRowParams);
  ASSERT_EQ(r.result, 1);
  std::vector<std::string> expected = stateAllocations(2);
  append(expected, kOpenAndHeader);
  append(expected, {"create palette 2", "allocate 3 #26", "allocate 3 #27", "allocate 3 #28",
                    "refill 10 at 24", "row 0 flags 7", "row 1 flags 11"});
  append(expected, frees(26, 28));
  expected.push_back("close");
  append(expected, frees(1, kStateBlocks));
  EXPECT_EQ(trace(r), expected);
  EXPECT_TRUE(r.argumentsPassedBack);
  for (const Row& row : r.rows) EXPECT_EQ(row.count, 1);
}

// A longer image with a buffer of 5 bytes: the refills come in file order among the rows,
// each asks for the whole buffer, the first comes before row 0, there are exactly as many as
// the stream has buffers' worth of bytes, and nothing is allocated while rows are decoded.
TEST(LoadCalls, RefillsInterleaveWithRowsAndNothingIsAllocatedInTheFrameLoop) {
  std::mt19937 rng(5);
  BilevelImage image = makeImage(8, 40);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) setPixelValue(image, x, y, rng() % 3 != 0);
  }
  for (uint16_t variant : {0, 2}) {
    EncodeOptions options;
    options.codingVariant = variant;
    options.maxSkippedRowErrors = variant >= 2 ? 2 : 0;
    EncodeResult encoded = encodeImage(image, options);
    ASSERT_TRUE(encoded.ok) << encoded.error;
    const int64_t streamBytes = static_cast<int64_t>(encoded.file.size()) - 24;
    LoadRecord r = runLoad(encoded.file, LoadParams{8, 40, 1, 40, 2});
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.rows.size(), 40u);
    EXPECT_EQ(r.allocations, kStateBlocks + 3);

    std::vector<std::string> t = trace(r);
    auto first = std::find(t.begin(), t.end(), "allocate 2 #28");
    auto last = std::find(t.begin(), t.end(), "free #26");
    ASSERT_NE(first, t.end());
    ASSERT_NE(last, t.end());
    std::vector<std::string> loop(first + 1, last);
    std::vector<std::string> expectedRefills;
    for (int64_t k = 0; k < (streamBytes + 4) / 5; ++k) {
      expectedRefills.push_back("refill 5 at " + std::to_string(24 + 5 * k));
    }
    std::vector<std::string> refills;
    int row = 0;
    bool refillBetweenRows = false;
    for (const std::string& line : loop) {
      if (line.rfind("refill", 0) == 0) {
        refills.push_back(line);
        if (row > 0 && row < 40) refillBetweenRows = true;
      } else {
        ASSERT_EQ(line.rfind("row " + std::to_string(row) + " ", 0), 0u) << line;
        ++row;
      }
    }
    EXPECT_EQ(loop.front().rfind("refill", 0), 0u);
    EXPECT_EQ(refills, expectedRefills) << "variant " << variant;
    EXPECT_TRUE(refillBetweenRows);
  }
}

// Allocation n fails, for every allocation of a load: the blocks allocated before it are
// freed in the order of allocation; a state block failing leaves the file unopened, a line
// buffer failing frees the line buffers before it and closes the file before the state's
// blocks go. Past the last allocation nothing fails.
TEST(LoadCalls, AnAllocationFailureAtEveryAllocation) {
  for (int n = 1; n <= kStateBlocks + 3; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    LoadRecord r = runLoad(HeaderFields{}, kTwoRows, kTwoRowParams, allocationFails(n));
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(r.rows.empty());
    std::vector<std::string> expected;
    if (n <= kStateBlocks) {
      expected = stateAllocations(2, n - 1);
      expected.push_back("allocate " + std::to_string(stateBlockSize(n, 2)) + " failed");
      append(expected, frees(1, n - 1));
    } else {
      expected = stateAllocations(2);
      append(expected, kOpenAndHeader);
      expected.push_back("create palette 2");
      for (int k = kStateBlocks + 1; k < n; ++k)
        expected.push_back("allocate 3 #" + std::to_string(k));
      expected.push_back("allocate 3 failed");
      append(expected, frees(kStateBlocks + 1, n - 1));
      expected.push_back("close");
      append(expected, frees(1, kStateBlocks));
    }
    EXPECT_EQ(trace(r), expected);
  }
  LoadRecord beyond =
      runLoad(HeaderFields{}, kTwoRows, kTwoRowParams, allocationFails(kStateBlocks + 4));
  EXPECT_EQ(beyond.result, 1);
  EXPECT_EQ(beyond.rows.size(), 2u);
}

TEST(LoadCalls, AFileThatCannotBeOpenedReleasesTheStateAndReportsMinus14) {
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "no such file" : "open refused");
    LoadRecord r;
    if (missing) {
      TestKernel kernel;
      r = loadFile(&kernel, "/nonexistent/dir/no-such.mirl", kTwoRowParams);
      r.calls = kernel.calls();
      EXPECT_EQ(kernel.outstandingBlocks(), 0);
      EXPECT_EQ(kernel.outstandingFiles(), 0);
      EXPECT_EQ(kernel.badFrees(), 0);
    } else {
      Faults refuse;
      refuse.failOpen = true;
      r = runLoad(HeaderFields{}, kTwoRows, kTwoRowParams, refuse);
    }
    EXPECT_EQ(r.result, -14);
    EXPECT_TRUE(r.rows.empty());
    std::vector<std::string> expected = stateAllocations(2);
    expected.push_back(std::string("open ") +
                       (missing ? "/nonexistent/dir/no-such.mirl" : "load.mirl") +
                       " 32768 256 failed");
    append(expected, frees(1, kStateBlocks));
    EXPECT_EQ(trace(r), expected);
    EXPECT_EQ(r.image.orientation, -99);
    EXPECT_EQ(r.image.palette, 0x5A5Au);
  }
}

// The header is read as 4, 18 and 2 bytes, and the reads stop at the first that comes back
// short: the file is closed, no palette is made and no line buffer allocated.
TEST(LoadCalls, AShortHeaderClosesTheFileAndReportsMinus7) {
  struct Case {
    const char* name;
    size_t fileBytes;  // of a complete two-row file, keep this many
    int capRead;       // or: cap this read (1 to 3) ...
    int32_t capBytes;  // ... to this many bytes
    int headerReads;   // reads made before giving up
  };
  const Case cases[] = {
      {"empty file", 0, 0, 0, 1},
      {"3 bytes", 3, 0, 0, 1},
      {"the magic only", 4, 0, 0, 2},
      {"21 bytes", 21, 0, 0, 2},
      {"22 bytes", 22, 0, 0, 3},
      {"23 bytes", 23, 0, 0, 3},
      {"magic read short", SIZE_MAX, 1, 3, 1},
      {"middle read short", SIZE_MAX, 2, 17, 2},
      {"variant read short", SIZE_MAX, 3, 1, 3},
  };
  const std::vector<uint8_t> whole = fileBytes(HeaderFields{}, streamBytes(kTwoRows));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = whole;
    if (c.fileBytes < file.size()) file.resize(c.fileBytes);
    Faults faults;
    if (c.capRead > 0) faults.readCaps.push_back({c.capRead, c.capBytes});
    LoadRecord r = runLoad(file, kTwoRowParams, faults);
    EXPECT_EQ(r.result, -7);
    EXPECT_TRUE(r.rows.empty());
    std::vector<std::string> expected = stateAllocations(2);
    expected.insert(expected.end(), kOpenAndHeader.begin(),
                    kOpenAndHeader.begin() + 1 + c.headerReads);
    expected.push_back("close");
    append(expected, frees(1, kStateBlocks));
    EXPECT_EQ(trace(r), expected);
    EXPECT_EQ(r.image.orientation, -99);
    EXPECT_EQ(r.image.palette, 0x5A5Au);
  }
}

// Descriptions the decoder cannot hold are refused with -2 before any kernel call; the
// boundaries next to them are accepted (shown by reaching the first allocation, made to fail
// so that no 2 GB block is needed).
TEST(LoadCalls, UndecodableDescriptionsAreRefusedBeforeAnythingIsAcquired) {
  struct Case {
    const char* name;
    int32_t width;
    int32_t bytesPerLine;
    int32_t result;
  };
  const Case cases[] = {
      {"bytes per line 0", 0, 0, -2},
      {"bytes per line negative", 8, -8, -2},
      {"negative width", -1, 4, -2},
      {"width needs one byte more", 17, 2, -2},
      {"width far beyond the row", INT32_MAX, 4, -2},
      {"input buffer overflows int32", 8, INT32_MAX / 5 + 1, -2},
      {"line buffer overflows int32", 8, INT32_MAX, -2},
      {"width exactly the row", 16, 2, -1},
      {"width 0", 0, 1, -1},
      {"largest input buffer", 8, INT32_MAX / 5, -1},
      {"widest row", INT32_MAX, INT32_MAX / 8 + 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadRecord r = runLoad(HeaderFields{}, kTwoRows, LoadParams{c.width, 2, c.bytesPerLine, 2, 2},
                           allocationFails(1));
    EXPECT_EQ(r.result, c.result);
    if (c.result == -2) {
      EXPECT_TRUE(r.calls.empty()) << trace(r).size() << " calls";
    } else {
      ASSERT_EQ(r.calls.size(), 1u);
      EXPECT_EQ(r.calls[0].arg1, 5 * int64_t{c.bytesPerLine});
    }
  }
}

TEST(LoadCalls, AMissingRequestPartIsRefusedBeforeAnythingIsAcquired) {
  TestKernel kernel;
  kernel.addFile("load.mirl", fileBytes(HeaderFields{}, streamBytes(kTwoRows)));
  ImageDescription image{16, 2, 2, 2, 0, 0};
  TargetBitmap target{2};
  auto callback = [](TargetBitmap*, ImageDescription*, const uint8_t*, int32_t, int32_t, int32_t,
                     uintptr_t) {};
  LoadRequest complete{};
  complete.fileName = "load.mirl";
  complete.image = &image;
  complete.rowCallback = callback;
  complete.target = &target;

  EXPECT_EQ(module().load(nullptr), -2);
  LoadRequest noImage = complete;
  noImage.image = nullptr;
  EXPECT_EQ(module().load(&noImage), -2);
  LoadRequest noTarget = complete;
  noTarget.target = nullptr;
  EXPECT_EQ(module().load(&noTarget), -2);
  LoadRequest noCallback = complete;
  noCallback.rowCallback = nullptr;
  EXPECT_EQ(module().load(&noCallback), -2);
  EXPECT_TRUE(kernel.calls().empty()) << kernel.log();

  EXPECT_EQ(module().load(&complete), 1);
  EXPECT_EQ(kernel.outstandingBlocks(), 0);
  EXPECT_EQ(kernel.outstandingFiles(), 0);
}

}  // namespace
}  // namespace mirl::test
