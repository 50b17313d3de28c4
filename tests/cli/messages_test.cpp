// What the command says, through the mirl command: a file name is shown with its control
// characters as '?' in every message and in info's text (a name cannot clear the screen or
// forge a line), JSON keeps the name exactly; a folder for the outputs that cannot be made is
// said once, with why.
#include <spawn.h>

#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// Runs argv (a program found on PATH), standard output and error to files.
Outcome runProgram(const std::vector<std::string>& argv) {
  TempDir io;
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome run;
  run.status = failed == 0 ? waitStatus(pid) : -1;
  run.out = readFile(io / "out");
  run.err = readFile(io / "err");
  return run;
}

// ---- Names -------------------------------------------------------------------------------

// A name holding an escape sequence and a newline reaches neither standard error nor info's
// text as it is: each control character is a '?', so the output keeps its lines. --json holds
// the name exactly.
TEST(MirlMessages, NamesAreShownWithoutTheirControlCharacters) {
  TempDir dir;
  const std::string raw = "evil\x1b[2J\nfake: ok.mirl";
  const std::string shown = (dir.path() / "evil?[2J?fake: ok.mirl").string();
  const fs::path evil = dir / raw;
  const std::vector<uint8_t> whole = encoded(pageImage(300, 200), options(false, 1));
  writeFile(evil, std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2));
  writeFile(dir / "not\x1b]0;title\x07.mirl", {'n', 'o', 't', ' ', 'm', 'i', 'r', 'l'});
  auto noControls = [](const std::string& text) {
    for (char c : text) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return false;
    }
    return true;
  };
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };

  Outcome brief = mirl({"info", "--short", "--check", evil.string()});
  EXPECT_EQ(brief.status, 3) << brief.err;
  EXPECT_EQ(brief.out.rfind(shown + ": MIRL 300x200 variant 1, ", 0), 0u) << brief.out;
  EXPECT_TRUE(contains(brief.out, ", damaged: ")) << brief.out;
  EXPECT_EQ(lines(brief.out), 1) << brief.out;
  EXPECT_TRUE(noControls(brief.out)) << brief.out;

  Outcome text = mirl({"info", evil.string()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind(shown + "\n  format ", 0), 0u) << text.out;
  EXPECT_TRUE(noControls(text.out)) << text.out;

  Outcome json = mirl({"info", "--json", evil.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out).at(0).at("file"), evil.string()) << json.out;

  // A damaged file's message, a failed file's message and the summary that names both.
  Outcome batch = mirl({"convert", "-r", dir.path().string(), "-d", (dir / "out").string()});
  EXPECT_EQ(batch.status, 1) << batch.err;
  EXPECT_TRUE(noControls(batch.err)) << batch.err;
  EXPECT_TRUE(contains(batch.err, "mirl: " + shown + ": damaged, ")) << batch.err;
  const std::string notMirl = (dir.path() / "not?]0;title?.mirl").string();
  EXPECT_TRUE(contains(batch.err, "mirl: " + notMirl + ": not a MIRL Proprietary file"))
      << batch.err;
  EXPECT_TRUE(contains(batch.err, "damaged:\n  " + shown + "\n")) << batch.err;
  EXPECT_TRUE(contains(batch.err, "failed:\n  " + notMirl)) << batch.err;
  // Every line is one of the command's own.
  std::istringstream errLines(batch.err);
  for (std::string line; std::getline(errLines, line);) {
    EXPECT_TRUE(line.rfind("mirl: ", 0) == 0 || line.rfind("  ", 0) == 0 || line == "damaged:" ||
                line == "failed:" || line == "0 converted, 1 damaged, 1 failed")
        << line;
  }
}

// ---- Output folders ----------------------------------------------------------------------

// -d DIR that cannot be made: one message naming the folder and why, status 1, no message per
// file; for convert and encode alike.
TEST(MirlMessages, AnOutputFolderThatCannotBeMadeIsSaidOnce) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // for the run as another user below
  for (const char* name : {"a", "b"}) {
    writeFile(dir / (std::string(name) + ".mirl"), encoded(pageImage(64, 40), options(false, 1)));
    ASSERT_EQ(mirl({"convert", (dir / (std::string(name) + ".mirl")).string(), "-o",
                    (dir / (std::string(name) + ".pbm")).string()})
                  .status,
              0);
  }
  writeFile(dir / "file", {1});
  fs::create_directories(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  fs::create_directories(dir / "readonly");

  // Where the folder cannot be, and the reason the system gives.
  enum class As { Is, OtherUser, ReadOnly };
  struct Case {
    std::string folder;
    std::string failing;  // the first folder on the way that cannot be made
    std::string reason;
    As as;
  };
  // Root may write anywhere: the refusal of a folder is shown as user nobody. A read-only file
  // system is a tmpfs mounted read-only in a mount namespace of the run's own.
  const bool root = ::geteuid() == 0;
  const std::string readonly = (dir / "readonly").string();
  const std::vector<Case> cases = {
      {(dir / "file/out").string(), (dir / "file/out").string(), "Not a directory", As::Is},
      {(dir / "locked/out/deeper").string(), (dir / "locked/out").string(), "Permission denied",
       root ? As::OtherUser : As::Is},
      {readonly + "/out", readonly + "/out", "Read-only file system", As::ReadOnly},
  };
  const bool canDrop = !root || std::system("command -v setpriv > /dev/null") == 0;
  const std::string mountReadOnly = "mount -t tmpfs -o ro none \"$0\" && exec \"$@\"";
  const bool canMount =
      root && std::system(("unshare -m sh -c '" + std::string("mount -t tmpfs -o ro none ") +
                           readonly + "' 2> /dev/null")
                              .c_str()) == 0;
  for (const Case& c : cases) {
    if ((c.as == As::OtherUser && !canDrop) || (c.as == As::ReadOnly && !canMount)) continue;
    for (const char* command : {"convert", "encode"}) {
      SCOPED_TRACE(c.folder + ", " + command);
      const bool encode = std::string(command) == "encode";
      std::vector<std::string> argv;
      if (c.as == As::OtherUser) {
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      } else if (c.as == As::ReadOnly) {
        argv = {"unshare", "-m", "sh", "-c", mountReadOnly, readonly};
      }
      argv.insert(argv.end(), {MIRL_BINARY, "--module", MIRL_MODULE_PATH, command,
                               (dir / (encode ? "a.pbm" : "a.mirl")).string(),
                               (dir / (encode ? "b.pbm" : "b.mirl")).string(), "-d", c.folder});
      Outcome run = runProgram(argv);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.err, "mirl: " + c.failing + ": cannot make the folder: " + c.reason + "\n");
    }
  }
}

}  // namespace
}  // namespace mirl::test
