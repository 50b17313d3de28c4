/*
 * Runs each accepted connection's task on a fixed set of threads while one more thread enforces
 * the limits. enqueue() finds and registers the socket, work() runs the task, and watch() compares
 * time and received bytes with the connection's current phase. The phase changes through
 * requestStarted() and answered(), which must be called in turn on the serving thread for each
 * request. The job queue, the connection table and the figures share one mutex.
 */
#include "serve/connections.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mirl::serve {
namespace {

using Clock = std::chrono::steady_clock;

// These let the static phase calls find their connection and its pool's mutex. They are null
// outside a task and while an untracked connection is served, and the calls then do nothing.
thread_local ConnectionPool::Connection* tConnection = nullptr;
thread_local std::mutex* tMutex = nullptr;

// Ports are stored in network byte order, hence ntohs. The failure value -1 cannot match in
// track(), which gives up on a negative listening port.
int localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return -1;
}

// A listening socket has no peer, so getpeername fails on it.
bool connected(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// A complete response, because cut() sends it without the library. The length 25 is the 24
// characters of the sentence and its newline.
constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nAccess-Control-Allow-Origin: *\r\nConnection: "
    "close\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n\r\ntoo many connections now\n";
constexpr char kTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nAccess-Control-Allow-Origin: *\r\n"
    "Connection: close\r\nContent-Type: text/plain\r\nContent-Length: 28\r\n\r\n"
    "the request's head is large\n";
constexpr char kTooSlow[] =
    "HTTP/1.1 408 Request Timeout\r\nAccess-Control-Allow-Origin: *\r\nConnection: "
    "close\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n\r\nthe request came too slow\n";

}  // namespace

// For a socket this is the number that /proc shows as "socket:[n]", which lets track() recognise
// the listening socket.
uint64_t socketInode(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

ConnectionPool::ConnectionPool(int listeningPort, uint64_t listeningInode,
                               const ConnectionLimits& limits)
    : port_(listeningPort), listeningInode_(listeningInode), limits_(limits) {
  // The threads start in the body, when all members are already constructed; they use the mutex
  // and the queue at once.
  threads_.reserve(limits_.threads);
  for (unsigned i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { work(); });
  watcher_ = std::thread([this] { watch(); });
}

ConnectionPool::~ConnectionPool() {
  shutdown();
}

// Call with mutex_ held, as it reads connections_. A null result means the connection is served
// without limits, not refused.
std::shared_ptr<ConnectionPool::Connection> ConnectionPool::track() {
  // The accepted socket is the one connected socket of the listening port not yet known.
  const int port = port_;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr || port < 0) {
    if (folder != nullptr) ::closedir(folder);
    return nullptr;
  }
  int found = -1, candidates = 0;
  uint64_t foundInode = 0;
  while (dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor opened for this very listing.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(folder)) continue;
    // The link names the socket without touching the descriptor, which a thread serving
    // another connection may be closing.
    char link[64];
    const std::string entryPath = std::string("/proc/self/fd/") + entry->d_name;
    // readlink does not terminate its result, so one byte is kept free for the zero.
    const ssize_t length = ::readlink(entryPath.c_str(), link, sizeof link - 1);
    if (length <= 0) continue;
    link[length] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(link, "socket:[%llu]", &inode) != 1) continue;
    // A tracked connection can show up twice, as the library's descriptor and as the duplicate;
    // both have one inode, so one lookup rules out both.
    if (inode == listeningInode_ || connections_.count(inode) != 0) continue;
    if (localPort(static_cast<int>(fd)) != port || !connected(static_cast<int>(fd))) continue;
    found = static_cast<int>(fd);
    foundInode = inode;
    ++candidates;
  }
  ::closedir(folder);
  // With two or more candidates a guess could cut the wrong client, so none is chosen.
  if (candidates != 1) return nullptr;
  auto c = std::make_shared<Connection>();
  // The duplicate keeps the socket alive after the library closes its own descriptor, so this
  // number cannot come to mean another connection meanwhile.
  c->fd = ::fcntl(found, F_DUPFD_CLOEXEC, 0);
  if (c->fd < 0) return nullptr;
  c->inode = foundInode;
  c->since = Clock::now();
  return c;
}

void ConnectionPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mutex_);
  std::shared_ptr<Connection> c = track();
  ++figures_.accepted;
  if (!c) ++figures_.untracked;
  if (c) connections_[c->inode] = c;
  // The new connection is already counted: with a maximum of 1024, the 1025th makes the size 1025
  // and is refused.
  if (c && connections_.size() > limits_.maxConnections) {
    // Answered at once; the library's handler then finds the connection closed.
    ++figures_.refused;
    cut(*c, kBusy, "too many connections", false);
    connections_.erase(c->inode);
    // The task runs on the calling thread here, so the lock is released first to let workers and
    // the watcher go on.
    lock.unlock();
    fn();
    ::close(c->fd);
    return;
  }
  jobs_.emplace_back(std::move(fn), std::move(c));
  lock.unlock();
  ready_.notify_one();
}

void ConnectionPool::work() {
  for (;;) {
    std::function<void()> fn;
    std::shared_ptr<Connection> c;
    {
      std::unique_lock lock(mutex_);
      // Stopping alone does not end a worker: it returns once the queue is empty, so jobs already
      // queued still run.
      ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) return;
      fn = std::move(jobs_.front().first);
      c = std::move(jobs_.front().second);
      jobs_.pop_front();
      ++busy_;
      if (c) {
        // The clock and byte count start when a thread takes the connection, so time spent in the
        // queue is not held against the client.
        c->started = true;
        c->since = Clock::now();
        c->bytesAtPhase = socketBytesReceived(c->fd);
      }
    }
    tConnection = c.get();
    tMutex = &mutex_;
    fn();
    tConnection = nullptr;
    // Erasing and closing happen under one lock, so track() cannot run in between and take the old
    // socket for a new one.
    std::lock_guard lock(mutex_);
    --busy_;
    if (c) {
      connections_.erase(c->inode);
      ::close(c->fd);
    }
  }
}

void ConnectionPool::requestStarted() {
  if (tConnection == nullptr) return;
  std::lock_guard lock(*tMutex);
  // From here the watcher applies only answerTime; the limits on the head rest until answered().
  tConnection->handling = true;
  tConnection->since = Clock::now();
}

void ConnectionPool::answered() {
  if (tConnection == nullptr) return;
  std::lock_guard lock(*tMutex);
  tConnection->handling = false;
  tConnection->since = Clock::now();
  // A fresh baseline gives the next request on a kept connection its own byte allowance.
  tConnection->bytesAtPhase = socketBytesReceived(tConnection->fd);
}

// Call with mutex_ held. It only shuts the socket down, which wakes a thread blocked on it;
// closing the duplicate stays with work() or enqueue(). The log function runs under the lock, so
// it must not call figures().
void ConnectionPool::cut(Connection& c, const char* answer, const char* why, bool reset) {
  if (c.cut) return;
  c.cut = true;
  // Logged first: the line is in the log before the client can see the connection end.
  if (limits_.log) limits_.log(std::string("connection closed: ") + why);
  if (answer != nullptr) {
    // The send must neither block, since the lock is held, nor raise SIGPIPE if the client has
    // gone. The answer is therefore a best effort.
    [[maybe_unused]] const ssize_t sent =
        ::send(c.fd, answer, std::char_traits<char>::length(answer), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // A client still sending would wait on a closed window: such connections are reset when
  // closed. One refused at once has sent nothing yet and gets its answer and an orderly end.
  if (reset) {
    // Linger switched on with zero seconds makes the final close send a reset.
    const linger abort{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::shutdown(c.fd, SHUT_RDWR);
}

void ConnectionPool::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Often enough that a flood of header lines is cut within a few megabytes.
    stopWatching_.wait_for(lock, std::chrono::milliseconds(20));
    const auto now = Clock::now();
    // Connections wait for a thread: idle ones give theirs up.
    const bool crowded = !jobs_.empty();
    for (auto& [inode, c] : connections_) {
      if (!c->started || c->cut) continue;
      const auto elapsed = now - c->since;
      if (c->handling) {
        if (elapsed > limits_.answerTime) {
          ++figures_.cutSlow;
          cut(*c, nullptr, "the answer took too long to write");
        }
        continue;
      }
      // With a baseline of 5000 and the default limit of 131072, a kernel total of 136072 still
      // passes and 136073 is cut.
      const uint64_t received = socketBytesReceived(c->fd) - c->bytesAtPhase;
      if (received > limits_.headBytes) {
        ++figures_.cutLarge;
        cut(*c, kTooLarge, "the request's head is too large");
      } else if (elapsed > limits_.headTime) {
        ++figures_.cutSlow;
        // A client that sent nothing has no request to answer, so it is closed silently; both
        // cases count as cutSlow.
        cut(*c, received > 0 ? kTooSlow : nullptr,
            received > 0 ? "the request came too slowly" : "idle");
      } else if (crowded && received == 0 && elapsed > limits_.idleWhenBusy) {
        ++figures_.cutIdle;
        cut(*c, nullptr, "idle while others wait");
      }
    }
  }
}

// Can be called again, as the destructor does: the second call finds no threads and returns. It
// waits for running tasks, so it must not be called from a pool thread, which would join itself.
void ConnectionPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    // Set under the lock, so a worker cannot test the old value and then sleep through the
    // notification.
    stopping_ = true;
  }
  ready_.notify_all();
  stopWatching_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (watcher_.joinable()) watcher_.join();
  if (limits_.log) {
    // figures() takes the mutex itself, so the lock must be free by now.
    const ConnectionFigures f = figures();
    limits_.log("connections: " + std::to_string(f.accepted) + " accepted, " +
                std::to_string(f.refused) + " refused, " + std::to_string(f.cutSlow) +
                " too slow, " + std::to_string(f.cutLarge) + " too large, " +
                std::to_string(f.cutIdle) + " idle closed for others, " +
                std::to_string(f.untracked) + " not told apart");
  }
}

ConnectionFigures ConnectionPool::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

}  // namespace mirl::serve
