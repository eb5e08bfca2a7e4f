// The 32-bit table's list is checked here at build time; the quiet stub
// lives here because only this table has rows for it.
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <asm/ia32.h>

namespace {
constexpr unsigned int ia32_table_rows[] = {
#define IA32_SYSCALL(nr, kind, sym) nr,
#include "ia32_syscall_table.h"
#undef IA32_SYSCALL
};

constexpr bool every_slot_once_in_order()
{
	if (sizeof(ia32_table_rows) / sizeof(ia32_table_rows[0]) != IA32_NR_syscalls)
		return false;
	for (unsigned int i = 0; i < IA32_NR_syscalls; i++)
		if (ia32_table_rows[i] != i)
			return false;
	return true;
}
static_assert(every_slot_once_in_order(), "ia32_syscall_table.h: slots 0 to 332, each once, in order");
} // namespace

extern "C" long quiet_ni_syscall(void) { return -ENOSYS; }
