// Futex words are changed with locked instructions straight on user
// memory; a fault is never resolved here: it lands on the fixup and comes
// back as -EFAULT.
#include <quarn/errno.h>
#include <quarn/extable.h>
#include <quarn/futex.h>
#include <quarn/hardirq.h>
#include <quarn/uaccess.h>
#include <asm/futex.h>

static int cmpxchg_word(u32 *uaddr, u32 oldval, u32 newval, u32 *curval)
{
	// A raised count keeps the fault handler from resolving the fault:
	// callers hold a bucket lock and must not sleep.
	preempt_count() += 1;
	int err = 0;
	u32 cur = oldval;
	__asm__ __volatile__("1:	lock cmpxchgl %3, %1\n"
			     "2:\n"
			     ".pushsection .text.fixup,\"ax\"\n"
			     "3:	movl %4, %2\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE(1b, 3b)
			     : "+a"(cur), "+m"(*uaddr), "+r"(err)
			     : "r"(newval), "i"(-EFAULT)
			     : "memory");
	preempt_count() -= 1;
	*curval = cur;
	return err;
}

extern "C" int futex_atomic_cmpxchg_inatomic(u32 *uaddr, u32 oldval, u32 newval, u32 *curval)
{
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	return cmpxchg_word(uaddr, oldval, newval, curval);
}

// The operation as a loop of compare-and-exchange: one locked form serves
// every operation, and the old value is what the exchange saw.
static int apply_op(int op, u32 oparg, u32 *uaddr, u32 *oldval)
{
	u32 old = __atomic_load_n(uaddr, __ATOMIC_RELAXED);
	for (;;) {
		u32 val;
		switch (op) {
		case FUTEX_OP_SET: val = oparg; break;
		case FUTEX_OP_ADD: val = old + oparg; break;
		case FUTEX_OP_OR: val = old | oparg; break;
		case FUTEX_OP_ANDN: val = old & ~oparg; break;
		case FUTEX_OP_XOR: val = old ^ oparg; break;
		default: return -ENOSYS;
		}
		u32 cur;
		if (int err = cmpxchg_word(uaddr, old, val, &cur); err < 0)
			return err;
		if (cur == old) {
			*oldval = old;
			return 0;
		}
		old = cur;
	}
}

// Sign-extends the 12-bit field at bit shift.
static int field12(int encoded, int shift) { return (int)((unsigned)encoded << (20 - shift)) >> 20; }

extern "C" int futex_atomic_op_inuser(int encoded_op, u32 *uaddr)
{
	int op = (encoded_op >> 28) & 7;
	int cmp = (encoded_op >> 24) & 15;
	int oparg = field12(encoded_op, 12);
	int cmparg = field12(encoded_op, 0);
	if ((unsigned)encoded_op & (FUTEX_OP_OPARG_SHIFT << 28u))
		oparg = 1 << (oparg & 31);
	if (op > FUTEX_OP_XOR || cmp > FUTEX_OP_CMP_GE)
		return -ENOSYS;
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	u32 old;
	if (int err = apply_op(op, (u32)oparg, uaddr, &old); err < 0)
		return err;
	int v = (int)old;
	switch (cmp) {
	case FUTEX_OP_CMP_EQ: return v == cmparg;
	case FUTEX_OP_CMP_NE: return v != cmparg;
	case FUTEX_OP_CMP_LT: return v < cmparg;
	case FUTEX_OP_CMP_LE: return v <= cmparg;
	case FUTEX_OP_CMP_GT: return v > cmparg;
	default: return v >= cmparg;
	}
}
