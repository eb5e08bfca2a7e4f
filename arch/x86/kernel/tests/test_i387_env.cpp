// The legacy x87 environment of 32-bit tools against the FXSAVE image: the
// full tag word worked out from each register's value (the image keeps
// tags by physical register, values by stack slot), the selectors, and the
// way back.
#include <quarn/sched.h>
#include <asm/compat.h>
#include <asm/i387.h>
#include <asm/ptrace.h>
#include <gtest/gtest.h>
#include <quarn/string.h>
#include "host_shims.h"

namespace {

alignas(16) unsigned char stack_area[THREAD_SIZE];
union task_xstate image;
struct task_struct other;

struct task_struct *task_with_image()
{
	memset(&image, 0, sizeof(image));
	memset(stack_area, 0, sizeof(stack_area));
	other.stack = stack_area;
	other.thread.fpu.xstate = &image;
	return &other;
}

// An 80-bit value: the significand's four words, then sign and exponent.
void put_reg(unsigned int slot, u64 significand, u16 exponent)
{
	u8 *r = (u8 *)image.fxsave.st_space + 16 * slot;
	memcpy(r, &significand, 8);
	memcpy(r + 8, &exponent, 2);
}

struct tag_case {
	const char *what;
	u64 significand;
	u16 exponent;
	u32 tag;
};

const tag_case tag_cases[] = {
	{"a normal number is valid", 0x8000000000000000ull, 0x3fff, 0},
	{"a negative normal number is valid", 0xc000000000000000ull, 0xc000, 0},
	{"zero", 0, 0, 1},
	{"negative zero", 0, 0x8000, 1},
	{"a denormal is special", 1, 0, 2},
	{"infinity is special", 0x8000000000000000ull, 0x7fff, 2},
	{"an unnormal (integer bit clear) is special", 0x4000000000000000ull, 0x3fff, 2},
};

TEST(i387_env, tag_word_of_every_kind_of_value)
{
	for (unsigned int top : {0u, 3u, 7u}) {
		for (const auto &c : tag_cases) {
			SCOPED_TRACE(testing::Message() << c.what << ", top " << top);
			struct task_struct *t = task_with_image();
			image.fxsave.swd = (u16)(top << 11);
			// Physical register 5 holds the value, at stack slot (5 - top) & 7.
			image.fxsave.twd = 1u << 5;
			put_reg((5 - top) & 7, c.significand, c.exponent);
			struct i387_env env;
			convert_from_fxsr(&env, t);
			u32 want = 0xffff0000u | (0xffffu & ~(3u << 10)) | (c.tag << 10);
			EXPECT_EQ(env.twd, want);
		}
	}
	struct task_struct *t = task_with_image();
	struct i387_env env;
	convert_from_fxsr(&env, t);
	EXPECT_EQ(env.twd, 0xffffffffu) << "all registers empty";
}

TEST(i387_env, words_selectors_and_registers_round_trip)
{
	struct task_struct *t = task_with_image();
	image.fxsave.cwd = 0x37f, image.fxsave.swd = 0x3800 | 0x41;
	image.fxsave.twd = 0x81, image.fxsave.fop = 0x5d9;
	image.fxsave.rip = 0x1'0804'8123ull, image.fxsave.rdp = 0x0804'9000ull;
	put_reg(0, 0x8000000000000000ull, 0x3fff); // ST0 is physical 7
	put_reg(1, 0, 0);			     // ST1 is physical 0
	t->thread.ds_sel = 0x2b;
	((struct entry_regs *)(stack_area + THREAD_SIZE) - 1)->cs = 0x23;

	struct i387_env env;
	convert_from_fxsr(&env, t);
	EXPECT_EQ(env.cwd, 0xffff037fu);
	EXPECT_EQ(env.swd, 0xffff3841u);
	EXPECT_EQ(env.twd, 0xffff3ffdu); // physical 0 zero, 7 valid
	EXPECT_EQ(env.fip, 0x08048123u) << "the offsets are their low halves";
	EXPECT_EQ(env.fdp, 0x08049000u);
	EXPECT_EQ(env.fcs, 0x05d90023u) << "the user's code selector, the opcode above it";
	EXPECT_EQ(env.fds, 0xffff002bu);
	EXPECT_EQ(memcmp(env.st_space, image.fxsave.st_space, 10), 0);
	EXPECT_EQ(memcmp(env.st_space + 10, (u8 *)image.fxsave.st_space + 16, 10), 0);

	struct i387_fxsave_struct before = image.fxsave;
	memset(&image, 0x5a, sizeof(image));
	convert_to_fxsr(t, &env);
	EXPECT_EQ(image.fxsave.cwd, before.cwd);
	EXPECT_EQ(image.fxsave.swd, before.swd);
	EXPECT_EQ(image.fxsave.twd, before.twd);
	EXPECT_EQ(image.fxsave.fop, before.fop);
	EXPECT_EQ(image.fxsave.rip, 0x08048123ull);
	EXPECT_EQ(image.fxsave.rdp, before.rdp);
	for (unsigned int i = 0; i < 8; i++)
		EXPECT_EQ(memcmp((u8 *)image.fxsave.st_space + 16 * i, (u8 *)before.st_space + 16 * i, 10), 0)
			<< "register " << i;
	EXPECT_EQ(image.fxsave.mxcsr, 0x5a5a5a5au) << "the environment has no MXCSR to give";
}

} // namespace

// The FPU code's cache set-up is linked with the conversions.
extern "C" void panic(const char *fmt, ...)
{
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
