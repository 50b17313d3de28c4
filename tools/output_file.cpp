#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "host/plugin_host.h"

namespace mirl::tool {
namespace {

[[noreturn]] void failWith(const std::string& what, int error) {
  throw HostError(what + ": " + std::strerror(error));
}

// umask can only be read by setting it; this is done once, at start-up, before any thread
// creates files.
const mode_t kUmask = [] {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}();

// The temporary files being written, for removeTemporaries. A slot is claimed (free ->
// filling), its path copied, and then published (-> live); the signal handler reads only
// live slots. Without a free slot, or with a path too long, a file is simply not listed.
enum SlotState : int { kFree, kFilling, kLive };
struct TemporarySlot {
  std::atomic<int> state{kFree};
  char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free);
TemporarySlot gTemporaries[256];

int listTemporary(const std::string& path) {
  if (path.size() >= sizeof(TemporarySlot::path)) return -1;
  for (int i = 0; i < static_cast<int>(std::size(gTemporaries)); ++i) {
    int expected = kFree;
    if (gTemporaries[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(gTemporaries[i].path, path.c_str(), path.size() + 1);
      gTemporaries[i].state.store(kLive);
      return i;
    }
  }
  return -1;
}

void unlistTemporary(int slot) {
  if (slot < 0) return;
  gTemporaries[slot].state.store(kFilling);
  gTemporaries[slot].state.store(kFree);
}

}  // namespace

void OutputFile::removeTemporaries() {
  for (TemporarySlot& slot : gTemporaries) {
    if (slot.state.load() == kLive) ::unlink(slot.path);
  }
}

OutputFile::OutputFile(std::string destination) : destination_(std::move(destination)) {
  std::string pattern;
  if (toStdout()) {
    const char* tmp = std::getenv("TMPDIR");
    pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mirl-XXXXXX";
  } else {
    std::filesystem::path dest(destination_);
    std::filesystem::path folder = dest.parent_path();
    // Appended piece by piece: GCC 12 at -O3 takes "." + std::string&& for an overlapping
    // copy (-Wrestrict) that it is not.
    std::string name = ".";
    name += dest.filename().string();
    name += ".XXXXXX.part";
    pattern = (folder / name).string();
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = ::mkostemps(name.data(), toStdout() ? 0 : 5, O_CLOEXEC);
  if (fd_ < 0) failWith(toStdout() ? "cannot create a temporary file" : destination_, errno);
  if (toStdout()) {
    ::unlink(name.data());
  } else {
    tempPath_ = name.data();
    slot_ = listTemporary(tempPath_);
  }
}

OutputFile::~OutputFile() {
  unlistTemporary(slot_);
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
}

void OutputFile::restart() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    failWith(toStdout() ? "cannot rewrite a temporary file" : destination_, errno);
  }
}

void OutputFile::commit() {
  if (toStdout()) {
    if (::lseek(fd_, 0, SEEK_SET) < 0) failWith("standard output", errno);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failWith("standard output", errno);
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(STDOUT_FILENO, buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) failWith("standard output", errno);
        done += w;
      }
    }
    committed_ = true;
    return;
  }
  // mkstemp makes the file private; the output gets the permissions a new file would get.
  if (::fchmod(fd_, 0666 & ~kUmask) != 0) failWith(destination_, errno);
  if (::close(fd_) != 0) {
    fd_ = -1;
    failWith(destination_, errno);
  }
  fd_ = -1;
  if (::rename(tempPath_.c_str(), destination_.c_str()) != 0) failWith(destination_, errno);
  committed_ = true;
  unlistTemporary(slot_);
  slot_ = -1;
}

}  // namespace mirl::tool
