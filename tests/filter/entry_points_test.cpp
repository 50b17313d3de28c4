// fltInfo through the dlopen-loaded module, as a host calls it: it identifies a file by
// magic and version byte alone, reports the header's size and orientation, reads exactly one
// header's worth after a seek to 0, leaves the file open, and leaves FileInfo untouched when
// the file is not in the format. The module exports nothing but its entry points.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "tests/support/file_bytes.h"
#include "tests/support/loaded_module.h"
#include "tests/support/test_kernel.h"

namespace mirl::test {
namespace {

// Pairs the return value with the record the call was given, so a test can check both after the
// file has been closed.
struct InfoOutcome {
  int32_t result;
  FileInfo info;
};

// Opens the bytes as the host would and passes fltInfo a pointer into the outcome itself, so
// whatever the module writes shows up in the returned info. Use a fresh kernel per call: the
// open-file check expects this file to be the only one outstanding.
InfoOutcome infoOf(TestKernel& kernel, const std::vector<uint8_t>& bytes) {
  kernel.addFile("probe.mirl", bytes);
  HostFile file = kernel.hostOpen("probe.mirl");
  EXPECT_GE(file, 0);
  InfoOutcome out{};
  // A nonzero fill makes even a stray write of zeros visible; the zeros from out{} would hide it.
  std::memset(&out.info, 0x5C, sizeof out.info);
  InfoRequest request{file, &out.info};
  out.result = module().info(&request);
  EXPECT_EQ(kernel.outstandingFiles(), 1) << "fltInfo must not close the host's file";
  hkClose(file);
  return out;
}

// Holds only for a record that infoOf has filled beforehand. Going byte by byte covers padding and
// unused text space as well as the named fields.
bool untouched(const FileInfo& info) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  for (size_t i = 0; i < sizeof info; ++i) {
    if (bytes[i] != 0x5C) return false;
  }
  return true;
}

TEST(FltInfo, RefusesWhatIsNotThisFormatAndLeavesFileInfoAlone) {
  HeaderFields wrongMagic;
  std::memcpy(wrongMagic.magic, "MIRK", 4);
  HeaderFields version2;
  version2.version = 2;
  HeaderFields version0;
  version0.version = 0;
  std::vector<uint8_t> shortFile = headerBytes(HeaderFields{});
  // One byte short of the 24-byte header, with the start of an accepted header intact, so only the
  // length can cause the refusal.
  shortFile.resize(23);
  const std::vector<std::vector<uint8_t>> cases = {
      {}, shortFile, headerBytes(wrongMagic), headerBytes(version2), headerBytes(version0)};
  for (size_t i = 0; i < cases.size(); ++i) {
    TestKernel kernel;
    InfoOutcome out = infoOf(kernel, cases[i]);
    EXPECT_EQ(out.result, 0) << "case " << i;
    EXPECT_TRUE(untouched(out.info)) << "case " << i;
  }
}

TEST(FltInfo, ReportsSizesUnsignedWithRowsPaddedToWords) {
  struct Case {
    uint16_t width, height;
    int32_t imageSize;
  };
  // Rows round up to whole 32-bit words: width 33 takes two words, 8 bytes, and ten rows make 80.
  // Width 65535 takes 2048 words, 8192 bytes, and would come out negative if read as signed
  // 16-bit. A zero dimension is still accepted and gives size 0.
  const Case cases[] = {{1, 1, 4},   {32, 1, 4},       {33, 10, 80},
                        {31, 2, 8},  {0, 7, 0},        {64, 0, 0},
                        {65, 3, 36}, {65535, 1, 8192}, {65535, 65535, 8192 * 65535}};
  for (const Case& c : cases) {
    TestKernel kernel;
    HeaderFields h;
    h.width = c.width;
    h.height = c.height;
    InfoOutcome out = infoOf(kernel, headerBytes(h));
    ASSERT_EQ(out.result, 1);
    EXPECT_EQ(out.info.width, c.width);
    EXPECT_EQ(out.info.height, c.height);
    EXPECT_EQ(out.info.imageSize, c.imageSize) << c.width << " x " << c.height;
    EXPECT_EQ(out.info.formatId, 31);
    EXPECT_EQ(out.info.bitsPerPixel, 1);
    EXPECT_EQ(out.info.reserved, 0);
    EXPECT_EQ(out.info.pageCount, 1);
    EXPECT_STREQ(out.info.formatName, "MIRL Proprietary");
  }
}

TEST(FltInfo, OrientationComesFromBitsFourAndFiveOnly) {
  // Bit 5 decides: 0x20 set gives 0, clear gives 2, whatever bit 4 holds. The second row repeats
  // the four combinations with all other bits set, so 0xDF still gives 2 and 0xEF still gives 0.
  const std::pair<uint8_t, int32_t> cases[] = {{0x00, 2}, {0x10, 2}, {0x20, 0}, {0x30, 0},
                                               {0xCF, 2}, {0xDF, 2}, {0xEF, 0}, {0xFF, 0}};
  for (auto [flags, orientation] : cases) {
    TestKernel kernel;
    HeaderFields h;
    h.flags = flags;
    // Nonzero values in the neighbouring fields must not leak into the orientation.
    h.variant = 0xBEEF;
    h.unnamedFill = 0xEE;
    InfoOutcome out = infoOf(kernel, headerBytes(h));
    ASSERT_EQ(out.result, 1);
    EXPECT_EQ(out.info.orientation, orientation) << "flags " << int(flags);
  }
}

TEST(FltInfo, SeeksToZeroThenReadsTheHeaderOnce) {
  TestKernel kernel;
  std::vector<uint8_t> bytes = fileBytes(HeaderFields{}, {1, 2, 3, 4});
  kernel.addFile("a.mirl", bytes);
  HostFile file = kernel.hostOpen("a.mirl");
  uint8_t skip[10];
  hkRead(file, skip, 10);  // the host has read before: fltInfo must rewind
  // Drops the open and the read above, so calls[0] is the module's own first call.
  kernel.clearCalls();
  FileInfo info{};
  InfoRequest request{file, &info};
  ASSERT_EQ(module().info(&request), 1);
  auto calls = kernel.calls();
  ASSERT_EQ(calls.size(), 2u) << kernel.log();
  EXPECT_EQ(calls[0].kind, CallKind::Seek);
  EXPECT_EQ(calls[0].arg1, file);
  EXPECT_EQ(calls[0].arg2, 0);
  EXPECT_EQ(calls[0].arg3, 0);
  EXPECT_EQ(calls[1].kind, CallKind::Read);
  EXPECT_EQ(calls[1].arg2, 24);
  EXPECT_EQ(calls[1].arg3, 0) << "read from offset 0";
  EXPECT_EQ(kernel.outstandingFiles(), 1);
  uint8_t next = 0;
  // Reads on without seeking, so getting the first payload byte, 1, proves the position is 24.
  EXPECT_EQ(hkRead(file, &next, 1), 1);
  EXPECT_EQ(next, 1) << "the file stays positioned after the header";
  hkClose(file);
}

TEST(Module, DllMainReportsSuccessForEveryReason) {
  using DllMainFunction = int32_t (*)(void*, uint32_t, void*);
  auto dllMain = reinterpret_cast<DllMainFunction>(module().symbol("DllMain"));
  ASSERT_NE(dllMain, nullptr);
  // 0 to 3 are the reasons Windows defines; 77 stands for an unknown one.
  for (uint32_t reason : {0u, 1u, 2u, 3u, 77u}) EXPECT_EQ(dllMain(nullptr, reason, nullptr), 1);
}

TEST(Module, ExportsOnlyItsEntryPoints) {
  std::string command = std::string("nm -D --defined-only '") + MIRL_MODULE_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // nm prints address, type and name, so the name is what follows the last space.
    auto space = s.rfind(' ');
    names.insert(space == std::string::npos ? s : s.substr(space + 1));
  }
  // A failing nm ends the test here, before its partial output is compared.
  ASSERT_EQ(pclose(pipe), 0);
  std::set<std::string> expected = {"DllMain", "fltInfo"};
  // fltLoad is expected only when the loaded module provides it, so the exact comparison below
  // suits a module with or without it.
  if (module().load != nullptr) expected.insert("fltLoad");
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace mirl::test
