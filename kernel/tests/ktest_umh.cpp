// User-mode helpers run real programs from the test image (its busybox)
// in each wait mode, with a pipe as standard input, and as the module
// loader.
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kmod.h>
#include <quarn/ktest.h>
#include <quarn/reboot.h>
#include <quarn/sched.h>
#include <quarn/kernel.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/string.h>
#include <quarn/timer.h>

extern "C" char modprobe_path[256];
extern "C" char poweroff_cmd[256];

namespace {

char busybox[] = "/bb/busybox";

int run(char **argv, enum umh_wait wait)
{
	static char home[] = "HOME=/", path[] = "PATH=/bb";
	static char *envp[] = {home, path, nullptr};
	struct umh_request *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	return call_usermodehelper_exec(info, wait);
}

int cleanups;
void count_cleanup(char **, char **) { cleanups++; }

void wait_modes_give_their_results(struct ktest *t)
{
	char sh[] = "sh", c[] = "-c", exit3[] = "exit 3", t_[] = "true", empty[] = "";
	char missing[] = "/bb/no-such-program";
	char *exits3[] = {busybox, sh, c, exit3, nullptr};
	char *truth[] = {busybox, t_, nullptr};
	char *none[] = {missing, nullptr};
	char *nothing[] = {empty, nullptr};
	struct {
		const char *what;
		char **argv;
		enum umh_wait wait;
		int want;
	} cases[] = {
		{"exit 3, waited for", exits3, UMH_WAIT_PROC, 3 << 8},
		{"true, waited for", truth, UMH_WAIT_PROC, 0},
		{"exit 3, until it runs", exits3, UMH_WAIT_EXEC, 0},
		{"missing program, until it runs", none, UMH_WAIT_EXEC, -ENOENT},
		{"missing program, waited for", none, UMH_WAIT_PROC, -ENOENT},
		{"empty path", nothing, UMH_WAIT_PROC, 0},
		{"no wait", truth, UMH_NO_WAIT, 0},
	};
	for (const auto &k : cases) {
		int got = run(k.argv, k.wait);
		if (got != k.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", k.what, got, k.want);
	}
	// The clean-up runs once, also for a request refused at once.
	cleanups = 0;
	struct umh_request *info = call_usermodehelper_setup(empty, nothing, nothing, GFP_KERNEL);
	KEXPECT(t, info != nullptr);
	if (info) {
		call_usermodehelper_setcleanup(info, count_cleanup);
		KEXPECT_EQ(t, call_usermodehelper_exec(info, UMH_WAIT_PROC), 0);
	}
	info = call_usermodehelper_setup(busybox, truth, nothing, GFP_KERNEL);
	if (info) {
		call_usermodehelper_setcleanup(info, count_cleanup);
		KEXPECT_EQ(t, call_usermodehelper_exec(info, UMH_WAIT_PROC), 0);
	}
	KEXPECT_EQ(t, cleanups, 2);
}

long read_text(const char *path, char *buf, size_t size)
{
	long fd = sys_open(as_user{path}, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_read((unsigned int)fd, as_user{buf}, size - 1);
	(void)sys_close((unsigned int)fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

// A helper that was not waited for may still be on its way out after it
// did its work; later suites count address spaces, so wait for it.
bool busybox_running()
{
	read_lock_guard<irq_mode::irq> g(tasklist_lock);
	struct task_struct *p;
	for_each_process(p)
		if (!strcmp(p->comm, "busybox"))
			return true;
	return false;
}

// A helper that was not waited for may still be on its way out after it
// did its work.
void wait_for_helpers(void)
{
	(void)ktest_wait_until([] { return !busybox_running(); });
}

// What the caller writes into the pipe is the program's standard input.
void pipe_feeds_standard_input(struct ktest *t)
{
	char sh[] = "sh", c[] = "-c", script[] = "read x; echo \"got $x\" > /kmod_stdin.tmp; mv /kmod_stdin.tmp /kmod_stdin";
	char *argv[] = {busybox, sh, c, script, nullptr};
	static char path[] = "PATH=/bb";
	char *envp[] = {path, nullptr};
	(void)sys_unlink(as_user{"/kmod_stdin"});
	struct file *wr = nullptr;
	KEXPECT_EQ(t, call_usermodehelper_pipe(busybox, argv, envp, &wr), 0);
	if (!wr)
		return;
	loff_t pos = 0;
	static const char line[] = "seven\n";
	KEXPECT_EQ(t, vfs_write(wr, line, sizeof(line) - 1, &pos), (long)sizeof(line) - 1);
	fput(wr);
	static char buf[32];
	(void)ktest_wait_until([] { return read_text("/kmod_stdin", buf, sizeof(buf)) >= 0; });
	KEXPECT(t, !strcmp(buf, "got seven\n"));
	(void)sys_unlink(as_user{"/kmod_stdin"});
	wait_for_helpers();
}

// The loader is modprobe_path with "-q -- name"; its wait status comes back.
void module_requests_run_the_loader(struct ktest *t)
{
	char saved[256];
	memcpy(saved, modprobe_path, sizeof(saved));
	static const char long_name[] = "a-name-of-exactly-fifty-six-characters-is-one-too-many..";
	static_assert(sizeof(long_name) - 1 == 56);
	KEXPECT_EQ(t, request_module("%s", long_name), -ENAMETOOLONG);
	// Busybox called as "busybox" takes "-q" for an unknown option.
	strcpy(modprobe_path, busybox);
	int got = request_module("net-pf-%d", 99);
	KEXPECT(t, got > 0 && (got & 0x7f) == 0);
	// No loader set: nothing runs.
	modprobe_path[0] = 0;
	KEXPECT_EQ(t, request_module("char-major-%d", 250), 0);
	// More requests than half the thread limit are refused.
	int saved_max = max_threads;
	max_threads = 1;
	strcpy(modprobe_path, busybox);
	KEXPECT_EQ(t, request_module("x"), -ENOMEM);
	max_threads = saved_max;
	memcpy(modprobe_path, saved, sizeof(saved));
}

// The power-off command runs without a wait; an empty one is an error.
void orderly_poweroff_starts_the_command(struct ktest *t)
{
	char saved[256];
	memcpy(saved, poweroff_cmd, sizeof(saved));
	strcpy(poweroff_cmd, "/bb/busybox  touch /kmod_poweroff");
	(void)sys_unlink(as_user{"/kmod_poweroff"});
	KEXPECT_EQ(t, orderly_poweroff(false), 0);
	static char buf[16];
	(void)ktest_wait_until([] { return read_text("/kmod_poweroff", buf, sizeof(buf)) >= 0; });
	KEXPECT_EQ(t, read_text("/kmod_poweroff", buf, sizeof(buf)), 0l);
	wait_for_helpers();
	(void)sys_unlink(as_user{"/kmod_poweroff"});
	poweroff_cmd[0] = 0;
	KEXPECT_EQ(t, orderly_poweroff(false), -ENOENT);
	memcpy(poweroff_cmd, saved, sizeof(saved));
}

bool khelper_runs()
{
	read_lock_guard<irq_mode::irq> g(tasklist_lock);
	struct task_struct *p;
	for_each_process(p)
		if (!strcmp(p->comm, "khelper"))
			return true;
	return false;
}

// Without a wait the request goes when the helper has ended, clean-up
// included; a format no handler knows fails its exec with -ENOEXEC even
// though the module request for it cannot be served meanwhile.
void no_wait_and_unknown_formats(struct ktest *t)
{
	KEXPECT(t, khelper_runs());
	char sh[] = "sh", c[] = "-c", nap[] = "sleep 0.2";
	char *argv[] = {busybox, sh, c, nap, nullptr};
	char *envp[] = {nullptr};
	cleanups = 0;
	struct umh_request *info = call_usermodehelper_setup(busybox, argv, envp, GFP_KERNEL);
	KEXPECT(t, info != nullptr);
	if (info) {
		call_usermodehelper_setcleanup(info, count_cleanup);
		KEXPECT_EQ(t, call_usermodehelper_exec(info, UMH_NO_WAIT), 0);
		KEXPECT_EQ(t, READ_ONCE(cleanups), 0);
		(void)ktest_wait_until([] { return READ_ONCE(cleanups) != 0; });
		KEXPECT_EQ(t, READ_ONCE(cleanups), 1);
	}

	long fd = sys_open(as_user{"/umh_unknown"}, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	static const char bytes[] = {1, 2, 3, 4};
	KEXPECT_EQ(t, sys_write((unsigned int)fd, as_user{bytes}, sizeof(bytes)), (long)sizeof(bytes));
	(void)sys_close((unsigned int)fd);
	char unknown[] = "/umh_unknown", t_[] = "true";
	char *strange[] = {unknown, nullptr};
	char *truth[] = {busybox, t_, nullptr};
	KEXPECT_EQ(t, run(strange, UMH_WAIT_EXEC), -ENOEXEC);
	KEXPECT_EQ(t, run(truth, UMH_WAIT_PROC), 0);
	(void)sys_unlink(as_user{"/umh_unknown"});
}

// What the helper starts with: no core limit, nice 0, every processor,
// nothing blocked, and its standard input.
void helper_starts_clean(struct ktest *t)
{
	bool mounted = sys_mount(as_user{"proc"}, as_user{"/proc"}, as_user{"proc"}, 0, as_user{nullptr}) == 0;
	char sh[] = "sh", c[] = "-c",
	     script[] = "read x; { echo $x; /bb/busybox grep core /proc/self/limits | /bb/busybox tr -s ' '; /bb/busybox cut -d' ' -f19 /proc/self/stat; "
			"/bb/busybox grep SigBlk /proc/self/status; /bb/busybox taskset -p $$ | /bb/busybox cut -d: -f2; } > /umh_env.tmp; "
			"/bb/busybox mv /umh_env.tmp /umh_env";
	char *argv[] = {busybox, sh, c, script, nullptr};
	char *envp[] = {nullptr};
	(void)sys_unlink(as_user{"/umh_env"});
	struct umh_request *info = call_usermodehelper_setup(busybox, argv, envp, GFP_KERNEL);
	struct file *wr = nullptr;
	KEXPECT(t, info && !call_usermodehelper_stdinpipe(info, &wr));
	if (!info || !wr)
		return;
	KEXPECT_EQ(t, call_usermodehelper_exec(info, UMH_WAIT_EXEC), 0);
	loff_t pos = 0;
	KEXPECT_EQ(t, vfs_write(wr, "hi\n", 3, &pos), 3l);
	fput(wr);
	static char buf[256];
	(void)ktest_wait_until([] { return read_text("/umh_env", buf, sizeof(buf)) >= 0; });
	static char want[128];
	snprintf(want, sizeof(want), "hi\nMax core file size 0 0 bytes \n0\nSigBlk:\t0000000000000000\n %lx\n", cpu_online_map.bits[0]);
	if (strcmp(buf, want))
		ktest_fail(t, __FILE__, __LINE__, "the helper saw \"%s\", not \"%s\"", buf, want);
	(void)sys_unlink(as_user{"/umh_env"});
	wait_for_helpers();
	if (mounted)
		(void)sys_umount(as_user{"/proc"}, 0);
}

} // namespace

KTEST_SUITE(umh, "umh", KTEST_LATE,
	    {"wait modes give their results", wait_modes_give_their_results},
	    {"a pipe feeds standard input", pipe_feeds_standard_input},
	    {"module requests run the loader", module_requests_run_the_loader},
	    {"orderly_poweroff starts the command", orderly_poweroff_starts_the_command},
	    {"no wait, and unknown formats", no_wait_and_unknown_formats},
	    {"the helper starts clean", helper_starts_clean});
