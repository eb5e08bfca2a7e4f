#pragma once
// Core dumps: the driver that stops a dying process's threads, names and
// opens the file and lets the program's format write the image.
#include <quarn/compiler.h>
#include <quarn/completion.h>
#include <quarn/types.h>
#include <quarn/atomic.h>

struct task_struct;
struct entry_regs;
struct mm_struct;
struct vm_area_struct;
struct file;

#define CORENAME_MAX_SIZE 128
#define CORE_TEMP_SUFFIX ".TEMP_IN_PROGRESS"

// A thread parked while the dump runs; the dumper's own record is first.
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

// In the address space while a dump of it runs.
struct core_state {
	atomic_t nr_threads; // signalled threads not yet parked
	struct core_thread dumper;
	struct completion startup; // the last of them has parked
};

// What the % codes of a core pattern expand to.
struct core_name_info {
	int pid, uid, gid;
	long signr;
	unsigned long seconds;
	const char *hostname;
	const char *comm;
	unsigned long limit;
	bool other_threads; // other threads were stopped
};

EXTERN_C_BEGIN
extern char core_pattern[CORENAME_MAX_SIZE];
extern int core_uses_pid;
extern int core_dump_gzip;
extern int core_dump_shm;

// The core name from pattern into out (CORENAME_MAX_SIZE + 1 bytes); the
// result tells whether it names a pipe.
bool core_name_format(char *out, const char *pattern, const struct core_name_info *info, int uses_pid, int gzip);
// A pipe pattern's argument vector (argv_free frees it): split at white
// space first, then each word expanded; null when memory is short.
char **core_pipe_argv(const char *pattern, const struct core_name_info *info, int gzip, int *argcp);
void dump_core_file(long signr, int exit_code, struct entry_regs *regs);
int coredump_zap_process(struct task_struct *start);
// An exiting thread of a space being dumped parks here until the dump ends.
void coredump_park(struct mm_struct *mm);
// The 64-bit ELF format's writer: 1 when a dump was started.
int elf_write_core(long signr, struct entry_regs *regs, struct file *file, unsigned long limit);
// The 32-bit ELF format's writer: the same, with i386 records.
int compat_elf_write_core(long signr, struct entry_regs *regs, struct file *file, unsigned long limit);
// How many bytes of a mapping a core holds, from its start.
unsigned long core_vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags);
EXTERN_C_END
