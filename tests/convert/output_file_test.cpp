// Where an output goes and how it gets there (OutputFile): devices, links, FIFOs, modes,
// no-clobber, resumes and standard output, through the mirl command.
#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// ---- Outputs -------------------------------------------------------------------------------

// Whatever -o names stays what it was: a device is written to and stays a device, a link stays
// a link with its target replaced, a FIFO gets the bytes, a replaced file keeps its mode;
// convert, encode and --merge all go by these rules. Every destination is called "out" (in a
// folder of its own), since TIFF outputs carry their file's name.
TEST(MirlOutput, DevicesLinksFifosAndModesAreKept) {
  TempDir dir;
  const BilevelImage page = pageImage(64, 40);
  writeFile(dir / "page.mirl", encoded(page, options(false, 1)));
  ASSERT_EQ(
      mirl({"convert", (dir / "page.mirl").string(), "-o", (dir / "page.pbm").string()}).status, 0);
  for (const char* folder : {"plain", "null", "full", "stdout", "fifo", "link", "target", "kept"}) {
    fs::create_directories(dir / folder);
  }
  ASSERT_EQ(::mknod((dir / "null/out").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((dir / "full/out").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  fs::create_symlink("/proc/self/fd/1", dir / "stdout/out");
  ASSERT_EQ(::mkfifo((dir / "fifo/out").c_str(), 0600), 0);
  // The same time in every output.
  ::setenv("SOURCE_DATE_EPOCH", "1000000000", 1);
  // The command that writes to `output`, as TIFF for convert and merge.
  struct Command {
    const char* name;
    std::vector<std::string> (*args)(const TempDir&, const std::string&);
  } commands[] = {
      {"convert",
       [](const TempDir& d, const std::string& out) {
         return std::vector<std::string>{
             "convert", (d / "page.mirl").string(), "-o", out, "--format", "tiff"};
       }},
      {"encode",
       [](const TempDir& d, const std::string& out) {
         return std::vector<std::string>{"encode", (d / "page.pbm").string(), "-o", out};
       }},
      {"merge",
       [](const TempDir& d, const std::string& out) {
         return std::vector<std::string>{"convert",
                                         (d / "page.mirl").string(),
                                         (d / "page.mirl").string(),
                                         "--merge",
                                         out,
                                         "--format",
                                         "tiff"};
       }},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    auto at = [&](const char* folder) { return (dir / folder / "out").string(); };
    // The bytes the command writes to a plain new file.
    ASSERT_EQ(mirl(command.args(dir, at("plain"))).status, 0);
    const std::string want = readFile(at("plain"));
    ASSERT_FALSE(want.empty());
    fs::remove(at("plain"));

    Outcome toNull = mirl(command.args(dir, at("null")));
    EXPECT_EQ(toNull.status, 0) << toNull.err;
    EXPECT_TRUE(isCharDevice(at("null")));

    Outcome toFull = mirl(command.args(dir, at("full")));
    EXPECT_EQ(toFull.status, 1);
    EXPECT_TRUE(contains(toFull.err, "No space left on device")) << toFull.err;
    EXPECT_FALSE(contains(toFull.err, "every input must convert")) << toFull.err;
    EXPECT_TRUE(isCharDevice(at("full")));

    Outcome toStdout = mirlPiped(command.args(dir, at("stdout")), nullptr);
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_EQ(toStdout.out, want);
    EXPECT_TRUE(fs::is_symlink(at("stdout")));

    std::string fromFifo;
    std::thread reader([&] { fromFifo = readFifoWithin(at("fifo"), std::chrono::seconds(5)); });
    Outcome toFifo = mirl(command.args(dir, at("fifo")));
    reader.join();
    EXPECT_EQ(toFifo.status, 0) << toFifo.err;
    EXPECT_EQ(fromFifo, want);
    EXPECT_TRUE(fs::is_fifo(at("fifo")));

    writeFile(at("target"), {'o', 'l', 'd'});
    fs::create_symlink("../target/out", at("link"));
    Outcome toLink = mirl(command.args(dir, at("link")));
    EXPECT_EQ(toLink.status, 0) << toLink.err;
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(readFile(at("target")), want);
    fs::remove(at("link"));

    for (unsigned mode : {0640u, 0444u}) {
      SCOPED_TRACE(mode);
      writeFile(at("kept"), {'o', 'l', 'd'});
      fs::permissions(at("kept"), static_cast<fs::perms>(mode));
      Outcome toKept = mirl(command.args(dir, at("kept")));
      if (::geteuid() != 0 && mode == 0444u) {
        // As cp does, a file the user may not write is not replaced.
        EXPECT_EQ(toKept.status, 1);
        EXPECT_EQ(readFile(at("kept")), "old");
      } else {
        EXPECT_EQ(toKept.status, 0) << toKept.err;
        EXPECT_EQ(readFile(at("kept")), want);
      }
      EXPECT_EQ(modeOf(at("kept")), mode);
      fs::remove(at("kept"));
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
  ::unsetenv("SOURCE_DATE_EPOCH");
}

// --no-clobber replaces and writes to nothing that exists, file, link or device, and, as cp -n,
// skips such an output with a note and exit status 0; the output is made where nothing is.
// encode creates a missing folder as convert does.
TEST(MirlOutput, NoClobberAndMissingFolders) {
  TempDir dir;
  makeDevices(dir);
  writeFile(dir / "page.mirl", encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "page.pbm", {'P', '4', '\n', '8', ' ', '1', '\n', 0x0F});
  writeFile(dir / "taken", {'o', 'l', 'd'});
  fs::create_symlink("taken", dir / "link");
  const std::string mirlFile = (dir / "page.mirl").string();
  for (const char* existing : {"taken", "link", "full"}) {
    const std::string out = (dir / existing).string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"convert", mirlFile, "-n", "-o", out, "--format", "pbm"},
          std::vector<std::string>{"encode", "--no-clobber", (dir / "page.pbm").string(), "-o",
                                   out},
          std::vector<std::string>{"convert", mirlFile, "-n", "--merge", out, "--format",
                                   "tiff"}}) {
      SCOPED_TRACE(args[0] + " " + existing);
      Outcome run = mirl(args);
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(contains(run.err, out + ": exists, not replaced (--no-clobber)")) << run.err;
    }
  }
  EXPECT_EQ(readFile(dir / "taken"), "old");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(isCharDevice(dir / "full"));
  EXPECT_TRUE(leftovers(dir.path()).empty());

  Outcome encodeNew =
      mirl({"encode", "-n", (dir / "page.pbm").string(), (dir / "new/folder/page.mirl").string()});
  EXPECT_EQ(encodeNew.status, 0) << encodeNew.err;
  EXPECT_TRUE(fs::exists(dir / "new/folder/page.mirl"));
}

// --skip-existing leaves an output newer than its input alone and converts again one that is
// older, so that an interrupted run resumes where it stopped. (What makes an output of another
// format or of a damaged input not up to date is in tests/cli/resume_test.cpp.)
TEST(MirlOutput, SkipExistingResumes) {
  TempDir dir;
  fs::create_directories(dir / "in");
  writeFile(dir / "in/a.mirl", encoded(pageImage(16, 16), options(false, 1)));
  writeFile(dir / "in/b.mirl", encoded(pageImage(24, 16), options(false, 1)));
  const std::vector<std::string> args = {
      "convert", "-r", (dir / "in").string(), "-d", (dir / "out").string(), "--skip-existing"};
  ASSERT_EQ(mirl(args).status, 0);
  // a.png stands for a finished output (a PNG's signature, then "kept"); b.png for one older
  // than its input.
  writeFile(dir / "out/a.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 'k', 'e', 'p', 't'});
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir / "out/a.png", now + std::chrono::hours(1));
  fs::last_write_time(dir / "out/b.png", now - std::chrono::hours(1));
  Outcome again = mirl(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readFile(dir / "out/a.png"), "\x89PNG\r\n\x1A\nkept");
  EXPECT_EQ(readPng(dir / "out/b.png").width, 24);
  EXPECT_TRUE(contains(again.err, "1 converted, 0 damaged, 0 failed, 1 skipped")) << again.err;
}

// Binary data is not sent to a terminal unless --force says so.
TEST(MirlOutput, BinaryIsNotWrittenToATerminal) {
  TempDir dir;
  writeFile(dir / "page.mirl", encoded(pageImage(8, 8), options(false, 1)));
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const fs::path terminal = ::ptsname(master);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"convert", (dir / "page.mirl").string(), "-o", "-", "--format", "pbm"}, 2},
      {{"convert", (dir / "page.mirl").string(), "--merge", "-", "--format", "tiff"}, 2},
      {{"convert", (dir / "page.mirl").string(), "-o", "-", "--format", "pbm", "--force"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    pid_t pid = spawnMirl(c.args, terminal, dir / "stderr");
    EXPECT_EQ(waitWithin(pid, std::chrono::seconds(10)), c.status) << readFile(dir / "stderr");
    if (c.status == 2) {
      EXPECT_TRUE(contains(readFile(dir / "stderr"), "standard output is a terminal"))
          << readFile(dir / "stderr");
    }
  }
  ::close(master);
}

// A full standard output is a failure with the system's reason, for info as for --merge.
TEST(MirlOutput, FullStandardOutputIsAnError) {
  TempDir dir;
  makeDevices(dir);
  writeFile(dir / "page.mirl", encoded(pageImage(16, 16), options(false, 1)));
  const std::string page = (dir / "page.mirl").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", page}, std::vector<std::string>{"info", "--json", page},
        std::vector<std::string>{"convert", page, page, "--merge", "-", "--format", "tiff"}}) {
    SCOPED_TRACE(args[1]);
    Outcome run = mirlPiped(args, nullptr, dir / "full");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, "standard output: No space left on device")) << run.err;
    EXPECT_FALSE(contains(run.err, "every input must convert")) << run.err;
    EXPECT_TRUE(isCharDevice(dir / "full"));
  }
}

}  // namespace
}  // namespace mirl::test
