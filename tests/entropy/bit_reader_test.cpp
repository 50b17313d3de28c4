#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "entropy/bit_reader.h"
#include "tests/entropy/served_stream.h"

namespace mirl::test {
namespace {

// Bits come most significant first, and a literal is the same bits read one at a time.
TEST(BitReader, ReadsBytesInOrderMostSignificantBitFirst) {
  TestKernel kernel;
  ServedStream bits(kernel, {0xB4, 0x0F}, 8);
  EXPECT_EQ(bits.bits(16), "1011010000001111");

  ServedStream literals(kernel, {0xB4, 0x0F}, 8);
  EXPECT_EQ(readBits(literals.state, 6), 45);
  EXPECT_EQ(readBits(literals.state, 5), 0);
  EXPECT_EQ(readBits(literals.state, 5), 15);
}

TEST(BitReader, ReadBitsTakesTheFirstBitAsTheMostSignificant) {
  TestKernel kernel;
  ServedStream s(kernel, {0x98}, 8);  // 100110 00
  EXPECT_EQ(readBits(s.state, 6), 38);
}

// Reading no bits changes nothing and reads nothing, before the first bit and mid-stream.
TEST(BitReader, ReadBitsOfZeroOrLessReadsNothing) {
  TestKernel kernel;
  ServedStream s(kernel, {0xFF, 0xFF}, 1);
  for (int32_t bitsBefore : {0, 3, 8}) {
    SCOPED_TRACE(bitsBefore);
    s.bits(bitsBefore);
    const ReaderState before = s.state;
    const size_t calls = kernel.calls().size();
    EXPECT_EQ(readBits(s.state, 0), 0);
    EXPECT_EQ(readBits(s.state, -3), 0);
    EXPECT_EQ(s.state.bitMask, before.bitMask);
    EXPECT_EQ(s.state.bytePosition, before.bytePosition);
    EXPECT_EQ(kernel.calls().size(), calls);
  }
}

// Literals of every width run across byte and buffer boundaries without a break.
TEST(BitReader, LiteralsEqualSingleBitsAcrossBufferBoundaries) {
  std::mt19937 rng(7);
  std::vector<uint8_t> stream(64);
  for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
  const std::string expected = bitText(stream);

  TestKernel kernel;
  ServedStream s(kernel, stream, 3);
  size_t at = 0;
  for (int32_t n = 1; at + static_cast<size_t>(n) <= expected.size(); n = n % 9 + 1) {
    const int32_t value = readBits(s.state, n);
    EXPECT_EQ(value, static_cast<int32_t>(std::stoul(expected.substr(at, n), nullptr, 2)))
        << "literal of " << n << " bits at bit " << at;
    at += static_cast<size_t>(n);
  }
}

// A refill of buffer-size bytes happens exactly when the bit after the buffer's last byte
// is asked for, and only then. Its count is not examined: positions a short refill did not
// reach keep their earlier bytes (zeros if never filled), so past the end of the file the
// same buffer comes round again.
struct RefillCase {
  const char* name;
  std::vector<uint8_t> stream;
  int32_t bufferSize;
  std::vector<std::pair<int, int32_t>> readCaps;  // read number (from 1), most bytes it gives
  std::vector<uint8_t> delivered;                 // the bytes the reader goes through
  std::vector<int64_t> readResults;               // what each refill returned
};

// Cases print as their names, so test names stay short and the same from build to build.
void PrintTo(const RefillCase& c, std::ostream* os) {
  *os << c.name;
}

class BitReaderRefill : public testing::TestWithParam<RefillCase> {};

TEST_P(BitReaderRefill, RefillsOnlyAfterTheLastByteOfTheBuffer) {
  const RefillCase& c = GetParam();
  TestKernel kernel;
  for (auto [n, max] : c.readCaps) kernel.capRead(n, max);
  ServedStream s(kernel, c.stream, c.bufferSize);
  EXPECT_TRUE(kernel.calls().empty()) << "no read before the first bit";

  const std::string expected = bitText(c.delivered);
  const size_t bitsPerBuffer = 8 * static_cast<size_t>(c.bufferSize);
  for (size_t k = 0; k < expected.size(); ++k) {
    ASSERT_EQ(readBit(s.state) != 0 ? '1' : '0', expected[k]) << "bit " << k;
    ASSERT_EQ(kernel.calls().size(), k / bitsPerBuffer + 1) << "after bit " << k;
  }

  const std::vector<KernelCall> calls = kernel.calls();
  ASSERT_EQ(calls.size(), c.readResults.size()) << kernel.log();
  int64_t position = kHeaderBytes;
  for (size_t r = 0; r < calls.size(); ++r) {
    SCOPED_TRACE(testing::Message() << "read " << r + 1);
    EXPECT_EQ(calls[r].kind, CallKind::Read);
    EXPECT_EQ(calls[r].arg1, s.state.fileHandle);
    EXPECT_EQ(calls[r].arg2, c.bufferSize);
    EXPECT_EQ(calls[r].arg3, position);
    EXPECT_EQ(calls[r].result, c.readResults[r]);
    EXPECT_EQ(calls[r].pointer, s.state.inputBuffer);
    position += calls[r].result;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitReaderRefill,
    testing::Values(
        RefillCase{"FullBlocks",
                   {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC},
                   4,
                   {},
                   {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC},
                   {4, 4, 4}},
        RefillCase{"StreamShorterThanBuffer",
                   {0xC1, 0x82, 0xFF},
                   8,
                   {},
                   {0xC1, 0x82, 0xFF, 0, 0, 0, 0, 0,  // the tail never filled
                    0xC1, 0x82, 0xFF, 0, 0, 0, 0, 0,  // an empty read: the same again
                    0xC1, 0x82, 0xFF, 0, 0, 0, 0, 0},
                   {3, 0, 0}},
        RefillCase{"PartialLaterBlock",
                   {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
                   4,
                   {},
                   {0x11, 0x22, 0x33, 0x44,  //
                    0x55, 0x66, 0x33, 0x44,  // the tail keeps the first block's bytes
                    0x55, 0x66, 0x33, 0x44},
                   {4, 2, 0}},
        RefillCase{"ShortReadMidFile",
                   {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                   4,
                   {{1, 2}},
                   {0x11, 0x22, 0, 0,        //
                    0x33, 0x44, 0x55, 0x66,  //
                    0x77, 0x88, 0x55, 0x66},
                   {2, 4, 2}},
        RefillCase{"BufferOfOneByte",
                   {0x80, 0x01, 0xA5, 0x5A},
                   1,
                   {},
                   {0x80, 0x01, 0xA5, 0x5A, 0x5A, 0x5A},
                   {1, 1, 1, 1, 0, 0}}),
    [](const testing::TestParamInfo<RefillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirl::test
