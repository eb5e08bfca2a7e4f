// The 32-bit vDSO's move to its address, on the image the kernel carries:
// every address moves, sizes and names stay, and what the move does not
// know is reported and left alone.
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>
#include <quarn/elf.h>
#include "../vdso32.h"
#include "host_shims.h"

namespace {

// Runs vdso32_relocate on the built image in host memory and compares the result with an untouched
// copy or with fixed offsets. load reads the file into a page-sized buffer, and the image helpers
// find headers, dynamic entries and symbols by file offset, which the move does not alter, so the
// same lookups work before and after it. One test takes the image as it is; the other spoils one
// entry per case and expects one log line and an unchanged value. host_log is shared between them,
// so it is emptied before each move.
constexpr s32 DT_STRSZ = 10, DT_SONAME = 14, DT_HASH = 4, DT_SYMTAB = 6;

// The buffer is a full zeroed page, because the move checks its ranges against PAGE_SIZE and not
// against the file's length.
struct image {
	std::vector<char> bytes = std::vector<char>(4096);
	elf32_hdr *hdr() { return (elf32_hdr *)bytes.data(); }
	elf32_phdr *phdr(int i) { return (elf32_phdr *)(bytes.data() + hdr()->e_phoff) + i; }
	elf32_shdr *shdr(int i) { return (elf32_shdr *)(bytes.data() + hdr()->e_shoff) + i; }
	elf32_dyn *dyn()
	{
		for (int i = 0; i < hdr()->e_phnum; i++)
			if (phdr(i)->p_type == PT_DYNAMIC)
				return (elf32_dyn *)(bytes.data() + phdr(i)->p_offset);
		return nullptr;
	}
	elf32_dyn *dyn_tag(s32 tag)
	{
		for (elf32_dyn *d = dyn(); d && d->d_tag; d++)
			if (d->d_tag == tag)
				return d;
		return nullptr;
	}
	// The dynamic symbol of that name.
	elf32_sym *sym(const char *name)
	{
		for (int i = 0; i < hdr()->e_shnum; i++) {
			if (shdr(i)->sh_type != SHT_DYNSYM)
				continue;
			const char *str = bytes.data() + shdr(shdr(i)->sh_link)->sh_offset;
			auto *s = (elf32_sym *)(bytes.data() + shdr(i)->sh_offset);
			for (u32 n = 0; n < shdr(i)->sh_size / sizeof(*s); n++)
				if (std::string(str + s[n].st_name) == name)
					return &s[n];
		}
		return nullptr;
	}
};

image load()
{
	image im;
	FILE *f = fopen(VDSO32_IMAGE, "rb");
	EXPECT_TRUE(f) << VDSO32_IMAGE;
	if (f) {
		size_t n = fread(im.bytes.data(), 1, im.bytes.size(), f);
		EXPECT_GT(n, sizeof(elf32_hdr));
		// A read that fills the buffer could be a cut-off file, so the image must be shorter than
		// 4096 bytes.
		EXPECT_LT(n, im.bytes.size());
		fclose(f);
	}
	return im;
}

TEST(vdso32_reloc, every_address_moves_and_nothing_else)
{
	image im = load(), before = load();
	host_log.clear();
	vdso32_relocate(im.bytes.data(), VDSO32_BASE);
	EXPECT_EQ(host_log, "");
	EXPECT_EQ(im.hdr()->e_entry, VDSO32_BASE + 0x420);
	for (int i = 0; i < im.hdr()->e_phnum; i++)
		EXPECT_EQ(im.phdr(i)->p_vaddr, before.phdr(i)->p_vaddr + VDSO32_BASE) << "program header " << i;
	for (int i = 0; i < im.hdr()->e_shnum; i++)
		EXPECT_EQ(im.shdr(i)->sh_addr,
			  before.shdr(i)->sh_addr + ((im.shdr(i)->sh_flags & SHF_ALLOC) ? VDSO32_BASE : 0))
		    << "section " << i;
	for (s32 tag : {DT_HASH, DT_SYMTAB})
		EXPECT_EQ(im.dyn_tag(tag)->d_val, before.dyn_tag(tag)->d_val + VDSO32_BASE) << "tag " << tag;
	for (s32 tag : {DT_STRSZ, DT_SONAME})
		EXPECT_EQ(im.dyn_tag(tag)->d_val, before.dyn_tag(tag)->d_val) << "tag " << tag;
	// The image is linked at 0, so offset 0x400 becomes 0xffffe400.
	EXPECT_EQ(im.sym("__kernel_sigreturn")->st_value, VDSO32_BASE + 0x400);
	EXPECT_EQ(im.sym("__kernel_rt_sigreturn")->st_value, VDSO32_BASE + 0x410);
	EXPECT_EQ(im.sym("__kernel_vsyscall")->st_value, VDSO32_BASE + 0x420);
	// The version's name is an absolute symbol: no address.
	EXPECT_EQ(im.sym("QUARN_2.5")->st_value, before.sym("QUARN_2.5")->st_value);
}

TEST(vdso32_reloc, unknown_entries_are_reported_and_kept)
{
	const struct {
		const char *what;
		void (*spoil)(image &);
		u32 (*value)(image &);
		const char *log;
	} cases[] = {
	    {"a processor-specific dynamic tag",
	     [](image &im) { im.dyn_tag(DT_HASH)->d_tag = 0x70000001; },
	     [](image &im) { return im.dyn_tag(0x70000001)->d_val; }, "<6>VDSO: unexpected DT_tag 70000001\n"},
	    {"a symbol in a reserved section",
	     [](image &im) { im.sym("__kernel_vsyscall")->st_shndx = 0xff01; },
	     [](image &im) { return im.sym("__kernel_vsyscall")->st_value; }, "<6>VDSO: unexpected st_shndx ff01\n"},
	};
	for (const auto &c : cases) {
		// Each case needs a fresh image, as the spoiling and the move both write to it.
		image im = load();
		c.spoil(im);
		// Read after the spoiling, since the first case's lookup goes by the new tag 0x70000001.
		u32 was = c.value(im);
		host_log.clear();
		vdso32_relocate(im.bytes.data(), VDSO32_BASE);
		EXPECT_EQ(host_log, c.log) << c.what;
		EXPECT_EQ(c.value(im), was) << c.what;
	}
}

} // namespace
