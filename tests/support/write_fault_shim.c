/* A library for LD_PRELOAD that makes one write() to a chosen file go wrong, as a full disk
 * does, for the tests of write failures: no file system is filled, and the fault lands on
 * exactly the write a test names. Set in the environment:
 *   MIRL_FAULT_PATH   part of the path of the files concerned, as /proc/self/fd shows it (a
 *                     file without a name as "FOLDER/#INODE (deleted)")
 *   MIRL_FAULT_WRITE  which write to such files goes wrong, counted from 1 over the process
 *   MIRL_FAULT_MODE   enospc (default): it fails with ENOSPC;
 *                     short: it writes half of its bytes, and the next write to such a file
 *                     fails with ENOSPC (a disk that fills in the middle of a write);
 *                     partial: it writes half of its bytes, and all goes on (a short write
 *                     that is no error);
 *                     kill: the process is killed by SIGKILL instead of writing
 *   MIRL_FAULT_MARK   a file made when the fault happens, so that the test knows it did
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

static long counted; /* writes to matching files so far */
static int failNext; /* after a "short" write: the next matching write fails */

static int matches(int fd, const char* part) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strstr(target, part) != NULL;
}

static void mark(void) {
  const char* path = getenv("MIRL_FAULT_MARK");
  if (path == NULL || *path == '\0') return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  static write_fn real;
  if (real == NULL) real = (write_fn)dlsym(RTLD_NEXT, "write");
  const char* part = getenv("MIRL_FAULT_PATH");
  const char* which = getenv("MIRL_FAULT_WRITE");
  if (part == NULL || *part == '\0' || which == NULL || !matches(fd, part)) {
    return real(fd, data, size);
  }
  if (__atomic_exchange_n(&failNext, 0, __ATOMIC_SEQ_CST)) {
    errno = ENOSPC;
    return -1;
  }
  const long n = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
  if (n != atol(which)) return real(fd, data, size);
  mark();
  const char* mode = getenv("MIRL_FAULT_MODE");
  if (mode == NULL || strcmp(mode, "enospc") == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (strcmp(mode, "kill") == 0) {
    kill(getpid(), SIGKILL);
    pause();
  }
  /* short and partial: half the bytes, at least one */
  const ssize_t done = real(fd, data, size > 1 ? size / 2 : size);
  if (strcmp(mode, "short") == 0) __atomic_store_n(&failNext, 1, __ATOMIC_SEQ_CST);
  return done;
}
