// Loaded images on the host, over a small fake physical memory whose page
// allocator hands out pages in the order a case scripts: the segment
// checks, the entry list and its indirection pages, the rule that keeps a
// source page from being overwritten before the relocation reads it (the
// relocation itself is replayed over the fake memory), the pages an image
// gives back, the crash area, the notes' layout and "crashkernel=".
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/ioport.h>
#include <quarn/kexec.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include "fake_user_copy.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace {
constexpr unsigned long fake_pages = 2048; // 8 MiB
unsigned char *fake_mem;
std::vector<struct page> fake_map(fake_pages);
// Pages taken and not yet given back; pfns a case wants handed out first.
std::set<unsigned long> taken;
std::deque<unsigned long> script;
long allocs, frees;

unsigned char *at(unsigned long phys) { return fake_mem + phys; }
} // namespace

extern "C" {
struct page *host_vmemmap = fake_map.data();
struct resource crashk_res = {.start = 0, .end = 0, .name = "Crash kernel"};
struct page *pfn_to_page(unsigned long pfn) { return &fake_map[pfn]; }
unsigned long page_to_pfn(const struct page *page) { return (unsigned long)(page - fake_map.data()); }
void machine_kexec_cleanup(struct kimage *image) {}

// Scripted pfns first, then the lowest free block of the order's size.
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order)
{
	unsigned long n = 1ul << order, pfn = fake_pages;
	if (!script.empty() && order == 0) {
		pfn = script.front();
		script.pop_front();
	} else {
		for (unsigned long p = 0; p + n <= fake_pages; p += n) {
			bool free = true;
			for (unsigned long i = 0; i < n && free; i++)
				free = !taken.count(p + i);
			if (free) {
				pfn = p;
				break;
			}
		}
	}
	if (pfn >= fake_pages)
		return nullptr;
	for (unsigned long i = 0; i < n; i++) {
		EXPECT_FALSE(taken.count(pfn + i)) << "pfn " << pfn + i << " handed out twice";
		taken.insert(pfn + i);
	}
	allocs += (long)n;
	return &fake_map[pfn];
}
void __free_pages(struct page *page, unsigned int order)
{
	unsigned long pfn = page_to_pfn(page);
	for (unsigned long i = 0; i < 1ul << order; i++) {
		EXPECT_TRUE(taken.erase(pfn + i)) << "pfn " << pfn + i << " freed but not taken";
		EXPECT_FALSE(PageReserved(&fake_map[pfn + i])) << "pfn " << pfn + i << " freed still reserved";
	}
	frees += (long)(1ul << order);
}
}

namespace {

class KexecImage : public ::testing::Test {
protected:
	static void SetUpTestSuite() { fake_mem = static_cast<unsigned char *>(aligned_alloc(PAGE_SIZE, fake_pages * PAGE_SIZE)); }
	static void TearDownTestSuite() { free(fake_mem); }
	void SetUp() override { reset(); }
	static void reset()
	{
		memset(fake_mem, 0, fake_pages * PAGE_SIZE);
		host_page_offset = (unsigned long)fake_mem;
		for (auto &p : fake_map)
			p = {};
		taken.clear();
		script.clear();
		allocs = frees = 0;
		crashk_res.start = crashk_res.end = 0;
		// The low pages are "this kernel": never handed out.
		for (unsigned long pfn = 0; pfn < 64; pfn++)
			taken.insert(pfn);
	}

	static std::vector<unsigned char> pattern(size_t n, unsigned seed)
	{
		std::vector<unsigned char> v(n);
		for (size_t i = 0; i < n; i++)
			v[i] = (unsigned char)(seed + i * 7 + (i >> 12));
		return v;
	}

	// What the relocation code does with the list, over the fake memory.
	static void relocate(const struct kimage *image)
	{
		unsigned long dest = 0;
		for (const kimage_entry_t *ptr = &image->head;;) {
			kimage_entry_t e = *ptr;
			if (e & IND_DONE)
				return;
			if (e & IND_DESTINATION) {
				dest = e & PAGE_MASK;
				ptr++;
			} else if (e & IND_INDIRECTION) {
				ptr = (const kimage_entry_t *)at(e & PAGE_MASK);
			} else if (e & IND_SOURCE) {
				memmove(at(dest), at(e & PAGE_MASK), PAGE_SIZE);
				dest += PAGE_SIZE;
				ptr++;
			} else {
				ASSERT_NE(e, 0ul) << "list ends without its done word";
				ptr++;
			}
		}
	}

	static std::vector<kimage_entry_t> words(const struct kimage *image, std::vector<unsigned long> *ind_pages)
	{
		std::vector<kimage_entry_t> out;
		for (const kimage_entry_t *ptr = &image->head; !(*ptr & IND_DONE);) {
			if (*ptr & IND_INDIRECTION) {
				ind_pages->push_back(*ptr & PAGE_MASK);
				ptr = (const kimage_entry_t *)at(*ptr & PAGE_MASK);
				continue;
			}
			out.push_back(*ptr++);
		}
		return out;
	}

	int load(struct kimage **image, std::vector<struct kexec_segment> segs, unsigned int type = KEXEC_TYPE_DEFAULT)
	{
		int err = kimage_alloc(image, segs.empty() ? 0 : segs[0].mem, segs.size(), segs.data(), type);
		if (err)
			return err;
		for (auto &s : segs)
			if ((err = kimage_load_segment(*image, &s)))
				break;
		if (!err)
			err = kimage_terminate(*image);
		if (err)
			kimage_free(*image);
		return err;
	}
};

// The destination ranges a user program may ask for.
TEST_F(KexecImage, SegmentChecks)
{
	static unsigned char buf[2 * PAGE_SIZE];
	const unsigned long tib = 1ul << 40;
	struct Case {
		const char *what;
		std::vector<struct kexec_segment> segs;
		int err;
	} cases[] = {
		{"two fitting segments", {{buf, 10, 0x100000, 0x1000}, {buf, 0x2000, 0x102000, 0x2000}}, 0},
		{"empty buffer, zero-filled destination", {{nullptr, 0, 0x100000, 0x3000}}, 0},
		{"unaligned start", {{buf, 10, 0x100800, 0x1000}}, -EADDRNOTAVAIL},
		{"unaligned size", {{buf, 10, 0x100000, 0x1800}}, -EADDRNOTAVAIL},
		{"end at 1 TiB", {{buf, 10, tib - 0x1000, 0x1000}}, -EADDRNOTAVAIL},
		{"start above 1 TiB", {{buf, 10, tib + 0x1000, 0x1000}}, -EADDRNOTAVAIL},
		{"end wraps past 2^64", {{buf, 10, 0x100000, ~0ul - 0x100000 + 1 + 0x1000}}, -EADDRNOTAVAIL},
		{"overlap", {{buf, 10, 0x100000, 0x3000}, {buf, 10, 0x102000, 0x1000}}, -EINVAL},
		{"same start", {{buf, 10, 0x100000, 0x1000}, {buf, 10, 0x100000, 0x1000}}, -EINVAL},
		{"buffer above destination", {{buf, 0x1001, 0x100000, 0x1000}}, -EINVAL},
		{"buffer faults", {{bad_page, 10, 0x100000, 0x1000}}, -EFAULT},
	};
	for (auto &c : cases) {
		reset();
		struct kimage *image = nullptr;
		EXPECT_EQ(load(&image, c.segs), c.err) << c.what;
		if (!c.err)
			kimage_free(image);
		EXPECT_EQ(allocs, frees) << c.what;
	}
}

// 511 words fill an indirection page; the 512th is the link to the next,
// and the relocation of the whole list rebuilds the segments exactly.
TEST_F(KexecImage, LongListSpillsIntoIndirectionPages)
{
	auto a = pattern(600 * PAGE_SIZE - 100, 1);
	auto b = pattern(3 * PAGE_SIZE, 9);
	struct kimage *image;
	// 600 pages at 4 MiB and 4 more at 0x200000, below the pool's pages.
	ASSERT_EQ(load(&image, {{a.data(), a.size(), 0x400000, 600 * PAGE_SIZE}, {b.data(), b.size(), 0x200000, 4 * PAGE_SIZE}}), 0);
	std::vector<unsigned long> ind;
	auto w = words(image, &ind);
	ASSERT_EQ(w.size(), 1 + 600 + 1 + 4u);
	ASSERT_EQ(ind.size(), 2u);
	EXPECT_EQ(image->head & ~PAGE_MASK, IND_INDIRECTION);
	auto first = (const kimage_entry_t *)at(ind[0]);
	EXPECT_EQ(first[0], 0x400000 | IND_DESTINATION);
	for (int i = 1; i < 511; i++)
		EXPECT_EQ(first[i] & ~PAGE_MASK, IND_SOURCE) << i;
	EXPECT_EQ(first[511], ind[1] | IND_INDIRECTION);
	for (auto p : ind)
		EXPECT_FALSE(p >= 0x200000 && p < 0x204000) << "indirection page in a destination";

	relocate(image);
	EXPECT_EQ(memcmp(at(0x400000), a.data(), a.size()), 0);
	for (unsigned long i = a.size(); i < 600 * PAGE_SIZE; i++)
		ASSERT_EQ(at(0x400000)[i], 0) << "byte beyond the buffer at " << i;
	EXPECT_EQ(memcmp(at(0x200000), b.data(), b.size()), 0);
	EXPECT_EQ(*(const u32 *)at(0x203000), 0u);
	kimage_free(image);
}

// Pages the allocator returns inside the destinations: one at its own
// destination is used in place, one at a later destination waits for it,
// and one at a destination an earlier source is bound for takes that
// source's data, whose old page then serves. Replaying the list in place
// must give every page its own data.
TEST_F(KexecImage, PagesInsideDestinationsAreSwappedNotOverwritten)
{
	// Destination pfns 100..105; pool pages at 300, 301, 302.
	struct Case {
		const char *what;
		std::deque<unsigned long> order;
	} cases[] = {
		{"all outside", {300, 301, 302, 303, 304, 305}},
		{"each at its own place", {100, 101, 102, 103, 104, 105}},
		{"later ones first", {105, 104, 103, 102, 101, 100}},
		{"a bound destination comes back", {300, 100, 301, 101, 302, 102, 303, 304, 305}},
		{"mixed", {103, 300, 100, 105, 301, 101, 102, 302, 104}},
	};
	for (auto &c : cases) {
		reset();
		// The swap page and the first indirection page come first.
		script = c.order;
		script.push_front(401);
		script.push_front(400);
		auto data = pattern(6 * PAGE_SIZE, 3);
		struct kimage *image;
		ASSERT_EQ(load(&image, {{data.data(), data.size(), 100 * PAGE_SIZE, 6 * PAGE_SIZE}}), 0) << c.what;
		relocate(image);
		for (int p = 0; p < 6; p++)
			EXPECT_EQ(memcmp(at((100 + p) * PAGE_SIZE), &data[p * PAGE_SIZE], PAGE_SIZE), 0)
				<< c.what << ": page " << p;
		kimage_free(image);
		EXPECT_EQ(allocs, frees) << c.what;
	}
}

// Every page an image holds is reserved, and each goes back once when it
// is freed (the allocator fakes check both).
TEST_F(KexecImage, FreeGivesBackEveryPage)
{
	auto data = pattern(700 * PAGE_SIZE, 5);
	struct kimage *image;
	ASSERT_EQ(load(&image, {{data.data(), data.size(), 0x100000, 700 * PAGE_SIZE}}), 0);
	EXPECT_TRUE(PageReserved(image->control_code_page) && PageReserved(image->control_code_page + 1));
	EXPECT_TRUE(PageReserved(image->swap_page));
	long held = allocs;
	EXPECT_GE(held, 700 + 2 + 2 + 1);
	kimage_free(image);
	EXPECT_EQ(frees, held);
	EXPECT_EQ(taken.size(), 64u);
}

// The control pages stay off every destination.
TEST_F(KexecImage, ControlPagesAvoidDestinations)
{
	// The pool's first free pages (64 on) are all destinations.
	auto data = pattern(PAGE_SIZE, 2);
	struct kimage *image;
	ASSERT_EQ(load(&image, {{data.data(), data.size(), 64 * PAGE_SIZE, 8 * PAGE_SIZE}}), 0);
	unsigned long cc = page_to_pfn(image->control_code_page), sw = page_to_pfn(image->swap_page);
	EXPECT_TRUE(cc >= 72 && cc % 2 == 0) << cc;
	EXPECT_GE(sw, 72u);
	kimage_free(image);
	EXPECT_EQ(allocs, frees);
}

// A crash image is copied straight into the area; its control pages come
// from the area's free part and never from the allocator.
TEST_F(KexecImage, CrashImageLivesInTheArea)
{
	crashk_res.start = 1024 * PAGE_SIZE;
	crashk_res.end = 2048 * PAGE_SIZE - 1;
	auto data = pattern(3 * PAGE_SIZE + 5, 4);
	memset(at(crashk_res.start), 0xee, 1024 * PAGE_SIZE);
	struct kimage *image;
	unsigned long dest = crashk_res.start;
	ASSERT_EQ(load(&image, {{data.data(), data.size(), dest, 4 * PAGE_SIZE}}, KEXEC_TYPE_CRASH), 0);
	EXPECT_EQ(memcmp(at(dest), data.data(), data.size()), 0);
	EXPECT_EQ(at(dest)[data.size()], 0);
	EXPECT_EQ(at(dest)[4 * PAGE_SIZE - 1], 0);
	EXPECT_EQ(image->head, IND_DONE);
	EXPECT_EQ(page_to_pfn(image->control_code_page), 1024u + 4);
	EXPECT_EQ(image->swap_page, nullptr);
	EXPECT_EQ(allocs, 0);
	kimage_free(image);
	EXPECT_EQ(frees, 0);

	struct {
		const char *what;
		unsigned long mem, memsz;
	} outside[] = {
		{"below the area", crashk_res.start - PAGE_SIZE, 2 * PAGE_SIZE},
		{"past its end", crashk_res.end + 1 - PAGE_SIZE, 2 * PAGE_SIZE},
		{"wholly outside", 0x100000, PAGE_SIZE},
	};
	for (auto &c : outside)
		EXPECT_EQ(load(&image, {{data.data(), 10, c.mem, c.memsz}}, KEXEC_TYPE_CRASH), -EADDRNOTAVAIL) << c.what;
	// The whole area taken: no room for the control pages.
	EXPECT_EQ(load(&image, {{data.data(), 10, crashk_res.start, 1024 * PAGE_SIZE}}, KEXEC_TYPE_CRASH), -ENOMEM);
}

TEST(CrashNotes, StatusNoteLayout)
{
	note_buf_t buf;
	memset(buf, 0xa5, sizeof(buf));
	struct entry_regs regs;
	auto r = (unsigned long *)&regs;
	for (int i = 0; i < 21; i++)
		r[i] = 0x1000 + i;
	crash_fill_note(buf, &regs, 1234, 0x7000, 0x8000);
	auto b = (const unsigned char *)buf;
	EXPECT_EQ(buf[0], 5u);	 // "CORE" and its NUL
	EXPECT_EQ(buf[1], 336u); // the status record
	EXPECT_EQ(buf[2], (u32)NT_PRSTATUS);
	EXPECT_EQ(memcmp(b + 12, "CORE\0\0\0\0", 8), 0);
	// A note's data is only 4-byte aligned.
	struct crash_prstatus copy;
	memcpy(&copy, b + 20, sizeof(copy));
	auto st = &copy;
	EXPECT_EQ(st->pid, 1234);
	EXPECT_EQ(st->si_signo, 0);
	EXPECT_EQ(st->regs[0], 0x1000u);   // r15 first
	EXPECT_EQ(st->regs[16], 0x1010u);  // ip
	EXPECT_EQ(st->regs[20], 0x1014u);  // ss
	EXPECT_EQ(st->regs[21], 0x7000u);
	EXPECT_EQ(st->regs[22], 0x8000u);
	for (int i = 23; i < 27; i++)
		EXPECT_EQ(st->regs[i], 0u) << i;
	EXPECT_EQ(st->fpvalid, 0);
	const u32 end[3] = {0, 0, 0};
	EXPECT_EQ(memcmp(b + 20 + 336, end, 12), 0);
	EXPECT_EQ(sizeof(buf), 20 + 336 + 12u);
}

TEST(CrashNotes, PaddingAndVmcoreinfo)
{
	u32 buf[16];
	memset(buf, 0xa5, sizeof(buf));
	u32 *next = append_elf_note(buf, "ABCDE", 7, "xyz12", 5);
	EXPECT_EQ(next - buf, 3 + 2 + 2);
	EXPECT_EQ(memcmp(&buf[3], "ABCDE\0\0\0xyz12\0\0\0", 16), 0);

	vmcoreinfo_size = 0;
	vmcoreinfo_append_str("PAGESIZE=%ld\n", 4096l);
	vmcoreinfo_append_str("CRASHTIME=%ld", 17l);
	EXPECT_EQ(std::string(vmcoreinfo_data, vmcoreinfo_size), "PAGESIZE=4096\nCRASHTIME=17");
	update_vmcoreinfo_note();
	EXPECT_EQ(vmcoreinfo_note[0], 11u);
	EXPECT_EQ(vmcoreinfo_note[1], (u32)vmcoreinfo_size);
	EXPECT_EQ(vmcoreinfo_note[2], 0u);
	EXPECT_EQ(memcmp(&vmcoreinfo_note[3], "VMCOREINFO\0\0PAGESIZE=4096\n", 26), 0);
	// A line longer than the 80-byte room is cut, and the buffer never overflows.
	std::string longline(200, 'x');
	vmcoreinfo_size = 0;
	vmcoreinfo_append_str("%s", longline.c_str());
	EXPECT_EQ(vmcoreinfo_size, 79u);
	while (vmcoreinfo_size < VMCOREINFO_BYTES)
		vmcoreinfo_append_str("%s", longline.c_str());
	EXPECT_EQ(vmcoreinfo_size, (size_t)VMCOREINFO_BYTES);
	vmcoreinfo_append_str("more");
	EXPECT_EQ(vmcoreinfo_size, (size_t)VMCOREINFO_BYTES);
	vmcoreinfo_size = 0;
}

TEST(Crashkernel, Option)
{
	const unsigned long long M = 1ull << 20, G = 1ull << 30;
	struct Case {
		const char *cmdline;
		unsigned long long ram;
		int err;
		unsigned long long size, base;
	} cases[] = {
		{"crashkernel=64M@16M", 4 * G, 0, 64 * M, 16 * M},
		{"ro crashkernel=128M quiet", 4 * G, 0, 128 * M, 0},
		{"crashkernel=512M-2G:64M,2G-:128M", 4 * G, 0, 128 * M, 0},
		{"crashkernel=512M-2G:64M,2G-:128M", 1 * G, 0, 64 * M, 0},
		{"crashkernel=512M-2G:64M,2G-:128M", 256 * M, 0, 0, 0},
		{"crashkernel=512M-2G:64M,2G-:128M@16M", 4 * G, 0, 128 * M, 16 * M},
		{"crashkernel=32M crashkernel=48M", 4 * G, 0, 48 * M, 0},
		{"crashkernel=0-1G:32M@", 512 * M, -EINVAL, 32 * M, 0},
		{"root=/dev/sda", 4 * G, -EINVAL, 0, 0},
		{"xcrashkernel=64M", 4 * G, -EINVAL, 0, 0},
		{"crashkernel=", 4 * G, -EINVAL, 0, 0},
		{"crashkernel=@16M", 4 * G, -EINVAL, 0, 0},
		{"crashkernel=512M:64M", 4 * G, -EINVAL, 0, 0},
		{"crashkernel=2G-1G:64M", 4 * G, -EINVAL, 0, 0},
		{"crashkernel=512M-2G-64M,2G-:128M", 4 * G, -EINVAL, 0, 0},
		{"crashkernel=512M-2G:", 4 * G, -EINVAL, 0, 0},
		{"crashkernel=-2G:64M", 4 * G, -EINVAL, 0, 0},
		{"crashkernel=0-:8G", 4 * G, -EINVAL, 0, 0},
	};
	for (auto &c : cases) {
		unsigned long long size = 99, base = 99;
		EXPECT_EQ(parse_crashkernel(c.cmdline, c.ram, &size, &base), c.err) << c.cmdline;
		if (!c.err || c.size) {
			EXPECT_EQ(size, c.size) << c.cmdline;
			EXPECT_EQ(base, c.base) << c.cmdline;
		}
	}
}

} // namespace
