// Kernel probes, the x86-64 half: the out-of-line copy, the breakpoint
// and debug traps on the die chain, the single step and the fix-ups after
// it, boosting, the return trampoline and the jprobe entry and return.
// Everything here runs on the trapping CPU with interrupts off.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/extable.h>
#include <quarn/kernel.h>
#include <quarn/kprobes.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/alternative.h>
#include <asm/desc.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

#define BREAKPOINT 0xcc
#define TF 0x100ul
#define IF 0x200ul
#define JMP_REL32 0xe9
#define JMP_REL32_SIZE 5

extern "C" void kprobe_set_running(struct kprobe *p);
extern "C" void *return_trampoline_handler(struct entry_regs *regs);
extern "C" char jprobe_return_end[];

static __kprobes void write_debugctl(u64 v)
{
	__asm__ __volatile__("wrmsr" : : "c"(0x1d9), "a"((u32)v), "d"((u32)(v >> 32)));
}

static __kprobes u8 *skip_rex(u8 *insn)
{
	if ((*insn & 0xf0) == 0x40)
		return insn + 1;
	return insn;
}

extern "C" int arch_prepare_probe(struct kprobe *p)
{
	u8 *slot = insn_slot_get();
	if (!slot)
		return -ENOMEM;
	memcpy(slot, p->address, INSN_SLOT_SIZE);
	// Slots lie in module space, within 2 GiB of the kernel: an
	// operand out of reach refuses the probe rather than run astray.
	if (insn_reaim_rip_relative(slot, (unsigned long)p->address, (unsigned long)slot) < 0) {
		free_insn_slot(slot, 0);
		return -EINVAL;
	}
	p->insn_copy.insn = slot;
	p->insn_copy.boostable = insn_can_boost(p->address) ? KPROBE_BOOST_MAY : KPROBE_BOOST_NEVER;
	p->saved_byte = *p->address;
	return 0;
}

extern "C" void arch_arm_kprobe(struct kprobe *p)
{
	u8 b = BREAKPOINT;
	patch_text(p->address, &b, 1);
}

extern "C" __kprobes void arch_disarm_kprobe(struct kprobe *p) { patch_text(p->address, &p->saved_byte, 1); }

extern "C" void arch_release_probe(struct kprobe *p)
{
	mutex_guard g(probe_mutex);
	if (p->insn_copy.insn) {
		free_insn_slot(p->insn_copy.insn, p->insn_copy.boostable == KPROBE_BOOST_DONE);
		p->insn_copy.insn = nullptr;
	}
}

extern "C" int arch_is_trampoline_probe(struct kprobe *p) { return 0; }

// ---- The trap path ----

static __kprobes void save_previous(struct probe_control_block *kcb)
{
	kcb->previous.kp = kprobe_running();
	kcb->previous.status = kcb->status;
	kcb->previous.old_flags = kcb->flags_before_step;
	kcb->previous.saved_flags = kcb->flags_to_restore;
}

static __kprobes void restore_previous(struct probe_control_block *kcb)
{
	kprobe_set_running(kcb->previous.kp);
	kcb->status = kcb->previous.status;
	kcb->flags_before_step = kcb->previous.old_flags;
	kcb->flags_to_restore = kcb->previous.saved_flags;
}

static __kprobes void make_running(struct kprobe *p, struct entry_regs *regs, struct probe_control_block *kcb)
{
	kprobe_set_running(p);
	kcb->flags_before_step = kcb->flags_to_restore = regs->flags & (TF | IF);
	if (insn_changes_if(p->insn_copy.insn))
		kcb->flags_to_restore &= ~IF;
}

static __kprobes void prepare_singlestep(struct kprobe *p, struct entry_regs *regs)
{
	if (test_thread_flag(TI_DEBUGCTLMSR))
		write_debugctl(0);
	regs->flags |= TF;
	regs->flags &= ~IF;
	// An int3 probed in place runs as itself.
	if (p->saved_byte == BREAKPOINT)
		regs->ip = (unsigned long)p->address;
	else
		regs->ip = (unsigned long)p->insn_copy.insn;
}

static __kprobes void setup_singlestep(struct kprobe *p, struct entry_regs *regs, struct probe_control_block *kcb)
{
	if (p->insn_copy.boostable == KPROBE_BOOST_DONE && !p->after_step) {
		reset_current_kprobe();
		regs->ip = (unsigned long)p->insn_copy.insn;
		return;
	}
	prepare_singlestep(p, regs);
	kcb->status = PROBE_HIT_SS;
}

static __kprobes int breakpoint_handler(struct entry_regs *regs)
{
	u8 *addr = (u8 *)(regs->ip - 1);
	struct probe_control_block *kcb = get_kprobe_ctlblk();
	// Another CPU took the probe away after this one hit it.
	if (*addr != BREAKPOINT) {
		regs->ip = (unsigned long)addr;
		return 1;
	}
	struct kprobe *p = get_kprobe(addr);
	struct kprobe *running = kprobe_running();
	if (p && running) {
		switch (kcb->status) {
		case PROBE_HIT_SSDONE:
			// Hit from an after_step handler: that probe is gone for good.
			arch_disarm_kprobe(p);
			regs->ip = (unsigned long)p->address;
			reset_current_kprobe();
			return 1;
		case PROBE_HIT_ACTIVE:
			save_previous(kcb);
			make_running(p, regs, kcb);
			kprobes_inc_nmissed_count(p);
			prepare_singlestep(p, regs);
			kcb->status = PROBE_REENTER;
			return 1;
		case PROBE_HIT_SS:
			// The int3 probed in place ran: the trap is its own, and
			// this probe is done.
			if (p == running) {
				regs->flags &= ~TF;
				regs->flags |= kcb->flags_to_restore;
				reset_current_kprobe();
				return 0;
			}
			break;
		}
		WARN_ON(1);
		return 0;
	}
	if (p) {
		make_running(p, regs, kcb);
		kcb->status = PROBE_HIT_ACTIVE;
		if (!p->on_hit || !p->on_hit(p, regs))
			setup_singlestep(p, regs, kcb);
		return 1;
	}
	if (running) {
		if (running->on_break && running->on_break(running, regs)) {
			setup_singlestep(running, regs, kcb);
			return 1;
		}
	}
	return 0;
}

// The machine as if the probed instruction itself had run.
static __kprobes void resume_execution(struct kprobe *p, struct entry_regs *regs, struct probe_control_block *kcb)
{
	unsigned long *tos = (unsigned long *)regs->sp;
	unsigned long copy = (unsigned long)p->insn_copy.insn;
	unsigned long orig = (unsigned long)p->address;
	unsigned long d = orig - copy;
	u8 *insn = skip_rex(p->insn_copy.insn);
	bool fix_ip = true;

	regs->flags &= ~TF;
	switch (insn[0]) {
	case 0x9c: // pushf
		*tos &= ~(TF | IF);
		*tos |= kcb->flags_before_step;
		break;
	case 0xc2: case 0xc3: case 0xca: case 0xcb: case 0xcf: case 0xea:
		p->insn_copy.boostable = KPROBE_BOOST_DONE;
		fix_ip = false;
		break;
	case 0xe8: // call relative
		*tos += d;
		break;
	case 0xff:
		if ((insn[1] & 0x30) == 0x10) { // call indirect
			*tos += d;
			fix_ip = false;
		} else if ((insn[1] & 0x30) == 0x20) { // jmp indirect
			p->insn_copy.boostable = KPROBE_BOOST_DONE;
			fix_ip = false;
		}
		break;
	}
	if (fix_ip) {
		if (p->insn_copy.boostable == KPROBE_BOOST_MAY) {
			unsigned long n = regs->ip - copy;
			if (n > 0 && n + JMP_REL32_SIZE <= 15) {
				u8 *jmp = (u8 *)regs->ip;
				s32 rel = (s32)((long)(orig + n) - (long)(regs->ip + JMP_REL32_SIZE));
				jmp[0] = JMP_REL32;
				memcpy(jmp + 1, &rel, 4);
				p->insn_copy.boostable = KPROBE_BOOST_DONE;
			} else {
				p->insn_copy.boostable = KPROBE_BOOST_NEVER;
			}
		}
		regs->ip += d;
	}
	if (test_thread_flag(TI_DEBUGCTLMSR))
		write_debugctl(current->thread.debugctl);
	regs->flags |= kcb->flags_to_restore;
}

static __kprobes int debug_handler(struct entry_regs *regs)
{
	struct kprobe *cur = kprobe_running();
	if (!cur)
		return 0;
	struct probe_control_block *kcb = get_kprobe_ctlblk();
	resume_execution(cur, regs, kcb);
	if (kcb->status != PROBE_REENTER && cur->after_step) {
		kcb->status = PROBE_HIT_SSDONE;
		cur->after_step(cur, regs, 0);
	}
	if (kcb->status == PROBE_REENTER)
		restore_previous(kcb);
	else
		reset_current_kprobe();
	// Someone else single-steps this code: the trap is theirs too.
	return (regs->flags & TF) ? 0 : 1;
}

extern "C" __kprobes int probe_fault_handler(struct entry_regs *regs, int trapnr)
{
	struct kprobe *cur = kprobe_running();
	if (!cur)
		return 0;
	struct probe_control_block *kcb = get_kprobe_ctlblk();
	switch (kcb->status) {
	case PROBE_HIT_SS:
	case PROBE_REENTER:
		// The copy faulted: report it at the probed instruction, with
		// the flags the probed code had.
		regs->ip = (unsigned long)cur->address;
		regs->flags &= ~TF;
		regs->flags |= kcb->flags_before_step;
		if (kcb->status == PROBE_REENTER)
			restore_previous(kcb);
		else
			reset_current_kprobe();
		return 0;
	case PROBE_HIT_ACTIVE:
	case PROBE_HIT_SSDONE:
		kprobes_inc_nmissed_count(cur);
		if (cur->on_fault && cur->on_fault(cur, regs, trapnr))
			return 1;
		if (apply_exception_fixup(regs))
			return 1;
		return 0;
	}
	return 0;
}

static __kprobes int probe_exceptions_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct die_args *args = (struct die_args *)data;
	if (args->regs && user_mode(args->regs))
		return NOTIFY_DONE;
	int handled = 0;
	switch (val) {
	case DIE_EVENT_INT3:
		handled = breakpoint_handler(args->regs);
		break;
	case DIE_EVENT_DEBUG:
		handled = debug_handler(args->regs);
		break;
	case DIE_EVENT_GPF:
		if (kprobe_running())
			handled = probe_fault_handler(args->regs, args->trap);
		break;
	}
	return handled ? NOTIFY_STOP : NOTIFY_DONE;
}

struct notifier_block probe_die_notifier = {
	.notifier_call = probe_exceptions_notify,
	.next = nullptr,
	.priority = 0x7fffffff,
};

extern "C" int arch_init_kprobes(void) { return 0; }

// ---- Return probes ----

extern "C" __kprobes void arch_prepare_kretprobe(struct return_instance *ri, struct entry_regs *regs)
{
	unsigned long *sara = (unsigned long *)regs->sp;
	ri->return_address = (u8 *)*sara;
	*sara = (unsigned long)return_trampoline;
}

// Reached by the probed function's ret. Builds an entry_regs frame up to
// its sp slot (which ends up holding the real return address), calls the
// handler and returns through that slot.
__asm__(".pushsection .kprobes.text, \"ax\"\n"
	".globl return_trampoline\n"
	".type return_trampoline, @function\n"
	"return_trampoline:\n"
	"	pushq %rsp\n"
	"	pushfq\n"
	"	subq $24, %rsp\n"
	"	pushq %rdi\n"
	"	pushq %rsi\n"
	"	pushq %rdx\n"
	"	pushq %rcx\n"
	"	pushq %rax\n"
	"	pushq %r8\n"
	"	pushq %r9\n"
	"	pushq %r10\n"
	"	pushq %r11\n"
	"	pushq %rbx\n"
	"	pushq %rbp\n"
	"	pushq %r12\n"
	"	pushq %r13\n"
	"	pushq %r14\n"
	"	pushq %r15\n"
	"	movq %rsp, %rdi\n"
	"	call return_trampoline_handler\n"
	"	movq %rax, 152(%rsp)\n"
	"	popq %r15\n"
	"	popq %r14\n"
	"	popq %r13\n"
	"	popq %r12\n"
	"	popq %rbp\n"
	"	popq %rbx\n"
	"	popq %r11\n"
	"	popq %r10\n"
	"	popq %r9\n"
	"	popq %r8\n"
	"	popq %rax\n"
	"	popq %rcx\n"
	"	popq %rdx\n"
	"	popq %rsi\n"
	"	popq %rdi\n"
	"	addq $24, %rsp\n"
	"	popfq\n"
	"	ret\n"
	".size return_trampoline, .-return_trampoline\n"
	".popsection\n");
static_assert(__builtin_offsetof(struct entry_regs, sp) == 152);

extern "C" __kprobes void *return_trampoline_handler(struct entry_regs *regs)
{
	struct hlist_head empty;
	INIT_HLIST_HEAD(&empty);
	struct hlist_head *head;
	unsigned long flags;
	unsigned long trampoline = (unsigned long)return_trampoline;
	kretprobe_hash_lock(current, &head, &flags);
	// The handlers see a kernel frame at the trampoline.
	regs->cs = __KERNEL_CS;
	regs->ip = trampoline;
	regs->orig_ax = ~0ul;

	unsigned long orig_ret = 0;
	struct return_instance *ri = nullptr;
	struct hlist_node *pos, *next;
	hlist_for_each_entry_safe(ri, pos, next, head, hlist) {
		if (ri->task != current)
			continue;
		if (ri->rp && ri->rp->on_return) {
			kprobe_set_running(&ri->rp->kp);
			get_kprobe_ctlblk()->status = PROBE_HIT_ACTIVE;
			ri->rp->on_return(ri, regs);
			reset_current_kprobe();
		}
		orig_ret = (unsigned long)ri->return_address;
		struct kretprobe *rp = ri->rp;
		recycle_rp_inst(ri, &empty);
		// Deeper instances belong to calls further up the stack.
		if (orig_ret != trampoline)
			break;
		(void)rp;
	}
	if (!orig_ret || orig_ret == trampoline) {
		printk("kretprobe BUG!: Processing kretprobe %p @ %p\n", ri ? (void *)ri->rp : nullptr,
		       ri && ri->rp ? (void *)ri->rp->kp.address : nullptr);
		BUG();
	}
	kretprobe_hash_unlock(current, &flags);
	hlist_for_each_entry_safe(ri, pos, next, &empty, hlist) {
		hlist_del(&ri->hlist);
		kfree(ri);
	}
	return (void *)orig_ret;
}

// ---- jprobes ----

static __kprobes unsigned long stack_room(unsigned long sp)
{
	unsigned long top = (unsigned long)current->stack + THREAD_SIZE;
	if (sp >= top || sp < (unsigned long)current->stack)
		return 0;
	return top - sp < 64 ? top - sp : 64;
}

extern "C" __kprobes int jprobe_enter(struct kprobe *p, struct entry_regs *regs)
{
	struct jprobe *jp = container_of(p, struct jprobe, kp);
	struct probe_control_block *kcb = get_kprobe_ctlblk();
	static_assert(sizeof(kcb->jprobe_saved_regs) == sizeof(struct entry_regs));
	memcpy(kcb->jprobe_saved_regs, regs, sizeof(struct entry_regs));
	kcb->jprobe_saved_sp = regs->sp;
	memcpy(kcb->jprobe_saved_stack, (void *)regs->sp, stack_room(regs->sp));
	regs->flags &= ~IF;
	regs->ip = (unsigned long)jp->entry;
	return 1;
}

extern "C" __kprobes void jprobe_return(void)
{
	__asm__ __volatile__("xchg %%rbx, %%rsp\n\t"
			     "int3\n\t"
			     ".globl jprobe_return_end\n"
			     "jprobe_return_end:\n\t"
			     "nop\n\t"
			     :
			     : "b"(get_kprobe_ctlblk()->jprobe_saved_sp)
			     : "memory");
}
EXPORT_SYMBOL_GPL(jprobe_return);

extern "C" __kprobes int jprobe_leave(struct kprobe *p, struct entry_regs *regs)
{
	struct probe_control_block *kcb = get_kprobe_ctlblk();
	u8 *addr = (u8 *)(regs->ip - 1);
	if (addr < (u8 *)jprobe_return || addr > (u8 *)jprobe_return_end)
		return 0;
	if (regs->sp != kcb->jprobe_saved_sp) {
		struct entry_regs *saved = (struct entry_regs *)kcb->jprobe_saved_regs;
		printk(KERN_ERR "current sp %p does not match saved sp %p\n", (void *)regs->sp,
		       (void *)kcb->jprobe_saved_sp);
		printk(KERN_ERR "Saved registers for jprobe %p\n", p);
		show_regs(saved);
		printk(KERN_ERR "Current registers\n");
		show_regs(regs);
		BUG();
	}
	memcpy(regs, kcb->jprobe_saved_regs, sizeof(struct entry_regs));
	memcpy((void *)kcb->jprobe_saved_sp, kcb->jprobe_saved_stack, stack_room(kcb->jprobe_saved_sp));
	return 1;
}
