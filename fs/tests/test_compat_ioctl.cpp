// The 32-bit ioctl translation on the host: the table's rows by kind, the
// earliest of a command's rows winning, a row linked before start-up
// stopping the hashing, the serial record across the two widths, and the
// dispatcher's order (common commands, the file's own method, the table,
// the report of unknown commands) over fake files and a fake native call.
#include <gtest/gtest.h>
#include <quarn/compat.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/net.h>
#include <quarn/sg_abi.h>
#include <quarn/string.h>
#include <quarn/termbits.h>
#include <quarn/usbfs_abi.h>
#include <map>
#include <set>
#include <vector>
#include "../compat_ioctl.h"
#include "host_shims.h"

#include <quarn/dcache.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <asm/thread_info.h>
#include <cstdarg>
#include <string>

// The files the dispatcher is given, by descriptor.
static std::map<unsigned int, struct file *> open_files;
// Setting fput_needed to 0 tells the dispatcher that no reference was taken. A descriptor missing
// from open_files gives null, which is how a test reaches the -EBADF answer.
extern "C" struct file *fget_fast(unsigned int fd, int *fput_needed)
{
	*fput_needed = 0;
	auto it = open_files.find(fd);
	return it == open_files.end() ? nullptr : it->second;
}
extern "C" void fput(struct file *file) {}
extern "C" int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }
// Ignores the path and the length and writes one fixed name, so the report of an unknown command
// can be compared as a whole string.
extern "C" char *d_path(const struct path *path, char *buf, int buflen)
{
	strcpy(buf, "/dev/fake");
	return buf;
}
// The fixed 42 is the number after the colon in the expected report text, "swapper:42".
extern "C" int pid_vnr(struct pid *pid) { return 42; }
// One static page stands behind each allocation, and freeing does nothing. Two pages held at once
// would be the same memory.
static char report_page[4096];
extern "C" unsigned long __get_free_pages(gfp_t gfp, unsigned int order) { return (unsigned long)report_page; }
extern "C" void free_pages(unsigned long addr, unsigned int order) {}
// Text piles up across calls here, so a test that compares it must clear it first.
static std::string reports;
// Formats into a fixed 512-byte line, so text past 511 characters is cut from what is recorded,
// although the return value still gives the full length.
extern "C" int compat_printk(const char *fmt, ...)
{
	char line[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	reports += line;
	return n;
}
// A depth rather than a flag: above zero while a native call runs means the caller holds the lock,
// and zero after a dispatch means each lock was matched by an unlock.
static int kernel_lock_depth;
extern "C" void lock_kernel(void) { kernel_lock_depth++; }
extern "C" void unlock_kernel(void) { kernel_lock_depth--; }

// User memory: a window below 4 GiB; any other 32-bit address faults, and
// host addresses above it are kernel memory.
constexpr unsigned long user_base = 0x10000;
static unsigned char user_window[4096];
// Turns an address as the converters see it into one the host can touch. With any of the upper 32
// bits set it is returned unchanged. Otherwise the whole range must lie in 0x10000 to 0x10fff: 16
// bytes at 0x10ff8 would end at 0x11008 and give null, as does address 8, the bad pointer used
// through these tests.
static void *reach(const void *addr, unsigned long n)
{
	unsigned long a = (unsigned long)addr;
	if (a >> 32)
		return (void *)addr;
	if (a < user_base || a + n > user_base + sizeof(user_window))
		return nullptr;
	return user_window + (a - user_base);
}
// The scratch space below the caller's stack, where native records rebuilt
// for the call go: the top of the window.
extern "C" void *compat_alloc_user_space(unsigned long len)
{
	// Rounds up to 16 bytes, so the result stays aligned for native records. A length of 40
	// becomes 48 and is placed at 0x10fd0. Nothing is remembered between calls: a second
	// allocation starts from the top again and overlaps the first.
	unsigned long rounded = (len + 15) & ~15ul;
	return rounded <= sizeof(user_window) ? (void *)(user_base + sizeof(user_window) - rounded) : nullptr;
}
// Follows the kernel's convention of returning the number of bytes not copied, so 0 is success.
// This one copies everything or nothing; a range that is partly inside the window counts as wholly
// unreadable.
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	void *at = reach(from, n);
	if (!at)
		return n;
	memcpy(to, at, n);
	return 0;
}
// The counterpart of copy_from_user, with the same all-or-nothing result. A refused copy leaves
// the window untouched, which the tests rely on when they check that nothing was written back.
extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	void *at = reach(to, n);
	if (!at)
		return n;
	memcpy(at, from, n);
	return 0;
}

// The native ioctl: what reached it, under the big lock or not; a test
// may answer in its place.
struct native_call {
	unsigned int fd, cmd;
	unsigned long arg;
	bool locked;
	// Memberwise equality lets a test compare the whole list of calls at once, so an extra,
	// missing or reordered call fails as surely as a wrong argument.
	bool operator==(const native_call &) const = default;
};
static std::vector<native_call> native_calls;
// While this is null the native side answers -ENOTTY. The dispatcher's own refusal of an unknown
// command is -EINVAL, so the two can be told apart from the result.
static long (*native_answer)(unsigned int cmd, unsigned long arg);
extern "C" long vfs_ioctl_dispatch(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	// The call is recorded before it is answered, so refused calls are counted too. The lock state
	// is sampled here because the dispatcher has released the lock by the time a test can look.
	native_calls.push_back({fd, cmd, arg, kernel_lock_depth > 0});
	return native_answer ? native_answer(cmd, arg) : -ENOTTY;
}

namespace {

// A private copy of the table, hashed as start-up hashes the real one.
struct hashed_copy {
	// Hashing links rows through their next fields, so it works on this copy and leaves
	// ioctl32_rows as it was. The heads point into this vector: copying the struct, or growing
	// rows after construction, would leave them pointing at the wrong storage.
	std::vector<compat_ioctl_entry> rows;
	compat_ioctl_entry *heads[IOCTL32_HASH_SIZE] = {};
	hashed_copy() : rows(ioctl32_rows, ioctl32_rows + ioctl32_row_count)
	{
		EXPECT_EQ(ioctl32_hash_rows(rows.data(), (unsigned)rows.size(), heads), 0);
	}
	// Gives the row's position in the table, the same numbering as in ioctl32_rows, or -1 when no
	// row has the command. The position is what tells duplicates of one command apart.
	long index_of(unsigned long cmd)
	{
		const compat_ioctl_entry *r = ioctl32_find(heads, cmd);
		return r ? r - rows.data() : -1;
	}
};

// A row's kind is read from its handler's address: two shared handlers mark the pointer and
// integer rows, and whatever else is found counts as converted.
bool is_pointer(const compat_ioctl_entry &r) { return r.handler == ioctl32_pass_pointer; }
bool is_int(const compat_ioctl_entry &r) { return r.handler == ioctl32_pass_int; }

// Pins the table's make-up, so an added, lost or reclassified row shows up as a changed count. The
// totals hang together: 608 + 26 + 119 = 753 rows, and 737 distinct commands leave 16 surplus
// rows. Anyone editing the table must update these numbers too.
TEST(compat_ioctl, rows_by_kind_and_distinct_commands)
{
	int pointer = 0, integer = 0, converted = 0;
	std::set<unsigned long> distinct, pointer_cmds;
	for (unsigned i = 0; i < ioctl32_row_count; i++) {
		const compat_ioctl_entry &r = ioctl32_rows[i];
		// A row must start out unlinked, since the hashing takes a set next field as a sign of a
		// bad table.
		EXPECT_EQ(r.next, nullptr) << "row " << i;
		EXPECT_EQ(r.cmd >> 32, 0u) << "row " << i;
		distinct.insert(r.cmd);
		if (is_pointer(r))
			pointer++, pointer_cmds.insert(r.cmd);
		else if (is_int(r))
			integer++;
		else
			converted++;
	}
	// TIOCGSID's row is one more pointer row.
	EXPECT_EQ(ioctl32_row_count, 753u);
	EXPECT_EQ(pointer, 608);
	EXPECT_EQ(integer, 26);
	EXPECT_EQ(converted, 119);
	EXPECT_EQ(distinct.size(), 737u);
	EXPECT_EQ(pointer_cmds.size(), 597u);
}

TEST(compat_ioctl, earliest_of_duplicate_rows_is_found)
{
	// Row numbers are gathered in ascending order, so the first element is the earliest row for a
	// command and the last is the latest.
	std::map<unsigned long, std::vector<unsigned>> at;
	for (unsigned i = 0; i < ioctl32_row_count; i++)
		at[ioctl32_rows[i].cmd].push_back(i);
	std::set<unsigned long> dups;
	for (auto &[cmd, rows] : at)
		if (rows.size() > 1)
			dups.insert(cmd);
	// Fifteen commands occur more than once. Fourteen have two rows and 0x60B has three, which
	// makes 14 + 2 = 16 surplus rows, the gap between 753 rows and 737 distinct commands.
	const std::set<unsigned long> want = {0x1,    0x2,    0x60B,  0x2286,     0x5402,     0x5403,     0x5404,    0x8953,
					      0x8955, 0xAC00, 0xAC01, 0x400448C9, 0x800448D2, 0x800448D3, 0x80044D07};
	EXPECT_EQ(dups, want);
	EXPECT_EQ(at[0x60B].size(), 3u);

	hashed_copy h;
	// Checks the lookup for each command in the table, not just the duplicates, so a chain that
	// loses a row or returns a later one is caught.
	for (auto &[cmd, rows] : at)
		EXPECT_EQ(h.index_of(cmd), (long)rows[0]) << std::hex << "cmd 0x" << cmd;
	// Their first rows pass the pointer; the later converting rows are dead.
	for (unsigned long cmd : {0x2286ul, 0x8953ul, 0x8955ul, 0xAC00ul, 0xAC01ul}) {
		EXPECT_TRUE(is_pointer(*ioctl32_find(h.heads, cmd))) << std::hex << cmd;
		EXPECT_FALSE(is_pointer(h.rows[at[cmd].back()])) << std::hex << cmd;
	}
}

// Samples the lookup for each kind. 0x89F3 is absent on purpose: the dispatcher handles that range
// itself for sockets, so the table must not answer for it.
TEST(compat_ioctl, commands_reach_their_kind)
{
	static const struct {
		unsigned long cmd;
		int kind; // 0 absent, 1 pointer, 2 integer, 3 converted
	} cases[] = {
		{TIOCGSID, 1},	 {TCGETS, 1},	  {TCSETS, 1},	  {TIOCGWINSZ, 1}, {TIOCSWINSZ, 1}, {TIOCGPGRP, 1}, {TIOCSPGRP, 1},
		{0x80045430, 1}, {0x40045431, 1}, {TCSBRK, 1},	   {TIOCSCTTY, 2},  {0x5425, 2},    {TIOCGSERIAL, 3},
		{TIOCSSERIAL, 3}, {0x8940, 3},	  {0x890D, 3},	   {0x89F3, 0},	    {0x12345678, 0}, {0x1234, 0},
	};
	hashed_copy h;
	for (auto &c : cases) {
		const compat_ioctl_entry *r = ioctl32_find(h.heads, c.cmd);
		int kind = !r ? 0 : is_pointer(*r) ? 1 : is_int(*r) ? 2 : 3;
		EXPECT_EQ(kind, c.kind) << std::hex << "cmd 0x" << c.cmd;
	}
}

// Gives the hand-made rows a handler to point at; the test that uses them never calls it.
int no_handler(unsigned int, unsigned int, unsigned long, struct file *) { return 0; }

TEST(compat_ioctl, row_linked_before_start_up_stops_the_hashing)
{
	// Row 2 points at this extra entry before hashing begins, so it looks as if it were already on
	// a chain.
	compat_ioctl_entry stray = {0x99, no_handler, nullptr};
	compat_ioctl_entry rows[] = {
		{0x10, no_handler, nullptr},
		{0x11, no_handler, nullptr},
		{0x12, no_handler, &stray},
		{0x13, no_handler, nullptr},
	};
	compat_ioctl_entry *heads[IOCTL32_HASH_SIZE] = {};
	host_log.clear();
	EXPECT_EQ(ioctl32_hash_rows(rows, 4, heads), -1);
	// The message names the index of the offending row, 2, not its command, 0x12.
	EXPECT_EQ(host_log, "ioctl translation 2 bad\n");
	// Hashing stops at the bad row without undoing earlier work: rows 0 and 1 stay reachable,
	// while row 2 and the good row 3 behind it were never entered.
	EXPECT_EQ(ioctl32_find(heads, 0x10), &rows[0]);
	EXPECT_EQ(ioctl32_find(heads, 0x11), &rows[1]);
	EXPECT_EQ(ioctl32_find(heads, 0x12), nullptr);
	EXPECT_EQ(ioctl32_find(heads, 0x13), nullptr);
	EXPECT_EQ(rows[3].next, nullptr);
}

TEST(compat_ioctl, serial_record_across_widths)
{
	compat_serial_struct narrow = {};
	narrow.type = 4;
	narrow.line = 1;
	narrow.port = 0x2f8;
	narrow.irq = 3;
	narrow.flags = 0x10000040;
	narrow.baud_base = 115200;
	narrow.close_delay = 50;
	narrow.io_type = 2;
	narrow.closing_wait = 3000;
	narrow.closing_wait2 = 65535;
	narrow.iomem_base = 0xfeb00000;
	narrow.iomem_reg_shift = 2;
	narrow.port_high = 7;
	narrow.iomap_base = 0x1234;
	serial_struct wide;
	// The filler makes a field that the conversion forgets show up as 0xa5 bytes instead of
	// passing for a zero.
	memset(&wide, 0xa5, sizeof(wide));
	// The narrow record has iomap_base set to 0x1234, so the zero expected below shows that the
	// conversion clears the field rather than copying it.
	serial_from_compat(&wide, &narrow);
	EXPECT_EQ(wide.type, 4);
	EXPECT_EQ(wide.port, 0x2f8u);
	EXPECT_EQ(wide.flags, 0x10000040);
	EXPECT_EQ(wide.baud_base, 115200);
	EXPECT_EQ(wide.io_type, 2);
	EXPECT_EQ(wide.closing_wait, 3000);
	EXPECT_EQ(wide.closing_wait2, 65535);
	EXPECT_EQ((unsigned long)wide.iomem_base, 0xfeb00000ul);
	EXPECT_EQ(wide.iomem_reg_shift, 2);
	EXPECT_EQ(wide.port_high, 7u);
	EXPECT_EQ(wide.iomap_base, 0ul) << "a set record carries no I/O map base";

	// The base is clamped, not truncated. 0xffffffff still fits and is kept, while 0x100000000,
	// whose low 32 bits are 0, is reported as 0xffffffff; cutting it would make a mapped port look
	// as if it had no base.
	static const struct {
		unsigned long base;
		compat_uptr_t seen;
	} bases[] = {{0, 0}, {0xfeb00000ul, 0xfeb00000u}, {0xffffffffful, 0xffffffffu}, {0x100000000ul, 0xffffffffu}};
	for (auto &b : bases) {
		wide.iomem_base = (unsigned char *)b.base;
		compat_serial_struct back;
		memset(&back, 0xa5, sizeof(back));
		serial_to_compat(&back, &wide);
		EXPECT_EQ(back.iomem_base, b.seen) << std::hex << b.base;
		// After going wide and back, the first 44 bytes must equal the original, including fields
		// this test never set. The base differs from case to case, so it is checked by itself.
		EXPECT_EQ(memcmp(&back, &narrow, 44), 0);
		EXPECT_EQ(back.iomem_reg_shift, 2);
		EXPECT_EQ(back.port_high, 7u);
		EXPECT_EQ(back.iomap_base, 0u);
	}
}

// A terminal-like file with its own 32-bit method, and a regular file.
static int own_method_calls;
// -ENOIOCTLCMD is the method's way of saying the command is not its own, which sends the
// dispatcher on to the table. Any other value ends the search, as the answer 7 does in a test
// below.
static long own_method_answer = -ENOIOCTLCMD;
static long own_compat_ioctl(struct file *, unsigned int, unsigned long)
{
	own_method_calls++;
	return own_method_answer;
}
// Its presence in the operations is what counts: a file with a native ioctl method has its
// commands translated, while one with neither method skips the table.
static long some_ioctl(struct file *, unsigned int, unsigned long) { return 0; }
static const struct file_operations tty_like_ops = {.unlocked_ioctl = some_ioctl, .compat_ioctl = own_compat_ioctl};
static const struct file_operations plain_ops = {};

// Ties together the chain from file to dentry to inode that the dispatcher follows to learn the
// file's type. The pointers lead to members of the same object, so a fake_file must stay where it
// was built and not be copied.
struct fake_file {
	struct inode inode = {};
	struct dentry dentry = {};
	struct file file = {};
	fake_file(unsigned int fd, unsigned short mode, const struct file_operations *ops)
	{
		inode.i_mode = mode;
		dentry.d_inode = &inode;
		file.f_path.dentry = &dentry;
		file.f_op = ops;
		open_files[fd] = &file;
	}
	// Empties the whole descriptor map, not just this file's entry, so files in one test have to
	// share the same scope.
	~fake_file() { open_files.clear(); }
};

class compat_dispatch : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The real table is hashed once per process, since its rows would already be linked on a
		// second pass. The flag is set after the assertion, so a failed start-up is tried again,
		// and reported again, by the next test.
		static bool hashed;
		if (!hashed) {
			ASSERT_EQ(ioctl32_table_init(), 0);
			hashed = true;
		}
		init_task.group_leader = &init_task;
		native_calls.clear();
		native_answer = nullptr;
		own_method_calls = 0;
		// Restores the "not mine" answer, so a test that changed it cannot stop later ones from
		// reaching the table.
		own_method_answer = -ENOIOCTLCMD;
		memset(user_window, 0, sizeof(user_window));
	}
};

TEST_F(compat_dispatch, common_commands_pass_before_the_files_own_method)
{
	// Both files have the same methods and differ only in type, so any difference in treatment
	// comes from the mode. FIONREAD shows it: on the regular file it goes straight through, on the
	// character device the file's own method is asked first.
	fake_file tty(3, S_IFCHR | 0620, &tty_like_ops);
	fake_file reg(4, S_IFREG | 0644, &tty_like_ops);
	static const struct {
		unsigned int fd, cmd;
		bool own_method; // the file's 32-bit method is asked first
	} cases[] = {
		{3, FIONBIO, false}, {3, FIOCLEX, false}, {3, FIOQSIZE, false},	 {4, FIONREAD, false},
		{4, FIBMAP, false},  {3, FIONREAD, true}, {3, TCGETS, true},	 {3, 0x2286, true},
	};
	for (auto &c : cases) {
		own_method_calls = 0;
		native_calls.clear();
		// -ENOTTY comes from the fake native call, so it shows that the command got all the way
		// there.
		EXPECT_EQ(ioctl32_dispatch(c.fd, c.cmd, 0x10020), -ENOTTY) << std::hex << c.cmd;
		EXPECT_EQ(own_method_calls, c.own_method ? 1 : 0) << std::hex << c.cmd;
		// Pointer rows hand the zero-extended argument on unchanged, unlocked.
		EXPECT_EQ(native_calls, (std::vector<native_call>{{c.fd, c.cmd, 0x10020, false}})) << std::hex << c.cmd;
	}
	// What the file's own method answers is the answer.
	own_method_answer = 7;
	native_calls.clear();
	EXPECT_EQ(ioctl32_dispatch(3, TCGETS, 0), 7);
	// An answer from the file's own method is final: neither the table nor the native call is
	// tried afterwards.
	EXPECT_TRUE(native_calls.empty());
	EXPECT_EQ(ioctl32_dispatch(9, TCGETS, 0), -EBADF);
}

TEST_F(compat_dispatch, file_without_ioctl_methods_goes_straight_to_the_native_call)
{
	fake_file reg(3, S_IFREG | 0644, &plain_ops);
	// The command has no row, and on a file with methods it is refused with -EINVAL. Here it
	// reaches the native call with its number and argument unchanged, and -ENOTTY is that call's
	// answer.
	EXPECT_EQ(ioctl32_dispatch(3, 0x80047a01, 5), -ENOTTY);
	EXPECT_EQ(native_calls, (std::vector<native_call>{{3, 0x80047a01, 5, false}}));
}

TEST_F(compat_dispatch, converted_rows_run_under_the_big_lock)
{
	fake_file tty(3, S_IFCHR | 0620, &tty_like_ops);
	u32 *word = (u32 *)user_window;
	// These handlers answer by themselves. For 0x8940 the caller's word 0 gives 2 and the word 1
	// gives -EINVAL, while the unreadable address 8 gives -EFAULT.
	static const struct {
		unsigned int cmd;
		u32 value;
		unsigned long arg;
		long want;
	} cases[] = {
		{0x8940, 0, user_base, 2},	    {0x8941, 0, user_base, 2},
		{0x8940, 1, user_base, -EINVAL},    {0x8940, 0, 8, -EFAULT},
		{0x890D, 0, user_base, -EINVAL},    {0x4B72, 0, user_base, -EINVAL},
	};
	for (auto &c : cases) {
		*word = c.value;
		EXPECT_EQ(ioctl32_dispatch(3, c.cmd, (unsigned int)c.arg), c.want) << std::hex << c.cmd << " " << c.value;
		// The lock must be released on the error paths as well as on success.
		EXPECT_EQ(kernel_lock_depth, 0);
	}
	EXPECT_TRUE(native_calls.empty());
}

// Records the native side fills in kernel memory, narrowed for the caller:
// time stamps, PPP's idle times, tape status, the video event. Nothing
// past the 32-bit record is written.
static long filled_native(unsigned int cmd, unsigned long arg)
{
	// A converter must hand over its own 64-bit record here, not the caller's address, which would
	// fit in 32 bits.
	EXPECT_TRUE(arg >> 32) << "a kernel record";
	long *w = (long *)arg;
	switch (cmd) {
	case 0x8906:
	case 0x8907:
	case 0x8010743F:
		// The first word needs 33 bits, so the test sees the narrowing: the caller gets the low
		// half, 0x12345678.
		w[0] = 0x112345678l, w[1] = 999999;
		return 0;
	// Five longs and two ints take 5 * 8 + 2 * 4 = 48 bytes, the 0x30 in the command's size field.
	// For the caller the same seven values are 28 bytes, 0x1C, which is why the two sides use
	// different command numbers.
	case 0x80306D02:
		for (int i = 0; i < 5; i++)
			w[i] = i + 1;
		((int *)(w + 5))[0] = 6, ((int *)(w + 5))[1] = -7;
		return 0;
	// An int, a long aligned to byte 8, then three ints from byte 16. The 32-bit record has no
	// such gap, so its five values come out as consecutive words, with 0x100000002 cut to 2.
	case 0x80206F1C:
		*(int *)w = 1, w[1] = 0x100000002l;
		((int *)(w + 2))[0] = 640, ((int *)(w + 2))[1] = 480, ((int *)(w + 2))[2] = 3;
		return 0;
	}
	return -ENOTTY;
}

TEST_F(compat_dispatch, kernel_records_are_narrowed_to_32_bit_words)
{
	fake_file sock(3, S_IFSOCK | 0777, &tty_like_ops);
	static const struct {
		unsigned int cmd, native;
		std::vector<u32> want;
	} cases[] = {
		{0x8906, 0x8906, {0x12345678, 999999}},
		{0x8907, 0x8907, {0x12345678, 999999}},
		{0x8008743F, 0x8010743F, {0x12345678, 999999}},
		{0x801C6D02, 0x80306D02, {1, 2, 3, 4, 5, 6, (u32)-7}},
		{0x80206F1C, 0x80206F1C, {1, 2, 640, 480, 3}},
	};
	u32 *user = (u32 *)user_window;
	for (auto &c : cases) {
		// The filler goes well past the longest record, 28 bytes, so the word just behind each one
		// shows whether the converter wrote too much.
		memset(user_window, 0xee, 64);
		native_calls.clear();
		native_answer = filled_native;
		EXPECT_EQ(ioctl32_dispatch(3, c.cmd, user_base), 0) << std::hex << c.cmd;
		EXPECT_EQ(std::vector<u32>(user, user + c.want.size()), c.want) << std::hex << c.cmd;
		EXPECT_EQ(user[c.want.size()], 0xeeeeeeeeu) << std::hex << c.cmd;
		ASSERT_EQ(native_calls.size(), 1u);
		EXPECT_EQ(native_calls[0].cmd, c.native);
		EXPECT_TRUE(native_calls[0].locked);
		// A refusal comes back and leaves the caller's record.
		native_answer = nullptr;
		memset(user_window, 0xee, 64);
		EXPECT_EQ(ioctl32_dispatch(3, c.cmd, user_base), -ENOTTY) << std::hex << c.cmd;
		EXPECT_EQ(user[0], 0xeeeeeeeeu);
		native_answer = filled_native;
		EXPECT_EQ(ioctl32_dispatch(3, c.cmd, 8), -EFAULT) << std::hex << c.cmd;
	}
}

// Records that carry a pointer are rebuilt natively in scratch space with
// the pointer widened; some give a length or place back.
static unsigned char native_seen[16];
static long widened_native(unsigned int cmd, unsigned long arg)
{
	// Assumes 16 bytes, the size of each native record in the test below. An argument equal to
	// user_base would mean the caller's narrow record was passed on without being rebuilt, so that
	// is refused.
	auto *rec = (unsigned char *)reach((void *)arg, 16);
	if (!rec || arg == user_base)
		return -EFAULT;
	memcpy(native_seen, rec, 16);
	// Shortens the length in the native record alone. The caller sees 32 in place of its 64 only
	// if the converter copies that word back.
	if (cmd == 0xC0104D04 || cmd == 0xC0104D03)
		((u32 *)rec)[1] = 32; // the flash read less than asked
	// Commands of this group give back a length. It is the first word for 0x40106183 and the
	// second for the others, so a converter that copies the wrong word back is caught.
	if ((cmd & 0xff00) == 0x6100)
		((s32 *)rec)[cmd == 0x40106183 ? 0 : 1] = 4; // the length used
	return 0;
}

TEST_F(compat_dispatch, pointer_records_are_widened_in_scratch_space)
{
	fake_file dev(3, S_IFCHR | 0600, &tty_like_ops);
	static const struct {
		unsigned int cmd;
		std::vector<u32> in;
		unsigned int native;
		// Two little-endian 64-bit words. In the first case 1ul << 32 | 12 is the word 12 followed
		// by the word 1. A pointer after a single word moves to byte 8, leaving a gap. Case 0x60F
		// carries a signed value: -7 must be sign-extended to 64 bits, where a pointer is
		// zero-extended.
		u64 want[2];	    // the native record
		int back_at;	    // the 32-bit word given back, or -1
		u32 back;
	} cases[] = {
		{0x400C744D, {0x10100, 12, 1}, 0x4010744D, {0x10100, 1ul << 32 | 12}, -1, 0},
		{0x40087447, {4, 0x10200}, 0x40107447, {4, 0x10200}, -1, 0},
		{0x40087446, {4, 0x10200}, 0x40107446, {4, 0x10200}, -1, 0},
		{0x40106F1E, {0x10300, 100}, 0x40106F1E, {0x10300, 100}, -1, 0},
		{0x40106F33, {16, 0x10400}, 0x40106F33, {16, 0x10400}, -1, 0},
		{0x60F, {5, (u32)-7}, 0x60F, {5, (u64)-7}, -1, 0},
		{0x720, {0x0201, 3, 0x10500}, 0x720, {3ul << 32 | 0x0201, 0x10500}, -1, 0},
		{0xC00C4D04, {0x200, 64, 0x10600}, 0xC0104D04, {64ul << 32 | 0x200, 0x10600}, 1, 32},
		{0xC00C4D03, {0x200, 64, 0x10600}, 0xC0104D03, {64ul << 32 | 0x200, 0x10600}, 1, 32},
		{0x400C6181, {1, 8, 0x10700}, 0x40106181, {8ul << 32 | 1, 0x10700}, 1, 4},
		{0x400C6154, {1, 8, 0x10700}, 0x40106154, {8ul << 32 | 1, 0x10700}, 1, 4},
		{0x40086183, {8, 0x10800}, 0x40106183, {8, 0x10800}, 0, 4},
		{0x80246110, {2, 8, 0x10900}, 0x80246110, {8ul << 32 | 2, 0x10900}, 1, 4},
		{0x80066117, {2, 8, 0x10900}, 0x80066117, {8ul << 32 | 2, 0x10900}, 1, 4},
	};
	u32 *user = (u32 *)user_window;
	for (auto &c : cases) {
		// Clears the scratch area at the top as well as the caller's record. Gaps in a native
		// record then read as zero, or as what the converter wrote, and not as leftovers of the
		// previous case that would upset the 16-byte comparison.
		memset(user_window, 0, sizeof(user_window));
		memcpy(user, c.in.data(), c.in.size() * 4);
		native_calls.clear();
		native_answer = widened_native;
		EXPECT_EQ(ioctl32_dispatch(3, c.cmd, user_base), 0) << std::hex << c.cmd;
		ASSERT_EQ(native_calls.size(), 1u) << std::hex << c.cmd;
		EXPECT_EQ(native_calls[0].cmd, c.native) << std::hex << c.cmd;
		EXPECT_TRUE(native_calls[0].locked);
		EXPECT_EQ(memcmp(native_seen, c.want, 16), 0) << std::hex << c.cmd;
		// Just the word named by back_at may change. The other words, the 32-bit pointer among
		// them, must be what the caller put there, so the widened record must not be copied back
		// whole.
		for (unsigned i = 0; i < c.in.size(); i++)
			EXPECT_EQ(user[i], (int)i == c.back_at ? c.back : c.in[i]) << std::hex << c.cmd << " word " << i;
		// The native refusal comes back through the conversion.
		native_answer = nullptr;
		// The successful call may have changed the length word, so the input is put back before
		// the refusal is tried.
		memcpy(user, c.in.data(), c.in.size() * 4);
		EXPECT_EQ(ioctl32_dispatch(3, c.cmd, user_base), -ENOTTY) << std::hex << c.cmd;
		EXPECT_EQ(memcmp(user, c.in.data(), c.in.size() * 4), 0) << std::hex << c.cmd;
		EXPECT_EQ(ioctl32_dispatch(3, c.cmd, 8), -EFAULT) << std::hex << c.cmd;
	}
}

// I2C combined transfers: the messages are widened beside the header, up
// to 42 of them; a count above 42 is refused before anything is read.
struct i2c_msg_row {
	u16 addr, flags, len;
	u32 buf;
};
// Holds the transfer under test for both sides: i2c_put writes it in 32-bit form and i2c_native
// compares what arrives with it, so it must be filled before either runs.
static std::vector<i2c_msg_row> i2c_sent;
// Reads the native header as two 64-bit words, the message pointer and the count. Messages are 16
// bytes apart, with address, flags and length as 16-bit values at 0, 2 and 4 and the buffer
// pointer at 8. It returns the message count, so a result of 2 or 42 shows that each message
// matched.
static long i2c_native(unsigned int cmd, unsigned long arg)
{
	auto *h = (u64 *)reach((void *)arg, 16);
	if (!h || h[1] != i2c_sent.size())
		return -EINVAL;
	auto *m = (unsigned char *)reach((void *)h[0], 16 * i2c_sent.size());
	if (!m)
		return -EFAULT;
	for (size_t i = 0; i < i2c_sent.size(); i++) {
		const u16 *w = (const u16 *)(m + 16 * i);
		const i2c_msg_row &r = i2c_sent[i];
		if (w[0] != r.addr || w[1] != r.flags || w[2] != r.len || *(u64 *)(m + 16 * i + 8) != r.buf)
			return -EINVAL;
	}
	return (long)i2c_sent.size();
}

// The 32-bit records of i2c_sent at user_base + 0x40, the header at user_base.
static void i2c_put(u32 nmsgs)
{
	u32 *hdr = (u32 *)user_window;
	hdr[0] = user_base + 0x40, hdr[1] = nmsgs;
	u32 *msgs = (u32 *)(user_window + 0x40);
	for (size_t i = 0; i < i2c_sent.size(); i++) {
		const i2c_msg_row &r = i2c_sent[i];
		// A 32-bit message takes three words, 12 bytes, with the address in the low half of the
		// first and the flags in the high half. Address 0x50 with flags 1 becomes 0x00010050. The
		// buffer pointer follows the length directly, without the native gap.
		msgs[3 * i] = r.addr | (u32)r.flags << 16, msgs[3 * i + 1] = r.len, msgs[3 * i + 2] = r.buf;
	}
}

TEST_F(compat_dispatch, i2c_transfers_are_widened_message_by_message)
{
	fake_file dev(3, S_IFCHR | 0600, &tty_like_ops);
	native_answer = i2c_native;
	// Write one byte, read eight.
	i2c_sent = {{0x50, 0, 1, user_base + 0x100}, {0x50, 1, 8, user_base + 0x200}};
	i2c_put(2);
	EXPECT_EQ(ioctl32_dispatch(3, 0x707, user_base), 2);
	// The most a transfer may hold.
	i2c_sent.clear();
	// Gives each message its own address, length and buffer, so a message that is skipped or
	// repeated cannot pass. The caller's 42 records end at 64 + 42 * 12 = 568 bytes, far below the
	// 672 bytes of native messages at the top of the window.
	for (u16 i = 0; i < 42; i++)
		i2c_sent.push_back({(u16)(0x10 + i), (u16)(i & 1), (u16)(i + 1), (u32)(user_base + 0x400 + 8u * i)});
	i2c_put(42);
	native_calls.clear();
	EXPECT_EQ(ioctl32_dispatch(3, 0x707, user_base), 42);
	EXPECT_EQ(native_calls.size(), 1u);
	native_calls.clear();
	u32 *hdr = (u32 *)user_window;
	hdr[1] = 43;
	EXPECT_EQ(ioctl32_dispatch(3, 0x707, user_base), -EINVAL);
	// The largest count checks that the limit is compared as an unsigned number and before any
	// size is worked out from it; as a signed value it would be -1 and slip under 42.
	hdr[1] = 0xffffffff;
	EXPECT_EQ(ioctl32_dispatch(3, 0x707, user_base), -EINVAL);
	EXPECT_TRUE(native_calls.empty());
	// The header can be read here but the message array it points to cannot, so the fault comes
	// from the second copy.
	hdr[0] = 8, hdr[1] = 2;
	EXPECT_EQ(ioctl32_dispatch(3, 0x707, user_base), -EFAULT);
	EXPECT_TRUE(native_calls.empty());
}

// Interface requests: the 32-byte record becomes the 40-byte native one
// in scratch space, and only the reading commands come back.
static long ifreq_native(unsigned int cmd, unsigned long arg)
{
	auto *wide = (unsigned char *)reach((void *)arg, 40);
	if (!wide)
		return -EFAULT;
	switch (cmd) {
	case 0x8933: // index: an int at 16
		*(int *)(wide + 16) = 7;
		return 0;
	case 0x8970: // map: widened fields
		*(u64 *)(wide + 16) = 0x12345678;
		*(u64 *)(wide + 24) = 0x9abcdef0;
		*(u16 *)(wide + 32) = 0x300;
		wide[34] = 11, wide[35] = 3, wide[36] = 2;
		return 0;
	case 0x8971: // set map: what arrived must be widened
		return *(u64 *)(wide + 24) == 0x2000 && *(u16 *)(wide + 32) == 0x280 && wide[34] == 5 ? 0 : -EINVAL;
	case 0x893E: // a data pointer, widened
		return *(u64 *)(wide + 16) == user_base + 0x100 ? 0 : -EINVAL;
	// Writes to the scratch record although the command only sets. The value 0x7777 must not turn
	// up in the caller's record.
	case 0x8914: // set flags: nothing comes back
		*(short *)(wide + 16) = 0x7777;
		return 0;
	case 0x89F3: // device-private: the name and the widened data pointer
	case 0x89FF:
		// Five bytes take in the terminating zero, so a longer name beginning with "eth1" would
		// not match.
		return memcmp(wide, "eth1", 5) == 0 && *(u64 *)(wide + 16) == user_base + 0x200 ? 0 : -EINVAL;
	}
	return -ENOTTY;
}

TEST_F(compat_dispatch, interface_requests_widen_to_forty_bytes)
{
	fake_file sock(3, S_IFSOCK | 0777, &tty_like_ops);
	native_answer = ifreq_native;
	unsigned char *req = user_window;
	memcpy(req, "lo\0", 3);
	EXPECT_EQ(ioctl32_dispatch(3, 0x8933, user_base), 0);
	EXPECT_EQ(*(int *)(req + 16), 7);
	EXPECT_EQ(memcmp(req, "lo", 3), 0);
	// The map's two addresses shrink from 8 to 4 bytes, so the later fields move down by 8: the
	// 16-bit value from 32 to 24, the bytes from 34 and 36 to 26 and 28.
	EXPECT_EQ(ioctl32_dispatch(3, 0x8970, user_base), 0);
	EXPECT_EQ(*(u32 *)(req + 16), 0x12345678u);
	EXPECT_EQ(*(u32 *)(req + 20), 0x9abcdef0u);
	EXPECT_EQ(*(u16 *)(req + 24), 0x300);
	EXPECT_EQ(req[26], 11);
	EXPECT_EQ(req[28], 2);
	*(u32 *)(req + 20) = 0x2000;
	*(u16 *)(req + 24) = 0x280;
	req[26] = 5;
	// Sends back the record the previous command filled in, with three fields changed. The
	// requests in this test share one buffer, so their order matters.
	EXPECT_EQ(ioctl32_dispatch(3, 0x8971, user_base), 0);
	*(u32 *)(req + 16) = user_base + 0x100;
	EXPECT_EQ(ioctl32_dispatch(3, 0x893E, user_base), 0);
	*(short *)(req + 16) = 0x1001;
	EXPECT_EQ(ioctl32_dispatch(3, 0x8914, user_base), 0);
	EXPECT_EQ(*(short *)(req + 16), 0x1001);
	// Every native call saw a scratch record, never the caller's own.
	for (auto &c : native_calls)
		EXPECT_NE(c.arg, user_base) << std::hex << c.cmd;
	EXPECT_EQ(ioctl32_dispatch(3, 0x8933, 8), -EFAULT);
}

TEST_F(compat_dispatch, device_private_requests_on_a_socket_reach_the_driver_widened)
{
	fake_file sock(3, S_IFSOCK | 0777, &tty_like_ops);
	native_answer = ifreq_native;
	unsigned char *req = user_window;
	memcpy(req, "eth1", 5);
	*(u32 *)(req + 16) = user_base + 0x200;
	// Two commands from the private range, 0x89FF being its last; the command after the range,
	// 0x8A00, is refused below.
	for (unsigned int cmd : {0x89F3u, 0x89FFu}) {
		native_calls.clear();
		EXPECT_EQ(ioctl32_dispatch(3, cmd, user_base), 0) << std::hex << cmd;
		ASSERT_EQ(native_calls.size(), 1u);
		EXPECT_NE(native_calls[0].arg, user_base);
	}
	// Past the range, and a request the caller cannot be read for.
	native_calls.clear();
	EXPECT_EQ(ioctl32_dispatch(3, 0x8A00, user_base), -EINVAL);
	EXPECT_TRUE(native_calls.empty());
	EXPECT_EQ(ioctl32_dispatch(3, 0x89F3, 8), -EFAULT);
	EXPECT_TRUE(native_calls.empty());
}

// Answers with values that do not survive narrowing whole, so the cut is visible: 0x123456789
// comes back as 0x23456789 and -3 as 0xfffffffd.
static long word_native(unsigned int cmd, unsigned long arg)
{
	auto *v = (unsigned long *)arg;
	// Writes just 16 bits, matching the 2 in the native command's size field. The caller still
	// gets a full 32-bit word holding 70, so the converter has to widen this one.
	if (cmd == 0x80027501) {
		*(u16 *)v = 70;
		return 0;
	}
	// This command reads before it writes. It accepts 5 alone, which proves the caller's word was
	// carried in, and then answers 0x1ffffffff, of which the caller sees 0xffffffff.
	if (cmd == 0xC0089364)
		return *v == 5 ? (*v = 0x1ffffffffful, 0) : -EINVAL;
	*v = cmd == 0x80086D03 ? (unsigned long)-3l : 0x123456789ul;
	return 0;
}

TEST_F(compat_dispatch, one_number_requests_are_narrowed_from_a_native_long)
{
	fake_file tty(3, S_IFCHR | 0620, &tty_like_ops);
	native_answer = word_native;
	u32 *user = (u32 *)user_window;
	static const struct {
		unsigned int cmd, native;
		u32 in, out;
	} cases[] = {
		{0x705, 0x705, 0, 0x23456789},		{0x80046D03, 0x80086D03, 0, 0xfffffffd},
		{0xC0049364, 0xC0089364, 5, 0xffffffff}, {0x80047501, 0x80027501, 0, 70},
		{0x8004700B, 0x8008700B, 0, 0x23456789}, {0x8004700D, 0x8008700D, 0, 0x23456789},
	};
	for (auto &c : cases) {
		native_calls.clear();
		*user = c.in;
		EXPECT_EQ(ioctl32_dispatch(3, c.cmd, user_base), 0) << std::hex << c.cmd;
		EXPECT_EQ(*user, c.out) << std::hex << c.cmd;
		ASSERT_EQ(native_calls.size(), 1u);
		EXPECT_EQ(native_calls[0].cmd, c.native);
		EXPECT_TRUE(native_calls[0].arg >> 32) << "a kernel long";
		EXPECT_TRUE(native_calls[0].locked);
	}
	// The native refusal leaves the caller's word; a bad address is a fault.
	*user = 6;
	EXPECT_EQ(ioctl32_dispatch(3, 0xC0049364, user_base), -EINVAL);
	EXPECT_EQ(*user, 6u);
	EXPECT_EQ(ioctl32_dispatch(3, 0xC0049364, 8), -EFAULT);
	EXPECT_EQ(ioctl32_dispatch(3, 0x705, 8), -EFAULT);

	// The clock's settings pass the value itself, with the native size.
	native_calls.clear();
	native_answer = nullptr;
	EXPECT_EQ(ioctl32_dispatch(3, 0x4004700C, 64), -ENOTTY);
	EXPECT_EQ(ioctl32_dispatch(3, 0x4004700E, 1900), -ENOTTY);
	// The argument is a plain number, so it arrives as given; what changes is the command, whose
	// size field goes from 4 to 8.
	EXPECT_EQ(native_calls, (std::vector<native_call>{{3, 0x4008700C, 64, true}, {3, 0x4008700E, 1900, true}}));
}

// The port's settings between calls: a set stores the widened record here and a get reads it back.
static serial_struct native_port;
// Both refusals come before anything is assigned. An interrupt number of 2304 is turned down with
// native_port untouched, and a negative type makes a get fail with the caller's record unfilled.
static long serial_native(unsigned int cmd, unsigned long arg)
{
	auto *rec = (serial_struct *)arg;
	EXPECT_TRUE(arg >> 32) << "the native call gets the kernel copy";
	if (cmd == TIOCSSERIAL) {
		if (rec->irq == 2304)
			return -EINVAL;
		native_port = *rec;
		return 0;
	}
	if (native_port.type < 0)
		return -EIO;
	*rec = native_port;
	return 0;
}

TEST_F(compat_dispatch, serial_record_is_rebuilt_around_the_native_call)
{
	fake_file tty(3, S_IFCHR | 0620, &tty_like_ops);
	// Remembered so that the end of the test can check that no path through the conversion,
	// failing ones included, leaves the task with a different address limit.
	const unsigned long limit = current_thread_info()->addr_limit;
	native_answer = serial_native;
	memset(&native_port, 0, sizeof(native_port));
	native_port.type = 4;
	native_port.port = 0x3f8;
	native_port.irq = 4;
	// One past what 32 bits can hold, so the caller must see the clamped 0xffffffff.
	native_port.iomem_base = (unsigned char *)0x100000000ul;
	native_port.iomem_reg_shift = 2;
	auto *user = (compat_serial_struct *)user_window;
	ASSERT_EQ(ioctl32_dispatch(3, TIOCGSERIAL, user_base), 0);
	EXPECT_EQ(user->type, 4);
	EXPECT_EQ(user->port, 0x3f8u);
	EXPECT_EQ(user->iomem_base, 0xffffffffu);
	EXPECT_EQ(user->iomem_reg_shift, 2);
	EXPECT_TRUE(native_calls.at(0).locked);

	// Edits the record the get returned and sets it again, as a program changing one setting
	// would. The base has to be replaced as well, since the clamped value is not the port's real
	// one.
	user->irq = 5;
	user->iomem_base = 0xfeb00000;
	ASSERT_EQ(ioctl32_dispatch(3, TIOCSSERIAL, user_base), 0);
	EXPECT_EQ(native_port.irq, 5);
	EXPECT_EQ((unsigned long)native_port.iomem_base, 0xfeb00000ul);

	// A refused set leaves the port; a failed get writes nothing back.
	user->irq = 2304;
	EXPECT_EQ(ioctl32_dispatch(3, TIOCSSERIAL, user_base), -EINVAL);
	EXPECT_EQ(native_port.irq, 5);
	EXPECT_EQ(ioctl32_dispatch(3, TIOCSSERIAL, 8), -EFAULT);
	EXPECT_EQ(ioctl32_dispatch(3, TIOCGSERIAL, 8), -EFAULT);
	native_port.type = -1;
	// The 0x5a filler shows that after a native failure the converter does not copy its unfilled
	// record out.
	memset(user_window, 0x5a, sizeof(*user));
	EXPECT_EQ(ioctl32_dispatch(3, TIOCGSERIAL, user_base), -EIO);
	EXPECT_EQ(user_window[0], 0x5a);
	EXPECT_EQ(current_thread_info()->addr_limit, limit);
}

TEST_F(compat_dispatch, unknown_commands_are_refused_and_the_first_fifty_reported)
{
	fake_file tty(3, S_IFCHR | 0620, &tty_like_ops);
	reports.clear();
	EXPECT_EQ(ioctl32_dispatch(3, 0x80047a01, 0x10), -EINVAL);
	// The report splits the command into its parts: in 0x80047a01 the type byte 0x7a prints as 'z'
	// and the size field is 4. In the next one, 0x0001ff07, the type 0xff is not printable and
	// appears as hex, with size 1.
	EXPECT_EQ(reports, "ioctl32(swapper:42): Unknown cmd fd(3) cmd(80047a01){t:'z';sz:4} arg(00000010) on /dev/fake\n");
	reports.clear();
	EXPECT_EQ(ioctl32_dispatch(3, 0x0001ff07, 0), -EINVAL);
	EXPECT_EQ(reports, "ioctl32(swapper:42): Unknown cmd fd(3) cmd(0001ff07){t:ff;sz:1} arg(00000000) on /dev/fake\n");
	// The device-private interface range is unknown on a file that is not
	// a socket.
	reports.clear();
	EXPECT_EQ(ioctl32_dispatch(3, 0x89f3, 0), -EINVAL);
	EXPECT_NE(reports, "");
	// Starts at 3 because three unknown commands have gone before, making 60 in all. The refusal
	// must go on after the reports stop.
	for (int i = 3; i < 60; i++)
		EXPECT_EQ(ioctl32_dispatch(3, 0x80047a01, 0), -EINVAL);
	size_t lines = 0;
	for (char c : reports)
		lines += c == '\n';
	// Two of the fifty reports were dropped by the clears above, which leaves 48: one for 0x89f3
	// and 47 from the loop.
	EXPECT_EQ(lines, 50u - 2);
	EXPECT_TRUE(native_calls.empty());
}

// A 32-bit program's route entry reaches the native call as the 120-byte
// one, its device name copied beside it and cut at byte 15.
TEST(compat_ioctl, route_entry_widened_with_its_device_name)
{
	// The 32-bit layout written out by hand, with 4-byte words where the native record has longs
	// and a pointer. The size assertion guards against padding the compiler might add.
	struct {
		u32 pad1;
		struct inet_sockaddr_record dst, gateway, genmask;
		u16 flags, pad2;
		u32 pad3;
		u32 pad4;
		s16 metric;
		u16 pad5;
		u32 dev;
		u32 mtu, window;
		u16 irtt, pad6;
	} narrow = {};
	static_assert(sizeof(narrow) == 84);
	narrow.dst = {2, 0, 0x0000050a, {}};
	narrow.gateway = {2, 0, 0xfe01a8c0, {}};
	narrow.genmask = {2, 0, 0x0000ffff, {}};
	narrow.flags = RTF_UP | RTF_GATEWAY | RTF_MTU;
	narrow.metric = 3;
	narrow.mtu = 1400;
	narrow.window = 8192;
	narrow.irtt = 30;
	// Nineteen characters, longer than the field allows: the native side must see the first 15,
	// "eth0:averylongl", and a terminating zero.
	const char name[] = "eth0:averylonglabel";
	unsigned long name_at = user_base + 256, rec_at = user_base;
	memcpy(user_window + 256, name, sizeof(name));
	struct rtentry_record seen = {};
	char seen_name[16];
	// native_answer is a plain function pointer, so the lambda cannot capture anything and reaches
	// this test's locals through these static pointers.
	static struct rtentry_record *seen_p;
	static char *seen_name_p;
	seen_p = &seen;
	seen_name_p = seen_name;
	native_answer = [](unsigned int, unsigned long arg) -> long {
		if (copy_from_user(seen_p, (const void *)arg, sizeof(*seen_p)))
			return -EFAULT;
		// The name is read while the native call runs, since the copy it points to lives in
		// scratch space and may be overwritten later.
		if (seen_p->rt_dev && copy_from_user(seen_name_p, (const void *)seen_p->rt_dev, 16))
			return -EFAULT;
		return 0;
	};
	hashed_copy h;
	for (unsigned long cmd : {0x890Bul, 0x890Cul}) {
		for (bool with_dev : {true, false}) {
			narrow.dev = with_dev ? (u32)name_at : 0;
			memcpy(user_window, &narrow, sizeof(narrow));
			native_calls.clear();
			// With the filler in place, the zeros expected in rt_pad1 and in an absent rt_dev must
			// really have been delivered.
			memset(&seen, 0xa5, sizeof(seen));
			const compat_ioctl_entry *r = ioctl32_find(h.heads, cmd);
			ASSERT_NE(r, nullptr);
			// Calls the row's handler directly, with no dispatcher and no file. With a null file
			// there is no IPv6 socket to find, so the request is taken as the IPv4 route entry.
			EXPECT_EQ(r->handler(3, (unsigned)cmd, rec_at, nullptr), 0);
			ASSERT_EQ(native_calls.size(), 1u);
			EXPECT_EQ(native_calls[0].cmd, cmd);
			EXPECT_EQ(seen.rt_dst.addr, 0x0000050au);
			EXPECT_EQ(seen.rt_gateway.addr, 0xfe01a8c0u);
			EXPECT_EQ(seen.rt_genmask.addr, 0x0000ffffu);
			EXPECT_EQ(seen.rt_flags, RTF_UP | RTF_GATEWAY | RTF_MTU);
			EXPECT_EQ(seen.rt_metric, 3);
			EXPECT_EQ(seen.rt_mtu, 1400u);
			EXPECT_EQ(seen.rt_window, 8192u);
			EXPECT_EQ(seen.rt_irtt, 30);
			EXPECT_EQ(seen.rt_pad1, 0u);
			if (with_dev)
				EXPECT_STREQ(seen_name, "eth0:averylongl");
			else
				EXPECT_EQ(seen.rt_dev, 0u);
		}
	}
	// a device name the caller cannot read is a fault, and nothing is called
	narrow.dev = 0x7000;
	memcpy(user_window, &narrow, sizeof(narrow));
	native_calls.clear();
	// 0x7000 lies below the window, so the record itself is readable and the fault comes from the
	// name.
	EXPECT_EQ(ioctl32_find(h.heads, 0x890B)->handler(3, 0x890B, rec_at, nullptr), -EFAULT);
	EXPECT_TRUE(native_calls.empty());
	// This test has no fixture to reset the answer, and the lambda's static pointers lead to
	// locals that are about to go away.
	native_answer = nullptr;
}

} // namespace

// What the native usbfs commands saw of their widened records.
static struct usbdevfs_control seen_control;
static struct usbdevfs_bulk seen_bulk;
static struct usbdevfs_discsignal seen_signal;
// Keeps a separate copy for each command, so the test can look at all three after the calls. The
// record must be reachable at its native size, 16 bytes for the signal request and 24 for the two
// transfers.
static long usb_native(unsigned int cmd, unsigned long arg)
{
	void *rec = reach((const void *)arg, cmd == USBDEVFS_DISCSIGNAL ? 16 : 24);
	if (!rec)
		return -EFAULT;
	if (cmd == USBDEVFS_CONTROL)
		memcpy(&seen_control, rec, sizeof(seen_control));
	else if (cmd == USBDEVFS_BULK)
		memcpy(&seen_bulk, rec, sizeof(seen_bulk));
	else if (cmd == USBDEVFS_DISCSIGNAL)
		memcpy(&seen_signal, rec, sizeof(seen_signal));
	else
		return -ENOTTY;
	// A positive result, like a transfer's byte count, which the conversion must pass on and not
	// turn into 0.
	return 18;
}

// A device file with only the locked ioctl method, as the USB files have.
static int locked_ioctl(struct inode *, struct file *, unsigned int, unsigned long) { return 0; }
// With no 32-bit method there is nothing to ask first, yet the old-style method still keeps the
// file from being passed straight to the native call.
static const struct file_operations usbdev_like_ops = {.ioctl = locked_ioctl};

TEST_F(compat_dispatch, usb_transfer_records_are_widened_around_the_native_call)
{
	fake_file usbdev(3, S_IFCHR | 0644, &usbdev_like_ops);
	native_answer = usb_native;
	// Field values differ from one another, so fields swapped during widening would be noticed.
	const struct usbdevfs_control32 control = {0x80, 6, 0x0100, 0, 18, 5000, user_base + 0x400};
	const struct usbdevfs_bulk32 bulk = {0x81, 36, 1000, user_base + 0x500};
	const struct usbdevfs_discsignal32 signal = {40, user_base + 0x600};
	memcpy(user_window, &control, sizeof(control));
	EXPECT_EQ(ioctl32_dispatch(3, USBDEVFS_CONTROL32, user_base), 18);
	EXPECT_EQ(seen_control.bRequestType, 0x80);
	EXPECT_EQ(seen_control.bRequest, 6);
	EXPECT_EQ(seen_control.wValue, 0x0100);
	EXPECT_EQ(seen_control.wLength, 18);
	EXPECT_EQ(seen_control.timeout, 5000u);
	EXPECT_EQ(seen_control.data, user_base + 0x400);
	memcpy(user_window, &bulk, sizeof(bulk));
	EXPECT_EQ(ioctl32_dispatch(3, USBDEVFS_BULK32, user_base), 18);
	EXPECT_EQ(seen_bulk.endpoint, 0x81u);
	EXPECT_EQ(seen_bulk.length, 36u);
	EXPECT_EQ(seen_bulk.timeout, 1000u);
	EXPECT_EQ(seen_bulk.data, user_base + 0x500);
	memcpy(user_window, &signal, sizeof(signal));
	EXPECT_EQ(ioctl32_dispatch(3, USBDEVFS_DISCSIGNAL32, user_base), 18);
	EXPECT_EQ(seen_signal.signal, 40u);
	EXPECT_EQ(seen_signal.context, user_base + 0x600);
	// Each native call got the scratch copy and its own command.
	ASSERT_EQ(native_calls.size(), 3u);
	EXPECT_EQ(native_calls[0].cmd, USBDEVFS_CONTROL);
	EXPECT_EQ(native_calls[1].cmd, USBDEVFS_BULK);
	EXPECT_EQ(native_calls[2].cmd, USBDEVFS_DISCSIGNAL);
	for (const auto &c : native_calls)
		EXPECT_NE(c.arg, user_base);
	// A record that cannot be read never reaches the native side.
	native_calls.clear();
	EXPECT_EQ(ioctl32_dispatch(3, USBDEVFS_CONTROL32, 8), -EFAULT);
	EXPECT_TRUE(native_calls.empty());
}

// SG_IO: the native header is built with widened pointers, and what the
// native side answers, the pack id and user pointer among it, comes back.
static long sg_native(unsigned int cmd, unsigned long arg)
{
	auto *h = (struct sg_io_hdr *)reach((const void *)arg, sizeof(struct sg_io_hdr));
	// Checks one widened pointer and one plain length before answering, so a header with its
	// fields in the wrong places is refused.
	if (!h || cmd != 0x2285 || h->cmdp != user_base + 0x200 || h->dxfer_len != 512)
		return -EINVAL;
	h->pack_id = 77;
	h->usr_ptr = 0x12345678;
	h->status = 2;
	h->masked_status = 1;
	h->host_status = 7;
	h->driver_status = 8;
	h->resid = 12;
	h->duration = 33;
	h->info = 1;
	return 0;
}

TEST_F(compat_dispatch, sg_io_header_answers_come_back_narrowed)
{
	fake_file sg(3, S_IFCHR | 0600, &usbdev_like_ops);
	native_answer = sg_native;
	// The 32-bit header as sixteen words, 64 bytes. Words 11 to 15 are where the answers are
	// expected and start at zero.
	u32 h32[16] = {};
	h32[0] = 'S';
	h32[1] = (u32)-3;		  // from the device
	h32[2] = 6 | (32 << 8);		  // cmd_len, mx_sb_len, no vector
	h32[3] = 512;			  // dxfer_len
	h32[4] = user_base + 0x100;	  // dxferp
	h32[5] = user_base + 0x200;	  // cmdp
	h32[6] = user_base + 0x300;	  // sbp
	h32[9] = 5;			  // pack_id
	h32[10] = 0x1000;		  // usr_ptr
	memcpy(user_window, h32, sizeof(h32));
	EXPECT_EQ(ioctl32_dispatch(3, 0x2285, user_base), 0);
	u32 back[16];
	memcpy(back, user_window, sizeof(back));
	EXPECT_EQ(back[9], 77u);
	EXPECT_EQ(back[10], 0x12345678u);
	// The status bytes share a word: status 2 in the lowest byte and masked_status 1 in the next.
	// The word after it holds two 16-bit values, host status 7 low and driver status 8 high.
	EXPECT_EQ(back[11], 2u | (1u << 8));
	EXPECT_EQ(back[12], 7u | (8u << 16));
	EXPECT_EQ(back[13], 12u);
	EXPECT_EQ(back[14], 33u);
	EXPECT_EQ(back[15], 1u);
	// what the caller gave stays as it was
	EXPECT_EQ(back[3], 512u);
	EXPECT_EQ(back[5], user_base + 0x200);
	native_answer = nullptr;
}

// On an IPv6 socket a route request carries the IPv6 route message: the
// native one differs only in its info word, a long; other sockets keep
// the IPv4 route entry.
static unsigned char seen_rtmsg[80];
// Copies the full 80 native bytes and answers 5, a value a converter could not produce by merely
// reporting success.
static long rtmsg_native(unsigned int cmd, unsigned long arg)
{
	return copy_from_user(seen_rtmsg, (const void *)arg, sizeof(seen_rtmsg)) ? -EFAULT : 5;
}

TEST_F(compat_dispatch, ipv6_route_message_widens_its_info_word)
{
	static const struct socket_ops inet6_ops = {.family = AF_INET6};
	struct socket sock = {};
	sock.ops = &inet6_ops;
	fake_file f(3, S_IFSOCK | 0777, &usbdev_like_ops);
	// The dispatcher's route handler learns the address family through the file's private data, so
	// the socket has to be attached before the call.
	f.file.private_data = &sock;
	native_answer = rtmsg_native;
	unsigned char narrow[72];
	// Fills the 48 address bytes with distinct nonzero values, so a shifted or shortened copy
	// cannot match.
	for (unsigned i = 0; i < 48; i++)
		narrow[i] = (unsigned char)(i + 1);
	// info has its top bit set, so a sign-extending conversion would give 0xffffffffdeadbeef
	// instead of the expected zero-extended value.
	const u32 type = 1, metric = 1024, info = 0xdeadbeef, flags = 0x3, ifindex = 2;
	const u16 dst_len = 64, src_len = 0;
	memcpy(narrow + 48, &type, 4);
	memcpy(narrow + 52, &dst_len, 2);
	memcpy(narrow + 54, &src_len, 2);
	memcpy(narrow + 56, &metric, 4);
	memcpy(narrow + 60, &info, 4);
	memcpy(narrow + 64, &flags, 4);
	memcpy(narrow + 68, &ifindex, 4);
	memcpy(user_window, narrow, sizeof(narrow));
	for (unsigned int cmd : {0x890Bu, 0x890Cu}) {
		memset(seen_rtmsg, 0xa5, sizeof(seen_rtmsg));
		native_calls.clear();
		EXPECT_EQ(ioctl32_dispatch(3, cmd, user_base), 5);
		ASSERT_EQ(native_calls.size(), 1u);
		EXPECT_EQ(native_calls[0].cmd, cmd);
		// The first 60 bytes are the same in both forms. The native info word is 8 bytes and must
		// start at a multiple of 8, so it moves from 60 to 64 behind 4 bytes of padding, flags and
		// interface index follow at 72 and 76, and the total grows from 72 to 80.
		EXPECT_EQ(memcmp(seen_rtmsg, narrow, 60), 0);
		u32 pad, seen_flags, seen_ifindex;
		u64 seen_info;
		memcpy(&pad, seen_rtmsg + 60, 4);
		memcpy(&seen_info, seen_rtmsg + 64, 8);
		memcpy(&seen_flags, seen_rtmsg + 72, 4);
		memcpy(&seen_ifindex, seen_rtmsg + 76, 4);
		// The padding must arrive as zeros; the 0xa5 filler would show if these bytes had not been
		// copied.
		EXPECT_EQ(pad, 0u);
		EXPECT_EQ(seen_info, 0xdeadbeefull);
		EXPECT_EQ(seen_flags, flags);
		EXPECT_EQ(seen_ifindex, ifindex);
	}
	// A message the caller cannot read reaches nothing.
	native_calls.clear();
	EXPECT_EQ(ioctl32_dispatch(3, 0x890B, 8), -EFAULT);
	EXPECT_TRUE(native_calls.empty());
	native_answer = nullptr;
}
