// The page-fault exception: lazily synchronised kernel mappings, stale TLB
// entries, user faults resolved by demand paging or punished with a
// signal, kernel accesses covered by the exception table, and the oops.
#include <quarn/kprobes.h>
#include <quarn/mm.h>
#include <quarn/prefetch.h>
#include <quarn/memory.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <quarn/extable.h>
#include <quarn/hardirq.h>
#include <quarn/kallsyms.h>
#include <quarn/export.h>
#include <quarn/uaccess.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <asm/fault.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/pda.h>
#include <asm/thread_info.h>

// The highest user address and the stack-pointer slack: an access this far
// below the stack pointer (a 64 KiB enter plus 32 pushed words) may grow
// the stack.
static constexpr unsigned long user_address_top = 0x7fffffffefff;
static constexpr unsigned long stack_slack = 65536 + 32 * 8;
static_assert(stack_slack == 65792);

int exception_trace = 1;

extern "C" char _text[], _etext[];

static void record_fault(struct task_struct *tsk, unsigned long addr, long error_code)
{
	tsk->thread.fault_address = addr;
	tsk->thread.trap_number = 14;
	tsk->thread.error_code = (unsigned long)error_code;
}

extern "C" void send_fault_signal(int sig, int code, unsigned long addr, struct task_struct *tsk)
{
	struct siginfo info = {};
	info.si_signo = sig;
	info.si_errno = 0;
	info.si_code = code;
	info.si_addr = (void *)addr;
	// Forcing only fails for a signal number out of range.
	(void)force_sig_info(sig, &info, tsk);
}

// Prefixes the prefetch scan skips: segment overrides, operand and address
// size, lock and rep.
static bool prefix_byte(u8 b, bool rex_ok)
{
	if ((b & 0xe7) == 0x26 || (b >= 0x64 && b <= 0x67) || b == 0xf0 || b == 0xf2 || b == 0xf3)
		return true;
	return rex_ok && (b & 0xf0) == 0x40;
}

static int read_code_byte(unsigned long addr, bool user, u8 *out)
{
	return user ? probe_read_byte(addr, out) : read_kernel_byte(addr, out);
}

extern "C" bool fault_was_prefetch(struct entry_regs *regs, unsigned long addr, long error_code)
{
	if (error_code & PF_INSTR)
		return false;
	bool user = user_mode(regs);
	// The code segments are flat: their base is 0.
	unsigned long ip = regs->ip;
	if (user && ip > user_address_top)
		return false;
	bool rex_ok = !user || regs->cs == 0x33;
	for (int i = 0; i < 15; i++) {
		u8 b;
		if (read_code_byte(ip + i, user, &b))
			return false;
		if (prefix_byte(b, rex_ok))
			continue;
		if (b >> 4)
			return false;
		u8 next;
		if (b != 0x0f || read_code_byte(ip + i + 1, user, &next))
			return false;
		return next == 0x0d || next == 0x18;
	}
	return false;
}

// Reads a table entry without faulting: 0 or -EFAULT.
static int probe_entry(const u64 *p, u64 *out)
{
	u8 *dst = (u8 *)out;
	for (int i = 0; i < 8; i++)
		if (read_kernel_byte((unsigned long)p + i, &dst[i]))
			return -EFAULT;
	return 0;
}

extern "C" void print_page_walk(unsigned long addr)
{
	const u64 *table = (const u64 *)__va(read_cr3() & PTE_PFN_MASK);
	static const char *const names[] = {"PGD", "PUD", "PMD", "PTE"};
	static const unsigned int shifts[] = {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT, PAGE_SHIFT};
	for (int level = 0; level < 4; level++) {
		u64 v;
		if (probe_entry(table + ((addr >> shifts[level]) & 511), &v)) {
			printk("BAD\n");
			return;
		}
		printk("%s %lx ", names[level], (unsigned long)v);
		if (!(v & _PAGE_PRESENT) || (v & _PAGE_PSE) || level == 3)
			break;
		table = (const u64 *)__va(v & PTE_PFN_MASK);
	}
	printk("\n");
}

extern "C" void print_fault_vma(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = current->mm;
	if (preempt_count() || !mm)
		return;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, ip);
	if (vma && vma->vm_file) {
		char *buf = (char *)__get_free_page(GFP_KERNEL);
		if (buf) {
			const char *name = d_path(&vma->vm_file->f_path, buf, PAGE_SIZE);
			if (IS_ERR(name))
				name = "?";
			else if (const char *slash = strrchr(name, '/'))
				name = slash + 1;
			printk("%s%s[%lx+%lx]", prefix, name, vma->vm_start, vma->vm_end - vma->vm_start);
			free_page((unsigned long)buf);
		}
	}
	up_read(&mm->mmap_sem);
}

extern "C" bool stale_tlb_entry_check(long error_code, u64 entry)
{
	if ((error_code & PF_WRITE) && !(entry & _PAGE_RW))
		return false;
	if ((error_code & PF_INSTR) && (entry & _PAGE_NX))
		return false;
	return true;
}

// A kernel-mode fault on a mapping that the reference directory has but
// the TLB did not yet see.
static bool spurious_fault(unsigned long addr, long error_code)
{
	if (error_code & (PF_USER | PF_RSVD))
		return false;
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_present(*pgd))
		return false;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return false;
	if (pud_large(*pud))
		return stale_tlb_entry_check(error_code, pud_val(*pud));
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		return false;
	if (pmd_large(*pmd))
		return stale_tlb_entry_check(error_code, pmd_val(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (!(pte_val(*pte) & _PAGE_PRESENT))
		return false;
	return stale_tlb_entry_check(error_code, pte_val(*pte));
}

// The vmalloc area's top-level entries are copied into a directory when
// first used: 0 when the fault is resolved.
static int vmalloc_fault(unsigned long addr)
{
	pgd_t *ref = pgd_offset_k(addr);
	if (pgd_none(*ref))
		return -1;
	pgd_t *pgd = (pgd_t *)__va(read_cr3() & PTE_PFN_MASK) + pgd_index(addr);
	if (pgd_none(*pgd))
		set_pgd(pgd, *ref);
	else
		BUG_ON(pgd_val(*pgd) != pgd_val(*ref));
	pud_t *pud_ref = pud_offset(ref, addr);
	if (pud_none(*pud_ref))
		return -1;
	pud_t *pud = pud_offset(pgd, addr);
	BUG_ON(pud_val(*pud) != pud_val(*pud_ref));
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return -1;
	if (pmd_large(*pmd))
		return 0;
	pte_t *pte = pte_offset_kernel(pmd, addr);
	return pte_present(*pte) ? 0 : -1;
}

extern "C" int exception_fixup(struct entry_regs *regs) { return apply_exception_fixup(regs); }

// A kernel access nothing covers.
[[noreturn]] static void kernel_oops(struct entry_regs *regs, unsigned long addr, long error_code)
{
	unsigned long flags = oops_begin();
	printk(KERN_ALERT "BUG: unable to handle kernel ");
	printk(addr < PAGE_SIZE ? "NULL pointer dereference" : "paging request");
	printk(" at %016lx\n", addr);
	printk(KERN_ALERT "IP: [<%016lx>] %pS\n", regs->ip, (void *)regs->ip);
	print_page_walk(addr);
	record_fault(current, addr, error_code);
	struct entry_regs *frame = regs;
	if (oops_report("Oops", regs, error_code))
		frame = nullptr;
	printk(KERN_EMERG "CR2: %016lx\n", addr);
	oops_end(flags, frame, SIGKILL);
	// A consumed report still may not return into the faulting access.
	panic("Fatal exception");
}

static bool in_code(unsigned long a)
{
	return (a >= (unsigned long)_text && a < (unsigned long)_etext) || (a >= MODULES_VADDR && a < MODULES_END);
}

static void no_context(struct entry_regs *regs, unsigned long addr, long error_code)
{
	if (exception_fixup(regs))
		return;
	if (fault_was_prefetch(regs, addr, error_code))
		return;
	// A processor erratum truncates the instruction pointer after a
	// return to a 64-bit address.
	if (addr == regs->ip && !(addr >> 32) && in_code(addr | 0xffffffff00000000ul)) {
		static bool warned;
		if (once_due(&warned)) {
			printk(KERN_ERR "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
			       KERN_ERR "******* Working around it, but it may cause SEGVs or burn power.\n"
			       KERN_ERR "******* Please consider a BIOS update.\n"
			       KERN_ERR "******* Disabling USB legacy in the BIOS may also help.\n");
		}
		regs->ip = addr | 0xffffffff00000000ul;
		return;
	}
	kernel_oops(regs, addr, error_code);
}

static void bad_area_nosemaphore(struct entry_regs *regs, unsigned long addr, long error_code, int code)
{
	struct task_struct *tsk = current;
	if (!(error_code & PF_USER)) {
		no_context(regs, addr, error_code);
		return;
	}
	local_irq_enable();
	if (fault_was_prefetch(regs, addr, error_code))
		return;
	// A processor erratum reports 32-bit code faulting above 4 GiB.
	if ((regs->cs == 0x23 || (regs->cs & (1 << 2))) && (addr >> 32))
		return;
	if (exception_trace && unhandled_signal(tsk, SIGSEGV) && printk_ratelimit()) {
		printk("%s%s[%d]: segfault at %lx ip %p sp %p error %lx", tsk->pid > 1 ? KERN_INFO : KERN_EMERG,
		       tsk->comm, tsk->pid, addr, (void *)regs->ip, (void *)regs->sp, (unsigned long)error_code);
		print_fault_vma(" in ", regs->ip);
		printk("\n");
	}
	record_fault(tsk, addr, error_code | (addr > user_address_top ? PF_PROT : 0));
	send_fault_signal(SIGSEGV, code, addr, tsk);
}

static void out_of_memory_kill(struct entry_regs *regs, unsigned long addr, long error_code)
{
	printk("VM: killing process %s\n", current->comm);
	if (error_code & PF_USER)
		do_group_exit(SIGKILL);
	no_context(regs, addr, error_code);
}

extern "C" __kprobes void page_fault_at(struct entry_regs *regs, long error_code, unsigned long addr)
{
	struct task_struct *tsk = current;
	// Taking mmap_sem writes its count: fetch the line while the fault is sorted.
	if (tsk->mm)
		prefetchw(&tsk->mm->mmap_sem);
	// A probe's handler or its stepped copy faulted.
	if (!user_mode(regs) && kprobe_running() && probe_fault_handler(regs, 14))
		return;
	if (addr > user_address_top) {
		if (!(error_code & (PF_PROT | PF_USER | PF_RSVD)) && addr >= VMALLOC_START && addr <= VMALLOC_END &&
		    vmalloc_fault(addr) == 0)
			return;
		if (spurious_fault(addr, error_code))
			return;
		bad_area_nosemaphore(regs, addr, error_code, SEGV_MAPERR);
		return;
	}
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
	if (error_code & PF_RSVD)
		report_corrupt_table(addr, regs, error_code);
	// A fault of user-mode code is a user fault even where no address
	// space can resolve it.
	if (user_mode(regs))
		error_code |= PF_USER;
	struct mm_struct *mm = tsk->mm;
	if (preempt_count() || !mm) {
		bad_area_nosemaphore(regs, addr, error_code, SEGV_MAPERR);
		return;
	}
	// A kernel fault while this task holds mmap_sem for writing must be a
	// fixed-up access; anything else would deadlock here.
	if (!down_read_trylock(&mm->mmap_sem)) {
		if (!(error_code & PF_USER) && !find_exception_fixup(regs->ip)) {
			bad_area_nosemaphore(regs, addr, error_code, SEGV_MAPERR);
			return;
		}
		down_read(&mm->mmap_sem);
	}
	for (;;) {
		int code = SEGV_MAPERR;
		bool write = false;
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (!vma)
			goto bad_area;
		if (vma->vm_start > addr) {
			if (!(vma->vm_flags & VM_GROWSDOWN))
				goto bad_area;
			if ((error_code & PF_USER) && addr + stack_slack < regs->sp)
				goto bad_area;
			if (stack_expand(vma, addr) < 0)
				goto bad_area;
		}
		code = SEGV_ACCERR;
		if (error_code & PF_WRITE) {
			if (!(vma->vm_flags & VM_WRITE))
				goto bad_area;
			write = true;
		} else if (error_code & PF_PROT) {
			goto bad_area;
		} else if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
			goto bad_area;
		}
		{
			int fault = mm_handle_fault(mm, vma, addr, write);
			if (fault & VM_FAULT_OOM) {
				up_read(&mm->mmap_sem);
				// The first process is never killed: it waits for memory.
				if (tsk->pid == 1) {
					yield();
					down_read(&mm->mmap_sem);
					continue;
				}
				out_of_memory_kill(regs, addr, error_code);
				return;
			}
			if (fault & VM_FAULT_SIGBUS) {
				up_read(&mm->mmap_sem);
				if (!(error_code & PF_USER)) {
					no_context(regs, addr, error_code);
					return;
				}
				record_fault(tsk, addr, error_code);
				send_fault_signal(SIGBUS, BUS_ADRERR, addr, tsk);
				return;
			}
			BUG_ON(fault & VM_FAULT_ERROR);
			if (fault & VM_FAULT_MAJOR)
				tsk->maj_flt++;
			else
				tsk->min_flt++;
		}
		up_read(&mm->mmap_sem);
		return;
	bad_area:
		up_read(&mm->mmap_sem);
		bad_area_nosemaphore(regs, addr, error_code, code);
		return;
	}
}

extern "C" void page_fault_handler(struct entry_regs *regs, long error_code)
{
	page_fault_at(regs, error_code, read_cr2());
}

extern "C" void report_corrupt_table(unsigned long addr, struct entry_regs *regs, long error_code)
{
	unsigned long flags = oops_begin();
	printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", current->comm, addr);
	print_page_walk(addr);
	record_fault(current, addr, error_code);
	struct entry_regs *frame = regs;
	if (oops_report("Bad pagetable", regs, error_code))
		frame = nullptr;
	oops_end(flags, frame, SIGKILL);
	panic("Fatal exception");
}

// The raised preemption count sends a fault during the copy straight to
// the copier's fix-up, even at a user address, instead of a sleep for
// mmap_sem; the copier checks no address limit.
extern "C" long probe_kernel_write(void *dst, const void *src, size_t size)
{
	preempt_count() += 1;
	barrier();
	unsigned long left = copy_user_generic(dst, src, size);
	barrier();
	preempt_count() -= 1;
	return left ? -EFAULT : 0;
}
EXPORT_SYMBOL(probe_kernel_write);
