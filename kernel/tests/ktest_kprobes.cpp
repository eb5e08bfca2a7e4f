// Kernel probes on live kernel code: refused addresses, aggregates, the
// out-of-line step and its fix-ups (RIP-relative operands, boosting, an
// int3 probed in place, a fault in the copy, a probe hit from after_step),
// jprobes, return probes and their pools, the enable switch and the
// debugfs files.
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kallsyms.h>
#include <quarn/kernel.h>
#include <quarn/kprobes.h>
#include <quarn/ktest.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

extern "C" {
// The tests rely on the exact first instructions: kp_rip_load starts with a load whose
// displacement sits at byte 3, kp_boost_target with a 4-byte lea.
long kp_rip_load(void);
long kp_boost_target(long x);
long kp_load_or_fault(const long *p);
long kp_int3_site(void);
extern char kp_int3_after[];
extern long kp_rip_value;
}

// Probed by name in the list, so with plain names.
extern "C" noinline long kp_ret_target(long x)
{
	// The barrier keeps the compiler from treating the function as a pure calculation, whose calls
	// could be merged or dropped.
	barrier();
	return x * 3;
}
extern "C" noinline long kp_jprobe_target(long a, long b)
{
	barrier();
	return a - b;
}
// Declared early because call_recurse needs its address, while its body calls back through
// call_recurse.
extern "C" int kp_recurse(int n);

namespace {

// Called through volatile pointers, so that every call is a real one.
long (*volatile call_ret_target)(long) = kp_ret_target;
long (*volatile call_jprobe_target)(long, long) = kp_jprobe_target;
long (*volatile call_boost_target)(long) = kp_boost_target;
long (*volatile call_rip_load)(void) = kp_rip_load;
int (*volatile call_recurse)(int) = kp_recurse;

// Holds 1 for pre_a and 2 for pre_b in the order they ran. Recording stops at four entries, since
// some tests hit a probe thousands of times.
int order[4];
int order_n;
int hits_a, hits_b, posts;

// Returning 0 lets the hit go on to the next handler and to the displaced instruction.
int pre_a(struct kprobe *p, struct entry_regs *regs)
{
	hits_a++;
	if (order_n < 4)
		order[order_n++] = 1;
	return 0;
}
int pre_b(struct kprobe *p, struct entry_regs *regs)
{
	hits_b++;
	if (order_n < 4)
		order[order_n++] = 2;
	return 0;
}
void post_count(struct kprobe *p, struct entry_regs *regs, unsigned long flags) { posts++; }

// The counters are shared by the tests, so one that checks them starts here. The jprobe,
// return-probe and int3 counters are not covered and are cleared by their own tests.
void reset_counts()
{
	hits_a = hits_b = posts = order_n = 0;
	memset(order, 0, sizeof(order));
}

void refused_addresses(struct ktest *t)
{
	// get_kprobe belongs to the probe machinery itself, and a probe there would be hit while
	// handling a probe.
	struct kprobe excluded = {};
	excluded.address = (u8 *)get_kprobe;
	KEXPECT_EQ(t, register_kprobe(&excluded), -EINVAL);
	// Blacklisted by name (this kernel does not preempt, so it may be
	// absent, which refuses it as well).
	struct kprobe sched = {};
	sched.symbol = "preempt_schedule";
	KEXPECT_EQ(t, register_kprobe(&sched), -EINVAL);
	// An offset into a blacklisted function is refused too, not just its first byte.
	struct kprobe sched_inside = {};
	sched_inside.symbol = "preempt_schedule";
	sched_inside.offset = 1;
	KEXPECT_EQ(t, register_kprobe(&sched_inside), -EINVAL);
	// A probe names its place by symbol or by address; giving both, or neither as in the next
	// case, is an error.
	struct kprobe both = {};
	both.symbol = "kp_rip_load";
	both.address = (u8 *)kp_rip_load;
	KEXPECT_EQ(t, register_kprobe(&both), -EINVAL);
	struct kprobe none = {};
	KEXPECT_EQ(t, register_kprobe(&none), -EINVAL);
	struct kprobe unknown = {};
	unknown.symbol = "no_such_symbol_anywhere";
	KEXPECT_EQ(t, register_kprobe(&unknown), -EINVAL);
	// A data address is outside the kernel's code.
	static long data_word;
	struct kprobe data = {};
	data.address = (u8 *)&data_word;
	KEXPECT_EQ(t, register_kprobe(&data), -EINVAL);
	// An empty batch is an error, not a success with nothing to do.
	struct kprobe *array[1] = {&none};
	KEXPECT_EQ(t, register_kprobes(array, 0), -EINVAL);
	// The trampoline and what the traps run before a probe's handler are
	// excluded as well.
	static const char *const excluded_names[] = {"return_trampoline", "notify_die", "do_int3", "do_debug",
						     "page_fault_at", "notifier_call_chain", "int3"};
	for (const char *name : excluded_names) {
		struct kprobe p = {};
		p.symbol = name;
		if (register_kprobe(&p) != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "probing %s was not refused", name);
	}
}

// A batch whose second entry is refused leaves the first unregistered.
void failed_batch_undoes_the_first(struct ktest *t)
{
	reset_counts();
	struct kprobe good = {}, bad = {};
	good.address = (u8 *)kp_ret_target;
	good.on_hit = pre_a;
	bad.address = (u8 *)get_kprobe;
	struct kprobe *batch[] = {&good, &bad};
	// Kept to show that the undo puts back the original byte. The table lookup and the call after
	// it show that neither the entry nor the handler survives.
	u8 first = *(u8 *)kp_ret_target;
	KEXPECT_EQ(t, register_kprobes(batch, 2), -EINVAL);
	KEXPECT_EQ(t, *(u8 *)kp_ret_target, first);
	KEXPECT(t, !get_kprobe((void *)kp_ret_target));
	KEXPECT_EQ(t, call_ret_target(5), 15);
	KEXPECT_EQ(t, hits_a, 0);
}

void two_probes_aggregate_and_leave_one_by_one(struct ktest *t)
{
	reset_counts();
	u8 *addr = (u8 *)kp_ret_target;
	u8 first = *addr;
	struct kprobe a = {}, b = {};
	a.address = addr;
	a.on_hit = pre_a;
	b.address = addr;
	b.on_hit = pre_b;
	// Only b has an after_step handler, so one call through the aggregate raises posts by one, not
	// two.
	b.after_step = post_count;
	KEXPECT_EQ(t, register_kprobe(&a), 0);
	KEXPECT_EQ(t, register_kprobe(&b), 0);
	// 0xcc is the one-byte int3 that an armed probe puts over the first byte of the instruction.
	KEXPECT_EQ(t, *addr, 0xcc);
	KEXPECT_EQ(t, call_ret_target(4), 12);
	// Most recent first.
	KEXPECT_EQ(t, order_n, 2);
	KEXPECT_EQ(t, order[0], 2);
	KEXPECT_EQ(t, order[1], 1);
	KEXPECT_EQ(t, posts, 1);
	// The breakpoint has to stay while a is still registered; only the last probe to leave
	// restores the byte.
	unregister_kprobe(&b);
	KEXPECT_EQ(t, *addr, 0xcc);
	KEXPECT_EQ(t, call_ret_target(5), 15);
	KEXPECT_EQ(t, hits_a, 2);
	KEXPECT_EQ(t, hits_b, 1);
	KEXPECT_EQ(t, posts, 1);
	unregister_kprobe(&a);
	KEXPECT_EQ(t, *addr, first);
	KEXPECT(t, !get_kprobe(addr));
	KEXPECT_EQ(t, call_ret_target(6), 18);
	KEXPECT_EQ(t, hits_a, 2);
	// Unregistering again changes nothing.
	unregister_kprobe(&a);
	KEXPECT_EQ(t, *addr, first);
}

long jp_a, jp_b;
int jp_hits;
// Entered in place of the probed function with the same arguments, so its signature must match
// kp_jprobe_target. jprobe_return() does not come back: it resumes the probed function, and the
// return below it is never reached.
long jprobe_entry(long a, long b)
{
	jp_a = a;
	jp_b = b;
	jp_hits++;
	jprobe_return();
	return 0;
}

void jprobe_sees_the_arguments_and_a_second_is_refused(struct ktest *t)
{
	jp_hits = 0;
	struct jprobe jp = {}, second = {};
	jp.kp.address = (u8 *)kp_jprobe_target;
	jp.entry = (void *)jprobe_entry;
	second.kp.address = (u8 *)kp_jprobe_target;
	second.entry = (void *)jprobe_entry;
	KEXPECT_EQ(t, register_jprobe(&jp), 0);
	// The result 10 - 3 = 7 comes from the real function, which still runs after the entry has
	// seen its arguments.
	KEXPECT_EQ(t, call_jprobe_target(10, 3), 7);
	KEXPECT_EQ(t, jp_hits, 1);
	KEXPECT_EQ(t, jp_a, 10);
	KEXPECT_EQ(t, jp_b, 3);
	// The refused second jprobe leaves the first working: the next call gives 1 - 2 = -1 and
	// raises jp_hits to 2.
	KEXPECT_EQ(t, register_jprobe(&second), -EEXIST);
	KEXPECT_EQ(t, call_jprobe_target(1, 2), -1);
	KEXPECT_EQ(t, jp_hits, 2);
	unregister_jprobe(&jp);
	KEXPECT_EQ(t, call_jprobe_target(1, 2), -1);
	KEXPECT_EQ(t, jp_hits, 2);
	// The address was accepted above, so this refusal comes from the entry, which is checked as
	// well.
	struct jprobe bad_entry = {};
	bad_entry.kp.address = (u8 *)kp_jprobe_target;
	bad_entry.entry = (void *)get_kprobe;
	KEXPECT_EQ(t, register_jprobe(&bad_entry), -EINVAL);
}

int returns, entries;
long last_ax;
// On return ax holds the function's return value, by the x86-64 calling convention.
int on_return_count(struct return_instance *ri, struct entry_regs *regs)
{
	returns++;
	last_ax = (long)regs->ax;
	return 0;
}
// A nonzero result declines this activation: its return is not tracked and its instance goes back
// to the pool.
int on_entry_decline(struct return_instance *ri, struct entry_regs *regs)
{
	entries++;
	return 1;
}

// Counts only free instances, without a lock, so it is meaningful when no probed call is in
// flight. A count equal to max_active then shows that no instance was lost.
int pool_size(struct kretprobe *rp)
{
	int n = 0;
	struct hlist_node *pos;
	hlist_for_each(pos, &rp->free_pool)
		n++;
	return n;
}

void return_probe_pool_and_misses(struct ktest *t)
{
	returns = 0;
	struct kretprobe rp = {};
	rp.kp.address = (u8 *)kp_recurse;
	rp.on_return = on_return_count;
	// Zero asks for the default size, 64 here.
	rp.max_active = 0;
	KEXPECT_EQ(t, register_kretprobe(&rp), 0);
	KEXPECT_EQ(t, rp.max_active, 64);
	KEXPECT_EQ(t, pool_size(&rp), 64);
	// The argument runs through 3, 2, 1 and 0, which makes four activations and so four returns.
	KEXPECT_EQ(t, call_recurse(3), 3);
	KEXPECT_EQ(t, returns, 4);
	KEXPECT_EQ(t, rp.missed, 0);
	KEXPECT_EQ(t, pool_size(&rp), 64);
	// 65 activations at once: one has no instance.
	returns = 0;
	// Instances are taken on the way down, so the calls for 64 to 1 use up the pool and the
	// innermost, for 0, finds it empty. It counts as missed but still returns normally, and the
	// result stays 64.
	KEXPECT_EQ(t, call_recurse(64), 64);
	KEXPECT_EQ(t, returns, 64);
	KEXPECT_EQ(t, rp.missed, 1);
	KEXPECT_EQ(t, pool_size(&rp), 64);
	unregister_kretprobe(&rp);
	KEXPECT_EQ(t, call_recurse(2), 2);
	KEXPECT_EQ(t, returns, 64);

	struct kretprobe value = {};
	value.kp.address = (u8 *)kp_ret_target;
	value.on_return = on_return_count;
	// A size given by the caller is kept rather than replaced by the default.
	value.max_active = 2;
	returns = 0;
	KEXPECT_EQ(t, register_kretprobe(&value), 0);
	KEXPECT_EQ(t, call_ret_target(7), 21);
	KEXPECT_EQ(t, returns, 1);
	KEXPECT_EQ(t, last_ax, 21);
	unregister_kretprobe(&value);
}

void declining_entry_handler_keeps_the_pool(struct ktest *t)
{
	returns = entries = 0;
	struct kretprobe rp = {};
	rp.kp.address = (u8 *)kp_ret_target;
	rp.on_return = on_return_count;
	rp.on_entry = on_entry_decline;
	rp.max_active = 3;
	rp.private_size = 16;
	KEXPECT_EQ(t, register_kretprobe(&rp), 0);
	KEXPECT_EQ(t, call_ret_target(2), 6);
	KEXPECT_EQ(t, entries, 1);
	KEXPECT_EQ(t, returns, 0);
	KEXPECT_EQ(t, pool_size(&rp), 3);
	KEXPECT_EQ(t, rp.missed, 0);
	unregister_kretprobe(&rp);
	// A return probe on switch_cpu_context is refused, and the refusal leaves no instances in its
	// pool.
	struct kretprobe switcher = {};
	switcher.kp.symbol = "switch_cpu_context";
	switcher.on_return = on_return_count;
	KEXPECT_EQ(t, register_kretprobe(&switcher), -EINVAL);
	KEXPECT_EQ(t, pool_size(&switcher), 0);
}

void rip_relative_copy_reads_the_same_word(struct ktest *t)
{
	reset_counts();
	struct kprobe p = {};
	// The displacement takes bytes 3 to 6 and counts from the end of the instruction, so an
	// unchanged copy at another address would read a different word.
	p.address = (u8 *)kp_rip_load;
	p.on_hit = pre_a;
	// An after_step handler needs the single step on every hit, which is why posts must keep up
	// with hits_a.
	p.after_step = post_count;
	KEXPECT_EQ(t, register_kprobe(&p), 0);
	// The copy's displacement was re-aimed at its own address.
	KEXPECT(t, memcmp(p.insn_copy.insn + 3, (u8 *)kp_rip_load + 3, 4) != 0);
	for (int i = 0; i < 100; i++)
		KEXPECT_EQ(t, call_rip_load(), kp_rip_value);
	KEXPECT_EQ(t, hits_a, 100);
	KEXPECT_EQ(t, posts, 100);
	unregister_kprobe(&p);
}

void boostable_copy_runs_without_a_step_after_the_first(struct ktest *t)
{
	reset_counts();
	struct kprobe p = {};
	// No after_step handler is set here, since one would keep the copy from being boosted.
	p.address = (u8 *)kp_boost_target;
	p.on_hit = pre_a;
	KEXPECT_EQ(t, register_kprobe(&p), 0);
	// The copy is only marked as eligible at registration. The first hit still single-steps it,
	// and the jump back is written after that step.
	KEXPECT_EQ(t, p.insn_copy.boostable, KPROBE_BOOST_MAY);
	KEXPECT_EQ(t, call_boost_target(1), 2);
	KEXPECT_EQ(t, p.insn_copy.boostable, KPROBE_BOOST_DONE);
	// lea 1(%rdi),%rax is 4 bytes (with REX): the jump back follows it.
	u8 *jmp = p.insn_copy.insn + 4;
	s32 rel;
	// The operand is not aligned, so it is copied out. It counts from the end of the 5-byte jump,
	// and jmp + 5 + rel must be the second instruction of kp_boost_target.
	memcpy(&rel, jmp + 1, 4);
	KEXPECT_EQ(t, jmp[0], 0xe9);
	KEXPECT_EQ(t, (unsigned long)(jmp + 5 + rel), (unsigned long)kp_boost_target + 4);
	for (long i = 0; i < 1000; i++)
		KEXPECT_EQ(t, call_boost_target(i), i + 1);
	// The handler still runs on boosted hits: one call before the loop and 1000 in it.
	KEXPECT_EQ(t, hits_a, 1001);
	unregister_kprobe(&p);
	// A post handler asks for the step again; a conditional jump is never
	// boosted.
	KEXPECT(t, !insn_can_boost((const u8 *)"\x75\x02"));
}

int int3_seen;
// The processor reports the address just past an int3, so comparing with kp_int3_after picks out
// the test's own. Other traps are passed on; stopping the chain marks this one as handled.
int int3_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	auto *args = (struct die_args *)data;
	if (val != DIE_EVENT_INT3 || args->regs->ip != (unsigned long)kp_int3_after)
		return NOTIFY_DONE;
	int3_seen++;
	return NOTIFY_STOP;
}
struct notifier_block int3_nb = {.notifier_call = int3_notify, .next = nullptr, .priority = 0};

void int3_probed_in_place(struct ktest *t)
{
	reset_counts();
	int3_seen = 0;
	// Registered before the site is first called and removed after the last call, since this
	// notifier is what claims the site's own int3.
	KEXPECT_EQ(t, register_die_notifier(&int3_nb), 0);
	struct kprobe p = {};
	p.address = (u8 *)kp_int3_site;
	p.on_hit = pre_a;
	KEXPECT_EQ(t, register_kprobe(&p), 0);
	// The probed instruction is itself an int3, so the breakpoint looks the same as the original
	// byte. One call must count as a probe hit and then reach the notifier as if the int3 had run
	// in place.
	KEXPECT_EQ(t, kp_int3_site(), 7);
	KEXPECT_EQ(t, hits_a, 1);
	KEXPECT_EQ(t, int3_seen, 1);
	// A probe left marked as running would make the next hit look like a nested one.
	KEXPECT(t, !kprobe_running());
	// The next probe is handled normally.
	KEXPECT_EQ(t, call_rip_load(), kp_rip_value);
	// Removing the probe puts back the original int3, so the next call raises int3_seen but not
	// hits_a.
	unregister_kprobe(&p);
	KEXPECT_EQ(t, kp_int3_site(), 7);
	KEXPECT_EQ(t, int3_seen, 2);
	KEXPECT_EQ(t, unregister_die_notifier(&int3_nb), 0);
}

struct kprobe inner_probe;
int inner_calls;
// Runs while the outer probe's hit is still being finished, so the call inside it makes a nested
// hit on inner_probe.
void post_calls_probed(struct kprobe *p, struct entry_regs *regs, unsigned long flags)
{
	posts++;
	inner_calls++;
	(void)call_rip_load();
}

void probe_hit_in_after_step_is_disarmed(struct ktest *t)
{
	reset_counts();
	inner_calls = 0;
	inner_probe = {};
	inner_probe.address = (u8 *)kp_rip_load;
	inner_probe.on_hit = pre_b;
	struct kprobe outer = {};
	outer.address = (u8 *)kp_boost_target;
	outer.on_hit = pre_a;
	outer.after_step = post_calls_probed;
	KEXPECT_EQ(t, register_kprobe(&inner_probe), 0);
	KEXPECT_EQ(t, register_kprobe(&outer), 0);
	// The nested hit is not handled: pre_b does not run, and the original byte is put back over
	// the breakpoint. The outer call still gives 4 + 1 = 5.
	KEXPECT_EQ(t, call_boost_target(4), 5);
	KEXPECT_EQ(t, hits_a, 1);
	KEXPECT_EQ(t, posts, 1);
	KEXPECT_EQ(t, hits_b, 0);
	// The inner probe is still registered here but no longer armed, so the later direct call does
	// not count either.
	KEXPECT(t, *(u8 *)kp_rip_load != 0xcc);
	KEXPECT_EQ(t, call_rip_load(), kp_rip_value);
	KEXPECT_EQ(t, hits_b, 0);
	unregister_kprobe(&outer);
	unregister_kprobe(&inner_probe);
}

void fault_in_the_copy_is_taken_at_the_probed_address(struct ktest *t)
{
	reset_counts();
	struct kprobe p = {};
	p.address = (u8 *)kp_load_or_fault;
	p.on_hit = pre_a;
	KEXPECT_EQ(t, register_kprobe(&p), 0);
	// A page fault, and a general protection fault (non-canonical).
	static const unsigned long bad[] = {8, 0x8000000000000000ul};
	// The routine recovers from a bad load by returning -14 (-EFAULT). The load faults in the
	// copy, so the fault has to be moved back to the probed address for that recovery to apply.
	for (unsigned long addr : bad) {
		unsigned long before = native_save_fl();
		KEXPECT_EQ(t, kp_load_or_fault((const long *)addr), -14);
		unsigned long after = native_save_fl();
		// 0x300 covers the trap flag (0x100) and the interrupt flag (0x200). The single step
		// changes them, and a fault in mid-step must not leave them changed.
		KEXPECT_EQ(t, after & 0x300, before & 0x300);
		KEXPECT(t, !kprobe_running());
	}
	long word = 99;
	KEXPECT_EQ(t, kp_load_or_fault(&word), 99);
	// Two faulting loads and one good one, with the handler run before each.
	KEXPECT_EQ(t, hits_a, 3);
	unregister_kprobe(&p);
}

size_t (*volatile call_strspn)(const char *, const char *) = strspn;

// A reference that the probe does not touch. The end of s is tested first because strchr also
// finds the terminator, which would carry the loop past the end.
size_t plain_strspn(const char *s, const char *accept)
{
	size_t n = 0;
	while (s[n] && strchr(accept, s[n]))
		n++;
	return n;
}

void string_routine_stays_exact(struct ktest *t)
{
	reset_counts();
	struct kprobe p = {};
	p.symbol = "strspn";
	p.on_hit = pre_a;
	p.after_step = post_count;
	KEXPECT_EQ(t, register_kprobe(&p), 0);
	static const char *const texts[] = {"", "aaab", "abcabcx", "zzz", "ba ab", "cccccccccccccccccccc"};
	int wrong = 0;
	// One round of six gives spans of 0, 4, 1, 0, 0 and 20: "aaab" against "abc" gives 4, and
	// "abcabcx" against "a" gives 1. Mismatches are summed so that a broken step yields one
	// failure, not thousands.
	for (int i = 0; i < 10000; i++) {
		const char *s = texts[i % ARRAY_SIZE(texts)];
		const char *accept = i & 1 ? "abc" : "a";
		if (call_strspn(s, accept) != plain_strspn(s, accept))
			wrong++;
	}
	KEXPECT_EQ(t, wrong, 0);
	// Other processors may call it too.
	KEXPECT(t, hits_a >= 10000);
	KEXPECT_EQ(t, posts, hits_a);
	KEXPECT_EQ(t, p.missed, 0ull);
	unregister_kprobe(&p);
}

// ---- The debugfs files ----

const char dbg_dir[] = "/ktest_kprobes_debugfs";

// Returns the number of bytes read, or the negative error from opening, in which case buf is left
// alone. The text is always terminated after a successful open: a full buffer gives up its last
// byte. room must be at least 1.
long read_path(const char *path, char *buf, size_t room)
{
	long fd = sys_open(as_user{path}, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long total = 0, n;
	while ((size_t)total < room && (n = sys_read((unsigned int)fd, as_user{buf + total}, room - total)) > 0)
		total += n;
	(void)sys_close((unsigned int)fd);
	buf[total < (long)room ? total : (long)room - 1] = 0;
	return total;
}

// The terminator is not written, so "0\n" counts as 2 bytes.
long write_path(const char *path, const char *text)
{
	long fd = sys_open(as_user{path}, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_write((unsigned int)fd, as_user{text}, strlen(text));
	(void)sys_close((unsigned int)fd);
	return n;
}

// Moves on by one character after a match, so overlapping matches count. The needle must not be
// empty, as it would match even past the end of the text.
int count_of(const char *hay, const char *needle)
{
	int n = 0;
	for (const char *p = hay; (p = strstr(p, needle)); p++)
		n++;
	return n;
}

bool mount_debugfs(struct ktest *t)
{
	long err = sys_mkdir(as_user{dbg_dir}, 0755);
	// The directory is not removed after the test, so finding it already there is fine.
	KEXPECT(t, err == 0 || err == -EEXIST);
	err = sys_mount(as_user{"none"}, as_user{dbg_dir}, as_user{"debugfs"}, 0, as_user{nullptr});
	KEXPECT_EQ(t, err, 0);
	return err == 0;
}

void enable_switch_and_list(struct ktest *t)
{
	if (!mount_debugfs(t))
		return;
	char path_enabled[64], path_list[64];
	snprintf(path_enabled, sizeof(path_enabled), "%s/kprobes/enabled", dbg_dir);
	snprintf(path_list, sizeof(path_list), "%s/kprobes/list", dbg_dir);
	reset_counts();
	// Static, since 4096 bytes are too much for a kernel stack.
	static char buf[4096];
	u8 *addr = (u8 *)kp_ret_target;
	u8 first = *addr;
	struct kprobe a = {}, b = {};
	a.address = addr;
	a.on_hit = pre_a;
	b.symbol = "kp_rip_load";
	b.on_hit = pre_b;
	KEXPECT_EQ(t, register_kprobe(&a), 0);
	KEXPECT_EQ(t, register_kprobe(&b), 0);

	KEXPECT(t, read_path(path_list, buf, sizeof(buf)) > 0);
	char want[96];
	// A line gives the address, k for a plain probe, and symbol plus offset. It reads the same
	// whether the probe was registered by address or by symbol.
	snprintf(want, sizeof(want), "%p  k  kp_ret_target+0x0  \n", (void *)addr);
	KEXPECT_STR_CONTAINS(t, buf, want);
	snprintf(want, sizeof(want), "%p  k  kp_rip_load+0x0  \n", (void *)kp_rip_load);
	KEXPECT_STR_CONTAINS(t, buf, want);

	KEXPECT(t, read_path(path_enabled, buf, sizeof(buf)) == 2 && !strcmp(buf, "1\n"));
	ktest_capture_start();
	KEXPECT_EQ(t, write_path(path_enabled, "0"), 1);
	// Both spellings are accepted in full, but the second finds the probes already off, so the
	// message appears once.
	KEXPECT_EQ(t, write_path(path_enabled, "0\n"), 2);
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, count_of(log, "Kprobes globally disabled"), 1);
	// Switching off takes the breakpoints out while the probes stay registered.
	KEXPECT_EQ(t, *addr, first);
	KEXPECT(t, read_path(path_enabled, buf, sizeof(buf)) == 2 && !strcmp(buf, "0\n"));
	KEXPECT_EQ(t, call_ret_target(1), 3);
	KEXPECT_EQ(t, call_rip_load(), kp_rip_value);
	KEXPECT_EQ(t, hits_a + hits_b, 0);
	// Anything else is ignored; a probe registered while disabled waits.
	KEXPECT_EQ(t, write_path(path_enabled, "maybe"), 5);
	KEXPECT_EQ(t, *addr, first);
	struct kprobe c = {};
	c.address = (u8 *)kp_jprobe_target;
	KEXPECT_EQ(t, register_kprobe(&c), 0);
	KEXPECT(t, *(u8 *)kp_jprobe_target != 0xcc);

	ktest_capture_start();
	// Switching on arms what is registered at that moment, including c, which has no handlers and
	// was added while probes were off.
	KEXPECT_EQ(t, write_path(path_enabled, "Y"), 1);
	log = ktest_capture_stop();
	KEXPECT_EQ(t, count_of(log, "Kprobes globally enabled"), 1);
	KEXPECT_EQ(t, *addr, 0xcc);
	KEXPECT_EQ(t, *(u8 *)kp_jprobe_target, 0xcc);
	KEXPECT_EQ(t, call_ret_target(2), 6);
	KEXPECT_EQ(t, hits_a, 1);
	unregister_kprobe(&a);
	unregister_kprobe(&b);
	unregister_kprobe(&c);
	KEXPECT_EQ(t, *addr, first);
	(void)sys_umount(as_user{dbg_dir}, 0);
}

} // namespace

// A call with n makes n + 1 activations. Adding 1 after the inner call keeps it from becoming a
// tail call, so every level is still active when 0 is reached.
extern "C" noinline int kp_recurse(int n)
{
	if (n == 0)
		return 0;
	return call_recurse(n - 1) + 1;
}

// A kprobe hit on a boosted instruction and the bare call, for the bench
// suite.
extern "C" int kprobe_hit_samples(struct ktest *t, u64 *samples, int runs, bool probed)
{
	struct kprobe p = {};
	p.address = (u8 *)kp_boost_target;
	p.on_hit = pre_a;
	if (probed) {
		// No samples are reported when the probe can't be placed.
		if (register_kprobe(&p) < 0)
			return 0;
		(void)call_boost_target(0); // the first hit boosts the copy
	}
	for (int i = 0; i < runs; i++) {
		// A sample is in time-stamp counter ticks and includes the cost of reading the counter.
		// The run without a probe carries the same cost and can serve as a baseline.
		u64 start = rdtsc();
		(void)call_boost_target(i);
		samples[i] = rdtsc() - start;
	}
	if (probed) {
		// Confirms that the samples measured the boosted path and not single steps.
		KEXPECT_EQ(t, p.insn_copy.boostable, KPROBE_BOOST_DONE);
		unregister_kprobe(&p);
	}
	return runs;
}

KTEST_SUITE(kprobes, "kprobes", KTEST_LATE,
	    {"refused_addresses", refused_addresses},
	    {"failed_batch_undoes_the_first", failed_batch_undoes_the_first},
	    {"two_probes_aggregate_and_leave_one_by_one", two_probes_aggregate_and_leave_one_by_one},
	    {"jprobe_sees_the_arguments_and_a_second_is_refused", jprobe_sees_the_arguments_and_a_second_is_refused},
	    {"return_probe_pool_and_misses", return_probe_pool_and_misses},
	    {"declining_entry_handler_keeps_the_pool", declining_entry_handler_keeps_the_pool},
	    {"rip_relative_copy_reads_the_same_word", rip_relative_copy_reads_the_same_word},
	    {"boostable_copy_runs_without_a_step_after_the_first", boostable_copy_runs_without_a_step_after_the_first},
	    {"int3_probed_in_place", int3_probed_in_place},
	    {"probe_hit_in_after_step_is_disarmed", probe_hit_in_after_step_is_disarmed},
	    {"fault_in_the_copy_is_taken_at_the_probed_address", fault_in_the_copy_is_taken_at_the_probed_address},
	    {"string_routine_stays_exact", string_routine_stays_exact},
	    {"enable_switch_and_list", enable_switch_and_list});
