// Preloaded (LD_PRELOAD) into a child process by the file check tests, for
// what a test cannot arrange without privileges: a small or read-only disk
// under one folder, a folder that can be searched but not listed, a thread
// limit, a disk that fails a flush, a kill at a named step, and a trace of
// the calls that make files durable.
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
//   TOLM_FAULT_UNLISTABLE  a folder below it (relative, '/' between parts)
//                        that can be searched but not listed, as one of mode
//                        0311: opening it as a folder fails with EACCES, its
//                        files are reached by name
//   TOLM_FAULT_NO_THREADS  "1": no new thread can be made (EAGAIN)
//   TOLM_TRACE_FILE      appends one line per fsync, fdatasync, syncfs,
//                        rename and unlink below the folder, per read of a
//                        file's first byte ("read-start") and read that meets
//                        its end ("read-end"), and, while steps are counted,
//                        per step first taken ("step", its path and
//                        operation); a rename onto a ".gver" also lists the
//                        keys of the new file
//
// A step is traced once it is taken: a process killed before it leaves no
// line of it.
//
// Steps. Each call below the folder that changes it, makes it durable or
// reads a file is a step with a name: the operation and the path relative to
// the folder ("rename of a.bin.download", "fdatasync of a.bin.download",
// "save of .gver" for the rename that puts a `.gver` in place), a read or a
// write with the 4 MiB it starts in ("read of a.bin at MiB 0", "read of a.bin
// at its end", "write of a.bin.download at MiB 4"); the same step taken again
// is named with its count ("save of .gver #2"), except reads and writes of the
// same 4 MiB, which are one step. The random part of a temporary's name reads
// "*".
//   TOLM_FAULT_STEPS_FILE  the names of the steps taken, one a line in the
//                        order first taken, are written there at exit
//   TOLM_FAULT_STOP      the name of one step (with a '*' at its end: the
//                        first step whose name begins so), stopped as
//   TOLM_FAULT_STOP_HOW  says: "kill": the process is killed (SIGKILL) before
//                        the step is taken; "full": from that step on the disk
//                        is full (steps that need room fail with ENOSPC, and
//                        statvfs reports nothing free); "eio": the step, a
//                        flush, fails with EIO, and where it flushes a file the
//                        second half of the file's bytes is lost (reads zeros)
//   TOLM_FAULT_MET_FILE  made when the step named to stop at is met
#define _GNU_SOURCE
#include <dirent.h>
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

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (real_##name == NULL) real_##name = dlsym(RTLD_NEXT, #name)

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

// The whole path of `path` as a call relative to `dir` names it, or 0.
static int whole_path(int dir, const char* path, char* out, size_t size) {
  if (path[0] == '/' || dir == AT_FDCWD) {
    if (path[0] == '/') {
      snprintf(out, size, "%s", path);
      return 1;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL) return 0;
    snprintf(out, size, "%s/%s", cwd, path);
    return 1;
  }
  char base[4096];
  if (!fd_path(dir, base, sizeof base)) return 0;
  snprintf(out, size, "%s/%s", base, path);
  return 1;
}

static int at_below(int dir, const char* path) {
  char whole[8192];
  return whole_path(dir, path, whole, sizeof whole) && below(whole);
}

static int is_env(const char* name, const char* value) {
  const char* set = getenv(name);
  return set != NULL && strcmp(set, value) == 0;
}

static int read_only(void) {
  return is_env("TOLM_FAULT_READONLY", "1");
}

static atomic_llong used;

// Bytes a write below the folder may still take; -1 without a limit.
static long long space_left(void) {
  const char* value = getenv("TOLM_FAULT_SPACE");
  if (value == NULL) return -1;
  long long left = atoll(value) - atomic_load(&used);
  return left > 0 ? left : 0;
}

// --- the trace ---------------------------------------------------------------

static pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;

static void append_line(const char* file, const char* line) {
  static int (*real_open)(const char*, int, ...);
  if (real_open == NULL) real_open = dlsym(RTLD_NEXT, "open");
  static ssize_t (*real_write)(int, const void*, size_t);
  if (real_write == NULL) real_write = dlsym(RTLD_NEXT, "write");
  int fd = real_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  real_write(fd, line, strlen(line));
  close(fd);
}

static void trace(const char* what, const char* path, const char* other) {
  const char* file = getenv("TOLM_TRACE_FILE");
  if (file == NULL) return;
  pthread_mutex_lock(&trace_lock);
  char line[9000];
  snprintf(line, sizeof line, "%s %s%s%s\n", what, path, other ? " " : "", other ? other : "");
  append_line(file, line);
  pthread_mutex_unlock(&trace_lock);
}

// The keys of a `.gver` about to take its place, as one trace line.
static void trace_gver(const char* from) {
  if (getenv("TOLM_TRACE_FILE") == NULL) return;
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

static void trace_fd(const char* what, int fd) {
  char path[4096];
  if (fd_path(fd, path, sizeof path) && below(path)) trace(what, path, NULL);
}

// --- named steps ---------------------------------------------------------------

static int counting(void) {
  return getenv("TOLM_FAULT_STEPS_FILE") != NULL || getenv("TOLM_FAULT_STOP") != NULL;
}

static atomic_int disk_full;

struct step_name {
  char* name;
  long count;
};
static pthread_mutex_t steps_lock = PTHREAD_MUTEX_INITIALIZER;
static struct step_name* bases;  // each base name once, with how often it was taken
static size_t base_count;
static size_t base_room;
static char** taken;  // the names of the steps taken, in order
static size_t taken_count;
static size_t taken_room;

// Makes room for one more item of `size` bytes in a list of `count`.
static void* grown(void* list, size_t count, size_t* room, size_t size) {
  if (count < *room) return list;
  *room = *room == 0 ? 64 : *room * 2;
  return realloc(list, *room * size);
}

// A temporary's random part ("..gver.Ab3dEf" → "..gver.*").
static void name_temporaries(char* relative) {
  char* last = strrchr(relative, '/');
  last = last == NULL ? relative : last + 1;
  size_t n = strlen(last);
  if (n < 9 || last[0] != '.' || last[n - 7] != '.') return;
  for (size_t i = n - 6; i < n; ++i) {
    char c = last[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return;
  }
  strcpy(last + n - 6, "*");
}

static void write_steps(void) {
  const char* file = getenv("TOLM_FAULT_STEPS_FILE");
  if (file == NULL) return;
  FILE* out = fopen(file, "w");
  if (out == NULL) return;
  for (size_t i = 0; i < taken_count; ++i) fprintf(out, "%s\n", taken[i]);
  fclose(out);
}

__attribute__((destructor)) static void at_exit(void) {
  write_steps();
}

// Whether the step `base` (whose repetitions are one step with `once`) is the
// one to stop at; its full name goes to the list. `fresh` tells whether it is
// a step not taken before.
static int is_stop(const char* base, int once, int* fresh) {
  pthread_mutex_lock(&steps_lock);
  size_t i = 0;
  while (i < base_count && strcmp(bases[i].name, base) != 0) ++i;
  if (i == base_count) {
    bases = grown(bases, base_count, &base_room, sizeof *bases);
    bases[base_count++] = (struct step_name){strdup(base), 0};
  }
  long count = ++bases[i].count;
  char name[9100];
  if (count == 1 || once) {
    snprintf(name, sizeof name, "%s", base);
  } else {
    snprintf(name, sizeof name, "%s #%ld", base, count);
  }
  *fresh = count == 1 || !once;
  if (*fresh) {
    taken = grown(taken, taken_count, &taken_room, sizeof *taken);
    taken[taken_count++] = strdup(name);
  }
  const char* stop = getenv("TOLM_FAULT_STOP");
  static int stopped;  // a name ending in '*' stops the first step it begins
  size_t stop_length = stop != NULL ? strlen(stop) : 0;
  int met = 0;
  if (stop != NULL && stop_length > 0 && stop[stop_length - 1] == '*') {
    met = !stopped && strncmp(stop, name, stop_length - 1) == 0;
    if (met) stopped = 1;
  } else {
    met = stop != NULL && strcmp(stop, name) == 0 && (count == 1 || !once);
  }
  pthread_mutex_unlock(&steps_lock);
  if (met && getenv("TOLM_FAULT_MET_FILE") != NULL)
    append_line(getenv("TOLM_FAULT_MET_FILE"), "met\n");
  return met;
}

enum stop_kind { kill_it, fill_disk, fail_flush, none };

// Takes the step `op` on the whole path `path` ("at MiB n" or "at its end"
// in `where`, for a read or a write): kills the process when it is the one
// to kill at, and tells how else it is to be stopped.
static enum stop_kind step(const char* op, const char* path, const char* where) {
  if (!counting() || !below(path)) return none;
  const char* dir = fault_dir();
  char relative[4096];
  snprintf(relative, sizeof relative, "%s",
           path[strlen(dir)] == '/' ? path + strlen(dir) + 1 : ".");
  name_temporaries(relative);
  char base[9000];
  if (where != NULL) {
    snprintf(base, sizeof base, "%s of %s at %s", op, relative, where);
  } else {
    snprintf(base, sizeof base, "%s of %s", op, relative);
  }
  int fresh = 0;
  const int met = is_stop(base, where != NULL, &fresh);
  if (met && is_env("TOLM_FAULT_STOP_HOW", "kill")) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  // Each step taken, but a read, once ("step" and its path): reads are
  // traced on their own.
  if (fresh && strcmp(op, "read") != 0) trace("step", path, op);
  if (!met) return none;
  if (is_env("TOLM_FAULT_STOP_HOW", "full")) {
    atomic_store(&disk_full, 1);
    return fill_disk;
  }
  if (is_env("TOLM_FAULT_STOP_HOW", "eio")) return fail_flush;
  return none;
}

static enum stop_kind step_at(const char* op, int dir, const char* path) {
  char whole[8192];
  if (!counting() || !whole_path(dir, path, whole, sizeof whole)) return none;
  return step(op, whole, NULL);
}

static enum stop_kind step_fd(const char* op, int fd, const char* where) {
  char path[4096];
  if (!counting() || !fd_path(fd, path, sizeof path)) return none;
  return step(op, path, where);
}

// "MiB n" of a position, n a multiple of 4: a large file's reads and writes
// are named by the 4 MiB they begin in, the size of a download's ranges.
static void mib_of(long long offset, char* out, size_t size) {
  snprintf(out, size, "MiB %lld", offset / (4 * 1024 * 1024) * 4);
}

static void step_write(int fd, long long offset) {
  if (!counting()) return;
  char where[64];
  mib_of(offset < 0 ? lseek(fd, 0, SEEK_CUR) : offset, where, sizeof where);
  step_fd("write", fd, where);
}

static int full_now(void) {
  return atomic_load(&disk_full);
}

// --- the calls -------------------------------------------------------------------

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

// Whether `path` (relative to `dir`) is the folder that cannot be listed.
static int unlistable(int dir, const char* path) {
  const char* folder = getenv("TOLM_FAULT_UNLISTABLE");
  const char* root = fault_dir();
  char whole[8192];
  if (folder == NULL || root == NULL || !whole_path(dir, path, whole, sizeof whole)) return 0;
  char wanted[8192];
  snprintf(wanted, sizeof wanted, "%s/%s", root, folder);
  size_t n = strlen(whole);
  while (n > 1 && (whole[n - 1] == '/' || (n > 2 && whole[n - 1] == '.' && whole[n - 2] == '/'))) {
    whole[--n] = '\0';
  }
  return strcmp(whole, wanted) == 0;
}

static int opening(int dir, const char* path, int flags) {
  if (unlistable(dir, path) && (flags & (O_WRONLY | O_RDWR)) == 0) {
    struct stat info;
    if (fstatat(dir, path, &info, 0) == 0 && S_ISDIR(info.st_mode)) return refuse(EACCES);
  }
  if ((flags & (O_CREAT | O_TRUNC)) != 0 && at_below(dir, path)) {
    struct stat info;
    const int creates =
        (flags & O_CREAT) != 0 && fstatat(dir, path, &info, AT_SYMLINK_NOFOLLOW) != 0;
    enum stop_kind kind = step_at("create", dir, path);
    if ((kind == fill_disk || full_now()) && creates) return refuse(ENOSPC);
  }
  if (read_only() && writes(flags) && at_below(dir, path)) return refuse(EROFS);
  return 0;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  OPEN_MODE(mode, flags);
  if (opening(AT_FDCWD, path, flags) != 0) return -1;
  return real_open(path, flags, mode);
}

// The 64-bit names are the same calls on this platform.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dir, const char* path, int flags, ...) {
  REAL(openat);
  OPEN_MODE(mode, flags);
  if (opening(dir, path, flags) != 0) return -1;
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

// A temporary made with a random name is created as any file.
int mkostemp(char* path_template, int flags) {
  REAL(mkostemp);
  if (below(path_template)) {
    if (step("create", path_template, NULL) == fill_disk || full_now()) return refuse(ENOSPC);
    if (read_only()) return refuse(EROFS);
  }
  return real_mkostemp(path_template, flags);
}

DIR* opendir(const char* path) {
  REAL(opendir);
  if (unlistable(AT_FDCWD, path)) {
    errno = EACCES;
    return NULL;
  }
  return real_opendir(path);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  REAL(pthread_create);
  if (is_env("TOLM_FAULT_NO_THREADS", "1")) return EAGAIN;
  return real_pthread_create(thread, attr, start, arg);
}

// A write below the folder takes what is left of the space, as a full disk
// takes a short write and then refuses.
static long long allowed(int fd, size_t size) {
  if (!fd_below(fd)) return (long long)size;
  if (read_only()) return refuse(EROFS);
  if (full_now()) return refuse(ENOSPC);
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
  step_write(fd, -1);
  long long may = allowed(fd, size);
  if (may < 0) return -1;
  ssize_t n = real_write(fd, data, (size_t)may);
  count(fd, n);
  return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  REAL(pwrite);
  step_write(fd, offset);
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
  step_write(fd, -1);
  if (fd_below(fd) && (read_only() || full_now() || space_left() == 0)) {
    return refuse(read_only() ? EROFS : ENOSPC);
  }
  ssize_t n = real_writev(fd, parts, count_of_parts);
  count(fd, n);
  return n;
}

ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset, size_t size,
                        unsigned flags) {
  REAL(copy_file_range);
  step_write(out, out_offset != NULL ? *out_offset : -1);
  long long may = allowed(out, size);
  if (may < 0) return -1;
  ssize_t n = real_copy_file_range(in, in_offset, out, out_offset, (size_t)may, flags);
  count(out, n);
  return n;
}

ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
  REAL(sendfile);
  step_write(out, -1);
  long long may = allowed(out, size);
  if (may < 0) return -1;
  ssize_t n = real_sendfile(out, in, offset, (size_t)may);
  count(out, n);
  return n;
}

// A read of a file below the folder is a step; one at or past the file's end
// also goes to the trace: the file has been read whole.
static void step_read(int fd, long long offset) {
  if (!counting() && getenv("TOLM_TRACE_FILE") == NULL) return;
  char path[4096];
  struct stat info;
  if (!fd_path(fd, path, sizeof path) || !below(path) || fstat(fd, &info) != 0 ||
      !S_ISREG(info.st_mode)) {
    return;
  }
  if (offset < 0) offset = lseek(fd, 0, SEEK_CUR);
  char where[64];
  if (offset >= info.st_size) {
    snprintf(where, sizeof where, "its end");
  } else {
    mib_of(offset, where, sizeof where);
  }
  step("read", path, where);
  if (offset == 0 && info.st_size > 0) trace("read-start", path, NULL);
  if (offset >= info.st_size) trace("read-end", path, NULL);
}

ssize_t read(int fd, void* data, size_t size) {
  REAL(read);
  step_read(fd, -1);
  return real_read(fd, data, size);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  REAL(pread);
  step_read(fd, offset);
  return real_pread(fd, data, size, offset);
}

ssize_t pread64(int fd, void* data, size_t size, off64_t offset) __attribute__((alias("pread")));

// Space is reserved only when it fits; a reservation that fits is left to
// the file's writes to count (the caller falls back to setting the length).
int fallocate(int fd, int mode, off_t offset, off_t length) {
  REAL(fallocate);
  if (step_fd("reserve", fd, NULL) == fill_disk || (full_now() && fd_below(fd))) {
    return refuse(ENOSPC);
  }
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
  step_fd("truncate", fd, NULL);
  if (read_only() && fd_below(fd)) return refuse(EROFS);
  return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) __attribute__((alias("ftruncate")));

// A step that needs room: refused once the disk is full.
static int room(const char* op, const char* path) {
  if (!below(path)) return 0;
  if (step(op, path, NULL) == fill_disk || full_now()) return refuse(ENOSPC);
  if (read_only()) return refuse(EROFS);
  return 0;
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  char whole[8192];
  if (whole_path(AT_FDCWD, path, whole, sizeof whole) && room("mkdir", whole) != 0) return -1;
  return real_mkdir(path, mode);
}

int link(const char* from, const char* to) {
  REAL(link);
  char whole[8192];
  if (whole_path(AT_FDCWD, to, whole, sizeof whole) && room("link", whole) != 0) return -1;
  return real_link(from, to);
}

int symlink(const char* target, const char* path) {
  REAL(symlink);
  char whole[8192];
  if (whole_path(AT_FDCWD, path, whole, sizeof whole) && room("symlink", whole) != 0) return -1;
  return real_symlink(target, path);
}

static int renaming(int from_dir, const char* from, int to_dir, const char* to, int exchange) {
  char whole_from[8192];
  char whole_to[8192];
  if (!whole_path(from_dir, from, whole_from, sizeof whole_from) ||
      !whole_path(to_dir, to, whole_to, sizeof whole_to)) {
    return 0;
  }
  if (!below(whole_from) && !below(whole_to)) return 0;
  size_t n = strlen(whole_to);
  const int gver = n >= 6 && strcmp(whole_to + n - 6, "/.gver") == 0;
  if (exchange) {
    step("exchange", whole_from, NULL);
  } else if (gver && below(whole_to)) {
    step("save", whole_to, NULL);
  } else {
    step("rename", below(whole_from) ? whole_from : whole_to, NULL);
  }
  if (read_only()) return refuse(EROFS);
  if (below(whole_to)) {
    if (gver) trace_gver(whole_from);
    trace("rename", whole_from, whole_to);
  }
  return 0;
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (renaming(AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return -1;
  return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(renameat);
  if (renaming(from_dir, from, to_dir, to, 0) != 0) return -1;
  return real_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  REAL(renameat2);
  if ((flags & RENAME_EXCHANGE) != 0 && is_env("TOLM_FAULT_NO_EXCHANGE", "1") &&
      at_below(to_dir, to)) {
    return refuse(EINVAL);
  }
  if (renaming(from_dir, from, to_dir, to, (flags & RENAME_EXCHANGE) != 0) != 0) return -1;
  return real_renameat2(from_dir, from, to_dir, to, flags);
}

static void deleting(const char* op, int dir, const char* path) {
  char whole[8192];
  if (!whole_path(dir, path, whole, sizeof whole) || !below(whole)) return;
  step(op, whole, NULL);
  if (strcmp(op, "delete") == 0) trace("unlink", whole, NULL);
}

int unlink(const char* path) {
  REAL(unlink);
  deleting("delete", AT_FDCWD, path);
  return real_unlink(path);
}

int remove(const char* path) {
  REAL(remove);
  deleting("delete", AT_FDCWD, path);
  return real_remove(path);
}

int unlinkat(int dir, const char* path, int flags) {
  REAL(unlinkat);
  deleting((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "delete", dir, path);
  return real_unlinkat(dir, path, flags);
}

int rmdir(const char* path) {
  REAL(rmdir);
  deleting("rmdir", AT_FDCWD, path);
  return real_rmdir(path);
}

// A flush that fails loses what it was to make durable: the second half of a
// file's bytes reads zeros.
static int failed_flush(int fd) {
  REAL(pwrite);
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    char path[4096];
    if (fd_path(fd, path, sizeof path)) {
      static int (*real_open)(const char*, int, ...);
      if (real_open == NULL) real_open = dlsym(RTLD_NEXT, "open");
      int out = real_open(path, O_WRONLY | O_CLOEXEC);
      if (out >= 0) {
        char zeros[65536] = {0};
        for (off_t at = info.st_size / 2; at < info.st_size;) {
          size_t n = (size_t)(info.st_size - at) < sizeof zeros ? (size_t)(info.st_size - at)
                                                                : sizeof zeros;
          ssize_t put = real_pwrite(out, zeros, n, at);
          if (put <= 0) break;
          at += put;
        }
        close(out);
      }
    }
  }
  return refuse(EIO);
}

int fsync(int fd) {
  REAL(fsync);
  const enum stop_kind kind = step_fd("fsync", fd, NULL);
  trace_fd("fsync", fd);
  if (kind == fail_flush) return failed_flush(fd);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  const enum stop_kind kind = step_fd("fdatasync", fd, NULL);
  trace_fd("fdatasync", fd);
  if (kind == fail_flush) return failed_flush(fd);
  return real_fdatasync(fd);
}

int syncfs(int fd) {
  REAL(syncfs);
  const int below_it = fd_below(fd);
  const enum stop_kind kind = below_it ? step("syncfs", fault_dir(), NULL) : none;
  trace_fd("syncfs", fd);
  if (kind == fail_flush) return refuse(EIO);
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
