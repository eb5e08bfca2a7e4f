// select and poll: ask every file for its readiness, registering on the
// wait queues it names, sleep until a wake-up, a signal or the time-out,
// and ask again. The task is marked asleep before the files are asked, so a
// wake-up between asking and sleeping is never lost.
#include <quarn/poll.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/jiffies.h>
#include <quarn/personality.h>
#include <quarn/rcupdate.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <quarn/user_ptr.h>
#include <asm/page.h>
#include <asm/thread_info.h>

#include "select_internal.h"

// A page of registrations beyond the inline ones; pages chain newest first.
struct poll_table_page {
	// Only the newest page has room; older ones are full up to their own entry mark, which is
	// where poll_freewait stops.
	struct poll_table_page *next;
	struct poll_table_entry *entry; // the next free one
	struct poll_table_entry entries[];
};

namespace {

bool poll_table_page_full(const struct poll_table_page *p)
{
	// Tests the end of the next free entry, not its start: an entry that would cross the page
	// boundary does not fit.
	return (unsigned long)(p->entry + 1) > (unsigned long)p + PAGE_SIZE;
}

struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	// The inline entries go first, so a call on few files allocates nothing. Entries must never
	// move once handed out, because wait queues link to them; that is why pages are chained and
	// not regrown.
	if (p->inline_index < POLL_INLINE_ENTRIES)
		return p->inline_entries + p->inline_index++;
	struct poll_table_page *table = p->table;
	if (!table || poll_table_page_full(table)) {
		auto *fresh = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!fresh) {
			// Reported only if nothing becomes ready; the caller must
			// not sleep on a queue it is not on.
			p->error = -ENOMEM;
			__set_current_state(TASK_RUNNING);
			return nullptr;
		}
		fresh->entry = fresh->entries;
		fresh->next = table;
		p->table = fresh;
		table = fresh;
	}
	return table->entry++;
}

// Reached through the poll_table that a file's poll method is given. That table is embedded in
// poll_wqueues, which is how the entry store is found again.
void poll_table_add(struct file *filp, struct wait_queue_head *wait_address, poll_table *pt)
{
	struct poll_wqueues *p = container_of(pt, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(p);
	if (!entry)
		return;
	// The reference keeps the file, and a wait queue living in it, in place while we sleep, even
	// if another thread closes the descriptor. free_poll_entry drops it.
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	init_waitqueue_entry(&entry->wait, current);
	add_wait_queue(wait_address, &entry->wait);
}

void free_poll_entry(struct poll_table_entry *entry)
{
	// Off the queue first: the fput may free the file together with the queue head.
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

unsigned int file_poll(struct file *file, poll_table *pt)
{
	// A file without a poll method answers a fixed mask and registers nowhere. A null pt asks for
	// readiness without registering.
	if (!file->f_op || !file->f_op->poll)
		return DEFAULT_POLLMASK;
	return file->f_op->poll(file, pt);
}

// Sleeps for the time-out (negative: without limit) and leaves in it the
// jiffies not slept.
void poll_sleep(s64 *timeout)
{
	if (*timeout < 0) {
		schedule_timeout(MAX_SCHEDULE_TIMEOUT);
		return;
	}
	// A wait of POLL_MAX_SLEEP or more is cut: one slice is slept and the remainder added back.
	// The caller's loop then asks the files again and sleeps on, so a long time-out takes several
	// rounds.
	s64 rest = 0, slice = *timeout;
	if (slice >= POLL_MAX_SLEEP) {
		rest = slice - POLL_MAX_SLEEP;
		slice = POLL_MAX_SLEEP;
	}
	*timeout = schedule_timeout(slice) + rest;
}

unsigned long nofile_limit(void) { return current->signal->rlim[RLIMIT_NOFILE].rlim_cur; }

// Ceiling of a / b for the signed rounding the conversions use; the
// arithmetic wraps rather than overflow.
s64 signed_ceil_div(s64 a, s64 b) { return (s64)((u64)a + (u64)(b - 1)) / b; }

s64 jiffies_of(s64 secs, s64 sub_ceil) { return (s64)((u64)secs * HZ + (u64)sub_ceil); }

// Seconds and a sub-second count (sub_per_sec a second) as jiffies:
// negative parts are refused, too many seconds mean forever.
int checked_timeout(long sec, long sub, long sub_per_sec, s64 *timeout)
{
	// On refusal the time-out is left unset, so callers must return the error before using it. The
	// bound on seconds below also keeps the multiplication by HZ in range.
	if (sec < 0 || sub < 0)
		return -EINVAL;
	if (sec >= POLL_FOREVER_SECS)
		*timeout = -1;
	else
		*timeout = jiffies_of(sec, signed_ceil_div(sub, sub_per_sec / HZ));
	return 0;
}

} // namespace

EXTERN_C_BEGIN

void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, poll_table_add);
	pwq->table = nullptr;
	pwq->error = 0;
	pwq->inline_index = 0;
}
EXPORT_SYMBOL(poll_initwait);

void poll_freewait(struct poll_wqueues *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	struct poll_table_page *p = pwq->table;
	while (p) {
		for (struct poll_table_entry *e = p->entries; e < p->entry; e++)
			free_poll_entry(e);
		struct poll_table_page *old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
	pwq->table = nullptr;
	pwq->inline_index = 0;
}
EXPORT_SYMBOL(poll_freewait);

// Negative means forever and 0 means do not sleep. Other values get one jiffy more, because the
// current one is already partly gone: 5 ms gives 6.
s64 poll_timeout_jiffies(s64 timeout_msecs)
{
	if (timeout_msecs < 0)
		return -1;
	if (timeout_msecs == 0)
		return 0;
	// HZ is 1000: milliseconds are jiffies, and only the low 32 bits count.
	u64 j = (u32)timeout_msecs;
	// A count with bit 31 set becomes a huge finite wait, not a negative one that would read as
	// forever.
	if (j & 0x80000000u)
		j = 0x3ffffffffffffffeull;
	return (s64)(j + 1);
}

int select_timeval_jiffies(const struct timeval *tv, s64 *timeout)
{
	if (!tv) {
		*timeout = -1;
		return 0;
	}
	// Parts of a jiffy round up so that the wait is not shorter than asked: 2 s and 1500 us give
	// 2000 + 2 = 2002 jiffies.
	return checked_timeout(tv->tv_sec, tv->tv_usec, USEC_PER_SEC, timeout);
}

int pselect_timespec_jiffies(const struct timespec *ts, s64 *timeout)
{
	// No time-out is the largest finite wait here, where select uses -1; poll_sleep handles it in
	// slices.
	if (!ts) {
		*timeout = MAX_SCHEDULE_TIMEOUT;
		return 0;
	}
	return checked_timeout(ts->tv_sec, ts->tv_nsec, NSEC_PER_SEC, timeout);
}

s64 ppoll_timespec_jiffies(const struct timespec *ts)
{
	// Nothing is refused here: compared unsigned, a negative second count is huge and so means
	// forever too.
	if (!ts || (u64)ts->tv_sec >= (u64)POLL_FOREVER_SECS)
		return -1;
	return jiffies_of(ts->tv_sec, signed_ceil_div(ts->tv_nsec, NSEC_PER_SEC / HZ));
}

// Sorts a poll mask into select's three kinds and keeps those asked for: a file that is only
// readable, asked only about output, gives 0.
unsigned int select_hits(unsigned int mask, unsigned int wanted)
{
	unsigned int hits = 0;
	if (mask & POLLIN_SET)
		hits |= SELECT_HIT_IN;
	if (mask & POLLOUT_SET)
		hits |= SELECT_HIT_OUT;
	if (mask & POLLEX_SET)
		hits |= SELECT_HIT_EX;
	return hits & wanted;
}

// Fills revents and returns the same bits, so non-zero means that this entry counts as ready. A
// negative descriptor is skipped with 0; one that is not open gives POLLNVAL, which ends the wait
// like any other event.
unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait)
{
	unsigned int mask = 0;
	int fd = pollfd->fd;
	if (fd >= 0) {
		int fput_needed;
		struct file *file = fget_fast(fd, &fput_needed);
		mask = POLLNVAL;
		if (file) {
			// Errors and hang-ups are reported whether asked for or not.
			mask = file_poll(file, pwait) & ((unsigned short)pollfd->events | POLLERR | POLLHUP);
			if (fput_needed)
				fput(file);
		}
	}
	pollfd->revents = (short)mask;
	return mask;
}

EXTERN_C_END

// select ---------------------------------------------------------------

namespace {

// The six sets of one call, each `words` longs: the three asked and the
// three answered.
struct fd_sets {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
};

// Returns one more than the highest descriptor asked for, 0 when none is, or -EBADF if one of them
// is not open.
int max_select_fd(unsigned long n, const struct fd_sets &fds)
{
	// The descriptor table can be replaced when it grows; the pointers taken from it hold only
	// inside this read section.
	rcu_read_lock();
	const struct fdtable *fdt = files_fdtable(current->files);
	const unsigned long *open_fds = fdt->open_fds;
	int max = -1;
	unsigned long words = (n + BITS_PER_LONG - 1) / BITS_PER_LONG;
	for (unsigned long i = 0; i < words; i++) {
		unsigned long set = fds.in[i] | fds.out[i] | fds.ex[i];
		// Bits at or above n in the last word are ignored. For n = 70 there are two words, and the
		// second keeps its low 6 bits.
		if (i == words - 1 && n % BITS_PER_LONG)
			set &= (1ul << (n % BITS_PER_LONG)) - 1;
		if (!set)
			continue;
		if (set & ~open_fds[i]) {
			rcu_read_unlock();
			return -EBADF;
		}
		// The highest set bit of the word: bit 5 of word 1 has 58 leading zeros, so 64 + 63 - 58 =
		// 69.
		max = (int)(i * BITS_PER_LONG + (BITS_PER_LONG - 1 - __builtin_clzl(set)));
	}
	rcu_read_unlock();
	return max + 1;
}

// Returns the number of answer bits, not of descriptors: one that is both readable and writable,
// and asked for both, counts twice. The time-out is left at what remains.
int do_select(int n, struct fd_sets &fds, s64 *timeout)
{
	int retval = max_select_fd((unsigned long)n, fds);
	if (retval < 0)
		return retval;
	n = retval;

	struct poll_wqueues table;
	poll_initwait(&table);
	// With a zero time-out the call never sleeps, so no file is asked to register us.
	poll_table *wait = *timeout ? &table.pt : nullptr;
	retval = 0;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		for (int i = 0; i < n; i += BITS_PER_LONG) {
			unsigned long w = (unsigned long)i / BITS_PER_LONG;
			unsigned long in = fds.in[w], out = fds.out[w], ex = fds.ex[w];
			unsigned long all = in | out | ex;
			if (!all)
				continue;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;
			for (int j = 0; j < BITS_PER_LONG && i + j < n; j++) {
				unsigned long bit = 1ul << j;
				if (!(all & bit))
					continue;
				int fput_needed;
				struct file *file = fget_fast(i + j, &fput_needed);
				// Closed since max_select_fd looked; it is passed over and not reported.
				if (!file)
					continue;
				unsigned int wanted = ((in & bit) ? SELECT_HIT_IN : 0) | ((out & bit) ? SELECT_HIT_OUT : 0) |
						      ((ex & bit) ? SELECT_HIT_EX : 0);
				unsigned int hits = select_hits(file_poll(file, wait), wanted);
				if (fput_needed)
					fput(file);
				if (hits & SELECT_HIT_IN)
					res_in |= bit, retval++;
				if (hits & SELECT_HIT_OUT)
					res_out |= bit, retval++;
				if (hits & SELECT_HIT_EX)
					res_ex |= bit, retval++;
				// One hit settles that this call will not sleep, so the remaining files are asked
				// without registering.
				if (hits)
					wait = nullptr;
			}
			fds.res_in[w] = res_in;
			fds.res_out[w] = res_out;
			fds.res_ex[w] = res_ex;
			cond_resched();
		}
		// After one full pass we are on every queue needed. Registering again on later passes
		// would only add duplicate entries.
		wait = nullptr;
		if (retval || !*timeout || signal_pending(current))
			break;
		// Looked at last: ready files, an expired time-out and a signal each win over a failed
		// registration.
		if (table.error) {
			retval = table.error;
			break;
		}
		poll_sleep(timeout);
	}
	// The loop is left while marked asleep; without this a later schedule could leave the task
	// asleep with nobody to wake it.
	__set_current_state(TASK_RUNNING);
	poll_freewait(&table);
	return retval;
}

// Six sets of 42 bytes fit here; what the sets' size rounds to (whole
// longs) is what they take.
constexpr unsigned long select_stack_bytes = 256;

int select_common(int n, user_inout<unsigned long> inp, user_inout<unsigned long> outp, user_inout<unsigned long> exp, s64 *timeout)
{
	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	unsigned int max_fds = files_fdtable(current->files)->max_fds;
	rcu_read_unlock();
	// Descriptors past the table cannot be open, so a large n costs no more memory than the
	// table's size calls for. Bits beyond it are neither read nor answered.
	if ((unsigned int)n > max_fds)
		n = (int)max_fds;

	unsigned long words = ((unsigned long)n + BITS_PER_LONG - 1) / BITS_PER_LONG;
	unsigned long size = words * sizeof(long);
	long stack_fds[select_stack_bytes / sizeof(long)];
	unsigned long *bits = (unsigned long *)stack_fds;
	// For n = 320 each set takes 40 bytes and all six 240, which fits on the stack; n = 321 takes
	// 48 each, 288 in all, and is allocated.
	if (size > 42) {
		bits = (unsigned long *)kmalloc(6 * size, GFP_KERNEL);
		if (!bits)
			return -ENOMEM;
	}
	struct fd_sets fds = {bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words,
			      bits + 5 * words};
	int ret = 0;
	const user_inout<unsigned long> user_sets[3] = {inp, outp, exp};
	unsigned long *kernel_sets[3] = {fds.in, fds.out, fds.ex};
	unsigned long *result_sets[3] = {fds.res_in, fds.res_out, fds.res_ex};
	for (int i = 0; i < 3 && !ret; i++) {
		if (user_sets[i].is_null())
			memset(kernel_sets[i], 0, size);
		else if (copy_from(kernel_sets[i], user_sets[i], words))
			ret = -EFAULT;
	}
	if (!ret) {
		// do_select skips words with nothing asked and stops at the highest descriptor, so answers
		// it never writes must already read as zero.
		memset(fds.res_in, 0, 3 * size);
		ret = do_select(n, fds, timeout);
		// Only a call with nothing ready turns into a restart; hits already found are returned
		// despite the signal.
		if (ret == 0 && signal_pending(current))
			ret = -ERESTARTNOHAND;
	}
	// On an error the caller's sets stay as given, which a restarted call depends on when it reads
	// them again.
	if (ret >= 0) {
		for (int i = 0; i < 3; i++)
			if (!user_sets[i].is_null() && copy_to(user_sets[i], result_sets[i], words))
				ret = -EFAULT;
	}
	if (bits != (unsigned long *)stack_fds)
		kfree(bits);
	return ret;
}

// The time left, written back over the caller's: never more than it gave.
// Microsecond or nanosecond resolution; false when the write faults.
template <typename T> bool write_back_time(user_out<T> user, long secs_given, long sub_given, s64 timeout, long sub_per_sec)
{
	long secs = 0, sub = 0;
	// With 1500 jiffies left, select writes 1 s and 500000 us. Rounding up can leave more than was
	// given: 1500 us becomes 2 jiffies, or 2000 us, and the test below puts 1500 back.
	if (timeout > 0) {
		secs = (long)(timeout / HZ);
		sub = (long)(timeout % HZ) * (sub_per_sec / HZ);
	}
	// Forever left more than anything given.
	if (timeout < 0 || secs > secs_given || (secs == secs_given && sub > sub_given)) {
		secs = secs_given;
		sub = sub_given;
	}
	static_assert(sizeof(T) == 2 * sizeof(long));
	long rtv[2] = {secs, sub};
	return !copy_to(user.template as<long>(), rtv, 2);
}

bool sticky_timeouts(void) { return current->personality & STICKY_TIMEOUTS; }

// The temporary signal mask of pselect6 and ppoll: SIGKILL and SIGSTOP
// can never be blocked.
int install_sigmask(user_in<sigset_t> usigmask, size_t sigsetsize, sigset_t *saved)
{
	// Checked before anything is copied, so a mask of another size is refused and not read in
	// part.
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t ksigmask;
	if (copy_from(&ksigmask, usigmask))
		return -EFAULT;
	sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	return sigprocmask(SIG_SETMASK, &ksigmask, saved);
}

// Interrupted: the handler runs under the temporary mask and the signal
// path puts the saved one back; otherwise it goes back at once.
void restore_sigmask_after(int ret, sigset_t *saved)
{
	if (ret == -ERESTARTNOHAND) {
		current->saved_sigmask = *saved;
		current_thread_info()->status |= TST_RESTORE_SIGMASK;
	} else {
		(void)sigprocmask(SIG_SETMASK, saved, nullptr);
	}
}

} // namespace

EXTERN_C_BEGIN

long sys_select(int n, user_inout<unsigned long> inp, user_inout<unsigned long> outp, user_inout<unsigned long> exp, user_inout<struct timeval> tvp)
{
	struct timeval tv = {};
	s64 timeout = -1;
	if (!tvp.is_null()) {
		if (copy_from(&tv, tvp))
			return -EFAULT;
		if (int err = select_timeval_jiffies(&tv, &timeout); err < 0)
			return err;
	}
	int ret = select_common(n, inp, outp, exp, &timeout);
	// A restarted call reads its time-out from user memory again. If the remaining time was not
	// stored there, a restart would wait the full time anew, so the call ends with -EINTR instead.
	if (!tvp.is_null()) {
		if (sticky_timeouts() || !write_back_time<struct timeval>(tvp, tv.tv_sec, tv.tv_usec, timeout, 1000000))
			if (ret == -ERESTARTNOHAND)
				ret = -EINTR;
	}
	return ret;
}

long sys_pselect6(int n, user_inout<unsigned long> inp, user_inout<unsigned long> outp, user_inout<unsigned long> exp, user_inout<struct timespec> tsp,
		  user_in<void> sig)
{
	// The last argument points to a pair holding the mask's address and size. A null pointer
	// leaves both zero, which means no temporary mask.
	unsigned long sigarg[2] = {0, 0}; // set pointer, set size
	if (!sig.is_null() && copy_from(sigarg, sig.as<unsigned long>(), 2))
		return -EFAULT;
	struct timespec ts = {};
	s64 timeout = MAX_SCHEDULE_TIMEOUT;
	if (!tsp.is_null()) {
		if (copy_from(&ts, tsp))
			return -EFAULT;
		if (int err = pselect_timespec_jiffies(&ts, &timeout); err < 0)
			return err;
	}
	sigset_t saved;
	// A user address the caller stored as a number.
	const user_in<sigset_t> usigmask((const sigset_t *)sigarg[0]);
	// Installed after the time-out has been read and checked, so those early returns have no mask
	// to put back.
	if (!usigmask.is_null())
		if (int err = install_sigmask(usigmask, sigarg[1], &saved); err < 0)
			return err;
	int ret = select_common(n, inp, outp, exp, &timeout);
	if (!tsp.is_null()) {
		if (sticky_timeouts() || !write_back_time<struct timespec>(tsp, ts.tv_sec, ts.tv_nsec, timeout, 1000000000))
			if (ret == -ERESTARTNOHAND)
				ret = -EINTR;
	}
	if (!usigmask.is_null())
		restore_sigmask_after(ret, &saved);
	return ret;
}

EXTERN_C_END

// poll ------------------------------------------------------------------

namespace {

// One chunk of the caller's array, copied in; a 16-byte header.
struct poll_list {
	struct poll_list *next;
	int len;
	struct pollfd entries[];
};
static_assert(sizeof(struct poll_list) == 16);

constexpr unsigned long poll_stack_bytes = 256;
// A pollfd is 8 bytes: (256 - 16) / 8 = 30 entries on the stack, (4096 - 16) / 8 = 510 in a page.
// A call with 600 entries uses chunks of 30, 510 and 60.
constexpr int poll_stack_entries = (int)((poll_stack_bytes - sizeof(struct poll_list)) / sizeof(struct pollfd));
constexpr int poll_chunk_entries = (int)((PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd));
static_assert(poll_stack_entries == 30 && poll_chunk_entries == 510);

// Returns the number of entries with events, 0 on time-out, or an error. Like do_select it
// registers on the first pass only and stops registering at the first hit.
int do_poll(struct poll_list *list, struct poll_wqueues *wait, s64 *timeout)
{
	int count = 0;
	poll_table *pt = *timeout ? &wait->pt : nullptr;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		for (struct poll_list *walk = list; walk; walk = walk->next) {
			for (int i = 0; i < walk->len; i++) {
				if (do_pollfd(walk->entries + i, pt)) {
					count++;
					pt = nullptr;
				}
			}
		}
		pt = nullptr;
		// Ready entries win over everything; failing those, a signal replaces a failed
		// registration, and either one ends the loop.
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -EINTR;
		}
		if (count || !*timeout)
			break;
		poll_sleep(timeout);
	}
	__set_current_state(TASK_RUNNING);
	return count;
}

int poll_common(user_inout<struct pollfd> ufds, unsigned int nfds, s64 *timeout)
{
	// The limit bounds how much kernel memory one call can take, since the array is copied in
	// whole.
	if (nfds > nofile_limit())
		return -EINVAL;

	long stack_pps[poll_stack_bytes / sizeof(long)];
	struct poll_list *const head = (struct poll_list *)stack_pps;
	struct poll_list *walk = head;
	unsigned long todo = nfds;
	int err = -EFAULT;
	unsigned long done = 0;
	for (int room = poll_stack_entries;;) {
		// Ended before the copy, because a fault there goes straight to the clean-up, which
		// follows next.
		walk->next = nullptr;
		walk->len = (int)(todo < (unsigned long)room ? todo : (unsigned long)room);
		if (copy_from(walk->entries, ufds.at(done), (unsigned long)walk->len))
			goto out_fds;
		done += walk->len;
		todo -= walk->len;
		if (!todo)
			break;
		room = poll_chunk_entries;
		unsigned long len = todo < (unsigned long)room ? todo : (unsigned long)room;
		walk->next = (struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len,
							 GFP_KERNEL);
		// A failed allocation has stored null in the previous chunk's next, so the chain is
		// already properly ended for the clean-up.
		walk = walk->next;
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	{
		struct poll_wqueues table;
		poll_initwait(&table);
		err = do_poll(head, &table, timeout);
		poll_freewait(&table);
	}

	done = 0;
	// Only revents is written, so the caller's descriptors and requested events stay untouched.
	// This runs for an interrupted or failed wait too, and a fault here replaces its result.
	for (walk = head; walk; walk = walk->next) {
		for (int j = 0; j < walk->len; j++, done++) {
			if (copy_to(user_field(ufds.at(done), &pollfd::revents), &walk->entries[j].revents)) {
				err = -EFAULT;
				goto out_fds;
			}
		}
	}
out_fds:
	// The first chunk lives on the stack and must not be freed.
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

long do_restart_poll(struct restart_block *restart)
{
	// The restart block keeps the user address as a number.
	const user_inout<struct pollfd> ufds((struct pollfd *)restart->arg0);
	auto nfds = (unsigned int)restart->arg1;
	// The two halves rebuild the signed value: forever, -1, was stored as 0xffffffff twice and
	// comes back as -1.
	s64 timeout = (s64)((restart->arg3 << 32) | (u32)restart->arg2);
	int ret = poll_common(ufds, nfds, &timeout);
	// Interrupted again: only the time still left is stored, so repeated signals do not stretch
	// the wait. The other arguments are still in the block.
	if (ret == -EINTR) {
		restart->fn = do_restart_poll;
		restart->arg2 = (u32)timeout;
		restart->arg3 = (u64)timeout >> 32;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

} // namespace

EXTERN_C_BEGIN

long sys_poll(user_inout<struct pollfd> ufds, unsigned int nfds, long timeout_msecs)
{
	s64 timeout = poll_timeout_jiffies(timeout_msecs);
	int ret = poll_common(ufds, nfds, &timeout);
	// The time-out came by value, so there is no user memory to leave the remainder in. It goes
	// into the restart block, and the restart resumes with that instead of the full time.
	if (ret == -EINTR) {
		struct restart_block *restart = &current_thread_info()->restart_block;
		restart->fn = do_restart_poll;
		restart->arg0 = ufds.addr();
		restart->arg1 = nfds;
		restart->arg2 = (u32)timeout;
		restart->arg3 = (u64)timeout >> 32;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

long sys_ppoll(user_inout<struct pollfd> ufds, unsigned int nfds, user_inout<struct timespec> tsp, user_in<sigset_t> sigmask_ptr,
	       size_t sigsetsize)
{
	struct timespec ts = {};
	s64 timeout = -1;
	if (!tsp.is_null()) {
		if (copy_from(&ts, tsp))
			return -EFAULT;
		// A result of -1 is forever, whether from a null pointer or from the conversion.
		timeout = ppoll_timespec_jiffies(&ts);
	}
	sigset_t saved;
	if (!sigmask_ptr.is_null())
		if (int err = install_sigmask(sigmask_ptr, sigsetsize, &saved); err < 0)
			return err;
	int ret = poll_common(ufds, nfds, &timeout);
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	// Done while ret still says -ERESTARTNOHAND, so the handler runs under the temporary mask even
	// if the result becomes -EINTR below.
	if (!sigmask_ptr.is_null())
		restore_sigmask_after(ret, &saved);
	// An endless wait has no remainder to report, and the caller's record is left alone.
	if (!tsp.is_null() && timeout >= 0) {
		if (sticky_timeouts() || !write_back_time<struct timespec>(tsp, ts.tv_sec, ts.tv_nsec, timeout, 1000000000))
			if (ret == -ERESTARTNOHAND)
				ret = -EINTR;
	}
	return ret;
}

EXTERN_C_END

// What the 32-bit select and poll calls share of the native ones: the
// cores on native sets and records at user addresses, and the temporary
// signal mask.
EXTERN_C_BEGIN
int select_sets_common(int n, user_inout<unsigned long> inp, user_inout<unsigned long> outp, user_inout<unsigned long> exp, s64 *timeout)
{
	return select_common(n, inp, outp, exp, timeout);
}
int poll_fds_common(user_inout<struct pollfd> ufds, unsigned int nfds, s64 *timeout) { return poll_common(ufds, nfds, timeout); }
int select_mask_install(user_in<sigset_t> usigmask, size_t sigsetsize, sigset_t *saved)
{
	return install_sigmask(usigmask, sigsetsize, saved);
}
void select_mask_restore(int ret, sigset_t *saved) { restore_sigmask_after(ret, saved); }
bool select_sticky_timeouts(void) { return sticky_timeouts(); }
EXTERN_C_END
