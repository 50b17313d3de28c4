#include "convert/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "host/plugin_host.h"
#include "host/scratch_file.h"

namespace mirl::tool {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void failWith(const std::string& what, int error) {
  throw HostError(what + ": " + std::strerror(error));
}

bool isStream(mode_t mode) {
  return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISBLK(mode);
}

// The file a chain of symbolic links ends at, which need not exist yet.
std::string followLinks(const std::string& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at.string();
    std::error_code error;
    fs::path link = fs::read_symlink(at, error);
    if (error) failWith(path, error.value());
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  failWith(path, ELOOP);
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

// Replaces count characters of name from `at` with letters and digits drawn at random.
void fillRandom(std::string& name, size_t at, size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[16];
  if (count > sizeof bytes || ::getrandom(bytes, count, 0) != static_cast<ssize_t>(count)) {
    std::random_device device;
    for (size_t i = 0; i < count && i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(device());
    }
  }
  for (size_t i = 0; i < count; ++i) name[at + i] = kAlphabet[bytes[i % sizeof bytes] % 62];
}

}  // namespace

void OutputFile::removeTemporaries() {
  for (TemporarySlot& slot : gTemporaries) {
    if (slot.state.load() == kLive) ::unlink(slot.path);
  }
}

OutputFile::OutputFile(std::string destination, const OutputRules& rules)
    : destination_(std::move(destination)), rules_(rules) {
  if (toStdout()) {
    stream_ = true;
    fd_ = openScratchFile("standard output");
    return;
  }
  struct stat st {};
  const bool exists = ::lstat(destination_.c_str(), &st) == 0;
  if (exists && rules_.noClobber) {
    throw HostError(destination_ + ": exists, not replaced (--no-clobber)");
  }
  target_ = destination_;
  if (exists) {
    // Through a link to the file, device or stream it names.
    struct stat followed {};
    if (::stat(destination_.c_str(), &followed) == 0) {
      if (S_ISDIR(followed.st_mode)) throw HostError(destination_ + ": is a folder");
      if (isStream(followed.st_mode)) {
        if (::access(destination_.c_str(), W_OK) != 0) failWith(destination_, errno);
        stream_ = true;
        fd_ = openScratchFile(destination_);
        return;
      }
      target_ = followLinks(destination_);
      if (::access(target_.c_str(), W_OK) != 0) failWith(destination_, errno);
      replaces_ = true;
      mode_ = followed.st_mode & 07777;
      owner_ = followed.st_uid;
      group_ = followed.st_gid;
    } else if (S_ISLNK(st.st_mode)) {
      target_ = followLinks(destination_);  // a link to a file yet to be made
    }
  }
  fs::path dest(target_);
  fs::path folder = dest.parent_path();
  folder_ = folder.string();
  if (!folder.empty() && rules_.makeFolder) makeFolders(folder_);
  sweepStaleTemporaries(folder_, isTemporaryName);
  fd_ = openUnnamedFile(folder_);
  if (fd_ >= 0) {
    unnamed_ = true;
    return;
  }
  std::string pattern = temporaryPattern();
  fd_ = makeHeldTemporary(pattern, 5);
  if (fd_ < 0) failWith(destination_, errno);
  tempPath_ = pattern;
  slot_ = listTemporary(tempPath_);
}

bool OutputFile::isTemporaryName(const std::string& name) {
  // "." NAME ".mirl-" six letters or digits ".part"
  static const std::string kMark = ".mirl-", kEnd = ".part";
  constexpr size_t kRandom = 6;
  const size_t tail = kMark.size() + kRandom + kEnd.size();
  if (name.size() < tail + 2 || name[0] != '.') return false;
  const size_t at = name.size() - tail;
  if (name.compare(at, kMark.size(), kMark) != 0 ||
      name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
    return false;
  }
  for (size_t i = at + kMark.size(); i < at + kMark.size() + kRandom; ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

void OutputFile::makeFolders(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) return;
  // The first folder on the way that is missing is the one that could not be made.
  fs::path at = fs::path(folder).lexically_normal();
  if (!at.has_filename()) at = at.parent_path();
  fs::path failed = at;
  for (fs::path p = at; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ignored;
    if (fs::exists(p, ignored)) break;
    failed = p;
  }
  throw HostError(failed.string() + ": cannot make the folder: " + std::strerror(error.value()));
}

// .NAME.mirl-XXXXXX.part beside the destination.
std::string OutputFile::temporaryPattern() const {
  // Appended piece by piece: GCC 12 at -O3 takes "." + std::string&& for an overlapping
  // copy (-Wrestrict) that it is not.
  std::string hidden = ".";
  hidden += fs::path(target_).filename().string();
  hidden += ".mirl-XXXXXX.part";
  return (fs::path(folder_) / hidden).string();
}

OutputFile::~OutputFile() {
  unlistTemporary(slot_);
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::restart() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    failWith(stream_ ? "cannot rewrite a temporary file" : destination_, errno);
  }
}

// Opens the device, FIFO or socket the output is written to. Opening a FIFO does not wait
// for its reader beyond a raised stop.
int OutputFile::openStream() {
  struct stat st {};
  if (::stat(target_.c_str(), &st) != 0) failWith(destination_, errno);
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (target_.size() >= sizeof address.sun_path) failWith(destination_, ENAMETOOLONG);
    std::memcpy(address.sun_path, target_.c_str(), target_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) failWith(destination_, errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      int saved = errno;
      ::close(fd);
      failWith(destination_, saved);
    }
    return fd;
  }
  if (S_ISFIFO(st.st_mode)) {
    for (;;) {
      int fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
      }
      if (errno != ENXIO && errno != EINTR) failWith(destination_, errno);
      if (rules_.stop != nullptr && rules_.stop->load()) {
        throw LoadCancelled();  // an interrupted run, not a failed output
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int fd;
  do {
    fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) failWith(destination_, errno);
  return fd;
}

void OutputFile::copyTo(int out, const std::string& name) {
  if (::lseek(fd_, 0, SEEK_SET) < 0) failWith(name, errno);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWith(name, errno);
    if (n == 0) break;
    if (const int error = writeFully(out, buffer.data(), static_cast<size_t>(n)); error != 0) {
      failWith(name, error);
    }
  }
}

void OutputFile::commit() {
  if (toStdout()) {
    copyTo(STDOUT_FILENO, "standard output");
    committed_ = true;
    return;
  }
  if (stream_) {
    int out = openStream();
    try {
      copyTo(out, destination_);
    } catch (...) {
      ::close(out);
      throw;
    }
    if (::close(out) != 0 && errno != EINTR) failWith(destination_, errno);
    committed_ = true;
    return;
  }
  // mkstemp makes the file private: a new output gets the permissions a new file would get,
  // a replaced one keeps its own, and its owner and group where the process may set them
  // (when it may not, no set-id bit is carried over to a file of another owner).
  mode_t mode = static_cast<mode_t>(0666 & ~kUmask);
  if (replaces_) {
    mode = static_cast<mode_t>(mode_);
    if ((owner_ != ::geteuid() || group_ != ::getegid()) &&
        ::fchown(fd_, static_cast<uid_t>(owner_), static_cast<gid_t>(group_)) != 0) {
      mode &= 0777;
    }
  }
  if (::fchmod(fd_, mode) != 0) failWith(destination_, errno);
  // The lock on the temporary file lasts until it has its name: a duplicate keeps it while the
  // descriptor written through is closed (where a file system reports its last write errors).
  const int held = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (held < 0) failWith(destination_, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeHeld{held};
  if (::close(fd_) != 0) {
    fd_ = -1;
    failWith(destination_, errno);
  }
  fd_ = -1;
  if (unnamed_) {
    if (rules_.noClobber) {
      // Something may have appeared under the name since the check.
      if (!linkUnnamedFile(held, target_)) {
        if (errno == EEXIST) {
          throw HostError(destination_ + ": exists, not replaced (--no-clobber)");
        }
        failWith(destination_, errno);
      }
      committed_ = true;
      return;
    }
    // A link cannot replace a file: the file is named beside it first, then renamed over it.
    if (!holdTemporary(held)) failWith(destination_, EWOULDBLOCK);
    for (int attempt = 0;; ++attempt) {
      std::string name = temporaryPattern();
      fillRandom(name, name.size() - 5 - 6, 6);
      if (linkUnnamedFile(held, name)) {
        tempPath_ = name;
        break;
      }
      if (errno != EEXIST || attempt == 100) failWith(destination_, errno);
    }
    slot_ = listTemporary(tempPath_);
  }
  if (rules_.noClobber) {
    // Something may have appeared under the name since the check.
    if (::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) !=
        0) {
      if (errno == EEXIST) throw HostError(destination_ + ": exists, not replaced (--no-clobber)");
      failWith(destination_, errno);
    }
  } else if (::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    failWith(destination_, errno);
  }
  committed_ = true;
  unlistTemporary(slot_);
  slot_ = -1;
}

}  // namespace mirl::tool
