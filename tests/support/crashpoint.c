/*
 * Crash points for the crash tests: preloaded (LD_PRELOAD) into the updater, this library counts the
 * calls that change a directory (rename, link, unlink, rmdir, mkdir and their *at forms) and kills its
 * own process with SIGKILL right before or right after the N-th one. A crash can so be put exactly
 * between two steps of the installation (after a file was renamed into place and before the next, in
 * the middle of a commit) without touching the updater's code, and the same point can be hit again.
 *
 * Only a process whose executable is named "update" counts, and only the step the test asks for (step
 * two is the process started with "--clientupdate"); everything else that inherits the variable (the
 * install commands, the client's start script) passes through untouched.
 *
 * Environment:
 *   VT3_CRASH_STEP    "1" or "2": the step that counts; "any": both (for a counting run). Unset: nothing
 *                     counts and the library only passes calls through.
 *   VT3_CRASH_PREFIX  only calls that name a path starting with this text count (either path of a rename
 *                     or a link): "/inst/" for everything in a directory, "/inst/update.ini" for a file
 *                     and the names made beside it; unset: every call counts.
 *   VT3_CRASH_AT      N >= 1: SIGKILL at the N-th counted call; unset or 0: never.
 *   VT3_CRASH_BEFORE  "1": the kill comes before the N-th call is made, otherwise right after it.
 *   VT3_CRASH_LOG     file that gets one line per counted call: "<n> <step> <call> <path> [<path2>]".
 *   VT3_CRASH_REPORT  file that gets one line when the kill comes: what was killed where.
 *
 * The calls that force a file's content to disk (fsync, fdatasync) are not counted, but a counting run
 * writes them to the log too, numbered 0, so that a test can check that new content is on disk before
 * its name goes into place.
 *
 * Counting is atomic, so calls from several threads get distinct numbers; which thread's call gets which
 * number is up to the scheduler, as it is for a real crash.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*RenameFn)(const char *, const char *);
typedef int (*RenameAtFn)(int, const char *, int, const char *);
typedef int (*RenameAt2Fn)(int, const char *, int, const char *, unsigned int);
typedef int (*LinkAtFn)(int, const char *, int, const char *, int);
typedef int (*PathFn)(const char *);
typedef int (*UnlinkAtFn)(int, const char *, int);
typedef int (*MkdirFn)(const char *, mode_t);
typedef int (*MkdirAtFn)(int, const char *, mode_t);
typedef int (*SyncFn)(int);

/* The next definition of a function (libc's), looked up on first use: a call may come before this
 * library's constructor ran. */
#define NEXT(type, name)                                                                                               \
    ({                                                                                                                 \
        static type next_;                                                                                             \
        if (next_ == NULL)                                                                                             \
            next_ = (type)dlsym(RTLD_NEXT, #name);                                                                     \
        next_;                                                                                                         \
    })

static int g_Active;
static int g_Step;
static long g_KillAt;
static int g_Before;
static char g_Prefix[PATH_MAX];
static size_t g_PrefixLength;
static const char *g_Log;
static const char *g_Report;
static long g_Count;

static int hasArgument(const char *wanted)
{
    char buffer[8192];
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t length = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (length <= 0)
        return 0;
    buffer[length] = '\0';
    for (ssize_t at = 0; at < length; at += (ssize_t)strlen(buffer + at) + 1) {
        if (strcmp(buffer + at, wanted) == 0)
            return 1;
    }
    return 0;
}

static int isUpdater(void)
{
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0)
        return 0;
    exe[length] = '\0';
    const char *name = strrchr(exe, '/');
    return strcmp(name != NULL ? name + 1 : exe, "update") == 0;
}

__attribute__((constructor)) static void setUp(void)
{
    const char *step = getenv("VT3_CRASH_STEP");
    if (step == NULL || !isUpdater())
        return;
    g_Step = hasArgument("--clientupdate") ? 2 : 1;
    if (strcmp(step, "any") != 0 && atoi(step) != g_Step)
        return;
    const char *prefix = getenv("VT3_CRASH_PREFIX");
    if (prefix != NULL && strlen(prefix) < sizeof g_Prefix) {
        strcpy(g_Prefix, prefix);
        g_PrefixLength = strlen(g_Prefix);
    }
    const char *at = getenv("VT3_CRASH_AT");
    g_KillAt = at != NULL ? atol(at) : 0;
    const char *before = getenv("VT3_CRASH_BEFORE");
    g_Before = before != NULL && strcmp(before, "1") == 0;
    g_Log = getenv("VT3_CRASH_LOG");
    g_Report = getenv("VT3_CRASH_REPORT");
    g_Active = 1;
}

/* The absolute form of a path given relative to a directory descriptor (or the working directory). */
static const char *absolute(int dirfd, const char *path, char *buffer, size_t size)
{
    if (path == NULL || path[0] == '/')
        return path;
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base) == NULL)
            return path;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t length = readlink(link, base, sizeof base - 1);
        if (length <= 0)
            return path;
        base[length] = '\0';
    }
    snprintf(buffer, size, "%s/%s", base, path);
    return buffer;
}

static int matches(const char *path)
{
    if (g_PrefixLength == 0)
        return 1;
    return path != NULL && strncmp(path, g_Prefix, g_PrefixLength) == 0;
}

static void appendLine(const char *file, const char *line)
{
    if (file == NULL)
        return;
    const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t written = write(fd, line, strlen(line));
    (void)written;
    close(fd);
}

/* Counts a call; returns its number when the kill is due right after it, 0 otherwise. When it is due
 * before the call, does not return. */
static long counted(const char *call, int dirfd, const char *path, int dirfd2, const char *path2)
{
    if (!g_Active)
        return 0;
    char buffer[PATH_MAX * 2];
    char buffer2[PATH_MAX * 2];
    const char *first = absolute(dirfd, path, buffer, sizeof buffer);
    const char *second = absolute(dirfd2, path2, buffer2, sizeof buffer2);
    if (!matches(first) && !matches(second))
        return 0;
    const long number = __atomic_add_fetch(&g_Count, 1, __ATOMIC_SEQ_CST);
    char line[PATH_MAX * 5];
    snprintf(line, sizeof line, "%ld step%d %s %s%s%s\n", number, g_Step, call, first ? first : "", second ? " " : "",
             second ? second : "");
    appendLine(g_Log, line);
    if (number != g_KillAt)
        return 0;
    if (g_Before) {
        char report[PATH_MAX * 5 + 32];
        snprintf(report, sizeof report, "before %s", line);
        appendLine(g_Report, report);
        kill(getpid(), SIGKILL);
    }
    return number;
}

static void killIfDue(long number, const char *call, const char *path, const char *path2)
{
    if (number == 0)
        return;
    char report[PATH_MAX * 2 + 128];
    snprintf(report, sizeof report, "after %ld step%d %s %s%s%s\n", number, g_Step, call, path ? path : "",
             path2 ? " " : "", path2 ? path2 : "");
    appendLine(g_Report, report);
    kill(getpid(), SIGKILL);
}

/* One call of libc's `name` with the arguments that follow, counted: the kill may come right before or
 * right after it. */
#define COUNTED_CALL(name, type, dir, path, dir2, path2, ...)                                                          \
    do {                                                                                                               \
        const long due = counted(#name, dir, path, dir2, path2);                                                       \
        const int result = NEXT(type, name)(__VA_ARGS__);                                                              \
        killIfDue(due, #name, path, path2);                                                                            \
        return result;                                                                                                 \
    } while (0)

int rename(const char *from, const char *to)
{
    COUNTED_CALL(rename, RenameFn, AT_FDCWD, from, AT_FDCWD, to, from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    COUNTED_CALL(renameat, RenameAtFn, fromDir, from, toDir, to, fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    COUNTED_CALL(renameat2, RenameAt2Fn, fromDir, from, toDir, to, fromDir, from, toDir, to, flags);
}

int link(const char *from, const char *to)
{
    COUNTED_CALL(link, RenameFn, AT_FDCWD, from, AT_FDCWD, to, from, to);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    COUNTED_CALL(linkat, LinkAtFn, fromDir, from, toDir, to, fromDir, from, toDir, to, flags);
}

int unlink(const char *path)
{
    COUNTED_CALL(unlink, PathFn, AT_FDCWD, path, AT_FDCWD, NULL, path);
}

int unlinkat(int dir, const char *path, int flags)
{
    COUNTED_CALL(unlinkat, UnlinkAtFn, dir, path, AT_FDCWD, NULL, dir, path, flags);
}

int rmdir(const char *path)
{
    COUNTED_CALL(rmdir, PathFn, AT_FDCWD, path, AT_FDCWD, NULL, path);
}

int remove(const char *path)
{
    COUNTED_CALL(remove, PathFn, AT_FDCWD, path, AT_FDCWD, NULL, path);
}

int mkdir(const char *path, mode_t mode)
{
    COUNTED_CALL(mkdir, MkdirFn, AT_FDCWD, path, AT_FDCWD, NULL, path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode)
{
    COUNTED_CALL(mkdirat, MkdirAtFn, dir, path, AT_FDCWD, NULL, dir, path, mode);
}

/* A call that forces the file behind `fd` to disk: written to the log under the number 0. */
static void logSync(const char *call, int fd)
{
    if (!g_Active || g_Log == NULL)
        return;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    if (!matches(path))
        return;
    char line[PATH_MAX + 64];
    snprintf(line, sizeof line, "0 step%d %s %s\n", g_Step, call, path);
    appendLine(g_Log, line);
}

int fsync(int fd)
{
    logSync("fsync", fd);
    return NEXT(SyncFn, fsync)(fd);
}

int fdatasync(int fd)
{
    logSync("fdatasync", fd);
    return NEXT(SyncFn, fdatasync)(fd);
}
