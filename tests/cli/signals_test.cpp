// Signals and limits: how a run ends when the system stops it, through the mirl command. A
// file-size limit and a closed pipe fail the write concerned with a message and status 1 (a
// batch goes on and prints its summary); SIGINT, SIGTERM and SIGHUP stop a run cleanly with
// 128 + the signal, also while it waits for a FIFO's reader; and nothing a run writes stays
// behind when it is killed outright, while what a killed run of the fallback naming left is
// removed by the next run that writes there.
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// Starts mirl as a shell would: SIGPIPE and SIGXFSZ at their defaults, a file-size limit of
// `fileLimit` bytes when not 0, standard output to `outFd` (or the file `out`), standard error
// to `err`.
pid_t spawnAsShell(const std::vector<std::string>& args, const fs::path& err, rlim_t fileLimit = 0,
                   int outFd = -1, const fs::path& out = {}) {
  std::vector<std::string> argv = {MIRL_BINARY, "--module", MIRL_MODULE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (fileLimit != 0) {
    const rlimit limit{fileLimit, fileLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  const int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  if (outFd >= 0) {
    ::dup2(outFd, 1);
  } else {
    const int o =
        ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
  }
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(e, 2);
  ::execv(cargs[0], cargs.data());
  ::_exit(127);
}

// Whether a thread of process pid sleeps in (clock_)nanosleep: the pause between two tries
// to open a FIFO that has no reader yet.
bool sleeping(pid_t pid) {
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::ifstream in(it->path() / "syscall");
    long number = -1;
    if (in >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep)) return true;
  }
  return false;
}

template <typename Ready>
bool waitFor(Ready ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Signals : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "in");
    // Three inputs: two small pages, and a noisy one whose TIFF is some 69 KB.
    fs::copy_file(fs::path(MIRL_FIXTURE_DIR) / "hostile/write-error-noise512.mirl",
                  dir_ / "in/noise.mirl");
    for (uint32_t seed : {1u, 2u}) {
      writeFile(dir_ / ("in/page" + std::to_string(seed) + ".mirl"),
                encoded(pageImage(300, 200, seed), options(false, 1)));
    }
  }
  TempDir dir_;
};

// ---- Limits ------------------------------------------------------------------------------

// Under `ulimit -f`, the output that outgrows the limit fails (EFBIG, named), the others are
// written, and the batch ends with its summary and no temporary file.
TEST_F(Signals, AFileSizeLimitFailsTheFileThatOutgrowsIt) {
  const fs::path out = dir_ / "out";
  const pid_t pid = spawnAsShell(
      {"convert", "-r", (dir_ / "in").string(), "-d", out.string(), "--format", "tiff", "-j", "2"},
      dir_ / "err", 40 * 1024);
  const int status = waitStatus(pid);
  const std::string err = readFile(dir_ / "err");
  EXPECT_EQ(status, 1) << err;
  EXPECT_TRUE(
      contains(err, "mirl: " + (out / "noise.tif").string() + ": write failed: File too large"))
      << err;
  EXPECT_TRUE(contains(err, "2 converted, 0 damaged, 1 failed")) << err;
  EXPECT_FALSE(fs::exists(out / "noise.tif"));
  EXPECT_TRUE(fs::exists(out / "page1.tif"));
  EXPECT_TRUE(fs::exists(out / "page2.tif"));
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

// `mirl convert -o - | head -c 10`: the pipe closed under the write is a failed write of
// standard output, said, status 1.
TEST_F(Signals, AClosedPipeFailsStandardOutput) {
  writeFile(dir_ / "big.mirl", encoded(pageImage(2000, 2000), options(false, 1)));
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t pid =
      spawnAsShell({"convert", (dir_ / "big.mirl").string(), "-o", "-", "--format", "pbm"},
                   dir_ / "err", 0, pipeFds[1]);
  ::close(pipeFds[1]);
  char head[10];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(pipeFds[0], head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pipeFds[0]);
  EXPECT_EQ(got, sizeof head);
  const int status = waitStatus(pid);
  const std::string err = readFile(dir_ / "err");
  EXPECT_EQ(status, 1) << err;
  EXPECT_TRUE(contains(err, "mirl: standard output: Broken pipe")) << err;
}

// ---- Signals -----------------------------------------------------------------------------

// A FIFO named by -o that no one reads: SIGINT, SIGTERM or SIGHUP during the wait for a reader
// is an interruption (130, 143, 129), not a failure.
TEST_F(Signals, AWaitForAFifosReaderIsInterrupted) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const pid_t pid = spawnAsShell({"convert", (dir_ / "in/page1.mirl").string(), "-o",
                                    (dir_ / "fifo").string(), "--format", "pbm"},
                                   dir_ / "err");
    ASSERT_TRUE(waitFor([&] { return sleeping(pid); }));
    ::kill(pid, signal);
    const int status = waitStatus(pid);
    const std::string err = readFile(dir_ / "err");
    EXPECT_EQ(status, 128 + signal) << err;
    EXPECT_TRUE(contains(err, "0 converted, 0 damaged, 0 failed, 1 not done (interrupted)")) << err;
  }
}

// SIGHUP (a closed terminal) stops a batch as SIGTERM does: a summary, the outputs there are
// whole, nothing half-written.
TEST_F(Signals, HangUpStopsABatchCleanly) {
  const std::vector<uint8_t> page = encoded(pageImage(2400, 3000), options(false, 1));
  fs::create_directories(dir_ / "many");
  for (int k = 0; k < 20; ++k) writeFile(dir_ / ("many/p" + std::to_string(k) + ".mirl"), page);
  const fs::path out = dir_ / "out";
  const pid_t pid = spawnAsShell(
      {"convert", "-r", (dir_ / "many").string(), "-d", out.string(), "-j", "1", "--no-progress"},
      dir_ / "err");
  ASSERT_TRUE(waitFor([&] { return writingInto(pid, out); }));
  ::kill(pid, SIGHUP);
  const int status = waitStatus(pid);
  const std::string err = readFile(dir_ / "err");
  EXPECT_EQ(status, 129) << err;
  EXPECT_TRUE(contains(err, "not done (interrupted)")) << err;
  EXPECT_TRUE(leftovers(dir_.path()).empty());
}

// ---- Killed runs -------------------------------------------------------------------------

// A run killed outright (SIGKILL, at each of its writes in turn) leaves nothing: no output
// temporary beside the destination, no page temporary in TMPDIR.
TEST_F(Signals, AKilledRunLeavesNothing) {
  const fs::path w = dir_ / "w";
  const std::vector<std::vector<std::string>> commands = {
      {"convert", (dir_ / "in/noise.mirl").string(), "-o", (w / "out.tif").string()},
      {"convert", (dir_ / "in/noise.mirl").string(), (dir_ / "in/page1.mirl").string(), "--merge",
       (w / "out.pdf").string()},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.back());
    for (long write = 1;; ++write) {
      SCOPED_TRACE("killed at write " + std::to_string(write));
      fs::remove_all(w);
      fs::create_directories(w / "tmp");
      ::setenv("LD_PRELOAD", MIRL_FAULT_SHIM, 1);
      ::setenv("MIRL_FAULT_PATH", (w.string() + "/").c_str(), 1);
      ::setenv("MIRL_FAULT_WRITE", std::to_string(write).c_str(), 1);
      ::setenv("MIRL_FAULT_MODE", "kill", 1);
      ::setenv("TMPDIR", (w / "tmp").c_str(), 1);
      const Outcome run = mirl(args);
      for (const char* name :
           {"LD_PRELOAD", "MIRL_FAULT_PATH", "MIRL_FAULT_WRITE", "MIRL_FAULT_MODE", "TMPDIR"}) {
        ::unsetenv(name);
      }
      if (run.status == 0) break;  // fewer writes than that
      EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
      std::vector<std::string> left;
      for (const auto& entry : fs::recursive_directory_iterator(w)) {
        if (entry.path() != w / "tmp") left.push_back(entry.path().string());
      }
      EXPECT_TRUE(left.empty()) << left.front();
      ASSERT_LT(write, 200);
    }
  }
}

// What a killed run could leave (a .NAME.mirl-XXXXXX.part that no process holds) is removed
// by the next run that writes into that folder; one that a live process holds, and files of
// other names, stay.
TEST_F(Signals, StaleTemporariesAreSweptHeldOnesStay) {
  const fs::path w = dir_ / "w";
  fs::create_directories(w);
  const fs::path stale = w / ".old.tif.mirl-Ab3dE9.part";
  const fs::path held = w / ".busy.tif.mirl-Zz9Yy8.part";
  const std::vector<fs::path> others = {w / ".old.tif.Ab3dE9.part", w / "notes.part",
                                        w / ".old.tif.mirl-Ab3dE9.partial"};
  for (const fs::path& path : others) writeFile(path, {1, 2, 3});
  writeFile(stale, {1, 2, 3});
  writeFile(held, {1, 2, 3});
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const Outcome run =
      mirl({"convert", (dir_ / "in/page1.mirl").string(), "-o", (w / "page1.png").string()});
  ::close(holder);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(held));
  for (const fs::path& path : others) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(w / "page1.png"));
}

}  // namespace
}  // namespace mirl::test
