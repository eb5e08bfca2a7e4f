// The swap token: the address space busy swapping pages in keeps its own
// pages from reclaim while its fault runs. Contention skips the
// bookkeeping rather than wait for it.
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/swap.h>

namespace {

constinit DEFINE_SPINLOCK(swap_token_lock);
unsigned int global_faults;

} // namespace

EXTERN_C_BEGIN

struct mm_struct *swap_token_mm;

void swap_token_grab_mm(struct mm_struct *mm)
{
	unsigned int faults = ++global_faults;
	unsigned int interval = faults - mm->faultstamp;
	if (!spin_trylock(&swap_token_lock))
		return;
	if (!swap_token_mm) {
		mm->token_priority += 2;
		swap_token_mm = mm;
	} else if (swap_token_mm != mm) {
		if (interval < mm->last_interval)
			mm->token_priority++;
		else if (mm->token_priority > 0)
			mm->token_priority--;
		if (mm->token_priority > swap_token_mm->token_priority) {
			mm->token_priority += 2;
			swap_token_mm = mm;
		}
	} else {
		mm->token_priority += 2;
	}
	mm->faultstamp = faults;
	mm->last_interval = interval;
	spin_unlock(&swap_token_lock);
}

void swap_token_grab(void) { swap_token_grab_mm(current->mm); }

void drop_swap_token(struct mm_struct *mm)
{
	spin_guard g(swap_token_lock);
	if (swap_token_mm == mm)
		swap_token_mm = nullptr;
}

bool swap_token_held(struct mm_struct *mm) { return mm && READ_ONCE(swap_token_mm) == mm; }

EXTERN_C_END
