// The AT keyboard driver against a modelled keyboard on a fake port: the
// connect dialogue per port kind and set, decoding of byte sequences into
// key events, the keyboard's own repeats, the sysfs controls and the
// machine fixups.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <tuple>
#include <vector>
#include "../atkbd.h"
#include <quarn/bitops.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/input.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/moduleparam.h>
#include <quarn/notifier.h>
#include <quarn/serio.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>
#include "host_shims.h"

namespace {

// A keyboard: what it answers to each byte sent, by command.
struct keyboard {
	std::vector<u8> id = {0xab, 0x41};
	int set = 2;
	// When false, a request for set 3 is answered with 0xfe and the set in use stays as it was.
	bool knows_set3 = true;
	// Holds parameters as well as commands, so a test can compare the whole dialogue in order.
	std::vector<int> sent;
	int pending = -1; // command waiting for its parameter

	// Commands with a parameter take two calls: the first acknowledges and stores the command in
	// pending, the second reads the byte as its parameter. For 0xf0 then 0x03, set becomes 3; for
	// 0xf0 then 0x00, the reply is 0xfa followed by the current set.
	std::vector<u8> answer(u8 b)
	{
		sent.push_back(b);
		if (pending >= 0) {
			int cmd = pending;
			pending = -1;
			if (cmd == 0xf0) {
				if (b == 0)
					return {0xfa, (u8)set};
				if (b == 3 && !knows_set3)
					return {0xfe};
				set = b;
			}
			return {0xfa};
		}
		switch (b) {
		case 0xf2: {
			std::vector<u8> r = {0xfa};
			r.insert(r.end(), id.begin(), id.end());
			return r;
		}
		case 0xed:
		case 0xf3:
		case 0xf0:
			pending = b;
			return {0xfa};
		case 0xff:
			return {0xfa, 0xaa};
		case 0xe8:
		case 0xea:
			return {0xfe};
		}
		return {0xfa};
	}
};

// The write callback gets only the port, so it finds the model through this pointer; SetUp must
// aim it at the fixture's model before connect sends anything.
keyboard *kbd;
struct serio port;
std::vector<std::tuple<unsigned int, unsigned int, int>> events;
int reconnects;
struct input_dev *registered_dev;
int register_error;

// Delivers one byte as the port's interrupt would, with the port lock held, which is the lock that
// guards the driver's enabled flag. It needs a bound driver, so serio_open must have run first.
void feed(u8 b)
{
	irqsave_guard g(port.lock);
	port.drv->interrupt(&port, b, 0);
}

// The model's replies reach the driver before the write returns, so a command finds its answer
// already there and the tests need no second thread or timer.
int port_write(struct serio *, unsigned char b)
{
	for (u8 a : kbd->answer(b))
		feed(a);
	return 0;
}

} // namespace

// Time stands still unless a test moves it, which makes the repeat timing exact.
volatile unsigned long jiffies;

extern "C" {
// One jiffy is one millisecond here, so delays in milliseconds can be compared with jiffies
// directly.
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
void __mutex_init(struct mutex *, const char *, void *) {}
int mutex_lock_interruptible(struct mutex *) { return 0; }
void init_waitqueue_head(struct wait_queue_head *) {}
// Claims the work was queued but never runs it, so nothing the driver defers happens in these
// tests.
int schedule_delayed_work(struct delayed_work *, unsigned long) { return 1; }
int cancel_delayed_work_sync(struct delayed_work *) { return 0; }
void delayed_work_timer_fn(unsigned long) {}
int printk_ratelimit(void) { return 1; }
int register_reboot_notifier(struct notifier_block *) { return 0; }
int __serio_register_driver(struct serio_driver *, struct module *, const char *) { return 0; }
int unregister_reboot_notifier(struct notifier_block *) { return 0; }
void serio_unregister_driver(struct serio_driver *) {}
int param_set_bool(char *, const struct kernel_param *) { return 0; }
int param_get_bool(char *, const struct kernel_param *) { return 0; }
int param_set_int(char *, const struct kernel_param *) { return 0; }
int param_get_int(char *, const struct kernel_param *) { return 0; }
int sprint_symbol(char *buffer, unsigned long address) { return snprintf(buffer, 20, "%lx", address); }

int serio_open(struct serio *serio, struct serio_driver *drv)
{
	// From here on feed can reach the driver, which the probe needs: the replies to its commands
	// arrive while connect is still running.
	serio->drv = drv;
	return 0;
}
void serio_close(struct serio *serio) { serio->drv = nullptr; }
// Only counts the request. The keyboard is not connected again, so a test can look at the state in
// which the driver waits.
void serio_reconnect(struct serio *) { reconnects++; }

struct input_dev *input_allocate_device(void)
{
	return static_cast<struct input_dev *>(kzalloc(sizeof(struct input_dev), GFP_KERNEL));
}
void input_free_device(struct input_dev *dev) { kfree(dev); }
int input_register_device(struct input_dev *dev)
{
	// A failure leaves registered_dev alone, so a test can check that the earlier device is still
	// the registered one.
	if (register_error)
		return register_error;
	registered_dev = dev;
	return 0;
}
void input_unregister_device(struct input_dev *dev)
{
	// If a replacement was registered before the old device goes, the pointer must keep naming the
	// replacement.
	if (registered_dev == dev)
		registered_dev = nullptr;
	kfree(dev);
}
// The core's key state: a press sets the bit, a release clears it.
void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
	// Value 2 is a repeat of a key that is already down, so its bit stays as it is.
	if (type == EV_KEY && value != 2) {
		if (value)
			__set_bit(code, dev->key);
		else
			__clear_bit(code, dev->key);
	}
	events.emplace_back(type, code, value);
}

std::map<int, std::string> dmi_ident;
// An entry matches when each slot it uses is present in dmi_ident and contains the wanted text as
// a substring. The walk ends at the entry without an ident, or early when a callback returns
// nonzero.
int dmi_check_system(const struct dmi_system_id *list)
{
	int count = 0;
	for (; list->ident; list++) {
		bool match = true;
		for (const auto &m : list->matches)
			if (m.slot && (!dmi_ident.count(m.slot) || dmi_ident[m.slot].find(m.substr) == std::string::npos))
				match = false;
		if (match) {
			count++;
			if (list->callback && list->callback(list))
				break;
		}
	}
	return count;
}
}

// Declared outside the unnamed namespace so that it names the driver's own object rather than one
// local to these tests.
extern const struct attribute_group atkbd_attribute_group;

namespace {

using ev = std::tuple<unsigned int, unsigned int, int>;
constexpr unsigned int K = EV_KEY, S = EV_SYN, M = EV_MSC;

class Atkbd : public ::testing::Test {
protected:
	keyboard model;
	// Tests also call this directly to start a new case. It does not reset the model, so its id,
	// set and sent bytes carry over unless the test changes them.
	void SetUp() override
	{
		kbd = &model;
		// This wipes the driver pointer and driver data too, so a connected port has to go through
		// TearDown first.
		port = {};
		irq_spin_lock_init(&port.lock);
		strlcpy(port.phys, "isa0060/serio0", sizeof(port.phys));
		port.write = port_write;
		port.id.type = SERIO_8042_XL;
		events.clear();
		host_log.clear();
		reconnects = 0;
		register_error = 0;
		jiffies = 1000;
		atkbd_set = 2;
		atkbd_extra = 0;
		dmi_ident.clear();
		// Runs after the identity is cleared, so a fixup chosen by an earlier case does not leak
		// into this one.
		atkbd_choose_fixup();
	}
	void TearDown() override
	{
		// After a refused connect, or a TearDown the test made itself, the port has no driver and
		// there is nothing to disconnect.
		if (port.drv)
			atkbd_drv.disconnect(&port);
	}
	struct atkbd *record() { return static_cast<struct atkbd *>(serio_get_drvdata(&port)); }
	// Key and report events of a byte sequence, scan codes dropped.
	std::vector<ev> keys(const std::vector<u8> &bytes)
	{
		// Only the events are cleared; keys held down and a half-read prefix in the driver carry
		// over from one call to the next.
		events.clear();
		for (u8 b : bytes)
			feed(b);
		std::vector<ev> out;
		for (auto &e : events)
			if (std::get<0>(e) != EV_MSC)
				out.push_back(e);
		return out;
	}
	// Writes a sysfs attribute by name and returns what the driver's store returns: the length
	// taken, 1 for "2", or a negative error. The -999 marks a name that is not in the group, apart
	// from the errors the tests expect.
	ssize_t store(const char *name, const char *text)
	{
		for (struct attribute **a = atkbd_attribute_group.attrs; *a; a++)
			if (!strcmp((*a)->name, name)) {
				auto *da = container_of(*a, struct device_attribute, attr);
				return da->store(&port.dev, da, text, strlen(text));
			}
		return -999;
	}
};

TEST_F(Atkbd, ConnectTranslatedKeyboard)
{
	ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
	struct input_dev *dev = registered_dev;
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(dev->name, "AT Translated Set 2 keyboard");
	EXPECT_STREQ(dev->phys, "isa0060/serio0/input0");
	EXPECT_EQ(dev->id.bustype, 0x11);
	EXPECT_EQ(dev->id.vendor, 1);
	EXPECT_EQ(dev->id.product, 1);
	// The two id bytes joined, first one high: 0xab and 0x41 give 0xab41.
	EXPECT_EQ(dev->id.version, 0xab41);
	EXPECT_EQ(dev->evbit[0], 0x120012ul); // the core adds the report type
	EXPECT_EQ(dev->mscbit[0], 0x10ul);
	EXPECT_EQ(dev->ledbit[0], 0x7ul);
	EXPECT_EQ(dev->rep[REP_DELAY], 250);
	EXPECT_EQ(dev->rep[REP_PERIOD], 33);
	// No 0xf0 appears: on a translated port the driver takes set 2 without asking the keyboard.
	EXPECT_EQ(model.sent, (std::vector<int>{0xf2, 0xed, 0x00, 0xf3, 0x00, 0xf4}));
}

TEST_F(Atkbd, ConnectRawAndSet3)
{
	struct set_case {
		const char *name;
		int want_set;
		bool knows_set3;
		const char *dev_name;
		int product;
	} cases[] = {
		{"raw_set2", 2, true, "AT Raw Set 2 keyboard", 2},
		{"raw_set3", 3, true, "AT Raw Set 3 keyboard", 3},
		{"set3_refused", 3, false, "AT Raw Set 2 keyboard", 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		port.id.type = SERIO_8042;
		atkbd_set = c.want_set;
		model.knows_set3 = c.knows_set3;
		ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
		EXPECT_STREQ(registered_dev->name, c.dev_name);
		EXPECT_EQ(registered_dev->id.product, c.product);
		// The a key in the set in use, make and break.
		std::vector<u8> a = c.product == 3 ? std::vector<u8>{0x1c, 0xf0, 0x1c} : std::vector<u8>{0x1c, 0xf0, 0x1c};
		// The 0xf0 prefix yields no event itself; it turns the next 0x1c into a release. The code
		// for this key is the same in both sets, so one sequence serves all cases.
		EXPECT_EQ(keys(a), (std::vector<ev>{{K, 30, 1}, {S, 0, 0}, {K, 30, 0}, {S, 0, 0}}));
		TearDown();
	}
}

TEST_F(Atkbd, ProbeRefusesNonKeyboards)
{
	model.id = {0xaa}; // a lone self-test byte, no id
	EXPECT_EQ(atkbd_drv.connect(&port, &atkbd_drv), -ENODEV);
	// serio_open had set this pointer, so null shows that the failed probe closed the port again.
	EXPECT_EQ(port.drv, nullptr);
	SetUp();
	model.id = {0x00}; // a mouse
	EXPECT_EQ(atkbd_drv.connect(&port, &atkbd_drv), -ENODEV);
	SetUp();
	model.id = {0xac, 0xa1}; // needs an untranslated port
	EXPECT_EQ(atkbd_drv.connect(&port, &atkbd_drv), -ENODEV);
	EXPECT_NE(host_log.find("<3>atkbd: controllers. Use i8042.direct=1 to disable translation.\n"), std::string::npos);
}

struct decode_case {
	const char *name;
	std::vector<u8> bytes;
	std::vector<ev> events;
	int reconnects = 0;
};

// A release is the make code plus 0x80: 0x1e becomes 0x9e. That makes 0xaa ambiguous, since it is
// also the self-test byte; it counts as the release of 0x2a only while that key is down, and
// otherwise asks for a reconnect.
const decode_case translated_cases[] = {
	{"make_and_break", {0x1e, 0x9e}, {{K, 30, 1}, {S, 0, 0}, {K, 30, 0}, {S, 0, 0}}},
	{"shift_then_aa_is_its_release", {0x2a, 0xaa}, {{K, 42, 1}, {S, 0, 0}, {K, 42, 0}, {S, 0, 0}}},
	{"aa_after_break_is_self_test", {0x2a, 0xaa, 0xaa}, {{K, 42, 1}, {S, 0, 0}, {K, 42, 0}, {S, 0, 0}}, 1},
	{"aa_first_is_self_test", {0xaa}, {}, 1},
	{"pause", {0xe1, 0x1d, 0x45}, {{K, 119, 1}, {S, 0, 0}}},
	{"extended_right_ctrl", {0xe0, 0x1d, 0xe0, 0x9d}, {{K, 97, 1}, {S, 0, 0}, {K, 97, 0}, {S, 0, 0}}},
	{"error_byte_counted", {0xff}, {}},
	{"hangeul_released_at_once", {0xf2}, {{K, 122, 1}, {S, 0, 0}, {K, 122, 0}, {S, 0, 0}}},
};

TEST_F(Atkbd, DecodesTranslatedSequences)
{
	for (const auto &c : translated_cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
		EXPECT_EQ(keys(c.bytes), c.events);
		EXPECT_EQ(reconnects, c.reconnects);
		TearDown();
	}
}

TEST_F(Atkbd, PauseReportsItsScanCode)
{
	ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
	events.clear();
	for (u8 b : {0xe1, 0x1d, 0x45})
		feed(b);
	// The last byte of the 0xe1 sequence gets 0x80 added, so 0x45 is reported as index 0xc5. The
	// raw bytes under code 3 show up although the device does not announce them, because the
	// input_event here records everything without filtering.
	EXPECT_EQ(events, (std::vector<ev>{{M, 3, 0xe1}, {M, 3, 0x1d}, {M, 3, 0x45}, {M, 4, 0xc5}, {K, 119, 1}, {S, 0, 0}}));
}

TEST_F(Atkbd, UnknownKeyNamesItsSetkeycodes)
{
	ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
	host_log.clear();
	// The log gives the table index, 0x60 + 0x80 = 0xe0, while the setkeycodes hint gives the
	// bytes as sent, e060.
	EXPECT_EQ(keys({0xe0, 0x60}), (std::vector<ev>{{S, 0, 0}}));
	EXPECT_EQ(host_log, "<4>atkbd: Unknown key pressed (translated set 2, code 0xe0 on isa0060/serio0).\n"
			    "<4>atkbd: Use 'setkeycodes e060 <keycode>' to make it known.\n");
	host_log.clear();
	(void)keys({0xfa});
	EXPECT_EQ(host_log, "<4>atkbd: Spurious ACK on isa0060/serio0. "
			    "Some program might be trying access hardware directly.\n");
}

TEST_F(Atkbd, KeyboardRepeatsCountAsPressWithinHalfTheDelay)
{
	ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
	EXPECT_EQ(keys({0x1e}), (std::vector<ev>{{K, 30, 1}, {S, 0, 0}}));
	jiffies = jiffies + 100;
	EXPECT_EQ(keys({0x1e}), (std::vector<ev>{{K, 30, 1}, {S, 0, 0}}));
	jiffies = jiffies + 50;
	// The limit is 250 / 2 = 125 after the first press at 1000. The make at 1100 still counted as
	// a press; this one at 1150 is a repeat, although only 50 after the previous make, so the
	// limit is not restarted by each make.
	EXPECT_EQ(keys({0x1e}), (std::vector<ev>{{K, 30, 2}, {S, 0, 0}}));
	EXPECT_EQ(keys({0x9e}), (std::vector<ev>{{K, 30, 0}, {S, 0, 0}}));
}

TEST_F(Atkbd, DecodingOffUntilConnected)
{
	ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
	record()->enabled = false;
	EXPECT_EQ(keys({0x1e}), (std::vector<ev>{}));
}

TEST_F(Atkbd, SysfsWritesAreCheckedNumbers)
{
	ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
	// The trailing newline that a plain echo adds is enough to have the number refused.
	EXPECT_EQ(store("set", "2\n"), -EINVAL);
	EXPECT_EQ(store("set", "4"), -EINVAL);
	EXPECT_EQ(store("softraw", "x"), -EINVAL);
	EXPECT_EQ(store("set", "2"), 1); // no change
	struct input_dev *before = registered_dev;
	EXPECT_EQ(store("softraw", "0"), 1);
	EXPECT_NE(registered_dev, before); // a new device with the raw bytes
	// Bit 3 for the raw bytes joins bit 4, which was there before: 0x08 + 0x10 = 0x18.
	EXPECT_EQ(registered_dev->mscbit[0], 0x18ul);
	// Decoding is put back as the write found it: on here, and still off
	// for a keyboard that reported a self-test and waits for its reconnect.
	EXPECT_EQ(keys({0x1e}), (std::vector<ev>{{K, 30, 1}, {S, 0, 0}}));
	(void)keys({0x9e, 0xaa});
	EXPECT_EQ(reconnects, 1);
	EXPECT_EQ(store("set", "5"), -EINVAL);
	EXPECT_EQ(store("softraw", "1"), 1);
	EXPECT_EQ(keys({0x1e}), (std::vector<ev>{}));
	// When the replacement device cannot be registered, the write must leave the old device in
	// place and the setting at its old value.
	register_error = -ENOMEM;
	before = registered_dev;
	EXPECT_EQ(store("scroll", "1"), -ENOMEM);
	EXPECT_EQ(registered_dev, before);
	EXPECT_FALSE(record()->scroll);
	TearDown();

	SetUp();
	port.write = nullptr; // a keyboard that can only be read
	ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
	EXPECT_EQ(registered_dev->id.version, 0xab00);
	// Changing either setting means sending commands, which this port cannot do.
	EXPECT_EQ(store("set", "3"), -EIO);
	EXPECT_EQ(store("extra", "1"), -EIO);
}

TEST_F(Atkbd, MachineFixupsForceReleases)
{
	struct fixup_case {
		const char *name;
		std::map<int, std::string> ident;
		// Table indices, not bytes: on this translated port 0x82 stands for 0x02 after 0xe0.
		std::vector<unsigned int> released;
	} cases[] = {
		{"none", {}, {}},
		{"samsung_nc10",
		 {{DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD."}, {DMI_PRODUCT_NAME, "NC10"}},
		 {0x82, 0x83, 0x84, 0x86, 0x88, 0x89, 0xb3, 0xf7, 0xf9}},
		{"dell_laptop",
		 {{DMI_SYS_VENDOR, "Dell Inc."}, {DMI_CHASSIS_TYPE, "8"}},
		 {0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8f, 0x93}},
		{"hp_2133", {{DMI_SYS_VENDOR, "Hewlett-Packard"}, {DMI_PRODUCT_NAME, "HP 2133"}}, {0x94}},
		{"dell_desktop", {{DMI_SYS_VENDOR, "Dell Inc."}, {DMI_CHASSIS_TYPE, "3"}}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		dmi_ident = c.ident;
		// Must come before connect, which copies the chosen fixup's keys into the new record's
		// bitmap.
		atkbd_choose_fixup();
		ASSERT_EQ(atkbd_drv.connect(&port, &atkbd_drv), 0);
		std::vector<unsigned int> got;
		// These two indices, bytes 0xf1 and 0xf2 on the wire, are left out because they are not
		// part of a machine's fixup; 0xf2 is released at once on a machine without any.
		for (unsigned int i = 0; i < ATKBD_KEYMAP_SIZE; i++)
			if (test_bit(i, record()->force_release) && i != 0x171 && i != 0x172)
				got.push_back(i);
		EXPECT_EQ(got, c.released);
		TearDown();
	}
}

} // namespace
