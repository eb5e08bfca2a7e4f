// The input core against a recording handler: the per-type filter and the
// axes' noise filter, grabs, minor slots, unregistration with keys down,
// keycode remapping, autorepeat set-up, and the texts of /proc/bus/input,
// sysfs and the hot-plug variables.
#include <gtest/gtest.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/ioport.h>
#include <quarn/kallsyms.h>
#include <quarn/input.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "../input_internal.h"
#include "fake_seq_file.h"
#include "host_shims.h"

extern "C" {
// One thread: the locks have nothing to wait for.
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
// Returning 0 means the lock was taken, so the interruptible paths go on as if uncontended.
int mutex_lock_interruptible(struct mutex *lock) { return 0; }
void lock_kernel(void) {}
void unlock_kernel(void) {}
void init_waitqueue_head(struct wait_queue_head *) {}
struct resource iomem_resource, ioport_resource;
int insert_resource(struct resource *parent, struct resource *res) { return 0; }
int release_resource(struct resource *res) { return 0; }
int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "%lx", address); }
void __init_rwsem(struct rwsem *sem, const char *name, void *key) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data) { return 0; }
// Both helpers go through seq_printf, so that all the text of a record collects in the one
// host_seq_file.
int seq_puts(struct seq_file *m, const char *s) { return seq_printf(m, "%s", s); }
int seq_putc(struct seq_file *m, char c) { return seq_printf(m, "%c", c); }
void input_ff_destroy(struct input_dev *dev) {}
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value) {}
// The timer wheel: a test fires the repeat timer by hand.
volatile unsigned long jiffies;
void init_timer(struct wheel_timer *t) { *t = {}; }
// Only notes the expiry. Nothing runs by itself; the autorepeat test calls the timer's function
// directly.
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	t->expires = expires;
	return 0;
}
int del_timer_sync(struct wheel_timer *t) { return 0; }
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
void synchronize_rcu(void) {}
// /proc and the character devices: the tests read the records directly,
// and open major 13 through the table the core registered.
struct proc_dir_entry *proc_bus;
static int proc_entries;
// Hands out the address of a private int as an opaque, non-null entry; it is not to be read as a
// proc_dir_entry.
static struct proc_dir_entry *proc_entry() { return reinterpret_cast<struct proc_dir_entry *>(&proc_entries); }
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) { return proc_entry(); }
struct proc_dir_entry *proc_create_data(const char *name, unsigned int mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data)
{
	return proc_entry();
}
void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {}
int seq_open_private(struct file *file, const struct seq_operations *op, int psize) { return -ENOMEM; }
int seq_release_private(struct inode *inode, struct file *file) { return 0; }
struct list_head *seq_list_start(struct list_head *head, s64 pos) { return nullptr; }
struct list_head *seq_list_next(void *v, struct list_head *head, s64 *ppos) { return nullptr; }
loff_t seq_lseek(struct file *file, loff_t offset, int whence) { return -EINVAL; }
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos) { return -EINVAL; }
static const struct file_operations *major_13_fops;
// Keeps the table the core registers, so that a test can call its open as the file system would
// for a node of this major.
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	if (major != INPUT_MAJOR || strcmp(name, "input"))
		return -EINVAL;
	major_13_fops = fops;
	return 0;
}
void unregister_chrdev(unsigned int major, const char *name) { major_13_fops = nullptr; }
}
int input_init(void);

namespace {

std::vector<std::string> seen; // what handlers got, in order

// All numbers are decimal, so an LED event of type 0x11 reads "17" in the expected lists.
std::string ev(const char *who, unsigned int type, unsigned int code, int value)
{
	return std::string(who) + " " + std::to_string(type) + " " + std::to_string(code) + " " +
	       std::to_string(value);
}

// A handler that takes every device, opens it and records its events.
struct recorder {
	// Must stay the first member: the callbacks get a pointer to the handler and cast it back to
	// the recorder.
	struct input_handler handler;
	// The handles now connected, in the order the devices came; rec_disconnect takes them out
	// again.
	std::vector<struct input_handle *> handles;
	// When not 0, rec_connect returns it before making a handle, so nothing is left to undo.
	int connect_error = 0;
	int starts = 0;
};

void rec_event(struct input_handle *h, unsigned int type, unsigned int code, int value)
{
	seen.push_back(ev(h->handler->name, type, code, value));
}

// Returns 0 even if the device would not open: the handle stays registered and only priv tells the
// difference. The test of a failing device open relies on this.
int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *id)
{
	auto *r = reinterpret_cast<recorder *>(handler);
	if (r->connect_error)
		return r->connect_error;
	auto *h = new input_handle{};
	h->dev = dev;
	h->handler = handler;
	h->name = handler->name;
	EXPECT_EQ(input_register_handle(h), 0);
	// The handle keeps whether the open took, so that disconnect closes
	// only what was opened.
	h->priv = reinterpret_cast<void *>(input_open_device(h) == 0);
	r->handles.push_back(h);
	return 0;
}

// Records the disconnect before closing, so its place after the key releases can be checked. The
// handle leaves the core and the list before it is deleted.
void rec_disconnect(struct input_handle *h)
{
	auto *r = reinterpret_cast<recorder *>(h->handler);
	seen.push_back(std::string(h->handler->name) + " disconnect");
	if (h->priv)
		input_close_device(h);
	input_unregister_handle(h);
	std::erase(r->handles, h);
	delete h;
}

void rec_start(struct input_handle *h) { reinterpret_cast<recorder *>(h->handler)->starts++; }

// Matches every device (a row with only driver_info set asks for nothing).
const struct input_device_id any_device[] = {{.driver_info = 1}, {}};

// Clears the handler first, so fops and minor are unset unless the test sets them afterwards.
void make_recorder(recorder &r, const char *name)
{
	r.handler = {};
	r.handler.event = rec_event;
	r.handler.connect = rec_connect;
	r.handler.disconnect = rec_disconnect;
	r.handler.start = rec_start;
	r.handler.name = name;
	r.handler.id_table = any_device;
}

std::vector<std::string> device_events; // what reached the device's hook
int dev_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	device_events.push_back(ev("dev", type, code, value));
	return 0;
}

// A device with keys 30, 31 and 0x1ff, X and Y, the X axis absolute with
// fuzz 4, LED 0, a sound, a switch, misc 4 and autorepeat.
struct input_dev *make_device(const char *name = "test device")
{
	struct input_dev *dev = input_allocate_device();
	dev->name = name;
	dev->id = {BUS_I8042, 1, 1, 0xab41};
	for (unsigned int code : {30u, 31u, 0x1ffu})
		input_set_capability(dev, EV_KEY, code);
	input_set_capability(dev, EV_REL, REL_X);
	input_set_capability(dev, EV_MSC, 4);
	input_set_capability(dev, EV_LED, 0);
	input_set_capability(dev, EV_SND, 1);
	input_set_capability(dev, EV_SW, 0);
	__set_bit(EV_ABS, dev->evbit);
	input_set_abs_params(dev, ABS_X, 0, 1000, 4, 0);
	__set_bit(EV_REP, dev->evbit);
	dev->event = dev_event;
	return dev;
}

struct input_fixture : ::testing::Test {
	recorder rec;
	// Runs once for each suite built on this fixture, filter_test included, while the driver model
	// and the input core may be started only once per process. A failed assertion returns before
	// done is set.
	static void SetUpTestSuite()
	{
		static bool done;
		if (!done) {
			ASSERT_EQ(driver_model_init(), 0);
			ASSERT_EQ(input_init(), 0);
		}
		done = true;
	}
	void SetUp() override
	{
		seen.clear();
		device_events.clear();
		host_log.clear();
		// Every test has its own fixture object, so rec begins with no handles and no starts.
		make_recorder(rec, "rec");
		ASSERT_EQ(input_register_handler(&rec.handler), 0);
	}
	// The handler lives inside the fixture and must leave the core's list before the fixture is
	// destroyed.
	void TearDown() override { input_unregister_handler(&rec.handler); }
};

struct event {
	unsigned int type, code;
	int value;
};

struct filter_case {
	const char *name;
	std::vector<event> fed;
	std::vector<std::string> passed; // to the handlers, "type code value"
	std::vector<std::string> to_device;
};

// Events and expected strings read type, code, value, and state carries over only within a row. In
// repeat_rate_only_when_new registration has already set the delay to 250, so 250 changes nothing
// and 500 passes, while -1 and code 2 are refused. In absolute_filtered_through_fuzz 100 is far
// from the start value 0 and passes, 101 is within half the fuzz and is dropped, and 106, being 6
// away, goes out as (100 + 106) / 2 = 103.
const filter_case filter_cases[] = {
	{"second_report_dropped", {{1, 30, 1}, {0, 0, 0}, {0, 0, 0}}, {"1 30 1", "0 0 0"}, {}},
	{"report_after_event_passes", {{0, 0, 0}, {2, 0, 5}, {0, 0, 0}}, {"0 0 0", "2 0 5", "0 0 0"}, {}},
	{"relative_zero_dropped", {{2, 0, 0}, {2, 0, -3}}, {"2 0 -3"}, {}},
	{"press_of_pressed_key_dropped", {{1, 30, 1}, {1, 30, 1}, {1, 30, 0}}, {"1 30 1", "1 30 0"}, {}},
	{"release_of_released_key_dropped", {{1, 30, 0}}, {}, {}},
	{"repeat_passes_when_key_up", {{1, 31, 2}}, {"1 31 2"}, {}},
	{"repeat_passes_when_key_down", {{1, 31, 1}, {1, 31, 2}}, {"1 31 1", "1 31 2"}, {}},
	{"unsupported_key_dropped", {{1, 32, 1}, {1, 0x200, 1}}, {}, {}},
	{"type_not_declared_dropped", {{0x16, 0, 1}, {0x20, 0, 1}}, {}, {}},
	{"configuration_to_both", {{0, 1, 0}}, {"0 1 0"}, {"dev 0 1 0"}},
	{"other_sync_codes_dropped", {{0, 2, 0}}, {}, {}},
	{"switch_changes_only", {{5, 0, 1}, {5, 0, 1}, {5, 0, 0}}, {"5 0 1", "5 0 0"}, {}},
	{"misc_to_both", {{4, 4, 9}, {4, 5, 9}}, {"4 4 9"}, {"dev 4 4 9"}},
	{"led_changes_to_both", {{0x11, 0, 1}, {0x11, 0, 1}}, {"17 0 1"}, {"dev 17 0 1"}},
	{"sound_to_both_even_unchanged", {{0x12, 1, 1}, {0x12, 1, 1}}, {"18 1 1", "18 1 1"}, {"dev 18 1 1", "dev 18 1 1"}},
	{"repeat_rate_only_when_new", {{0x14, 0, 250}, {0x14, 0, 500}, {0x14, 1, -1}, {0x14, 2, 1}},
	 {"20 0 500"}, {"dev 20 0 500"}},
	{"absolute_filtered_through_fuzz", {{3, 0, 100}, {3, 0, 101}, {3, 0, 106}}, {"3 0 100", "3 0 103"}, {}},
};

struct filter_test : input_fixture, ::testing::WithParamInterface<filter_case> {};

TEST_P(filter_test, passes_what_the_table_says)
{
	const filter_case &c = GetParam();
	struct input_dev *dev = make_device();
	ASSERT_EQ(input_register_device(dev), 0);
	// Forgets anything recorded during registration, so that only the events fed below are
	// compared.
	seen.clear();
	for (const event &e : c.fed)
		input_event(dev, e.type, e.code, e.value);
	std::vector<std::string> want;
	for (const std::string &p : c.passed)
		want.push_back("rec " + p);
	EXPECT_EQ(seen, want) << c.name;
	// What the device's hook gets is checked apart from the handlers, as most types reach only the
	// handlers.
	EXPECT_EQ(device_events, c.to_device) << c.name;
	input_unregister_device(dev);
}

// The names are made of letters, digits and underscores only, since a test name may hold nothing
// else.
INSTANTIATE_TEST_SUITE_P(input, filter_test, ::testing::ValuesIn(filter_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// The distance from the old value 100 picks the result. Below half the fuzz the old value stays:
// 101 gives 100. Below the fuzz the old value weighs three times: 97 gives (300 + 97) / 4 = 99.
// Below twice the fuzz it is the mean: 94 gives 97. From there on the new value is taken: 110
// stays 110.
TEST(input_defuzz, fuzz_4_at_100)
{
	struct {
		int value, want;
	} const rows[] = {
		{101, 100}, {103, 100}, {106, 103}, {110, 110}, {99, 100}, {97, 99}, {94, 97}, {90, 90}, {100, 100},
	};
	for (const auto &r : rows)
		EXPECT_EQ(input_defuzz_abs_event(r.value, 100, 4), r.want) << "value " << r.value;
	// Without fuzz the value is taken as it is; near the int limits the
	// bounds do not overflow.
	EXPECT_EQ(input_defuzz_abs_event(101, 100, 0), 101);
	// The widest distance there is: the plain difference would not fit an int, and the value must
	// still count as far away and be taken.
	EXPECT_EQ(input_defuzz_abs_event(-2147483647 - 1, 2147483647, 1000), -2147483647 - 1);
	// The values are one apart, well within the fuzz, so the old one is kept although old plus
	// fuzz lies past the int range.
	EXPECT_EQ(input_defuzz_abs_event(2147483647, 2147483646, 1000), 2147483646);
}

// Words are 64 bits, printed in hex from the highest one in use; leading zero words are left out,
// but an empty map still prints one "0". Bits 0, 1, 3 and 17 make 2000b. Bit 192 is the lowest bit
// of the fourth word, so with bit 0 the text is "1 0 0 1".
TEST(input_text, bitmaps_print_from_the_highest_word)
{
	struct {
		std::vector<unsigned int> bits;
		unsigned int max;
		const char *want;
	} const rows[] = {
		{{}, KEY_MAX, "0"},
		{{}, EV_MAX, "0"},
		{{0, 1, 3, 17}, EV_MAX, "2000b"},
		{{0, 192}, KEY_MAX, "1 0 0 1"},
		{{64}, KEY_MAX, "1 0"},
		{{0x1ff}, KEY_MAX, "8000000000000000 0 0 0 0 0 0 0"},
		{{0x7f}, FF_MAX, "8000000000000000 0"},
	};
	for (const auto &r : rows) {
		// Sized for the widest map, KEY_MAX, so that one array serves the rows with smaller limits
		// too.
		unsigned long bm[INPUT_BITMAP_WORDS(KEY_MAX)] = {};
		for (unsigned int b : r.bits)
			__set_bit(b, bm);
		char buf[256];
		const int len = input_bitmap_text(buf, sizeof(buf), bm, r.max);
		EXPECT_STREQ(buf, r.want);
		EXPECT_EQ(len, (int)strlen(r.want));
	}
}

TEST(input_text, modalias_leaves_out_each_range_end)
{
	struct input_dev *dev = input_allocate_device();
	dev->id = {0x11, 1, 1, 0xab41};
	// The listed keys start at 0x71 and stop before 0x1ff, so of these five only 71 and 1FE
	// appear. LED 0x0f is the end of its own range and is missing from "l0" in the same way.
	for (unsigned int code : {1u, 0x70u, 0x71u, 0x1feu, 0x1ffu})
		input_set_capability(dev, EV_KEY, code);
	input_set_capability(dev, EV_LED, 0);
	input_set_capability(dev, EV_LED, 0x0f);
	input_set_capability(dev, EV_MSC, 4);
	char buf[4096];
	EXPECT_EQ(input_modalias(buf, sizeof(buf), dev), (int)strlen("input:b0011v0001p0001eAB41-e1,4,11,k71,1FE,ram4,l0,sfw"));
	EXPECT_STREQ(buf, "input:b0011v0001p0001eAB41-e1,4,11,k71,1FE,ram4,l0,sfw");
	// A short buffer is cut but still says what the whole text needs.
	char small[8];
	// The result is the length of the full text, as with snprintf, while the buffer holds seven
	// characters and the terminator.
	EXPECT_EQ(input_modalias(small, sizeof(small), dev), (int)strlen(buf));
	EXPECT_STREQ(small, "input:b");
	input_free_device(dev);
}

TEST_F(input_fixture, proc_devices_block_and_handlers_lines)
{
	struct input_dev *dev = input_allocate_device();
	dev->name = "AT Translated Set 2 keyboard";
	dev->phys = "isa0060/serio0/input0";
	dev->id = {BUS_I8042, 1, 1, 0xab41};
	__set_bit(EV_KEY, dev->evbit);
	__set_bit(EV_MSC, dev->evbit);
	__set_bit(EV_LED, dev->evbit);
	__set_bit(EV_REP, dev->evbit);
	__set_bit(4, dev->mscbit);
	for (unsigned int led = 0; led < 3; led++)
		__set_bit(led, dev->ledbit);
	__set_bit(30, dev->keybit);
	ASSERT_EQ(input_register_device(dev), 0);
	host_seq_file seq;
	EXPECT_EQ(input_devices_seq_show(&seq, &dev->node), 0);
	const std::string sysfs = "/class/input/" + std::string(dev_name(&dev->dev));
	// The bitmaps follow from the bits set above: key 30 gives 40000000, misc 4 gives 10 and LEDs
	// 0 to 2 give 7. EV=120013 is bits 0, 1, 4, 17 and 20, of which bit 0, the sync type, was not
	// set by the test. The unset uniq prints as nothing.
	EXPECT_EQ(seq.out, "I: Bus=0011 Vendor=0001 Product=0001 Version=ab41\n"
			   "N: Name=\"AT Translated Set 2 keyboard\"\n"
			   "P: Phys=isa0060/serio0/input0\n"
			   "S: Sysfs=" + sysfs + "\n"
			   "U: Uniq=\n"
			   "H: Handlers=rec \n"
			   "B: EV=120013\n"
			   "B: KEY=40000000\n"
			   "B: MSC=10\n"
			   "B: LED=7\n"
			   "\n");
	EXPECT_NE(host_log.find("input: AT Translated Set 2 keyboard as " + sysfs + "\n"), std::string::npos)
		<< host_log;

	static const struct file_operations fops = {};
	recorder minor;
	make_recorder(minor, "mousedev");
	// The Minor= part is expected only for the handler that has a file_operations table; rec has
	// none.
	minor.handler.fops = &fops;
	minor.handler.minor = 32;
	ASSERT_EQ(input_register_handler(&minor.handler), 0);
	host_seq_file lines;
	struct input_handler *h;
	list_for_each_entry(h, &input_handler_list, node)
	{
		if (h == &rec.handler || h == &minor.handler) {
			EXPECT_EQ(input_handlers_seq_show(&lines, &h->node), 0);
		}
	}
	// A handler's number is its place in the list, so those ahead of rec are counted here instead
	// of assuming it comes first.
	long number = 0;
	for (struct list_head *p = input_handler_list.next; p != &rec.handler.node; p = p->next)
		number++;
	// The second handler was registered after rec and so follows it directly.
	EXPECT_EQ(lines.out, "N: Number=" + std::to_string(number) + " Name=rec\nN: Number=" +
				     std::to_string(number + 1) + " Name=mousedev Minor=32\n");
	input_unregister_handler(&minor.handler);
	input_unregister_device(dev);
}

TEST_F(input_fixture, hotplug_variables_in_order)
{
	struct input_dev *dev = make_device("kbd");
	dev->phys = "p0";
	ASSERT_EQ(input_register_device(dev), 0);
	auto *env = static_cast<struct uevent_env *>(kzalloc(sizeof(struct uevent_env), GFP_KERNEL));
	ASSERT_EQ(input_dev_uevent(&dev->dev, env), 0);
	// Copies the strings out of env, whose own buffer is cleared and used again further down.
	std::vector<std::string> vars(env->envp, env->envp + env->envp_idx);
	// The order is part of the check. EV=16003f is bits 0 to 5, 17, 18 and 20; in KEY the first
	// word is key 0x1ff and the last, c0000000, is keys 30 and 31.
	const std::vector<std::string> want = {
		"PRODUCT=11/1/1/ab41",
		"NAME=\"kbd\"",
		"PHYS=\"p0\"",
		"EV=16003f",
		"KEY=8000000000000000 0 0 0 0 0 0 c0000000",
		"REL=1",
		"ABS=1",
		"MSC=10",
		"LED=1",
		"SND=2",
		"SW=1",
		"MODALIAS=input:b0011v0001p0001eAB41-e0,1,2,3,4,5,11,12,14,kr0,a0,m4,l0,s1,fw0,",
	};
	EXPECT_EQ(vars, want);
	// No room left: the store's -ENOMEM, not a cut variable.
	memset(env, 0, sizeof(*env));
	// Leaves 30 bytes: PRODUCT takes 20 with its terminator, and NAME needs 11 where 10 remain, so
	// the second variable is the one that fails.
	env->buflen = UEVENT_BUFFER_SIZE - 30;
	EXPECT_EQ(input_dev_uevent(&dev->dev, env), -ENOMEM);
	kfree(env);
	input_unregister_device(dev);
}

TEST_F(input_fixture, handler_minor_slot_taken_is_busy_and_left_out)
{
	static const struct file_operations fops = {};
	recorder a, b;
	make_recorder(a, "a");
	make_recorder(b, "b");
	a.handler.fops = b.handler.fops = &fops;
	a.handler.minor = 64;
	// A slot covers 32 minors, so 69 falls into the same slot as 64: both give 2 when divided by
	// 32.
	b.handler.minor = 64 + 5;
	ASSERT_EQ(input_register_handler(&a.handler), 0);
	EXPECT_EQ(input_register_handler(&b.handler), -EBUSY);
	// A refused handler must not stay linked, because b is a local that is gone when the test
	// ends.
	struct input_handler *h;
	list_for_each_entry(h, &input_handler_list, node)
	{
		EXPECT_NE(h, &b.handler);
	}
	// 256 / 32 = 8 is one past the last slot, so this is a bad argument and not a busy slot.
	b.handler.minor = 256;
	EXPECT_EQ(input_register_handler(&b.handler), -EINVAL);
	input_unregister_handler(&a.handler);
	// Once a has gone its slot can be taken again, by the same handler that was refused before.
	b.handler.minor = 64 + 5;
	ASSERT_EQ(input_register_handler(&b.handler), 0);
	input_unregister_handler(&b.handler);
}

TEST_F(input_fixture, unregister_with_keys_down_releases_then_disconnects)
{
	struct input_dev *dev = make_device();
	ASSERT_EQ(input_register_device(dev), 0);
	input_event(dev, EV_KEY, 31, 1);
	input_event(dev, EV_KEY, 0x1ff, 1);
	input_sync(dev);
	seen.clear();
	input_unregister_device(dev);
	// Keys are released in the order of their codes, then one report with the value 1 closes them,
	// and the handler is disconnected only after that, so it learns that no key is still held.
	EXPECT_EQ(seen, (std::vector<std::string>{"rec 1 31 0", "rec 1 511 0", "rec 0 0 1", "rec disconnect"}));
	EXPECT_TRUE(rec.handles.empty());
}

TEST_F(input_fixture, remapping_a_pressed_keys_only_scancode_releases_it)
{
	struct input_dev *dev = make_device();
	// The scancode is the index into this table. Key 31 stands in slots 1 and 3, key 30 in slot 0
	// only, which is the difference the test turns on.
	static u8 table[4] = {30, 31, 0, 31};
	dev->keycode = table;
	dev->keycodesize = 1;
	dev->keycodemax = 4;
	ASSERT_EQ(input_register_device(dev), 0);
	input_event(dev, EV_KEY, 30, 1);
	input_event(dev, EV_KEY, 31, 1);
	input_sync(dev);
	seen.clear();
	// 31 stays in slot 3: still supported, still down, no release.
	EXPECT_EQ(input_set_keycode(dev, 1, 44), 0);
	EXPECT_TRUE(seen.empty());
	EXPECT_TRUE(test_bit(31, dev->keybit));
	// Slot 0 was the last to give key 30. With no scancode left to send its release, the held key
	// would stay down for good, so the core releases it while remapping.
	EXPECT_EQ(input_set_keycode(dev, 0, 45), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"rec 1 30 0", "rec 0 0 1"}));
	EXPECT_FALSE(test_bit(30, dev->keybit));
	EXPECT_TRUE(test_bit(45, dev->keybit));
	int code = 0;
	EXPECT_EQ(input_get_keycode(dev, 0, &code), 0);
	EXPECT_EQ(code, 45);
	struct {
		int scancode, keycode, want;
	} const refused[] = {{-1, 1, -EINVAL}, {4, 1, -EINVAL}, {0, 0x200, -EINVAL}, {0, -1, -EINVAL}};
	for (const auto &r : refused)
		EXPECT_EQ(input_set_keycode(dev, r.scancode, r.keycode), r.want) << r.scancode << " " << r.keycode;
	EXPECT_EQ(input_get_keycode(dev, -1, &code), -EINVAL);
	EXPECT_EQ(input_get_keycode(dev, 4, &code), -EINVAL);
	// The refused calls left slot 0 as the last accepted one set it.
	EXPECT_EQ(table[0], 45);
	input_unregister_device(dev);
}

TEST_F(input_fixture, a_slot_too_narrow_refuses_the_keycode)
{
	struct input_dev *dev = make_device();
	static u8 narrow[2] = {30, 31};
	dev->keycode = narrow;
	dev->keycodesize = 1;
	dev->keycodemax = 2;
	ASSERT_EQ(input_register_device(dev), 0);
	// 0x100 is a valid keycode, but a one-byte slot would keep it as 0, so the call must fail and
	// leave the slot alone.
	EXPECT_EQ(input_set_keycode(dev, 0, 0x100), -EINVAL);
	EXPECT_EQ(narrow[0], 30);
	input_unregister_device(dev);
}

TEST_F(input_fixture, autorepeat_only_when_the_driver_set_no_rate)
{
	struct input_dev *core = make_device();
	ASSERT_EQ(input_register_device(core), 0);
	EXPECT_EQ(core->rep[REP_DELAY], 250);
	EXPECT_EQ(core->rep[REP_PERIOD], 33);
	input_event(core, EV_KEY, 30, 1);
	input_sync(core);
	EXPECT_EQ(core->repeat_key, 30u);
	seen.clear();
	// Fires the timer by hand while key 30 is down: one event with the repeat value 2 and a report
	// of its own.
	core->timer.function(core->timer.data);
	EXPECT_EQ(seen, (std::vector<std::string>{"rec 1 30 2", "rec 0 0 1"}));
	input_event(core, EV_KEY, 30, 0);
	seen.clear();
	// A timer that still fires after the release must send nothing, as the key is no longer down.
	core->timer.function(core->timer.data);
	EXPECT_TRUE(seen.empty());
	input_unregister_device(core);

	struct input_dev *own = make_device();
	// One rate set by the driver is enough to keep the core's repeat away: the delay stays 0, the
	// timer gets no data and a press sets no repeat_key.
	own->rep[REP_PERIOD] = 100;
	ASSERT_EQ(input_register_device(own), 0);
	EXPECT_EQ(own->timer.data, 0u);
	EXPECT_EQ(own->rep[REP_DELAY], 0);
	input_event(own, EV_KEY, 30, 1);
	EXPECT_EQ(own->repeat_key, 0u);
	input_unregister_device(own);
}

TEST_F(input_fixture, devices_are_numbered_in_order)
{
	struct input_dev *a = make_device(), *b = make_device();
	ASSERT_EQ(input_register_device(a), 0);
	ASSERT_EQ(input_register_device(b), 0);
	int na = 0, nb = 0;
	ASSERT_EQ(sscanf(dev_name(&a->dev), "input%d", &na), 1);
	ASSERT_EQ(sscanf(dev_name(&b->dev), "input%d", &nb), 1);
	// The count goes on from devices of earlier tests, so only the step between the two numbers is
	// fixed.
	EXPECT_EQ(nb, na + 1);
	input_unregister_device(a);
	input_unregister_device(b);
}

TEST_F(input_fixture, grab_sends_events_to_the_grabber_only)
{
	recorder other;
	make_recorder(other, "other");
	ASSERT_EQ(input_register_handler(&other.handler), 0);
	struct input_dev *dev = make_device();
	ASSERT_EQ(input_register_device(dev), 0);
	ASSERT_EQ(rec.handles.size(), 1u);
	ASSERT_EQ(other.handles.size(), 1u);
	struct input_handle *mine = rec.handles[0], *theirs = other.handles[0];
	ASSERT_EQ(input_grab_device(mine), 0);
	EXPECT_EQ(input_grab_device(theirs), -EBUSY);
	// A grab does not nest: even its holder is told that the device is busy.
	EXPECT_EQ(input_grab_device(mine), -EBUSY);
	seen.clear();
	input_event(dev, EV_REL, REL_X, 4);
	EXPECT_EQ(seen, (std::vector<std::string>{"rec 2 0 4"}));
	// Injected events from a handle that does not hold the grab are dropped.
	input_inject_event(theirs, EV_LED, 0, 1);
	EXPECT_TRUE(device_events.empty());
	input_inject_event(mine, EV_LED, 0, 1);
	EXPECT_EQ(device_events, (std::vector<std::string>{"dev 17 0 1"}));
	// Starts are compared as a difference, since the count need not be zero at this point.
	// Releasing the grab starts both handles again, which gives the two expected below.
	const int starts = rec.starts + other.starts;
	input_release_device(theirs); // not the holder: nothing changes
	EXPECT_EQ(dev->grab, mine);
	input_release_device(mine);
	EXPECT_EQ(dev->grab, nullptr);
	EXPECT_EQ(rec.starts + other.starts, starts + 2);
	seen.clear();
	input_event(dev, EV_REL, REL_X, 5);
	EXPECT_EQ(seen, (std::vector<std::string>{"rec 2 0 5", "other 2 0 5"}));
	input_unregister_device(dev);
	input_unregister_handler(&other.handler);
}

TEST_F(input_fixture, open_after_unregistration_began_is_refused)
{
	struct input_dev *dev = make_device();
	ASSERT_EQ(input_register_device(dev), 0);
	// Sets by hand the mark that unregistration leaves, to catch the moment between its beginning
	// and the disconnect.
	dev->going = 1;
	// A handle made only for this call and never registered, so nothing has to be undone but its
	// open count, which must be back at 0.
	struct input_handle h = {.dev = dev, .handler = &rec.handler};
	EXPECT_EQ(input_open_device(&h), -ENODEV);
	EXPECT_EQ(h.open, 0);
	// Cleared so that the unregistration below starts from the normal state.
	dev->going = 0;
	input_unregister_device(dev);
}

int failing_open(struct input_dev *) { return -EIO; }

TEST_F(input_fixture, failed_device_open_undoes_both_counts)
{
	struct input_dev *dev = make_device();
	dev->open = failing_open;
	host_log.clear();
	// Registration succeeds although the device cannot be opened, because rec_connect reports no
	// error. Both counts must be back at 0, and the null priv keeps rec_disconnect from closing
	// what never opened.
	ASSERT_EQ(input_register_device(dev), 0);
	EXPECT_EQ(dev->users, 0u);
	ASSERT_EQ(rec.handles.size(), 1u);
	EXPECT_EQ(rec.handles[0]->open, 0);
	EXPECT_EQ(rec.handles[0]->priv, nullptr);
	input_unregister_device(dev);
}

TEST_F(input_fixture, failed_connect_is_reported_once)
{
	recorder bad;
	make_recorder(bad, "bad");
	bad.connect_error = -EIO;
	struct input_dev *dev = make_device();
	ASSERT_EQ(input_register_device(dev), 0);
	host_log.clear();
	// A handler stays registered even if it fails to attach to a device; the failure is only
	// logged, with -EIO printed as -5.
	ASSERT_EQ(input_register_handler(&bad.handler), 0);
	EXPECT_EQ(host_log, "<3>input: failed to attach handler bad to device " + std::string(dev_name(&dev->dev)) +
				    ", error: -5\n");
	bad.connect_error = -ENODEV; // declining says nothing
	input_unregister_handler(&bad.handler);
	host_log.clear();
	ASSERT_EQ(input_register_handler(&bad.handler), 0);
	EXPECT_EQ(host_log, "");
	input_unregister_handler(&bad.handler);
	input_unregister_device(dev);
}

int handler_open_result;
int handler_opens;
int handler_open(struct inode *inode, struct file *file)
{
	handler_opens++;
	return handler_open_result;
}

TEST_F(input_fixture, major_13_opens_become_the_minors_handler_opens)
{
	ASSERT_NE(major_13_fops, nullptr);
	static const struct file_operations with_open = {.open = handler_open};
	static const struct file_operations without_open = {};
	recorder a, b;
	make_recorder(a, "with_open");
	make_recorder(b, "without_open");
	a.handler.fops = &with_open;
	a.handler.minor = 64;
	b.handler.fops = &without_open;
	b.handler.minor = 96;
	ASSERT_EQ(input_register_handler(&a.handler), 0);
	ASSERT_EQ(input_register_handler(&b.handler), 0);
	// f_op_after is the table the file must be left with: the handler's after a successful open,
	// the core's own after any failure.
	struct {
		unsigned int minor;
		int open_result, want;
		const struct file_operations *f_op_after;
	} const rows[] = {
		{64 + 3, 0, 0, &with_open},
		{64, -EIO, -EIO, major_13_fops}, // the failed open puts the old table back
		{32, 0, -ENODEV, major_13_fops}, // no handler at this slot
		{96, 0, -ENODEV, major_13_fops}, // a handler without an open
		{256, 0, -ENODEV, major_13_fops}, // past the table: a node made by hand
		{(1u << 20) - 1, 0, -ENODEV, major_13_fops},
	};
	for (const auto &r : rows) {
		static struct inode inode;
		static struct file file;
		inode.i_rdev = MKDEV(INPUT_MAJOR, r.minor);
		// Reset for each row, since a successful open leaves the handler's table in the shared
		// file.
		file.f_op = major_13_fops;
		handler_open_result = r.open_result;
		const int opens = handler_opens;
		EXPECT_EQ(major_13_fops->open(&inode, &file), r.want) << "minor " << r.minor;
		EXPECT_EQ(file.f_op, r.f_op_after) << "minor " << r.minor;
		// Only minors 64 to 95 belong to the handler with an open, so the others must be refused
		// without calling it; the row whose open fails still counts one call.
		EXPECT_EQ(handler_opens - opens, r.minor >> 5 == 2 ? 1 : 0) << "minor " << r.minor;
	}
	input_unregister_handler(&b.handler);
	input_unregister_handler(&a.handler);
}

TEST(input_capability, unknown_types_and_codes_change_nothing)
{
	struct input_dev *dev = input_allocate_device();
	host_log.clear();
	// This type has no codes to mark, so the type bit alone is set and nothing is logged.
	input_set_capability(dev, EV_PWR, 7);
	EXPECT_TRUE(test_bit(EV_PWR, dev->evbit));
	input_set_capability(dev, EV_REP, 0);
	input_set_capability(dev, EV_KEY, 0x200);
	EXPECT_EQ(host_log, "<3>input_set_capability: unknown type 20 (code 0)\n"
			    "<3>input_set_capability: unknown type 1 (code 512)\n");
	// A refused call leaves the type bit clear too: code 512 is past KEY_MAX, and the device does
	// not come to claim keys it lacks.
	EXPECT_FALSE(test_bit(EV_REP, dev->evbit));
	EXPECT_FALSE(test_bit(EV_KEY, dev->evbit));
	input_free_device(dev);
}

} // namespace
