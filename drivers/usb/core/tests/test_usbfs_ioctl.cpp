// The device file's requests on a scripted device: the argument checks
// that refuse a request (each with its exact error), a control transfer
// and the snoop lines it logs.
#include "usbfs_fixture.h"
#include <quarn/fs.h>

// What the requests reach beyond the transfers: recorded, not run.
static std::vector<std::string> core_calls;
// Each of the four recording stubs appends one string in call order and returns 0, so a test can
// compare a whole sequence with one vector and the requests see every such call succeed.
extern "C" int usb_set_interface(struct usb_device *, int ifnum, int alt)
{
	core_calls.push_back("set_interface " + std::to_string(ifnum) + " " + std::to_string(alt));
	return 0;
}
extern "C" int usb_set_configuration(struct usb_device *, int value)
{
	core_calls.push_back("set_configuration " + std::to_string(value));
	return 0;
}
extern "C" int usb_reset_configuration(struct usb_device *)
{
	core_calls.push_back("reset_configuration");
	return 0;
}
extern "C" int usb_reset_device(struct usb_device *)
{
	core_calls.push_back("reset");
	return 0;
}
// Returns 0 and records nothing, so a call to it leaves no trace in core_calls.
extern "C" int device_attach(struct device *) { return 0; }
extern "C" struct timespec current_fs_time(struct super_block *) { return {}; }

namespace {

// Builds an open device file by hand, without calling open: the file's private_data points to ps,
// and ps is linked on the device's list of open files. Tests send requests through ioctl(), which
// takes the same path as a user's call and returns 0, a byte count or a negative errno.
struct usbfs_ioctl_fixture : usbfs_fixture {
	struct file file = {};
	void SetUp() override
	{
		usbfs_fixture::SetUp();
		INIT_LIST_HEAD(&dev->open_files);
		// The link marks the device as still present to this file. Without it every request would
		// end in -ENODEV before its own checks.
		list_add_tail(&ps.list, &dev->open_files);
		file.private_data = &ps;
		file.f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
		// Makes 1 the current configuration, so a request to set 1 and a request to set 2 take
		// different paths.
		config.desc.bConfigurationValue = 1;
		// core_calls and usbfs_snoop are globals that outlive a test, so each test starts by
		// resetting them.
		core_calls.clear();
		usbfs_snoop = 0;
	}
	int ioctl(unsigned int cmd, const void *arg) { return usbdev_ioctl(nullptr, &file, cmd, (unsigned long)arg); }
};

// All cases run against the same ps, so no refused request may change it; the checks after the
// loop confirm that.
TEST_F(usbfs_ioctl_fixture, refused_requests)
{
	// Static because the static records below keep its address.
	static unsigned char data[64];
	static const struct usbdevfs_control big = {0x80, 6, 0x0100, 0, 4097, 100, (u64)data};
	static const struct usbdevfs_bulk too_long = {0x81, 16385, 100, (u64)data};
	static const struct usbdevfs_bulk no_endpoint = {0x85, 4, 100, (u64)data};
	// 0x91 is the existing endpoint 0x81 with bit 0x10 added. That bit lies outside the mask 0x8f,
	// so the error is -EINVAL and not the -ENOENT of a well-formed but absent endpoint such as
	// 0x85.
	static const struct usbdevfs_bulk bad_bits = {0x91, 4, 100, (u64)data};
	// 31 and 65 are the nearest values outside the range 32 to 64.
	static const struct usbdevfs_discsignal signal_31 = {31, 0}, signal_65 = {65, 0};
	static const unsigned int if_64 = 64, if_1 = 1, if_0 = 0, ep_85 = 0x85;
	static struct usbdevfs_getdriver no_driver = {0, {}};
	// These three separate the steps of USBDEVFS_IOCTL: a missing interface gives -EINVAL, an
	// existing one without a driver gives -ENODATA for an unbind, and any other code with no
	// driver to pass it to gives -ENOTTY.
	static const struct usbdevfs_ioctl absent = {3, (int)USBDEVFS_DRIVER_UNBIND, 0};
	static const struct usbdevfs_ioctl unbound = {0, (int)USBDEVFS_DRIVER_UNBIND, 0};
	static const struct usbdevfs_ioctl other_code = {0, 0x5599, 0};
	static const struct {
		const char *name;
		unsigned int cmd;
		const void *arg;
		int error;
	} cases[] = {
		{"control_data_over_4096", USBDEVFS_CONTROL, &big, -EINVAL},
		{"control_record_out_of_reach", USBDEVFS_CONTROL, bad_page, -EFAULT},
		{"bulk_over_16384", USBDEVFS_BULK, &too_long, -EINVAL},
		{"bulk_endpoint_not_there", USBDEVFS_BULK, &no_endpoint, -ENOENT},
		{"bulk_endpoint_bits_outside_8f", USBDEVFS_BULK, &bad_bits, -EINVAL},
		{"disconnect_signal_31", USBDEVFS_DISCSIGNAL, &signal_31, -EINVAL},
		{"disconnect_signal_65", USBDEVFS_DISCSIGNAL, &signal_65, -EINVAL},
		{"claim_interface_64", USBDEVFS_CLAIMINTERFACE, &if_64, -EINVAL},
		{"claim_interface_not_there", USBDEVFS_CLAIMINTERFACE, &if_1, -ENOENT},
		{"release_interface_64", USBDEVFS_RELEASEINTERFACE, &if_64, -EINVAL},
		{"reset_endpoint_not_there", USBDEVFS_RESETEP, &ep_85, -ENOENT},
		{"clear_halt_not_there", USBDEVFS_CLEAR_HALT, &ep_85, -ENOENT},
		{"getdriver_unbound", USBDEVFS_GETDRIVER, &no_driver, -ENODATA},
		{"ioctl_interface_not_there", USBDEVFS_IOCTL, &absent, -EINVAL},
		{"ioctl_unbind_unbound", USBDEVFS_IOCTL, &unbound, -ENODATA},
		{"ioctl_no_driver_to_ask", USBDEVFS_IOCTL, &other_code, -ENOTTY},
		{"discard_not_pending", USBDEVFS_DISCARDURB, data, -EINVAL},
		{"reap_nothing_completed", USBDEVFS_REAPURBDELAY, data, -EAGAIN},
		{"unknown_command", 0x55ff, data, -ENOTTY},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ioctl(c.cmd, c.arg), c.error) << c.name;
	// claimed is a bit mask: 1 means interface 0, claimed by the fixture, is still held after the
	// refused claims and releases.
	EXPECT_EQ(ps.claimed, 1u);
	EXPECT_EQ(ps.disc_signal, 0u);
	EXPECT_TRUE(core_calls.empty());
	EXPECT_TRUE(seen.empty());
	// Releasing what is not claimed, then what is.
	EXPECT_EQ(ioctl(USBDEVFS_RELEASEINTERFACE, &if_0), 0);
	// The first release cleared bit 0, so the second finds nothing to release.
	EXPECT_EQ(ioctl(USBDEVFS_RELEASEINTERFACE, &if_0), -EINVAL);
}

TEST_F(usbfs_ioctl_fixture, read_only_file_and_gone_device)
{
	struct usbdevfs_connectinfo ci = {};
	file.f_mode = FILE_MODE_READ;
	EXPECT_EQ(ioctl(USBDEVFS_CONNECTINFO, &ci), -EPERM);
	// An unknown command also gets -EPERM here, so the file mode is checked before the command is
	// looked at.
	EXPECT_EQ(ioctl(0x55ff, &ci), -EPERM);
	file.f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
	EXPECT_EQ(ioctl(USBDEVFS_CONNECTINFO, &ci), 0);
	EXPECT_EQ(ci.address, 2u);
	EXPECT_EQ(ci.low_speed, 0);
	// Unlinked by the removal: every request refused, known or not.
	list_del_init(&ps.list);
	EXPECT_EQ(ioctl(USBDEVFS_CONNECTINFO, &ci), -ENODEV);
	// On a linked file this command gives -ENOTTY, as in refused_requests; here the missing device
	// decides first.
	EXPECT_EQ(ioctl(0x55ff, &ci), -ENODEV);
}

// Setting the current value 1 becomes a reset of the configuration, while 2 is passed on as a
// change. The stub changes nothing in the device, so 1 stays current throughout the test.
TEST_F(usbfs_ioctl_fixture, configuration_and_setting)
{
	const unsigned int same = 1, other = 2;
	const struct usbdevfs_setinterface setting = {0, 1};
	EXPECT_EQ(ioctl(USBDEVFS_SETCONFIGURATION, &same), 0);
	EXPECT_EQ(ioctl(USBDEVFS_SETCONFIGURATION, &other), 0);
	EXPECT_EQ(ioctl(USBDEVFS_SETINTERFACE, &setting), 0);
	EXPECT_EQ(core_calls, (std::vector<std::string>{"reset_configuration", "set_configuration 2", "set_interface 0 1"}));
	// A bound interface blocks it, with the warning.
	static struct device_driver storage = {};
	storage.name = "usb-storage";
	// A non-null driver is what makes the interface count as bound.
	intf.dev.driver = &storage;
	host_log.clear();
	EXPECT_EQ(ioctl(USBDEVFS_SETCONFIGURATION, &other), -EBUSY);
	// The message is matched in two pieces, because the name between the quotes is not fixed by
	// the test.
	EXPECT_NE(host_log.find("usbfs: interface 0 claimed by usb-storage while '"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("' sets config #2\n"), std::string::npos) << host_log;
	struct usbdevfs_getdriver gd = {0, {}};
	EXPECT_EQ(ioctl(USBDEVFS_GETDRIVER, &gd), 0);
	EXPECT_STREQ(gd.driver, "usb-storage");
	intf.dev.driver = nullptr;
	// Still the three calls from above: the -EBUSY request never reached the core.
	EXPECT_EQ(core_calls.size(), 3u);
}

// GET_DESCRIPTOR through the default pipe, and what the snoop logs of it.
TEST_F(usbfs_ioctl_fixture, control_transfer_and_its_snoop_lines)
{
	// Without a handler the fake device answers from its descriptors, looked up by type and index.
	fake.handler = nullptr;
	fake.descriptors[{USB_DT_DEVICE, 0}] = {18, 1, 0, 2, 0, 0, 0, 64, 0xf4, 0x46, 1, 0, 0, 0, 1, 2, 3, 1};
	unsigned char data[32];
	// The fill pattern shows which bytes the transfer wrote: 0 to 17 are replaced, and byte 18
	// must still be 0xaa.
	memset(data, 0xaa, sizeof(data));
	const struct usbdevfs_control ctrl = {0x80, 6, 0x0100, 0, 18, 5000, (u64)data};
	usbfs_snoop = 1;
	host_log.clear();
	EXPECT_EQ(ioctl(USBDEVFS_CONTROL, &ctrl), 18);
	usbfs_snoop = 0;
	EXPECT_EQ(data[0], 18);
	EXPECT_EQ(data[8], 0xf4);
	EXPECT_EQ(data[18], 0xaa);
	const std::string name = std::string(" ") + dev->dev.bus_id + ": ";
	EXPECT_NE(host_log.find(name + "usbdev_ioctl: CONTROL\n"), std::string::npos) << host_log;
	// The numbers are logged in hex, so the requested length 18 appears as 0012.
	EXPECT_NE(host_log.find(name + "control read: bRequest=06 bRrequestType=80 wValue=0100 wIndex=0000 wLength=0012\n"),
		  std::string::npos)
		<< host_log;
	EXPECT_NE(host_log.find(name + "control read: data 12 01 00 02 00 00 00 40 f4 46 01 00 00 00 01 02 03 01 \n"),
		  std::string::npos)
		<< host_log;
	// An IN request to an interface this file has not claimed claims it.
	ps.claimed = 0;
	// Request type 0x81 is addressed to an interface, and wIndex 0 names interface 0.
	const struct usbdevfs_control to_interface = {0x81, 6, 0x2200, 0, 4, 5000, (u64)data};
	host_log.clear();
	EXPECT_EQ(ioctl(USBDEVFS_CONTROL, &to_interface), -EBUSY); // the binding is not linked here
	EXPECT_NE(host_log.find("did not claim interface 0 before use\n"), std::string::npos) << host_log;
}

} // namespace
