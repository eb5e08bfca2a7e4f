// Address spaces in the running kernel, on test spaces adopted by kernel
// threads.
#include "mm_harness.h"
#include <quarn/ktest.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <asm/page.h>
#include <asm/pda.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>

static unsigned long read_page_directory(void)
{
	unsigned long cr3;
	__asm__ __volatile__("mov %%cr3, %0" : "=r"(cr3));
	return cr3;
}

static unsigned long directories_listed(void)
{
	unsigned long n = 0;
	irqsave_guard g(pgd_lock);
	for (struct list_head *p = pgd_list.next; p != &pgd_list; p = p->next)
		n++;
	return n;
}

static void adopted_space_is_loaded(struct ktest *t, struct mm_struct *mm, void *arg)
{
	KEXPECT(t, current->mm == mm && current->active_mm == mm);
	KEXPECT(t, read_pda(active_mm) == mm);
	KEXPECT(t, read_page_directory() == __pa(mm->pgd));
	KEXPECT(t, cpu_isset(smp_processor_id(), mm->cpu_vm_mask));
	KEXPECT(t, current_thread_info()->addr_limit == USER_ADDR_LIMIT);
	KEXPECT(t, current->pid != 1);
	// The user half starts empty, the kernel half is the kernel's.
	bool user_empty = true, kernel_same = true;
	for (unsigned int i = 0; i < KERNEL_PGD_INDEX; i++)
		user_empty &= pgd_none(mm->pgd[i]);
	for (unsigned int i = KERNEL_PGD_INDEX; i < 512; i++)
		kernel_same &= pgd_val(mm->pgd[i]) == pgd_val(init_level4_pgt[i]);
	KEXPECT(t, user_empty && kernel_same);
	*(unsigned long *)arg = directories_listed();
}

static void thread_adopts_and_drops_a_space(struct ktest *t)
{
	unsigned long before = directories_listed(), during = 0;
	mm_harness_run(t, adopted_space_is_loaded, &during);
	KEXPECT_EQ(t, during, before + 1);
	KEXPECT_EQ(t, directories_listed(), before);
	KEXPECT(t, read_page_directory() == __pa(init_level4_pgt));
}

KTEST_SUITE(mm, "mm", KTEST_LATE, {"thread_adopts_and_drops_a_space", thread_adopts_and_drops_a_space});
