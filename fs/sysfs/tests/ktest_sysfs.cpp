// sysfs, debugfs and the security filesystem through the VFS entry points,
// each mounted on a directory of the case's own ramfs; fixture objects
// and attributes hang under a directory of this suite's.
#include <quarn/sysfs.h>
#include <quarn/completion.h>
#include <quarn/debugfs.h>
#include <quarn/dirent.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <asm/page.h>
#include <quarn/kthread.h>
#include <quarn/poll.h>
#include <quarn/workqueue.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include "../../tests/ktest_case_tree.h"

// A string parameter of the test image's own, for the copy a write keeps.
#undef MODULE_PARAM_PREFIX
// Must be set before the module_param below, as it decides the directory: the parameter appears as
// /sys/module/ktest_sysfs/parameters/label.
#define MODULE_PARAM_PREFIX "ktest_sysfs."
#include <quarn/moduleparam.h>
#include <quarn/gfp.h>
// Null until something is written to the parameter file; string_parameter_keeps_a_copy checks the
// pointer before comparing.
static char *label;
module_param(label, charp, 0644);
extern unsigned int sysctl_sched_features;

namespace {

// Set-up shared by the cases: on top of the case's own tree it mounts one filesystem at the given
// place and adds the object "ktest_sysfs". A case makes one on its stack and must look at ok
// before going on. The object is made for the debugfs and securityfs cases too, though they do not
// use it.
struct sysfs_env : ktest_case_tree {
	struct kobject *top = nullptr;
	explicit sysfs_env(struct ktest *t, const char *mount_type = "sysfs", const char *at = "/sys")
		: ktest_case_tree(t, "sysfs_case")
	{
		// Without the case tree there is nowhere to mount; top stays null.
		if (!ok)
			return;
		KEXPECT_EQ(t, sys_mkdir(as_user{at}, 0755), 0);
		KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{at}, as_user{mount_type}, 0, as_user{nullptr}), 0);
		// No parent, so the object's directory lies directly under the mount, at /sys/ktest_sysfs.
		top = kobject_create_and_add("ktest_sysfs", nullptr);
		KEXPECT(t, top);
		ok = top != nullptr;
	}
	// Runs before the base destructor, so the object goes while the case tree still stands.
	~sysfs_env() { kobject_put(top); }
};

// The whole of a file in one read of up to room bytes; the count or error.
long read_path(const char *path, char *buf, size_t room)
{
	// Kept as a long so that a negative error from open can be told from a descriptor and handed
	// straight back.
	long fd = sys_open(as_user{path}, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_read((unsigned int)fd, as_user{buf}, room);
	(void)sys_close((unsigned int)fd);
	return n;
}

// Writes the text in a single call, so a store sees it as one piece. Gives the count taken or the
// error of the open or write.
long write_path(const char *path, const char *text, size_t len)
{
	long fd = sys_open(as_user{path}, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_write((unsigned int)fd, as_user{text}, len);
	(void)sys_close((unsigned int)fd);
	return n;
}

// True if the file holds exactly want: a longer text gives a larger count and fails, an error is
// negative and matches no length, and an empty want matches an empty file. Texts beyond 127 bytes
// can't be told apart from their first 127, so want must be shorter than that.
bool reads(const char *path, const char *want)
{
	char buf[128] = {};
	long n = read_path(path, buf, sizeof(buf) - 1);
	// The length test comes first and guards memcmp from a negative count turned into a huge size.
	return n == (long)strlen(want) && !memcmp(buf, want, (size_t)n);
}

ssize_t hello_show(struct kobject *, struct kobject_attribute *, char *buf) { return sprintf(buf, "hello\n"); }
struct kobject_attribute greeting = {{"greeting", nullptr, 0444}, hello_show, nullptr};

// Claims the full page, one byte more than a show may return, since a terminator must still fit.
ssize_t page_show(struct kobject *, struct kobject_attribute *, char *buf)
{
	memset(buf, 'p', PAGE_SIZE);
	return PAGE_SIZE;
}
struct kobject_attribute whole_page = {{"whole_page", nullptr, 0444}, page_show, nullptr};

// What the last note_store saw; the case resets stored_count before it writes.
size_t stored_count;
bool stored_terminated;
ssize_t note_store(struct kobject *, struct kobject_attribute *, const char *buf, size_t count)
{
	stored_count = count;
	// Looks one byte past the data, which works because the write is cut to PAGE_SIZE - 1 and the
	// buffer keeps room for the zero.
	stored_terminated = buf[count] == '\0';
	return (ssize_t)count;
}
struct kobject_attribute sink = {{"sink", nullptr, 0200}, nullptr, note_store};

ssize_t failing_show(struct kobject *, struct kobject_attribute *, char *) { return -EIO; }
struct kobject_attribute broken = {{"broken", nullptr, 0444}, failing_show, nullptr};

// A show's error reaches each read, and leaves the file readable.
void failing_show_gives_its_error_each_time(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_file(e.top, &broken.attr), 0);
	long fd = sys_open(as_user{"/sys/ktest_sysfs/broken"}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	char buf[16];
	// Two reads on one descriptor: had the first failure been kept as an empty buffer, the second
	// would return 0 instead of -EIO. The read_path after it checks a fresh open as well.
	for (int i = 0; i < 2; i++)
		KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf)), -EIO);
	KEXPECT_EQ(t, read_path("/sys/ktest_sysfs/broken", buf, sizeof(buf)), -EIO);
	(void)sys_close((unsigned int)fd);
}

void attribute_reads_its_show_text(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_file(e.top, &greeting.attr), 0);
	KEXPECT(t, reads("/sys/ktest_sysfs/greeting", "hello\n"));
	// a read past the text, at its end
	long fd = sys_open(as_user{"/sys/ktest_sysfs/greeting"}, O_RDONLY, 0);
	char buf[16] = {};
	// The text is 6 bytes: 3 are taken here, the next read asks for 16 and gets the 3 left, and
	// the one after that gets 0 for end of file.
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, 3), 3);
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf)), 3);
	KEXPECT(t, !memcmp(buf, "lo\n", 3));
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf)), 0);
	(void)sys_close((unsigned int)fd);
	// no store: opening for writing is refused
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/greeting"}, O_WRONLY, 0), -EACCES);
	// a new mode keeps the file type
	KEXPECT_EQ(t, sysfs_chmod_file(e.top, &greeting.attr, 0400), 0);
	struct kstat st = {};
	KEXPECT_EQ(t, vfs_lstat(user_in<char>("/sys/ktest_sysfs/greeting"), &st), 0);
	// The whole mode is compared, so losing S_IFREG in the change to 0400 would show.
	KEXPECT_EQ(t, st.mode, S_IFREG | 0400);
	// sink was not created in this directory, so there is no node whose mode could change.
	KEXPECT_EQ(t, sysfs_chmod_file(e.top, &sink.attr, 0400), -ENOENT);
}

void duplicate_filename_refused(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_file(e.top, &greeting.attr), 0);
	// The capture is held around the one refused call, so the message looked for below comes from
	// it.
	ktest_capture_start();
	KEXPECT_EQ(t, sysfs_create_file(e.top, &greeting.attr), -EEXIST);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "sysfs: duplicate filename 'greeting' can not be created");
	// The refusal must leave the first file in place and readable.
	KEXPECT(t, reads("/sys/ktest_sysfs/greeting", "hello\n"));
}

void page_filling_show_cut_to_4095(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_file(e.top, &whole_page.attr), 0);
	// Two pages of room, so that a count of one page less a byte comes from the file's own limit
	// and not from the reader's buffer.
	char *buf = (char *)kzalloc(2 * PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return;
	ktest_capture_start();
	long n = read_path("/sys/ktest_sysfs/whole_page", buf, 2 * PAGE_SIZE);
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, n, PAGE_SIZE - 1);
	// The last byte delivered. The buffer started zeroed, so a 'p' here shows the data reaches
	// right to the end of the count.
	KEXPECT_EQ(t, buf[PAGE_SIZE - 2], 'p');
	KEXPECT_STR_CONTAINS(t, log, "fill_read_buffer: ");
	KEXPECT_STR_CONTAINS(t, log, " returned bad count");
	kfree(buf);
}

void long_write_reaches_store_cut_and_terminated(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_file(e.top, &sink.attr), 0);
	// 5000 bytes is more than one page of 4096, so the write has to be cut.
	char *text = (char *)kmalloc(5000, GFP_KERNEL);
	if (!text)
		return;
	memset(text, 'w', 5000);
	stored_count = 0;
	// The writer is told the shortened count, 4095, and the store is given the same one.
	KEXPECT_EQ(t, write_path("/sys/ktest_sysfs/sink", text, 5000), PAGE_SIZE - 1);
	KEXPECT_EQ(t, stored_count, PAGE_SIZE - 1);
	KEXPECT(t, stored_terminated);
	// The file has no show and no read permission, so opening it for reading fails up front.
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/sink"}, O_RDONLY, 0), -EACCES);
	kfree(text);
}

// A show that sleeps until the case lets it go.
DECLARE_COMPLETION(show_entered);
// The case completes this to let slow_show return; show_entered tells the case that the show is
// running.
DECLARE_COMPLETION(show_release);
// Reports that it is inside, then sleeps, so the reader stays within the attribute for as long as
// the case wants.
ssize_t slow_show(struct kobject *, struct kobject_attribute *, char *buf)
{
	complete(&show_entered);
	wait_for_completion(&show_release);
	return sprintf(buf, "slow\n");
}
struct kobject_attribute slow = {{"slow", nullptr, 0444}, slow_show, nullptr};

// Shared by the case and its two threads. read_result is a plain field because it is read after
// read_done; removed is polled while the remover may still be running, so it is accessed
// atomically.
struct removal_run {
	struct file *file;
	struct kobject *kobj;
	long read_result;
	bool removed;
	struct completion read_done;
	struct completion remove_done;
};

int slow_reader(void *data)
{
	auto *r = (struct removal_run *)data;
	char buf[16];
	loff_t pos = 0;
	r->read_result = vfs_read(r->file, buf, sizeof(buf), &pos);
	complete(&r->read_done);
	// The thread stays alive after its work so that kthread_stop has a task to stop.
	ktest_wait_until_stopped();
	return 0;
}

int remover(void *data)
{
	auto *r = (struct removal_run *)data;
	sysfs_remove_file(r->kobj, &slow.attr);
	// Set after sysfs_remove_file has returned, so seeing it true means the removal is over.
	__atomic_store_n(&r->removed, true, __ATOMIC_SEQ_CST);
	complete(&r->remove_done);
	ktest_wait_until_stopped();
	return 0;
}

// Checks that removing an attribute waits for a show still running in it. The reader goes to sleep
// inside slow_show, the remover starts, and the remover must not finish until the show is
// released.
void removal_waits_for_sleeping_show(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_file(e.top, &slow.attr), 0);
	long fd = sys_open(as_user{"/sys/ktest_sysfs/slow"}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	// Static, so the threads' pointer to it does not depend on this stack frame; cleared below so
	// that a repeated run starts fresh.
	static struct removal_run r;
	r = {};
	// A reference of the case's own, used by the reader and by the later vfs_read, and dropped
	// with fput at the end.
	r.file = fget((unsigned int)fd);
	r.kobj = e.top;
	init_completion(&r.read_done);
	init_completion(&r.remove_done);
	// Armed again before the reader starts: a completion left from an earlier run would let the
	// show through without sleeping.
	INIT_COMPLETION(show_entered);
	INIT_COMPLETION(show_release);
	struct task_struct *reader = kthread_run(slow_reader, &r, "sysfs_reader");
	// The remover may start only once the reader is inside the show; otherwise the removal could
	// win and there would be nothing to wait for.
	wait_for_completion(&show_entered);
	struct task_struct *rm = kthread_run(remover, &r, "sysfs_remover");
	// Time for the remover to reach its wait. A removal that did not wait would have set removed
	// by then.
	msleep(50);
	KEXPECT(t, !__atomic_load_n(&r.removed, __ATOMIC_SEQ_CST));
	complete(&show_release);
	wait_for_completion(&r.remove_done);
	wait_for_completion(&r.read_done);
	// The length of "slow\n": the read under way ended normally in spite of the removal.
	KEXPECT_EQ(t, r.read_result, 5);
	// the open file outlives the node; a refill now finds it gone
	loff_t pos = 0;
	char buf[16];
	// Starting again at position 0 asks for the text anew, which gives -ENODEV through the open
	// file, while the open by name below gives -ENOENT.
	KEXPECT_EQ(t, vfs_read(r.file, buf, sizeof(buf), &pos), -ENODEV);
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/slow"}, O_RDONLY, 0), -ENOENT);
	kthread_stop(reader);
	kthread_stop(rm);
	fput(r.file);
	(void)sys_close((unsigned int)fd);
}

void duplicate_kobject_refused(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	struct kobject *first = kobject_create_and_add("twin", e.top);
	KEXPECT(t, first);
	ktest_capture_start();
	struct kobject *second = kobject_create_and_add("twin", e.top);
	const char *log = ktest_capture_stop();
	// A failed add gives back null rather than a second object under the same name.
	KEXPECT(t, !second);
	KEXPECT_STR_CONTAINS(t, log, "kobject_add_internal failed for twin with -EEXIST, don't try to register things with the same name in the same directory.");
	// only the first holds its parent
	KEXPECT_EQ(t, atomic_read(&e.top->kref.refcount), 2);
	kobject_put(first);
	kobject_put(second);
}

// Links read as the way from their own directory to the target's.
void links_read_relative_paths(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	// Two branches under the fixture: a holds d, and b holds c. This gives one target below the
	// link's own directory and one across in the other branch.
	struct kobject *a = kobject_create_and_add("a", e.top);
	struct kobject *d = kobject_create_and_add("d", a);
	struct kobject *b = kobject_create_and_add("b", e.top);
	struct kobject *c = kobject_create_and_add("c", b);
	KEXPECT(t, a && b && c && d);
	if (!a || !b || !c || !d)
		return;
	KEXPECT_EQ(t, sysfs_create_link(a, d, "to_d"), 0);
	KEXPECT_EQ(t, sysfs_create_link(a, c, "to_c"), 0);
	ktest_capture_start();
	KEXPECT_EQ(t, sysfs_create_link(a, c, "to_c"), -EEXIST);
	(void)ktest_capture_stop();
	// The quiet form refuses the same name with the same error, and needs no capture around it.
	KEXPECT_EQ(t, sysfs_create_link_quiet(a, c, "to_c"), -EEXIST);
	// From a, d lies directly below, so no "../" is needed. For c the climb is one level, to
	// ktest_sysfs, and then down through b.
	struct row {
		const char *link;
		const char *want;
	} rows[] = {
		{"/sys/ktest_sysfs/a/to_d", "d"},
		{"/sys/ktest_sysfs/a/to_c", "../b/c"},
	};
	for (const row &r : rows) {
		char buf[64] = {};
		// readlink adds no terminator; the zeroed buffer supplies one for the failure message, as
		// the texts are far shorter than 64.
		long n = sys_readlink(as_user{r.link}, as_user{buf}, sizeof(buf));
		if (n != (long)strlen(r.want) || memcmp(buf, r.want, (size_t)n))
			ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\" (%ld), want \"%s\"", r.link, buf, n, r.want);
	}
	sysfs_remove_link(a, "to_c");
	char buf[8];
	KEXPECT_EQ(t, sys_readlink(as_user{"/sys/ktest_sysfs/a/to_c"}, as_user{buf}, sizeof(buf)), -ENOENT);
	// Children are put before their parents.
	kobject_put(c);
	kobject_put(b);
	kobject_put(d);
	kobject_put(a);
}

// A result of 0 leaves the attribute out and any other becomes its mode. Index 1 is g1, so g0 and
// g2 appear with 0444.
u16 hide_second(struct kobject *, struct attribute *, int index) { return index == 1 ? 0 : 0444; }
// The modes here are 0, so a readable file shows that the mode came from hide_second.
struct kobject_attribute g0 = {{"g0", nullptr, 0}, hello_show, nullptr};
struct kobject_attribute g1 = {{"g1", nullptr, 0}, hello_show, nullptr};
struct kobject_attribute g2 = {{"g2", nullptr, 0}, hello_show, nullptr};
// The null ends the list.
struct attribute *group_attrs[] = {&g0.attr, &g1.attr, &g2.attr, nullptr};
const struct attribute_group named_group = {.name = "grp", .is_visible = hide_second, .attrs = group_attrs};

void group_hides_what_visibility_refuses(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_group(e.top, &named_group), 0);
	KEXPECT(t, reads("/sys/ktest_sysfs/grp/g0", "hello\n"));
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/grp/g1"}, O_RDONLY, 0), -ENOENT);
	KEXPECT(t, reads("/sys/ktest_sysfs/grp/g2", "hello\n"));
	sysfs_remove_group(e.top, &named_group);
	// Removing a named group takes its directory away too, not just the files.
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/grp"}, O_RDONLY, 0), -ENOENT);
	// An object that was never added has no directory to update, hence -EINVAL.
	struct kobject bare = {};
	KEXPECT_EQ(t, sysfs_update_group(&bare, &named_group), -EINVAL);
}

// Fills whatever count it is given and ignores the offset, so any limit the case sees was set
// before this is called.
ssize_t hundred_read(struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	memset(buf, 'b', count);
	return (ssize_t)count;
}
struct bin_attribute hundred = {.attr = {"hundred", nullptr, 0444}, .size = 100, .read = hundred_read};

// Checks that reads of a binary file stop at its declared size of 100, whatever the read callback
// would give.
void binary_file_bounded_by_its_size(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_bin_file(e.top, &hundred), 0);
	long fd = sys_open(as_user{"/sys/ktest_sysfs/hundred"}, O_RDONLY, 0);
	char buf[64];
	// At 100 nothing is left; at 90 a request for 50 is cut to the last 10; a count of 0 gives 0;
	// and 64 from the start is given in full.
	struct row {
		long at;
		size_t count;
		long want;
	} rows[] = {{100, 10, 0}, {90, 50, 10}, {0, 0, 0}, {0, 64, 64}};
	for (const row &r : rows) {
		// The position is set for every row, so one row does not depend on how far the one before
		// it read.
		KEXPECT_EQ(t, sys_lseek((unsigned int)fd, r.at, 0), r.at);
		long n = sys_read((unsigned int)fd, as_user{buf}, r.count);
		if (n != r.want)
			ktest_fail(t, __FILE__, __LINE__, "at %ld count %zu: %ld, want %ld", r.at, r.count, n, r.want);
	}
	(void)sys_close((unsigned int)fd);
	// There is no write callback and no write permission, so opening for writing is refused.
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/hundred"}, O_WRONLY, 0), -EACCES);
	sysfs_remove_bin_file(e.top, &hundred);
}

void uevent_helper_bounds(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	// uevent_helper is live kernel state, so it is saved here and put back as soon as the file has
	// been checked.
	char saved[UEVENT_HELPER_PATH_LEN];
	memcpy(saved, uevent_helper, sizeof(saved));
	char path[300];
	memset(path, 'h', sizeof(path));
	// 300 bytes are more than a helper path may have, and the write is refused whole rather than
	// cut.
	KEXPECT_EQ(t, write_path("/sys/kernel/uevent_helper", path, sizeof(path)), -ENOENT);
	// The newline counts as written, giving 7, and the file reads back with a single one.
	KEXPECT_EQ(t, write_path("/sys/kernel/uevent_helper", "/bin/h\n", 7), 7);
	KEXPECT(t, reads("/sys/kernel/uevent_helper", "/bin/h\n"));
	memcpy(uevent_helper, saved, sizeof(saved));
	char seq[32];
	// The expected text is made just before the read; an event sent in between would move the
	// number on and fail the comparison.
	snprintf(seq, sizeof(seq), "%llu\n", (unsigned long long)uevent_seqnum);
	KEXPECT(t, reads("/sys/kernel/uevent_seqnum", seq));
	KEXPECT(t, reads("/sys/kernel/kexec_loaded", "0\n"));
}

void debugfs_value_files(struct ktest *t)
{
	// The same fixture with debugfs mounted at /dbg in place of sysfs.
	sysfs_env e(t, "debugfs", "/dbg");
	if (!e.ok)
		return;
	// Static, as the files made below keep pointers to these variables.
	static u8 small = 200;
	static u16 hex = 0xab;
	static u32 flag;
	struct dentry *dir = debugfs_create_dir("ktest", nullptr);
	KEXPECT(t, dir);
	// The name is already in use; debugfs answers with null, where securityfs gives an error
	// pointer.
	KEXPECT(t, !debugfs_create_dir("ktest", nullptr));
	struct dentry *files[] = {
		debugfs_create_u8("small", 0644, dir, &small),
		debugfs_create_x16("hex", 0644, dir, &hex),
		debugfs_create_bool("flag", 0644, dir, &flag),
		debugfs_create_file("plain", 0644, dir, nullptr, nullptr),
	};
	for (struct dentry *f : files)
		KEXPECT(t, f);
	KEXPECT(t, reads("/dbg/ktest/small", "200\n"));
	KEXPECT_EQ(t, write_path("/dbg/ktest/small", "300", 3), 3);
	// The value is cut to 8 bits: 300 - 256 = 44.
	KEXPECT_EQ(t, small, 44);
	// The hexadecimal form is padded to the width of the type, four digits for a u16.
	KEXPECT(t, reads("/dbg/ktest/hex", "0x00ab\n"));
	KEXPECT_EQ(t, write_path("/dbg/ktest/flag", "yes", 3), 3);
	KEXPECT_EQ(t, flag, 1);
	// "2" is no yes or no: the write still reports its byte as taken, but the flag keeps its
	// value, as the "Y" below shows.
	KEXPECT_EQ(t, write_path("/dbg/ktest/flag", "2", 1), 1);
	KEXPECT(t, reads("/dbg/ktest/flag", "Y\n"));
	// Made without file operations of its own, the file reads as empty and accepts writes without
	// keeping them.
	KEXPECT(t, reads("/dbg/ktest/plain", ""));
	KEXPECT_EQ(t, write_path("/dbg/ktest/plain", "gone", 4), 4);
	// onto an existing name: refused, both stay
	KEXPECT(t, !debugfs_rename(dir, files[0], dir, "hex"));
	KEXPECT(t, reads("/dbg/ktest/small", "44\n"));
	KEXPECT(t, reads("/dbg/ktest/hex", "0x00ab\n"));
	// Takes the directory together with the files still in it.
	debugfs_remove_recursive(dir);
	KEXPECT_EQ(t, sys_open(as_user{"/dbg/ktest"}, O_RDONLY, 0), -ENOENT);
}

// Checks that debugfs_remove on a directory with an entry in it does nothing, so the directory can
// still be used, and that it goes once it is empty.
void debugfs_kept_directory_still_works(struct ktest *t)
{
	sysfs_env e(t, "debugfs", "/dbg");
	if (!e.ok)
		return;
	struct dentry *dir = debugfs_create_dir("kept", nullptr);
	struct dentry *inner = debugfs_create_file("inner", 0644, dir, nullptr, nullptr);
	KEXPECT(t, dir && inner);
	// not empty: it stays, and so does the instance under it
	debugfs_remove(dir);
	KEXPECT(t, reads("/dbg/kept/inner", ""));
	// Creating in the directory after the refused removal shows that its dentry is still good.
	struct dentry *later = debugfs_create_file("later", 0644, dir, nullptr, nullptr);
	KEXPECT(t, later);
	KEXPECT(t, reads("/dbg/kept/later", ""));
	// Entries first, then the directory, as it is removed only when empty.
	debugfs_remove(later);
	debugfs_remove(inner);
	debugfs_remove(dir);
	KEXPECT_EQ(t, sys_open(as_user{"/dbg/kept"}, O_RDONLY, 0), -ENOENT);
	// the instance came and went with its entries: a new one starts clean
	struct dentry *again = debugfs_create_dir("kept", nullptr);
	// The name is free again, so the earlier directory really went.
	KEXPECT(t, again);
	debugfs_remove(again);
}

// The filesystems' parent object, made with the first mount tree.
void fs_directory(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	// The object has no parent, which puts its directory at the top of the mount, as /sys/fs.
	KEXPECT(t, fs_kobj && !fs_kobj->parent && !strcmp(kobject_name(fs_kobj), "fs"));
	struct kstat st;
	KEXPECT_EQ(t, vfs_stat(user_in<char>("/sys/fs"), &st), 0);
	KEXPECT(t, S_ISDIR(st.mode));
}

// The architecture's directory and its memory-type listing, made at boot.
void debugfs_pat_memtype_list(struct ktest *t)
{
	sysfs_env e(t, "debugfs", "/dbg");
	if (!e.ok)
		return;
	struct kstat st;
	KEXPECT_EQ(t, vfs_stat(user_in<char>("/dbg/x86/pat_memtype_list"), &st), 0);
	KEXPECT_EQ(t, st.mode, S_IFREG | 0400);
	// Nothing follows the heading, so the case expects an empty list.
	KEXPECT(t, reads("/dbg/x86/pat_memtype_list", "PAT memtype list:\n"));
	// a second pass after a seek back renders the heading again
	long fd = sys_open(as_user{"/dbg/x86/pat_memtype_list"}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	char buf[64] = {};
	// A short read leaves part of the heading unread, so the seek has something to throw away.
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, 4), 4);
	KEXPECT_EQ(t, sys_lseek((unsigned int)fd, 0, 0), 0);
	// 18 is the whole heading. Going on from the first read would have given just the 14 bytes
	// left.
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf)), 18);
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf)), 0);
	(void)sys_close((unsigned int)fd);
}

void securityfs_files(struct ktest *t)
{
	sysfs_env e(t, "securityfs", "/sec");
	if (!e.ok)
		return;
	// Its address is what matters: it is passed as the file's data and looked for again in the
	// open file.
	static int cookie;
	struct dentry *dir = securityfs_create_dir("mod", nullptr);
	KEXPECT(t, !IS_ERR(dir));
	if (IS_ERR(dir))
		return;
	struct dentry *sub = securityfs_create_dir("sub", dir);
	KEXPECT(t, !IS_ERR(sub));
	// Two links of its own and one for the ".." of sub.
	KEXPECT_EQ(t, dir->d_inode->i_nlink, 3);
	struct dentry *f = securityfs_create_file("ctl", 0600, dir, &cookie, nullptr);
	KEXPECT(t, !IS_ERR(f));
	// The failure comes back as an error pointer, so the name conflict can be told from other
	// errors.
	KEXPECT_EQ(t, PTR_ERR(securityfs_create_file("ctl", 0600, dir, nullptr, nullptr)), -EEXIST);
	long fd = sys_open(as_user{"/sec/mod/ctl"}, O_RDWR, 0);
	KEXPECT(t, fd >= 0);
	if (fd >= 0) {
		struct file *file = fget((unsigned int)fd);
		// Opening the file hands the data given at creation on to private_data.
		KEXPECT(t, file && file->private_data == &cookie);
		fput(file);
		char buf[4];
		// With no operations given, reads are at end of file at once and writes are accepted in
		// full.
		KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf)), 0);
		KEXPECT_EQ(t, sys_write((unsigned int)fd, as_user{"abc"}, 3), 3);
		(void)sys_close((unsigned int)fd);
	}
	securityfs_remove(sub);
	// With sub gone its ".." no longer counts, and the file ctl never did.
	KEXPECT_EQ(t, dir->d_inode->i_nlink, 2);
	// still has ctl: stays
	securityfs_remove(dir);
	KEXPECT(t, reads("/sec/mod/ctl", ""));
	// Once ctl is gone the directory is empty, and the second attempt to remove it succeeds.
	securityfs_remove(f);
	securityfs_remove(dir);
	KEXPECT_EQ(t, sys_open(as_user{"/sec/mod"}, O_RDONLY, 0), -ENOENT);
}

struct kobject_attribute f0 = {{"f0", nullptr, 0444}, hello_show, nullptr};
struct kobject_attribute f1 = {{"f1", nullptr, 0444}, hello_show, nullptr};
struct kobject_attribute f2 = {{"f2", nullptr, 0444}, hello_show, nullptr};
struct kobject_attribute f3 = {{"f3", nullptr, 0444}, hello_show, nullptr};

// Names of the entries one getdents64 call returns, appended to seen.
long read_names(long fd, char *seen, size_t room, unsigned int bufsize)
{
	// dirent64 records hold 64-bit fields, hence the alignment. bufsize may not exceed this
	// buffer.
	alignas(8) char buf[256];
	long n = sys_getdents64((unsigned int)fd, as_user{(struct dirent64 *)buf}, bufsize);
	// An error or end of directory gives n of 0 or less, and the loop is skipped.
	for (long at = 0; at < n;) {
		auto *d = (struct dirent64 *)(buf + at);
		// Leaves two bytes: one for the space added next and one for the terminator.
		strncat(seen, d->d_name, room - strlen(seen) - 2);
		strcat(seen, " ");
		// Records vary in length with the name, so the step is taken from the record itself.
		at += d->d_reclen;
	}
	return n;
}

// Positions are inode numbers: a resumed walk after a removal neither
// repeats nor skips the survivors.
void readdir_resumes_across_removal(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	struct kobject_attribute *files[] = {&f0, &f1, &f2, &f3};
	for (struct kobject_attribute *f : files)
		KEXPECT_EQ(t, sysfs_create_file(e.top, &f->attr), 0);
	long fd = sys_open(as_user{"/sys/ktest_sysfs"}, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	char seen[128] = {};
	// room for ".", ".." and one name
	KEXPECT_EQ(t, read_names(fd, seen, sizeof(seen), 3 * dirent_reclen(2)), 3 * dirent_reclen(2));
	// f1 is the entry the walk would have come to next, so the resumed read starts at a position
	// whose node is gone.
	sysfs_remove_file(e.top, &f1.attr);
	// Reads on until the end of the directory or an error; what was collected is judged below.
	while (read_names(fd, seen, sizeof(seen), sizeof(seen)) > 0)
		;
	(void)sys_close((unsigned int)fd);
	// f0 twice would mean the walk had started over, and a missing f2 that it had skipped one.
	if (strcmp(seen, ". .. f0 f2 f3 "))
		ktest_fail(t, __FILE__, __LINE__, "names: \"%s\"", seen);
}

// getcwd counts the terminating zero, hence the + 1; an error is negative and so never matches.
bool cwd_is(const char *want)
{
	char buf[128];
	long n = sys_getcwd(as_user{buf}, sizeof(buf));
	return n == (long)strlen(want) + 1 && !strcmp(buf, want);
}

// A renamed or moved directory is found under its new name and place
// only, even when its old entry was cached; its cached entry goes along,
// so a working directory and an open file inside it stay in place.
void rename_and_move_reach_the_tree(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	struct kobject *a = kobject_create_and_add("a", e.top);
	struct kobject *b = kobject_create_and_add("b", e.top);
	struct kobject *x = kobject_create_and_add("x", b);
	KEXPECT(t, a && b && x);
	if (!a || !b || !x)
		return;
	KEXPECT_EQ(t, sysfs_create_file(x, &greeting.attr), 0);
	// This read brings the old path into the dentry cache, so the checks after the rename also
	// cover a stale entry.
	KEXPECT(t, reads("/sys/ktest_sysfs/b/x/greeting", "hello\n"));
	// From here on the working directory and a relative open file both lie inside the directory
	// about to be renamed and moved.
	KEXPECT_EQ(t, sys_chdir(as_user{"/sys/ktest_sysfs/b/x"}), 0);
	long fd = sys_open(as_user{"greeting"}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	KEXPECT_EQ(t, kobject_rename(x, "y"), 0);
	// The old name must fail although it was cached a moment ago.
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/b/x/greeting"}, O_RDONLY, 0), -ENOENT);
	KEXPECT(t, reads("/sys/ktest_sysfs/b/y/greeting", "hello\n"));
	KEXPECT(t, cwd_is("/sys/ktest_sysfs/b/y"));
	// A relative path still resolves, so the working directory was carried along and not cut off.
	KEXPECT(t, reads("greeting", "hello\n"));
	// A move keeps the name y and changes the parent.
	KEXPECT_EQ(t, kobject_move(x, a), 0);
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/b/y"}, O_RDONLY, 0), -ENOENT);
	KEXPECT(t, reads("/sys/ktest_sysfs/a/y/greeting", "hello\n"));
	KEXPECT(t, x->parent == a);
	KEXPECT(t, cwd_is("/sys/ktest_sysfs/a/y"));
	{
		struct kstat st;
		KEXPECT_EQ(t, vfs_stat(user_in<char>("/sys/ktest_sysfs/a"), &st), 0);
		KEXPECT_EQ(t, st.nlink, 3u); // its own two and y's ".."
		KEXPECT_EQ(t, vfs_stat(user_in<char>("/sys/ktest_sysfs/b"), &st), 0);
		// b lost its only subdirectory and is back to its own two links.
		KEXPECT_EQ(t, st.nlink, 2u);
	}
	char buf[16] = {};
	// The first read through a descriptor opened before the rename and the move still gets all 6
	// bytes.
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf) - 1), 6);
	KEXPECT(t, !strcmp(buf, "hello\n"));
	(void)sys_close((unsigned int)fd);
	// Leaves the directory, so that the working directory does not hold it during the clean-up.
	KEXPECT_EQ(t, sys_chdir(as_user{"/"}), 0);
	// a sibling of the new name refuses both
	struct kobject *z = kobject_create_and_add("z", a);
	// x is named y by now and shares its parent with z. The refusal must leave it reachable as y,
	// which the next line checks.
	KEXPECT_EQ(t, kobject_rename(x, "z"), -EEXIST);
	KEXPECT(t, reads("/sys/ktest_sysfs/a/y/greeting", "hello\n"));
	kobject_put(z);
	kobject_put(x);
	kobject_put(b);
	kobject_put(a);
}

// The value behind the counter file; the case sets it to 1 itself, so a repeated run does not
// start from 2.
int counter_value = 1;
ssize_t counter_show(struct kobject *, struct kobject_attribute *, char *buf) { return sprintf(buf, "%d\n", counter_value); }
struct kobject_attribute counter = {{"counter", nullptr, 0444}, counter_show, nullptr};

// A notification shows once as news to a poller; the next read from the
// start renders the new value.
void notify_wakes_poll_and_refills(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sysfs_create_file(e.top, &counter.attr), 0);
	counter_value = 1;
	long fd = sys_open(as_user{"/sys/ktest_sysfs/counter"}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	if (fd < 0)
		return;
	struct file *file = fget((unsigned int)fd);
	char buf[8] = {};
	loff_t pos = 0;
	// Reading takes note of the current state; without this first read the poll below would have
	// nothing to compare with.
	KEXPECT_EQ(t, vfs_read(file, buf, sizeof(buf), &pos), 2);
	// Without a poll table the call does not register for wake-ups and just returns the present
	// state.
	KEXPECT_EQ(t, file->f_op->poll(file, nullptr), 0);
	counter_value = 2;
	// The null directory name means the attribute lies directly in the object's own directory.
	sysfs_notify(e.top, nullptr, "counter");
	KEXPECT_EQ(t, file->f_op->poll(file, nullptr), POLLERR | POLLPRI);
	// Back to the start, since it is there that the text is made again.
	pos = 0;
	KEXPECT_EQ(t, vfs_read(file, buf, sizeof(buf), &pos), 2);
	KEXPECT(t, !memcmp(buf, "2\n", 2));
	// The read has taken up the news, so the same notification is not reported twice.
	KEXPECT_EQ(t, file->f_op->poll(file, nullptr), 0);
	fput(file);
	(void)sys_close((unsigned int)fd);
}

// The object that is to remove itself; set to null by the callback as a sign that it has run.
struct kobject *doomed;
// Runs from the work queue after the store has been left, and drops the reference
// kobject_create_and_add gave the case.
void remove_doomed(void *data)
{
	kobject_put((struct kobject *)data);
	doomed = nullptr;
}
ssize_t remove_self_store(struct kobject *kobj, struct kobject_attribute *, const char *, size_t count)
{
	// Removing here would wait for this very store.
	int err = sysfs_schedule_callback(kobj, remove_doomed, kobj, nullptr);
	// If the callback could not be scheduled the writer gets the error; otherwise the write counts
	// as taken in full.
	return err ? err : (ssize_t)count;
}
struct kobject_attribute remove_self = {{"remove", nullptr, 0200}, nullptr, remove_self_store};

void store_removes_its_own_object_later(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	doomed = kobject_create_and_add("doomed", e.top);
	KEXPECT(t, doomed);
	if (!doomed)
		return;
	KEXPECT_EQ(t, sysfs_create_file(doomed, &remove_self.attr), 0);
	// The write returns its count even though the object's removal is still to come or already
	// under way.
	KEXPECT_EQ(t, write_path("/sys/ktest_sysfs/doomed/remove", "1", 1), 1);
	// Waits until the scheduled callback has run; doomed and the path can be judged only after
	// that.
	flush_scheduled_work();
	KEXPECT(t, !doomed);
	KEXPECT_EQ(t, sys_open(as_user{"/sys/ktest_sysfs/doomed"}, O_RDONLY, 0), -ENOENT);
}

// Looks at entries made before this suite ran: slab caches, the directories of other subsystems
// and a module's parameters.
void earlier_files_of_the_kernel(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT(t, reads("/sys/kernel/slab/kmalloc-64/object_size", "64\n"));
	char target[64] = {};
	KEXPECT(t, sys_readlink(as_user{"/sys/kernel/slab/kmalloc-64"}, as_user{target}, sizeof(target)) > 1);
	// The cache's directory is a link, and its target is an entry whose name starts with a colon.
	KEXPECT_EQ(t, target[0], ':');
	static const char *const dirs[] = {"/sys/kernel/mm", "/sys/kernel/debug", "/sys/kernel/security",
					   "/sys/module/printk"};
	for (const char *dir : dirs) {
		long fd = sys_open(as_user{dir}, O_RDONLY | O_DIRECTORY, 0);
		if (fd < 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", dir, fd);
		else
			(void)sys_close((unsigned int)fd);
	}

	char was[4] = {};
	// One letter and a newline. The buffer has 4 zeroed bytes, so the text is terminated and can
	// be compared later.
	KEXPECT_EQ(t, read_path("/sys/module/printk/parameters/time", was, sizeof(was)), 2);
	// Here a value that is no yes or no is refused with an error, unlike in the debugfs flag file,
	// and the setting stays as it was.
	KEXPECT_EQ(t, write_path("/sys/module/printk/parameters/time", "2", 1), -EINVAL);
	KEXPECT(t, reads("/sys/module/printk/parameters/time", was));
}

// The written text lives in the file's page, which goes at release.
void string_parameter_keeps_a_copy(struct ktest *t)
{
	sysfs_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, write_path("/sys/module/ktest_sysfs/parameters/label", "abc", 3), 3);
	// The page that held the written text has been freed. Taking four pages and filling them with
	// 'z' is likely to get it back, so a label still pointing into it would no longer read "abc".
	unsigned long pages[4];
	for (unsigned long &p : pages) {
		p = __get_free_page(GFP_KERNEL);
		if (p)
			memset((void *)p, 'z', PAGE_SIZE);
	}
	KEXPECT(t, label && !strcmp(label, "abc"));
	KEXPECT(t, reads("/sys/module/ktest_sysfs/parameters/label", "abc\n"));
	// A second write must replace the kept copy with the new text.
	KEXPECT_EQ(t, write_path("/sys/module/ktest_sysfs/parameters/label", "defg", 4), 4);
	KEXPECT(t, label && !strcmp(label, "defg"));
	// An allocation that failed left 0 here, and there is nothing to free for it.
	for (unsigned long p : pages)
		if (p)
			free_page(p);
}

void sched_features_by_name(struct ktest *t)
{
	sysfs_env e(t, "debugfs", "/dbg");
	if (!e.ok)
		return;
	// The features are live scheduler state, so they are saved here and put back at the end.
	unsigned int saved = sysctl_sched_features;
	KEXPECT_EQ(t, write_path("/dbg/sched_features", "NO_WAKEUP_PREEMPT", 17), 17);
	// The NO_ form clears the feature's bit, here the one of value 4, and must leave all the
	// others as they were.
	KEXPECT_EQ(t, sysctl_sched_features, saved & ~4u);
	char buf[512] = {};
	KEXPECT(t, read_path("/dbg/sched_features", buf, sizeof(buf) - 1) > 0);
	KEXPECT_STR_CONTAINS(t, buf, "NO_WAKEUP_PREEMPT ");
	KEXPECT_EQ(t, write_path("/dbg/sched_features", "WAKEUP_PREEMPT", 14), 14);
	// The plain name sets the same bit again, whatever its state was at the start.
	KEXPECT_EQ(t, sysctl_sched_features, saved | 4u);
	KEXPECT_EQ(t, write_path("/dbg/sched_features", "NO_SUCH_THING", 13), -EINVAL);
	// An unknown name must not touch the mask.
	KEXPECT_EQ(t, sysctl_sched_features, saved | 4u);
	sysctl_sched_features = saved;
}

} // namespace

// A case runs only if it is listed here, with the name it is reported under. The cases build their
// own sysfs_env, so none relies on a mount or object left by another.
KTEST_SUITE(sysfs, "sysfs", KTEST_LATE, {"attribute reads its show text", attribute_reads_its_show_text},
	    {"failing show gives its error each time", failing_show_gives_its_error_each_time},
	    {"duplicate filename refused", duplicate_filename_refused},
	    {"page-filling show cut to 4095", page_filling_show_cut_to_4095},
	    {"long write reaches store cut and terminated", long_write_reaches_store_cut_and_terminated},
	    {"removal waits for sleeping show", removal_waits_for_sleeping_show},
	    {"duplicate kobject refused", duplicate_kobject_refused},
	    {"links read relative paths", links_read_relative_paths},
	    {"group hides what visibility refuses", group_hides_what_visibility_refuses},
	    {"binary file bounded by its size", binary_file_bounded_by_its_size},
	    {"uevent helper bounds", uevent_helper_bounds}, {"debugfs value files", debugfs_value_files},
	    {"debugfs kept directory still works", debugfs_kept_directory_still_works},
	    {"debugfs memory-type list", debugfs_pat_memtype_list}, {"the fs directory", fs_directory},
	    {"securityfs files", securityfs_files}, {"earlier files of the kernel", earlier_files_of_the_kernel},
	    {"string parameter keeps a copy", string_parameter_keeps_a_copy},
	    {"sched features by name", sched_features_by_name},
	    {"readdir resumes across removal", readdir_resumes_across_removal},
	    {"rename and move reach the tree", rename_and_move_reach_the_tree},
	    {"notify wakes poll and refills", notify_wakes_poll_and_refills},
	    {"store removes its own object later", store_removes_its_own_object_later});
