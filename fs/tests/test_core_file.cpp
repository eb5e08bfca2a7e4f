// The core file: how much of each mapping it holds (the filter bits of
// the address space, the always-dump and I/O marks, shared mappings under
// core_dump_shm, the ELF-header page of a file mapping); the notes a dying
// task's register sets make; and the compressed form, which unpacks to the
// uncompressed core with every skipped page present as zeros.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <quarn/coredump.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/inflate.h>
#include <quarn/jiffies.h>
#include <quarn/memory.h>
#include <quarn/mm.h>
#include <quarn/nsproxy.h>
#include <quarn/pid.h>
#include <quarn/regset.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <asm/ptrace.h>
#include "fake_user_copy.h"
#include "host_shims.h"

int core_dump_gzip, core_dump_shm, overflowuid;
char empty_zero_page[4096];

namespace {

// The dying task's register sets: the general one, an FPU image, one with
// no note, one of another type and one whose read fails. Each counts its
// write-backs.
int writebacks[5];
template <int I> int count_writeback(struct task_struct *, const struct user_regset *, int immediate)
{
	EXPECT_EQ(immediate, 1);
	writebacks[I]++;
	return 0;
}
template <int B> int fill_get(struct task_struct *, const struct user_regset *, unsigned int, unsigned int count,
			      void *kbuf)
{
	__builtin_memset(kbuf, B, count);
	return 0;
}
int failing_get(struct task_struct *, const struct user_regset *, unsigned int, unsigned int, void *) { return -EIO; }
int unread_get(struct task_struct *, const struct user_regset *, unsigned int, unsigned int, void *)
{
	ADD_FAILURE() << "a set without a note type was read";
	return -EIO;
}
int always_active(struct task_struct *, const struct user_regset *) { return 1; }

const struct user_regset test_sets[] = {
	{fill_get<0x11>, nullptr, nullptr, count_writeback<0>, 27, 8, 8, 0, NT_PRSTATUS},
	{fill_get<0x22>, nullptr, always_active, count_writeback<1>, 64, 8, 8, 0, NT_PRFPREG},
	{unread_get, nullptr, nullptr, count_writeback<2>, 4, 8, 8, 0, 0},
	{fill_get<0x33>, nullptr, always_active, count_writeback<3>, 3, 16, 16, 0, 0x200},
	{failing_get, nullptr, always_active, count_writeback<4>, 8, 8, 8, 0, 0x46e62b7f},
};
const struct user_regset_view test_view = {"test", test_sets, 5, EM_X86_64, 0};

// The mappings' pages: a page is its address; some addresses cannot be
// had, some are the shared zero page.
std::vector<unsigned long> holes, zero_pages;
long pages_held;

// Allocations that succeed before the next fails; -1: all do.
long allocations_left = -1;

} // namespace

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (allocations_left == 0)
		return nullptr;
	if (allocations_left > 0)
		allocations_left--;
	host_kmalloc_live++;
	return (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

// The writer's other needs.
extern "C" {
const struct user_regset_view *task_user_regset_view(struct task_struct *) { return &test_view; }
struct vm_area_struct *gate_vma_of_task(struct task_struct *) { return nullptr; }
void ia32_regs_of_frame(struct task_struct *, const struct entry_regs *, struct user_regs_struct32 *) {}
int dump_fpu(struct entry_regs *, struct i387_env *) { return 0; }
void jiffies_to_timeval(unsigned long j, struct timeval *tv)
{
	tv->tv_sec = (long)(j / 1000);
	tv->tv_usec = (long)(j % 1000) * 1000;
}
loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }
void *page_address(const struct page *page) { return (void *)page; }
struct page *virt_to_page(const void *addr) { return (struct page *)addr; }
int get_user_pages(struct task_struct *, struct mm_struct *, unsigned long start, int, int, int force,
		   struct page **pages, struct vm_area_struct **)
{
	EXPECT_EQ(force, 1);
	for (unsigned long a : holes)
		if (a == start)
			return -EFAULT;
	pages_held++;
	for (unsigned long a : zero_pages)
		if (a == start) {
			*pages = virt_to_page(empty_zero_page);
			return 1;
		}
	*pages = virt_to_page((const void *)start);
	return 1;
}
void put_page(struct page *) { pages_held--; }
int task_nice(const struct task_struct *) { return -5; }
int task_pid_nr_ns(struct task_struct *t, struct pid_namespace *) { return t ? t->pid : 0; }
int task_tgid_nr_ns(struct task_struct *t, struct pid_namespace *) { return t ? t->tgid : 0; }
int task_pgrp_nr_ns(struct task_struct *, struct pid_namespace *) { return 7; }
int task_session_nr_ns(struct task_struct *, struct pid_namespace *) { return 8; }
void *vmalloc(unsigned long size) { return __kmalloc(size, 0); }
void vfree(const void *addr) { kfree(addr); }
}

TEST(core_dump_size, each_mapping_by_its_kind_and_the_filter)
{
	alignas(4096) static unsigned char elf_text[8192] = {0x7f, 'E', 'L', 'F'};
	alignas(4096) static unsigned char plain_text[8192] = {'#', '!', '/', 'b'};
	static struct inode linked_inode, unlinked_inode;
	static struct dentry linked_dentry, unlinked_dentry;
	static struct file linked, unlinked;
	linked_inode.i_nlink = 1;
	unlinked_inode.i_nlink = 0;
	linked_dentry.d_inode = &linked_inode;
	unlinked_dentry.d_inode = &unlinked_inode;
	linked.f_path.dentry = &linked_dentry;
	unlinked.f_path.dentry = &unlinked_dentry;
	static struct anon_vma anon;
	const unsigned long whole = sizeof(elf_text), bit2 = 1ul << 2, bit3 = 1ul << 3, bit4 = 1ul << 4,
			    bit5 = 1ul << 5, bit6 = 1ul << 6, all = bit2 | bit3 | bit4 | bit5 | bit6;
	static const struct {
		const char *what;
		unsigned long vm_flags;
		bool anon;
		struct file *file;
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
	core_dump_shm = 0;
}

namespace {

// A file that keeps what is written at its position; a seekable one lets
// the writer move past bytes it never writes, which read as zeros.
std::string &bytes_of(struct file *file) { return *(std::string *)file->private_data; }

ssize_t keep_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	std::string &b = bytes_of(file);
	if (b.size() < (size_t)*pos + count)
		b.resize((size_t)*pos + count);
	b.replace((size_t)*pos, count, buf, count);
	*pos += (loff_t)count;
	return (ssize_t)count;
}

loff_t keep_seek(struct file *file, loff_t offset, int whence)
{
	EXPECT_EQ(whence, 1);
	return file->f_pos += offset;
}

const struct file_operations pipe_like_ops = {.llseek = no_llseek, .write = keep_write};
const struct file_operations seekable_ops = {.llseek = keep_seek, .write = keep_write};

// A crashed single-threaded process: three anonymous mappings of three,
// one and two pages; the second page of the first cannot be had, its third
// is the zero page, and so is the last page of all.
struct dying_process {
	struct task_struct task = {}, parent = {};
	struct signal_struct signal = {};
	struct nsproxy ns = {};
	struct mm_struct mm = {};
	struct anon_vma anon = {};
	struct vm_area_struct vmas[3] = {};
	struct entry_regs frame = {};
	alignas(4096) unsigned char pages[6][4096];
	char args[10] = "prog\0a\0b";
	struct task_struct *saved_current;

	dying_process()
	{
		static const unsigned int page_counts[3] = {3, 1, 2};
		unsigned int first = 0;
		for (int i = 0; i < 3; i++) {
			vmas[i].vm_start = (unsigned long)pages[first];
			vmas[i].vm_end = vmas[i].vm_start + 4096ul * page_counts[i];
			vmas[i].vm_flags = VM_READ | VM_WRITE;
			vmas[i].anon_vma = &anon;
			vmas[i].vm_next = i < 2 ? &vmas[i + 1] : nullptr;
			first += page_counts[i];
		}
		vmas[2].vm_flags = VM_READ | VM_EXEC;
		for (int p = 0; p < 6; p++)
			__builtin_memset(pages[p], 'a' + p, sizeof(pages[p]));
		holes = {(unsigned long)pages[1]};
		zero_pages = {(unsigned long)pages[2], (unsigned long)pages[5]};
		mm.vma_list = &vmas[0];
		mm.map_count = 3;
		mm.mm_flags = 1ul << 2;
		mm.arg_start = (unsigned long)args;
		mm.arg_end = mm.arg_start + sizeof(args) - 1;
		const unsigned long auxv[] = {AT_PAGESZ, 4096, AT_NULL, 0};
		__builtin_memcpy(mm.saved_auxv, auxv, sizeof(auxv));
		parent.pid = parent.tgid = 1;
		task.pid = task.tgid = 42;
		task.group_leader = &task;
		task.real_parent = &parent;
		task.mm = &mm;
		task.signal = &signal;
		task.nsproxy = &ns;
		task.uid = 1000;
		task.gid = 100;
		__builtin_strcpy(task.comm, "prog");
		for (unsigned int i = 0; i < sizeof(frame) / 8; i++)
			((unsigned long *)&frame)[i] = 0x5000 + i;
		saved_current = host_pda.pcurrent;
		host_pda.pcurrent = &task;
	}
	~dying_process() { host_pda.pcurrent = saved_current; }

	// The core as the file receives it; the writer's result in *made.
	std::string dump(int gzip, unsigned long limit, const struct file_operations *ops = &pipe_like_ops,
			 int *made = nullptr)
	{
		std::string bytes;
		struct file file = {};
		file.f_op = ops;
		file.private_data = &bytes;
		core_dump_gzip = gzip;
		task.flags = 0; // a process dumps once
		__builtin_memset(writebacks, 0, sizeof(writebacks));
		const int result = elf_write_core(SIGSEGV, &frame, &file, limit);
		if (made)
			*made = result;
		else
			EXPECT_EQ(result, 1);
		EXPECT_EQ(pages_held, 0);
		core_dump_gzip = 0;
		return bytes;
	}
};

u32 crc32_of(const std::string &s)
{
	u32 crc = 0xffffffff;
	for (unsigned char c : s) {
		crc ^= c;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320 & -(crc & 1));
	}
	return ~crc;
}

u32 le32(const std::string &s, size_t at)
{
	u32 v = 0;
	for (int i = 3; i >= 0; i--)
		v = v << 8 | (u8)s[at + i];
	return v;
}

// The content of a gzip file, its header and trailer checked.
std::string gunzip(const std::string &gz)
{
	static const char header[10] = {0x1f, (char)0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
	EXPECT_GT(gz.size(), 18u);
	EXPECT_EQ(gz.substr(0, 10), std::string(header, 10));
	std::vector<u8> work(inflate_workspace_size());
	struct inflate_stream strm = {};
	strm.workspace = work.data();
	EXPECT_EQ(inflate_init(&strm, -15), INFLATE_OK);
	std::string out(64 << 20, '\0');
	strm.next_in = (const u8 *)gz.data() + 10;
	strm.avail_in = (unsigned int)(gz.size() - 10);
	strm.next_out = (u8 *)out.data();
	strm.avail_out = (unsigned int)out.size();
	EXPECT_EQ(inflate_run(&strm, INFLATE_FINISH), INFLATE_STREAM_END);
	out.resize(strm.total_out);
	EXPECT_EQ(strm.avail_in, 8u) << "the trailer follows the stream";
	(void)inflate_end(&strm);
	EXPECT_EQ(le32(gz, gz.size() - 8), crc32_of(out));
	EXPECT_EQ(le32(gz, gz.size() - 4), (u32)out.size());
	return out;
}

// Two files alike, or where they first differ.
testing::AssertionResult same_bytes(const std::string &a, const std::string &b)
{
	if (a == b)
		return testing::AssertionSuccess();
	size_t at = 0;
	while (at < a.size() && at < b.size() && a[at] == b[at])
		at++;
	return testing::AssertionFailure() << a.size() << " and " << b.size() << " bytes, first differing at " << at;
}

struct note {
	std::string name;
	u32 type;
	std::string data;
	bool operator==(const note &) const = default;
};

// The notes of a 64-bit core, by its PT_NOTE header.
std::vector<note> notes_of(const std::string &core)
{
	const auto *ph = (const struct elf64_phdr *)(core.data() + 64);
	EXPECT_EQ(ph->p_type, (u32)PT_NOTE);
	std::vector<note> notes;
	for (size_t at = ph->p_offset; at < ph->p_offset + ph->p_filesz;) {
		const u32 namesz = le32(core, at), descsz = le32(core, at + 4);
		const size_t desc = at + 12 + ((namesz + 3) & ~3u);
		notes.push_back({core.substr(at + 12, namesz - 1), le32(core, at + 8), core.substr(desc, descsz)});
		at = desc + ((descsz + 3) & ~3u);
	}
	return notes;
}

} // namespace

TEST(core_file, the_compressed_core_unpacks_to_the_uncompressed_one)
{
	dying_process p;
	const std::string plain = p.dump(0, ~0ul);
	EXPECT_TRUE(p.task.flags & TASK_DUMPCORE);
	EXPECT_TRUE(same_bytes(gunzip(p.dump(1, ~0ul)), plain));
	// Seeking over the pages not there leaves the same bytes, but for the
	// last page, never written.
	EXPECT_TRUE(same_bytes(p.dump(0, ~0ul, &seekable_ops) + std::string(4096, '\0'), plain));

	const auto *eh = (const struct elf64_hdr *)plain.data();
	EXPECT_EQ(std::string((const char *)eh->e_ident, 7), std::string("\x7f" "ELF\x02\x01\x01", 7));
	EXPECT_EQ(eh->e_type, ET_CORE);
	EXPECT_EQ(eh->e_machine, EM_X86_64);
	EXPECT_EQ(eh->e_phoff, 64u);
	EXPECT_EQ(eh->e_phnum, 4);
	const auto *ph = (const struct elf64_phdr *)(plain.data() + 64);
	EXPECT_EQ(ph[0].p_offset, 64u + 4 * 56);
	// The pages follow the notes at the next page, in mapping order.
	unsigned long at = (ph[0].p_offset + ph[0].p_filesz + 4095) & ~4095ul;
	static const struct {
		unsigned int pages, flags;
	} loads[] = {{3, PF_R | PF_W}, {1, PF_R | PF_W}, {2, PF_R | PF_X}};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(ph[i + 1].p_type, (u32)PT_LOAD);
		EXPECT_EQ(ph[i + 1].p_offset, at);
		EXPECT_EQ(ph[i + 1].p_vaddr, p.vmas[i].vm_start);
		EXPECT_EQ(ph[i + 1].p_filesz, 4096ul * loads[i].pages);
		EXPECT_EQ(ph[i + 1].p_memsz, 4096ul * loads[i].pages);
		EXPECT_EQ(ph[i + 1].p_flags, loads[i].flags);
		EXPECT_EQ(ph[i + 1].p_align, 4096u);
		at += ph[i + 1].p_filesz;
	}
	ASSERT_EQ(plain.size(), at);
	const unsigned long data_at = ph[1].p_offset;
	EXPECT_EQ(plain.substr(ph[0].p_offset + ph[0].p_filesz, data_at - ph[0].p_offset - ph[0].p_filesz),
		  std::string(data_at - ph[0].p_offset - ph[0].p_filesz, '\0'));
	for (int page = 0; page < 6; page++) {
		const bool skipped = page == 1 || page == 2 || page == 5;
		EXPECT_TRUE(same_bytes(plain.substr(data_at + 4096ul * page, 4096),
				       std::string(4096, skipped ? '\0' : (char)('a' + page))))
			<< "page " << page;
	}
}

TEST(core_file, notes_of_the_dying_task)
{
	dying_process p;
	const std::vector<note> notes = notes_of(p.dump(0, ~0ul));
	// Every set writes back, whether or not it makes a note.
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(writebacks[i], 1) << "set " << i;
	ASSERT_EQ(notes.size(), 5u);
	const std::vector<std::pair<std::string, u32>> want = {
		{"CORE", NT_PRSTATUS}, {"CORE", NT_PRPSINFO}, {"CORE", NT_AUXV}, {"CORE", NT_PRFPREG}, {"QUARN", 0x200}};
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(notes[i].name, want[i].first) << i;
		EXPECT_EQ(notes[i].type, want[i].second) << i;
	}
	EXPECT_EQ(notes[3].data, std::string(512, 0x22));
	EXPECT_EQ(notes[4].data, std::string(48, 0x33));

	const std::string &status = notes[0].data;
	ASSERT_EQ(status.size(), 336u);
	EXPECT_EQ(le32(status, 0), (u32)SIGSEGV);
	EXPECT_EQ(status[12], SIGSEGV);
	EXPECT_EQ(le32(status, 32), 42u);
	EXPECT_EQ(le32(status, 36), 1u);
	EXPECT_EQ(le32(status, 40), 7u);
	EXPECT_EQ(le32(status, 44), 8u);
	// The registers as the general set reads them, and the FPU image made.
	EXPECT_EQ(status.substr(112, 216), std::string(216, 0x11));
	EXPECT_EQ(le32(status, 328), 1u);

	const std::string &ps = notes[1].data;
	ASSERT_EQ(ps.size(), 136u);
	EXPECT_EQ(ps[0], 0);
	EXPECT_EQ(ps[1], 'R');
	EXPECT_EQ(ps[2], 0);
	EXPECT_EQ((signed char)ps[3], -5);
	EXPECT_EQ(le32(ps, 16), 1000u);
	EXPECT_EQ(le32(ps, 20), 100u);
	EXPECT_EQ(le32(ps, 24), 42u);
	EXPECT_EQ(le32(ps, 28), 1u);
	EXPECT_EQ(std::string(ps.data() + 40), "prog");
	EXPECT_EQ(std::string(ps.data() + 56), "prog a b ");

	const unsigned long auxv[] = {AT_PAGESZ, 4096, AT_NULL, 0};
	EXPECT_EQ(notes[2].data, std::string((const char *)auxv, sizeof(auxv)));

	// Arguments that cannot be read leave the whole record empty.
	p.mm.arg_start = (unsigned long)bad_page;
	p.mm.arg_end = p.mm.arg_start + 9;
	EXPECT_EQ(notes_of(p.dump(0, ~0ul))[1].data, std::string(136, '\0'));
}

// The headers and the pages written count against the limit, skipped
// pages and the notes do not; the gzip header counts too, so the
// compressed core holds what the uncompressed one holds with 10 bytes less.
TEST(core_file, the_limit_stops_at_a_page_and_counts_the_gzip_header)
{
	dying_process p;
	const unsigned long headers = 64 + 4 * 56, limit = headers + 2 * 4096;
	const std::string upto = p.dump(0, limit), fewer = p.dump(0, limit - 10);
	const auto *ph = (const struct elf64_phdr *)(upto.data() + 64);
	const unsigned long data_at = ph[1].p_offset;
	// Page a, the two skipped ones as zeros and page d; then page e would
	// pass the limit, and 10 bytes less stop at d already.
	EXPECT_EQ(upto.size(), data_at + 4 * 4096);
	EXPECT_EQ(fewer.size(), data_at + 3 * 4096);
	EXPECT_TRUE(same_bytes(upto.substr(0, fewer.size()), fewer));
	EXPECT_TRUE(same_bytes(gunzip(p.dump(1, limit)), fewer));
}

// Whichever allocation fails, header, notes, register sets or compressor,
// nothing is written, nothing stays allocated and the writer says so.
TEST(core_file, without_memory_nothing_is_written)
{
	dying_process p;
	for (int gzip = 0; gzip <= 1; gzip++)
		for (long n = 0;; n++) {
			const long live = host_kmalloc_live;
			int made = -1;
			allocations_left = n;
			const std::string bytes = p.dump(gzip, ~0ul, &pipe_like_ops, &made);
			allocations_left = -1;
			EXPECT_EQ(host_kmalloc_live, live) << "gzip " << gzip << ", allocation " << n;
			if (made == 1) {
				EXPECT_GT(n, 3) << "gzip " << gzip;
				break;
			}
			EXPECT_EQ(made, 0) << "gzip " << gzip << ", allocation " << n;
			EXPECT_EQ(bytes.size(), 0u) << "gzip " << gzip << ", allocation " << n;
			EXPECT_FALSE(p.task.flags & TASK_DUMPCORE);
		}
}
