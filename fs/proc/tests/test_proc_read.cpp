// The page-buffer read of /proc entries driven by fake read callbacks,
// each answering in one of the three ways the protocol allows; the seek
// rules; the kcore header and pagemap entries.
#include <quarn/proc_fs.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include "../internal.h"
#include "host_shims.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

// The read's one page of temporary memory.
extern "C" {
unsigned long __get_free_pages(gfp_t gfp, unsigned int order) { return (unsigned long)aligned_alloc(4096, 4096ul << order); }
void free_pages(unsigned long addr, unsigned int order) { ::free((void *)addr); }
}

namespace {

// The fake file: 5000 bytes of a pattern, or as a row says.
std::string text(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s += (char)('a' + i % 26);
	return s;
}

struct fake {
	enum { whole, advance, inside, fail, overflow_whole, over_count } kind;
	std::string body;
	int calls = 0;
};

int fake_read(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	auto *f = static_cast<fake *>(data);
	f->calls++;
	switch (f->kind) {
	case fake::whole:
	case fake::overflow_whole: {
		// The whole text from the page start; the overflow row claims 5000.
		size_t n = std::min(f->body.size(), (size_t)4096);
		memcpy(page, f->body.data(), n);
		*eof = 1;
		return f->kind == fake::overflow_whole ? 5000 : (int)n;
	}
	case fake::advance: {
		// Bytes at the page start, start holds the advance.
		if ((size_t)off >= f->body.size())
			return 0;
		int n = std::min<int>(count, (int)(f->body.size() - off));
		memcpy(page, f->body.data() + off, n);
		*start = (char *)(unsigned long)n;
		return n;
	}
	case fake::over_count: {
		// Answers more than asked: the reader's buffer must not overflow.
		memset(page, 'x', 4000);
		*start = (char *)4000ul;
		*eof = 1;
		return 4000;
	}
	case fake::inside: {
		if ((size_t)off >= f->body.size())
			return 0;
		int n = std::min<int>(count, (int)(f->body.size() - off));
		memcpy(page + 100, f->body.data() + off, n);
		*start = page + 100;
		return n;
	}
	case fake::fail:
		return -EIO;
	}
	return 0;
}

struct proc_read_case {
	const char *name;
	int kind;
	size_t body;
	size_t buf;
	loff_t pos;
	ssize_t want; // bytes or a negated error
	const char *log; // expected in the log, or none
};

TEST(proc_read, protocol_rows)
{
	const proc_read_case rows[] = {
		{"whole_small", fake::whole, 100, 4096, 0, 100, nullptr},
		{"whole_from_middle", fake::whole, 100, 4096, 60, 40, nullptr},
		{"whole_past_end", fake::whole, 100, 4096, 100, 0, nullptr},
		{"overflow_line_cut_to_a_page", fake::overflow_whole, 5000, 8192, 0, 3072,
		 "<3>proc_file_read: Apparent buffer overflow!\n"},
		{"advance_by_start", fake::advance, 5000, 8192, 0, 5000, nullptr},
		{"inside_page", fake::inside, 5000, 8192, 0, 5000, nullptr},
		{"nothing_past_the_count", fake::over_count, 0, 10, 0, 10,
		 "<4>proc_file_read: Read count exceeded\n"},
		{"position_above_limit", fake::whole, 100, 4096, 0x80000000ll, 0, nullptr},
		{"error_first", fake::fail, 0, 4096, 0, -EIO, nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		host_log.clear();
		fake f{(decltype(fake::kind))r.kind, text(r.body)};
		struct proc_dir_entry de = {};
		de.read_callback = fake_read;
		de.data = &f;
		std::string out(r.buf + 16, '#');
		loff_t pos = r.pos;
		ssize_t got = proc_entry_read_page(&de, out.data(), r.buf, &pos);
		EXPECT_EQ(got, r.want);
		// Nothing lands past the count the caller gave.
		EXPECT_EQ(out.substr(r.buf), std::string(16, '#'));
		if (got > 0 && (r.kind == fake::whole || r.kind == fake::advance || r.kind == fake::inside)) {
			EXPECT_EQ(out.substr(0, (size_t)got), f.body.substr((size_t)r.pos, (size_t)got));
		}
		if (r.log) {
			EXPECT_NE(host_log.find(r.log), std::string::npos) << host_log;
		}
	}
}

// Read at every buffer size, the bytes of one large read arrive.
TEST(proc_read, every_buffer_size_gives_the_same_bytes)
{
	for (int kind : {(int)fake::whole, (int)fake::advance, (int)fake::inside}) {
		fake f{(decltype(fake::kind))kind, text(kind == fake::whole ? 3000 : 5000)};
		struct proc_dir_entry de = {};
		de.read_callback = fake_read;
		de.data = &f;
		for (size_t size = 1; size <= f.body.size() + 1; size += (size < 64 ? 1 : 97)) {
			std::string got;
			loff_t pos = 0;
			std::string buf(size, 0);
			for (;;) {
				ssize_t n = proc_entry_read_page(&de, buf.data(), size, &pos);
				ASSERT_GE(n, 0);
				if (!n)
					break;
				got.append(buf.data(), (size_t)n);
			}
			ASSERT_EQ(got, f.body) << "kind " << kind << " size " << size;
		}
	}
}

TEST(proc_read, seek_rules)
{
	struct file file = {};
	file.f_pos = 10;
	EXPECT_EQ(proc_entry_lseek(&file, 5, SEEK_CUR), 15);
	EXPECT_EQ(proc_entry_lseek(&file, 0, SEEK_END), -EINVAL);
	EXPECT_EQ(proc_entry_lseek(&file, -1, SEEK_SET), -EINVAL);
	EXPECT_EQ(proc_entry_lseek(&file, 0x80000000ll, SEEK_SET), -EINVAL);
	EXPECT_EQ(file.f_pos, 15);
	EXPECT_EQ(proc_entry_lseek(&file, 0x7fffffffll, SEEK_SET), 0x7fffffffll);
}

TEST(proc_kcore, header_of_two_regions)
{
	struct kcore_region b = {nullptr, 0xffffc20000000000ul, 0x1000};
	struct kcore_region a = {&b, 0xffff880000000000ul, 0x200000};
	const int nphdr = 3;
	size_t len = kcore_header_size(nphdr);
	EXPECT_EQ(len, 4096u); // 64 + 5 * 56 + 60 + 336 + 136 + 1784 rounds up to one page
	std::string buf(len, 0);
	const char task[] = "the reader's task";
	kcore_build_header(buf.data(), nphdr, len, &a, "console=ttyS0", task, sizeof(task));
	auto *eh = (const struct elf64_hdr *)buf.data();
	EXPECT_EQ(memcmp(eh->e_ident, "\177ELF\2\1\1", 7), 0);
	EXPECT_EQ(eh->e_type, 4);
	EXPECT_EQ(eh->e_machine, 62);
	EXPECT_EQ(eh->e_phoff, 64u);
	EXPECT_EQ(eh->e_phnum, nphdr);
	auto *ph = (const struct elf64_phdr *)(buf.data() + 64);
	EXPECT_EQ(ph[0].p_type, 4u);
	EXPECT_EQ(ph[0].p_offset, 64u + 3 * 56);
	EXPECT_EQ(ph[0].p_filesz, 3u * 20 + 336 + 136 + 1784);
	EXPECT_EQ(ph[1].p_type, 1u);
	EXPECT_EQ(ph[1].p_flags, 7u);
	EXPECT_EQ(ph[1].p_offset, len + 0x880000000000ul);
	EXPECT_EQ(ph[1].p_vaddr, a.address);
	EXPECT_EQ(ph[1].p_filesz, a.size);
	EXPECT_EQ(ph[1].p_align, 4096u);
	EXPECT_EQ(ph[2].p_offset, len + 0xc20000000000ul);
	// The notes: process status zeros, then the information note.
	const char *notes = buf.data() + ph[0].p_offset;
	EXPECT_EQ(*(const u32 *)notes, 5u);
	EXPECT_EQ(*(const u32 *)(notes + 4), 336u);
	EXPECT_STREQ(notes + 12, "CORE");
	const char *info = notes + 20 + 336 + 20;
	EXPECT_EQ(*(const u32 *)(info - 20 + 8), 3u);
	EXPECT_EQ(info[1], 'R');
	EXPECT_STREQ(info + 40, "vmquarn");
	EXPECT_STREQ(info + 56, "console=ttyS0");
	const char *tnote = info + 136 + 20;
	EXPECT_EQ(*(const u32 *)(tnote - 20 + 4), 1784u);
	EXPECT_STREQ(tnote, task);
	EXPECT_EQ(tnote[sizeof(task) + 1], 0); // zero-padded past the record
}

TEST(proc_pagemap, entries)
{
	EXPECT_EQ(pagemap_entry_present(0x1234), 0x8600000000001234ull);
	EXPECT_EQ(pagemap_entry_present(1ul << 56), 0x8600000000000000ull);
}

TEST(proc_names, canonical_ids)
{
	struct row {
		const char *name;
		int id;
	} rows[] = {{"1", 1}, {"0", 0}, {"007", -1}, {"00", -1}, {"", -1}, {"12a", -1}, {"429496727", 429496727},
		    {"4294967270", -1}, {"self", -1}};
	for (const auto &r : rows)
		EXPECT_EQ(proc_name_to_id((const unsigned char *)r.name, (unsigned int)strlen(r.name)), r.id) << r.name;
}

} // namespace
