// The 32-bit exec: a kernel-side process with a space of its own puts
// 32-bit argument and environment vectors below 4 GiB and runs a program
// through the compatibility exec. The i386 program checks what it was
// given and exits 42; the 64-bit check program does the same for its
// own arguments and exits 0. Bad vectors fail before the point of no
// return, with the process still there to report the error.
#include <quarn/binfmts.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <asm/compat.h>
#include "../../mm/tests/mm_harness.h"
#include "ktest_case_tree.h"

EXTERN_C_BEGIN
extern const char compat_exec_blob_files[], compat_exec_blob_files_end[];
extern const char exec_blob_check[], exec_blob_check_end[];
EXTERN_C_END

namespace {

constexpr int exited(int code) { return code << 8; }
constexpr int failed(int err) { return exited(-err); }

constexpr unsigned long user_base = 0x10000000;
constexpr unsigned long user_rw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

int write_file(const char *path, const char *data, size_t len)
{
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = vfs_write(f, data, len, &pos);
	(void)filp_close(f, current->files);
	return n == (ssize_t)len ? 0 : n < 0 ? (int)n : -EIO;
}

// What the process execs, and how its vectors are spoiled.
struct compat_run {
	const char *path;
	const char *const *argv;
	const char *const *envp;
	compat_uptr_t argv_at; // non-zero: the argument vector's address instead
	bool bad_string;       // the second argument points at nothing
};

// The strings at user_base, then the two vectors of 32-bit pointers.
compat_uptr_t put_vector(char **strings, compat_uptr_t **vec, const char *const *list, bool bad_string)
{
	compat_uptr_t start = (compat_uptr_t)(unsigned long)*vec;
	for (int i = 0; list[i]; i++) {
		size_t len = strlen(list[i]) + 1;
		memcpy(*strings, list[i], len);
		*(*vec)++ = bad_string && i == 1 ? 0x20000000u : (compat_uptr_t)(unsigned long)*strings;
		*strings += len;
	}
	*(*vec)++ = 0;
	return start;
}

// The 32-bit exec in the form the entry takes every exec in.
long exec_compat(const char *path, const void *argv, const void *envp, struct entry_regs *regs)
{
	return compat_exec(path, user_in<compat_uptr_t>((const compat_uptr_t *)argv),
			   user_in<compat_uptr_t>((const compat_uptr_t *)envp), regs);
}

int compat_exec_process(void *arg)
{
	auto *run = (struct compat_run *)arg;
	struct mm_struct *mm = mm_harness_adopt();
	if (!mm)
		return failed(-ENOMEM);
	if (!test_vma_add(mm, user_base, user_base + 2 * PAGE_SIZE, user_rw, nullptr))
		return failed(-ENOMEM);
	char *strings = (char *)user_base;
	auto *vec = (compat_uptr_t *)(user_base + PAGE_SIZE);
	compat_uptr_t argv = put_vector(&strings, &vec, run->argv, run->bad_string);
	compat_uptr_t envp = put_vector(&strings, &vec, run->envp, false);
	if (run->argv_at)
		argv = run->argv_at;
	long err = exec_from_kernel_by(run->path, (const void *)(unsigned long)argv, (const void *)(unsigned long)envp,
				       exec_compat);
	if (fatal_signal_pending(current))
		return SIGKILL;
	return failed((int)err);
}

void compat_exec_vectors(struct ktest *t)
{
	ktest_case_tree tree(t, "compat_exec");
	if (!tree.ok)
		return;
	// The 64-bit check program knows itself by this name.
	KEXPECT_EQ(t, sys_mkdir(as_user{"/exec"}, 0755), 0);
	KEXPECT_EQ(t, write_file("/exec/files", compat_exec_blob_files,
				 (size_t)(compat_exec_blob_files_end - compat_exec_blob_files)),
		   0);
	KEXPECT_EQ(t, write_file("/exec/check", exec_blob_check, (size_t)(exec_blob_check_end - exec_blob_check)), 0);
	static const char *const args32[] = {"ia32_files", "args", "one", "two words", nullptr};
	static const char *const args64[] = {"check", "args", "one", "two words", nullptr};
	static const char *const env[] = {"K=v", "EMPTY=", nullptr};
	struct {
		const char *what;
		struct compat_run run;
		int want;
	} cases[] = {
		{"an i386 program", {"/exec/files", args32, env, 0, false}, exited(42)},
		{"a 64-bit program", {"/exec/check", args64, env, 0, false}, exited(0)},
		{"a vector at no memory", {"/exec/files", args32, env, 0x20000000u, false}, failed(-EFAULT)},
		{"a string at no memory", {"/exec/files", args32, env, 0, true}, failed(-EFAULT)},
		{"a missing program", {"/exec/none", args32, env, 0, false}, failed(-ENOENT)},
	};
	for (auto &c : cases) {
		printk(KERN_INFO "compat_exec: %s\n", c.what);
		KTEST_RUN_PROCESS(t, compat_exec_process, &c.run, c.want);
	}
}

} // namespace

KTEST_SUITE(compat_exec, "compat_exec", KTEST_LATE, {"vectors", compat_exec_vectors});
