// User-mode helpers: programs the kernel starts for its own needs (module
// requests, hot-plug events, key construction, the orderly power-off),
// always from the "khelper" thread so that each starts from the same
// clean state.
#include <quarn/kmod.h>
#include <quarn/argv_split.h>
#include <quarn/atomic.h>
#include <quarn/reboot.h>
#include <quarn/writeback.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/key.h>
#include <quarn/kthread.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/kernel.h>
#include <quarn/pipe_fs.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/init.h>
#include <quarn/panic.h>
#include <quarn/workqueue.h>
#include <quarn/user_ptr.h>

struct umh_request {
	struct work_struct work;
	struct completion *complete;
	char *path;
	char **argv;
	char **envp;
	struct key *ring;
	int wait;
	int retval;
	struct file *stdin;
	void (*cleanup)(char **argv, char **envp);
};

static struct workqueue_struct *khelper_wq;
static struct task_struct *khelper_task; // its thread, known from its first work

extern "C" void call_usermodehelper_freeinfo(struct umh_request *info)
{
	// A program that never ran leaves its pipe end here.
	if (info->stdin)
		fput(info->stdin);
	if (info->cleanup)
		info->cleanup(info->argv, info->envp);
	kfree(info);
}
EXPORT_SYMBOL(call_usermodehelper_freeinfo);

static struct files_struct empty_files;

// Gives a helper that has no descriptor table an empty one: the threads
// khelper starts have none, and a program expects its standard input.
static int give_files(void)
{
	if (current->files)
		return 0;
	int err = 0;
	struct files_struct *files = files_struct_dup(&empty_files, &err);
	if (!files)
		return err;
	reset_files_struct(files);
	return 0;
}

// The helper process itself: a clean start, then the program.
static int umh_exec_thread(void *data)
{
	auto *info = static_cast<struct umh_request *>(data);
	if (info->ring)
		(void)install_session_keyring(current, info->ring);
	{
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		flush_signal_handlers(current, 1);
		sigemptyset(&current->blocked);
		recalc_sigpending();
	}
	if (int err = give_files(); err) {
		info->retval = err;
		return 0;
	}
	if (info->stdin) {
		struct file *f = info->stdin;
		info->stdin = nullptr;
		(void)sys_close(0);
		int fd = alloc_fd(0, 0);
		if (fd != 0) {
			if (fd > 0)
				put_unused_fd((unsigned int)fd);
			fput(f);
			info->retval = fd < 0 ? fd : -EMFILE;
			return 0;
		}
		fd_install(0, f);
		struct rlimit *core = &current->signal->rlim[RLIMIT_CORE];
		core->rlim_cur = core->rlim_max = 0;
	}
	cpumask_t all = CPU_MASK_ALL;
	(void)set_cpus_allowed_ptr(current, &all); // some processor is online
	set_user_nice(current, 0);
	long err = exec_from_kernel(info->path, info->argv, info->envp);
	info->retval = (int)err;
	return 0;
}

// Waits for its helper child, so that the caller may learn its status.
static int umh_wait_thread(void *data)
{
	auto *info = static_cast<struct umh_request *>(data);
	(void)allow_signal(SIGCHLD);
	long pid = kernel_thread(umh_exec_thread, info, SIGCHLD);
	if (pid < 0) {
		info->retval = (int)pid;
	} else {
		int status = 0;
		long got = sys_wait4((int)pid, user_out<int>(&status), 0, user_out<struct rusage>(nullptr));
		if (got < 0)
			info->retval = (int)got;
		else if (status)
			info->retval = status;
	}
	if (info->wait == UMH_NO_WAIT)
		call_usermodehelper_freeinfo(info);
	else
		complete(info->complete);
	return 0;
}

static void umh_work_fn(struct work_struct *work)
{
	auto *info = container_of(work, struct umh_request, work);
	WRITE_ONCE(khelper_task, current);
	if (info->wait == UMH_WAIT_EXEC) {
		// The vfork wait holds khelper until the program runs or failed.
		long pid = kernel_thread(umh_exec_thread, info, CLONE_VFORK | SIGCHLD);
		if (pid < 0)
			info->retval = (int)pid;
		complete(info->complete);
		return;
	}
	long pid = kernel_thread(umh_wait_thread, info, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid < 0) {
		if (info->wait == UMH_NO_WAIT) {
			printk(KERN_WARNING "khelper: could not start %s: %ld\n", info->path, pid);
			call_usermodehelper_freeinfo(info);
			return;
		}
		info->retval = (int)pid;
		complete(info->complete);
	}
}

extern "C" struct umh_request *call_usermodehelper_setup(char *path, char **argv, char **envp, gfp_t gfp_mask)
{
	auto *info = (struct umh_request *)kzalloc(sizeof(struct umh_request), gfp_mask);
	if (!info)
		return nullptr;
	INIT_WORK(&info->work, umh_work_fn);
	info->path = path;
	info->argv = argv;
	info->envp = envp;
	return info;
}
EXPORT_SYMBOL(call_usermodehelper_setup);

extern "C" void call_usermodehelper_setkeys(struct umh_request *info, struct key *session_keyring)
{
	info->ring = session_keyring;
}
EXPORT_SYMBOL(call_usermodehelper_setkeys);

extern "C" void call_usermodehelper_setcleanup(struct umh_request *info, void (*cleanup)(char **argv, char **envp))
{
	info->cleanup = cleanup;
}
EXPORT_SYMBOL(call_usermodehelper_setcleanup);

extern "C" int call_usermodehelper_stdinpipe(struct umh_request *info, struct file **filp)
{
	struct file *wr = pipe_write_end_create(0);
	if (IS_ERR(wr))
		return (int)PTR_ERR(wr);
	struct file *rd = pipe_read_end_create(wr, 0);
	if (IS_ERR(rd)) {
		pipe_write_end_free(wr);
		return (int)PTR_ERR(rd);
	}
	*filp = wr;
	info->stdin = rd;
	return 0;
}
EXPORT_SYMBOL(call_usermodehelper_stdinpipe);

extern "C" int call_usermodehelper_exec(struct umh_request *info, enum umh_wait wait)
{
	if (!info->path || !info->path[0] || !khelper_wq) {
		int err = info->path && info->path[0] ? -EBUSY : 0;
		call_usermodehelper_freeinfo(info);
		return err;
	}
	// A helper whose exec is still under way holds khelper in its vfork
	// wait: a request it makes (a module for its format) would wait for
	// khelper forever.
	if (wait != UMH_NO_WAIT && current->vfork_done && current->real_parent == READ_ONCE(khelper_task)) {
		call_usermodehelper_freeinfo(info);
		return -EBUSY;
	}
	struct completion done;
	init_completion(&done);
	info->complete = &done;
	info->wait = wait;
	queue_work(khelper_wq, &info->work);
	if (wait == UMH_NO_WAIT)
		return 0;
	wait_for_completion(&done);
	int retval = info->retval;
	call_usermodehelper_freeinfo(info);
	return retval;
}
EXPORT_SYMBOL(call_usermodehelper_exec);

extern "C" int call_usermodehelper_pipe(char *path, char **argv, char **envp, struct file **filp)
{
	struct umh_request *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	if (int err = call_usermodehelper_stdinpipe(info, filp); err) {
		call_usermodehelper_freeinfo(info);
		return err;
	}
	return call_usermodehelper_exec(info, UMH_WAIT_EXEC);
}
EXPORT_SYMBOL(call_usermodehelper_pipe);

extern "C" void __init usermodehelper_init(void)
{
	files_struct_init_empty(&empty_files);
	khelper_wq = create_singlethread_workqueue("khelper");
	if (!khelper_wq)
		panic("Failed to create the khelper workqueue");
}

// The program that loads a missing module (kernel.modprobe).
extern "C" {
char modprobe_path[256] = "/sbin/modprobe";
}

static atomic_t kmod_concurrent = ATOMIC_INIT(0);
static int kmod_loop_msg;

#define MAX_KMOD_CONCURRENT 50

extern "C" int request_module(const char *fmt, ...)
{
	char module_name[56];
	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(module_name, sizeof(module_name), fmt, args);
	va_end(args);
	if (len >= (int)sizeof(module_name))
		return -ENAMETOOLONG;

	int max_modprobes = max_threads / 2;
	if (max_modprobes > MAX_KMOD_CONCURRENT)
		max_modprobes = MAX_KMOD_CONCURRENT;
	if (atomic_inc_return(&kmod_concurrent) > max_modprobes) {
		atomic_dec(&kmod_concurrent);
		if (kmod_loop_msg < 5) {
			kmod_loop_msg++;
			printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
		}
		return -ENOMEM;
	}
	char dash_q[] = "-q", dashes[] = "--";
	char *argv[] = {modprobe_path, dash_q, dashes, module_name, nullptr};
	static char home[] = "HOME=/", term[] = "TERM=quarn", path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
	char *envp[] = {home, term, path, nullptr};
	int ret;
	struct umh_request *info = call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL);
	ret = info ? call_usermodehelper_exec(info, UMH_WAIT_PROC) : -ENOMEM;
	atomic_dec(&kmod_concurrent);
	return ret;
}
EXPORT_SYMBOL(request_module);

// What an orderly power-off runs (kernel.poweroff_cmd).
extern "C" {
char poweroff_cmd[256] = "/sbin/poweroff";
}

static void argv_cleanup(char **argv, char **envp) { argv_free(argv); }

// Runs poweroff_cmd without waiting; with force, a command that could not
// be started powers the machine off here.
extern "C" int orderly_poweroff(bool force)
{
	static char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	static char *envp[] = {home, path, nullptr};
	int argc, ret = -ENOMEM;
	char **argv = argv_split(GFP_ATOMIC, poweroff_cmd, &argc);
	if (!argv) {
		printk(KERN_WARNING "%s failed to allocate memory for \"%s\"\n", "orderly_poweroff", poweroff_cmd);
	} else if (!argv[0]) {
		// An empty command has nothing to start.
		argv_free(argv);
		ret = -ENOENT;
	} else {
		struct umh_request *info = call_usermodehelper_setup(argv[0], argv, envp, GFP_ATOMIC);
		if (!info) {
			argv_free(argv);
		} else {
			call_usermodehelper_setcleanup(info, argv_cleanup);
			ret = call_usermodehelper_exec(info, UMH_NO_WAIT);
		}
	}
	if (ret && force) {
		printk(KERN_WARNING "Failed to start orderly shutdown: forcing the issue\n");
		sync_emergency();
		kernel_power_off();
	}
	return ret;
}
EXPORT_SYMBOL(orderly_poweroff);
