#pragma once
// Program formats: the record of an exec in progress, the format table, and
// what the rest of the kernel sets for them.
#include <quarn/capability.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <asm/compat.h>

struct mm_struct;
struct entry_regs;
struct file;
struct module;
struct task_struct;
struct vm_area_struct;

// Bytes of the executable's head every format looks at.
#define EXEC_HEADER_SIZE 128
// Strings per vector and bytes of one string with its NUL.
#define EXEC_MAX_STRINGS 0x7fffffff
#define EXEC_MAX_STRLEN 131072
// The argument area always allowed (32 pages); beyond it a quarter of the stack limit.
#define EXEC_ARG_AREA_MIN 131072
// Formats that call back into the search refuse deeper nesting.
#define EXEC_MAX_NESTING 4
// The first stack region of a new space.
#define EXEC_STACK_START 0x7fffffffe000ul
#define EXEC_STACK_END 0x7ffffffff000ul
// Pages kept below the arguments once the stack has moved.
#define EXEC_STACK_GAP (20ul * 4096)

// exec_flags bits
#define EXEC_FLAG_NODUMP 1 // the new image may not dump core
#define EXEC_FLAG_EXECFD 2 // the interpreter gets the program as exec_fd

// setup_arg_pages' executable-stack choice
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

struct exec_request {
	char header[EXEC_HEADER_SIZE];
	struct vm_area_struct *stack_vma;
	struct mm_struct *mm; // none once flush_old_exec installed it
	u64 stack_pos;
	u32 nesting_depth;
	struct file *file; // writers refused while held
	u32 exec_uid, exec_gid;
	// The new permitted set, and whether the new effective set is it
	// (else empty).
	kernel_cap_t cap_permitted;
	bool cap_effective;
	void *security;
	int argc, envc;
	const char *filename;
	const char *executed_name;
	u32 exec_flags;
	u32 exec_fd;
	u64 loader_pos;
	u64 exec_pos;
};

struct binary_format {
	struct list_head list;
	struct module *owner;
	int (*load_binary)(struct exec_request *req, struct entry_regs *regs);
	int (*load_shlib)(struct file *file);
	int (*core_dump)(long signr, struct entry_regs *regs, struct file *file, unsigned long limit);
	unsigned long min_coredump;
	int hasvdso;
};

EXTERN_C_BEGIN
// Whether a program whose ids changed may dump core (0 no, 1 yes, 2 root only).
extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);

[[nodiscard]] int register_binfmt(struct binary_format *fmt);
void unregister_binfmt(struct binary_format *fmt);
[[nodiscard]] int exec_file(const char *filename, user_in<const char *> argv, user_in<const char *> envp,
			    struct entry_regs *regs);
struct file *open_exec(const char *name);
// Gives back the write access open_exec denied.
void allow_write_access(struct file *file);
[[nodiscard]] int kernel_read(struct file *file, unsigned long offset, char *addr, unsigned long count);
[[nodiscard]] int prepare_binprm(struct exec_request *req);
[[nodiscard]] int copy_strings_kernel(int argc, const char *const *argv, struct exec_request *req);
[[nodiscard]] int remove_arg_zero(struct exec_request *req);
[[nodiscard]] int search_binary_handler(struct exec_request *req, struct entry_regs *regs);
[[nodiscard]] int flush_old_exec(struct exec_request *req);
[[nodiscard]] int setup_arg_pages(struct exec_request *req, unsigned long stack_top, int executable_stack);
// Maps the vDSO into the new program's space (none when switched off);
// 0 or a negated error.
[[nodiscard]] int arch_setup_additional_pages(struct exec_request *req, int executable_stack);
// 0 once "vdso=0" switched the 64-bit vDSO off.
extern int vdso_enabled;
// The same for 32-bit programs: the page with the way into the kernel
// that this processor serves best, and the signal return code.
[[nodiscard]] int setup_vdso32_pages(struct exec_request *req, int executable_stack);
// 0 none, 1 at a free address, 2 at 0xffffe000 ("vdso32=").
extern int vdso32_enabled;
// Where a 32-bit program with a vDSO enters the kernel (AT_SYSINFO).
unsigned long vdso32_entry(struct mm_struct *mm);
void compute_creds(struct exec_request *req);
int set_binfmt(struct binary_format *fmt);
void task_comm_set(struct task_struct *tsk, const char *name);
char *task_comm_copy(char *buf, struct task_struct *tsk);
int mm_get_dumpable(struct mm_struct *mm);
void mm_set_dumpable(struct mm_struct *mm, int mode);
// The printable-header test of the format search (tab, newline, 0x20..0x7e).
bool exec_header_printable(const char *header);

// 32-bit exec.
// An argument or environment vector of native pointers, or of 32-bit
// ones as a 32-bit program passes them: the 32-bit one when it is set.
struct exec_vector {
	user_in<const char *> native;
	user_in<compat_uptr_t> compat;
};
// The program execution with either kind of vector.
[[nodiscard]] int exec_file_vectors(const char *filename, struct exec_vector argv, struct exec_vector envp,
				    struct entry_regs *regs);
// A 32-bit program's execve: filename already copied in, argv and envp
// arrays of 32-bit user pointers.
[[nodiscard]] long compat_exec(const char *filename, user_in<compat_uptr_t> argv, user_in<compat_uptr_t> envp,
			       struct entry_regs *regs);

// The misc format's rules.
#define MISC_ENABLED_BIT 0
#define MISC_MAGIC_BIT 1
#define MISC_FLAG_CREDENTIALS (1ul << 29) // C
#define MISC_FLAG_OPEN_BINARY (1ul << 30) // O
#define MISC_FLAG_PRESERVE_ARGV0 (1ul << 31) // P
#define MISC_RULE_MIN 11
#define MISC_RULE_MAX 256

struct dentry;

struct misc_entry {
	struct list_head list;
	unsigned long flags;
	int offset;
	int size;
	char *magic;
	char *mask; // none, or size bytes
	char *interpreter;
	char *name;
	struct dentry *dentry;
};

// The rule text: count bytes at text, followed by 8 bytes of room and a
// NUL; the fields are cut and unquoted in place. 0 or -EINVAL.
[[nodiscard]] int misc_parse_rule(struct misc_entry *e, char *text, size_t count);
// A command written to a rule or status file: 0 empty, 1 "0", 2 "1",
// 3 "-1", -EINVAL for anything else, -EFAULT.
[[nodiscard]] int misc_parse_command(const char *buffer, size_t count);

// The "#!" line: interpreter and optional argument cut in place in the
// header copy; -ENOEXEC when it names none.
[[nodiscard]] int script_parse_line(char *header, char **interp, char **arg);

EXTERN_C_END
