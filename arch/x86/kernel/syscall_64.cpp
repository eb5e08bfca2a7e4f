// The 64-bit system-call table's list is checked here at build time, and
// the entry's tracing hooks live here: they change nothing until there is
// a tracer.
#include <quarn/compiler.h>
#include <quarn/syscalls.h>
#include <asm/ptrace.h>

namespace {
struct table_row {
	unsigned int nr;
	const char *name;
};
constexpr table_row table_rows[] = {
#define SYSCALL(nr, sym) {nr, #sym},
#include "syscall_table_64.h"
#undef SYSCALL
};

constexpr bool rows_in_order()
{
	for (unsigned long i = 0; i < sizeof(table_rows) / sizeof(table_rows[0]); i++) {
		if (table_rows[i].nr >= 295)
			return false;
		if (i && table_rows[i].nr <= table_rows[i - 1].nr)
			return false;
	}
	return true;
}
static_assert(rows_in_order(), "syscall_table_64.h: slots ascending, each once, below 295");
} // namespace

// The number to run: the tracer's, once there is one; above 294 none runs.
extern "C" long syscall_trace_enter(struct entry_regs *regs) { return (long)regs->orig_ax; }

extern "C" void syscall_trace_leave(struct entry_regs *regs) {}
