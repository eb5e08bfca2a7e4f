// The sysctl value handlers, the permission rule, the numeric walk and the
// registry's reference counts, over a fixture root table of their own.
#include <quarn/sysctl.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/wait.h>
#include "fake_user_copy.h"
#include "host_shims.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
// Both the root table and the tables registered by the tests point at this variable. A test that
// writes it has to put 7 back, since others expect to read 7.
int fixture_value = 7;
// Answers every capability question through capable(). A test that clears it must set it again
// before ending.
bool may_admin = true;
} // namespace

extern "C" {
// The kernel's tables would bring every subsystem along: the registry
// runs over this small root instead.
struct ctl_table fixture_kern[] = {
	{1, "value", &fixture_value, 4, 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};
// A directory row has a child table and no data or handler. The name {CTL_KERN, 1} goes through
// this row to "value", and the empty row ends each table.
struct ctl_table root_table[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, fixture_kern, nullptr, nullptr, nullptr, nullptr, nullptr},
	{},
};
// Returning 0 raises no objection, so the mode bits alone decide the permission results below.
int security_sysctl(struct ctl_table *, int) { return 0; }
// Only the effective group counts here; supplementary groups are not looked at.
int in_egroup_p(u32 grp) { return current->egid == grp; }
int capable(int cap) { return may_admin; }
void lock_kernel(void) {}
void unlock_kernel(void) {}
// Nobody waits here: a use is never held across an unregistration.
void init_waitqueue_head(struct wait_queue_head *) {}
void __might_sleep(const char *, int) {}
}

namespace {

// Besides picking the handler, the kind decides in integer_rows whether the variable is int or
// unsigned long and whether it has an upper bound.
enum class kind { dointvec, minmax, userhz, jiffies, ms_jiffies, ulong, tainted, string };

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added without a handler. The null after it is reached only by a value outside the enum.
proc_handler_t *handler_of(kind k)
{
	switch (k) {
	case kind::dointvec: return proc_dointvec;
	case kind::minmax: return proc_dointvec_minmax;
	case kind::userhz: return proc_dointvec_userhz_jiffies;
	case kind::jiffies: return proc_dointvec_jiffies;
	case kind::ms_jiffies: return proc_dointvec_ms_jiffies;
	case kind::ulong: return proc_doulongvec_minmax;
	case kind::tainted: return proc_dointvec_tainted;
	case kind::string: return proc_dostring;
	}
	return nullptr;
}

// One call of one handler. Rows leave out trailing members, which are then zero or null, so a row
// without output does not check the text.
struct handler_case {
	const char *what;
	kind k;
	int elements;	       // of the row's vector
	// Held as long for every kind and converted when the variable is filled, so one table serves
	// int and unsigned long rows.
	long start[3];	       // the variable before the write
	const char *input;     // written; null for a read
	int result;
	// Compared only when result is 0, and then with both the length and the position the handler
	// reports.
	size_t length;	       // consumed or produced
	long after[3];	       // the variable afterwards
	const char *output;    // what a read gives
};

// A refused number is an error only when it comes first. With a bound of 100, "50 200" stores 50,
// consumes the 3 bytes "50 " and returns 0; a writer that sends the remaining "200" then gets
// -EINVAL. White space after an accepted number counts as consumed, which is why "10 20" on a
// single element gives 3. A clock tick is 10 jiffies and a second 1000.
const handler_case handler_cases[] = {
	{"extra numbers on a one-element row stay unconsumed", kind::dointvec, 1, {0}, "10 20", 0, 3, {10}},
	{"letters are refused", kind::dointvec, 1, {4}, "abc", -EINVAL, 3, {4}},
	{"a negative number is stored", kind::dointvec, 1, {0}, "-5", 0, 2, {-5}},
	{"a negative number reads back with its sign", kind::dointvec, 1, {-5}, nullptr, 0, 3, {-5}, "-5\n"},
	{"0x is hexadecimal", kind::dointvec, 1, {0}, "0x10", 0, 4, {16}},
	{"a leading zero is octal", kind::dointvec, 1, {0}, "010", 0, 3, {8}},
	{"trailing white space is consumed", kind::dointvec, 1, {0}, "12\n", 0, 3, {12}},
	{"a number glued to letters is refused", kind::dointvec, 1, {3}, "12ab", -EINVAL, 4, {3}},
	{"a vector reads tab-separated", kind::dointvec, 3, {1, -2, 3}, nullptr, 0, 7, {1, -2, 3}, "1\t-2\t3\n"},
	{"a vector write fills elements in order", kind::dointvec, 3, {0, 0, 0}, "4 5 6", 0, 5, {4, 5, 6}},
	{"out of bounds is refused", kind::minmax, 1, {60}, "200", -EINVAL, 3, {60}},
	{"inside the bounds is stored", kind::minmax, 1, {60}, "100", 0, 3, {100}},
	{"a refused second number ends the count before it", kind::minmax, 2, {1, 2}, "50 200", 0, 3, {50, 2}},
	{"the retry of a refused number is refused", kind::minmax, 2, {50, 2}, "200", -EINVAL, 3, {50, 2}},
	{"jiffies read as clock ticks", kind::userhz, 1, {30000}, nullptr, 0, 5, {30000}, "3000\n"},
	{"clock ticks are stored as jiffies", kind::userhz, 1, {0}, "3000", 0, 4, {30000}},
	// The largest delay, cut to the row's 32 bits.
	{"clock ticks past the largest delay saturate", kind::userhz, 1, {0}, "922337203685477500", 0, 18, {-2}},
	{"clock ticks past the saturating range are refused", kind::userhz, 1, {7}, "922337203685477501", -EINVAL, 18, {7}},
	{"seconds are stored as jiffies", kind::jiffies, 1, {0}, "5", 0, 1, {5000}},
	{"jiffies read as seconds", kind::jiffies, 1, {5000}, nullptr, 0, 2, {5000}, "5\n"},
	{"a negative millisecond value is the largest delay", kind::ms_jiffies, 1, {0}, "-1", 0, 2, {0x7fffffff}},
	{"milliseconds are jiffies", kind::ms_jiffies, 1, {0}, "250", 0, 3, {250}},
	{"an unsigned row refuses a negative number", kind::ulong, 1, {9}, "-1", -EINVAL, 2, {9}},
	{"an unsigned row stops at a refused element", kind::ulong, 3, {1, 1, 1}, "5 -1 7", 0, 2, {5, 1, 1}},
	{"an unsigned row beyond its bound is refused", kind::ulong, 1, {9}, "101", -EINVAL, 3, {9}},
	{"an unsigned vector reads tab-separated", kind::ulong, 2, {1, 2}, nullptr, 0, 4, {1, 2}, "1\t2\n"},
	{"the taint mask takes new bits in", kind::tainted, 1, {1}, "4", 0, 1, {5}},
};

std::string label(const handler_case &c) { return std::string(c.what) + " (" + (c.input ? c.input : "read") + ")"; }

TEST(sysctl_handlers, integer_rows)
{
	for (const auto &c : handler_cases) {
		SCOPED_TRACE(label(c));
		// Both arrays are filled from the row and only the one matching the kind is handed to the
		// handler.
		int ints[3] = {};
		unsigned long longs[3] = {};
		// One bound per element, since a vector row takes its bounds as an array alongside the
		// data. No lower bound is set, so the unsigned row refuses "-1" for its sign.
		int imax[3] = {100, 100, 100};
		unsigned long lmax[3] = {100, 100, 100};
		bool is_long = c.k == kind::ulong;
		for (int i = 0; i < 3; i++) {
			ints[i] = (int)c.start[i];
			longs[i] = (unsigned long)c.start[i];
		}
		struct ctl_table row = {};
		row.procname = "row";
		row.mode = 0644;
		row.data = is_long ? (void *)longs : (void *)ints;
		// maxlen is in bytes and tells the handler how many elements there are: three ints give
		// 12, three unsigned longs 24.
		row.maxlen = c.elements * (is_long ? 8 : 4);
		if (c.k == kind::minmax)
			row.extra2 = imax;
		if (is_long)
			row.extra2 = lmax;
		char buf[64] = {};
		// A write passes the text length without a NUL, so the handler has to stop at the length.
		// A read offers the whole buffer.
		size_t len = c.input ? strlen(c.input) : sizeof(buf);
		if (c.input)
			memcpy(buf, c.input, len);
		long long pos = 0;
		EXPECT_EQ(handler_of(c.k)(&row, c.input != nullptr, nullptr, buf, &len, &pos), c.result);
		if (c.result == 0) {
			EXPECT_EQ(len, c.length);
			// The position started at 0, so it must have moved by exactly the bytes consumed or
			// produced.
			EXPECT_EQ(pos, (long long)c.length);
		}
		if (c.output) {
			// Built from the returned length, so an extra or missing byte at the end shows up as a
			// difference.
			EXPECT_EQ(std::string(buf, len), c.output);
		}
		// Runs for refused rows too, which is what shows that a refused number was not stored.
		for (int i = 0; i < c.elements; i++)
			EXPECT_EQ(is_long ? (long)longs[i] : (long)ints[i], c.after[i]) << "element " << i;
	}
}

// A tool that saves the settings and writes them back changes nothing.
TEST(sysctl_handlers, centisecs_read_back_as_written)
{
	// Storing multiplies by 10 and reading divides by 10, so 499 becomes 4990 jiffies and comes
	// back as 499. A conversion by the real tick length, like jiffies_to_clock_t, which turns 1000
	// jiffies into 99, would lose a little here.
	for (const char *value : {"3000", "500", "499", "1", "0"}) {
		SCOPED_TRACE(value);
		int v = 0;
		struct ctl_table row = {0, "row", &v, 4, 0644, nullptr, nullptr, proc_dointvec_userhz_jiffies,
					nullptr, nullptr, nullptr};
		std::string text = value;
		// Each round writes the text the previous one read, so a loss of one per pass would add up
		// and be noticed.
		for (int round = 0; round < 3; round++) {
			char buf[32] = {};
			memcpy(buf, text.data(), text.size());
			size_t len = text.size();
			long long pos = 0;
			ASSERT_EQ(proc_dointvec_userhz_jiffies(&row, 1, nullptr, buf, &len, &pos), 0);
			// The write moved both length and position. Without resetting them the read would
			// start past 0 and return nothing.
			len = sizeof(buf);
			pos = 0;
			ASSERT_EQ(proc_dointvec_userhz_jiffies(&row, 0, nullptr, buf, &len, &pos), 0);
			// Drops the newline that the read adds, leaving text that can be written back and
			// compared.
			text = std::string(buf, len - 1);
			EXPECT_EQ(text, value) << "round " << round;
		}
	}
}

TEST(sysctl_handlers, a_read_at_a_later_position_gives_nothing)
{
	int v = 42;
	struct ctl_table row = {0, "row", &v, 4, 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
	char buf[16];
	size_t len = sizeof(buf);
	long long pos = 0;
	ASSERT_EQ(proc_dointvec(&row, 0, nullptr, buf, &len, &pos), 0);
	ASSERT_EQ(len, 3u);
	// Only the length is renewed. The position stays at 3 after "42\n", and the resulting length
	// of 0 is how a reader sees the end of the file.
	len = sizeof(buf);
	EXPECT_EQ(proc_dointvec(&row, 0, nullptr, buf, &len, &pos), 0);
	EXPECT_EQ(len, 0u);
}

TEST(sysctl_handlers, a_fault_leaves_the_value)
{
	int v = 42;
	char s[8] = "keep";
	struct ctl_table ints = {0, "row", &v, 4, 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr};
	struct ctl_table str = {0, "row", s, 8, 0644, nullptr, nullptr, proc_dostring, nullptr, nullptr, nullptr};
	// Both handlers are tried in both directions: a read faults when copying out to bad_page and a
	// write when copying in. The write must fault before the variable is changed, or "keep" would
	// be lost.
	for (auto *row : {&ints, &str}) {
		for (int write : {0, 1}) {
			size_t len = 4;
			long long pos = 0;
			EXPECT_EQ(row->proc_handler(row, write, nullptr, bad_page, &len, &pos), -EFAULT);
		}
	}
	EXPECT_EQ(v, 42);
	EXPECT_STREQ(s, "keep");
}

TEST(sysctl_handlers, taint_needs_the_admin_capability)
{
	int mask = 1;
	struct ctl_table row = {0, "tainted", &mask, 4, 0644, nullptr, nullptr, proc_dointvec_tainted, nullptr,
				nullptr, nullptr};
	char buf[] = "2";
	size_t len = 1;
	long long pos = 0;
	// Set back right after the call, before anything else can depend on it. Had the write gone
	// through, the mask would be 1 | 2 = 3.
	may_admin = false;
	EXPECT_EQ(proc_dointvec_tainted(&row, 1, nullptr, buf, &len, &pos), -EPERM);
	may_admin = true;
	EXPECT_EQ(mask, 1);
}

struct string_case {
	const char *what;
	const char *input; // null: read
	long long pos;
	// For a write the number of bytes offered, for a read the room in the buffer.
	size_t count;
	const char *stored;
	const char *output;
	size_t length;
	long long pos_after;
};

// The variable has 8 bytes, so at most 7 characters are stored, yet a write reports every offered
// byte as consumed: all 10 of "abcdefghij", and all 5 of "ab\ncd" although the text stops at the
// newline. This keeps a writer from sending the rest again. A read treats "core\n" as 5 bytes, so
// position 2 gives "re\n" and position 5 is the end.
const string_case string_cases[] = {
	{"a long write is cut to the room left for the NUL", "abcdefghij", 0, 10, "abcdefg", nullptr, 10, 10},
	{"a newline ends the stored text", "ab\ncd", 0, 5, "ab", nullptr, 5, 5},
	{"a read ends with a newline", nullptr, 0, 16, "core", "core\n", 5, 5},
	{"a read in pieces resumes at its position", nullptr, 2, 16, "core", "re\n", 3, 5},
	{"a read without room for the newline", nullptr, 0, 4, "core", "core", 4, 4},
	{"a read past the end gives nothing", nullptr, 5, 16, "core", "", 0, 5},
};

TEST(sysctl_handlers, string_rows)
{
	for (const auto &c : string_cases) {
		SCOPED_TRACE(c.what);
		char data[8] = "core";
		struct ctl_table row = {0, "s", data, 8, 0644, nullptr, nullptr, proc_dostring, nullptr, nullptr, nullptr};
		char buf[32] = {};
		if (c.input)
			memcpy(buf, c.input, strlen(c.input));
		size_t len = c.count;
		long long pos = c.pos;
		ASSERT_EQ(proc_dostring(&row, c.input != nullptr, nullptr, buf, &len, &pos), 0);
		EXPECT_EQ(len, c.length);
		EXPECT_EQ(pos, c.pos_after);
		// Checked for reads as well, where the variable must still hold "core".
		EXPECT_STREQ(data, c.stored);
		if (c.output) {
			EXPECT_EQ(std::string(buf, len), c.output);
		}
	}
}

TEST(sysctl_strategies, string_reports_the_bytes_that_arrived)
{
	char data[8] = "core";
	struct ctl_table row = {1, "s", data, 8, 0644, nullptr, nullptr, proc_dostring, sysctl_string, nullptr, nullptr};
	char out[8];
	// Filled with nonzero bytes so that the terminator found below is known to come from the call.
	memset(out, 'x', sizeof(out));
	// Room for 3 bytes gives "co" and a NUL. The reported length is 2 because the NUL is not
	// counted.
	size_t len = 3;
	EXPECT_EQ(sysctl_string(&row, nullptr, 0, out, &len, nullptr, 0), 1);
	EXPECT_EQ(len, 2u);
	EXPECT_STREQ(out, "co");
	// The call above lowered len to 2, so the full size is set again.
	len = sizeof(out);
	EXPECT_EQ(sysctl_string(&row, nullptr, 0, out, &len, nullptr, 0), 1);
	EXPECT_EQ(len, 4u);
	EXPECT_STREQ(out, "core");
	// A write filling the variable loses its last byte to the NUL.
	EXPECT_EQ(sysctl_string(&row, nullptr, 0, nullptr, nullptr, (void *)"12345678", 8), 1);
	EXPECT_STREQ(data, "1234567");
}

TEST(sysctl_strategies, intvec_and_jiffies_check_lengths_and_bounds)
{
	// The current value 5000 is already above hi; the bounds are applied to the new value and not
	// to the stored one.
	int v = 5000, lo = 0, hi = 100;
	struct ctl_table row = {1, "v", &v, 4, 0644, nullptr, nullptr, nullptr, sysctl_intvec, &lo, &hi};
	int nv = 200;
	EXPECT_EQ(sysctl_intvec(&row, nullptr, 0, nullptr, nullptr, &nv, 3), -EINVAL);
	// The length is right this time, so the refusal comes from 200 being above 100.
	EXPECT_EQ(sysctl_intvec(&row, nullptr, 0, nullptr, nullptr, &nv, 4), -EINVAL);
	nv = 50;
	EXPECT_EQ(sysctl_intvec(&row, nullptr, 0, nullptr, nullptr, &nv, 4), 0);
	// sysctl_intvec returns 0 after only checking and leaves the storing to its caller. The
	// strategies that return 1 have done the transfer themselves.
	EXPECT_EQ(v, 5000);

	int out = 0;
	size_t len = 2;
	EXPECT_EQ(sysctl_jiffies(&row, nullptr, 0, &out, &len, nullptr, 0), -EINVAL);
	len = 4;
	EXPECT_EQ(sysctl_jiffies(&row, nullptr, 0, &out, &len, nullptr, 0), 1);
	// 5000 jiffies at 1000 a second.
	EXPECT_EQ(out, 5);
	nv = 7;
	EXPECT_EQ(sysctl_jiffies(&row, nullptr, 0, nullptr, nullptr, &nv, 8), -EINVAL);
	// 7 seconds are stored as 7000 jiffies, although the row's upper bound is 100: this strategy
	// does not consult the bounds.
	EXPECT_EQ(sysctl_jiffies(&row, nullptr, 0, nullptr, nullptr, &nv, 4), 1);
	EXPECT_EQ(v, 7000);
}

struct perm_case {
	const char *who;
	u32 euid, egid;
	// Permission bits as in a file mode: 4 reads, 2 writes, 1 executes.
	int op;
	int result;
};

// With mode 0640, effective uid 0 gets the owner's 6, effective group 0 gets 4 and anyone else
// gets 0. Uid 0 is held to the bits as well, so executing is refused even for it.
TEST(sysctl_perm, owner_group_and_others_bits)
{
	struct ctl_table row = {0, "r", nullptr, 0, 0640, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	const perm_case cases[] = {
		{"uid 0 writes", 0, 5, 2, 0},
		{"uid 0 reads", 0, 5, 4, 0},
		{"group 0 reads", 1000, 0, 4, 0},
		{"group 0 may not write", 1000, 0, 2, -EACCES},
		{"others may not read", 1000, 1000, 4, -EACCES},
		{"nobody executes a value", 0, 0, 1, -EACCES},
	};
	// The current task is shared with the other tests, so its ids are saved here and put back
	// after the loop.
	u32 euid = current->euid, egid = current->egid;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.who);
		current->euid = c.euid;
		current->egid = c.egid;
		EXPECT_EQ(sysctl_perm(&sysctl_table_root, &row, c.op), c.result);
	}
	current->euid = euid;
	current->egid = egid;
}

TEST(sysctl_call, name_lengths_and_a_read_by_number)
{
	// Ten entries so that the overlong name is still within the array. The unused ones are 0.
	int name[10] = {CTL_KERN, 1};
	int out = 0;
	size_t len = sizeof(out);
	EXPECT_EQ(do_sysctl(name, 0, &out, &len, nullptr, 0), -ENOTDIR);
	EXPECT_EQ(do_sysctl(name, 10, &out, &len, nullptr, 0), -ENOTDIR);
	// An output buffer without a length pointer is refused, as the kernel could not tell how much
	// room there is.
	EXPECT_EQ(do_sysctl(name, 2, &out, nullptr, nullptr, 0), -EFAULT);
	ASSERT_EQ(do_sysctl(name, 2, &out, &len, nullptr, 0), 0);
	EXPECT_EQ(out, 7);
	int unknown[2] = {CTL_KERN, 99};
	EXPECT_EQ(do_sysctl(unknown, 2, &out, &len, nullptr, 0), -ENOTDIR);

	// Reaching a row needs its directory's execute bit, writing its write bit.
	u32 euid = current->euid;
	current->euid = 1000;
	int nv = 9;
	// The root directory's 0555 lets the walk through, and the value's 0644 then refuses the
	// write. sysctl_perm reports a refusal as -EACCES, but do_sysctl returns -EPERM.
	EXPECT_EQ(do_sysctl(name, 2, nullptr, nullptr, &nv, sizeof(nv)), -EPERM);
	current->euid = euid;
	EXPECT_EQ(fixture_value, 7);
	// Only the new value is supplied; both old-value pointers are null, so this is a pure write.
	struct __sysctl_args args = {name, 2, nullptr, nullptr, &nv, sizeof(nv), {}};
	EXPECT_EQ(sys_sysctl(user_in<struct __sysctl_args>(&args)), 0);
	EXPECT_EQ(fixture_value, 9);
	// Here the argument block itself cannot be read, so the call fails before it has a name to
	// look up.
	EXPECT_EQ(sys_sysctl(user_in<struct __sysctl_args>(reinterpret_cast<struct __sysctl_args *>(bad_page))), -EFAULT);
	fixture_value = 7;
}

// Counts the tables the registry currently shows. Unregistered ones drop out of the count even
// while their memory is still held. Tests compare with an earlier count, as the root is included.
int walk_count()
{
	int n = 0;
	for (struct ctl_table_header *h = sysctl_head_next(nullptr); h; h = sysctl_head_next(h))
		n++;
	return n;
}

TEST(sysctl_registry, a_path_registered_twice_hangs_below_the_first)
{
	// Static, as the registered headers keep using the table after the registering call returns.
	static struct ctl_table rows[] = {
		{0, "x", &fixture_value, 4, 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
		{},
	};
	static const struct ctl_path path[] = {{"fixture", 0}, {"deeper", 0}, {}};
	// Allocations and tables are compared with the values at entry, so leftovers from other tests
	// do not matter.
	long live = host_kmalloc_live;
	int walked = walk_count();
	struct ctl_table_header *first = register_sysctl_paths(path, rows);
	struct ctl_table_header *second = register_sysctl_paths(path, rows);
	ASSERT_TRUE(first && second);
	EXPECT_EQ(walk_count(), walked + 2);
	EXPECT_EQ(first->parent->parent, nullptr) << "the first hangs below the root";
	EXPECT_EQ(second->parent, first);
	// Registration builds a directory row for each path element above the given rows, so the
	// header's table begins with "fixture", and its child "deeper" points back to it.
	EXPECT_STREQ(first->ctl_table->procname, "fixture");
	EXPECT_EQ(first->ctl_table->child->parent, first->ctl_table);

	// The first goes while the second still hangs below it. It leaves the walk and can no longer
	// be grabbed, but the second's reference keeps its record allocated, hence live + 2.
	unregister_sysctl_table(first);
	EXPECT_EQ(walk_count(), walked + 1);
	EXPECT_EQ(host_kmalloc_live, live + 2) << "the first record outlives its unregistration";
	EXPECT_TRUE(IS_ERR(sysctl_head_grab(first)));
	// Ending the second drops the last reference to the first, so both allocations go at once.
	unregister_sysctl_table(second);
	EXPECT_EQ(host_kmalloc_live, live) << "the second's end frees both";
	EXPECT_EQ(walk_count(), walked);
}

TEST(sysctl_registry, uses_and_references)
{
	static struct ctl_table rows[] = {
		{0, "y", &fixture_value, 4, 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
		{},
	};
	long live = host_kmalloc_live;
	struct ctl_table_header *h = register_sysctl_table(rows);
	ASSERT_TRUE(h);
	EXPECT_EQ(h->ctl_table, rows) << "an empty path registers the table itself";
	EXPECT_EQ(sysctl_head_grab(h), h);
	EXPECT_EQ(h->used, 1);
	// Ends the use taken by the grab. It has to come before unregistering, which waits for uses to
	// end, and the wait queue is only a stub here.
	sysctl_head_finish(h);
	EXPECT_EQ(sysctl_is_seen(h), 1);
	// A reference is weaker than a use: it does not hold up the unregistration, it only keeps the
	// record's memory. That is why one allocation remains afterwards while the table is no longer
	// seen.
	sysctl_head_get(h); // as an inode would keep it
	unregister_sysctl_table(h);
	EXPECT_EQ(host_kmalloc_live, live + 1);
	EXPECT_EQ(sysctl_is_seen(h), 0);
	// The last reference, so this call frees the record.
	sysctl_head_put(h);
	EXPECT_EQ(host_kmalloc_live, live);
}

} // namespace
