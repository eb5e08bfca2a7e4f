// Misc minors: handed out downwards from 63, given back, refused twice;
// an open reaches the driver's operations. Sysrq keys: the setting's
// groups decide what runs, the help line lists each action once, and the
// console level is what it was afterwards.
#include <gtest/gtest.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/miscdevice.h>
#include <quarn/mmzone.h>
#include <quarn/notifier.h>
#include <quarn/spinlock.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/sysrq.h>
#include <string>
#include <vector>
#include "fake_seq_file.h"
#include "fake_user_copy.h"
#include "host_shims.h"

// Declared by hand because SetUpTestSuite calls it directly, in the place of start-up.
int misc_init(void);

namespace {
// Filled by the stubs below. The sysrq fixture clears it before each test, and the settings test
// does so again before each row.
std::vector<std::string> actions; // what the keys set off, in order
// Set by the register_chrdev stub. The open test calls through this pointer, so it depends on
// misc_init having run first.
const struct file_operations *major_fops;
std::vector<std::string> proc_entries;
} // namespace

int console_printk[4] = {4, 4, 1, 7};
irq_rwlock_t tasklist_lock;
struct pglist_data contig_page_data;

extern "C" {
// The sysfs nodes' lists start completions that no test waits on.
void init_waitqueue_head(struct wait_queue_head *) {}
// The driver core's bus announcements: no bus here has a listener.
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	major_fops = fops;
	return 0;
}
// /proc: only which entries start-up asks for.
struct proc_dir_entry *proc_create_data(const char *name, unsigned int mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data)
{
	// Start-up gets null back here, and SetUpTestSuite still expects misc_init to return 0.
	proc_entries.push_back(name);
	return nullptr;
}
void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {}
int seq_open(struct file *file, const struct seq_operations *op) { return 0; }
ssize_t seq_read(struct file *file, char *buf, size_t size, s64 *ppos) { return 0; }
s64 seq_lseek(struct file *file, s64 offset, int whence) { return 0; }
int seq_release(struct inode *inode, struct file *file) { return 0; }
void lock_kernel(void) {}
void unlock_kernel(void) {}
// Returns the node at position pos, counting from 0 after the head. An empty list, or a pos past
// the end, gives null, which ends the caller's walk before it starts.
struct list_head *seq_list_start(struct list_head *head, s64 pos)
{
	for (struct list_head *p = head->next; p != head; p = p->next)
		if (pos-- == 0)
			return p;
	return nullptr;
}
struct list_head *seq_list_next(void *v, struct list_head *head, s64 *ppos)
{
	// The position moves on even when the walk has reached the end and null is returned.
	++*ppos;
	struct list_head *next = static_cast<struct list_head *>(v)->next;
	return next == head ? nullptr : next;
}
void sync_emergency(void) { actions.push_back("sync"); }
void emergency_restart(void) { actions.push_back("reboot"); }
void remount_emergency(void) { actions.push_back("remount"); }
void show_mem(void) { actions.push_back("mem"); }
// The filter goes into the text so that a test can tell one task listing from another: 'w' must
// leave "tasks 2".
void show_state_filter(unsigned long filter) { actions.push_back("tasks " + std::to_string(filter)); }
void normalize_rt_tasks(void) {}
void sysrq_timer_list_show(void) {}
void crash_kexec(struct entry_regs *regs) { actions.push_back("crash"); }
void force_sig(int sig, struct task_struct *p) {}
void oom_kill_zonelist(struct zonelist *zonelist, gfp_t gfp, int order) {}
void show_regs(struct entry_regs *regs) {}
void dump_stack(void) {}
int idle_cpu(int cpu) { return 1; }
int smp_call_function(void (*func)(void *info), void *info, int wait) { return 0; }
int schedule_work(struct work_struct *work) { return 1; }
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
}

namespace {

struct misc_fixture : ::testing::Test {
	// Runs once, before the first test of the suite, so the driver's list and its minors carry
	// over from test to test. That is why each misc test ends with remove_all.
	static void SetUpTestSuite()
	{
		ASSERT_EQ(misc_init(), 0);
		ASSERT_EQ(proc_entries, std::vector<std::string>{"misc"});
	}
	// Plain pointers to records that the tests keep as locals; nothing here owns them.
	std::vector<struct miscdevice *> registered;
	// Before the test's records go out of scope.
	void remove_all()
	{
		for (struct miscdevice *m : registered)
			EXPECT_EQ(misc_deregister(m), 0);
		registered.clear();
		// An empty listing also shows that no record registered without add() was left behind.
		EXPECT_EQ(proc_misc(), "");
	}
	// Remembers only what was accepted. A refused record in the list would make remove_all fail,
	// since deregistering it gives -EINVAL.
	int add(struct miscdevice *m)
	{
		int err = misc_register(m);
		if (!err)
			registered.push_back(m);
		return err;
	}
	// Plays the reader of the /proc file: start, then show and next until null, then stop, which
	// is called even when the list is empty.
	std::string proc_misc()
	{
		host_seq_file seq;
		s64 pos = 0;
		for (void *v = misc_seq_ops.start(&seq, &pos); v; v = misc_seq_ops.next(&seq, v, &pos))
			misc_seq_ops.show(&seq, v);
		misc_seq_ops.stop(&seq, nullptr);
		return seq.out;
	}
};

TEST_F(misc_fixture, dynamic_minors_go_down_from_63_and_come_back)
{
	struct miscdevice a = {MISC_DYNAMIC_MINOR, "a"}, b = {MISC_DYNAMIC_MINOR, "b"}, c = {MISC_DYNAMIC_MINOR, "c"};
	ASSERT_EQ(add(&a), 0);
	// Registered without add() because the test gives it back itself; remove_all would otherwise
	// deregister it a second time.
	ASSERT_EQ(misc_register(&b), 0);
	EXPECT_EQ(a.minor, 63);
	EXPECT_EQ(b.minor, 62);
	ASSERT_TRUE(a.node_device);
	EXPECT_STREQ(dev_name(a.node_device), "a");
	EXPECT_EQ(a.node_device->devt, MKDEV(10, 63));
	EXPECT_EQ(proc_misc(), " 62 b\n 63 a\n") << "newest first";
	ASSERT_EQ(misc_deregister(&b), 0);
	EXPECT_EQ(misc_deregister(&b), -EINVAL) << "not registered any more";
	// With 63 still held by a, the minor that b gave back is the highest one free.
	ASSERT_EQ(add(&c), 0);
	EXPECT_EQ(c.minor, 62) << "the highest free minor first";

	// Fixed and dynamic minors share one space: twin collides with rtc on 135, and low collides
	// with a, which was handed 63 dynamically.
	struct miscdevice rtc = {135, "rtc"}, twin = {135, "rtc2"}, low = {63, "low"};
	ASSERT_EQ(add(&rtc), 0);
	EXPECT_EQ(misc_register(&twin), -EBUSY);
	EXPECT_EQ(misc_register(&low), -EBUSY);
	struct miscdevice never = {MISC_DYNAMIC_MINOR, "never"};
	EXPECT_EQ(misc_deregister(&never), -EINVAL);
	remove_all();
}

TEST_F(misc_fixture, the_dynamic_minors_run_out)
{
	// Sized up front so that the records never move while the driver and the fixture hold their
	// addresses. The 64 of them use up minors 63 down to 0; sharing one name is no obstacle.
	std::vector<struct miscdevice> many(64, {MISC_DYNAMIC_MINOR, "m"});
	for (auto &m : many)
		ASSERT_EQ(add(&m), 0);
	struct miscdevice extra = {MISC_DYNAMIC_MINOR, "extra"};
	EXPECT_EQ(misc_register(&extra), -EBUSY);
	// The refused record keeps its request for a dynamic minor instead of a half-assigned number.
	EXPECT_EQ(extra.minor, MISC_DYNAMIC_MINOR);
	remove_all();
}

int opened;
int open_ok(struct inode *inode, struct file *file) { return ++opened, 0; }
int open_fails(struct inode *inode, struct file *file) { return -EIO; }

TEST_F(misc_fixture, an_open_goes_to_the_minors_driver)
{
	const struct file_operations ok_fops = {.open = open_ok}, failing_fops = {.open = open_fails};
	struct miscdevice ok = {70, "ok", &ok_fops}, failing = {71, "failing", &failing_fops};
	ASSERT_EQ(add(&ok), 0);
	ASSERT_EQ(add(&failing), 0);
	ASSERT_TRUE(major_fops && major_fops->open);
	// A successful open leaves the file with the minor's own operations. When the driver's open
	// fails (71) or nobody holds the minor (72), the file must end up with the operations it came
	// with.
	struct {
		unsigned int minor;
		int result;
		const struct file_operations *fops_after;
	} rows[] = {
		{70, 0, &ok_fops},
		{71, -EIO, major_fops},
		{72, -ENODEV, major_fops},
	};
	for (const auto &r : rows) {
		struct inode inode = {};
		inode.i_rdev = MKDEV(10, r.minor);
		struct file file = {};
		file.f_op = major_fops;
		EXPECT_EQ(major_fops->open(&inode, &file), r.result) << r.minor;
		EXPECT_EQ(file.f_op, r.fops_after) << r.minor;
	}
	// Only the row for minor 70 reaches open_ok.
	EXPECT_EQ(opened, 1);
	remove_all();
}

struct sysrq_fixture : ::testing::Test {
	void SetUp() override
	{
		actions.clear();
		host_log.clear();
		console_loglevel = 4;
		sysrq_enabled = 1;
	}
	void TearDown() override
	{
		// The setting is a global, so a test that changed it must not pass it on.
		sysrq_enabled = 1;
		EXPECT_EQ(console_loglevel, expected_level) << "the console level comes back";
	}
	// What TearDown compares against. A test that changes the level on purpose sets this too;
	// SetUp puts the level itself back to 4.
	int expected_level = 4;
};

TEST_F(sysrq_fixture, the_setting_decides_which_keys_run)
{
	// Settings other than 0 and 1 act as bit masks: 0x10 lets 's' through but holds back 'b' and
	// 'u', while 0x28 combines 0x20 and 0x08. A refused key still logs a line, whereas 0 keeps the
	// log empty.
	struct {
		int setting;
		int key;
		const char *log;
		const char *action;
	} rows[] = {
		{0x10, 's', "<6>SysRq : Emergency Sync\n", "sync"},
		{0x10, 'b', "<6>SysRq : This sysrq operation is disabled.\n", nullptr},
		{0x10, 'u', "<6>SysRq : This sysrq operation is disabled.\n", nullptr},
		{1, 'b', "<6>SysRq : Resetting\n", "reboot"},
		{0x28, 'w', "<6>SysRq : Show Blocked State\n", "tasks 2"},
		{0x28, 'c', "<6>SysRq : Trigger a crashdump\n", "crash"},
		{0x20, 'u', "<6>SysRq : Emergency Remount R/O\n", "remount"},
		{0, 's', "", nullptr},
	};
	for (const auto &r : rows) {
		host_log.clear();
		actions.clear();
		sysrq_enabled = r.setting;
		handle_sysrq(r.key, nullptr);
		EXPECT_EQ(host_log, r.log) << (char)r.key << " with " << r.setting;
		EXPECT_EQ(actions, r.action ? std::vector<std::string>{r.action} : std::vector<std::string>{})
			<< (char)r.key << " with " << r.setting;
	}
}

TEST_F(sysrq_fixture, the_trigger_file_runs_a_key_whatever_the_setting)
{
	sysrq_enabled = 0;
	// All four bytes are reported as written, yet one action results.
	EXPECT_EQ(sysrq_trigger_write(nullptr, "sxyz", 4, nullptr), 4);
	EXPECT_EQ(actions, std::vector<std::string>{"sync"});
	EXPECT_EQ(sysrq_trigger_write(nullptr, "", 0, nullptr), 0);
	// The unreadable buffer must fail before any key runs, which the unchanged count below
	// confirms.
	EXPECT_EQ(sysrq_trigger_write(nullptr, (const char *)bad_page, 1, nullptr), -EFAULT);
	EXPECT_EQ(actions.size(), 1u);
}

TEST_F(sysrq_fixture, a_digit_sets_the_console_level)
{
	handle_sysrq('3', nullptr);
	EXPECT_EQ(host_log, "<6>SysRq : Changing Loglevel\nLoglevel set to 3\n");
	// Here the new level has to outlast the key, so TearDown must find 3 instead of 4.
	expected_level = 3;
}

// Empty because 'o' is never pressed while this is registered; only its help text matters.
void power_off(int key, struct tty_struct *tty) {}
struct sysrq_key_op power_off_op = {power_off, "powerOff", "Power Off", SYSRQ_ENABLE_BOOT};

TEST_F(sysrq_fixture, a_key_without_action_prints_each_action_once)
{
	// The line follows key order, digits first and then letters. It is split between 'n' and 'p',
	// where an action on 'o' has to appear.
	const std::string head = "<6>SysRq : HELP : loglevel0-8 reBoot Crashdump tErm Full kIll saK aLlcpus showMem Nice ";
	const std::string tail = "showPc show-all-timers(Q) unRaw Sync showTasks Unmount shoW-blocked-tasks \n";
	handle_sysrq('h', nullptr);
	EXPECT_EQ(host_log, head + tail);
	EXPECT_EQ(register_sysrq_key('o', &power_off_op), 0);
	EXPECT_EQ(register_sysrq_key('o', &power_off_op), -1) << "the entry is taken";
	// '%' is neither a digit nor a letter, and it is refused although the action itself is valid.
	EXPECT_EQ(register_sysrq_key('%', &power_off_op), -1);
	host_log.clear();
	handle_sysrq('h', nullptr);
	EXPECT_EQ(host_log, head + "powerOff " + tail);
	EXPECT_EQ(unregister_sysrq_key('s', &power_off_op), -1) << "s holds another action";
	EXPECT_EQ(unregister_sysrq_key('o', &power_off_op), 0);
	host_log.clear();
	// With its action gone, 'o' prints the help like any unused key, and "powerOff" has left the
	// line.
	handle_sysrq('o', nullptr);
	EXPECT_EQ(host_log, head + tail);
}

} // namespace
