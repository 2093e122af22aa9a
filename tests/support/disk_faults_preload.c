// Preloaded (LD_PRELOAD) into a child process by the file check tests, for
// what a test cannot arrange without privileges: a small or read-only disk
// under one folder, and a trace of the calls that make files durable.
//
//   TOLM_FAULT_DIR       the folder the faults apply to (absolute)
//   TOLM_FAULT_SPACE     bytes that writes below it may use in all; more fail
//                        with ENOSPC, and statvfs reports what is left
//   TOLM_FAULT_SHOWN_SPACE  the size statvfs reports instead, less what was
//                        written: a disk that fills while the program writes
//   TOLM_FAULT_READONLY  "1": creating, writing, renaming or making folders
//                        below it fails with EROFS (deleting still works)
//   TOLM_FAULT_NO_EXCHANGE  "1": exchanging two names below it in one step
//                        fails with EINVAL, as on file systems without it
//   TOLM_TRACE_FILE      appends one line per fsync, fdatasync, syncfs,
//                        rename and unlink below the folder; a rename onto a
//                        ".gver" also lists the keys of the new file
//   TOLM_FAULT_KILL_AT   n: the n-th step below the folder (a file created or
//                        truncated, a write, a length set, a rename, a
//                        deletion, a folder or link made, a flush) kills the
//                        process with SIGKILL before it is taken
//   TOLM_FAULT_FULL_AT   n: from the n-th step on the disk is full: steps that
//                        need room (creating, writing, reserving, making a
//                        folder or link) fail with ENOSPC, and statvfs
//                        reports nothing free
//   TOLM_FAULT_STEPS_FILE  the number of steps taken is written there at exit
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static const char* fault_dir(void) {
  const char* dir = getenv("TOLM_FAULT_DIR");
  return dir != NULL && dir[0] == '/' ? dir : NULL;
}

static int below(const char* path) {
  const char* dir = fault_dir();
  if (dir == NULL || path == NULL) return 0;
  size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return 0;
  out[n] = '\0';
  return 1;
}

static int fd_below(int fd) {
  char path[4096];
  return fd_path(fd, path, sizeof path) && below(path);
}

static int read_only(void) {
  const char* value = getenv("TOLM_FAULT_READONLY");
  return value != NULL && strcmp(value, "1") == 0;
}

static atomic_llong used;

// Bytes a write below the folder may still take; -1 without a limit.
static long long space_left(void) {
  const char* value = getenv("TOLM_FAULT_SPACE");
  if (value == NULL) return -1;
  long long left = atoll(value) - atomic_load(&used);
  return left > 0 ? left : 0;
}

static atomic_llong steps;

// One step below the folder, counted; the one TOLM_FAULT_KILL_AT names is
// never taken. Its number.
static long long step(void) {
  const char* kill_at = getenv("TOLM_FAULT_KILL_AT");
  long long taken = atomic_fetch_add(&steps, 1) + 1;
  if (kill_at != NULL && taken == atoll(kill_at)) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  return taken;
}

static int counting(void) {
  return getenv("TOLM_FAULT_KILL_AT") != NULL || getenv("TOLM_FAULT_FULL_AT") != NULL ||
         getenv("TOLM_FAULT_STEPS_FILE") != NULL;
}

// Whether the disk is full by the step `taken` (0: none taken).
static int full_by(long long taken) {
  const char* full_at = getenv("TOLM_FAULT_FULL_AT");
  return full_at != NULL && taken > 0 && taken >= atoll(full_at);
}

static int full_now(void) {
  const char* full_at = getenv("TOLM_FAULT_FULL_AT");
  return full_at != NULL && atomic_load(&steps) >= atoll(full_at);
}

static long long step_below(const char* path) {
  return counting() && below(path) ? step() : 0;
}

static long long step_below_fd(int fd) {
  return counting() && fd_below(fd) ? step() : 0;
}

// Whether an open call makes a new file.
static int creates(int dir, const char* path, int flags) {
  struct stat info;
  return (flags & O_CREAT) != 0 && fstatat(dir, path, &info, AT_SYMLINK_NOFOLLOW) != 0;
}

// A step of an open call: a file created or truncated.
static long long step_opening(int dir, const char* path, int flags) {
  if ((flags & (O_CREAT | O_TRUNC)) == 0 || !counting()) return 0;
  return below(path) || (path[0] != '/' && fd_below(dir)) ? step() : 0;
}

__attribute__((destructor)) static void write_steps(void) {
  const char* file = getenv("TOLM_FAULT_STEPS_FILE");
  if (file == NULL) return;
  FILE* out = fopen(file, "w");
  if (out == NULL) return;
  fprintf(out, "%lld\n", (long long)atomic_load(&steps));
  fclose(out);
}

static pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;

static void trace(const char* what, const char* path, const char* other) {
  const char* file = getenv("TOLM_TRACE_FILE");
  if (file == NULL) return;
  pthread_mutex_lock(&trace_lock);
  static int (*real_open)(const char*, int, ...);
  if (real_open == NULL) real_open = dlsym(RTLD_NEXT, "open");
  static ssize_t (*real_write)(int, const void*, size_t);
  if (real_write == NULL) real_write = dlsym(RTLD_NEXT, "write");
  int fd = real_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[9000];
    int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, path, other ? " " : "",
                     other ? other : "");
    if (n > 0) real_write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(fd);
  }
  pthread_mutex_unlock(&trace_lock);
}

// The keys of a `.gver` about to take its place, as one trace line.
static void trace_gver(const char* from) {
  FILE* in = fopen(from, "r");
  if (in == NULL) return;
  char keys[8000] = "";
  char line[1024];
  while (fgets(line, sizeof line, in) != NULL) {
    char* eq = strchr(line, '=');
    if (eq == NULL) continue;
    *eq = '\0';
    if (strlen(keys) + strlen(line) + 2 < sizeof keys) {
      if (keys[0] != '\0') strcat(keys, " ");
      strcat(keys, line);
    }
  }
  fclose(in);
  trace("gver", keys[0] != '\0' ? keys : "-", NULL);
}

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (real_##name == NULL) real_##name = dlsym(RTLD_NEXT, #name)

static int refuse(int error) {
  errno = error;
  return -1;
}

// The mode argument of an open call: there only when a file may be created.
#define OPEN_MODE(mode, flags)           \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list args;                        \
    va_start(args, flags);               \
    mode = va_arg(args, mode_t);         \
    va_end(args);                        \
  }

static int writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  OPEN_MODE(mode, flags);
  if (full_by(step_opening(AT_FDCWD, path, flags)) && creates(AT_FDCWD, path, flags)) {
    return refuse(ENOSPC);
  }
  if (read_only() && writes(flags) && below(path)) return refuse(EROFS);
  return real_open(path, flags, mode);
}

// The 64-bit names are the same calls on this platform.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  OPEN_MODE(mode, flags);
  if (full_by(step_opening(dir, path, flags)) && creates(dir, path, flags)) return refuse(ENOSPC);
  if (read_only() && writes(flags) && (below(path) || (path[0] != '/' && fd_below(dir)))) {
    return refuse(EROFS);
  }
  return real_openat(dir, path, flags, mode);
}

// A write below the folder takes what is left of the space, as a full disk
// takes a short write and then refuses.
static long long allowed(int fd, size_t size) {
  if (!fd_below(fd)) return (long long)size;
  if (read_only()) return refuse(EROFS);
  long long left = space_left();
  if (left < 0) return (long long)size;
  if (left == 0) return refuse(ENOSPC);
  return (long long)size < left ? (long long)size : left;
}

static void count(int fd, ssize_t written) {
  if (written > 0 && getenv("TOLM_FAULT_SPACE") != NULL && fd_below(fd)) {
    atomic_fetch_add(&used, written);
  }
}

ssize_t write(int fd, const void* data, size_t size) {
  REAL(write);
  if (full_by(step_below_fd(fd))) return refuse(ENOSPC);
  long long may = allowed(fd, size);
  if (may < 0) return -1;
  ssize_t n = real_write(fd, data, (size_t)may);
  count(fd, n);
  return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite);
  if (full_by(step_below_fd(fd))) return refuse(ENOSPC);
  long long may = allowed(fd, size);
  if (may < 0) return -1;
  ssize_t n = real_pwrite(fd, data, (size_t)may, offset);
  count(fd, n);
  return n;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset)
    __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec* parts, int count_of_parts) {
  REAL(writev);
  if (full_by(step_below_fd(fd))) return refuse(ENOSPC);
  if (fd_below(fd) && (read_only() || space_left() == 0)) {
    return refuse(read_only() ? EROFS : ENOSPC);
  }
  ssize_t n = real_writev(fd, parts, count_of_parts);
  count(fd, n);
  return n;
}

ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset, size_t size,
                        unsigned flags) {
  REAL(copy_file_range);
  if (full_by(step_below_fd(out))) return refuse(ENOSPC);
  long long may = allowed(out, size);
  if (may < 0) return -1;
  ssize_t n = real_copy_file_range(in, in_offset, out, out_offset, (size_t)may, flags);
  count(out, n);
  return n;
}

ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
  REAL(sendfile);
  if (full_by(step_below_fd(out))) return refuse(ENOSPC);
  long long may = allowed(out, size);
  if (may < 0) return -1;
  ssize_t n = real_sendfile(out, in, offset, (size_t)may);
  count(out, n);
  return n;
}

// Space is reserved only when it fits; a reservation that fits is left to
// the file's writes to count (the caller falls back to setting the length).
int fallocate(int fd, int mode, off_t offset, off_t length) {
  REAL(fallocate);
  if (full_by(step_below_fd(fd))) return refuse(ENOSPC);
  if (fd_below(fd)) {
    if (read_only()) return refuse(EROFS);
    long long left = space_left();
    if (left >= 0) return refuse(length > left ? ENOSPC : EOPNOTSUPP);
  }
  return real_fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
    __attribute__((alias("fallocate")));

int ftruncate(int fd, off_t length) {
  REAL(ftruncate);
  step_below_fd(fd);
  if (read_only() && fd_below(fd)) return refuse(EROFS);
  return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) __attribute__((alias("ftruncate")));

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (full_by(step_below(path))) return refuse(ENOSPC);
  if (read_only() && below(path)) return refuse(EROFS);
  return real_mkdir(path, mode);
}

int link(const char* from, const char* to) {
  REAL(link);
  if (full_by(step_below(to))) return refuse(ENOSPC);
  if (read_only() && below(to)) return refuse(EROFS);
  return real_link(from, to);
}

int symlink(const char* target, const char* path) {
  REAL(symlink);
  if (full_by(step_below(path))) return refuse(ENOSPC);
  if (read_only() && below(path)) return refuse(EROFS);
  return real_symlink(target, path);
}

static int renaming(const char* from, const char* to) {
  if (counting() && (below(from) || below(to))) step();
  if (read_only() && (below(from) || below(to))) return refuse(EROFS);
  if (below(to)) {
    size_t n = strlen(to);
    if (n >= 6 && strcmp(to + n - 6, "/.gver") == 0) trace_gver(from);
    trace("rename", from, to);
  }
  return 0;
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (renaming(from, to) != 0) return -1;
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  if (from[0] == '/' && to[0] == '/' && renaming(from, to) != 0) return -1;
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  REAL(renameat2);
  const char* no_exchange = getenv("TOLM_FAULT_NO_EXCHANGE");
  if ((flags & RENAME_EXCHANGE) != 0 && no_exchange != NULL && strcmp(no_exchange, "1") == 0 &&
      below(to)) {
    return refuse(EINVAL);
  }
  if (from[0] == '/' && to[0] == '/' && renaming(from, to) != 0) return -1;
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
  REAL(unlink);
  if (below(path)) trace("unlink", path, NULL);
  step_below(path);
  return real_unlink(path);
}

int remove(const char* path) {
  REAL(remove);
  if (below(path)) trace("unlink", path, NULL);
  step_below(path);
  return real_remove(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  if (counting() && (below(path) || (path[0] != '/' && fd_below(dir)))) step();
  return real_unlinkat(dir, path, flags);
}

int rmdir(const char* path) {
  REAL(rmdir);
  step_below(path);
  return real_rmdir(path);
}

static void trace_fd(const char* what, int fd) {
  char path[4096];
  if (fd_path(fd, path, sizeof path) && below(path)) trace(what, path, NULL);
}

int fsync(int fd) {
  REAL(fsync);
  trace_fd("fsync", fd);
  step_below_fd(fd);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  trace_fd("fdatasync", fd);
  step_below_fd(fd);
  return real_fdatasync(fd);
}

int syncfs(int fd) {
  REAL(syncfs);
  trace_fd("syncfs", fd);
  step_below_fd(fd);
  return real_syncfs(fd);
}

static void report_space(struct statvfs* info) {
  if (full_now()) {
    info->f_bavail = 0;
    info->f_bfree = 0;
    return;
  }
  long long left = space_left();
  const char* shown = getenv("TOLM_FAULT_SHOWN_SPACE");
  if (left >= 0 && shown != NULL) {
    left = atoll(shown) - atomic_load(&used);
    if (left < 0) left = 0;
  }
  if (left < 0) return;
  unsigned long block = info->f_frsize != 0 ? info->f_frsize : 4096;
  info->f_bavail = (fsblkcnt_t)(left / (long long)block);
  info->f_bfree = info->f_bavail;
}

int statvfs(const char* path, struct statvfs* info) {
  REAL(statvfs);
  int result = real_statvfs(path, info);
  if (result == 0 && below(path)) report_space(info);
  return result;
}

int statvfs64(const char* path, struct statvfs64* info) {
  REAL(statvfs64);
  int result = real_statvfs64(path, info);
  if (result == 0 && below(path)) report_space((struct statvfs*)info);
  return result;
}

int fstatvfs(int fd, struct statvfs* info) {
  REAL(fstatvfs);
  int result = real_fstatvfs(fd, info);
  if (result == 0 && fd_below(fd)) report_space(info);
  return result;
}
