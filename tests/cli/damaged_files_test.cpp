// Cut files through the mirl command: the truncated files found by a hostile-input campaign
// (each a prefix of examples/sample.mirl or of small-v2-whole.mirl) were converted as complete,
// with rows made up from bytes that are not in the file. They are damaged now, keep only the
// whole file's rows and fill the rest; --strict writes nothing for them; and a decode that
// fails never leaves its output behind.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mirl-damaged-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs a shell command line with standard output and error in files of dir.
Outcome shell(const TempDir& dir, const std::string& command) {
  const fs::path err = dir / "stderr";
  std::string line = command + " >" + (dir / "stdout").string() + " 2>" + err.string();
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid) {
    return {};
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(err)};
}

// Built by appending: GCC 12 at -O3 misreads `"'" + s + "'"` as an overlapping copy.
std::string quoted(const fs::path& path) {
  std::string out = "'";
  out.append(path.string()).append("'");
  return out;
}

std::string mirl() {
  return quoted(MIRL_BINARY) + " --module " + quoted(MIRL_MODULE_PATH);
}

fs::path fixture(const std::string& name) {
  return fs::path(MIRL_SOURCE_DIR) / "tests/fixtures/damaged" / name;
}

// The rows of a PBM (P4) file, each ceil(width / 8) bytes.
std::vector<std::string> pbmRows(const std::string& pbm, int& height) {
  size_t at = pbm.find('\n');
  const size_t sizeEnd = pbm.find('\n', at + 1);
  int width = 0;
  height = 0;
  std::sscanf(pbm.c_str() + at + 1, "%d %d", &width, &height);
  const auto bytes = static_cast<size_t>((width + 7) / 8);
  std::vector<std::string> rows;
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
    rows.push_back(pbm.substr(sizeEnd + 1 + y * bytes, bytes));
  }
  return rows;
}

TEST(DamagedFiles, CutFilesKeepTheWholeFilesRowsAndSaySo) {
  TempDir dir;
  struct Case {
    const char* cut;
    const char* whole;
    int height;
  } cases[] = {
      {"sample-cut-5723.mirl", "examples/sample.mirl", 2200},
      {"sample-cut-12093.mirl", "examples/sample.mirl", 2200},
      // Two bytes short of the sample, and of another whole file that the same bytes and five
      // others make: the rows kept are those of both.
      {"sample-cut-19305.mirl", "examples/sample.mirl", 2200},
      {"sample-cut-19305.mirl", "tests/fixtures/damaged/sample-19305-whole.mirl", 2200},
      {"small-v2-cut-169.mirl", "tests/fixtures/damaged/small-v2-whole.mirl", 97},
      {"small-v2-cut-177.mirl", "tests/fixtures/damaged/small-v2-whole.mirl", 97},
      {"small-v2-cut-92.mirl", "tests/fixtures/damaged/small-v2-whole.mirl", 97},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    const fs::path whole = fs::path(MIRL_SOURCE_DIR) / c.whole;
    ASSERT_EQ(
        shell(dir, mirl() + " convert " + quoted(whole) + " -o " + quoted(dir / "w.pbm")).status,
        0);
    const fs::path out = dir / "cut.pbm";
    const Outcome run =
        shell(dir, mirl() + " convert " + quoted(fixture(c.cut)) + " -o " + quoted(out));
    ASSERT_EQ(run.status, 3) << run.err;
    const std::string said = std::string(c.cut) + ": damaged, truncated: the file ends after ";
    const size_t at = run.err.find(said);
    ASSERT_NE(at, std::string::npos) << run.err;
    const int kept = std::atoi(run.err.c_str() + at + said.size());
    EXPECT_NE(run.err.find(" of " + std::to_string(c.height) + " rows"), std::string::npos);

    int height = 0, wholeHeight = 0;
    const std::vector<std::string> rows = pbmRows(readFile(out), height);
    const std::vector<std::string> wanted = pbmRows(readFile(dir / "w.pbm"), wholeHeight);
    ASSERT_EQ(height, c.height);
    ASSERT_EQ(wholeHeight, c.height);
    for (int y = 0; y < height; ++y) {
      // Pixel value 1 is white here, a clear PBM bit.
      const std::string want = y < kept ? wanted[static_cast<size_t>(y)]
                                        : std::string(rows[static_cast<size_t>(y)].size(), '\0');
      ASSERT_EQ(rows[static_cast<size_t>(y)], want) << "row " << y << " of " << kept << " kept";
    }

    fs::remove(out);
    const Outcome strict =
        shell(dir, mirl() + " convert --strict " + quoted(fixture(c.cut)) + " -o " + quoted(out));
    EXPECT_EQ(strict.status, 1) << strict.err;
    EXPECT_NE(strict.err.find("--strict: nothing written"), std::string::npos) << strict.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The cut two bytes short of the sample on every other face of the command: its check, a
// page of a merge and a file of a batch are damaged, with the rows its bytes hold.
TEST(DamagedFiles, TheCutShortOfTheSampleIsDamagedOnEveryFace) {
  TempDir dir;
  const fs::path cut = fixture("sample-cut-19305.mirl");
  const fs::path sample = fs::path(MIRL_SOURCE_DIR) / "examples/sample.mirl";
  const std::string said = "truncated: the file ends after 2179 of 2200 rows";
  const Outcome check = shell(dir, mirl() + " info --check " + quoted(cut));
  EXPECT_EQ(check.status, 3) << check.err;
  EXPECT_NE(readFile(dir / "stdout").find("check           damaged: " + said), std::string::npos)
      << readFile(dir / "stdout");
  const Outcome merge = shell(dir, mirl() + " convert --merge " + quoted(dir / "m.tif") + " " +
                                       quoted(sample) + " " + quoted(cut));
  EXPECT_EQ(merge.status, 3) << merge.err;
  EXPECT_NE(merge.err.find(cut.string() + ": damaged, " + said), std::string::npos) << merge.err;
  fs::create_directory(dir / "in");
  fs::copy_file(cut, dir / "in" / "cut.mirl");
  fs::copy_file(sample, dir / "in" / "sample.mirl");
  const Outcome batch = shell(
      dir, mirl() + " convert -r " + quoted(dir / "in") + " -d " + quoted(dir / "out") + " -f pbm");
  EXPECT_EQ(batch.status, 3) << batch.err;
  EXPECT_NE(batch.err.find("1 damaged"), std::string::npos) << batch.err;
}

// Converting the sample through a pipe: either it converts in full, or the command fails and
// leaves no output file (it left an empty one).
TEST(DamagedFiles, AFailedDecodeLeavesNoOutput) {
  TempDir dir;
  const fs::path sample = fs::path(MIRL_SOURCE_DIR) / "examples/sample.mirl";
  ASSERT_EQ(shell(dir, mirl() + " convert " + quoted(sample) + " -o " + quoted(dir / "direct.pbm"))
                .status,
            0);
  const fs::path out = dir / "o.pbm";
  const Outcome run = shell(
      dir, "cat " + quoted(sample) + " | " + mirl() + " convert /dev/stdin -o " + quoted(out));
  if (run.status == 0) {
    EXPECT_EQ(readFile(out), readFile(dir / "direct.pbm"));
  } else {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_FALSE(fs::exists(out)) << "status " << run.status << ": " << run.err;
    EXPECT_NE(run.err.find("/dev/stdin: "), std::string::npos) << run.err;
  }
}

}  // namespace
