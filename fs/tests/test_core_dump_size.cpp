// How much of each mapping a core holds: the filter bits of the address
// space, the always-dump and I/O marks, shared mappings under
// core_dump_shm, and the ELF-header page of a file mapping.
#include <gtest/gtest.h>
#include <quarn/coredump.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/pid.h>
#include <quarn/regset.h>
#include <quarn/sched.h>
#include <quarn/vmalloc.h>

// The writer's other needs, which the size rule never reaches.
int core_dump_gzip, core_dump_shm, overflowuid;
char empty_zero_page[4096];
extern "C" {
const struct user_regset_view *task_user_regset_view(struct task_struct *) { return nullptr; }
struct vm_area_struct *gate_vma_of_task(struct task_struct *) { return nullptr; }
void ia32_regs_of_frame(struct task_struct *, const struct entry_regs *, struct user_regs_struct32 *) {}
int dump_fpu(struct entry_regs *, struct i387_env *) { return 0; }
void jiffies_to_timeval(unsigned long, struct timeval *) {}
loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }
void *page_address(const struct page *) { return nullptr; }
struct page *virt_to_page(const void *) { return nullptr; }
int task_nice(const struct task_struct *) { return 0; }
int task_pid_nr_ns(struct task_struct *, struct pid_namespace *) { return 0; }
int task_tgid_nr_ns(struct task_struct *, struct pid_namespace *) { return 0; }
int task_pgrp_nr_ns(struct task_struct *, struct pid_namespace *) { return 0; }
int task_session_nr_ns(struct task_struct *, struct pid_namespace *) { return 0; }
void *vmalloc(unsigned long) { return nullptr; }
void vfree(const void *) {}
}

// Table-driven: a row describes one mapping, the filter and the shm setting, and the loop builds a
// vm_area_struct from it and compares the size returned. No file is read; the mapping's start is
// the address of a real buffer, so a look at its first bytes finds the row's text.
TEST(core_dump_size, each_mapping_by_its_kind_and_the_filter)
{
	// Two pages long, so that the three possible answers differ: 0 for nothing, 4096 for the
	// header page alone, 8192 for the whole mapping. The alignment makes vm_start a page boundary,
	// as for a real mapping.
	alignas(4096) static unsigned char elf_text[8192] = {0x7f, 'E', 'L', 'F'};
	alignas(4096) static unsigned char plain_text[8192] = {'#', '!', '/', 'b'};
	static struct inode linked_inode, unlinked_inode;
	static struct dentry linked_dentry, unlinked_dentry;
	static struct file linked, unlinked;
	// The link count decides which bit governs a shared file mapping: with a link left it is bit
	// 5, with none it is bit 3, and the rows check that bit 5 alone does not bring in the unlinked
	// one.
	linked_inode.i_nlink = 1;
	unlinked_inode.i_nlink = 0;
	linked_dentry.d_inode = &linked_inode;
	unlinked_dentry.d_inode = &unlinked_inode;
	linked.f_path.dentry = &linked_dentry;
	unlinked.f_path.dentry = &unlinked_dentry;
	static struct anon_vma anon;
	// The five bits together make 0x7c; "all & ~bit5" is then 0x5c, which shows that no other bit
	// stands in for the missing one.
	const unsigned long whole = sizeof(elf_text), bit2 = 1ul << 2, bit3 = 1ul << 3, bit4 = 1ul << 4,
			    bit5 = 1ul << 5, bit6 = 1ul << 6, all = bit2 | bit3 | bit4 | bit5 | bit6;
	static const struct {
		const char *what;
		unsigned long vm_flags;
		// Whether the mapping gets an anon_vma, that is, has private pages of its own. A private
		// file mapping with it is dumped in full under bit 2, without needing bit 4.
		bool anon;
		struct file *file;
		// Counted in pages. The row with 1 still points at the ELF text, so its 0 comes from the
		// offset and not from the bytes.
		unsigned long pgoff;
		const unsigned char *text;
		unsigned long filter;
		int shm;
		unsigned long want;
	} cases[] = {
		{"always-dump, no filter", VM_READ | VM_ALWAYSDUMP, false, nullptr, 0, plain_text, 0, 0, whole},
		{"I/O", VM_READ | VM_IO, true, nullptr, 0, plain_text, all, 0, 0},
		{"reserved", VM_READ | VM_RESERVED, true, nullptr, 0, plain_text, all, 0, 0},
		{"shared file, bit 5 clear", VM_READ | VM_SHARED, false, &linked, 0, plain_text, all & ~bit5, 0, 0},
		{"shared file, bit 5", VM_READ | VM_SHARED, false, &linked, 0, plain_text, bit5, 0, whole},
		{"shared file, core_dump_shm", VM_READ | VM_SHARED, false, &linked, 0, plain_text, 0, 1, whole},
		{"shared unlinked file, bit 3", VM_READ | VM_SHARED, false, &unlinked, 0, plain_text, bit3, 0, whole},
		{"shared unlinked file, bit 5 only", VM_READ | VM_SHARED, false, &unlinked, 0, plain_text, bit5, 0, 0},
		{"private anonymous, bit 2", VM_READ | VM_WRITE, true, nullptr, 0, plain_text, bit2, 0, whole},
		{"private anonymous, bit 2 clear", VM_READ | VM_WRITE, true, nullptr, 0, plain_text, all & ~bit2, 0, 0},
		{"private, no file, no pages", VM_READ, false, nullptr, 0, plain_text, all, 0, 0},
		{"private file, bit 4", VM_READ, false, &linked, 0, plain_text, bit4, 0, whole},
		{"private file with pages, bit 2", VM_READ, true, &linked, 0, plain_text, bit2, 0, whole},
		{"ELF header, bit 6", VM_READ | VM_EXEC, false, &linked, 0, elf_text, bit6, 0, 4096},
		{"ELF header not at offset 0", VM_READ | VM_EXEC, false, &linked, 1, elf_text, bit6, 0, 0},
		{"ELF header not readable", VM_EXEC, false, &linked, 0, elf_text, bit6, 0, 0},
		{"no ELF header, bit 6", VM_READ, false, &linked, 0, plain_text, bit6, 0, 0},
	};
	for (const auto &c : cases) {
		struct vm_area_struct vma = {};
		vma.vm_start = (unsigned long)c.text;
		vma.vm_end = vma.vm_start + whole;
		vma.vm_flags = c.vm_flags;
		vma.anon_vma = c.anon ? &anon : nullptr;
		vma.vm_file = c.file;
		vma.vm_pgoff = c.pgoff;
		core_dump_shm = c.shm;
		EXPECT_EQ(core_vma_dump_size(&vma, c.filter), c.want) << c.what;
	}
	// The setting is a global, so it would carry over into later tests if a row with 1 came last.
	core_dump_shm = 0;
}
