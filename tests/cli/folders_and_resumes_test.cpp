// Folders through the binary: links under -r converted under the path they are found at,
// never beside their target; resumes (--skip-existing) that skip only an output of the same
// format newer than its input and report a damaged input again with the first run's status;
// and info --check -r with --jobs, the progress bar, the summary and the exit statuses.
#include <pty.h>

#include <set>
#include <sstream>

#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// The first `length` bytes of a file of `height` rows: a file cut short, damaged.
std::vector<uint8_t> cut(const std::vector<uint8_t>& whole, size_t length) {
  return {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)};
}

// src/a.IN, src/sub/out.IN -> ../../outside/o.IN (a file outside the tree), src/in.IN ->
// a.IN (a file inside it), src/dir -> ../outside (a folder, not entered): outputs go under -d
// (or beside the links) by the links' own names; nothing is written outside, and the link
// inside does not collide with its target. The old naming took the target's path, wrote
// beside it outside -d and refused the link inside as a collision.
TEST(FolderLinks, LinksAreConvertedUnderThePathTheyAreFoundAt) {
  TempDir dir;
  fs::create_directories(dir / "src/sub");
  fs::create_directories(dir / "outside");
  writeFile(dir / "outside/o.mirl", encoded(pageImage(40, 8), options(false, 1)));
  writeFile(dir / "src/a.mirl", encoded(pageImage(24, 8), options(false, 1)));
  ASSERT_EQ(
      mirl({"convert", (dir / "outside/o.mirl").string(), "-o", (dir / "outside/o.pbm").string()})
          .status,
      0);
  ASSERT_EQ(
      mirl({"convert", (dir / "src/a.mirl").string(), "-o", (dir / "src/a.pbm").string()}).status,
      0);
  for (const char* ext : {".mirl", ".pbm"}) {
    fs::create_symlink(std::string("../../outside/o") + ext,
                       dir / (std::string("src/sub/out") + ext));
    fs::create_symlink(std::string("a") + ext, dir / (std::string("src/in") + ext));
  }
  fs::create_directory_symlink("../outside", dir / "src/dir");
  const std::set<std::string> outside = listing(dir / "outside");
  struct Case {
    std::vector<std::string> args;
    fs::path where;                 // the folder of the outputs
    std::vector<std::string> made;  // under where: name and the width of its image
    std::vector<int> widths;
  } cases[] = {
      {{"convert", "-r", (dir / "src").string(), "-d", (dir / "png").string()},
       dir / "png",
       {"a.png", "in.png", "sub/out.png"},
       {24, 24, 40}},
      {{"encode", "-r", (dir / "src").string(), "-d", (dir / "mirl").string()},
       dir / "mirl",
       {"a.mirl", "in.mirl", "sub/out.mirl"},
       {24, 24, 40}},
      {{"convert", "-r", (dir / "src").string(), "--format", "tiff"},
       dir / "src",
       {"a.tif", "in.tif", "sub/out.tif"},
       {24, 24, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Outcome run = mirl(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (size_t i = 0; i < c.made.size(); ++i) {
      const fs::path made = c.where / c.made[i];
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(made))) << made;
      const fs::path raster = made.extension() == ".mirl" ? dir / "back.pbm" : made;
      if (made.extension() == ".mirl") {
        ASSERT_EQ(mirl({"convert", made.string(), "-o", raster.string()}).status, 0);
      }
      EXPECT_EQ(readImage(raster).width, c.widths[i]) << made;
    }
    // Entering the linked folder would have written into outside/ (or under -d's dir/).
    EXPECT_EQ(listing(dir / "outside"), outside);
    if (c.where != dir / "src") {
      EXPECT_FALSE(fs::exists(c.where / "dir"));
    }
  }
}

// --skip-existing: a damaged input's output is never up to date (it has its input's time),
// so the run converts it again, names it damaged and exits 3 as the first run did; an output
// of another format under the same name is not up to date either.
TEST(Resumes, DamagedInputsAndOtherFormatsAreNotSkipped) {
  TempDir dir;
  fs::create_directories(dir / "src");
  const std::vector<uint8_t> whole = encoded(pageImage(800, 300), options(false, 2));
  writeFile(dir / "src/good.mirl", whole);
  writeFile(dir / "src/cut.mirl", cut(whole, 1500));
  const std::vector<std::string> args = {
      "convert", "-r", (dir / "src").string(), "-d", (dir / "out").string(), "--skip-existing"};
  Outcome first = mirl(args);
  ASSERT_EQ(first.status, 3) << first.err;
  Outcome again = mirl(args);
  EXPECT_EQ(again.status, 3) << again.err;
  EXPECT_TRUE(contains(again.err, (dir / "src/cut.mirl").string() + ": damaged, truncated"))
      << again.err;
  EXPECT_TRUE(contains(again.err, "0 converted, 1 damaged, 0 failed, 1 skipped (up to date)"))
      << again.err;

  // The same name, another format: a TIFF where a PNG was, however new.
  const std::string good = (dir / "src/good.mirl").string();
  const std::string named = (dir / "out/good.png").string();
  Outcome tiff = mirl({"convert", good, "-o", named, "--format", "tiff", "--skip-existing"});
  EXPECT_EQ(tiff.status, 0) << tiff.err;
  EXPECT_EQ(readTiff(named).width, 800);
  // And back: the TIFF under that name is not a PNG either.
  Outcome png = mirl({"convert", good, "-o", named, "--skip-existing"});
  EXPECT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(readPng(named).width, 800);
  // A file that is not MIRL under encode's output name is not an encoded output.
  ASSERT_EQ(mirl({"convert", good, "-o", (dir / "page.pbm").string()}).status, 0);
  writeFile(dir / "page.mirl", {'n', 'o', 't', 'e', 's'});
  fs::last_write_time(dir / "page.mirl", fs::file_time_type::clock::now() + std::chrono::hours(1));
  Outcome encode = mirl({"encode", (dir / "page.pbm").string(), "--skip-existing"});
  EXPECT_EQ(encode.status, 0) << encode.err;
  EXPECT_EQ(readFile(dir / "page.mirl").substr(0, 4), "MIRL");
}

// info --check -r: files checked on --jobs threads and listed in their natural order, a
// summary line, the worst status; the progress bar on a terminal.
TEST(InfoCheck, FoldersInParallelWithSummaryAndStatus) {
  TempDir dir;
  fs::create_directories(dir / "box/sub");
  const std::vector<uint8_t> whole = encoded(pageImage(600, 200), options(false, 1));
  for (const char* name : {"box/p1.mirl", "box/p2.mirl", "box/p10.mirl", "box/sub/p3.mirl"}) {
    writeFile(dir / name, whole);
  }
  writeFile(dir / "box/p5.mirl", cut(whole, 900));
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string summary;
  } cases[] = {
      {{},
       3,
       "mirl: 4 complete, 1 damaged, 0 failed\ndamaged:\n  " + (dir / "box/p5.mirl").string()},
      {{"-q"}, 3, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"info", "--check", "--short", "-r", "-j", "3"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back((dir / "box").string());
    Outcome run = mirl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> order;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
      order.push_back(line.substr(0, line.find(':')));
    const std::string box = (dir / "box").string();
    EXPECT_EQ(order, (std::vector<std::string>{box + "/p1.mirl", box + "/p2.mirl", box + "/p5.mirl",
                                               box + "/p10.mirl", box + "/sub/p3.mirl"}));
    if (c.summary.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(contains(run.err, c.summary)) << run.err;
    }
  }
  writeFile(dir / "box/notes.mirl", {'n', 'o'});
  Outcome failed = mirl({"info", "--check", "-r", (dir / "box").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(contains(failed.err, "4 complete, 1 damaged, 1 failed")) << failed.err;

  // The progress bar, on a terminal.
  int controller = -1, terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  char name[256] = {};
  ASSERT_EQ(::ttyname_r(terminal, name, sizeof name), 0);
  const pid_t pid =
      spawnMirl({"info", "--check", "-r", "-j", "2", (dir / "box").string()}, dir / "stdout", name);
  ::close(terminal);
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = ::read(controller, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
  ::close(controller);
  EXPECT_EQ(waitWithin(pid, std::chrono::seconds(20)), 1);
  EXPECT_TRUE(contains(shown, "/6 files")) << shown;
}

}  // namespace
}  // namespace mirl::test
