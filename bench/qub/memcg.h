/* A memory cgroup of the benchmarks' own: made under a parent the script
 * made (cgroup v2 when the parent's children have memory.max, else v1),
 * limited without swap (or with no limit of its own), a process moved into
 * it, and what it tells: its OOM kills, its use and its peak. Each call
 * returns failure (NULL or -1), or what went wrong as a text, instead of
 * exiting. */
#ifndef QUB_BENCH_MEMCG_H
#define QUB_BENCH_MEMCG_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

struct memcg {
    char dir[PATH_MAX];
    int v2;
};

/* dir/name in path (PATH_MAX bytes); 0 when it does not fit. */
static inline int memcg_path(char *path, const char *dir, const char *name)
{
    int n = snprintf(path, PATH_MAX, "%s/%s", dir, name);
    return n > 0 && n < PATH_MAX;
}

/* The number in a file of the cgroup: its first, or the one after "FIELD "
 * on a line of its own; -1 when there is none. */
static inline long long memcg_number(const struct memcg *g, const char *name, const char *field)
{
    char path[PATH_MAX];
    if (!memcg_path(path, g->dir, name))
        return -1;
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char *line = NULL;
    size_t cap = 0, n = field ? strlen(field) : 0;
    long long v = -1;
    while (getline(&line, &cap, f) > 0) {
        if (!field || (strncmp(line, field, n) == 0 && line[n] == ' ')) {
            char *end;
            errno = 0;
            long long x = strtoll(line + n, &end, 10);
            if (errno == 0 && end != line + n && x >= 0)
                v = x;
            break;
        }
    }
    free(line);
    fclose(f);
    return v;
}

static inline int memcg_has(const char *dir, const char *name)
{
    char path[PATH_MAX];
    return memcg_path(path, dir, name) && access(path, F_OK) == 0;
}

/* 1 when value was written whole to the cgroup's file. */
static inline int memcg_write(const struct memcg *g, const char *name, const char *value)
{
    char path[PATH_MAX];
    if (!memcg_path(path, g->dir, name))
        return 0;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t k = write(fd, value, strlen(value));
    close(fd);
    return k == (ssize_t)strlen(value);
}

/* The cgroup parent/name as it is (made or not yet): its version is told
 * by the parent's memory files. NULL, or what is wrong. */
static inline const char *memcg_at(struct memcg *g, const char *parent, const char *name)
{
    int n = snprintf(g->dir, sizeof(g->dir), "%s/%s", parent, name);
    if (n <= 0 || n >= (int)sizeof(g->dir))
        return "the memory cgroup's path is too long";
    g->v2 = !memcg_has(parent, "memory.limit_in_bytes");
    return NULL;
}

/* Limits the cgroup to limit_mib MiB without swap: v2 memory.swap.max 0;
 * v1, with v1_memsw, memory.memsw.limit_in_bytes as well where swap is
 * counted. limit_mib 0 takes its limit away (v1 -1, v2 max; with v1_memsw
 * the swap limit first, which v1 keeps at or above the other). NULL, or
 * what failed. */
static inline const char *memcg_limit(const struct memcg *g, unsigned long limit_mib, int v1_memsw)
{
    if (limit_mib > (unsigned long)(LLONG_MAX >> 20))
        return "the memory limit is out of range";
    char value[32];
    if (limit_mib == 0)
        snprintf(value, sizeof(value), "%s", g->v2 ? "max" : "-1");
    else
        snprintf(value, sizeof(value), "%llu", (unsigned long long)limit_mib << 20);
    const int memsw = !g->v2 && v1_memsw && memcg_has(g->dir, "memory.memsw.limit_in_bytes");
    if (memsw && limit_mib == 0 && !memcg_write(g, "memory.memsw.limit_in_bytes", value))
        return "cannot take the memory cgroup's swap limit away";
    if (!memcg_write(g, g->v2 ? "memory.max" : "memory.limit_in_bytes", value))
        return limit_mib ? "cannot set the memory cgroup's limit"
                         : "cannot take the memory cgroup's limit away";
    if (limit_mib == 0)
        return NULL;
    if (g->v2 && memcg_has(g->dir, "memory.swap.max") && !memcg_write(g, "memory.swap.max", "0"))
        return "cannot set the memory cgroup's swap to 0";
    if (memsw && !memcg_write(g, "memory.memsw.limit_in_bytes", value))
        return "cannot set the memory cgroup's swap to 0";
    return NULL;
}

/* Makes the cgroup parent/name (or takes it as it is), limited as
 * memcg_limit limits it (limit_mib 0: no limit of its own). NULL, or what
 * failed. */
static inline const char *memcg_make(struct memcg *g, const char *parent, const char *name,
                                     unsigned long limit_mib, int v1_memsw)
{
    const char *why = memcg_at(g, parent, name);
    if (why)
        return why;
    if (mkdir(g->dir, 0755) != 0 && errno != EEXIST)
        return "cannot make the memory cgroup";
    g->v2 = memcg_has(g->dir, "memory.max");
    return limit_mib == 0 ? NULL : memcg_limit(g, limit_mib, v1_memsw);
}

/* Moves process pid (0: this one) into the cgroup. NULL, or what failed. */
static inline const char *memcg_join(const struct memcg *g, long pid)
{
    char value[32];
    snprintf(value, sizeof(value), "%ld", pid > 0 ? pid : (long)getpid());
    return memcg_write(g, "cgroup.procs", value) ? NULL : "cannot move into the memory cgroup";
}

/* A cgroup named for process pid under parent, made as memcg_make makes
 * it, and pid moved into it. NULL, or what failed. */
static inline const char *memcg_enter(struct memcg *g, const char *parent, long pid,
                                      unsigned long limit_mib, int v1_memsw)
{
    char name[32];
    snprintf(name, sizeof(name), "%ld", pid);
    const char *why = memcg_make(g, parent, name, limit_mib, v1_memsw);
    return why ? why : memcg_join(g, pid);
}

/* The OOM kills in the cgroup so far, or -1. */
static inline long long memcg_oom_kills(const struct memcg *g)
{
    return memcg_number(g, g->v2 ? "memory.events" : "memory.oom_control", "oom_kill");
}

/* The cgroup's use now, in bytes, or -1. */
static inline long long memcg_usage(const struct memcg *g)
{
    return memcg_number(g, g->v2 ? "memory.current" : "memory.usage_in_bytes", NULL);
}

/* The same in KiB. */
static inline long long memcg_usage_kib(const struct memcg *g)
{
    long long bytes = memcg_usage(g);
    return bytes < 0 ? -1 : bytes >> 10;
}

/* The shared memory charged to the cgroup now (memory.stat's shmem), in
 * KiB, or -1. */
static inline long long memcg_shmem_kib(const struct memcg *g)
{
    long long bytes = memcg_number(g, "memory.stat", "shmem");
    return bytes < 0 ? -1 : bytes >> 10;
}

/* The cgroup's peak use in KiB (v1 memory.max_usage_in_bytes, v2
 * memory.peak), or -1 where the kernel keeps none. */
static inline long long memcg_peak_kib(const struct memcg *g)
{
    long long bytes = memcg_number(g, g->v2 ? "memory.peak" : "memory.max_usage_in_bytes", NULL);
    return bytes < 0 ? -1 : bytes >> 10;
}

#endif
