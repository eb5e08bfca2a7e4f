/*
 * What the files of user cases share: the headers they include, what
 * the runner found at its start, and the helpers that cases of more
 * than one subsystem call (defined in utest_util.c).
 */
#ifndef UTEST_UTIL_H
#define UTEST_UTIL_H
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* unshare and the clone flags */
#endif
#include <dirent.h>
#include <errno.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <setjmp.h>
#include <ucontext.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/timex.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <quarn/futex_ops.h>
#include <quarn/mtrr_ioctl.h>
#include <quarn/rtc_ioctl.h>
#include <quarn/hpet_ioctl.h>
#include <quarn/mce_abi.h>
#include <quarn/random_ioctl.h>
#include <quarn/sg_abi.h>
#include <quarn/hdreg.h>
#include <quarn/termbits.h>
#include <quarn/sysctl_args.h>
#include <quarn/aio_abi.h>
#include <quarn/kexec_abi.h>
#include <quarn/keyctl.h>
#include <quarn/netlink_abi.h>
#include <quarn/inet_abi.h>
#include <quarn/sockopt_abi.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/un.h>
#include <stddef.h>
#include <quarn/loop.h>
#include <quarn/nbd.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <sys/inotify.h>
#include "utest.h"

#define POLL_MS 10

/* What the runner found at its start, before any case ran. */
struct utest_start {
	pid_t pid;
	int argc;
	char argv0[64];
	int fds_open[3];
	dev_t fd_rdev[3];
};
extern struct utest_start start;

/* The runner runs these when it is started again by a case to be the
 * other end of it (the argument names which). */
void __attribute__((noreturn)) exec_chain(char **argv);
void __attribute__((noreturn)) after_thread_exec(char **argv);
void __attribute__((noreturn)) print_creds(void);
void __attribute__((noreturn)) sysv_peer(const char *idtext);
void __attribute__((noreturn)) shm_reader(void);
void keys_after_exec(const char *session);

/* Benchmarks, not tests: each prints the median of its samples in TSC
 * cycles (instructions under -icount shift=0). */
static inline unsigned long long tsc(void)
{
	unsigned int lo, hi;
	__asm__ volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}
#define CHAIN_ARG "--exec-chain"
#define THREAD_EXEC_ARG "--after-thread-exec"
#define CREDS_ARG "--print-creds"
#define SHM_READER_ARG "--shm-reader"
#define SYSV_PEER_ARG "--sysv-peer"
#define KEYS_AFTER_EXEC_ARG "--keys-after-exec"

int cmp_ull(const void *a, const void *b);

void bench_report(const char *what, unsigned long long *samples, int n);

/* Field n (from 1) of /proc/PID/stat (pid 0: our own) as a number; the
 * command name in field 2 may hold spaces, so counting starts after it. */
long long stat_field(pid_t pid, int n);

/* Pins the caller to the processor it runs on and gives its number, as
 * /proc/self/stat says it before and after. */
unsigned pin_here(void);

/* The vDSO's symbol by name and version, or NULL: the C library here
 * does not look it up itself. */
void *vdso_symbol(const unsigned char *base, const char *name, const char *version);

void print_base64(const char *path);
/* The first len bytes only. */
void print_base64_head(const char *path, off_t len);

/* Reads path whole in pieces of size bytes into buf; the length or -1. */
long read_in_pieces(const char *path, char *buf, size_t cap, size_t size);

/* The process filesystem at /proc, mounted by the first case that needs it. */
void mount_proc(void);
int sysctl_write(int *name, int nlen, void *newval, size_t newlen);

void write_fails(const char *path, const char *text, int want);

/* Runs path with its output on a pipe: the exit status, the output in out. */
int run_captured_with(const char *path, char *const argv[], char *const envp[], char *out, size_t size,
			     pid_t *pid);

int run_captured_argv(const char *path, char *const argv[], char *out, size_t size, pid_t *pid);

int run_captured(const char *path, char *out, size_t size, pid_t *pid);

/* Runs a 32-bit program and passes its lines on to the log, each after
 * prefix: its exit status. */
int run_relayed(const char *path, const char *prefix);
/* Runs /utest/NAME, which checks itself: it must print "NAME: ok" alone
 * and exit 0. */
void run_ia32_checker(const char *name);
void sysctl_text_is(const char *path, const char *want);

void sysctl_set(const char *path, const char *text);
extern volatile int cpu_signals[65];

void count_cpu_signal(int sig);

long long ns_of_ts(const struct timespec *ts);

long long clock_ns(clockid_t clock);
extern long race_cpus;

void pin_to(int cpu);

void copy_file(const char *from, const char *to, uid_t uid, gid_t gid, mode_t mode);

/* Writes one key to /proc/sysrq-trigger and returns the log from the
 * first line the key's action printed that contains mark (within 5 s). */
const char *sysrq_log(char key, const char *mark);

int sysctl_read(int *name, int nlen, void *oldval, size_t *oldlenp);

int blk_node(const char *path, unsigned major, unsigned minor);

unsigned char *blk_buffer(size_t size, int fill);

int all_bytes(const unsigned char *p, size_t n, unsigned char v);
long block_read(const char *path, char *buf, size_t cap);

/* The /proc/mounts options of the mount at dir, or "" when none. */
void mount_options_of(const char *dir, char *out, size_t size);

/* Writes text to a file; the call's result, errno kept. */
int scsi_write(const char *path, const char *text);

int scsi_path_exists(const char *path);
int ifreq_call(int fd, unsigned long cmd, struct ifreq *ifr, const char *name);
/* Until link-watch has the card's carrier through (IFF_RUNNING); a limit
 * for a hang only. Frames sent before are lost. */
void iface_wait_running(int fd, const char *name);

int sys_text(const char *path, char *buf, size_t size);

int sys_write(const char *path, const char *text);
int read_small(const char *path, char *buf, size_t size);

int write_small(const char *path, const char *text);

int mount_sys(void);

void run_on_cpu(int cpu);

int path_exists(const char *path);
long pt(long request, pid_t pid, unsigned long addr, unsigned long data);

/* The status of the child's next stop or end; __WALL sees clones too. */
int pt_wait(pid_t pid);

int pt_stopped_by(int status, int sig);

/* A child that asked to be traced and stopped itself; it runs fn when
 * let go and exits with its result. */
pid_t pt_child(int (*fn)(void));

void pt_end(pid_t pid, int code);
void nl_need_proc(void);

/* Occurrences of text in the kernel log. */
int inet_klog_count(const char *text);

/* The runner leaves /proc unmounted. */
void sysv_need_proc(void);

int sysv_read_file(const char *path, char *buf, size_t size);

int sysv_write_file(const char *path, const char *text);
struct sockaddr_in udp_loop_addr(unsigned short port);

/* Brings lo up (with 127.0.0.1); its MTU. */
int udp_loopback_up(void);

/* Loopback's flags as a case found them, and the up flag put back at its
 * end: the cases that run after it in one boot expect lo as the boot left
 * it. */
short lo_flags(void);
void lo_restore(short flags);

/* A counter of /proc/net/netstat or /proc/net/snmp by group and name; -1
 * when not listed. */
long long net_counter(const char *file, const char *group, const char *name);

#endif
