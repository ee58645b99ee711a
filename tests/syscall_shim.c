/* System calls as a slow or signalling file system makes them, for a child interpreter run
   with this library in LD_PRELOAD. Read at every call, so a child changes them through
   os.environ:

     CORVANE_SHIM_SLOW="call:suffix:ms"   the call sleeps ms milliseconds before it is made
     CORVANE_SHIM_SIGNAL="call:suffix"    SIGALRM is sent to the process once the call is made

   for calls on a path ending with suffix (a descriptor's: what /proc/self/fd names). Calls:
   flock, write, symlink, readlink, lstat, rename (its new path), unlink, unlinkat, rmdir. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Whether `setting` ("call:suffix[:ms]") names `call` on `path`; its ms, when any, in *ms. */
static int names(const char *setting, const char *call, const char *path, long *ms) {
    char copy[512];
    if (!setting || !path || strlen(setting) >= sizeof copy)
        return 0;
    strcpy(copy, setting);
    char *suffix = strchr(copy, ':');
    if (!suffix)
        return 0;
    *suffix++ = '\0';
    char *after = strchr(suffix, ':');
    if (after) {
        *after++ = '\0';
        if (ms)
            *ms = strtol(after, NULL, 10);
    }
    const size_t n = strlen(path), k = strlen(suffix);
    return strcmp(copy, call) == 0 && n >= k && strcmp(path + n - k, suffix) == 0;
}

static void before(const char *call, const char *path) {
    long ms = 0;
    if (names(getenv("CORVANE_SHIM_SLOW"), call, path, &ms) && ms > 0) {
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }
}

static void after(const char *call, const char *path) {
    const int saved = errno;
    if (names(getenv("CORVANE_SHIM_SIGNAL"), call, path, NULL))
        kill(getpid(), SIGALRM);
    errno = saved;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

static const char *fd_path(int fd, char *buf, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n =
        REAL("readlink", ssize_t (*)(const char *, char *, size_t))(link, buf, size - 1);
    if (n < 0)
        return NULL;
    buf[n] = '\0';
    return buf;
}

// Whether a setting names `call`: a descriptor's path is looked up only then.
static int mentioned(const char *call) {
    const size_t n = strlen(call);
    const char *settings[] = {getenv("CORVANE_SHIM_SLOW"), getenv("CORVANE_SHIM_SIGNAL")};
    for (int i = 0; i < 2; ++i)
        if (settings[i] && strncmp(settings[i], call, n) == 0 && settings[i][n] == ':')
            return 1;
    return 0;
}

int flock(int fd, int operation) {
    char buf[4096];
    const char *path = mentioned("flock") ? fd_path(fd, buf, sizeof buf) : NULL;
    before("flock", path);
    const int r = REAL("flock", int (*)(int, int))(fd, operation);
    after("flock", path);
    return r;
}

ssize_t write(int fd, const void *data, size_t size) {
    char buf[4096];
    const char *path = mentioned("write") ? fd_path(fd, buf, sizeof buf) : NULL;
    before("write", path);
    const ssize_t r = REAL("write", ssize_t (*)(int, const void *, size_t))(fd, data, size);
    after("write", path);
    return r;
}

int symlink(const char *target, const char *path) {
    before("symlink", path);
    const int r = REAL("symlink", int (*)(const char *, const char *))(target, path);
    after("symlink", path);
    return r;
}

ssize_t readlink(const char *path, char *buf, size_t size) {
    before("readlink", path);
    const ssize_t r =
        REAL("readlink", ssize_t (*)(const char *, char *, size_t))(path, buf, size);
    after("readlink", path);
    return r;
}

static int lstat_as(const char *name, const char *path, void *st) {
    before("lstat", path);
    const int r = REAL(name, int (*)(const char *, void *))(path, st);
    after("lstat", path);
    return r;
}

int lstat(const char *path, struct stat *st) { return lstat_as("lstat", path, st); }
int lstat64(const char *path, struct stat64 *st) { return lstat_as("lstat64", path, st); }

int rename(const char *from, const char *to) {
    before("rename", to);
    const int r = REAL("rename", int (*)(const char *, const char *))(from, to);
    after("rename", to);
    return r;
}

int unlink(const char *path) {
    before("unlink", path);
    const int r = REAL("unlink", int (*)(const char *))(path);
    after("unlink", path);
    return r;
}

int unlinkat(int dirfd, const char *path, int flags) {
    before("unlinkat", path);
    const int r = REAL("unlinkat", int (*)(int, const char *, int))(dirfd, path, flags);
    after("unlinkat", path);
    return r;
}

int rmdir(const char *path) {
    before("rmdir", path);
    const int r = REAL("rmdir", int (*)(const char *))(path);
    after("rmdir", path);
    return r;
}
