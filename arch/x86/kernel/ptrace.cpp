// The architecture's side of process tracing: the user-area words, the
// register requests of 64- and 32-bit tracers, the debug-register rules,
// single and block stepping, and the system-call trace stops.
#include <quarn/utrace.h>
#include <quarn/ptrace.h>
#include <quarn/errno.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/mm_types.h>
#include <quarn/mutex.h>
#include <quarn/personality.h>
#include <quarn/regset.h>
#include <quarn/seccomp.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <asm/msr-index.h>
#include <asm/i387.h>
#include <asm/ldt.h>
#include <asm/prctl.h>
#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/ptrace_user.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

// Reads and rewrites the saved state of a traced task: its entry frame at the top of its kernel
// stack and the selectors, bases, debug registers and debug control word in its thread state.
// Tracer requests enter through arch_ptrace_request, which handles single words itself and moves
// whole register sets through a kernel buffer; both ways of writing general registers end in the
// same per-register setters, so the same checks apply. A change to a task that isn't running takes
// effect when the context switch loads its thread state or when it returns through its frame,
// while a change to the current task must also go to the processor at once. Stepping is kept in
// thread flags beside the frame's trap flag, and the system-call hooks at the end consult those
// flags.
#define DEBUGCTL_BTF 0x2 // a trap on the next branch instead of the next instruction

// The debug control bits that belong to branch tracing; detaching clears them from the task's
// saved word.
extern unsigned long bts_debugctl_mask;

namespace {

// The frame ends exactly at the top of the kernel stack, where copy_thread_state builds the
// child's, so stepping one structure back from the top finds it without any saved pointer.
struct entry_regs *task_frame(struct task_struct *t)
{
	return (struct entry_regs *)((unsigned long)t->stack + THREAD_SIZE) - 1;
}

bool task_ia32(struct task_struct *t) { return test_tsk_thread_flag(t, TI_IA32); }

// Where a task's user addresses end; the caller's personality picks the
// 32-bit one.
unsigned long task_addr_limit(struct task_struct *t)
{
	if (!task_ia32(t))
		return TASK_SIZE_64;
	return (current->personality & ADDR_LIMIT_3GB) ? TASK_SIZE_32_3GB : TASK_SIZE_32;
}

// Needed for the current task only, whose saved selectors date from its last switch out or last
// explicit write and may be older than what the processor holds.
u16 live_selector(int off)
{
	u16 v;
	switch (off) {
	case UREG_DS: __asm__ __volatile__("mov %%ds, %0" : "=r"(v)); break;
	case UREG_ES: __asm__ __volatile__("mov %%es, %0" : "=r"(v)); break;
	case UREG_FS: __asm__ __volatile__("mov %%fs, %0" : "=r"(v)); break;
	default: __asm__ __volatile__("mov %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

// Offsets are in bytes and index the frame as 8-byte words, so offset 16 is word 2. The offset
// must lie inside the frame: bases and data selectors live in the thread state and must be handled
// before coming here.
unsigned long *frame_word(struct task_struct *t, unsigned long off)
{
	return (unsigned long *)task_frame(t) + off / 8;
}

// The descriptor a selector names for the task, as its next switch in
// would find it; 0 when it names none.
u64 task_descriptor(struct task_struct *t, u16 sel)
{
	// The low two bits of a selector are the privilege level, bit 2 picks the LDT and the rest is
	// the index: 0x33 is GDT entry 6 at level 3, 0x0f is LDT entry 1.
	unsigned int index = sel >> 3;
	if (sel & 4) {
		// Holds a reference, so the address space and its LDT outlive the lookup even if the task
		// exits meanwhile.
		struct mm_struct *mm = get_task_mm(t);
		if (!mm)
			return 0;
		u64 d = 0;
		{
			// The inner block releases the lock before mmput. The lock lives inside the mm, which
			// may be freed when the last reference goes.
			mutex_guard guard(mm->context.lock);
			if ((int)index < mm->context.ldt_size)
				d = ((const u64 *)mm->context.ldt)[index];
		}
		mmput(mm);
		return d;
	}
	// The GDT's TLS entries hold the slots of whichever task runs on that CPU, so the task's own
	// copy is consulted; the context switch installs that copy before loading any selector.
	if (index >= GDT_ENTRY_TLS_MIN && index <= GDT_ENTRY_TLS_MAX)
		return t->thread.tls_slots[index - GDT_ENTRY_TLS_MIN];
	return index < GDT_ENTRIES ? gdt_page.gdt[index] : 0;
}

// A selector the tracee could not load itself is refused, as the
// processor would refuse it.
bool selector_loadable(struct task_struct *t, u16 value)
{
	// Values 0 to 3 are all null selectors and need no descriptor.
	return !(value & ~3u) || user_data_descriptor_loadable(task_descriptor(t, value));
}

} // namespace

extern "C" unsigned long get_segment_selector(struct task_struct *t, unsigned long off)
{
	const struct thread_state *th = &t->thread;
	switch (off) {
	case UREG_DS: return t == current ? live_selector(UREG_DS) : th->ds_sel;
	case UREG_ES: return t == current ? live_selector(UREG_ES) : th->es_sel;
	case UREG_FS: return t == current ? live_selector(UREG_FS) : th->fs_sel;
	case UREG_GS: return t == current ? live_selector(UREG_GS) : th->gs_sel;
	default: return (u16)*frame_word(t, off); // cs, ss
	}
}

// The checks come before the store, so a refused selector leaves the task unchanged. For a task
// other than the current one the store is enough, as the context switch loads the saved selector;
// for the current one the register is loaded too.
extern "C" int set_segment_selector(struct task_struct *t, unsigned long off, u16 value)
{
	// A nonzero selector must ask for user privilege: 0x2b passes, 0x28 gets -EIO. Zero passes
	// here, but cs and ss refuse it below.
	if (value && (value & 3) != 3)
		return -EIO;
	struct thread_state *th = &t->thread;
	switch (off) {
	case UREG_FS:
		// Decided from the present selector and base together, since a base may be held either in
		// the base field or in a TLS slot. When the helper says the write is to be kept out,
		// success is reported and nothing changes.
		if (selector_write_kept(value, th->fs_sel, th->fs_base, FS_TLS_SEL))
			return 0;
		if (!selector_loadable(t, value))
			return -EIO;
		th->fs_sel = value;
		if (t == current)
			load_fs_or_null(value);
		return 0;
	case UREG_GS:
		if (selector_write_kept(value, th->gs_sel, th->gs_base, GS_TLS_SEL))
			return 0;
		if (!selector_loadable(t, value))
			return -EIO;
		th->gs_sel = value;
		if (t == current)
			native_load_gs_index(value);
		return 0;
	case UREG_DS:
		if (!selector_loadable(t, value))
			return -EIO;
		th->ds_sel = value;
		if (t == current)
			load_ds_or_null(value);
		return 0;
	case UREG_ES:
		if (!selector_loadable(t, value))
			return -EIO;
		th->es_sel = value;
		if (t == current)
			load_es_or_null(value);
		return 0;
	default: // cs, ss
		if (!value)
			return -EIO;
		// A 64-bit task's cs and ss stay as they are, yet the write reports success, so a tracer
		// can store back a whole register set.
		if (task_ia32(t))
			*frame_word(t, off) = value;
		return 0;
	}
}

// Gives the value the tracer should see, which for flags, selectors and bases isn't simply a word
// of the frame.
extern "C" unsigned long get_user_reg(struct task_struct *t, unsigned long off)
{
	const struct thread_state *th = &t->thread;
	switch (off) {
	case UREG_DS: case UREG_ES: case UREG_FS: case UREG_GS: case UREG_CS: case UREG_SS:
		return get_segment_selector(t, off);
	case UREG_EFLAGS:
		return get_user_flags(t);
	case UREG_FS_BASE:
		// A zero base field doesn't prove a zero base: when the selector is the one reserved for a
		// base held in the TLS, the address is in that slot's descriptor. FS uses slot 0 and GS
		// slot 1.
		if (th->fs_base)
			return th->fs_base;
		if (get_segment_selector(t, UREG_FS) == FS_TLS_SEL)
			return descriptor_base(th->tls_slots[0]);
		return th->fs_base;
	case UREG_GS_BASE:
		if (th->gs_base)
			return th->gs_base;
		if (get_segment_selector(t, UREG_GS) == GS_TLS_SEL)
			return descriptor_base(th->tls_slots[1]);
		return th->gs_base;
	default:
		return *frame_word(t, off);
	}
}

extern "C" int put_user_reg(struct task_struct *t, unsigned long off, unsigned long value)
{
	switch (off) {
	case UREG_DS: case UREG_ES: case UREG_FS: case UREG_GS: case UREG_CS: case UREG_SS:
		return set_segment_selector(t, off, (u16)value);
	case UREG_FS_BASE:
		// The limit itself is already outside the user range, hence the >= test.
		if (value >= task_addr_limit(t))
			return -EIO;
		// An unchanged base skips the call, so restoring a saved register set doesn't disturb how
		// the base is held.
		if (value != t->thread.fs_base)
			return (int)arch_prctl_task(t, ARCH_SET_FS, value);
		return 0;
	case UREG_GS_BASE:
		if (value >= task_addr_limit(t))
			return -EIO;
		if (value != t->thread.gs_base)
			return (int)arch_prctl_task(t, ARCH_SET_GS, value);
		return 0;
	case UREG_EFLAGS:
		set_user_flags(t, value);
		return 0;
	// Keeps the low 32 bits and extends their sign: 0xffffffff is stored as -1, so a tracer that
	// writes a 32-bit -1 gets the same "no system call" value as one that writes 64 bits.
	case UREG_ORIG_AX:
		*frame_word(t, off) = (unsigned long)(long)(int)value;
		return 0;
	default:
		*frame_word(t, off) = value;
		return 0;
	}
}

extern "C" int set_debug_register(struct task_struct *t, int n, unsigned long value)
{
	struct thread_state *th = &t->thread;
	switch (n) {
	case 0: case 1: case 2: case 3: {
		// Leaves room for the widest watchpoint: a 64-bit task's address may be at most the limit
		// minus 8, so that 8 bytes from there end at the last user byte. For a 32-bit task the
		// width is 4 and the margin 3.
		unsigned long limit = task_addr_limit(t) - (task_ia32(t) ? 3 : 7);
		if (value >= limit)
			return -EIO;
		unsigned long *dr[] = {&th->dr0, &th->dr1, &th->dr2, &th->dr3};
		*dr[n] = value;
		return 0;
	}
	case 6:
		if (value >> 32)
			return -EIO;
		th->dr6 = value;
		return 0;
	case 7: {
		unsigned long kept;
		// A refused value returns before anything is stored. What is saved is the checked form in
		// kept, which may differ from what the tracer wrote.
		if (int err = dr7_check(value, &kept); err)
			return err;
		th->dr7 = kept;
		// The flag makes the context switch load dr0 to dr3 and dr7 for this task; without it the
		// saved values would never reach the processor.
		if (kept)
			set_tsk_ti_flag(t, TI_DEBUG);
		else
			clear_tsk_ti_flag(t, TI_DEBUG);
		return 0;
	}
	default:
		return -EIO;
	}
}

// Registers 4 and 5 read as 0, whereas writing them fails with -EIO.
static unsigned long get_debug_register(struct task_struct *t, int n)
{
	const struct thread_state *th = &t->thread;
	switch (n) {
	case 0: return th->dr0;
	case 1: return th->dr1;
	case 2: return th->dr2;
	case 3: return th->dr3;
	case 6: return th->dr6;
	case 7: return th->dr7;
	default: return 0;
	}
}

// The 32-bit user area's register offsets, as 64-bit frame offsets.
static int reg32_to_64(u32 off)
{
	// The order is the layout of the 32-bit register block, one entry per 4-byte word: offset 24
	// is entry 6, ax. Offset 68 would be entry 17, past the end, and gives -1.
	static constexpr int map[] = {UREG_BX, UREG_CX, UREG_DX, UREG_SI, UREG_DI, UREG_BP, UREG_AX, UREG_DS, UREG_ES,
				      UREG_FS, UREG_GS, UREG_ORIG_AX, UREG_IP, UREG_CS, UREG_EFLAGS, UREG_SP, UREG_SS};
	return off / 4 < sizeof(map) / sizeof(map[0]) ? map[off / 4] : -1;
}

extern "C" int get_user_reg32(struct task_struct *t, u32 off, u32 *val)
{
	if (off % 4 || off > USER32_AREA_END)
		return -EIO;
	if (off >= USER32_DEBUGREG && off <= USER32_DEBUGREG + 7 * 4) {
		*val = (u32)get_debug_register(t, (int)(off - USER32_DEBUGREG) / 4);
		return 0;
	}
	// Words of the user area that are neither registers nor debug registers read as zero; the
	// write side accepts and drops them.
	int off64 = reg32_to_64(off);
	*val = off64 < 0 ? 0 : (u32)get_user_reg(t, (unsigned long)off64);
	return 0;
}

extern "C" int put_user_reg32(struct task_struct *t, u32 off, u32 val)
{
	if (off % 4 || off > USER32_AREA_END)
		return -EIO;
	if (off >= USER32_DEBUGREG && off <= USER32_DEBUGREG + 7 * 4)
		return set_debug_register(t, (int)(off - USER32_DEBUGREG) / 4, val);
	int off64 = reg32_to_64(off);
	if (off64 < 0)
		return 0;
	switch (off64) {
	case UREG_DS: case UREG_ES: case UREG_FS: case UREG_GS: case UREG_CS: case UREG_SS:
		return set_segment_selector(t, (unsigned long)off64, (u16)val);
	case UREG_EFLAGS:
		set_user_flags(t, val);
		return 0;
	// Sign-extended as in the 64-bit path; the plain store below would turn a 32-bit -1 into
	// 4294967295.
	case UREG_ORIG_AX:
		*frame_word(t, (unsigned long)off64) = (unsigned long)(long)(int)val;
		return 0;
	default:
		*frame_word(t, (unsigned long)off64) = val;
		return 0;
	}
}

extern "C" int general_regs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
				unsigned int count, const void *kbuf)
{
	if (pos % 8 || count % 8 || pos + count > sizeof(struct user_regs_struct))
		return -EIO;
	const unsigned long *w = (const unsigned long *)kbuf;
	// The buffer starts with the word for pos, not for register 0: pos 16 with count 24 writes
	// offsets 16, 24 and 32. A refused word ends the loop, and the words before it stay written.
	for (unsigned int off = pos; off < pos + count; off += 8)
		if (int err = put_user_reg(target, off, *w++); err)
			return err;
	return 0;
}

extern "C" int general_regs32_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
				  unsigned int count, const void *kbuf)
{
	if (pos % 4 || count % 4 || pos + count > sizeof(struct user_regs_struct32))
		return -EIO;
	const u32 *w = (const u32 *)kbuf;
	// Goes through put_user_reg32 in 4-byte steps, so each 32-bit word is widened and checked as a
	// single poke would be.
	for (unsigned int off = pos; off < pos + count; off += 4)
		if (int err = put_user_reg32(target, off, *w++); err)
			return err;
	return 0;
}

// A stopped task's FPU image, made when it has none yet.
static struct i387_fxsave_struct *writable_fxsave(struct task_struct *t)
{
	// Must come before the image is touched, since a task that never used the FPU has no save area
	// to point at.
	if (init_fpu(t))
		return nullptr;
	return &t->thread.fpu.xstate->fxsave;
}

extern "C" int xfpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			   unsigned int count, const void *kbuf)
{
	if (pos + count > sizeof(struct i387_fxsave_struct))
		return -EIO;
	struct i387_fxsave_struct *fx = writable_fxsave(target);
	if (!fx)
		return -ENOMEM;
	memcpy((char *)fx + pos, kbuf, count);
	// Reserved MXCSR bits would fault on the task's next restore.
	fx->mxcsr &= mxcsr_feature_mask;
	return 0;
}

extern "C" int fpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			  unsigned int count, const void *kbuf)
{
	if (pos + count > sizeof(struct i387_env))
		return -EIO;
	if (!writable_fxsave(target))
		return -ENOMEM;
	// The older layout isn't stored anywhere, so the whole image is converted out, the caller's
	// bytes are laid over it and the result is converted back. A partial write thus keeps the
	// fields it doesn't cover.
	struct i387_env env;
	convert_from_fxsr(&env, target);
	memcpy((char *)&env + pos, kbuf, count);
	convert_to_fxsr(target, &env);
	return 0;
}

extern "C" int fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	return xfpregs_active(target, regset);
}

// A whole register set between the tracer's buffer and the tracee.
extern "C" int regset_to_user(struct task_struct *child, const struct user_regset *rs, unsigned int size, void *data)
{
	if (!access_ok(data, size))
		return -EIO;
	// Large enough for the biggest set moved here, the FXSAVE image; the size passed in must not
	// exceed it.
	char buf[sizeof(struct i387_fxsave_struct)];
	static_assert(sizeof(buf) >= sizeof(struct user_regs_struct));
	if (int err = rs->get(child, rs, 0, size, buf); err)
		return err;
	// copy_to_user returns the number of bytes it could not copy, so anything but zero becomes
	// -EFAULT.
	return copy_to_user(data, buf, size) ? -EFAULT : 0;
}

extern "C" int regset_from_user(struct task_struct *child, const struct user_regset *rs, unsigned int size,
			    const void *data)
{
	if (!access_ok(data, size))
		return -EIO;
	char buf[sizeof(struct i387_fxsave_struct)];
	// The whole set is fetched before the tracee is touched, so a faulting buffer changes no
	// register.
	if (copy_from_user(buf, data, size))
		return -EFAULT;
	return rs->set(child, rs, 0, size, buf);
}

// The view is that of the tracer, not of the tracee: the caller's own layout decides the format
// and size it is given. Set 0 holds the general registers, set 1 the floating-point ones.
static const struct user_regset *caller_regset(int n) { return &task_user_regset_view(current)->regsets[n]; }

extern "C" long arch_ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKUSR: {
		if (addr % 8 || addr >= USER_AREA_SIZE)
			return -EIO;
		// Aligned offsets that fall in neither register block read as 0, but poking them fails
		// with -EIO.
		unsigned long v = 0;
		if (addr < sizeof(struct user_regs_struct))
			v = get_user_reg(child, addr);
		else if (addr >= USER_DEBUGREG && addr <= USER_DEBUGREG + 7 * 8)
			v = get_debug_register(child, (int)(addr - USER_DEBUGREG) / 8);
		return copy_to(user_out<unsigned long>((unsigned long *)data), &v);
	}
	case PTRACE_POKEUSR:
		if (addr % 8 || addr >= USER_AREA_SIZE)
			return -EIO;
		if (addr < sizeof(struct user_regs_struct))
			return put_user_reg(child, addr, data);
		if (addr >= USER_DEBUGREG && addr <= USER_DEBUGREG + 7 * 8)
			return set_debug_register(child, (int)(addr - USER_DEBUGREG) / 8, data);
		return -EIO;
	case PTRACE_GETREGS:
		return regset_to_user(child, caller_regset(0), caller_regset(0)->n * caller_regset(0)->size,
				      (void *)data);
	case PTRACE_SETREGS:
		return regset_from_user(child, caller_regset(0), caller_regset(0)->n * caller_regset(0)->size,
					(const void *)data);
	case PTRACE_GETFPREGS:
		return regset_to_user(child, caller_regset(1), sizeof(struct i387_fxsave_struct), (void *)data);
	case PTRACE_SETFPREGS:
		return regset_from_user(child, caller_regset(1), sizeof(struct i387_fxsave_struct), (const void *)data);
	case PTRACE_GET_THREAD_AREA:
		if ((long)addr < 0)
			return -EIO;
		return get_tls_slot(child, (int)addr, user_inout<struct segment_record>((struct segment_record *)data));
	case PTRACE_SET_THREAD_AREA:
		if ((long)addr < 0)
			return -EIO;
		return set_tls_slot(child, (int)addr, user_inout<struct segment_record>((struct segment_record *)data), 0);
	case PTRACE_ARCH_PRCTL:
		// The arguments arrive swapped: data carries the operation and addr its address.
		return arch_prctl_task(child, (int)data, addr);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

// The saved word doubles as a cache that avoids needless MSR writes. For another task only the
// copy changes, and the context switch loads it, provided that task's TI_DEBUGCTLMSR flag leads
// the switch to look.
static void write_debugctl(struct task_struct *t, u64 value)
{
	if (value == t->thread.debugctl)
		return;
	t->thread.debugctl = value;
	if (t == current)
		wrmsr(MSR_IA32_DEBUGCTLMSR, value);
}

static void clear_block_step(struct task_struct *t)
{
	write_debugctl(t, t->thread.debugctl & ~(u64)DEBUGCTL_BTF);
	// Branch-trace bits may share the word, so the flag goes only when no bit is left.
	if (!t->thread.debugctl)
		clear_tsk_ti_flag(t, TI_DEBUGCTLMSR);
}

// The linear address of the task's next instruction; all ones when its
// code selector names no LDT entry.
static unsigned long linear_ip(struct task_struct *t, const struct entry_regs *f)
{
	unsigned long ip = f->ip;
	// Only LDT code segments can have a nonzero base here; for the others the instruction pointer
	// is already linear.
	if (!(f->cs & 4) || !t->mm)
		return ip;
	unsigned long index = f->cs >> 3;
	mm_context_t *ctx = &t->mm->context;
	// The lock keeps the table and its size consistent with each other while the entry is read.
	mutex_lock(&ctx->lock);
	unsigned long addr;
	if (!ctx->ldt || index >= (unsigned long)ctx->ldt_size) {
		addr = ~0ul;
	} else {
		u64 d = ((const u64 *)ctx->ldt)[index];
		// Bit 54 of a descriptor is the default-size bit. With it clear only the low 16 bits of ip
		// count: ip 0x12345 with base 0x40000 gives 0x42345.
		if (!((d >> 54) & 1)) // a 16-bit segment
			ip &= 0xffff;
		addr = ip + descriptor_base(d);
	}
	mutex_unlock(&ctx->lock);
	return addr;
}

static bool sets_trap_flag(struct task_struct *t, const struct entry_regs *f)
{
	// An x86 instruction is at most 15 bytes long. Fewer may be readable near the end of a
	// mapping, so the decoder gets the count actually read, and nothing readable counts as no.
	u8 bytes[15];
	unsigned long addr = linear_ip(t, f);
	int got = task_access_memory(t, addr, bytes, sizeof(bytes), 0);
	return got > 0 && bytes_set_trap_flag(bytes, got, f->cs == __USER_CS);
}

// Sets the trap flag while remembering who owns it. TI_FORCED_TF means the tracer put it there and
// it must be removed later; without that mark the flag belongs to the program and has to survive.
static void enable_step(struct task_struct *t, bool block)
{
	struct entry_regs *f = task_frame(t);
	if (test_tsk_thread_flag(t, TI_SINGLESTEP))
		f->flags |= X86_EFLAGS_TF; // the debug trap cleared a TF the task set itself
	set_tsk_ti_flag(t, TI_SINGLESTEP);
	// Read after the flag may have been put back above, so a repeated step sees it set and relies
	// on TI_FORCED_TF to tell whose it is.
	unsigned long old = f->flags;
	f->flags |= X86_EFLAGS_TF;
	bool block_ok;
	// The next instruction will set the flag itself, so from then on it is the program's. Dropping
	// the forced mark stops user_disable_single_step from clearing it.
	if (sets_trap_flag(t, f)) {
		clear_tsk_ti_flag(t, TI_FORCED_TF);
		block_ok = false;
	} else if (old & X86_EFLAGS_TF) {
		// Example: a first step from clear flags sets TI_FORCED_TF; the second finds the flag set
		// and the mark present, so block stepping is still allowed. If the program had set it, the
		// mark is absent and plain stepping is used.
		block_ok = test_tsk_thread_flag(t, TI_FORCED_TF);
	} else {
		set_tsk_ti_flag(t, TI_FORCED_TF);
		block_ok = true;
	}
	if (block_ok && block) {
		// Set before the word is written, so that a later switch to the task loads it.
		set_tsk_ti_flag(t, TI_DEBUGCTLMSR);
		write_debugctl(t, t->thread.debugctl | DEBUGCTL_BTF);
	} else {
		clear_block_step(t);
	}
}

extern "C" void user_enable_single_step(struct task_struct *child) { enable_step(child, false); }

extern "C" void user_enable_block_step(struct task_struct *child) { enable_step(child, true); }

extern "C" void user_disable_single_step(struct task_struct *child)
{
	clear_block_step(child);
	clear_tsk_ti_flag(child, TI_SINGLESTEP);
	// Without the mark the trap flag is the program's own and stays in the frame.
	if (test_tsk_thread_flag(child, TI_FORCED_TF)) {
		clear_tsk_ti_flag(child, TI_FORCED_TF);
		task_frame(child)->flags &= ~X86_EFLAGS_TF;
	}
}

extern "C" void arch_ptrace_detach(struct task_struct *child)
{
	user_disable_single_step(child);
	clear_tsk_ti_flag(child, TI_SYSCALL_EMU);
	// A task with a debug store area may have branch tracing on. The step bit is already gone, so
	// a word left at zero after this mask means the context switch has nothing more to load.
	if (child->thread.ds_area) {
		write_debugctl(child, child->thread.debugctl & ~(u64)bts_debugctl_mask);
		if (!child->thread.debugctl)
			clear_tsk_ti_flag(child, TI_DEBUGCTLMSR);
		clear_tsk_ti_flag(child, TI_BTS_TRACE_TS);
	}
}

extern "C" void send_trap_signal(struct task_struct *t, struct entry_regs *frame, int error_code)
{
	send_debug_trap_signal(t, frame, error_code, TRAP_BRKPT);
}

extern "C" void send_debug_trap_signal(struct task_struct *t, struct entry_regs *frame, int error_code, int code)
{
	// Vector 1 is the debug exception; the thread state records it as if the processor had raised
	// it, also when the trap is made up at a system call's exit.
	t->thread.trap_number = 1;
	t->thread.error_code = (unsigned long)error_code;
	struct siginfo info;
	// Clears the fields not set below, so no old stack bytes travel with the signal.
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGTRAP;
	info.si_code = code;
	info.si_addr = user_mode(frame) ? (void *)frame->ip : nullptr;
	(void)force_sig_info(SIGTRAP, &info, t);
}

// The tracer's stop at a system call's entry or exit; a signal it left
// in the exit code is sent on.
static void syscall_trace_stop(void)
{
	struct task_struct *me = current;
	if (!(me->ptrace & PT_PTRACED))
		return;
	// With PT_TRACESYSGOOD the stop reports 0x85 instead of plain SIGTRAP, 5, so the tracer can
	// tell a system-call stop from a real trap.
	ptrace_notify(SIGTRAP | ((me->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
	if (me->exit_code) {
		(void)send_sig(me->exit_code, me, 1);
		// Cleared once sent, or the next stop would deliver the same signal again.
		me->exit_code = 0;
	}
}

extern "C" long trace_syscall_entry(struct entry_regs *regs)
{
	struct task_struct *me = current;
	if (test_tsk_thread_flag(me, TI_SINGLESTEP))
		regs->flags |= X86_EFLAGS_TF; // a step that entered through SYSCALL goes on
	if (test_tsk_thread_flag(me, TI_SECCOMP))
		__secure_computing((int)regs->orig_ax);
	// Under emulation the result is -1 whatever the tracer does during the stop; the call itself
	// isn't to run.
	long ret = test_tsk_thread_flag(me, TI_SYSCALL_EMU) ? -1 : 0;
	if (test_tsk_thread_flag(me, TI_SYSCALL_EMU) || test_tsk_thread_flag(me, TI_SYSCALL_TRACE)) {
		// An engine that aborts the call leaves no stop for the tracer.
		if ((me->utrace_flags & UTRACE_EVENT(SYSCALL_ENTRY)) && utrace_report_syscall_entry(regs))
			ret = -1;
		else
			syscall_trace_stop();
	}
	// orig_ax is read after the stop, so a number the tracer changed there is the one returned.
	return ret ? ret : (long)regs->orig_ax;
}

extern "C" void trace_syscall_exit(struct entry_regs *regs)
{
	struct task_struct *me = current;
	if (test_tsk_thread_flag(me, TI_SYSCALL_TRACE)) {
		if (me->utrace_flags & UTRACE_EVENT(SYSCALL_EXIT))
			utrace_report_syscall_exit(regs);
		syscall_trace_stop();
	}
	// A step over the system call is reported here by a made-up trap, after the exit stop, and
	// only if a tracer or a signal-watching engine is there to take it. Under emulation no call
	// ran, so none is sent.
	if (!test_tsk_thread_flag(me, TI_SYSCALL_EMU) && test_tsk_thread_flag(me, TI_SINGLESTEP) &&
	    ((me->ptrace & PT_PTRACED) || (me->utrace_flags & UTRACE_EVENT_SIGNAL_ALL)))
		send_trap_signal(me, regs, 0);
}
