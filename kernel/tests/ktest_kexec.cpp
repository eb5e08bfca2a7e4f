// What the dump kernel's readers find: the description lines this kernel
// wrote at start-up, and a processor's status note as the crash path
// saves it.
#include <quarn/kexec.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mmzone.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/utsname.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>

extern "C" char _stext[];

static bool vmcoreinfo_has(const char *line)
{
	size_t n = strlen(line);
	for (size_t i = 0; i + n <= vmcoreinfo_size; i++)
		if (!memcmp(vmcoreinfo_data + i, line, n))
			return true;
	return false;
}

static void vmcoreinfo_describes_this_kernel(struct ktest *t)
{
	char line[80];
	snprintf(line, sizeof(line), "OSRELEASE=%s\n", init_uts_ns.name.release);
	KEXPECT(t, vmcoreinfo_has(line));
	KEXPECT(t, vmcoreinfo_has("PAGESIZE=4096\n"));
	snprintf(line, sizeof(line), "SYMBOL(_stext)=%lx\n", (unsigned long)_stext);
	KEXPECT(t, vmcoreinfo_has(line));
	KEXPECT(t, vmcoreinfo_has("NUMBER(PG_lru)=5\n"));
	KEXPECT(t, vmcoreinfo_has("LENGTH(free_area.free_list)=5\n"));
	// Both names of the top page table, the architecture's written last, so
	// nothing before it was cut.
	static const char *const names[] = {"swapper_pg_dir", "init_level4_pgt"};
	for (const char *name : names) {
		snprintf(line, sizeof(line), "SYMBOL(%s)=%lx\n", name, (unsigned long)init_level4_pgt);
		KEXPECT(t, vmcoreinfo_has(line));
	}
	snprintf(line, sizeof(line), "SIZE(nodemask_t)=%lu\n", (unsigned long)sizeof(nodemask_t));
	KEXPECT(t, vmcoreinfo_has(line));
	snprintf(line, sizeof(line), "OFFSET(zone.spanned_pages)=%lu\n", (unsigned long)__builtin_offsetof(struct zone, spanned));
	KEXPECT(t, vmcoreinfo_has(line));
	// The note wraps exactly the text.
	KEXPECT_EQ(t, vmcoreinfo_note[0], 11u);
	KEXPECT_EQ(t, vmcoreinfo_note[1], (u32)vmcoreinfo_size);
	KEXPECT(t, !memcmp(&vmcoreinfo_note[3], "VMCOREINFO", 11));
	KEXPECT(t, !memcmp(&vmcoreinfo_note[6], vmcoreinfo_data, vmcoreinfo_size));
}

static void crash_save_cpu_fills_the_note(struct ktest *t)
{
	KEXPECT(t, crash_notes != nullptr);
	if (!crash_notes)
		return;
	struct entry_regs regs = {};
	regs.ip = 0x1234;
	crash_save_cpu(&regs, 1);
	const u32 *n = crash_notes[1];
	KEXPECT_EQ(t, n[0], 5u);
	KEXPECT_EQ(t, n[1], 336u);
	KEXPECT_EQ(t, n[2], 1u);
	KEXPECT(t, !memcmp(&n[3], "CORE", 5));
	s32 pid;
	memcpy(&pid, (const char *)n + 20 + 32, sizeof(pid));
	KEXPECT_EQ(t, pid, current->pid);
	// Outside the processors' range nothing is written.
	crash_save_cpu(&regs, NR_CPUS);
	crash_save_cpu(&regs, -1);
}

KTEST_SUITE(kexec, "kexec", KTEST_LATE, {"vmcoreinfo_describes_this_kernel", vmcoreinfo_describes_this_kernel},
	    {"crash_save_cpu_fills_the_note", crash_save_cpu_fills_the_note});
