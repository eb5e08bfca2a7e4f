// /proc mounted on a case's own tree and used through the VFS entry
// points: registration and removal of entries, the process directories
// and their status files, kcore's capability check.
#include <quarn/proc_fs.h>
#include <quarn/capability.h>
#include <quarn/completion.h>
#include <quarn/dcache.h>
#include <quarn/jiffies.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/libfs.h>
#include <quarn/namei.h>
#include <quarn/pid.h>
#include <quarn/seq_file.h>
#include <quarn/dirent.h>
#include <quarn/file.h>
#include <quarn/stat.h>
#include <quarn/syscalls.h>
#include <quarn/string.h>
#include <quarn/timer.h>
#include <asm/processor.h>
#include "ktest_proc_env.h"
#include "../internal.h"

namespace {

// Each case builds one of these on its stack and returns at once if ok is false, so nothing is
// registered without the mounted tree.
struct proc_env : proc_mounted_tree {
	explicit proc_env(struct ktest *t) : proc_mounted_tree(t, "proc_cases") {}
};

long read_all(const char *path, char *out, size_t cap, size_t size) { return proc_read_whole(path, out, cap, size); }

// Registering a name twice succeeds, with a warning in the log, and lookups then find the newer
// entry. Both entries stay registered until removed.
void duplicate_entry_is_reported_and_shadows(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	struct proc_dir_entry *dir = proc_mkdir("ktest_dup_dir", nullptr);
	KEXPECT(t, dir);
	if (!dir)
		return;
	struct proc_dir_entry *first = create_proc_entry("twice", 0, dir);
	// The capture brackets the second registration alone, so the warning found in the log must
	// come from the duplicate.
	ktest_capture_start();
	struct proc_dir_entry *second = create_proc_entry("twice", 0, dir);
	const char *log = ktest_capture_stop();
	KEXPECT(t, first && second && first != second);
	KEXPECT_STR_CONTAINS(t, log, "proc_dir_entry 'ktest_dup_dir/twice' already registered");
	struct file *f = filp_open("/proc/ktest_dup_dir/twice", O_RDONLY, 0);
	KEXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT(t, PDE(f->f_path.dentry->d_inode) == second);
		(void)filp_close(f, current->files);
	}
	// A path whose middle component is absent is refused.
	KEXPECT(t, !create_proc_entry("no_such_dir/x", 0, nullptr));
	// One call removes one entry. Two entries bear the name, so two calls are needed before the
	// directory is empty and can go.
	remove_proc_entry("twice", dir);
	remove_proc_entry("twice", dir);
	remove_proc_entry("ktest_dup_dir", nullptr);
	KEXPECT_EQ(t, PTR_ERR(filp_open("/proc/ktest_dup_dir", O_RDONLY, 0)), -ENOENT);
}

// An entry whose read sleeps until told to go, counting its releases.
struct sleepy {
	// The handshake: sleepy_read signals entered and waits for go, which the case completes. The
	// two helper threads signal read_done and remove_done as their last step.
	struct completion entered, go, read_done, remove_done;
	int releases;
	ssize_t first_read;
	struct file *file;
	struct proc_dir_entry *dir;
};
// The file operations receive no pointer to the fixture, so they reach it through this global. It
// must be set before the file is opened.
sleepy *the_sleepy;

ssize_t sleepy_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	complete(&the_sleepy->entered);
	wait_for_completion(&the_sleepy->go);
	return 0;
}
int sleepy_release(struct inode *inode, struct file *file)
{
	the_sleepy->releases++;
	return 0;
}
const struct file_operations sleepy_fops = {.read = sleepy_read, .release = sleepy_release};

// Keeps the result in first_read before completing read_done, so the case may read the field once
// that wait returns.
int sleepy_reader(void *data)
{
	auto *s = (sleepy *)data;
	char c;
	s->first_read = vfs_read(s->file, &c, 1, &s->file->f_pos);
	complete(&s->read_done);
	return 0;
}
int sleepy_remover(void *data)
{
	auto *s = (sleepy *)data;
	remove_proc_entry("sleepy", s->dir);
	complete(&s->remove_done);
	return 0;
}

// Proves that remove_proc_entry waits for a read in progress and then releases the open file
// itself. Afterwards the file can still be closed, but reads through it fail with -EIO and seeks
// with -EINVAL.
void removal_waits_for_a_sleeping_reader(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	// Static, because two other threads work on it and must not be left with a pointer into a
	// finished stack frame. It is reset below, so a repeated run starts with zero releases.
	static sleepy s;
	s = {};
	init_completion(&s.entered);
	init_completion(&s.go);
	init_completion(&s.read_done);
	init_completion(&s.remove_done);
	the_sleepy = &s;
	s.dir = proc_mkdir("ktest_sleepy", nullptr);
	KEXPECT(t, s.dir && proc_create("sleepy", 0444, s.dir, &sleepy_fops));
	s.file = filp_open("/proc/ktest_sleepy/sleepy", O_RDONLY, 0);
	KEXPECT(t, !IS_ERR(s.file));
	if (IS_ERR(s.file))
		return;
	KEXPECT(t, !IS_ERR(kthread_run(sleepy_reader, &s, "ktest_reader")));
	// The reader must be inside sleepy_read before the remover starts. Otherwise the removal could
	// finish first, and there would be no read for it to wait for.
	wait_for_completion(&s.entered);
	KEXPECT(t, !IS_ERR(kthread_run(sleepy_remover, &s, "ktest_remover")));
	// Gives the remover time to reach its wait. If removal did not wait for readers, remove_done
	// would very likely be complete by the check that follows.
	msleep(50);
	KEXPECT(t, !completion_done(&s.remove_done)); // still waiting for the reader
	// Letting the reader go unblocks both threads in turn: the read returns 0, and then the
	// removal can finish. Both waits come before the checks, so first_read and releases are
	// settled.
	complete(&s.go);
	wait_for_completion(&s.read_done);
	wait_for_completion(&s.remove_done);
	KEXPECT_EQ(t, s.first_read, 0);
	KEXPECT_EQ(t, s.releases, 1); // made by the removal, for the open file
	char c;
	KEXPECT_EQ(t, vfs_read(s.file, &c, 1, &s.file->f_pos), -EIO);
	KEXPECT_EQ(t, vfs_llseek(s.file, 0, SEEK_SET), -EINVAL);
	(void)filp_close(s.file, current->files);
	KEXPECT_EQ(t, s.releases, 1); // and never again by the close
	remove_proc_entry("ktest_sleepy", nullptr);
}

// Fixtures for the every-size check: a page-buffer entry answering by
// offset, and a sequence entry; both longer than one 3072-byte step.
constexpr int fixture_len = 3300;
// The character depends on the position, so a piece that is shifted, repeated or dropped shows up
// in the comparison. Position 0 gives 'A', position 60 a newline and position 61 'P'.
char fixture_char(int i) { return (char)(i % 61 == 60 ? '\n' : 'A' + i % 23); }

// Puts the text for off at the beginning of page, not at page + off, and passes the number of
// bytes back through *start as a plain number. At offset 3072 with a count of 3072, 228 bytes
// remain and are returned.
int fixture_read_proc(char *page, char **start, loff_t off, int count, int *eof, void *data)
{
	if (off >= fixture_len) {
		*eof = 1;
		return 0;
	}
	int n = min_t(int, count, (int)(fixture_len - off));
	for (int i = 0; i < n; i++)
		page[i] = fixture_char((int)off + i);
	*start = (char *)(unsigned long)n;
	return n;
}

// Emits the whole text as a single record, which is longer than a small read, so the sequence code
// has to hand it out in parts.
int fixture_show(struct seq_file *m, void *v)
{
	for (int i = 0; i < fixture_len; i++)
		seq_putc(m, fixture_char(i));
	return 0;
}
int fixture_open(struct inode *inode, struct file *file) { return single_open(file, fixture_show, nullptr); }
const struct file_operations fixture_seq_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = fixture_open, .release = single_release};

// Checks one reading of each file against the pattern, then reads it again with every buffer size
// from 1 to one byte past its length. Mistakes at chunk borders show up at some of these sizes.
void every_buffer_size_reads_the_same_bytes(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	KEXPECT(t, create_proc_read_entry("ktest_fixture_read", 0444, nullptr, fixture_read_proc, nullptr));
	KEXPECT(t, proc_create("ktest_fixture_seq", 0444, nullptr, &fixture_seq_fops));
	// The extra 64 bytes leave room for an answer that is too long, so it shows as a wrong length
	// and is not cut to the expected one.
	static char whole[fixture_len + 64], piece[fixture_len + 64];
	static const char *const paths[] = {"/proc/ktest_fixture_read", "/proc/ktest_fixture_seq"};
	for (const char *path : paths) {
		long len = read_all(path, whole, sizeof(whole), sizeof(whole));
		KEXPECT_EQ(t, len, fixture_len);
		bool same = true;
		for (int i = 0; i < fixture_len && same; i++)
			same = whole[i] == fixture_char(i);
		KEXPECT(t, same);
		for (size_t size = 1; size <= (size_t)len + 1; size++) {
			long n = read_all(path, piece, sizeof(piece), size);
			// The length is compared first. One failing size ends the loop for this path, which
			// avoids thousands of similar messages, and the next path is still tried.
			if (n != len || memcmp(piece, whole, (size_t)len)) {
				ktest_fail(t, __FILE__, __LINE__, "%s at size %zu: %ld bytes", path, size, n);
				break;
			}
		}
	}
	remove_proc_entry("ktest_fixture_read", nullptr);
	remove_proc_entry("ktest_fixture_seq", nullptr);
}

void process_names_rows_and_modes(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	// want is 0 for a path that must open, or else the exact error. Names with leading zeros such
	// as 007 and 01 are refused, so a process has one numeric name.
	const struct {
		const char *path;
		long want;
	} rows[] = {{"/proc/007", -ENOENT}, {"/proc/0", -ENOENT}, {"/proc/01", -ENOENT},
		    {"/proc/1", 0},	    {"/proc/self", 0},	  {"/proc/1/task/1", 0},
		    // Thread directories leave out the rows that are the process's.
		    {"/proc/1/task/1/stat", 0}, {"/proc/1/times", 0}, {"/proc/1/task/1/times", -ENOENT},
		    {"/proc/1/task/1/task", -ENOENT}};
	// The modes of process files are the rows' own; an entry's changes stick.
	KEXPECT_EQ(t, sys_chmod(as_user{"/proc/self/stat"}, 0600), -EPERM);
	KEXPECT_EQ(t, sys_chmod(as_user{"/proc/self"}, 0700), -EPERM);
	// The contrast to the two refusals above: changing the mode of a registered entry succeeds and
	// is written back to the entry itself, so it outlasts the inode.
	struct proc_dir_entry *de = create_proc_entry("ktest_mode", 0444, nullptr);
	KEXPECT(t, de);
	KEXPECT_EQ(t, sys_chmod(as_user{"/proc/ktest_mode"}, 0400), 0);
	KEXPECT_EQ(t, de ? de->mode : 0, S_IFREG | 0400);
	remove_proc_entry("ktest_mode", nullptr);
	for (const auto &r : rows) {
		struct file *f = filp_open(r.path, O_RDONLY, 0);
		long got = IS_ERR(f) ? PTR_ERR(f) : 0;
		if (!IS_ERR(f))
			(void)filp_close(f, current->files);
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", r.path, got, r.want);
	}
}

// Counts the blank-separated fields of the stat line, then checks that it starts with the caller's
// own tgid. The status file is checked for two of its lines.
void self_stat_has_44_fields(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	static char buf[4096];
	// One byte is held back for the terminator that is stored at buf[n].
	long n = read_all("/proc/self/stat", buf, sizeof(buf) - 1, 4096);
	KEXPECT(t, n > 0);
	if (n <= 0)
		return;
	buf[n] = 0;
	KEXPECT_EQ(t, buf[n - 1], '\n');
	int fields = 0;
	for (char *p = buf; *p && *p != '\n';) {
		while (*p == ' ')
			p++;
		// Jumping to the last closing parenthesis makes the name one field even if it holds blanks
		// or parentheses. "7 (a b) R" thus counts as three.
		if (*p == '(') // the name may hold blanks
			p = strrchr(p, ')');
		while (*p && *p != ' ' && *p != '\n')
			p++;
		fields++;
	}
	KEXPECT_EQ(t, fields, 44);
	char want[32];
	snprintf(want, sizeof(want), "%d (", current->tgid);
	KEXPECT(t, !strncmp(buf, want, strlen(want)));
	n = read_all("/proc/self/status", buf, sizeof(buf) - 1, 4096);
	KEXPECT(t, n > 0);
	if (n > 0) {
		buf[n] = 0;
		// The reader looks at itself, and it is running while it produces the text, so no other
		// state can appear here.
		KEXPECT_STR_CONTAINS(t, buf, "State:\tR (running)\n");
		KEXPECT_STR_CONTAINS(t, buf, "TracerPid:\t0\n");
	}
}

// Opens the same file without and then with CAP_SYS_RAWIO, and uses the permitted open to check
// the header, the size and a read from an unmapped address.
void kcore_needs_raw_io(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	KEXPECT(t, proc_create("ktest_kcore", 0400, nullptr, &proc_kcore_operations));
	// The case lowers a capability of the very thread that runs the tests, so the whole set is
	// saved and put back straight after the refused open.
	kernel_cap_t saved = current->cap_effective;
	cap_lower(&current->cap_effective, CAP_SYS_RAWIO);
	KEXPECT_EQ(t, PTR_ERR(filp_open("/proc/ktest_kcore", O_RDONLY, 0)), -EPERM);
	current->cap_effective = saved;
	struct file *f = filp_open("/proc/ktest_kcore", O_RDONLY, 0);
	KEXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		unsigned char hdr[64];
		KEXPECT_EQ(t, vfs_read(f, (char *)hdr, sizeof(hdr), &f->f_pos), 64);
		// The ELF magic followed by the bytes for 64-bit class, little-endian data and version 1.
		KEXPECT(t, !memcmp(hdr, "\177ELF\2\1\1", 7));
		// The notes, then the five regions memory management registered.
		KEXPECT_EQ(t, ((struct elf64_hdr *)hdr)->e_phnum, 6);
		struct kstat st;
		KEXPECT_EQ(t, vfs_stat(user_in<char>("/proc/ktest_kcore"), &st), 0);
		// The size seen through stat must agree with the inode of the open file, and must be more
		// than the 4096 bytes that headers alone could account for.
		KEXPECT(t, st.size > 4096 && st.size == file_inode(f)->i_size);
		// An address inside no region reads as zeros (below the direct mapping).
		unsigned long hole = 0xffff800000000000ul & KCORE_ADDR_MASK;
		// File data begins after the headers, whose size depends on the number of program headers,
		// the same six checked above. The masked address is added as an offset from there.
		loff_t pos = (loff_t)(kcore_header_size(6) + hole);
		// Filled with ones beforehand, so the zeros found afterwards must have been written by the
		// read.
		memset(hdr, 0xff, sizeof(hdr));
		KEXPECT_EQ(t, vfs_read(f, (char *)hdr, 16, &pos), 16);
		bool zeros = true;
		for (int i = 0; i < 16; i++)
			zeros = zeros && !hdr[i];
		KEXPECT(t, zeros);
		(void)filp_close(f, current->files);
	}
	remove_proc_entry("ktest_kcore", nullptr);
}

// Writes text to a /proc file at position 0; the result.
long write_text(const char *path, const char *text, size_t len)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	long n = vfs_write(f, text, len, &pos);
	(void)filp_close(f, current->files);
	return n;
}

// Drives the writable process files through one table of texts and results, on the running thread
// itself. What the rows change is put back near the end, so an early return added in between would
// leave the thread altered.
void control_files_parse_at_most_12_bytes(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	u8 saved_flag = current->fault_notify;
	u64 utime = current->utime, stime = current->stime;
	// want is the number of bytes consumed or an error. "0x10\n" consumes 5 bytes and stores 16,
	// "010" is octal and stores 8, and a long number stops after 12 bytes.
	const struct {
		const char *path, *text;
		long want;
		const char *read_back; // what a read gives afterwards, or none
	} rows[] = {
		{"/proc/self/fault_notify", "abc", -EIO, "0\n"},
		{"/proc/self/fault_notify", "0x10\n", 5, "16\n"},
		{"/proc/self/fault_notify", "010", 3, "8\n"},
		{"/proc/self/times", "5", 1, nullptr},
		{"/proc/self/times", "12345678901234", 12, nullptr},
		{"/proc/self/times", "x", -EIO, nullptr},
		{"/proc/self/clear_refs", "0", -EINVAL, nullptr},
		{"/proc/self/coredump_filter", "zz", -EINVAL, nullptr},
		{"/proc/self/oom_adj", "16", -EINVAL, nullptr},
		{"/proc/self/oom_adj", "-17\n", 4, "-17\n"},
	};
	static char buf[64];
	// The order matters: the 12-digit value written to times must still stand after the loop. The
	// later "x" row is refused and leaves it alone.
	for (const auto &r : rows) {
		long got = write_text(r.path, r.text, strlen(r.text));
		if (got != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s \"%s\": %ld, wanted %ld", r.path, r.text, got, r.want);
		if (r.read_back) {
			long n = read_all(r.path, buf, sizeof(buf) - 1, sizeof(buf));
			// An error or an empty read becomes an empty string, which then fails the comparison
			// instead of showing text from an earlier row.
			buf[n > 0 ? n : 0] = 0;
			if (strcmp(buf, r.read_back))
				ktest_fail(t, __FILE__, __LINE__, "%s after \"%s\" reads \"%s\"", r.path, r.text, buf);
		}
	}
	// A 14-digit number keeps its first 12; the user time alone changes
	// (a tick may land meanwhile).
	KEXPECT(t, current->utime - 123456789012ull <= 1);
	// Ticks that land meanwhile add to one or the other.
	unsigned long before = jiffies;
	KEXPECT_EQ(t, write_text("/proc/self/times", "5 9", 3), 3);
	KEXPECT(t, current->utime >= 5 && current->stime >= 9 &&
			   (current->utime - 5) + (current->stime - 9) <= jiffies - before + 1);
	// Every read of one open file starts from the beginning (the figures
	// themselves move on while this thread runs).
	struct file *f = filp_open("/proc/self/times", O_RDONLY, 0);
	KEXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		// Both rounds share f_pos, which the first read may have moved. The second must still
		// deliver both numbers, not end of file.
		for (int i = 0; i < 2; i++) {
			char a[32] = {};
			unsigned long long u = 0, s = 0;
			KEXPECT(t, vfs_read(f, a, sizeof(a) - 1, &f->f_pos) > 0);
			KEXPECT(t, sscanf(a, "%llu %llu", &u, &s) == 2 && u >= 5 && s >= 9);
		}
		(void)filp_close(f, current->files);
	}
	{
		kernel_cap_t caps = current->cap_effective;
		// Without CAP_SYS_ADMIN both writes must be refused even though the thread writes to its
		// own files. The full set returns before the next block.
		cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
		KEXPECT_EQ(t, write_text("/proc/self/fault_notify", "1", 1), -EPERM);
		KEXPECT_EQ(t, write_text("/proc/self/times", "1", 1), -EPERM);
		current->cap_effective = caps;
	}
	current->fault_notify = saved_flag;
	current->utime = utime;
	current->stime = stime;
	// The last table row left -17 here.
	current->oomkilladj = 0;

	// pagemap wants whole entries.
	f = filp_open("/proc/self/pagemap", O_RDONLY, 0);
	KEXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		u64 entry;
		// Position 4 lies inside an entry and a count of 4 is half an entry, so both are refused.
		// A count of 0 is a multiple of 8 and returns 0.
		loff_t pos = 4;
		KEXPECT_EQ(t, vfs_read(f, (char *)&entry, 8, &pos), -EINVAL);
		pos = 0;
		KEXPECT_EQ(t, vfs_read(f, (char *)&entry, 4, &pos), -EINVAL);
		KEXPECT_EQ(t, vfs_read(f, (char *)&entry, 0, &pos), 0);
		(void)filp_close(f, current->files);
	}
}

// Holds up to 16 directory entries, with names cut to 23 characters and a terminator.
struct listing {
	char names[16][24];
	loff_t offsets[16];
	int n;
};

// Called by vfs_readdir for each entry. An error return ends the listing, so a full table stops
// the walk and keeps the first 16. The length is passed to the format because the name need not be
// terminated.
int collect(void *buf, const char *name, int namelen, loff_t offset, u64 ino, unsigned int d_type)
{
	auto *l = (listing *)buf;
	if (l->n == 16)
		return -EINVAL;
	snprintf(l->names[l->n], sizeof(l->names[0]), "%.*s", namelen, name);
	l->offsets[l->n++] = offset;
	return 0;
}

// Pins down the order of the root directory: the dots, registered entries from newest to oldest,
// then self and the processes by number.
void root_lists_dots_newest_first_then_self(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	KEXPECT(t, proc_mkdir("ktest_older", nullptr) && proc_mkdir("ktest_newer", nullptr));
	struct file *f = filp_open("/proc", O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		static listing l;
		l = {};
		(void)vfs_readdir(f, collect, &l);
		KEXPECT(t, l.n > 4 && !strcmp(l.names[0], ".") && !strcmp(l.names[1], ".."));
		KEXPECT(t, !strcmp(l.names[2], "ktest_newer") && !strcmp(l.names[3], "ktest_older"));
		// Past the registered entries: "self" at 256, then the processes.
		KEXPECT_EQ(t, vfs_llseek(f, 256, SEEK_SET), 256);
		// Emptied again so that names[0] is the first entry delivered from the new position, not
		// the dot of the first listing.
		l = {};
		(void)vfs_readdir(f, collect, &l);
		KEXPECT(t, !strcmp(l.names[0], "self") && !strcmp(l.names[1], "1"));
		(void)filp_close(f, current->files);
	}
	remove_proc_entry("ktest_older", nullptr);
	remove_proc_entry("ktest_newer", nullptr);
}

// The mode of a descriptor's link reflects how the file was opened. For a write-only file the
// owner gets write and execute without read, 0300.
void descriptor_links_show_the_open_mode(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	struct file *w = filp_open("/wonly", O_WRONLY | O_CREAT, 0644);
	KEXPECT(t, !IS_ERR(w));
	if (IS_ERR(w))
		return;
	int fd = get_unused_fd();
	KEXPECT(t, fd >= 0);
	// Until fd_install the file belongs to this function alone, so a failure to get a number must
	// close it here.
	if (fd < 0) {
		(void)filp_close(w, current->files);
		return;
	}
	// From here the descriptor table owns the file, and sys_close releases it; closing w directly
	// as well would drop it twice.
	fd_install((unsigned int)fd, w);
	char path[48], target[64] = {};
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	struct kstat st;
	KEXPECT_EQ(t, vfs_lstat(user_in<char>(path), &st), 0);
	KEXPECT_EQ(t, st.mode, S_IFLNK | 0300);
	// The result is the length of "/wonly". readlink adds no terminator, so the zeroed array and
	// the size of one less provide it for the comparison.
	KEXPECT_EQ(t, sys_readlink(as_user{path}, as_user{target}, sizeof(target) - 1), 6);
	KEXPECT(t, !strcmp(target, "/wonly"));
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	static char info[64];
	long n = read_all(path, info, sizeof(info) - 1, sizeof(info));
	info[n > 0 ? n : 0] = 0;
	// Compares the first 15 characters: position 0 and the leading zero of the octal flags. The
	// remaining digits are left open.
	KEXPECT(t, !strncmp(info, "pos:\t0\nflags:\t0", 15));
	KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	// path now names the fdinfo file, so this checks that the entry vanishes as soon as the number
	// is closed, although it was looked up just before.
	KEXPECT_EQ(t, vfs_lstat(user_in<char>(path), &st), -ENOENT);
}

struct short_life {
	struct completion go;
};

int short_life_fn(void *data)
{
	wait_for_completion(&((short_life *)data)->go);
	return 0;
}

// Reads the directory of a live thread, lets the thread exit, and checks that neither the stat
// file nor the directory can be found again. The first read puts the names into the dentry cache,
// which is what makes the later lookups worth checking.
void an_exited_task_leaves_no_directory(struct ktest *t)
{
	proc_env e(t);
	if (!e.ok)
		return;
	static short_life life;
	init_completion(&life.go);
	struct task_struct *task = kthread_run(short_life_fn, &life, "ktest_short");
	KEXPECT(t, !IS_ERR(task));
	if (IS_ERR(task))
		return;
	// Copied while the thread is known to be waiting; after it is told to go, the task structure
	// may be freed and must not be read.
	int pid = task->pid;
	char path[32];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	static char buf[512];
	KEXPECT(t, read_all(path, buf, sizeof(buf), sizeof(buf)) > 0);
	// A directory held open is busy, and still leaves the cache at exit.
	char dir[32];
	snprintf(dir, sizeof(dir), "/proc/%d", pid);
	struct file *held = filp_open(dir, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(t, !IS_ERR(held));
	complete(&life.go);
	(void)ktest_wait_until([&] { return !find_task_by_vpid(pid); });
	KEXPECT(t, !find_task_by_vpid(pid));
	// The cached name from the first read must not answer here, since the process behind it is
	// gone.
	KEXPECT_EQ(t, read_all(path, buf, sizeof(buf), sizeof(buf)), -ENOENT);
	if (!IS_ERR(held)) {
		// The pid goes just before the flush, on the releasing side.
		(void)ktest_wait_until([&] { return d_unhashed(held->f_path.dentry) != 0; });
		KEXPECT(t, d_unhashed(held->f_path.dentry));
		(void)filp_close(held, current->files);
	}
	KEXPECT_EQ(t, PTR_ERR(filp_open(dir, O_RDONLY, 0)), -ENOENT);
}

} // namespace

// The bench suite's open, one 4096-byte read and close of /proc/self/stat.
extern "C" int proc_self_stat_samples(struct ktest *t, u64 *samples, int runs)
{
	proc_env e(t);
	if (!e.ok)
		return 0;
	static char buf[4096];
	int n = 0;
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		struct file *f = filp_open("/proc/self/stat", O_RDONLY, 0);
		if (IS_ERR(f)) {
			ktest_fail(t, __FILE__, __LINE__, "open failed: %ld", PTR_ERR(f));
			break;
		}
		ssize_t r = vfs_read(f, buf, sizeof(buf), &f->f_pos);
		(void)filp_close(f, current->files);
		if (r <= 0) {
			ktest_fail(t, __FILE__, __LINE__, "read failed: %ld", (long)r);
			break;
		}
		// Reached after a successful pass, so failed ones leave no sample. The interval includes
		// the close and the check of the result.
		samples[n] = rdtsc() - t0;
	}
	return n;
}

KTEST_SUITE(proc, "proc", KTEST_LATE,
	    {"duplicate_entry_is_reported_and_shadows", duplicate_entry_is_reported_and_shadows},
	    {"removal_waits_for_a_sleeping_reader_then_eio_one_release", removal_waits_for_a_sleeping_reader},
	    {"every_buffer_size_reads_the_same_bytes", every_buffer_size_reads_the_same_bytes},
	    {"process_names_rows_and_modes", process_names_rows_and_modes},
	    {"self_stat_has_44_fields", self_stat_has_44_fields},
	    {"kcore_needs_raw_io", kcore_needs_raw_io},
	    {"control_files_parse_at_most_12_bytes", control_files_parse_at_most_12_bytes},
	    {"root_lists_dots_newest_first_then_self", root_lists_dots_newest_first_then_self},
	    {"descriptor_links_show_the_open_mode", descriptor_links_show_the_open_mode},
	    {"an_exited_task_leaves_no_directory", an_exited_task_leaves_no_directory});
