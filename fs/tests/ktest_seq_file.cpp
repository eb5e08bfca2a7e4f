// seq_file over a small iterator: records of every kind the read loop
// treats differently (one larger than a page, ones whose show asks to be
// skipped, in the first-record and in the fill phase), read whole, a byte
// at a time and from seeks; the kernel thread's address limit lets the
// reads land in kernel buffers.
#include <quarn/seq_file.h>
#include <quarn/fs.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

constexpr size_t big_len = 5000;
const char *const skip = "skip";
const char *const big = "big";
// What show prints for each record; skip prints and then asks to drop it.
const char *const records[] = {skip, "alpha\n", skip, "beta\n", big, "omega\n"};
constexpr s64 nr_records = ARRAY_SIZE(records);

struct iter {
	long start_error; // start fails with this when non-zero
	int shows_of_big;
};

void *rec_start(struct seq_file *m, s64 *pos)
{
	auto *it = static_cast<iter *>(m->priv);
	if (it->start_error)
		return ERR_PTR(it->start_error);
	return *pos < nr_records ? (void *)&records[*pos] : nullptr;
}
void *rec_next(struct seq_file *m, void *v, s64 *pos)
{
	++*pos;
	return *pos < nr_records ? (void *)&records[*pos] : nullptr;
}
void rec_stop(struct seq_file *m, void *v) {}
int rec_show(struct seq_file *m, void *v)
{
	const char *r = *static_cast<const char *const *>(v);
	if (r == skip) {
		seq_puts(m, "never seen\n");
		return 1;
	}
	if (r == big) {
		static_cast<iter *>(m->priv)->shows_of_big++;
		for (size_t i = 0; i < big_len - 1; i++)
			if (seq_putc(m, (char)('a' + i % 26)) < 0)
				return 0; // the loop sees the full buffer
		seq_putc(m, '\n');
		return 0;
	}
	return seq_puts(m, r);
}
const struct seq_operations rec_ops = {.start = rec_start, .stop = rec_stop, .next = rec_next, .show = rec_show};

// The text the records make, which every way of reading must return, and
// room to read it into.
struct texts {
	char *want;
	char *got;
	size_t len = 0;
	static constexpr size_t room = 2 * big_len;
	texts()
	{
		want = static_cast<char *>(kmalloc(big_len + 64, GFP_KERNEL));
		got = static_cast<char *>(kzalloc(room, GFP_KERNEL));
		if (!want)
			return;
		for (const char *r : records) {
			if (r == skip)
				continue;
			if (r == big) {
				for (size_t i = 0; i < big_len - 1; i++)
					want[len++] = (char)('a' + i % 26);
				want[len++] = '\n';
				continue;
			}
			memcpy(want + len, r, strlen(r));
			len += strlen(r);
		}
	}
	~texts()
	{
		kfree(want);
		kfree(got);
	}
	bool ok() const { return want && got; }
};

struct open_seq {
	struct file *file;
	iter it{};
	s64 pos = 0;
	open_seq()
	{
		file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
		if (file && seq_open(file, &rec_ops) == 0)
			m()->priv = &it;
	}
	~open_seq()
	{
		if (file && file->private_data)
			seq_release(nullptr, file);
		kfree(file);
	}
	struct seq_file *m() { return static_cast<struct seq_file *>(file->private_data); }
	bool ok() { return file && file->private_data; }
	ssize_t read(char *buf, size_t n) { return seq_read(file, buf, n, &pos); }
	// Reads to the end in chunks of chunk bytes; the total, or an error.
	long read_all(char *buf, size_t room, size_t chunk)
	{
		size_t total = 0;
		for (;;) {
			size_t n = chunk < room - total ? chunk : room - total;
			ssize_t r = read(buf + total, n);
			if (r < 0)
				return r;
			if (r == 0)
				return (long)total;
			total += (size_t)r;
		}
	}
};

void big_record_doubles_the_buffer_and_skipped_records_leave_no_trace(struct ktest *t)
{
	texts x;
	open_seq s;
	KEXPECT(t, s.ok() && x.ok());
	if (!s.ok() || !x.ok())
		return;
	KEXPECT(t, s.read_all(x.got, x.room, x.room) == (long)x.len);
	KEXPECT(t, memcmp(x.got, x.want, x.len) == 0);
	KEXPECT(t, s.m()->size == 8192);
	KEXPECT(t, !strstr(x.got, "never seen"));
	KEXPECT(t, s.read(x.got, 10) == 0);
}

void one_byte_reads_equal_one_large_read(struct ktest *t)
{
	texts x;
	open_seq s;
	KEXPECT(t, s.ok() && x.ok());
	if (!s.ok() || !x.ok())
		return;
	KEXPECT(t, s.read_all(x.got, x.room, 1) == (long)x.len);
	KEXPECT(t, memcmp(x.got, x.want, x.len) == 0);
	// each record rendered once, plus once for the doubling
	KEXPECT(t, s.it.shows_of_big == 2);
}

void a_seek_into_a_record_reads_from_that_byte(struct ktest *t)
{
	texts x;
	KEXPECT(t, x.ok());
	if (!x.ok())
		return;
	size_t len = x.len;
	char *want = x.want, *got = x.got;
	const s64 offsets[] = {3, 6, 11, 11 + 4097, (s64)len - 2, (s64)len};
	for (s64 off : offsets) {
		open_seq s;
		KEXPECT(t, s.ok());
		if (!s.ok())
			break;
		s64 r = seq_lseek(s.file, off, 0);
		if (r != off)
			ktest_fail(t, __FILE__, __LINE__, "lseek to %lld gave %lld", (long long)off, (long long)r);
		s.pos = s.file->f_pos;
		long n = s.read_all(got, x.room, 7);
		if (n != (long)len - off || memcmp(got, want + off, len - off) != 0)
			ktest_fail(t, __FILE__, __LINE__, "reading from %lld gave %ld bytes", (long long)off, n);
	}
	{
		// a read at a position of its own (pread) re-renders likewise
		open_seq s;
		KEXPECT(t, s.ok());
		if (s.ok()) {
			s.pos = 6;
			KEXPECT(t, s.read(got, 5) == 5 && memcmp(got, "beta\n", 5) == 0);
		}
	}
}

void lseek_refuses_the_end_and_negative_offsets(struct ktest *t)
{
	open_seq s;
	KEXPECT(t, s.ok());
	if (!s.ok())
		return;
	struct row {
		s64 offset;
		int whence;
		s64 result;
	} rows[] = {
		{0, 2, -EINVAL}, {-1, 0, -EINVAL}, {8, 0, 8}, {-9, 1, -EINVAL}, {-2, 1, 6}, {0, 3, -EINVAL},
	};
	for (const row &r : rows) {
		s64 got = seq_lseek(s.file, r.offset, r.whence);
		if (got != r.result)
			ktest_fail(t, __FILE__, __LINE__, "lseek(%lld, %d) gave %lld", (long long)r.offset, r.whence,
				   (long long)got);
	}
	KEXPECT(t, s.file->f_pos == 6);
}

// Reported, not taken for the end of the records (which would read as an
// empty file).
void failing_start_reports_its_error(struct ktest *t)
{
	char buf[16];
	const s64 positions[] = {0, 3}; // rendering from the start, and a walk to an offset
	for (s64 at : positions) {
		open_seq s;
		KEXPECT(t, s.ok());
		if (!s.ok())
			return;
		s.it.start_error = -EIO;
		s.pos = at;
		ssize_t r = s.read(buf, sizeof(buf));
		if (r != -EIO)
			ktest_fail(t, __FILE__, __LINE__, "read at %lld gave %ld", (long long)at, (long)r);
		KEXPECT(t, s.pos == at);
	}
}

void puts_that_fills_exactly_overflows_putc_of_the_last_byte_does_not(struct ktest *t)
{
	char buf[8];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	m.count = 3;
	KEXPECT(t, seq_puts(&m, "abcde") == -1);
	KEXPECT(t, m.count == m.size);
	m.count = 3;
	KEXPECT(t, seq_printf(&m, "%s", "abcde") == -1);
	m.count = 3;
	KEXPECT(t, seq_puts(&m, "abcd") == 0 && m.count == 7);
	KEXPECT(t, seq_putc(&m, 'z') == 0 && m.count == 8);
	KEXPECT(t, seq_putc(&m, 'y') == -1 && m.count == 8);
	KEXPECT(t, memcmp(buf + 3, "abcdz", 5) == 0);
}

} // namespace

KTEST_SUITE(seq_file, "seq_file", KTEST_LATE,
	    {"big_record_doubles_the_buffer_and_skipped_records_leave_no_trace",
	     big_record_doubles_the_buffer_and_skipped_records_leave_no_trace},
	    {"one_byte_reads_equal_one_large_read", one_byte_reads_equal_one_large_read},
	    {"a_seek_into_a_record_reads_from_that_byte", a_seek_into_a_record_reads_from_that_byte},
	    {"lseek_refuses_the_end_and_negative_offsets", lseek_refuses_the_end_and_negative_offsets},
	    {"failing_start_reports_its_error", failing_start_reports_its_error},
	    {"puts_that_fills_exactly_overflows_putc_of_the_last_byte_does_not",
	     puts_that_fills_exactly_overflows_putc_of_the_last_byte_does_not}, );
