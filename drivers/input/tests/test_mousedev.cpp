// The mouse multiplexer on the input core: packets read from "mice" and
// from a device's own minor for relative, absolute and touchpad devices,
// the wheel and five-button modes and the PS/2 command answers, and the
// limit of 31 devices.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/input.h>
#include <quarn/ioport.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "../mousedev.h"
#include "fake_seq_file.h"
#include "host_shims.h"

extern "C" {
// The kernel services that the input core and mousedev call are reduced here to no-ops or fixed
// results. Locks and RCU do nothing, so the tests rely on running in a single thread.
void __mutex_init(struct mutex *, const char *, void *) {}
int mutex_lock_interruptible(struct mutex *) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
struct resource iomem_resource, ioport_resource;
int insert_resource(struct resource *, struct resource *) { return 0; }
int release_resource(struct resource *) { return 0; }
int sprint_symbol(char *buffer, unsigned long address) { return snprintf(buffer, 20, "%lx", address); }
void __init_rwsem(struct rwsem *, const char *, void *) {}
int blocking_notifier_chain_register(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *, struct notifier_block *) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *, unsigned long, void *) { return 0; }
int seq_puts(struct seq_file *m, const char *s) { return seq_printf(m, "%s", s); }
int seq_putc(struct seq_file *m, char c) { return seq_printf(m, "%c", c); }
void add_input_randomness(unsigned int, unsigned int, unsigned int) {}
void lock_kernel(void) {}
void unlock_kernel(void) {}
// Time moves only when a test assigns this. With the one-to-one conversions below, a tick is a
// millisecond, so adding 150 passes 150 ms.
volatile unsigned long jiffies;
void init_timer(struct wheel_timer *t) { *t = {}; }
// Only the expiry is recorded. No timer callback runs, so nothing a driver defers to a timer
// happens during a test.
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	t->expires = expires;
	return 0;
}
int del_timer(struct wheel_timer *) { return 0; }
int del_timer_sync(struct wheel_timer *) { return 0; }
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
void synchronize_rcu(void) {}
struct proc_dir_entry *proc_bus;
static int proc_entries;
struct proc_dir_entry *proc_mkdir(const char *, struct proc_dir_entry *)
{
	// The address of a static int serves as an opaque non-null handle, which passes a null check
	// but must not be dereferenced.
	return reinterpret_cast<struct proc_dir_entry *>(&proc_entries);
}
struct proc_dir_entry *proc_create_data(const char *, unsigned int, struct proc_dir_entry *,
					const struct file_operations *, void *)
{
	return reinterpret_cast<struct proc_dir_entry *>(&proc_entries);
}
void remove_proc_entry(const char *, struct proc_dir_entry *) {}
int seq_open_private(struct file *, const struct seq_operations *, int) { return -ENOMEM; }
int seq_release_private(struct inode *, struct file *) { return 0; }
struct list_head *seq_list_start(struct list_head *, s64) { return nullptr; }
struct list_head *seq_list_next(void *, struct list_head *, s64 *) { return nullptr; }
loff_t seq_lseek(struct file *, loff_t, int) { return -EINVAL; }
ssize_t seq_read(struct file *, char *, size_t, loff_t *) { return -EINVAL; }
int register_chrdev(unsigned int, const char *, const struct file_operations *) { return 0; }
void unregister_chrdev(unsigned int, const char *) {}
void kill_fasync(struct fasync_struct **, int, int) {}
int fasync_helper(int, struct file *, int, struct fasync_struct **) { return 0; }
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	// User pointers are plain buffers of the test process. The result counts bytes left uncopied,
	// so 0 means complete success.
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
int param_set_uint(char *, const struct kernel_param *) { return 0; }
int param_get_uint(char *, const struct kernel_param *) { return 0; }
}
int input_init(void);

namespace {

using bytes = std::vector<int>;

// An open file of a minor, read without blocking.
struct reader {
	struct inode inode = {};
	struct file file = {};
	int rc;
	// Opens through the handler's own file operations, choosing the target by minor: the tests use
	// 63 for "mice" and 32 upwards for single devices. The result stays in rc because a
	// constructor cannot return it.
	explicit reader(unsigned int minor)
	{
		inode.i_rdev = MKDEV(INPUT_MAJOR, minor);
		file.f_flags = O_NONBLOCK;
		rc = mousedev_handler.fops->open(&inode, &file);
	}
	~reader()
	{
		// A failed open leaves nothing to release, and OwnMinorOnlySeesItsDevice opens minors that
		// may have no device.
		if (rc == 0)
			(void)mousedev_handler.fops->release(&inode, &file);
	}
	bytes read(size_t n = 8)
	{
		// Signed bytes make values above 127 negative, so 0xfa is expected as -6. The array also
		// caps n at 16.
		signed char buf[16];
		ssize_t got = mousedev_handler.fops->read(&file, reinterpret_cast<char *>(buf), n, nullptr);
		// An error comes back as a one-element vector, so tests compare it like data. Motion
		// packets have three or four bytes and cannot be mistaken for it.
		if (got < 0)
			return {(int)got};
		bytes out;
		for (ssize_t i = 0; i < got; i++)
			out.push_back(buf[i]);
		return out;
	}
	void write(const bytes &b)
	{
		std::string s;
		for (int c : b)
			s.push_back((char)c);
		EXPECT_EQ(mousedev_handler.fops->write(&file, s.data(), s.size(), nullptr), (ssize_t)s.size());
	}
	// Gives access to driver state that no packet shows directly, such as the absolute position.
	struct mousedev_client *client() { return static_cast<struct mousedev_client *>(file.private_data); }
};

// Capabilities are set before registration, because handlers are matched against them at that
// moment. The test that asks for the device must unregister it, or "mice" would go on mixing it
// into later tests.
struct input_dev *mouse(bool wheel = true)
{
	struct input_dev *dev = input_allocate_device();
	dev->name = "test mouse";
	for (unsigned int b = BTN_LEFT; b <= BTN_LEFT + 4; b++)
		input_set_capability(dev, EV_KEY, b);
	input_set_capability(dev, EV_REL, REL_X);
	input_set_capability(dev, EV_REL, REL_Y);
	if (wheel)
		input_set_capability(dev, EV_REL, REL_WHEEL);
	EXPECT_EQ(input_register_device(dev), 0);
	return dev;
}

// The kind key decides how the driver treats the device: BTN_TOOL_FINGER makes it a touchpad and
// adds pressure and tool width. Both axes start above zero, so a mapping that forgot to subtract
// the minimum would fail.
struct input_dev *absolute(unsigned int kind)
{
	struct input_dev *dev = input_allocate_device();
	dev->name = "test absolute";
	input_set_capability(dev, EV_KEY, kind);
	input_set_capability(dev, EV_KEY, BTN_TOUCH);
	__set_bit(EV_ABS, dev->evbit);
	input_set_abs_params(dev, ABS_X, 100, 1100, 0, 0);
	input_set_abs_params(dev, ABS_Y, 200, 800, 0, 0);
	if (kind == BTN_TOOL_FINGER) {
		input_set_abs_params(dev, ABS_PRESSURE, 0, 255, 0, 0);
		input_set_abs_params(dev, ABS_TOOL_WIDTH, 0, 15, 0, 0);
	}
	EXPECT_EQ(input_register_device(dev), 0);
	return dev;
}

// Passing sync as false holds the report open, so that an X and a Y value arrive together as one
// position.
void send(struct input_dev *dev, unsigned int type, unsigned int code, int value, bool sync = true)
{
	input_event(dev, type, code, value);
	if (sync)
		input_sync(dev);
}

class Mousedev : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The core must be up before mousedev registers its handler with it. Both are global,
		// hence once per suite rather than per test.
		ASSERT_EQ(input_init(), 0);
		ASSERT_EQ(mousedev_init(), 0);
	}
	void SetUp() override
	{
		host_log.clear();
		jiffies = 10000;
	}
};

TEST_F(Mousedev, LargeMotionSplitsInto127s)
{
	struct input_dev *dev = mouse();
	reader mice(63);
	ASSERT_EQ(mice.rc, 0);
	send(dev, EV_REL, REL_X, 300);
	// 300 is delivered as 127 + 127 + 46, after which the reader is empty.
	EXPECT_EQ(mice.read(), (bytes{0x08, 127, 0}));
	EXPECT_EQ(mice.read(), (bytes{0x08, 127, 0}));
	EXPECT_EQ(mice.read(), (bytes{0x08, 46, 0}));
	EXPECT_EQ(mice.read(), (bytes{-EAGAIN}));
	send(dev, EV_REL, REL_Y, 5); // down on the screen is negative for PS/2
	// 0x28 is the constant bit 0x08 plus 0x20, the sign bit for Y.
	EXPECT_EQ(mice.read(), (bytes{0x28, 0, -5}));
	input_unregister_device(dev);
}

TEST_F(Mousedev, ButtonsAloneMakeAPacket)
{
	struct input_dev *dev = mouse();
	reader mice(63);
	send(dev, EV_KEY, BTN_LEFT, 1);
	EXPECT_EQ(mice.read(), (bytes{0x09, 0, 0}));
	send(dev, EV_KEY, BTN_LEFT + 3, 1); // side reads as middle in PS/2 mode
	// 0x0d is 0x08 plus 1 for left, still held, plus 4 for middle.
	EXPECT_EQ(mice.read(), (bytes{0x0d, 0, 0}));
	send(dev, EV_KEY, BTN_LEFT, 0);
	send(dev, EV_KEY, BTN_LEFT + 3, 0);
	// Each release was synced separately, so two packets wait: first middle alone, then no
	// buttons.
	EXPECT_EQ(mice.read(), (bytes{0x0c, 0, 0}));
	EXPECT_EQ(mice.read(), (bytes{0x08, 0, 0}));
	input_unregister_device(dev);
}

TEST_F(Mousedev, MagicSequencesSwitchModes)
{
	struct input_dev *dev = mouse();
	// Two clients share one minor, yet each keeps its own protocol mode, so one event can be read
	// in two formats.
	reader imps(63), imex(63);
	// Sample rates 200, 100 and 80 in a row select the wheel protocol. The read that follows
	// drains the acknowledgement, so the next one starts at the answer to 0xf2.
	imps.write({0xf3, 0xc8, 0xf3, 0x64, 0xf3, 0x50});
	(void)imps.read();
	imps.write({0xf2});
	EXPECT_EQ(imps.read(), (bytes{-6, 3})); // 0xfa, wheel mouse
	imex.write({0xf3, 0xc8, 0xf3, 0xc8, 0xf3, 0x50});
	(void)imex.read();
	imex.write({0xf2});
	EXPECT_EQ(imex.read(), (bytes{-6, 4}));
	send(dev, EV_REL, REL_WHEEL, -9);
	// The wheel sign is inverted. The wheel mode sends 9 whole, while the five-button mode splits
	// it into 7 and 2 because its wheel field is only four bits wide.
	EXPECT_EQ(imps.read(), (bytes{0x08, 0, 0, 9}));
	EXPECT_EQ(imex.read(), (bytes{0x08, 0, 0, 7}));
	EXPECT_EQ(imex.read(), (bytes{0x08, 0, 0, 2}));
	send(dev, EV_KEY, BTN_LEFT + 4, 1); // extra button in byte 3
	EXPECT_EQ(imex.read(), (bytes{0x08, 0, 0, 0x20}));
	send(dev, EV_KEY, BTN_LEFT + 4, 0);
	imex.write({0xff});
	EXPECT_EQ(imex.read(), (bytes{-6, -86, 0})); // reset: 0xfa 0xaa 0x00, back to PS/2
	imex.write({0xe9});
	// -56 is 0xc8 seen as a signed byte.
	EXPECT_EQ(imex.read(), (bytes{-6, 0x60, 3, -56}));
	imex.write({0xf2});
	EXPECT_EQ(imex.read(), (bytes{-6, 0}));
	// A wrong byte restarts the sequence.
	imex.write({0xf3, 0xc8, 0xf3, 0x11, 0xf3, 0x50, 0xf2});
	// Seven bytes written in one call leave just the two-byte answer to the final 0xf2.
	EXPECT_EQ(imex.read(), (bytes{-6, 0}));
	input_unregister_device(dev);
}

TEST_F(Mousedev, OwnMinorOnlySeesItsDevice)
{
	struct input_dev *a = mouse(), *b = mouse();
	int minor_a = -1;
	// The minor given to a device is not known in advance, so each one is opened in turn until
	// motion from a shows up. The event follows the open so that this reader can receive it.
	for (int i = 0; i < MOUSEDEV_MIX; i++) {
		reader r(32 + i);
		if (r.rc == 0 && minor_a < 0) {
			send(a, EV_REL, REL_X, 1);
			if (r.read() == bytes{0x08, 1, 0})
				minor_a = i;
		}
	}
	ASSERT_GE(minor_a, 0);
	reader own(32 + minor_a);
	send(b, EV_REL, REL_X, 1);
	EXPECT_EQ(own.read(), (bytes{-EAGAIN}));
	input_unregister_device(a);
	// An open reader outlives its device: reads report -ENODEV, and the release still runs when
	// own leaves scope.
	EXPECT_EQ(own.read(), (bytes{-ENODEV}));
	input_unregister_device(b);
}

TEST_F(Mousedev, TouchscreenMapsToTheVirtualScreen)
{
	struct input_dev *dev = absolute(BTN_LEFT);
	reader mice(63);
	send(dev, EV_ABS, ABS_X, 1100, false);
	send(dev, EV_ABS, ABS_Y, 200);
	// X at its maximum gives the full width, while Y at its minimum gives the full height, because
	// the vertical axis is flipped.
	EXPECT_EQ(mice.client()->pos_x, (int)mousedev_xres);
	EXPECT_EQ(mice.client()->pos_y, (int)mousedev_yres);
	send(dev, EV_ABS, ABS_X, 600, false);
	send(dev, EV_ABS, ABS_Y, 800);
	// (600 - 100) / 1000 is half the width, 512 on a screen 1024 wide.
	EXPECT_EQ(mice.client()->pos_x, 512);
	EXPECT_EQ(mice.client()->pos_y, 0);
	input_unregister_device(dev);
}

TEST_F(Mousedev, ShortTouchpadContactIsATap)
{
	struct input_dev *dev = absolute(BTN_TOOL_FINGER);
	reader mice(63);
	send(dev, EV_KEY, BTN_TOUCH, 1);
	jiffies = jiffies + 150;
	send(dev, EV_KEY, BTN_TOUCH, 0);
	// The touch yields no packet of its own kind; the short contact is turned into a left press
	// followed by a release.
	EXPECT_EQ(mice.read(), (bytes{0x09, 0, 0}));
	EXPECT_EQ(mice.read(), (bytes{0x08, 0, 0}));
	EXPECT_EQ(mice.read(), (bytes{-EAGAIN}));
	// A long contact is no tap; motion while touching is relative.
	send(dev, EV_KEY, BTN_TOUCH, 1, false);
	// The first two positions only fill the history. Then 320 is compared with 300, and 330 with
	// 310.
	for (int x : {300, 310, 320, 330})
		send(dev, EV_ABS, ABS_X, x);
	jiffies = jiffies + 300;
	send(dev, EV_KEY, BTN_TOUCH, 0);
	bytes motion;
	// The one-element -EAGAIN result ends the loop.
	for (bytes p = mice.read(); p.size() == 3; p = mice.read()) {
		// The low three bits are the buttons, so this proves that no click was made.
		EXPECT_EQ(p[0] & 7, 0);
		motion.push_back(p[1]);
	}
	// Two reports each 20 counts past the one two back, on a pad 1000
	// wide: 5 each, gathered in one record until read.
	EXPECT_EQ(motion, (bytes{10}));
	input_unregister_device(dev);
}

TEST_F(Mousedev, ThirtySecondDeviceIsRefused)
{
	std::vector<struct input_dev *> devs;
	for (int i = 0; i < 31; i++)
		devs.push_back(mouse(false));
	EXPECT_EQ(host_log.find("no more free"), std::string::npos);
	// Registration with the core still succeeds, as mouse() checks; only mousedev declines the
	// device and logs it. That is why all 32 are unregistered below.
	devs.push_back(mouse(false));
	EXPECT_NE(host_log.find("<3>mousedev: no more free mousedev devices\n"), std::string::npos);
	for (auto *d : devs)
		input_unregister_device(d);
}

} // namespace
