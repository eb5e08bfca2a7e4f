// The tracing rules on plain values and a fake task: the flags a tracer
// may change with a forced trap flag hidden, the debug-control fields, the
// selector writes the TLS base already answers, and the instructions that
// set the trap flag themselves.
#include <asm/ptrace_user.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <asm/ldt.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

// The code under test gets only the task pointer, so the register frame must sit where it looks
// for it: directly below the end of the stack that task.stack names. That pointer leads into this
// same object, so a copied fake_task would still work on the first one's stack.
struct fake_task {
	alignas(16) unsigned char stack[THREAD_SIZE] = {};
	struct task_struct task{};
	fake_task() { task.stack = stack; }
	struct entry_regs *frame() { return (struct entry_regs *)(stack + THREAD_SIZE) - 1; }
};

TEST(ptrace_user_flags, only_the_programs_flags_change_and_a_forced_trap_flag_stays_hidden)
{
	// 0x54dd5 is every bit a write can change: CF, PF, AF, ZF, SF, TF, DF, OF, NT, RF and AC. The
	// other bits come from before, so writing 0x3000 over 0x202 neither raises IOPL nor clears IF.
	const struct row {
		const char *name;
		unsigned long before;
		bool forced;
		unsigned long value, after, seen;
		bool forced_after;
	} rows[] = {
		{"carry_set", 0x202, false, 0x203, 0x203, 0x203, false},
		{"iopl_and_if_kept", 0x202, false, 0x3000, 0x202, 0x202, false},
		{"every_allowed_flag", 0x0, false, ~0ul, 0x54dd5, 0x54dd5, false},
		{"vm_and_vif_refused", 0x202, false, 0x20202 | 0x80000, 0x20202 & ~0x20000ul, 0x202, false},
		{"forced_tf_kept_when_tracer_writes_without_it", 0x302, true, 0x202, 0x302, 0x202, true},
		{"tracer_tf_takes_over_the_forced_one", 0x302, true, 0x302, 0x302, 0x302, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		fake_task t;
		t.frame()->flags = r.before;
		if (r.forced)
			set_tsk_ti_flag(&t.task, TI_FORCED_TF);
		set_user_flags(&t.task, r.value);
		EXPECT_EQ(t.frame()->flags, r.after);
		// The frame and the tracer's view differ only while the trap flag is forced: the frame
		// holds 0x302 and the tracer reads 0x202. Once the tracer sets TF itself, the forced mark
		// goes and both are 0x302.
		EXPECT_EQ(get_user_flags(&t.task), r.seen);
		EXPECT_EQ(test_tsk_thread_flag(&t.task, TI_FORCED_TF) != 0, r.forced_after);
	}
}

TEST(ptrace_dr7, io_and_long_execution_breakpoints_are_refused)
{
	// Each slot has a four-bit field from bit 16 up, with the type in the low two bits and the
	// length in the high two. Field 9 (binary 1001) is a write of eight bytes; field 4 (0100) is
	// execution with a two-byte length, which is refused.
	const struct row {
		const char *name;
		unsigned long value;
		int want;
		unsigned long kept;
	} rows[] = {
		{"off", 0, 0, 0},
		{"execute_one_byte", 0x1, 0, 0x1},
		{"write_eight_bytes_field_9", 0x1 | (9ul << 16), 0, 0x1 | (9ul << 16)},
		{"read_write_four_bytes_field_15", 0x4 | (15ul << 20), 0, 0x4 | (15ul << 20)},
		{"execute_two_bytes_field_4", 0x1 | (4ul << 16), -EIO, 0},
		{"execute_four_bytes_field_12_in_slot_3", 0x40 | (12ul << 28), -EIO, 0},
		{"io_breakpoint_field_2", 0x1 | (2ul << 16), -EIO, 0},
		{"upper_half_and_bits_10_to_15_dropped", 0xffffffff00000000ul | 0xfc00 | 0x3, 0, 0x3},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// Refused rows expect 0 here, so dr7_check must leave the result alone when it returns an
		// error.
		unsigned long kept = 0;
		EXPECT_EQ(dr7_check(r.value, &kept), r.want);
		EXPECT_EQ(kept, r.kept);
	}
}

TEST(ptrace_selectors, a_tls_selector_over_its_base_changes_nothing)
{
	// A write is dropped in two cases: the TLS selector over null while a base is set, and null
	// over the TLS selector while the base is 0. With the base the other way round, the same two
	// writes count.
	const struct row {
		const char *name;
		u16 value, sel, tls;
		unsigned long base;
		bool kept;
	} rows[] = {
		{"fs_0x63_over_null_with_base", 0x63, 0, FS_TLS_SEL, 0x1000, true},
		{"fs_0x63_over_null_without_base", 0x63, 0, FS_TLS_SEL, 0, false},
		{"fs_null_over_0x63_without_base", 0, 0x63, FS_TLS_SEL, 0, true},
		{"fs_null_over_0x63_with_base", 0, 0x63, FS_TLS_SEL, 0x1000, false},
		{"gs_0x6b_over_null_with_base", 0x6b, 0, GS_TLS_SEL, 0x2000, true},
		{"gs_other_selector", 0x2b, 0, GS_TLS_SEL, 0x2000, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// The base goes in before the TLS selector, the reverse of the row's order; both are
		// integers, so a swap would compile.
		EXPECT_EQ(selector_write_kept(r.value, r.sel, r.base, r.tls), r.kept);
	}
}

// The selectors a tracer may write are those the tracee could load: a
// bad one would fault the switch into it.
TEST(ptrace_selectors, only_descriptors_a_program_could_load_are_taken)
{
	struct segment_record cleared = {12, 0, 0, SEG_READ_EXEC_ONLY | SEG_NOT_PRESENT};
	// Bits 40 to 47 hold the access byte, which decides each row. 0xf3 is present data of
	// privilege 3, 0x93 the same at privilege 0, and 0x73 lacks the present bit. 0x9e passes
	// despite privilege 0 because conforming code is exempt from that check.
	const struct row {
		const char *name;
		u64 desc;
		bool want;
	} rows[] = {
		{"user_data", 0x00cff3000000ffffull, true},
		{"user_64_bit_code_readable", 0x00affb000000ffffull, true},
		{"tls_flat_data", flat_data_descriptor(0x1000), true},
		{"conforming_readable_code_of_privilege_0", 0x00cf9e000000ffffull, true},
		{"empty_entry", 0, false},
		{"kernel_data", 0x00cf93000000ffffull, false},
		{"kernel_code", 0x00af9b000000ffffull, false},
		{"user_data_not_present", 0x00cf73000000ffffull, false},
		{"execute_only_code", 0x00cff8000000ffffull, false},
		{"tss_system_descriptor", 0x0000e90000000067ull, false},
		{"cleared_tls_slot", record_to_descriptor(&cleared), false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(user_data_descriptor_loadable(r.desc), r.want);
	}
}

TEST(ptrace_step, instructions_that_set_the_trap_flag_are_found_past_their_prefixes)
{
	// The scan ends at the first byte that is no prefix, so the popf after a nop does not count.
	// 0x48 is a REX prefix in 64-bit code only; elsewhere it is an instruction and hides the iret
	// behind it.
	const struct row {
		const char *name;
		std::vector<u8> bytes;
		bool long_mode, want;
	} rows[] = {
		{"popf", {0x9d}, true, true},
		{"iret", {0xcf}, false, true},
		{"prefixed_popf", {0x66, 0xf3, 0x2e, 0x9d}, false, true},
		{"rex_iretq_in_64_bit_code", {0x48, 0xcf}, true, true},
		{"rex_byte_is_an_instruction_in_32_bit_code", {0x48, 0xcf}, false, false},
		{"nop", {0x90, 0x9d}, true, false},
		{"only_prefixes", {0x66, 0x67}, true, false},
		{"nothing_read", {}, true, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// For the empty row data() may be null, so a size of 0 must be answered without reading a
		// byte.
		EXPECT_EQ(bytes_set_trap_flag(r.bytes.data(), (int)r.bytes.size(), r.long_mode), r.want);
	}
}

} // namespace
