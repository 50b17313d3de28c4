// The host library's C face as a viewer or another language calls it: results, the rows it
// gives for a damaged file, and messages that name the file as the caller asks.
#include "host/mirl_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder.h"

namespace {

namespace fs = std::filesystem;

struct Rows {
  MirlImage image{};
  std::vector<std::vector<uint8_t>> rows;  // the last delivery of each row
};

int onBegin(void* user, const MirlImage* image) {
  auto* r = static_cast<Rows*>(user);
  r->image = *image;
  r->rows.assign(static_cast<size_t>(image->height), {});
  return 0;
}

int onRow(void* user, const uint8_t* pixels, int32_t index) {
  auto* r = static_cast<Rows*>(user);
  r->rows[static_cast<size_t>(index)].assign(pixels, pixels + (r->image.width + 7) / 8);
  return 0;
}

class MirlHostCFace : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mirl-host-c-XXXXXX";
    work_ = mkdtemp(pattern);
    char message[256] = "";
    host_ = mirlHostOpen(MIRL_MODULE_PATH, message, sizeof message);
    ASSERT_NE(host_, nullptr) << message;
  }
  void TearDown() override {
    mirlHostClose(host_);
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }
  fs::path write(const std::vector<uint8_t>& bytes, size_t size, const std::string& name) {
    fs::path path = work_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    return path;
  }
  fs::path work_;
  MirlHost* host_ = nullptr;
};

TEST_F(MirlHostCFace, DecodeNamedNamesTheFileAsAskedAndReportsTheRowsDecoded) {
  // A page of 300 rows, each with black pixels, cut two thirds of the way into its stream.
  mirl::BilevelImage image = mirl::makeImage(77, 300);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) mirl::setPixelValue(image, x, y, (x + y) % 7 != 0);
  }
  mirl::EncodeResult encoded = mirl::encodeImage(image, {});
  ASSERT_TRUE(encoded.ok) << encoded.error;
  const fs::path whole = write(encoded.file, encoded.file.size(), "whole.mirl");
  const fs::path cut = write(encoded.file, 24 + (encoded.file.size() - 24) * 2 / 3, "cut.mirl");
  const fs::path foreign = write({'P', '4', '\n', '1', ' ', '1', '\n', 0}, 8, "foreign.mirl");
  const std::string missing = (work_ / "missing.mirl").string();

  struct Case {
    const char* what;
    std::string path;
    const char* name;  // null: mirlHostDecode
    int result;
    std::string message;  // the start of the message; "" for none
  };
  const Case cases[] = {
      {"whole", whole.string(), "", MIRL_HOST_OK, ""},
      {"cut, no name", cut.string(), "", MIRL_HOST_DAMAGED, "truncated: the file ends after "},
      {"cut, named", cut.string(), "scan.mirl", MIRL_HOST_DAMAGED, "scan.mirl: truncated: "},
      {"cut, by path", cut.string(), nullptr, MIRL_HOST_DAMAGED, cut.string() + ": truncated: "},
      {"foreign, no name", foreign.string(), "", MIRL_HOST_NOT_THIS_FORMAT,
       "not a MIRL Proprietary file"},
      {"missing, named", missing, "shown.mirl", MIRL_HOST_FAILED, "shown.mirl: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rows rows;
    MirlDecodeReport report{-1, -1};
    char message[512] = "";
    int result =
        c.name != nullptr
            ? mirlHostDecodeNamed(host_, c.path.c_str(), c.name, onBegin, onRow, &rows, &report,
                                  message, sizeof message)
            : mirlHostDecode(host_, c.path.c_str(), onBegin, onRow, &rows, message, sizeof message);
    EXPECT_EQ(result, c.result) << message;
    EXPECT_EQ(std::string(message).rfind(c.message, 0), 0u) << message;
    if (c.name != nullptr) {
      EXPECT_EQ(std::string(message).find(c.path), std::string::npos) << message;
    }
    if (c.name == nullptr || result < 0) continue;
    ASSERT_EQ(report.height, 300);
    if (result == MIRL_HOST_OK) {
      EXPECT_EQ(report.rowsDecoded, 300);
      continue;
    }
    // The rows decoded are the page's; the rest are given as value 1, bits past the width
    // cleared; the message counts the same rows.
    ASSERT_GT(report.rowsDecoded, 0);
    ASSERT_LT(report.rowsDecoded, 300);
    EXPECT_NE(std::string(message).find(" after " + std::to_string(report.rowsDecoded) + " of 300"),
              std::string::npos)
        << message;
    for (int32_t y = 0; y < 300; ++y) {
      ASSERT_EQ(rows.rows[static_cast<size_t>(y)].size(), 10u);
      for (uint32_t x = 0; x < 77; ++x) {
        int got = (rows.rows[static_cast<size_t>(y)][x / 8] >> (7 - x % 8)) & 1;
        int want =
            y < report.rowsDecoded ? mirl::pixelValue(image, x, static_cast<uint32_t>(y)) : 1;
        ASSERT_EQ(got, want) << "pixel " << x << "," << y;
      }
    }
  }
}

}  // namespace
