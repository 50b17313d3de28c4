// The connections the server accepts and the threads that serve them: the task queue
// cpp-httplib hands each accepted connection to, with the limits the library does not keep.
// It limits every request's head to a time and a number of bytes counted by the kernel, so a
// client that sends a byte at a time or an endless stream of header lines is cut off; it
// answers 503 to connections past a maximum; and while connections wait for a thread it
// closes connections that sit idle between requests, so idle clients do not block others.
//
// The library does not name the socket of the connection it hands over; it is the one socket
// of the listening port that has just been accepted, found among the process's descriptors
// and held by a duplicate for as long as the connection is served, so that a shutdown through
// it always reaches that connection.
#ifndef MIRL_SERVE_CONNECTIONS_H
#define MIRL_SERVE_CONNECTIONS_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirl::serve {

struct ConnectionLimits {
  unsigned threads = 64;
  unsigned maxConnections = 1024;             // served and waiting for a thread
  std::chrono::milliseconds headTime{10000};  // for a request's line and headers to arrive
  // A request's line and headers, and the 64 KB of body the server takes.
  uint64_t headBytes = 128 * 1024;
  std::chrono::milliseconds answerTime{300000};  // to handle a request and write its answer
  std::chrono::milliseconds idleWhenBusy{1000};  // idle time after which a connection yields
  std::function<void(const std::string&)> log;   // a line for each connection cut; may be empty
};

struct ConnectionFigures {
  uint64_t accepted = 0, refused = 0, cutSlow = 0, cutLarge = 0, cutIdle = 0, untracked = 0;
};

class ConnectionPool : public httplib::TaskQueue {
 public:
  // The listening socket's port and inode tell the accepted sockets from it.
  ConnectionPool(int listeningPort, uint64_t listeningInode, const ConnectionLimits& limits);
  ~ConnectionPool() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // On the thread serving a connection: its request's head has been read, or its answer
  // has been written.
  static void requestStarted();
  static void answered();

  ConnectionFigures figures() const;

  struct Connection {
    int fd = -1;  // a duplicate of the library's descriptor
    uint64_t inode = 0;
    bool started = false;                         // a thread serves it
    bool handling = false;                        // between a request's head and its answer
    std::chrono::steady_clock::time_point since;  // of the current phase
    uint64_t bytesAtPhase = 0;                    // received by the kernel when the phase began
    bool cut = false;
  };

 private:
  std::shared_ptr<Connection> track();
  void work();
  void watch();
  void cut(Connection& c, const char* answer, const char* why, bool reset = true);

  const int port_;
  const uint64_t listeningInode_;
  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::function<void()>, std::shared_ptr<Connection>>> jobs_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;  // by socket inode
  std::vector<std::thread> threads_;
  std::thread watcher_;
  std::condition_variable stopWatching_;
  bool stopping_ = false;
  unsigned busy_ = 0;
  ConnectionFigures figures_;
};

// The inode of a socket (0 for anything else).
uint64_t socketInode(int fd);

// Bytes the kernel has received on a connected TCP socket so far (0 when it cannot tell).
uint64_t socketBytesReceived(int fd);

}  // namespace mirl::serve

#endif  // MIRL_SERVE_CONNECTIONS_H
