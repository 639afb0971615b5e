/* A disk that is slow to sync, for tests: preloaded (LD_PRELOAD) into the program,
 * it wraps fsync and fdatasync.
 *
 *   ORVANE_TEST_FSYNC_HOLD  a file: while it exists, each call waits before the real
 *                           call (looking again every 5 ms), so that the test decides
 *                           when a held sync ends; a call waits a minute at most, so
 *                           that a test that never removes the file cannot leave the
 *                           program stuck
 *   ORVANE_TEST_FSYNC_LOG   file that gets "fsync start PATH" before the wait and
 *                           "fsync end" after the real call, one line each
 *
 * PATH is what /proc/self/fd/N names, so a test can tell which save is being held.
 * The log is opened with O_APPEND for every line and each line is one write(), so
 * lines from syncs on several threads never mix and a reader never sees half a line. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*sync_fn)(int);

static void log_line(const char *line, size_t len) {
  const char *path = getenv("ORVANE_TEST_FSYNC_LOG");
  if (path == NULL || *path == '\0') return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (write(fd, line, len) < 0 && errno == EINTR) {
  }
  close(fd);
}

static void log_start(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) n = 0;
  target[n] = '\0';
  char line[PATH_MAX + 32];
  int len = snprintf(line, sizeof line, "fsync start %s\n", target);
  if (len > 0) log_line(line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
}

static void hold(void) {
  const char *gate = getenv("ORVANE_TEST_FSYNC_HOLD");
  if (gate == NULL || *gate == '\0') return;
  for (int waits = 0; waits < 12000 && access(gate, F_OK) == 0; ++waits) {
    struct timespec left = {0, 5000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
}

/* The caller sees the real call's result and errno, never one left by the logging.
 * `real` is looked up on first use, possibly by several threads at once: each finds
 * the same address, so the atomic store is only there to make that race well defined. */
static int slow_call(const char *name, sync_fn *real, int fd) {
  sync_fn next = __atomic_load_n(real, __ATOMIC_ACQUIRE);
  if (next == NULL) {
    next = (sync_fn)dlsym(RTLD_NEXT, name);
    if (next == NULL) {
      errno = ENOSYS;
      return -1;
    }
    __atomic_store_n(real, next, __ATOMIC_RELEASE);
  }
  int saved = errno;
  log_start(fd);
  hold();
  errno = saved;
  int rc = next(fd);
  saved = errno;
  static const char end[] = "fsync end\n";
  log_line(end, sizeof end - 1);
  errno = saved;
  return rc;
}

int fsync(int fd) {
  static sync_fn real;
  return slow_call("fsync", &real, fd);
}

int fdatasync(int fd) {
  static sync_fn real;
  return slow_call("fdatasync", &real, fd);
}
