// Inputs that cannot seek (pipes, FIFOs, standard input), read whole through an InputSource
// and decoded as the file would be, as the mirl command uses them.
#include "tests/support/cli_harness.h"

namespace mirl::test {
namespace {

// ---- Pipes, FIFOs and standard input ------------------------------------------------------

// An input that cannot seek is read whole and then decoded as the file itself would be: the
// same summary, the same pixels, for /dev/stdin, "-" and a FIFO, and past the size kept in
// memory; encode reads its image from a pipe the same way.
TEST(MirlInput, PipesAndFifosReadLikeTheFile) {
  TempDir dir;
  const BilevelImage page = pageImage(300, 200);
  const std::vector<uint8_t> bytes = encoded(page, options(false, 1));
  writeFile(dir / "page.mirl", bytes);
  const std::string file = asText(bytes);
  // Bytes after the image are never read by the decoder; they push the input past 8 MiB.
  const std::string padded = file + std::string(9u << 20, '\0');
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const std::string* input;  // on standard input, or written into the FIFO
    const char* argument;
  } cases[] = {
      {"/dev/stdin", &file, "/dev/stdin"},
      {"-", &file, "-"},
      {"FIFO", &file, "fifo"},
      {"past the memory limit", &padded, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool fifo = std::string(c.argument) == "fifo";
    const std::string argument = fifo ? (dir / "fifo").string() : c.argument;
    auto run = [&](const std::vector<std::string>& args) {
      if (!fifo) return mirlPiped(args, c.input);
      std::thread writer([&] { writeFifoWithin(dir / "fifo", *c.input, std::chrono::seconds(5)); });
      Outcome o = mirlPiped(args, nullptr);
      writer.join();
      return o;
    };
    Outcome info = run({"info", "--json", argument});
    ASSERT_EQ(info.status, 0) << info.err;
    const Json summary = Json::parse(info.out)[0];
    EXPECT_EQ(summary["width"], 300);
    EXPECT_EQ(summary["height"], 200);
    EXPECT_EQ(summary["coding_variant"], 1);
    EXPECT_EQ(summary["file_size"], c.input->size());

    Outcome convert = run({"convert", argument, "-o", "-", "--format", "pbm"});
    ASSERT_EQ(convert.status, 0) << convert.err;
    EXPECT_EQ(compareRasters(parsePbm(convert.out), shown(page, false)), "");
  }
  // PBM in through a pipe, a file out; the file decodes to the same page.
  Outcome pbm = mirl({"convert", (dir / "page.mirl").string(), "-o", (dir / "page.pbm").string()});
  ASSERT_EQ(pbm.status, 0) << pbm.err;
  const std::string image = readFile(dir / "page.pbm");
  Outcome encode = mirlPiped({"encode", "-", (dir / "again.mirl").string()}, &image);
  ASSERT_EQ(encode.status, 0) << encode.err;
  Outcome back = mirl({"convert", (dir / "again.mirl").string(), "-o", "-", "--format", "pbm"});
  EXPECT_EQ(compareRasters(parsePbm(back.out), shown(page, false)), "");
  // A pipe that ends inside the image is as damaged as the file cut there, and says so.
  const std::string cut = file.substr(0, file.size() / 2);
  Outcome damaged = mirlPiped({"convert", "-", "-o", (dir / "cut.pbm").string()}, &cut);
  EXPECT_EQ(damaged.status, 3) << damaged.err;
  EXPECT_TRUE(contains(damaged.err, "standard input: damaged")) << damaged.err;
  // Standard input has no name to give its output.
  Outcome unnamed = mirlPiped({"convert", "-"}, &file);
  EXPECT_EQ(unnamed.status, 2);
  EXPECT_TRUE(contains(unnamed.err, "use -o OUTPUT")) << unnamed.err;
}

// A FIFO no one writes to does not hold the tool: one SIGTERM or SIGINT stops it, with the
// status the signal gives (128 + its number).
TEST(MirlInput, OneSignalStopsAWaitForAFifo) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string fifo = (dir / "fifo").string();
  struct Case {
    std::vector<std::string> args;
    int signal;
    int status;
  } cases[] = {
      {{"info", fifo}, SIGTERM, 143},
      {{"info", fifo}, SIGINT, 130},
      {{"convert", fifo, "-o", (dir / "out.png").string()}, SIGTERM, 143},
      {{"convert", fifo, "-o", (dir / "out.png").string()}, SIGINT, 130},
      {{"encode", fifo, (dir / "out.mirl").string()}, SIGTERM, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.signal));
    pid_t pid = spawnMirl(c.args, dir / "stdout", dir / "stderr");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, c.signal);
    EXPECT_EQ(waitWithin(pid, std::chrono::seconds(5)), c.status) << readFile(dir / "stderr");
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    EXPECT_FALSE(fs::exists(dir / "out.mirl"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

}  // namespace
}  // namespace mirl::test
