// What a probe needs to know of an x86-64 instruction before copying it
// out of line: whether it has a ModRM byte (so a RIP-relative operand can
// be re-aimed at the copy's address), and whether the copy may run without
// a single step. Pure code, tested on the host.
#include <quarn/errno.h>
#include <quarn/kprobes.h>

namespace {

struct opcode_range {
	u8 first, last;
};

template <size_t N> constexpr auto opcode_bits(const opcode_range (&ranges)[N])
{
	struct bits {
		u32 w[8];
	} b{};
	for (const auto &r : ranges)
		for (unsigned int op = r.first; op <= r.last; op++)
			b.w[op / 32] |= 1u << (op % 32);
	return b;
}

constexpr opcode_range onebyte_modrm_ranges[] = {
	{0x00, 0x03}, {0x08, 0x0b}, {0x10, 0x13}, {0x18, 0x1b}, {0x20, 0x23}, {0x28, 0x2b},
	{0x30, 0x33}, {0x38, 0x3b}, {0x62, 0x63}, {0x69, 0x69}, {0x6b, 0x6b}, {0x80, 0x8f},
	{0xc0, 0xc1}, {0xc4, 0xc7}, {0xd0, 0xd3}, {0xd8, 0xdf}, {0xf6, 0xf7}, {0xfe, 0xff},
};
constexpr opcode_range twobyte_modrm_ranges[] = {
	{0x00, 0x03}, {0x0d, 0x0d}, {0x0f, 0x18}, {0x20, 0x24}, {0x26, 0x26}, {0x28, 0x2f},
	{0x40, 0x76}, {0x7c, 0x7f}, {0x90, 0x9f}, {0xa3, 0xa7}, {0xab, 0xb7}, {0xba, 0xc7},
	{0xd0, 0xfe},
};
constexpr opcode_range twobyte_boost_ranges[] = {
	{0x02, 0x03}, {0x06, 0x06}, {0x08, 0x09}, {0x20, 0x23}, {0x31, 0x31}, {0x40, 0x4f},
	{0x60, 0x6b}, {0x6e, 0x6f}, {0x74, 0x77}, {0x7e, 0x7f}, {0x90, 0xa1}, {0xa3, 0xa5},
	{0xa8, 0xa9}, {0xab, 0xad}, {0xaf, 0xb7}, {0xbb, 0xc1}, {0xc8, 0xcf}, {0xd1, 0xd3},
	{0xd5, 0xd5}, {0xd8, 0xd9}, {0xdb, 0xdd}, {0xdf, 0xdf}, {0xe1, 0xe2}, {0xe5, 0xe5},
	{0xe8, 0xe9}, {0xeb, 0xed}, {0xef, 0xef}, {0xf1, 0xf3}, {0xf5, 0xf5}, {0xf8, 0xfa},
	{0xfc, 0xfe},
};

constexpr auto onebyte_modrm_bits = opcode_bits(onebyte_modrm_ranges);
constexpr auto twobyte_modrm_bits = opcode_bits(twobyte_modrm_ranges);
constexpr auto twobyte_boost_bits = opcode_bits(twobyte_boost_ranges);

bool is_prefix(u8 b)
{
	switch (b) {
	case 0x26: case 0x2e: case 0x36: case 0x3e:
	case 0x64: case 0x65: case 0x66: case 0x67:
	case 0xf0: case 0xf2: case 0xf3:
		return true;
	}
	return false;
}

bool is_rex(u8 b) { return (b & 0xf0) == 0x40; }

} // namespace

EXTERN_C_BEGIN
constinit const u32 onebyte_has_modrm[8] = {
	onebyte_modrm_bits.w[0], onebyte_modrm_bits.w[1], onebyte_modrm_bits.w[2], onebyte_modrm_bits.w[3],
	onebyte_modrm_bits.w[4], onebyte_modrm_bits.w[5], onebyte_modrm_bits.w[6], onebyte_modrm_bits.w[7]};
constinit const u32 twobyte_has_modrm[8] = {
	twobyte_modrm_bits.w[0], twobyte_modrm_bits.w[1], twobyte_modrm_bits.w[2], twobyte_modrm_bits.w[3],
	twobyte_modrm_bits.w[4], twobyte_modrm_bits.w[5], twobyte_modrm_bits.w[6], twobyte_modrm_bits.w[7]};
constinit const u32 twobyte_boostable[8] = {
	twobyte_boost_bits.w[0], twobyte_boost_bits.w[1], twobyte_boost_bits.w[2], twobyte_boost_bits.w[3],
	twobyte_boost_bits.w[4], twobyte_boost_bits.w[5], twobyte_boost_bits.w[6], twobyte_boost_bits.w[7]};
EXTERN_C_END

extern "C" __kprobes bool insn_bit(const u32 *table, u8 opcode) { return (table[opcode / 32] >> (opcode % 32)) & 1; }

// modrm_at: the ModRM byte's offset when there is one.
extern "C" __kprobes bool insn_has_modrm(const u8 *insn, size_t *modrm_at)
{
	size_t i = 0;
	while (i < INSN_SLOT_SIZE && is_prefix(insn[i]))
		i++;
	if (i < INSN_SLOT_SIZE && is_rex(insn[i]))
		i++;
	if (i + 2 >= INSN_SLOT_SIZE)
		return false;
	bool has;
	if (insn[i] == 0x0f) {
		has = insn_bit(twobyte_has_modrm, insn[i + 1]);
		i += 2;
	} else {
		has = insn_bit(onebyte_has_modrm, insn[i]);
		i += 1;
	}
	if (has && modrm_at)
		*modrm_at = i;
	return has;
}

// The copy at to of the instruction at from: a RIP-relative operand keeps
// its target. -ERANGE when the target is out of the copy's 32-bit reach.
extern "C" __kprobes int insn_reaim_rip_relative(u8 *copy, unsigned long from, unsigned long to)
{
	size_t m;
	if (!insn_has_modrm(copy, &m) || (copy[m] & 0xc7) != 0x05)
		return 0;
	if (m + 5 > INSN_SLOT_SIZE)
		return -ERANGE;
	s32 disp;
	__builtin_memcpy(&disp, copy + m + 1, 4);
	s64 moved = (s64)disp + (s64)(from - to);
	if (moved != (s32)moved)
		return -ERANGE;
	disp = (s32)moved;
	__builtin_memcpy(copy + m + 1, &disp, 4);
	return 0;
}

// Whether the copy may run without a trap after it: it neither depends on
// its own address nor transfers control in a way the return jump misses.
extern "C" __kprobes bool insn_can_boost(const u8 *insn)
{
	for (size_t i = 0; i < INSN_SLOT_SIZE; i++) {
		u8 op = insn[i];
		if (op == 0x0f)
			return i + 1 < INSN_SLOT_SIZE && insn_bit(twobyte_boostable, insn[i + 1]);
		switch (op >> 4) {
		case 0x4:
			continue; // REX
		case 0x6:
			if (op >= 0x64 && op <= 0x66)
				continue;
			return op != 0x62 && op != 0x67;
		case 0x7:
			return false; // conditional jumps
		case 0xc:
			return (op >= 0xc2 && op <= 0xcb) || op == 0xcf;
		case 0xd:
			return op == 0xd4 || op == 0xd5 || op == 0xd7;
		case 0xe:
			return (op & 0x4) || op == 0xea;
		case 0xf:
			if (op == 0xf0 || op == 0xf2 || op == 0xf3)
				continue;
			return op == 0xf5 || (op >= 0xf8 && op <= 0xfd);
		}
		if (op == 0x26 || op == 0x36 || op == 0x3e)
			continue;
		return op != 0x2e && op != 0x9a;
	}
	return false;
}

// popf, iret, cli, sti: the interrupt flag after the step is theirs.
extern "C" __kprobes bool insn_changes_if(const u8 *insn)
{
	size_t i = 0;
	while (i < INSN_SLOT_SIZE - 1 && is_rex(insn[i]))
		i++;
	u8 op = insn[i];
	return op == 0x9d || op == 0xcf || op == 0xfa || op == 0xfb;
}
