// Module memory and relocations: the module area's size limit and each
// RELA type, its stored bytes and the overflows that must be refused.
#include <quarn/module.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/vmalloc.h>
#include <asm/alternative.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <quarn/string.h>
#include <string>
#include <vector>

namespace {
std::vector<unsigned long> area_sizes;
}

// The neighbours module.cpp calls: the area requests are recorded.
EXTERN_C_BEGIN
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end)
{
	area_sizes.push_back(size);
	EXPECT_EQ(start, MODULES_VADDR);
	EXPECT_EQ(end, MODULES_END);
	return nullptr;
}
void *vmalloc_populate(struct vm_struct *area, gfp_t gfp, pgprot_t prot) { return nullptr; }
void vfree(const void *addr) {}
void apply_alternatives(const struct patch_record *start, const struct patch_record *end) {}
void alternatives_smp_module_add(struct module *mod, const char *name, u8 **locks, u8 **locks_end, u8 *text,
				 u8 *text_end)
{
}
void alternatives_smp_module_del(struct module *mod) {}
int bug_table_module_add(const void *elf_header, const void *section_headers, struct module_bug_table *mod)
{
	return 0;
}
void bug_table_module_remove(struct module_bug_table *mod) {}
EXTERN_C_END

TEST(ModuleAlloc, RefusesZeroAndMoreThanTheArea)
{
	area_sizes.clear();
	EXPECT_EQ(module_alloc(0), nullptr);
	EXPECT_EQ(module_alloc(0x5f000001), nullptr);
	EXPECT_TRUE(area_sizes.empty()); // neither reached the area
	module_alloc(0x5f000000);
	module_alloc(1);
	ASSERT_EQ(area_sizes.size(), 2u);
	EXPECT_EQ(area_sizes[0], 0x5f000000u);
	EXPECT_EQ(area_sizes[1], 4096u); // rounded up to a page
}

namespace {
// One target section, one symbol, one relocation record: what a module
// object's relocation looks like once the loader placed its sections.
struct fixture {
	alignas(8) unsigned char target[32];
	struct elf64_sym syms[2];
	struct elf64_rela rela;
	struct elf64_shdr sechdrs[4];
	struct module mod;

	int apply(unsigned int type, u64 sym_value, s64 addend, u64 offset, u64 place_addr = 0)
	{
		memset(target, 0xaa, sizeof(target));
		memset(syms, 0, sizeof(syms));
		memset(sechdrs, 0, sizeof(sechdrs));
		memset(&mod, 0, sizeof(mod));
		strcpy(mod.name, "m");
		syms[1].st_value = sym_value;
		rela = {offset, (1ull << 32) | type, addend};
		// The place is the section address plus the offset; for the
		// PC-relative cases the address is made up and the bytes land in
		// target through a shifted base.
		sechdrs[1].sh_addr = place_addr ? place_addr : (u64)target;
		sechdrs[1].sh_size = sizeof(target);
		sechdrs[2].sh_type = SHT_RELA;
		sechdrs[2].sh_addr = (u64)&rela;
		sechdrs[2].sh_size = sizeof(rela);
		sechdrs[2].sh_info = 1;
		sechdrs[3].sh_addr = (u64)syms;
		sechdrs[3].sh_size = sizeof(syms);
		host_log.clear();
		return apply_relocate_add(sechdrs, "", 3, 2, &mod);
	}
	u64 stored(unsigned int bytes) const
	{
		u64 v = 0;
		memcpy(&v, target + 8, bytes);
		return v;
	}
};

struct reloc_case {
	const char *what;
	unsigned int type;
	u64 value;
	s64 addend;
	int ret;
	unsigned int bytes; // stored width; 0: nothing stored
	u64 want;	    // the stored bytes
};

// Values relative to the place for the PC-relative types: value and
// addend are offsets from the target's address.
const reloc_case absolute_cases[] = {
	{"none stores nothing", R_X86_64_NONE, 0x1234, 0, 0, 0, 0},
	{"64-bit absolute", R_X86_64_64, 0xffffffffa0001000ull, 0x10, 0, 8, 0xffffffffa0001010ull},
	{"32 zero-extended fits", R_X86_64_32, 0xfffffff0ull, 0xf, 0, 4, 0xffffffffull},
	{"32 zero-extended overflows", R_X86_64_32, 0xfffffff0ull, 0x10, -ENOEXEC, 0, 0},
	{"32S kernel address fits", R_X86_64_32S, 0xffffffff80001000ull, 0, 0, 4, 0x80001000ull},
	{"32S addend of 2^32 overflows", R_X86_64_32S, 0, 1ll << 32, -ENOEXEC, 0, 0},
	{"32S positive overflow", R_X86_64_32S, 0x80000000ull, 0, -ENOEXEC, 0, 0},
	{"unknown type", 9, 0, 0, -ENOEXEC, 0, 0},
};

class RelaAbsolute : public ::testing::TestWithParam<reloc_case> {};

TEST_P(RelaAbsolute, StoresOrRefuses)
{
	const reloc_case &c = GetParam();
	fixture f;
	EXPECT_EQ(f.apply(c.type, c.value, c.addend, 8), c.ret) << c.what;
	if (c.bytes) {
		EXPECT_EQ(f.stored(c.bytes), c.want) << c.what;
		EXPECT_EQ(f.target[8 + c.bytes], 0xaa) << c.what << ": wrote past its field";
	} else {
		EXPECT_EQ(f.stored(8), 0xaaaaaaaaaaaaaaaaull) << c.what << ": stored despite refusal";
	}
}
INSTANTIATE_TEST_SUITE_P(Types, RelaAbsolute, ::testing::ValuesIn(absolute_cases));
} // namespace

TEST(RelaMessages, OverflowNamesTypeValueAndModule)
{
	fixture f;
	ASSERT_EQ(f.apply(R_X86_64_32S, 0, 1ll << 32, 8), -ENOEXEC);
	EXPECT_NE(host_log.find("overflow in relocation type 11 val 100000000"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("`m' likely not compiled with -mcmodel=kernel"), std::string::npos) << host_log;
	ASSERT_EQ(f.apply(7, 0, 0, 8), -ENOEXEC);
	EXPECT_NE(host_log.find("module m: Unknown rela relocation: 7"), std::string::npos) << host_log;
}

TEST(RelaPcRelative, PC32AndPLT32StoreTheDistance)
{
	for (unsigned int type : {R_X86_64_PC32, R_X86_64_PLT32}) {
		fixture f;
		u64 place = (u64)f.target + 8;
		// A call 0x100 bytes back from the place, the usual -4 addend.
		ASSERT_EQ(f.apply(type, place - 0x100, -4, 8), 0) << type;
		EXPECT_EQ((s32)f.stored(4), -0x104) << type;
		EXPECT_EQ(f.target[12], 0xaa);
	}
}

TEST(RelaPcRelative, FarTargetIsRefusedNotWrapped)
{
	for (unsigned int type : {R_X86_64_PC32, R_X86_64_PLT32}) {
		fixture f;
		u64 place = (u64)f.target + 8;
		EXPECT_EQ(f.apply(type, place + 0x80000000ull, 0, 8), -ENOEXEC) << type;
		EXPECT_EQ(f.stored(8), 0xaaaaaaaaaaaaaaaaull);
		EXPECT_NE(host_log.find("overflow in relocation type"), std::string::npos);
		// Just inside the reach is stored.
		EXPECT_EQ(f.apply(type, place + 0x7fffffffull, 0, 8), 0) << type;
		EXPECT_EQ((s32)f.stored(4), 0x7fffffff);
	}
}

TEST(RelaRel, RefusedWithENOSYS)
{
	fixture f;
	host_log.clear();
	EXPECT_EQ(apply_relocate(f.sechdrs, "", 3, 2, &f.mod), -ENOSYS);
	EXPECT_NE(host_log.find("non add relocation not supported"), std::string::npos);
}
