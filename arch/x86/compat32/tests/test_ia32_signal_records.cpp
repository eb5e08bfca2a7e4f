// The 32-bit signal records against the native ones: what a 32-bit
// siginfo receives of each class (and what it keeps of its old bytes),
// what comes back from one, and both forms of sigaction.
#include <gtest/gtest.h>
#include <quarn/string.h>
#include <asm/ia32_signal.h>
#include "fake_user_copy.h"

namespace {

// One expected 32-bit word at a byte offset from the start of the 32-bit record.
struct field {
	unsigned int offset;
	u32 value;
};

// One signal class. The fill function sets only that class's native fields, and len serves both as
// the expected return value and as the first byte that must stay untouched.
struct to_case {
	const char *what;
	int code;
	void (*fill)(siginfo *);
	unsigned int len; // leading bytes written
	std::vector<field> fields; // from 12 on
};

// Offsets begin at 12 because signal number, errno and code take the first three words. Several
// pointers and times have bits above the low word, so a value taken from the wrong half is
// noticed: 0x1234567890abcdef must give 0x90abcdef.
const to_case to_cases[] = {
	{"sent by a user: pid, uid and the value's low half", SI_QUEUE,
	 [](siginfo *i) { i->si_pid = 41, i->si_uid = 1000, i->si_ptr = (void *)0x1234567890abcdefull; }, 24,
	 {{12, 41}, {16, 1000}, {20, 0x90abcdef}}},
	{"kill class: pid and uid", SI_USER, [](siginfo *i) { i->si_pid = 7, i->si_uid = 3; }, 20, {{12, 7}, {16, 3}}},
	{"timer: id, overrun, value", SI_TIMER,
	 [](siginfo *i) { i->si_tid = 5, i->si_overrun = 9, i->si_ptr = (void *)0xffffffff00000042ull; }, 24,
	 {{12, 5}, {16, 9}, {20, 0x42}}},
	{"poll: the band's low half and the descriptor", (int)(__SI_POLL | 1),
	 [](siginfo *i) { i->si_band = 0x1'0000'0011l, i->si_fd = 4; }, 20, {{12, 0x11}, {16, 4}}},
	{"fault: only the address's low half", SEGV_MAPERR,
	 [](siginfo *i) { i->si_addr = (void *)0x7fff'dead'beefull; }, 16, {{12, 0xdeadbeef}}},
	{"child: pid, uid, status and the times cut to 32 bits", CLD_EXITED,
	 [](siginfo *i) {
		 i->si_pid = 12, i->si_uid = 2, i->si_status = 3;
		 // The user time 0x100000005 is cut to 5, while a system time of -1 stays all ones.
		 i->si_utime = 0x1'0000'0005l, i->si_stime = -1;
	 },
	 32, {{12, 12}, {16, 2}, {20, 3}, {24, 5}, {28, 0xffffffff}}},
	{"real time: pid, uid, value", (int)(__SI_RT | 0),
	 [](siginfo *i) { i->si_pid = 8, i->si_uid = 6, i->si_int = -2; }, 24, {{12, 8}, {16, 6}, {20, 0xfffffffe}}},
	{"message queue: as real time", SI_MESGQ,
	 [](siginfo *i) { i->si_pid = 1, i->si_uid = 0, i->si_int = 77; }, 24, {{12, 1}, {16, 0}, {20, 77}}},
};

TEST(ia32_signal_records, siginfo_to_compat_writes_each_class_and_keeps_the_rest)
{
	for (const auto &c : to_cases) {
		SCOPED_TRACE(c.what);
		siginfo native;
		// Native fields outside the class hold 0x5a and the output holds 0xaa. A converter that
		// copies too much therefore changes bytes past len, and the loop at the end of the case
		// finds them.
		memset(&native, 0x5a, sizeof(native));
		native.si_signo = 10, native.si_errno = -3, native.si_code = c.code;
		c.fill(&native);
		compat_siginfo out;
		memset(&out, 0xaa, sizeof(out));
		EXPECT_EQ(siginfo_to_compat(&out, &native), c.len);
		const u8 *b = (const u8 *)&out;
		u32 w[3];
		memcpy(w, b, sizeof(w));
		EXPECT_EQ(w[0], 10u);
		EXPECT_EQ(w[1], (u32)-3);
		// The cast through s16 drops the bits above the low half and keeps a negative code
		// negative: a low half of 0xfffe is expected as 0xfffffffe.
		EXPECT_EQ(w[2], (u32)(s32)(s16)c.code) << "the code is its low half sign-extended";
		for (const auto &f : c.fields) {
			u32 v;
			memcpy(&v, b + f.offset, 4);
			EXPECT_EQ(v, f.value) << "at " << f.offset;
		}
		for (unsigned int i = c.len; i < sizeof(out); i++)
			ASSERT_EQ(b[i], 0xaa) << "byte " << i << " is not the class's and was written";
	}
}

TEST(ia32_signal_records, siginfo_to_user32_writes_only_the_class_prefix)
{
	siginfo native{};
	native.si_signo = SIGSEGV, native.si_code = SEGV_ACCERR, native.si_addr = (void *)0x8048000;
	compat_siginfo out;
	memset(&out, 0xaa, sizeof(out));
	ASSERT_EQ(siginfo_to_user32(user_out<compat_siginfo>(&out), &native), 0);
	EXPECT_EQ(out.si_code, 2);
	EXPECT_EQ(out._sifields._sigfault._addr, 0x8048000u);
	// Pad word 1 lies at offset 16, just after the 16 bytes a fault record uses, so it must keep
	// the caller's fill.
	EXPECT_EQ(out._sifields._pad[1], (s32)0xaaaaaaaa);
	// The prefix reaches the faulting page: nothing of it is taken as written.
	auto *edge = (compat_siginfo *)(bad_page - 8);
	// Only eight bytes lie before bad_page, so the number and errno fit in front of it and the
	// code at offset 8 is the first word to fault.
	EXPECT_EQ(siginfo_to_user32(user_out<compat_siginfo>(edge), &native), -EFAULT);
}

TEST(ia32_signal_records, siginfo_from_user32_takes_pid_uid_and_widens_the_value)
{
	compat_siginfo in;
	memset(&in, 0xcc, sizeof(in));
	in.si_signo = 40, in.si_errno = 0, in.si_code = SI_QUEUE;
	// The top bit of the value is set on purpose: sign extension would turn it into
	// 0xfffffffffffffff0.
	in._sifields._rt._pid = 99, in._sifields._rt._uid = 1001, in._sifields._rt._sigval.sival_ptr = 0xfffffff0u;
	siginfo native;
	// The native record starts out dirty, so the zero checks below pass only if the conversion
	// clears the fields it does not take from the user.
	memset(&native, 0x77, sizeof(native));
	ASSERT_EQ(siginfo_from_user32(&native, user_in<compat_siginfo>(&in)), 0);
	EXPECT_EQ(native.si_signo, 40);
	EXPECT_EQ(native.si_code, SI_QUEUE);
	EXPECT_EQ(native.si_pid, 99);
	EXPECT_EQ(native.si_uid, 1001u);
	EXPECT_EQ(native.si_ptr, (void *)0xfffffff0ul) << "zero-extended, never sign-extended";
	EXPECT_EQ(native.si_sys_private, 0) << "nothing of the user's other bytes is taken";
	EXPECT_EQ(native._sifields._pad[27], 0);
	EXPECT_EQ(siginfo_from_user32(&native, user_in<compat_siginfo>((compat_siginfo *)bad_page)), -EFAULT);
}

TEST(ia32_signal_records, sigaction_forms_convert_both_ways)
{
	// The mask is two 32-bit words, low signals first. Bits 0 and 31 of the first are signals 1
	// and 32, and bit 0 of the second is signal 33.
	rt_sigaction32 rt{0x8049000, (u32)(SA_SIGINFO | SA_RESTORER | SA_ONSTACK), 0x8049100, {{0x80000001u, 0x1u}}};
	k_sigaction k;
	memset(&k, 0xee, sizeof(k));
	sigaction_from_rt32(&k, &rt);
	EXPECT_EQ((unsigned long)k.sa.sa_handler, 0x8049000ul);
	EXPECT_EQ(k.sa.sa_flags, SA_SIGINFO | SA_RESTORER | SA_ONSTACK);
	EXPECT_EQ((unsigned long)k.sa.sa_restorer, 0x8049100ul);
	EXPECT_EQ(k.sa.sa_mask, sigmask(1) | sigmask(32) | sigmask(33));
	rt_sigaction32 back;
	sigaction_to_rt32(&back, &k);
	EXPECT_EQ(memcmp(&back, &rt, sizeof(rt)), 0);

	// The classic form has one mask word, placed before the flags: 0x402 has bits 1 and 10 set,
	// which are signals 2 and 11. The handler's top bit is set to catch sign extension.
	classic_sigaction32 classic{0xfffff000, 0x00000402u, (u32)(SA_RESTART | SA_NODEFER), 0x10};
	// k still holds signals 1, 32 and 33 from the first conversion, so the mask has to be replaced
	// as a whole and not merged.
	sigaction_from_classic32(&k, &classic);
	EXPECT_EQ((unsigned long)k.sa.sa_handler, 0xfffff000ul);
	EXPECT_EQ(k.sa.sa_mask, sigmask(2) | sigmask(11)) << "one word: signals 33-64 clear";
	EXPECT_EQ(k.sa.sa_flags, SA_RESTART | SA_NODEFER);
	EXPECT_EQ((unsigned long)k.sa.sa_restorer, 0x10ul);
	// Signal 40 belongs to the upper word, so the classic record must come out the same as it went
	// in.
	k.sa.sa_mask |= sigmask(40);
	classic_sigaction32 cback;
	sigaction_to_classic32(&cback, &k);
	EXPECT_EQ(memcmp(&cback, &classic, sizeof(classic)), 0) << "the second mask word has no place";
}

} // namespace
