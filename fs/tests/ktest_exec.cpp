// Running programs: each case mounts a ramfs at /exec, writes the test
// programs (and files made from them) into it, and a kernel-side process
// runs one through exec. The programs check what they find and exit with a
// code; a failed exec ends the process with the error as its status.
#include <quarn/binfmts.h>
#include <quarn/elf.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/slab.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mnt_namespace.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/nsproxy.h>
#include <quarn/personality.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/vmalloc.h>
#include "ktest_case_tree.h"

// Test processes report through wait statuses, and each case compares that status with the one it
// wants. A case builds an exec_env, fills an exec_run, and hands it to run_exec, which starts
// exec_process in a process of its own. There the optional setup prepares that process, the exec
// is tried, and a return from it becomes a status, directly or through the after callback. The
// case's task lends its descriptor table and file-system context for the life of the exec_env, so
// the environment must outlive the runs that use its files.
EXTERN_C_BEGIN
extern const char exec_blob_check[], exec_blob_check_end[];
// Each pair brackets an embedded program image: its length is the end symbol minus the start
// symbol.
extern const char exec_blob_tiny[], exec_blob_tiny_end[];
extern const char exec_blob_dynamic[], exec_blob_dynamic_end[];
extern const char exec_blob_loader[], exec_blob_loader_end[];
extern const char exec_blob_busybox[], exec_blob_busybox_end[];
EXTERN_C_END

namespace {

// Builds a wait status, with the exit code in the second byte: exited(3) is 0x300. The low byte
// stays zero, which keeps a normal exit apart from a death by signal, written as the bare signal
// number.
constexpr int exited(int code) { return code << 8; }
// Takes a negative error and makes it the exit code, so failed(-ENOENT) is exited(2), or 0x200.
constexpr int failed(int err) { return exited(-err); }

// Creates or truncates the file and writes everything in one call. Returns 0 or a negative error.
int write_file(const char *path, const void *data, size_t len, int mode)
{
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = vfs_write(f, (const char *)data, len, &pos);
	(void)filp_close(f, current->files);
	// A short write counts as a failure too, since a truncated program would make a later exec
	// result meaningless.
	return n == (ssize_t)len ? 0 : n < 0 ? (int)n : -EIO;
}

// The case's tree: a ramfs on rootfs /exec holding both programs, and a
// descriptor table and file-system context of the case's own, which the
// processes copy.
struct exec_env {
	// The destructor reads these fields to learn how far the constructor got, so they start out
	// null or false and are set only once the step they stand for is done.
	struct ktest *t;
	struct dentry *graft = nullptr;
	struct vfsmount *mnt = nullptr;
	struct fs_struct fs = {};
	struct fs_struct *saved_fs = nullptr;
	struct files_struct *saved_files = nullptr;
	bool own_files = false;
	bool ok = false;

	// An early return leaves ok false, and the destructor still runs and undoes the steps taken.
	// Callers must check ok before they use the tree.
	explicit exec_env(struct ktest *t) : t(t)
	{
		struct files_struct *files = ktest_new_files();
		KEXPECT(t, files);
		if (!files)
			return;
		saved_files = current->files;
		current->files = files;
		own_files = true;
		atomic_set(&fs.count, 1);
		rwlock_init(&fs.lock);
		fs.umask = 022;
		// Root and working directory each take their own mount and dentry references, because the
		// destructor puts the two paths separately.
		fs.root = {mntget(ktest_ns()->root), dget(ktest_ns()->root->mnt_root)};
		fs.pwd = {mntget(ktest_ns()->root), dget(ktest_ns()->root->mnt_root)};
		saved_fs = current->fs;
		current->fs = &fs;
		graft = ktest_rootfs_dir("exec");
		KEXPECT(t, graft);
		if (!graft)
			return;
		struct path at = {ktest_ns()->root, graft};
		char type[] = "ramfs";
		KEXPECT_EQ(t, mount_new(&at, type, 0, 0, type, nullptr), 0);
		mnt = lookup_mnt(ktest_ns()->root, graft);
		KEXPECT(t, mnt);
		if (!mnt)
			return;
		// Set only when both programs are in place. If the first write fails, the second is not
		// tried.
		ok = add("/exec/check", exec_blob_check, exec_blob_check_end - exec_blob_check) &&
		     add("/exec/tiny", exec_blob_tiny, exec_blob_tiny_end - exec_blob_tiny);
	}
	// The unmount comes first, while the case's own context is still installed; the saved context
	// and table return after it. Files opened by the case must be closed before this point.
	~exec_env()
	{
		if (mnt) {
			struct path p = {mnt, dget(mnt->mnt_root)};
			KEXPECT_EQ(t, mount_umount(&p, MNT_DETACH), 0);
		}
		dput(graft);
		// The task is pointed back at its saved context before the references held by the embedded
		// one are dropped, so current->fs does not refer to a context whose paths are gone.
		if (saved_fs) {
			current->fs = saved_fs;
			path_put(&fs.root);
			path_put(&fs.pwd);
		}
		if (own_files) {
			put_files_struct(current->files);
			current->files = saved_files;
		}
	}
	// Records a test failure itself, so a caller that gets false only has to stop.
	bool add(const char *path, const void *data, size_t len, int mode = 0755)
	{
		int err = write_file(path, data, len, mode);
		KEXPECT_EQ(t, err, 0);
		return !err;
	}
	bool add_text(const char *path, const char *text, int mode = 0755) { return add(path, text, strlen(text), mode); }
};

// What the process does around its exec.
struct exec_run {
	// Assigning a fresh {path, argv, envp} to a run also nulls setup and after and clears args.
	// Callbacks must therefore be set again after each such assignment.
	const char *path;
	const char *const *argv;
	const char *const *envp;
	int (*setup)(struct exec_run *run); // non-zero: the process's status
	int (*after)(struct exec_run *run, long err);
	// Room for argument strings that setup makes at run time. They live in the run, not on setup's
	// stack, because exec reads them after setup has returned. Sixteen bytes hold any 32-bit int
	// in decimal with its NUL.
	char args[4][16];
};

// Runs in the new process, so whatever setup changes through current belongs to that process and
// not to the test's task.
int exec_process(void *arg)
{
	auto *run = (struct exec_run *)arg;
	if (run->setup) {
		int status = run->setup(run);
		if (status)
			return status;
	}
	long err = exec_from_kernel(run->path, run->argv, run->envp);
	// Past the point of no return the loader has sent a fatal signal.
	if (fatal_signal_pending(current))
		return SIGKILL;
	// A pending SIGSEGV is reported as a bare signal number, so a case can tell it from an error
	// that exec returned.
	if (sigismember(&current->pending.signal, SIGSEGV))
		return SIGSEGV;
	if (run->after)
		return run->after(run, err);
	return failed((int)err);
}

// The run is passed by pointer and used by the process, so it must stay valid until the status has
// been compared.
void run_exec(struct ktest *t, struct exec_run *run, int want)
{
	KTEST_RUN_PROCESS(t, exec_process, run, want);
}

const char *const no_env[] = {nullptr};

void exec_args(struct ktest *t)
{
	exec_env env(t);
	if (!env.ok)
		return;
	// "two words" has to arrive as one argument, and "EMPTY=" as a variable with an empty value.
	const char *const argv[] = {"check", "args", "one", "two words", nullptr};
	const char *const envp[] = {"K=v", "EMPTY=", nullptr};
	struct exec_run run = {"/exec/check", argv, envp};
	run_exec(t, &run, exited(0));
	const char *const exit3[] = {"check", "exit", "3", nullptr};
	run = {"/exec/check", exit3, no_env};
	run_exec(t, &run, exited(3));
	// Through an interpreter: both placed by the address space.
	if (env.add("/exec/dynamic", exec_blob_dynamic, exec_blob_dynamic_end - exec_blob_dynamic) &&
	    env.add("/exec/ld.so", exec_blob_loader, exec_blob_loader_end - exec_blob_loader)) {
		const char *const dynamic[] = {"dynamic", "dynamic", nullptr};
		run = {"/exec/dynamic", dynamic, no_env};
		run_exec(t, &run, exited(0));
	}
	// A program that runs another through the system call.
	const char *const reexec[] = {"check", "reexec", nullptr};
	run = {"/exec/check", reexec, no_env};
	run_exec(t, &run, exited(7));
	// A real program: a static shell whose C library seeds its stack guard
	// from AT_RANDOM.
	if (env.add("/exec/busybox", exec_blob_busybox, exec_blob_busybox_end - exec_blob_busybox)) {
		const char *const shell[] = {"sh", "-c", "exit 3", nullptr};
		run = {"/exec/busybox", shell, no_env};
		run_exec(t, &run, exited(3));
	}
}

// The file's header and program headers, patched one way per case.
struct elf_fixture {
	// The patch edits a fresh copy of the tiny program in place and may lengthen it, updating len.
	// The caller's buffer has to have room for the growth.
	const char *name;
	void (*patch)(char *image, size_t *len);
	int want;
};

struct elf64_hdr *ehdr(char *image) { return (struct elf64_hdr *)image; }
// The table is found through e_phoff at each call, so a patch that moves e_phoff also changes what
// later calls return.
struct elf64_phdr *phdr(char *image, int i) { return (struct elf64_phdr *)(image + ehdr(image)->e_phoff) + i; }

// The tiny program's third header (its stack note) becomes a PT_INTERP
// naming name, whose bytes are appended; nul says whether its NUL counts.
void set_interp(char *image, size_t *len, const char *name, bool nul)
{
	// "/exec/text" gives 11 bytes with its NUL and 10 without; the shorter form leaves the
	// interpreter name unterminated within p_filesz.
	size_t n = strlen(name) + (nul ? 1 : 0);
	memcpy(image + *len, name, n);
	struct elf64_phdr *p = phdr(image, 2);
	p->p_type = PT_INTERP;
	// The offset is the old end of the image, where the name was just copied, so it must be taken
	// before the length grows.
	p->p_offset = *len;
	p->p_filesz = p->p_memsz = n;
	*len += n;
}

// The wanted status shows how far exec got: an exit of 42 means the program ran, failed() means
// exec returned an error to the caller, and a bare SIGKILL means the fault came to light after the
// point of no return.
const elf_fixture elf_fixtures[] = {
	{"unpatched", [](char *, size_t *) {}, exited(42)},
	{"e_phnum 0", [](char *im, size_t *) { ehdr(im)->e_phnum = 0; }, failed(-ENOEXEC)},
	{"e_phnum 1171", [](char *im, size_t *) { ehdr(im)->e_phnum = 1171; }, failed(-ENOEXEC)},
	{"e_machine 3", [](char *im, size_t *) { ehdr(im)->e_machine = EM_386; }, failed(-ENOEXEC)},
	{"e_phentsize 32", [](char *im, size_t *) { ehdr(im)->e_phentsize = 32; }, failed(-ENOEXEC)},
	{"ET_REL", [](char *im, size_t *) { ehdr(im)->e_type = ET_REL; }, failed(-ENOEXEC)},
	{"e_phnum 1170",
	 [](char *im, size_t *len) {
		 // Rounds the new table's offset up to 8 bytes: a length of 1001 gives 1008. The memset
		 // below clears the padding as well as the table.
		 size_t at = (*len + 7) & ~7ul;
		 memset(im + *len, 0, at - *len + ELF_MAX_PHNUM * sizeof(struct elf64_phdr));
		 // Must precede the change of e_phoff, since phdr() still has to find the old table here.
		 // The three real headers are followed by zeroed ones, whose type is PT_NULL.
		 memcpy(im + at, phdr(im, 0), 3 * sizeof(struct elf64_phdr));
		 ehdr(im)->e_phoff = at;
		 // With 56-byte headers, 1170 of them take 65520 bytes, just under 64 KiB, while 1171
		 // would take 65576.
		 ehdr(im)->e_phnum = ELF_MAX_PHNUM;
		 *len = at + ELF_MAX_PHNUM * sizeof(struct elf64_phdr);
	 },
	 exited(42)},
	{"headers past the end", [](char *im, size_t *len) { ehdr(im)->e_phoff = *len; }, failed(-EIO)},
	{"interpreter without NUL", [](char *im, size_t *len) { set_interp(im, len, "/exec/text", false); },
	 failed(-ENOEXEC)},
	{"text interpreter", [](char *im, size_t *len) { set_interp(im, len, "/exec/text", true); },
	 failed(-ELIBBAD)},
	{"p_filesz over p_memsz", [](char *im, size_t *) { phdr(im, 1)->p_memsz = phdr(im, 1)->p_filesz - 1; },
	 SIGKILL},
};

void exec_elf_headers(struct ktest *t)
{
	exec_env env(t);
	if (!env.ok)
		return;
	char text[200];
	// 199 letters and a newline: neither an ELF header nor a "#!" line, so it can be found and
	// opened as an interpreter but not loaded.
	memset(text, 'a', sizeof(text));
	text[sizeof(text) - 1] = '\n';
	if (!env.add("/exec/text", text, sizeof(text)))
		return;
	size_t tiny_len = exec_blob_tiny_end - exec_blob_tiny;
	// Sized for the largest patch, a full header table at the end. The extra 64 bytes cover up to
	// 7 bytes of alignment, or the 11 bytes of an appended interpreter name.
	size_t room = tiny_len + 64 + ELF_MAX_PHNUM * sizeof(struct elf64_phdr);
	char *image = (char *)vmalloc(room);
	KEXPECT(t, image);
	if (!image)
		return;
	for (const elf_fixture &f : elf_fixtures) {
		size_t len = tiny_len;
		// Copied anew for each case so that no patch carries over into the next.
		memcpy(image, exec_blob_tiny, len);
		f.patch(image, &len);
		static char path[32];
		// The case's index in the table names its file, so each case writes a file of its own:
		// /exec/bad0, /exec/bad1 and so on.
		snprintf(path, sizeof(path), "/exec/bad%d", (int)(&f - elf_fixtures));
		// Leaves the loop instead of returning, so that the image is still freed.
		if (!env.add(path, image, len))
			break;
		static const char *const argv[] = {"bad", nullptr};
		struct exec_run run = {path, argv, no_env};
		// run_exec checks every case at the same source line, so a rise in the failure count is
		// used to add the name of the case.
		int before = t->failures;
		run_exec(t, &run, f.want);
		if (t->failures != before)
			ktest_fail(t, __FILE__, __LINE__, "in the case %s", f.name);
	}
	vfree(image);
}

// A missing interpreter fails before anything of the caller changed.
void exec_missing_interpreter(struct ktest *t)
{
	exec_env env(t);
	if (!env.ok)
		return;
	size_t len = exec_blob_tiny_end - exec_blob_tiny;
	// The 32 spare bytes take the appended "/exec/none" and its NUL, 11 bytes in all.
	char *image = (char *)vmalloc(len + 32);
	KEXPECT(t, image);
	if (!image)
		return;
	memcpy(image, exec_blob_tiny, len);
	set_interp(image, &len, "/exec/none", true);
	bool written = env.add("/exec/bad", image, len);
	vfree(image);
	if (!written)
		return;
	static const char *const argv[] = {"bad", nullptr};
	struct exec_run run = {"/exec/bad", argv, no_env};
	// Both marks are ones a successful exec of this 64-bit program would be expected to replace,
	// so finding them intact shows that the failure came early enough.
	run.setup = [](struct exec_run *) {
		current->personality |= READ_IMPLIES_EXEC;
		set_thread_flag(TI_IA32);
		return 0;
	};
	// Exit code 99 stands for a lost mark. Otherwise exec's own error is passed on, which the case
	// wants to be -ENOENT.
	run.after = [](struct exec_run *, long err) {
		if (!(current->personality & READ_IMPLIES_EXEC) || !test_thread_flag(TI_IA32))
			return exited(99);
		clear_thread_flag(TI_IA32);
		return failed((int)err);
	};
	run_exec(t, &run, failed(-ENOENT));
}

void exec_refused_files(struct ktest *t)
{
	exec_env env(t);
	if (!env.ok || !env.add("/exec/plain", exec_blob_check, exec_blob_check_end - exec_blob_check, 0644))
		return;
	static const char *const argv[] = {"x", nullptr};
	// A directory is refused first. The next file holds a good program but has mode 0644, so only
	// the missing execute permission can refuse it.
	struct exec_run run = {"/exec", argv, no_env};
	run_exec(t, &run, failed(-EACCES));
	run = {"/exec/plain", argv, no_env};
	run_exec(t, &run, failed(-EACCES));
	run = {"/exec/missing", argv, no_env};
	run_exec(t, &run, failed(-ENOENT));
	// A file open for writing cannot run.
	run = {"/exec/check", argv, no_env};
	run.setup = [](struct exec_run *) {
		struct file *f = filp_open("/exec/check", O_WRONLY, 0);
		if (IS_ERR(f))
			return exited(98);
		int fd = get_unused_fd();
		if (fd < 0)
			return exited(97);
		// Installing the file keeps it open for writing in this process while the exec is tried.
		fd_install(fd, f);
		return 0;
	};
	run_exec(t, &run, failed(-ETXTBSY));
	// And a program's file cannot be opened for writing while it runs.
	struct file *running = open_exec("/exec/check");
	KEXPECT(t, !IS_ERR(running));
	if (IS_ERR(running))
		return;
	struct file *w = filp_open("/exec/check", O_WRONLY, 0);
	// This also catches an open that wrongly succeeds, since a valid pointer does not equal the
	// error value.
	KEXPECT_EQ(t, PTR_ERR(w), -ETXTBSY);
	if (!IS_ERR(w))
		(void)filp_close(w, current->files);
	// Undoes the write denial taken by open_exec. It must come before fput, which may drop the
	// last reference to the file.
	allow_write_access(running);
	fput(running);
}

int big_stack_limit(struct exec_run *)
{
	// 8 MiB, set in the process that is about to exec, so that the string length and not an
	// inherited stack limit decides the outcome.
	current->signal->rlim[RLIMIT_STACK].rlim_cur = 8 << 20;
	return 0;
}

void exec_argument_sizes(struct ktest *t)
{
	exec_env env(t);
	if (!env.ok)
		return;
	char *big = (char *)vmalloc(EXEC_MAX_STRLEN + 1);
	KEXPECT(t, big);
	if (!big)
		return;
	memset(big, 'a', EXEC_MAX_STRLEN);
	// Ends the string so that it fills exactly EXEC_MAX_STRLEN bytes with its NUL, the longest
	// accepted size.
	big[EXEC_MAX_STRLEN - 1] = '\0';
	const char *const argv[] = {"check", "big", big, nullptr};
	struct exec_run run = {"/exec/check", argv, no_env, big_stack_limit};
	run_exec(t, &run, exited(0));
	// Moves the NUL one byte further, making the string one byte too long. The argument vector
	// already points at this buffer, so the same run can be used again.
	big[EXEC_MAX_STRLEN - 1] = 'a';
	big[EXEC_MAX_STRLEN] = '\0';
	run_exec(t, &run, failed(-E2BIG));
	vfree(big);

	// First the vector itself lies at a bad address, then a good vector holds a bad string
	// pointer; the two are read at different steps, and both must give -EFAULT.
	run = {"/exec/check", (const char *const *)0x10, no_env};
	run_exec(t, &run, failed(-EFAULT));
	const char *const bad_string[] = {"check", (const char *)0x10, nullptr};
	run = {"/exec/check", bad_string, no_env};
	run_exec(t, &run, failed(-EFAULT));
}

// Runs the signals check in a child sharing this process's handler
// table; 0 when the child passed and this process's handlers stayed.
int shared_handlers_process(void *)
{
	static const char *const signals[] = {"check", "signals", nullptr};
	static struct exec_run run;
	run = {"/exec/check", signals, no_env};
	// The child shares this table through CLONE_SIGHAND, so a reset made in place by its exec
	// would show up through this pointer.
	struct k_sigaction *mine = current->sighand->action;
	spin_lock_irq(&current->sighand->siglock);
	mine[SIGUSR1 - 1].sa.sa_handler = (__sighandler_t)0x1000;
	mine[SIGUSR2 - 1].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&current->sighand->siglock);
	long pid = kernel_thread(exec_process, &run, SIGCHLD | CLONE_SIGHAND);
	if (pid <= 0)
		return exited(90);
	int status = -1;
	if (sys_wait4((int)pid, as_user{&status}, 0, as_user{nullptr}) != pid)
		return exited(91);
	// The child's status is already in wait form, so it is passed up unchanged and the case sees
	// the child's own code.
	if (status)
		return status;
	return mine[SIGUSR1 - 1].sa.sa_handler == (__sighandler_t)0x1000 ? 0 : exited(92);
}

// A thread of the process that waits to be killed.
int idle_thread(void *)
{
	// Nothing but a fatal signal ends this loop, so the case completes only if the leader's exec
	// kills the thread.
	while (!fatal_signal_pending(current))
		schedule_timeout_interruptible(1);
	return 0;
}

// The leader of a group of two: its exec kills the other thread first.
int exec_with_thread(struct exec_run *)
{
	// Returning 0 lets exec_process go on to the exec with the second thread alive; 90 reports
	// that the thread could not be started.
	return kernel_thread(idle_thread, nullptr, CLONE_THREAD | CLONE_SIGHAND) > 0 ? 0 : exited(90);
}

// What stays and what goes across exec: descriptors, handlers, the
// alternate stack, the command name.
void exec_task_state(struct ktest *t)
{
	exec_env env(t);
	if (!env.ok || !env.add("/exec/abcdefghijklmnopqrst", exec_blob_check, exec_blob_check_end - exec_blob_check))
		return;
	static struct exec_run run;
	// Static because the setup lambda captures nothing, as its conversion to a function pointer
	// requires, and can reach only static data or the run it is given.
	static const char *argv[5];
	run = {"/exec/check", argv, no_env};
	run.setup = [](struct exec_run *r) {
		int fds[2];
		for (int &fd : fds) {
			struct file *f = filp_open("/exec/check", O_RDONLY, 0);
			if (IS_ERR(f))
				return exited(97);
			fd = get_unused_fd();
			if (fd < 0)
				return exited(96);
			fd_install(fd, f);
			snprintf(r->args[&fd - fds], sizeof(r->args[0]), "%d", fd);
		}
		// Only the first descriptor is marked. Both numbers go to the program as text, so it can
		// check that the first is closed and the second still open.
		set_close_on_exec(fds[0], 1);
		argv[0] = "check", argv[1] = "fds", argv[2] = r->args[0], argv[3] = r->args[1], argv[4] = nullptr;
		return 0;
	};
	run_exec(t, &run, exited(0));

	static const char *const signals[] = {"check", "signals", nullptr};
	run = {"/exec/check", signals, no_env};
	run.setup = [](struct exec_run *) {
		spin_lock_irq(&current->sighand->siglock);
		// Exec resets a caught signal to its default but leaves an ignored one ignored, so the
		// case sets up one of each. Signal numbers start at 1, hence the index minus one.
		current->sighand->action[SIGUSR1 - 1].sa.sa_handler = (__sighandler_t)0x1000;
		current->sighand->action[SIGUSR2 - 1].sa.sa_handler = SIG_IGN;
		spin_unlock_irq(&current->sighand->siglock);
		current->sas_ss_sp = 0x10000;
		current->sas_ss_size = 0x4000;
		return 0;
	};
	run_exec(t, &run, exited(0));

	// A handler table shared with another process: only the new
	// program's copy is reset.
	KTEST_RUN_PROCESS(t, shared_handlers_process, nullptr, exited(0));

	static const char *const exit5[] = {"check", "exit", "5", nullptr};
	run = {"/exec/check", exit5, no_env, exec_with_thread};
	run_exec(t, &run, exited(5));

	// The file name has 20 letters and the expected command name 15, which with a NUL fill 16
	// bytes. argv[0] is "check", so the name must come from the file and not from the arguments.
	static const char *const comm[] = {"check", "comm", "abcdefghijklmno", nullptr};
	run = {"/exec/abcdefghijklmnopqrst", comm, no_env};
	run_exec(t, &run, exited(0));
}

void exec_scripts(struct ktest *t)
{
	exec_env env(t);
	if (!env.ok)
		return;
	char line[200] = "#!/exec/check ";
	size_t head = strlen(line);
	// The prefix is 14 bytes, so 113 'x' fill bytes 14 to 126 and the 'y' start at byte 127. An
	// interpreter line cut at 127 bytes therefore carries no 'y'.
	memset(line + head, 'x', 127 - head);
	memset(line + 127, 'y', 40);
	line[167] = '\0';
	if (!env.add_text("/exec/script", "#!/exec/check -e -x\n") || !env.add_text("/exec/long", line) ||
	    !env.add_text("/exec/nointerp", "#!/exec/none\n") || !env.add_text("/exec/bare", "#!\n") ||
	    !env.add_text("/exec/self", "#!/exec/self\n"))
		return;
	static const char *const argv[] = {"script", "rest", nullptr};
	struct exec_run run = {"/exec/script", argv, no_env};
	run_exec(t, &run, exited(0));
	static const char *const one[] = {"long", nullptr};
	run = {"/exec/long", one, no_env};
	run_exec(t, &run, exited(0));
	// The script itself exists here; the error comes from its missing interpreter. After it come a
	// line that names no interpreter and a script that names itself, which must end in an error
	// and not loop.
	run = {"/exec/nointerp", one, no_env};
	run_exec(t, &run, failed(-ENOENT));
	run = {"/exec/bare", one, no_env};
	run_exec(t, &run, failed(-ENOEXEC));
	run = {"/exec/self", one, no_env};
	run_exec(t, &run, failed(-ENOEXEC));
}

// Unlike write_file, this neither creates nor truncates, as the target is a control file that must
// already exist. The text goes in one write, and a refusal of it comes back as the error.
int write_text(const char *path, const char *text)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = vfs_write(f, text, strlen(text), &pos);
	(void)filp_close(f, current->files);
	return n < 0 ? (int)n : (int)(n == (ssize_t)strlen(text) ? 0 : -EIO);
}

ssize_t read_text(const char *path, char *buf, size_t size)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = vfs_read(f, buf, size - 1, &pos);
	(void)filp_close(f, current->files);
	// One byte was held back from the read for this NUL. A failed read leaves an empty string, but
	// a failed open returns earlier with the buffer untouched.
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

// Rules of the misc format, through a binfmt_misc mounted at /exec/bm.
void exec_misc_rules(struct ktest *t)
{
	exec_env env(t);
	// The contents match no built-in format, so these files can run only through a rule for their
	// extension.
	if (!env.ok || !env.add_text("/exec/file.tst", "data\n") || !env.add_text("/exec/file.tso", "data\n"))
		return;
	struct dentry *root = env.mnt->mnt_root;
	// The directory's mutex is held from the lookup through the mkdir, so that no one else can
	// create the name in between. The error path has to release it too.
	mutex_lock(&root->d_inode->i_mutex);
	struct dentry *bm = lookup_one_unchecked("bm", root);
	KEXPECT(t, !IS_ERR(bm));
	if (IS_ERR(bm)) {
		mutex_unlock(&root->d_inode->i_mutex);
		return;
	}
	KEXPECT_EQ(t, root->d_inode->i_op->mkdir(root->d_inode, bm, 0755), 0);
	mutex_unlock(&root->d_inode->i_mutex);
	struct path at = {env.mnt, bm};
	char type[] = "binfmt_misc";
	KEXPECT_EQ(t, mount_new(&at, type, 0, 0, type, nullptr), 0);

	// The fields are name, type, offset, magic or extension, mask, interpreter and flags. E
	// matches by extension, and the second rule also shows that a trailing newline is accepted.
	KEXPECT_EQ(t, write_text("/exec/bm/register", ":tst:E::tst::/exec/check:"), 0);
	KEXPECT_EQ(t, write_text("/exec/bm/register", ":tso:E::tso::/exec/check:O\n"), 0);
	// The name tst is already taken, so a different extension does not help.
	KEXPECT_EQ(t, write_text("/exec/bm/register", ":tst:E::other::/exec/check:"), -EINVAL);
	// The magic is four bytes once its escape is decoded, but the mask has only three, so the rule
	// is refused.
	KEXPECT_EQ(t, write_text("/exec/bm/register", ":elf:M::\\x7fELF:\\xff\\xff\\xff:/exec/check:"), -EINVAL);
	char text[200];
	KEXPECT(t, read_text("/exec/bm/tst", text, sizeof(text)) > 0);
	KEXPECT(t, !strcmp(text, "enabled\ninterpreter /exec/check\nflags: \nextension .tst\n"));
	KEXPECT(t, read_text("/exec/bm/status", text, sizeof(text)) > 0);
	KEXPECT(t, !strcmp(text, "enabled"));

	static const char *const argv[] = {"file", "rest", nullptr};
	struct exec_run run = {"/exec/file.tst", argv, no_env};
	run_exec(t, &run, exited(0));
	run = {"/exec/file.tso", argv, no_env};
	run_exec(t, &run, exited(0));
	// Writing to status switches the whole format off and on again without losing the rules, as
	// the run after "1" shows.
	KEXPECT_EQ(t, write_text("/exec/bm/status", "0"), 0);
	run = {"/exec/file.tst", argv, no_env};
	run_exec(t, &run, failed(-ENOEXEC));
	KEXPECT_EQ(t, write_text("/exec/bm/status", "1\n"), 0);
	run_exec(t, &run, exited(0));
	// One rule disabled, then every rule gone.
	KEXPECT_EQ(t, write_text("/exec/bm/tst", "0"), 0);
	run_exec(t, &run, failed(-ENOEXEC));
	// Removes the rules instead of disabling them: the file of the tso rule, which was still
	// enabled, must disappear as well.
	KEXPECT_EQ(t, write_text("/exec/bm/status", "-1"), 0);
	KEXPECT_EQ(t, read_text("/exec/bm/tso", text, sizeof(text)), -ENOENT);
	run = {"/exec/file.tso", argv, no_env};
	run_exec(t, &run, failed(-ENOEXEC));

	// This mount sits on a directory inside the case's ramfs, so it is detached before the
	// exec_env destructor takes down /exec.
	struct vfsmount *m = lookup_mnt(env.mnt, bm);
	KEXPECT(t, m);
	if (m) {
		struct path p = {m, dget(m->mnt_root)};
		KEXPECT_EQ(t, mount_umount(&p, MNT_DETACH), 0);
	}
	dput(bm);
}

} // namespace

// The cases do not depend on each other's files or order, since each builds and removes its own
// exec_env.
KTEST_SUITE(exec, "exec", KTEST_LATE, {"args_env_auxv", exec_args}, {"elf_headers", exec_elf_headers},
	    {"missing_interpreter", exec_missing_interpreter}, {"refused_files", exec_refused_files},
	    {"argument_sizes", exec_argument_sizes}, {"task_state", exec_task_state}, {"scripts", exec_scripts},
	    {"misc_rules", exec_misc_rules});
