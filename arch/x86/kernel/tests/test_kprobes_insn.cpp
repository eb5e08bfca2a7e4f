// What a probe reads of an instruction before copying it: the ModRM
// tables, the re-aim of a RIP-relative displacement at the copy, and which
// copies may run without a single step.
#include <quarn/errno.h>
#include <quarn/kprobes.h>
#include <quarn/string.h>
#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

// One instruction's bytes, which slot() turns into the buffer a probe's copy would occupy. Each
// table-driven test below builds its rows from these, takes a fresh slot per row and hands it to
// the decoder under test. The bytes must fit in INSN_SLOT_SIZE; the rest of the slot is filled
// with 0x90, a one-byte nop, so a decoder that looks past a short instruction finds defined bytes.
struct insn {
	std::vector<u8> bytes;
	std::vector<u8> slot() const
	{
		std::vector<u8> s(INSN_SLOT_SIZE, 0x90);
		memcpy(s.data(), bytes.data(), bytes.size());
		return s;
	}
};

// Rows sit on both sides of the places where a table's bits change, so a table shifted by one
// opcode fails: 0x69 has a ModRM byte while its neighbours 0x68 and 0x6a do not.
TEST(kprobe_opcode_tables, range_edges_hold_their_bits)
{
	const struct row {
		const char *table;
		const u32 *bits;
		u8 opcode;
		bool set;
	} rows[] = {
		{"onebyte_modrm", onebyte_has_modrm, 0x00, true},  {"onebyte_modrm", onebyte_has_modrm, 0x03, true},
		{"onebyte_modrm", onebyte_has_modrm, 0x04, false}, {"onebyte_modrm", onebyte_has_modrm, 0x62, true},
		{"onebyte_modrm", onebyte_has_modrm, 0x68, false}, {"onebyte_modrm", onebyte_has_modrm, 0x69, true},
		{"onebyte_modrm", onebyte_has_modrm, 0x6a, false}, {"onebyte_modrm", onebyte_has_modrm, 0x8f, true},
		{"onebyte_modrm", onebyte_has_modrm, 0x90, false}, {"onebyte_modrm", onebyte_has_modrm, 0xc3, false},
		{"onebyte_modrm", onebyte_has_modrm, 0xd8, true},  {"onebyte_modrm", onebyte_has_modrm, 0xe8, false},
		{"onebyte_modrm", onebyte_has_modrm, 0xff, true},  {"twobyte_modrm", twobyte_has_modrm, 0x0d, true},
		{"twobyte_modrm", twobyte_has_modrm, 0x0e, false}, {"twobyte_modrm", twobyte_has_modrm, 0x25, false},
		{"twobyte_modrm", twobyte_has_modrm, 0x76, true},  {"twobyte_modrm", twobyte_has_modrm, 0x77, false},
		{"twobyte_modrm", twobyte_has_modrm, 0x80, false}, {"twobyte_modrm", twobyte_has_modrm, 0xa2, false},
		{"twobyte_modrm", twobyte_has_modrm, 0xb8, false}, {"twobyte_modrm", twobyte_has_modrm, 0xfe, true},
		{"twobyte_modrm", twobyte_has_modrm, 0xff, false}, {"twobyte_boost", twobyte_boostable, 0x31, true},
		{"twobyte_boost", twobyte_boostable, 0x05, false}, {"twobyte_boost", twobyte_boostable, 0x80, false},
		{"twobyte_boost", twobyte_boostable, 0xa2, false}, {"twobyte_boost", twobyte_boostable, 0xaf, true},
		{"twobyte_boost", twobyte_boostable, 0xfe, true},  {"twobyte_boost", twobyte_boostable, 0xff, false},
	};
	// The cast to int makes the opcode print as a number; a u8 would print as a character.
	for (const auto &r : rows)
		EXPECT_EQ(insn_bit(r.bits, r.opcode), r.set) << r.table << " 0x" << std::hex << (int)r.opcode;
}

TEST(kprobe_rip_relative, displacement_keeps_the_target_from_the_copy)
{
	// Address the instruction was copied from. For mov_rip_to_rax the displacement 0x10 must
	// become from + 0x10 - to = -0x1fdedcb0 in the copy at 0xffffffffa0000000.
	const unsigned long from = 0xffffffff80212340ul;
	const struct row {
		const char *name;
		insn code;
		// Offset of the four displacement bytes, just after the ModRM byte: 3 for 48 8b 05, 2 for
		// ff 25.
		int disp_at; // -1: nothing to re-aim
		unsigned long to;
		int result;
	} rows[] = {
		{"mov_rip_to_rax", {{0x48, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00}}, 3, 0xffffffffa0000000ul, 0},
		{"prefixed_cmp", {{0x66, 0x83, 0x3d, 0xf0, 0xff, 0xff, 0xff, 0x01}}, 3, 0xffffffffa0001000ul, 0},
		{"twobyte_cmov", {{0x0f, 0x44, 0x05, 0x00, 0x01, 0x00, 0x00}}, 3, 0xffffffffa0000020ul, 0},
		{"indirect_jmp", {{0xff, 0x25, 0x08, 0x00, 0x00, 0x00}}, 2, 0xffffffffa0000030ul, 0},
		{"register_operand", {{0x48, 0x89, 0xf8}}, -1, 0xffffffffa0000040ul, 0},
		{"base_register", {{0x48, 0x8b, 0x47, 0x08}}, -1, 0xffffffffa0000050ul, 0},
		{"no_modrm", {{0xe8, 0x05, 0x00, 0x00, 0x00}}, -1, 0xffffffffa0000060ul, 0},
		{"out_of_reach", {{0x48, 0x8b, 0x05, 0x00, 0x00, 0x00, 0x00}}, 3, 0xffff880000000000ul, -ERANGE},
	};
	for (const auto &r : rows) {
		std::vector<u8> copy = r.code.slot();
		std::vector<u8> before = copy;
		// The copy's run-time address is passed apart from the buffer, so a row can claim any
		// distance without memory being there. A distance beyond a signed 32-bit displacement
		// gives -ERANGE.
		EXPECT_EQ(insn_reaim_rip_relative(copy.data(), from, r.to), r.result) << r.name;
		// An instruction without a RIP-relative operand, or one refused, must leave the whole slot
		// as it was.
		if (r.disp_at < 0 || r.result) {
			EXPECT_EQ(copy, before) << r.name;
			continue;
		}
		s32 old_disp, new_disp;
		// The displacement can lie at an odd offset, so it is copied out instead of read through a
		// cast pointer.
		memcpy(&old_disp, before.data() + r.disp_at, 4);
		memcpy(&new_disp, copy.data() + r.disp_at, 4);
		// Both point at one byte; RIP is the next instruction's either way.
		EXPECT_EQ(from + old_disp, r.to + new_disp) << r.name;
		// Prefixes, opcode and ModRM byte must survive the rewrite.
		EXPECT_EQ(memcmp(copy.data(), before.data(), r.disp_at), 0) << r.name;
	}
}

// A copy can be boosted when it runs to its end without fixing up anything afterwards. Relative
// jumps and calls cannot, as they count from the copy's own address. Some prefixes are skipped and
// the opcode after them decides, as with 0x3e, 0x64 and 0xf3; others, 0x2e, 0x67 and 0xf0, refuse
// at once. Two-byte opcodes follow the twobyte_boostable table.
TEST(kprobe_boost, which_copies_run_without_a_step)
{
	const struct row {
		const char *name;
		insn code;
		bool boost;
	} rows[] = {
		{"mov_reg", {{0x48, 0x89, 0xf8}}, true},
		{"lea", {{0x48, 0x8d, 0x47, 0x01}}, true},
		{"push_rbp", {{0x55}}, true},
		{"ret", {{0xc3}}, true},
		{"ret_imm", {{0xc2, 0x08, 0x00}}, true},
		{"int3", {{0xcc}}, false},
		{"iret", {{0xcf}}, true},
		{"jcc_short", {{0x75, 0x02}}, false},
		{"call_rel", {{0xe8, 0, 0, 0, 0}}, false},
		{"jmp_rel", {{0xe9, 0, 0, 0, 0}}, false},
		{"in_al_dx", {{0xec}}, true},
		{"far_jmp", {{0xea}}, true},
		{"cs_prefix", {{0x2e, 0x90}}, false},
		{"ds_prefix_then_nop", {{0x3e, 0x90}}, true},
		{"far_call", {{0x9a}}, false},
		{"addr_size_prefix", {{0x67, 0x90}}, false},
		{"fs_prefix_then_mov", {{0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0}}, true},
		{"lock_then_inc", {{0xf0, 0xff, 0x07}}, false},
		{"rep_movsb_a4", {{0xf3, 0xa4}}, true},
		{"cli", {{0xfa}}, true},
		{"hlt", {{0xf4}}, false},
		{"aam", {{0xd4, 0x0a}}, true},
		{"shift_d0", {{0xd0, 0xe0}}, false},
		{"twobyte_cpuid", {{0x0f, 0xa2}}, false},
		{"twobyte_rdtsc", {{0x0f, 0x31}}, true},
		{"twobyte_jcc", {{0x0f, 0x84, 0, 0, 0, 0}}, false},
		{"twobyte_cmov", {{0x0f, 0x44, 0xc1}}, true},
		{"rex_chain_past_the_slot", {{0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}}, false},
	};
	for (const auto &r : rows) {
		// The buffer is exactly one slot long. The row made up of REX prefixes has no opcode to
		// find, so the search must give up instead of reading on past the end.
		std::vector<u8> s = r.code.slot();
		EXPECT_EQ(insn_can_boost(s.data()), r.boost) << r.name;
	}
}

// A REX prefix must be looked through: 48 9d is still popf. pushf only reads the flags, so it does
// not count.
TEST(kprobe_interrupt_flag, instructions_that_set_it_themselves)
{
	const struct row {
		const char *name;
		insn code;
		bool changes;
	} rows[] = {
		{"popf", {{0x9d}}, true},       {"rex_popf", {{0x48, 0x9d}}, true}, {"iretq", {{0x48, 0xcf}}, true},
		{"cli", {{0xfa}}, true},        {"sti", {{0xfb}}, true},            {"pushf", {{0x9c}}, false},
		{"mov", {{0x48, 0x89, 0xf8}}, false},
	};
	for (const auto &r : rows) {
		std::vector<u8> s = r.code.slot();
		EXPECT_EQ(insn_changes_if(s.data()), r.changes) << r.name;
	}
}

} // namespace
