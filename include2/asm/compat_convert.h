#pragma once
// Native process, limit and time records narrowed to the 32-bit ones of
// asm/compat.h and widened back. Plain functions on kernel memory: the
// calls copy the results in or out themselves.
#include <asm/compat.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/identity.h>
#include <quarn/resource.h>
#include <quarn/stat.h>
#include <quarn/sysinfo.h>
#include <quarn/time.h>

static inline void compat_timeval_narrow(const struct timeval *tv, struct compat_timeval *out)
{
	out->tv_sec = (compat_time_t)tv->tv_sec;
	out->tv_usec = (s32)tv->tv_usec;
}

static inline void compat_timespec_narrow(const struct timespec *ts, struct compat_timespec *out)
{
	out->tv_sec = (compat_time_t)ts->tv_sec;
	out->tv_nsec = (s32)ts->tv_nsec;
}

static inline void compat_timespec_widen(const struct compat_timespec *ts, struct timespec *out)
{
	out->tv_sec = ts->tv_sec;
	out->tv_nsec = ts->tv_nsec;
}

// The interval and POSIX timer settings.
static inline void compat_timeval_widen(const struct compat_timeval *tv, struct timeval *out)
{
	out->tv_sec = tv->tv_sec;
	out->tv_usec = tv->tv_usec;
}

static inline void compat_itimerval_widen(const struct compat_itimerval *in, struct itimerval *out)
{
	compat_timeval_widen(&in->it_interval, &out->it_interval);
	compat_timeval_widen(&in->it_value, &out->it_value);
}

static inline void compat_itimerval_narrow(const struct itimerval *in, struct compat_itimerval *out)
{
	compat_timeval_narrow(&in->it_interval, &out->it_interval);
	compat_timeval_narrow(&in->it_value, &out->it_value);
}

static inline void compat_itimerspec_widen(const struct compat_itimerspec *in, struct itimerspec *out)
{
	compat_timespec_widen(&in->it_interval, &out->it_interval);
	compat_timespec_widen(&in->it_value, &out->it_value);
}

static inline void compat_itimerspec_narrow(const struct itimerspec *in, struct compat_itimerspec *out)
{
	compat_timespec_narrow(&in->it_interval, &out->it_interval);
	compat_timespec_narrow(&in->it_value, &out->it_value);
}

// Both 32-bit stat records keep the times in 32-bit seconds and nanoseconds.
template <typename R> static inline void compat_stat_times(const struct kstat *st, R *out)
{
	out->st_atime = (u32)st->atime.tv_sec;
	out->st_atime_nsec = (u32)st->atime.tv_nsec;
	out->st_mtime = (u32)st->mtime.tv_sec;
	out->st_mtime_nsec = (u32)st->mtime.tv_nsec;
	out->st_ctime = (u32)st->ctime.tv_sec;
	out->st_ctime_nsec = (u32)st->ctime.tv_nsec;
}

// Sizes and block counts keep all 64 bits; the inode shows twice.
static inline void stat64_fill(const struct kstat *st, struct stat64_32 *out)
{
	*out = {};
	out->st_dev = new_encode_dev(st->dev);
	out->st_ino32 = (u32)st->ino;
	out->st_ino = st->ino;
	out->st_mode = st->mode;
	out->st_nlink = st->nlink;
	out->st_uid = st->uid;
	out->st_gid = st->gid;
	out->st_rdev = new_encode_dev(st->rdev);
	out->st_size = st->size;
	out->st_blksize = (u32)st->blksize;
	out->st_blocks = st->blocks;
	compat_stat_times(st, out);
}

// 0, or -EOVERFLOW when a device, the inode, the link count or the size
// cannot be shown; ids that do not fit show as the overflow ids.
static inline bool old_dev_fits(u32 dev) { return MAJOR(dev) <= 0xff && MINOR(dev) <= 0xff; }

static inline void compat_rusage_narrow(const struct rusage *r, struct compat_rusage *out)
{
	compat_timeval_narrow(&r->ru_utime, &out->ru_utime);
	compat_timeval_narrow(&r->ru_stime, &out->ru_stime);
	const long *from = &r->ru_maxrss;
	compat_long_t *to = &out->ru_maxrss;
	for (int i = 0; i < 14; i++)
		to[i] = (compat_long_t)from[i];
}

// Counts of ticks in 32 bits.
static inline void compat_tms_narrow(const struct tms *t, struct compat_tms *out)
{
	out->tms_utime = (compat_clock_t)t->tms_utime;
	out->tms_stime = (compat_clock_t)t->tms_stime;
	out->tms_cutime = (compat_clock_t)t->tms_cutime;
	out->tms_cstime = (compat_clock_t)t->tms_cstime;
}

static inline u64 compat_rlim_widen(u32 v) { return v == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : v; }
// What does not fit shows as unlimited.
static inline u32 compat_rlim_narrow(u64 v) { return v > COMPAT_RLIM_INFINITY ? COMPAT_RLIM_INFINITY : (u32)v; }
// The old form knew only signed limits: from 2 GiB on, all is unlimited.
static inline u32 compat_rlim_narrow_old(u64 v) { return v >= 0x80000000u ? COMPAT_RLIM_OLD_INFINITY : (u32)v; }

// Amounts that do not fit 32 bits are given in a larger unit, up to a
// page; beyond that they are cut.
static inline void compat_sysinfo_narrow(const struct sysinfo *s, struct compat_sysinfo *out)
{
	u64 unit = s->mem_unit;
	int shift = 0;
	if ((s->totalram >> 32) || (s->totalswap >> 32))
		while (unit < 4096) {
			unit <<= 1;
			shift++;
		}
	out->uptime = (u32)s->uptime;
	for (int i = 0; i < 3; i++)
		out->loads[i] = (u32)s->loads[i];
	out->totalram = (u32)(s->totalram >> shift);
	out->freeram = (u32)(s->freeram >> shift);
	out->sharedram = (u32)(s->sharedram >> shift);
	out->bufferram = (u32)(s->bufferram >> shift);
	out->totalswap = (u32)(s->totalswap >> shift);
	out->freeswap = (u32)(s->freeswap >> shift);
	out->procs = s->procs;
	out->pad = 0;
	out->totalhigh = (u32)(s->totalhigh >> shift);
	out->freehigh = (u32)(s->freehigh >> shift);
	out->mem_unit = (u32)unit;
}
