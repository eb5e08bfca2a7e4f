#pragma once
// Assertions and warnings. A BUG is a ud2 listed in the bug table: the
// invalid-opcode trap turns it into "kernel BUG at" and an oops. A WARN
// calls the report directly and returns.
#include <quarn/compiler.h>

struct bug_entry {
	unsigned long trap_address;
	unsigned long file;
	unsigned short line;
	unsigned short flags;
	unsigned int pad;
};
static_assert(sizeof(struct bug_entry) == 24, "bug table entries are 24 bytes");
#define BUGFLAG_WARNING 0x1

// What report_bug found at a trapping address.
enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0, // not a listed site: an ordinary invalid opcode
	BUG_TRAP_TYPE_WARN = 1, // a warning site: continue after the ud2
	BUG_TRAP_TYPE_BUG = 2,	// an assertion: the caller reports an oops
};

// A loaded module's bug table, kept in the module record and linked into
// the module bug list while the module is loaded.
struct module_bug_table {
	struct list_head list;
	const struct bug_entry *table; // nullptr when the module has none
	unsigned int count;
};

struct entry_regs;
struct module;

EXTERN_C_BEGIN
void warn_on_slowpath(const char *file, int line);
void warn_slowpath(const char *file, int line, const char *fmt, ...) __printf(3, 4);
int report_bug(unsigned long trap_address, struct entry_regs *regs);
const struct bug_entry *bug_table_find(unsigned long address);
// elf_header and section_headers are the module's ELF64 image as the loader
// holds it, with each section's load address in its header.
[[nodiscard]] int bug_table_module_add(const void *elf_header, const void *section_headers,
			 struct module_bug_table *mod);
void bug_table_module_remove(struct module_bug_table *mod);
extern const struct bug_entry __start___bug_table[], __stop___bug_table[];
EXTERN_C_END

#ifdef QUARN_HOST
EXTERN_C void host_bug(const char *file, int line) __noreturn;
#define BUG() host_bug(__FILE__, __LINE__)
#else
#define BUG()                                                              \
	do {                                                               \
		__asm__ __volatile__("1:\tud2\n"                           \
				     ".pushsection __bug_table,\"a\"\n"    \
				     ".balign 8\n"                         \
				     ".quad 1b, %c0\n"                     \
				     ".word %c1, 0\n"                      \
				     ".long 0\n"                           \
				     ".popsection"                         \
				     : : "i"(__FILE__), "i"(__LINE__));    \
		__builtin_unreachable();                                   \
	} while (0)
#endif

#define BUG_ON(cond)                \
	do {                        \
		if (unlikely(cond)) \
			BUG();      \
	} while (0)

#define WARN_ON(cond)                                          \
	({                                                     \
		bool __ret_warn = !!(cond);                    \
		if (unlikely(__ret_warn))                      \
			warn_on_slowpath(__FILE__, __LINE__);  \
		unlikely(__ret_warn);                          \
	})

#define WARN(cond, ...)                                                 \
	({                                                              \
		bool __ret_warn = !!(cond);                             \
		if (unlikely(__ret_warn))                               \
			warn_slowpath(__FILE__, __LINE__, __VA_ARGS__); \
		unlikely(__ret_warn);                                   \
	})

// True for the first caller only, however many processors get here at
// once: a test and a later store would let two through. The plain read
// first keeps the hot path free of locked writes once said.
static inline bool once_due(bool *said)
{
	return !__atomic_load_n(said, __ATOMIC_RELAXED) && !__atomic_exchange_n(said, true, __ATOMIC_RELAXED);
}

#define WARN_ON_ONCE(cond)                                    \
	({                                                    \
		static bool __warned;                         \
		bool __ret_once = !!(cond);                   \
		if (unlikely(__ret_once) && once_due(&__warned)) \
			WARN_ON(1);                           \
		unlikely(__ret_once);                         \
	})
