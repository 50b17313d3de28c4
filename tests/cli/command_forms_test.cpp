// The forms users type first, through the binary: `convert IN OUT` and `encode IN OUT` with
// the second name read as an output only when nothing else makes sense of it (and refused,
// with nothing written, when it could be either); outputs on devices; -n as cp -n; and the
// small courtesies of every command (--threshold 50%, -v, "mirl:" before every message, a
// collision that names both inputs).
#include <set>
#include <sstream>

#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// A folder with scan.mirl, other.mirl, page.pbm (scan's pixels), existing.png (not an
// image at all) and an empty folder.
struct Workspace {
  TempDir dir;
  BilevelImage image = pageImage(96, 40, 5);
  Workspace() {
    writeFile(dir / "scan.mirl", encoded(image, options(false, 1)));
    writeFile(dir / "other.mirl", encoded(pageImage(48, 16, 6), options(false, 2)));
    writeFile(dir / "existing.png", {'o', 'l', 'd'});
    fs::create_directory(dir / "folder");
    Outcome pbm = mirl({"convert", at("scan.mirl"), "-o", at("page.pbm")});
    EXPECT_EQ(pbm.status, 0) << pbm.err;
  }
  std::string at(const std::string& name) const { return (dir / name).string(); }
};

// Two names: the second is the output when it is named as one, or is a file (or device)
// that is not an input; an input when it is one; refused when it could be either. The
// old reading took every name as an input and wrote scan.png beside scan.mirl.
TEST(CommandForms, TheSecondOfTwoNamesIsTheOutputWhenNothingElseFits) {
  struct Case {
    std::vector<std::string> args;  // names relative to the workspace
    int status;
    std::vector<std::string> made;  // new names in the workspace afterwards
    std::string output;             // read back as scan's pixels, when not empty
    std::string err;                // on standard error
  } cases[] = {
      {{"convert", "scan.mirl", "existing.png"}, 0, {}, "existing.png", ""},
      {{"convert", "scan.mirl", "new.tif"}, 0, {"new.tif"}, "new.tif", ""},
      {{"convert", "scan.mirl", "new", "--format", "pbm"}, 0, {"new"}, "", ""},
      {{"convert", "scan.mirl", "other.mirl"}, 0, {"scan.png", "other.png"}, "scan.png", ""},
      {{"convert", "scan.mirl", "out"},
       2,
       {},
       "",
       "out does not exist: as an input it is missing, and as an output its name gives no "
       "format"},
      {{"convert", "scan.mirl", "folder"},
       2,
       {},
       "",
       "folder is a folder: use -d " /* the folder's path */},
      {{"convert", "scan.mirl", "other.mirl", "all.png"}, 2, {}, "", "2 inputs and " /* all.png */},
      {{"encode", "page.pbm", "copy.mirl"}, 0, {"copy.mirl"}, "", ""},
      {{"encode", "page.pbm", "other.mirl"}, 0, {}, "", ""},
      {{"encode", "page.pbm", "out"},
       2,
       {},
       "",
       "out does not exist: as an input it is missing, and as an output it is not named "
       ".mirl"},
      {{"encode", "page.pbm", "folder"}, 2, {}, "", "to encode the images in it"},
  };
  for (const Case& c : cases) {
    Workspace w;
    std::vector<std::string> args;
    std::string line;
    for (const std::string& a : c.args) {
      const bool name = a != c.args.front() && a[0] != '-' && a != "pbm";
      args.push_back(name ? w.at(a) : a);
      line += a + " ";
    }
    SCOPED_TRACE(line);
    const std::set<std::string> before = listing(w.dir.path());
    Outcome run = mirl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    std::set<std::string> want = before;
    want.insert(c.made.begin(), c.made.end());
    EXPECT_EQ(listing(w.dir.path()), want);
    if (!c.output.empty()) {
      EXPECT_EQ(compareRasters(readImage(w.dir / c.output), shown(w.image, false)), "");
    }
    if (c.args.back() == "pbm") {
      EXPECT_EQ(readFile(w.dir / "new"), readFile(w.dir / "page.pbm"));
    }
    if (c.args == std::vector<std::string>{"encode", "page.pbm", "other.mirl"}) {
      // A file that holds MIRL is an output of encode, replaced as -o would.
      Outcome back = mirl({"convert", w.at("other.mirl"), "-o", w.at("back.pbm")});
      EXPECT_EQ(readFile(w.dir / "back.pbm"), readFile(w.dir / "page.pbm")) << back.err;
    }
  }
}

// A device, FIFO or standard output without an output extension takes the default format,
// as --help says; a device named second is an output, never read as an input (a full
// device is endless).
TEST(CommandForms, DevicesAreOutputsInTheDefaultFormat) {
  Workspace w;
  makeDevices(w.dir);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"convert", w.at("scan.mirl"), "-o", w.at("null")}, 0, ""},
      {{"convert", w.at("scan.mirl"), w.at("null")}, 0, ""},
      {{"convert", w.at("scan.mirl"), w.at("full")}, 1, "No space left on device"},
      {{"encode", w.at("page.pbm"), w.at("null")}, 0, ""},
      {{"encode", w.at("page.pbm"), w.at("full")}, 1, "No space left on device"},
  };
  const std::set<std::string> before = listing(w.dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const pid_t pid = spawnMirl(c.args, w.dir / "stdout", w.dir / "stderr");
    EXPECT_EQ(waitWithin(pid, std::chrono::seconds(20)), c.status) << readFile(w.dir / "stderr");
    EXPECT_TRUE(contains(readFile(w.dir / "stderr"), c.err)) << readFile(w.dir / "stderr");
    fs::remove(w.dir / "stdout");
    fs::remove(w.dir / "stderr");
    // Nothing beside the inputs (scan.png, page.mirl), and the devices are still devices.
    EXPECT_EQ(listing(w.dir.path()), before);
    EXPECT_TRUE(isCharDevice(w.dir / "null"));
    EXPECT_TRUE(isCharDevice(w.dir / "full"));
  }
  // The PNG sent to a FIFO is the one a file gets.
  ASSERT_EQ(::mkfifo((w.dir / "fifo").c_str(), 0600), 0);
  const pid_t pid =
      spawnMirl({"convert", w.at("scan.mirl"), w.at("fifo")}, w.dir / "stdout", w.dir / "stderr");
  const std::string sent = readFifoWithin(w.dir / "fifo", std::chrono::seconds(20));
  EXPECT_EQ(waitWithin(pid, std::chrono::seconds(20)), 0) << readFile(w.dir / "stderr");
  ASSERT_EQ(mirl({"convert", w.at("scan.mirl"), "-o", w.at("file.png")}).status, 0);
  EXPECT_EQ(sent, readFile(w.dir / "file.png"));
}

// -n leaves what exists and, as cp -n, says so and succeeds; the others are still written.
TEST(CommandForms, NoClobberSkipsWithANoteAndSucceeds) {
  Workspace w;
  fs::create_directory(w.dir / "out");
  writeFile(w.dir / "out/scan.png", {'m', 'i', 'n', 'e'});
  Outcome convert =
      mirl({"convert", "-n", w.at("scan.mirl"), w.at("other.mirl"), "-d", w.at("out")});
  EXPECT_EQ(convert.status, 0) << convert.err;
  EXPECT_TRUE(contains(convert.err,
                       "mirl: " + w.at("out/scan.png") + ": exists, not replaced (--no-clobber)"))
      << convert.err;
  EXPECT_TRUE(contains(convert.err, "1 converted, 0 damaged, 0 failed, 1 not replaced"))
      << convert.err;
  EXPECT_EQ(readFile(w.dir / "out/scan.png"), "mine");
  EXPECT_EQ(readPng(w.dir / "out/other.png").width, 48);

  Outcome encode = mirl({"encode", "-n", w.at("page.pbm"), w.at("other.mirl")});
  EXPECT_EQ(encode.status, 0) << encode.err;
  EXPECT_TRUE(contains(encode.err, w.at("other.mirl") + ": exists, not replaced")) << encode.err;
}

// Two inputs of one name in one folder: the message names both (the first was lost).
TEST(CommandForms, ACollisionNamesBothInputs) {
  Workspace w;
  fs::create_directories(w.dir / "a");
  fs::create_directories(w.dir / "b");
  fs::copy_file(w.dir / "page.pbm", w.dir / "a/p.pbm");
  fs::copy_file(w.dir / "page.pbm", w.dir / "b/p.pbm");
  fs::copy_file(w.dir / "scan.mirl", w.dir / "a/p.mirl");
  fs::copy_file(w.dir / "scan.mirl", w.dir / "b/p.mirl");
  for (const char* command : {"encode", "convert"}) {
    SCOPED_TRACE(command);
    const char* ext = command == std::string("encode") ? ".pbm" : ".mirl";
    Outcome run = mirl({command, w.at(std::string("a/p") + ext), w.at(std::string("b/p") + ext),
                        "-d", w.at("out")});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, "mirl: " + w.at(std::string("a/p") + ext) + " and " +
                                      w.at(std::string("b/p") + ext) + " would both be written"))
        << run.err;
    EXPECT_FALSE(fs::exists(w.dir / "out"));
  }
}

// Every command takes -v and --threshold takes a percent sign; every message, command-line
// errors and summaries included, starts with "mirl: ".
TEST(CommandForms, VerboseThresholdAndThePrefix) {
  Workspace w;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"info", "-v", "--check", w.at("scan.mirl")}, 0, "scan.mirl: 40 of 40 rows decoded"},
      {{"convert", "--verbose", w.at("scan.mirl"), w.at("v.pbm")},
       0,
       "scan.mirl -> " + w.at("v.pbm") + ": pbm, 96 x 40"},
      {{"encode", "-v", w.at("page.pbm"), w.at("v.mirl")}, 0, "v.mirl: 96 x 40"},
      {{"encode", "--threshold", "50%", w.at("page.pbm"), w.at("t.mirl")}, 0, ""},
      {{"encode", "--threshold", "101%", w.at("page.pbm"), w.at("t.mirl")},
       2,
       "mirl: --threshold: Value 101 not in range"},
      {{"info", "--bogus", w.at("scan.mirl")}, 2, "mirl: The following argument was not expected"},
      {{"convert", w.at("scan.mirl"), "-o", "x.png", "-d", "y"}, 2, "mirl: --output excludes"},
      {{"convert", w.at("scan.mirl"), w.at("other.mirl")}, 0, "mirl: 2 converted, 0 damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Outcome run = mirl(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    // Each line of standard error is a message of mirl's or continues one (indented, or the
    // list headers of a summary).
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("mirl: ") || line.starts_with("  ") || line == "damaged:" ||
                  line == "failed:")
          << line;
    }
  }
}

// info says what the orientation value is: a label in the flags byte (bits 4 and 5), not a
// turn of the image, whose rows come top row first whatever it says.
TEST(CommandForms, InfoExplainsTheOrientation) {
  TempDir dir;
  std::vector<uint8_t> file = encoded(pageImage(16, 8), options(false, 1));
  struct Case {
    uint8_t orientationBits;
    std::string line;
  } cases[] = {
      {0x00,
       "orientation     2 (flags bits 4-5 are 0 or 1; rows are stored and shown top row "
       "first either way)\n"},
      {0x20,
       "orientation     0 (flags bits 4-5 are 2 or 3; rows are stored and shown top row "
       "first either way)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.orientationBits});
    file[21] = static_cast<uint8_t>((file[21] & ~0x30) | c.orientationBits);
    writeFile(dir / "page.mirl", file);
    Outcome run = mirl({"info", (dir / "page.mirl").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, c.line)) << run.out;
  }
}

}  // namespace
}  // namespace mirl::test
