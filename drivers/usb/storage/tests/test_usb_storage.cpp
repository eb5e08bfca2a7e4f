// The mass-storage driver on the host: its tables, probe's choices, the
// Bulk-Only, CB and CBI transports over a scripted device, automatic
// sense, the last-sector retries, the control thread with the activity
// callback, the INQUIRY fill, the /proc text and "max_sectors".
#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <thread>
#include <unistd.h>
#include "usb_storage_sim.h"
#include "host_shims.h"
#include "../usb_storage.h"
#include <quarn/blkdev.h>
#include <quarn/errno.h>
#include <quarn/genhd.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>
#include <quarn/utsname.h>

// Runs the real driver code in one process against the scripted device in the global sim. A
// transport test sets up a sim_storage, queues the replies in the order the driver will read them,
// sends a command, then checks its result and sense and the traffic sim recorded. The functions
// below replace kernel sleeping and waiting, so the control loop can run on the test's own thread
// and return. The callback slot is global too, so a test that registers a callback must unregister
// it before the next one does.
extern int sim_device_resets;

std::vector<unsigned int> sleeps; // msleep's arguments; each sleeps a little for real
extern "C" {
// The release string here ends up in the unusual_devs notice that the probe tests compare in full.
struct new_utsname *utsname(void)
{
	static struct new_utsname u = {"Quarn", "", "2.6.25-test"};
	return &u;
}
void msleep(unsigned int ms)
{
	sleeps.push_back(ms);
	usleep(50);
}
void __udelay(unsigned long) {}
// A completion signalled beforehand is used up by one count and gives 0. With none left the error
// return lets the control loop end instead of blocking the test.
int wait_for_completion_interruptible(struct completion *x)
{
	if (!x->done)
		return -ERESTARTSYS; // nothing else runs: as if a signal came
	x->done--;
	return 0;
}
// Follows the kernel's convention: 0 means the time ran out, a positive value means the completion
// came. An unsignalled wait therefore times out at once.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long)
{
	if (!x->done)
		return 0;
	x->done--;
	return 1;
}
void init_waitqueue_head(struct wait_queue_head *) {}
}

namespace {

// ---- The tables ----

TEST(UsbStorageTable, RowsOrderAndMarks)
{
	// Two parallel arrays share one index: 277 rows for named devices, 18 for interface classes,
	// then a terminator at 295. The fixed indexes below depend on this count, so a mismatch ends
	// the test here.
	ASSERT_EQ(us_unusual_dev_count, 295u);
	EXPECT_EQ(usb_storage_usb_ids[0].idVendor, 0x03eb);
	EXPECT_EQ(usb_storage_usb_ids[0].idProduct, 0x2002);
	EXPECT_EQ(usb_storage_usb_ids[295].match_flags, 0) << "the id table ends with a zero row";
	EXPECT_EQ(us_unusual_dev_list[295].vendorName, nullptr);
	int huawei = 0, huawei_range = 0;
	for (unsigned i = 0; i < 277; i++) {
		const struct usb_id_entry &id = usb_storage_usb_ids[i];
		SCOPED_TRACE(i);
		EXPECT_EQ(id.match_flags, USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI);
		EXPECT_LE(id.bcdDevice_lo, id.bcdDevice_hi);
		EXPECT_EQ(id.driver_info >> 24, 1u) << "bit 24 marks every row, quirks below it";
		// The driver builds the INQUIRY answer of such a device from these two strings, so neither
		// may be missing.
		if (id.driver_info & US_FL_FIX_INQUIRY) {
			EXPECT_NE(us_unusual_dev_list[i].vendorName, nullptr);
			EXPECT_NE(us_unusual_dev_list[i].productName, nullptr);
		}
		if (id.idVendor == 0x12d1) {
			huawei++;
			// Adds 1 when the product lies in 0x1401 to 0x143f, which is 63 ids. The other 3 of
			// the 66 rows lie outside.
			huawei_range += id.idProduct >= 0x1401 && id.idProduct <= 0x143f;
			EXPECT_EQ(us_unusual_dev_list[i].initFunction, usb_stor_set_feature_init);
			EXPECT_STREQ(us_unusual_dev_list[i].vendorName, "HUAWEI MOBILE");
		}
	}
	EXPECT_EQ(huawei, 66);
	EXPECT_EQ(huawei_range, 63);
	const u8 transports[] = {US_PR_CB, US_PR_CBI, US_PR_BULK};
	for (unsigned i = 277; i < 295; i++) {
		const struct usb_id_entry &id = usb_storage_usb_ids[i];
		SCOPED_TRACE(i);
		EXPECT_EQ(id.match_flags, USB_DEVICE_ID_MATCH_INT_INFO);
		EXPECT_EQ(id.bInterfaceClass, USB_CLASS_MASS_STORAGE);
		// The class rows run through six subclasses for each transport. Row 277 is subclass 1 with
		// CB, row 283 subclass 1 with CBI, and row 294 subclass 6 with Bulk-Only.
		EXPECT_EQ(id.bInterfaceSubClass, (i - 277) % 6 + 1);
		EXPECT_EQ(id.bInterfaceProtocol, transports[(i - 277) / 6]);
		EXPECT_EQ(us_unusual_dev_list[i].useProtocol, id.bInterfaceSubClass);
		EXPECT_EQ(us_unusual_dev_list[i].useTransport, id.bInterfaceProtocol);
		EXPECT_EQ(us_unusual_dev_list[i].vendorName, nullptr);
		EXPECT_EQ(id.driver_info, 1ul << 24);
	}
}

// Returns the first row whose revision range holds bcd, or nullptr. The pointer leads into the id
// table, so subtracting the table's start gives the index for us_unusual_dev_list.
const struct usb_id_entry *row_of(u16 vendor, u16 product, u16 bcd)
{
	for (unsigned i = 0; i < us_unusual_dev_count; i++) {
		const struct usb_id_entry &id = usb_storage_usb_ids[i];
		if (id.idVendor == vendor && id.idProduct == product && bcd >= id.bcdDevice_lo && bcd <= id.bcdDevice_hi)
			return &id;
	}
	return nullptr;
}

// Starts at 277, past the device rows, so a device row cannot be returned.
const struct usb_id_entry *class_row(u8 subclass, u8 transport)
{
	for (unsigned i = 277; i < us_unusual_dev_count; i++)
		if (usb_storage_usb_ids[i].bInterfaceSubClass == subclass &&
		    usb_storage_usb_ids[i].bInterfaceProtocol == transport)
			return &usb_storage_usb_ids[i];
	return nullptr;
}

TEST(UsbStorageTable, NamedRows)
{
	struct {
		u16 vendor, product, bcd;
		// A row given without names has its name check skipped.
		const char *vname, *pname;
		unsigned long flags;
		u8 subclass, transport;
	} rows[] = {
		{0x0411, 0x001c, 0x0113, "Buffalo", "DUB-P40G HDD", US_FL_FIX_INQUIRY, US_SC_DEVICE, US_PR_DEVICE},
		{0x22b8, 0x6426, 0x0101, "Motorola", "MSnc.", US_FL_FIX_INQUIRY | US_FL_FIX_CAPACITY | US_FL_BULK_IGNORE_TAG,
		 US_SC_DEVICE, US_PR_DEVICE},
		{0x0525, 0xa4a5, 0x1234, "Quarn", "File-backed Storage Gadget", US_FL_CAPACITY_OK, US_SC_DEVICE, US_PR_DEVICE},
		{0x07c4, 0xa103, 0x0100, "Datafab", "MDSM-B reader", US_FL_FIX_INQUIRY, US_SC_SCSI, US_PR_SDDR55},
		{0x05e3, 0x0701, 0xffff, nullptr, nullptr, US_FL_IGNORE_RESIDUE | US_FL_GO_SLOW | US_FL_MAX_SECTORS_64,
		 US_SC_DEVICE, US_PR_DEVICE},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.product);
		const struct usb_id_entry *id = row_of(r.vendor, r.product, r.bcd);
		ASSERT_NE(id, nullptr);
		const struct usb_stor_unusual_dev &u = us_unusual_dev_list[id - usb_storage_usb_ids];
		// Keeps the quirk bits and drops the mark in bit 24.
		EXPECT_EQ(id->driver_info & 0xffffff, r.flags);
		if (r.vname) {
			EXPECT_STREQ(u.vendorName, r.vname);
			EXPECT_STREQ(u.productName, r.pname);
		}
		EXPECT_EQ(u.useProtocol, r.subclass);
		EXPECT_EQ(u.useTransport, r.transport);
	}
}

// ---- Probe's choices ----

struct probe_case {
	const char *name;
	// A function, so the table is searched when the test runs and not while the static list of
	// cases is built. A row that is not found comes back as nullptr and fails the ASSERT.
	const struct usb_id_entry *(*row)();
	u8 subclass, transport; // the interface's
	enum usb_device_speed speed;
	bool bulk_out, interrupt;
	// The steps run in order and stop at the first error, so this is 0 or that step's error code.
	int result; // of the first failing step, 0
	const char *notice;	// the notice's middle, or nullptr: none
	const char *protocol_name, *transport_name;
	int max_lun;
	// These can differ from the table row: the go-slow quirk is kept at high speed but dropped at
	// full speed.
	unsigned long flags; // after the choices
};

struct UsbStorageProbe : ::testing::TestWithParam<probe_case> {};

TEST_P(UsbStorageProbe, Choices)
{
	const probe_case &c = GetParam();
	struct usb_device udev = {};
	udev.speed = c.speed;
	udev.devnum = 3;
	const struct usb_id_entry *id = c.row();
	ASSERT_NE(id, nullptr);
	// Class rows carry no vendor id, so they get a made-up one. The revision is the low end of the
	// row's range, which is inside it by definition.
	udev.descriptor.idVendor = id->idVendor ? id->idVendor : 0x1234;
	udev.descriptor.idProduct = id->idProduct;
	udev.descriptor.bcdDevice = id->bcdDevice_lo;
	struct usb_ep_record eps[3] = {};
	// Addresses with 0x80 set are IN endpoints, so these are bulk IN 1, bulk OUT 2 and interrupt
	// IN 3. The pipe checks at the end expect these numbers.
	eps[0].desc = {7, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0};
	eps[1].desc = {7, USB_DT_ENDPOINT, 0x02, USB_ENDPOINT_XFER_BULK, 512, 0, 0, 0};
	eps[2].desc = {7, USB_DT_ENDPOINT, 0x83, USB_ENDPOINT_XFER_INT, 2, 4, 0, 0};
	// Turns the OUT endpoint into a second IN one, which leaves the interface without a bulk OUT.
	if (!c.bulk_out)
		eps[1].desc.bEndpointAddress = 0x84;
	struct usb_altsetting alt = {};
	// The third endpoint is in the array either way; the count of 2 or 3 decides whether the
	// driver may look at it.
	alt.desc = {9, USB_DT_INTERFACE, 0, 0, (u8)(c.interrupt ? 3 : 2), USB_CLASS_MASS_STORAGE, c.subclass, c.transport, 0};
	alt.endpoint = eps;
	struct usb_interface intf = {};
	intf.cur_altsetting = &alt;
	struct usb_stor_device us = {};
	us.pusb_dev = &udev;
	us.pusb_intf = &intf;
	host_log.clear();
	int result = usb_stor_get_device_info(&us, id);
	// The report compares a device row with the interface's own descriptors, so rows that match by
	// class skip it.
	if (!result && (id->match_flags & USB_DEVICE_ID_MATCH_VENDOR))
		usb_stor_report_unneeded_entry(&us);
	if (!result)
		result = usb_stor_get_transport(&us);
	if (!result)
		result = usb_stor_get_protocol(&us);
	if (!result)
		result = usb_stor_get_pipes(&us);
	EXPECT_EQ(result, c.result);
	if (c.notice) {
		char want[200];
		snprintf(want, sizeof(want), "<5>usb-storage: This device (%04x,%04x,%04x S %02x P %02x) has %s in unusual_devs (kernel 2.6.25-test)\n",
			 udev.descriptor.idVendor, udev.descriptor.idProduct, udev.descriptor.bcdDevice, c.subclass, c.transport,
			 c.notice);
		EXPECT_NE(host_log.find(want), std::string::npos) << host_log;
	} else {
		EXPECT_EQ(host_log.find("unusual_devs"), std::string::npos) << host_log;
	}
	if (c.result == -ENODEV) {
		EXPECT_NE(host_log.find("<6>usb-storage: device ignored\n"), std::string::npos);
	}
	// Names, flags and pipes are checked only after a full success; a failing case leaves those
	// fields unset.
	if (c.result)
		return;
	EXPECT_STREQ(us.protocol_name, c.protocol_name);
	EXPECT_STREQ(us.transport_name, c.transport_name);
	EXPECT_EQ(us.max_lun, c.max_lun);
	EXPECT_EQ(us.fflags, c.flags);
	EXPECT_EQ(usb_pipeendpoint(us.recv_bulk_pipe), 1u);
	EXPECT_EQ(usb_pipeendpoint(us.send_bulk_pipe), 2u);
	if (c.interrupt) {
		EXPECT_EQ(usb_pipeendpoint(us.recv_intr_pipe), 3u);
		EXPECT_EQ(us.ep_bInterval, 4);
	}
}

// The first three cases share a row that forces SCSI over Control/Bulk and vary the interface.
// Reporting 06/50 repeats the forced subclass, 05/01 the forced transport and 06/01 both, and the
// notice names what was repeated.
const probe_case probe_cases[] = {
	{"forced_subclass_matches", [] { return row_of(0x04e6, 0x0006, 0x0100); }, 0x06, 0x50, USB_SPEED_HIGH, true, false, 0,
	 "an unneeded SubClass entry", "Transparent SCSI", "Control/Bulk", 0, US_FL_SINGLE_LUN},
	{"forced_transport_matches", [] { return row_of(0x04e6, 0x0006, 0x0100); }, 0x05, 0x01, USB_SPEED_HIGH, true, false, 0,
	 "an unneeded Protocol entry", "Transparent SCSI", "Control/Bulk", 0, US_FL_SINGLE_LUN},
	{"both_match", [] { return row_of(0x04e6, 0x0006, 0x0100); }, 0x06, 0x01, USB_SPEED_HIGH, true, false, 0,
	 "unneeded SubClass and Protocol entries", "Transparent SCSI", "Control/Bulk", 0, US_FL_SINGLE_LUN},
	{"need_override_is_quiet", [] { return row_of(0x05ab, 0x0060, 0x1104); }, 0x06, 0x50, USB_SPEED_HIGH, true, false, 0,
	 nullptr, "Transparent SCSI", "Bulk", 0, US_FL_NEED_OVERRIDE},
	{"class_row_is_quiet", [] { return class_row(US_SC_SCSI, US_PR_BULK); }, 0x06, 0x50, USB_SPEED_HIGH, true, false, 0,
	 nullptr, "Transparent SCSI", "Bulk", 0, 0},
	{"no_overrides_is_quiet", [] { return row_of(0x03eb, 0x2002, 0x0100); }, 0x06, 0x50, USB_SPEED_HIGH, true, false, 0,
	 nullptr, "Transparent SCSI", "Bulk", 0, US_FL_IGNORE_RESIDUE},
	{"go_slow_dropped_at_full_speed", [] { return row_of(0x059f, 0x0643, 0x0000); }, 0x06, 0x50, USB_SPEED_FULL, true,
	 false, 0, nullptr, "Transparent SCSI", "Bulk", 0, 0},
	{"go_slow_kept_at_high_speed", [] { return row_of(0x059f, 0x0643, 0x0000); }, 0x06, 0x50, USB_SPEED_HIGH, true,
	 false, 0, nullptr, "Transparent SCSI", "Bulk", 0, US_FL_GO_SLOW},
	{"ignored_device", [] { return row_of(0x0ace, 0x2011, 0x0101); }, 0x06, 0x50, USB_SPEED_HIGH, true, false, -ENODEV,
	 nullptr, nullptr, nullptr, 0, 0},
	{"missing_bulk_out", [] { return class_row(US_SC_SCSI, US_PR_BULK); }, 0x06, 0x50, USB_SPEED_HIGH, false, false, -EIO,
	 nullptr, nullptr, nullptr, 0, 0},
	{"cbi_needs_an_interrupt_endpoint", [] { return class_row(US_SC_UFI, US_PR_CBI); }, 0x04, 0x00, USB_SPEED_FULL, true,
	 false, -EIO, nullptr, nullptr, nullptr, 0, 0},
	{"cbi_ufi", [] { return class_row(US_SC_UFI, US_PR_CBI); }, 0x04, 0x00, USB_SPEED_FULL, true, true, 0, nullptr,
	 "Uniform Floppy Interface (UFI)", "Control/Bulk/Interrupt", 7, 0},
	{"atapi_takes_one_lun", [] { return class_row(US_SC_8020, US_PR_CB); }, 0x02, 0x01, USB_SPEED_FULL, true, false, 0,
	 nullptr, "8020i", "Control/Bulk", 0, 0},
	{"vendor_transport_by_row", [] { return row_of(0x07c4, 0xa000, 0x0010); }, 0x06, 0x50, USB_SPEED_FULL, true, false, 0,
	 "an unneeded SubClass entry", "Transparent SCSI", "Datafab Bulk-Only", 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Rows, UsbStorageProbe, ::testing::ValuesIn(probe_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- Bulk-Only over the scripted device ----

const struct bulk_cb_wrap *cbw(size_t n)
{
	// Rises only for packets that have a wrapper's size and signature, so recorded write data is
	// not counted. Size 32 is the BULK32 form. The result points into sim's recording and must not
	// outlive it.
	size_t seen = 0;
	for (const auto &b : sim.bulk_out)
		if ((b.size() == 31 || b.size() == 32) && !memcmp(b.data(), "USBC", 4) && seen++ == n)
			return reinterpret_cast<const struct bulk_cb_wrap *>(b.data());
	return nullptr;
}

// A pattern that depends on the position: seed 1 gives 1, 8, 15 and so on, wrapping at 256. Lost
// or shifted bytes therefore show up in a comparison.
std::vector<u8> fill(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 7);
	return v;
}

// Fixed-format sense: the key in byte 2, the additional code in byte 12, and in byte 7 the 10
// bytes that follow the first eight.
std::vector<u8> fixed_sense(u8 key, u8 asc)
{
	std::vector<u8> s(18, 0);
	s[0] = 0x70;
	s[2] = key;
	s[7] = 10;
	s[12] = asc;
	return s;
}

// One block at address 5, which goes with the 512-byte length used in the cases.
const std::vector<u8> read10 = {READ_10, 0, 0, 0, 0, 5, 0, 0, 1, 0};
const std::vector<u8> inquiry = {INQUIRY, 0, 0, 0, 36, 0};

struct bot_case {
	const char *name;
	std::vector<u8> cdb;
	unsigned length;
	unsigned long fflags;
	// Run after sim_storage_init; queues the bulk-in replies in the order the driver reads them.
	void (*script)();
	// The SCSI status is in the low byte and the host code starts at bit 16, hence DID_ERROR <<
	// 16.
	int result;
	int resid;
	// Counts the wrappers sent: 1 for the command alone, 2 when the driver also fetched sense by
	// itself.
	int cbws;
	int port_resets;
	u8 sense_key, asc; // expected in the sense buffer, 0: none checked
};

struct UsbStorageBulk : ::testing::TestWithParam<bot_case> {};

TEST_P(UsbStorageBulk, Outcome)
{
	const bot_case &c = GetParam();
	sim_storage s;
	sim_storage_init(&s, US_PR_BULK, US_SC_SCSI, c.fflags);
	c.script();
	sim_command cmd;
	cmd.set(s.host, c.cdb, DMA_FROM_DEVICE, c.length);
	// Makes 512 bytes the least the command accepts, so the 100 bytes this case delivers count as
	// an error although the device reports success.
	if (!strcmp(c.name, "short_below_underflow"))
		cmd.srb.underflow = 512;
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, c.result);
	EXPECT_EQ(scsi_get_resid(&cmd.srb), c.resid);
	EXPECT_EQ((int)sim.cbws(), c.cbws);
	EXPECT_EQ(sim.port_resets, c.port_resets);
	EXPECT_EQ(sim.unexpected, 0);
	EXPECT_TRUE(sim.bulk_in.empty()) << "every scripted reply was read";
	if (c.sense_key || c.asc) {
		EXPECT_EQ(cmd.sense[2] & 0x0f, c.sense_key);
		EXPECT_EQ(cmd.sense[12], c.asc);
	}
	// A null here would crash the checks that read the wrapper, so the test ends instead.
	ASSERT_NE(cbw(0), nullptr);
	EXPECT_EQ(cbw(0)->DataTransferLength, c.length);
	EXPECT_EQ(cbw(0)->Flags, US_BULK_FLAG_IN);
	EXPECT_EQ(cbw(0)->Length, c.cdb.size());
	EXPECT_EQ(memcmp(cbw(0)->CDB, c.cdb.data(), c.cdb.size()), 0);
	if (!strcmp(c.name, "stalled_csw_read_again_after_clearing_the_halt")) {
		// Exactly one control request is expected, clearing the halt on endpoint 0x81. A full
		// recovery would have added more.
		ASSERT_EQ(sim.setups.size(), 1u);
		EXPECT_EQ(sim.setups[0].bRequest, USB_REQ_CLEAR_FEATURE);
		EXPECT_EQ(sim.setups[0].wIndex, 0x81);
	}
	if (!strcmp(c.name, "inquiry_residue_sets_ignore_residue")) {
		EXPECT_TRUE(s.us->fflags & US_FL_IGNORE_RESIDUE);
	}
	if (!strcmp(c.name, "failed_command_fetches_sense")) {
		ASSERT_NE(cbw(1), nullptr);
		EXPECT_EQ(cbw(1)->CDB[0], REQUEST_SENSE);
		EXPECT_EQ(cbw(1)->Length, 6);
		EXPECT_EQ(cbw(1)->DataTransferLength, 18u);
		EXPECT_EQ(cbw(1)->Tag, cbw(0)->Tag + 1) << "tags rise by one";
	}
	sim_storage_free(&s);
}

// Residues are traced against a 512-byte read. A claimed residue of 100000 is cut to 512, one of
// 12 is dropped under US_FL_IGNORE_RESIDUE, and 412 stands because 100 bytes came. Phase errors,
// wrong tags, unknown statuses and short status wrappers end in one port reset each.
const bot_case bot_cases[] = {
	{"good_read", read10, 512, 0, [] { sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::csw_reply(0)}; },
	 0, 0, 1, 0, 0, 0},
	{"zero_length_csw_read_again", read10, 512, 0,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::data_reply({}), sim_device::csw_reply(0)}; }, 0,
	 0, 1, 0, 0, 0},
	{"stalled_csw_read_again_after_clearing_the_halt", read10, 512, 0,
	 [] {
		 // The stall hits the first status read. The third reply answers the second read, after
		 // the halt is cleared.
		 sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::status_reply(-EPIPE), sim_device::csw_reply(0)};
	 },
	 0, 0, 1, 0, 0, 0},
	{"inquiry_residue_sets_ignore_residue", inquiry, 36, 0,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(36, 1)), sim_device::csw_reply(0, 20)}; }, 0, 0, 1, 0, 0, 0},
	{"residue_clamped_to_the_length", read10, 512, 0,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::csw_reply(0, 100000)}; }, 0, 512, 1, 0, 0, 0},
	{"ignore_residue_keeps_residue_0", read10, 512, US_FL_IGNORE_RESIDUE,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::csw_reply(0, 12)}; }, 0, 0, 1, 0, 0, 0},
	{"babble_fakes_invalid_cdb_sense", read10, 512, 0,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(512, 1), -EOVERFLOW), sim_device::csw_reply(0)}; },
	 SAM_STAT_CHECK_CONDITION, 0, 1, 0, ILLEGAL_REQUEST, 0x24},
	{"failed_command_fetches_sense", read10, 512, 0,
	 [] {
		 // Replies for two commands: no data and a failed status for the read, then 18 sense bytes
		 // and a good status for the REQUEST SENSE the driver sends itself.
		 sim.bulk_in = {sim_device::data_reply({}), sim_device::csw_reply(1, 512),
				sim_device::data_reply(fixed_sense(NOT_READY, 0x3a)), sim_device::csw_reply(0)};
	 },
	 SAM_STAT_CHECK_CONDITION, 512, 2, 0, NOT_READY, 0x3a},
	{"phase_error_resets_the_port", read10, 512, 0,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::csw_reply(2)}; }, DID_ERROR << 16, 0, 1, 1, 0,
	 0},
	{"wrong_tag_resets_the_port", read10, 512, 0,
	 [] {
		 // The reply's tag is one off from the command's, so the status cannot be matched to it.
		 sim_reply r = sim_device::csw_reply(0);
		 r.tag_delta = 1;
		 sim.bulk_in = {sim_device::data_reply(fill(512, 1)), r};
	 },
	 DID_ERROR << 16, 0, 1, 1, 0, 0},
	{"ignored_tag_accepted", read10, 512, US_FL_BULK_IGNORE_TAG,
	 [] {
		 // With the quirk set, even a tag that is 5 off is accepted and the read succeeds.
		 sim_reply r = sim_device::csw_reply(0);
		 r.tag_delta = 5;
		 sim.bulk_in = {sim_device::data_reply(fill(512, 1)), r};
	 },
	 0, 0, 1, 0, 0, 0},
	{"status_above_2_is_an_error", read10, 512, 0,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::csw_reply(3)}; }, DID_ERROR << 16, 0, 1, 1, 0,
	 0},
	{"short_below_underflow", read10, 512, 0,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(100, 1)), sim_device::csw_reply(0, 412)}; }, DID_ERROR << 16 | 0x10 << 24,
	 412, 1, 0, 0, 0},
	{"short_csw_is_an_error", read10, 512, 0,
	 [] { sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::data_reply(fill(5, 0))}; }, DID_ERROR << 16,
	 0, 1, 1, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Rows, UsbStorageBulk, ::testing::ValuesIn(bot_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// The bulk-in toggle as each IN transfer starts (the model never flips it
// itself, so only the driver moves it).
struct usb_device *toggled_dev;
// Global, like toggled_dev, because the hook that fills it is a lambda without captures.
std::vector<int> in_toggles;

// A stalled status read: once the halt is cleared the device starts the
// endpoint at DATA0, so the host must too, or the CSW read again is
// dropped as a repeat; the OUT endpoint keeps its own toggle.
TEST(UsbStorageBulkHalt, ClearedHaltRestartsTheInToggleAtData0)
{
	sim_storage s;
	sim_storage_init(&s, US_PR_BULK, US_SC_SCSI, 0);
	sim_command cmd;
	cmd.set(s.host, read10, DMA_FROM_DEVICE, 512);
	sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::status_reply(-EPIPE), sim_device::csw_reply(0)};
	// Both toggles start at 1, so a reset to 0 can be told from a toggle that was never touched.
	usb_settoggle(s.udev, 1, 0, 1);
	usb_settoggle(s.udev, 2, 1, 1);
	toggled_dev = s.udev;
	in_toggles.clear();
	// Notes the bulk-in toggle before each transfer starts, which shows the value that transfer
	// would use.
	sim.before = [](unsigned int pipe) {
		if (usb_pipebulk(pipe) && usb_pipein(pipe))
			in_toggles.push_back(usb_gettoggle(toggled_dev, 1, 0));
	};
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, 0);
	ASSERT_EQ(sim.setups.size(), 1u);
	EXPECT_EQ(sim.setups[0].bRequest, USB_REQ_CLEAR_FEATURE);
	EXPECT_EQ(sim.setups[0].wValue, USB_ENDPOINT_HALT);
	EXPECT_EQ(sim.setups[0].wIndex, 0x81);
	EXPECT_EQ(in_toggles, (std::vector<int>{1, 1, 0})) << "data, stalled CSW, CSW after the clear";
	EXPECT_EQ(usb_gettoggle(s.udev, 2, 1), 1) << "bulk OUT untouched";
	sim_storage_free(&s);
}

TEST(UsbStorageBulkWrapper, FormsAndSignatures)
{
	sim_storage s;
	// The first flag asks for the 32-byte wrapper, the second for the target id inside the LUN
	// byte.
	sim_storage_init(&s, US_PR_BULK, US_SC_SCSI, US_FL_BULK32 | US_FL_SCM_MULT_TARG);
	sim_command cmd;
	cmd.set(s.host, {TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0);
	// Target 1 and LUN 2 share one byte as 1 << 4 | 2, the 0x12 checked below.
	cmd.sdev->id = 1;
	cmd.sdev->lun = 2;
	// A device that signs with something else keeps working while it keeps it.
	sim_reply odd = sim_device::csw_reply(0);
	odd.signature = 0x12345678;
	// One status reply for each of the first two commands. The first command takes the odd
	// signature as this device's own, and the second shows that it is still accepted.
	sim.bulk_in = {odd, odd};
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, 0);
	ASSERT_EQ(sim.bulk_out.size(), 1u);
	EXPECT_EQ(sim.bulk_out[0].size(), 32u) << "BULK32 sends a whole 32-byte packet";
	EXPECT_EQ(sim.bulk_out[0][31], 0);
	EXPECT_EQ(cbw(0)->Lun, 0x12) << "the target in the high nibble";
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, 0);
	EXPECT_EQ(cbw(1)->Tag, cbw(0)->Tag + 1);
	// This reply has the usual signature, but the driver now expects the odd one, so the command
	// fails.
	sim_reply usbs = sim_device::csw_reply(0);
	sim.bulk_in = {usbs};
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, DID_ERROR << 16) << "a changed signature is a transport error";
	sim_storage_free(&s);
}

// ---- The last sector ----

TEST(UsbStorageLastSector, RetriedThenRecordNotFound)
{
	sim_storage s;
	sim_storage_init(&s, US_PR_BULK, US_SC_SCSI, 0);
	s.us->use_last_sector_hacks = 1;
	struct gendisk disk = {};
	// 1000 sectors make 999 the last one, which is 0x03e7 in the address bytes of the READ_10
	// below.
	disk.capacity = 1000;
	struct request rq = {};
	rq.disk = &disk;
	sim_command cmd;
	// Attempts 1 and 2 return the device's own sense and leave the retry count at 1 and 2. The
	// third replaces the additional code 0x11 with 0x14 and sets the count back to 0.
	for (int attempt = 1; attempt <= 3; attempt++) {
		SCOPED_TRACE(attempt);
		cmd.set(s.host, {READ_10, 0, 0, 0, 0x03, 0xe7, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512);
		cmd.srb.request = &rq;
		// Each attempt uses up four replies: the failed read's empty data and status, then the
		// sense data and its status.
		sim.bulk_in = {sim_device::data_reply({}), sim_device::csw_reply(1, 512),
			       sim_device::data_reply(fixed_sense(MEDIUM_ERROR, 0x11)), sim_device::csw_reply(0)};
		usb_stor_invoke_transport(&cmd.srb, s.us);
		EXPECT_EQ(cmd.srb.result, SAM_STAT_CHECK_CONDITION);
		EXPECT_EQ(cmd.sense[12], attempt < 3 ? 0x11 : 0x14) << "the third gets the missing-record sense";
		EXPECT_EQ(s.us->last_sector_retries, attempt < 3 ? attempt : 0);
	}
	// A good read of the last sector ends the help for good.
	cmd.set(s.host, {READ_10, 0, 0, 0, 0x03, 0xe7, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512);
	cmd.srb.request = &rq;
	sim.bulk_in = {sim_device::data_reply(fill(512, 3)), sim_device::csw_reply(0)};
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, 0);
	EXPECT_EQ(s.us->use_last_sector_hacks, 0);
	sim_storage_free(&s);
}

// ---- Control/Bulk and Control/Bulk/Interrupt ----

TEST(UsbStorageCb, WriteGetsSenseAndCleanSenseIsGood)
{
	sim_storage s;
	sim_storage_init(&s, US_PR_CB, US_SC_SCSI, 0);
	// Shows up as wIndex in the control request, which is how the command reaches the right
	// interface.
	s.us->ifnum = 3;
	sim_command cmd;
	const std::vector<u8> write10 = {WRITE_10, 0, 0, 0, 0, 9, 0, 0, 1, 0};
	cmd.set(s.host, write10, DMA_TO_DEVICE, 512);
	memcpy(cmd.data, fill(512, 9).data(), 512);
	// Control/Bulk has no status phase, so the driver asks for sense after the write to learn how
	// it went. This reply answers that request, not the write.
	sim.bulk_in = {sim_device::data_reply(fixed_sense(NO_SENSE, 0))};
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, 0) << "a clean sense turns the result back to good";
	EXPECT_EQ(cmd.sense[0], 0);
	ASSERT_EQ(sim.setups.size(), 2u) << "the command and REQUEST SENSE, both as ADSC";
	// 0x21 is a class request to an interface, from host to device.
	EXPECT_EQ(sim.setups[0].bRequestType, 0x21);
	EXPECT_EQ(sim.setups[0].bRequest, 0);
	EXPECT_EQ(sim.setups[0].wIndex, 3);
	EXPECT_EQ(sim.control_out[0], write10);
	EXPECT_EQ(sim.control_out[1].size(), 6u);
	EXPECT_EQ(sim.control_out[1][0], REQUEST_SENSE);
	ASSERT_EQ(sim.bulk_out.size(), 1u);
	EXPECT_EQ(sim.bulk_out[0], fill(512, 9));

	cmd.set(s.host, write10, DMA_TO_DEVICE, 512);
	// Drops the recorded traffic and any replies left over, so this command starts with an empty
	// script. The sim_storage stays in use.
	sim = sim_device();
	sim.bulk_in = {sim_device::data_reply(fixed_sense(UNIT_ATTENTION, 0x28))};
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(cmd.sense[2], UNIT_ATTENTION);

	// A stalled command block fails the command: its sense says why.
	cmd.set(s.host, read10, DMA_FROM_DEVICE, 512);
	sim = sim_device();
	// The stall answers the control transfer that carries the command block, so no data phase
	// takes place and the only bulk-in reply is the sense.
	sim.control = {sim_device::status_reply(-EPIPE)};
	sim.bulk_in = {sim_device::data_reply(fixed_sense(ILLEGAL_REQUEST, 0x20))};
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(cmd.sense[12], 0x20);
	sim_storage_free(&s);
}

struct cbi_case {
	const char *name;
	u8 subclass;
	std::vector<u8> cdb;
	// For UFI the first byte alone decides, and nonzero fails the command; the 0x55 in "ufi_good"
	// is ignored. In the SCSI cases the second byte is 0 for pass, 1 for fail and 2 for a phase
	// error.
	std::vector<u8> status; // the interrupt endpoint's two bytes
	int result;
	bool sense_fetched;
};

struct UsbStorageCbi : ::testing::TestWithParam<cbi_case> {};

TEST_P(UsbStorageCbi, InterruptStatus)
{
	const cbi_case &c = GetParam();
	sim_storage s;
	sim_storage_init(&s, US_PR_CBI, c.subclass, 0);
	sim_command cmd;
	cmd.set(s.host, c.cdb, DMA_FROM_DEVICE, 18);
	sim.bulk_in = {sim_device::data_reply(fill(18, 1))};
	sim.intr_in = {sim_device::data_reply(c.status)};
	// The driver's own REQUEST SENSE also has a data phase and an interrupt status, so both queues
	// get a second reply.
	if (c.sense_fetched) {
		sim.bulk_in.push_back(sim_device::data_reply(fixed_sense(NOT_READY, 0x04)));
		sim.intr_in.push_back(sim_device::data_reply({0, 0}));
	}
	usb_stor_invoke_transport(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.result, c.result);
	// One setup packet carries the command; a second one means that sense was fetched.
	EXPECT_EQ(sim.setups.size() >= 2, c.sense_fetched);
	EXPECT_TRUE(sim.bulk_in.empty());
	EXPECT_TRUE(sim.intr_in.empty());
	sim_storage_free(&s);
}

const cbi_case cbi_cases[] = {
	{"ufi_request_sense_ignores_status", US_SC_UFI, {REQUEST_SENSE, 0, 0, 0, 18, 0}, {0x55, 0x55}, 0, false},
	{"ufi_inquiry_ignores_status", US_SC_UFI, {INQUIRY, 0, 0, 0, 36, 0}, {0x55, 0x55}, 0, false},
	{"ufi_asc_fails", US_SC_UFI, {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {0x3a, 0}, SAM_STAT_CHECK_CONDITION, true},
	{"ufi_good", US_SC_UFI, {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {0, 0x55}, 0, false},
	{"scsi_pass", US_SC_SCSI, {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {0, 0}, 0, false},
	{"scsi_fail", US_SC_SCSI, {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {0, 1}, SAM_STAT_CHECK_CONDITION, true},
	{"scsi_phase_error", US_SC_SCSI, {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, {0, 2}, DID_ERROR << 16, false},
};
INSTANTIATE_TEST_SUITE_P(Rows, UsbStorageCbi, ::testing::ValuesIn(cbi_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(UsbStorageProtocols, UfiFixesLengths)
{
	sim_storage s;
	sim_storage_init(&s, US_PR_BULK, US_SC_UFI, 0);
	sim_command cmd;
	// Asks for 0x1020 bytes in CDB bytes 7 and 8 while the transfer is 8 long. The handler must
	// rewrite the pair to 0 and 8 and pad the 10-byte command to 12.
	cmd.set(s.host, {MODE_SENSE_10, 0, 0x3f, 0, 0, 0, 0, 0x10, 0x20, 0}, DMA_FROM_DEVICE, 8);
	sim.bulk_in = {sim_device::data_reply(fill(8, 1)), sim_device::csw_reply(0)};
	// Calls the protocol handler directly, since the lengths are fixed there before the transport
	// runs.
	usb_stor_ufi_command(&cmd.srb, s.us);
	EXPECT_EQ(cmd.srb.cmd_len, 12);
	EXPECT_EQ(cbw(0)->Length, 12);
	EXPECT_EQ(cbw(0)->CDB[7], 0);
	EXPECT_EQ(cbw(0)->CDB[8], 8);
	EXPECT_EQ(cbw(0)->CDB[10], 0);
	sim_storage_free(&s);
}

// ---- The control thread and the activity callback ----

std::vector<std::array<int, 3>> activity;
void record_activity(int state, int port, int bus) { activity.push_back({state, port, bus}); }
// Finds the sim_command through host_private, so a test must set that pointer before it queues a
// command.
void count_done(struct scsi_command *cmd) { (reinterpret_cast<sim_command *>(cmd->host_private))->done_calls++; }

// Sets up a device on bus 4 at port path 2.4 with the activity callback registered. The reports
// are therefore expected to carry port 2, the first number of the path, and bus 4.
struct UsbStorageThread : ::testing::Test {
	sim_storage s;
	struct usb_bus bus = {};
	sim_command cmd;
	void SetUp() override
	{
		sim_storage_init(&s, US_PR_BULK, US_SC_SCSI, 0);
		bus.busnum = 4;
		s.udev->bus = &bus;
		strcpy(s.udev->port_path, "2.4");
		activity.clear();
		ASSERT_EQ(zor_usb_callback_register(1, record_activity), 0);
	}
	// The callback slot must be given back, or the next SetUp would get -EBUSY.
	void TearDown() override
	{
		EXPECT_EQ(zor_usb_callback_unregister(1), 0);
		sim_storage_free(&s);
	}
	// Queues a command and handles it on the same thread. The control loop takes the one wakeup,
	// finishes the command, finds no other and returns, leaving us->srb free for the next command.
	void run(std::vector<u8> cdb, unsigned length)
	{
		cmd.set(s.host, cdb, DMA_FROM_DEVICE, length);
		cmd.srb.host_private = &cmd;
		EXPECT_EQ(usb_stor_queuecommand(&cmd.srb, count_done), 0);
		EXPECT_EQ(usb_stor_control_loop(s.us), 0);
		EXPECT_EQ(s.us->srb, nullptr);
	}
};

TEST_F(UsbStorageThread, CommandReportsBeforeAndAfter)
{
	sim.bulk_in = {sim_device::data_reply(fill(512, 1)), sim_device::csw_reply(0)};
	run(read10, 512);
	EXPECT_EQ(cmd.srb.result, 0);
	EXPECT_EQ(cmd.done_calls, 1);
	ASSERT_EQ(activity.size(), 2u);
	EXPECT_EQ(activity[0], (std::array<int, 3>{1, 2, 4})) << "the root port of 2.4 and the bus";
	EXPECT_EQ(activity[1], (std::array<int, 3>{0, 2, 4}));
}

TEST_F(UsbStorageThread, LunAboveMaxCompletesWithoutTransfer)
{
	cmd.sdev->lun = 1;
	cmd.set(s.host, read10, DMA_FROM_DEVICE, 512);
	cmd.sdev->lun = 1;
	cmd.srb.host_private = &cmd;
	EXPECT_EQ(usb_stor_queuecommand(&cmd.srb, count_done), 0);
	usb_stor_control_loop(s.us);
	EXPECT_EQ(cmd.srb.result, DID_BAD_TARGET << 16);
	EXPECT_EQ(cmd.done_calls, 1);
	// The LUN was refused before anything reached the wire.
	EXPECT_TRUE(sim.bulk_out.empty());
	ASSERT_EQ(activity.size(), 1u);
	EXPECT_EQ(activity[0][0], 0) << "a rejected command is reported done only";
}

TEST_F(UsbStorageThread, FixedInquiryAnsweredLocally)
{
	s.us->fflags |= US_FL_FIX_INQUIRY;
	static const struct usb_stor_unusual_dev buffalo = {"Buffalo", "DUB-P40G HDD", US_SC_DEVICE, US_PR_DEVICE, nullptr};
	s.us->unusual_dev = &buffalo;
	// Each hex digit becomes one character, giving the "0113" at the end of the expected answer.
	s.udev->descriptor.bcdDevice = 0x0113;
	run(inquiry, 36);
	EXPECT_EQ(cmd.srb.result, 0);
	EXPECT_TRUE(sim.bulk_out.empty());
	// Vendor in bytes 8 to 15, product in 16 to 31, revision in 32 to 35. Names shorter than their
	// field are padded with zeros, not spaces.
	const unsigned char want[36] = {0x00, 0x80, 0x02, 0x02, 0x1f, 0, 0, 0, 'B', 'u', 'f', 'f', 'a', 'l', 'o', 0,
					'D',  'U',  'B',  '-',  'P',  '4', '0', 'G', ' ', 'H', 'D', 'D', 0, 0, 0, 0,
					'0',  '1',  '1',  '3'};
	EXPECT_EQ(memcmp(cmd.data, want, 36), 0);
	ASSERT_EQ(activity.size(), 1u);
	EXPECT_EQ(activity[0][0], 0);
}

sim_storage *aborting;
// Plays a timeout that strikes while the command is being transferred. It is called from
// sim.before and removes itself there, so the transfers that follow run undisturbed.
void abort_on_the_wire(unsigned int)
{
	// What usb_stor_abort does with the host lock while the data moves.
	set_bit(US_FLIDX_TIMED_OUT, &aborting->us->dflags);
	set_bit(US_FLIDX_ABORTING, &aborting->us->dflags);
	sim.before = nullptr;
}

TEST_F(UsbStorageThread, TimedOutCommandReportsStartOnly)
{
	aborting = &s;
	sim.before = abort_on_the_wire;
	run(read10, 512);
	EXPECT_EQ(cmd.srb.result, DID_ABORT << 16);
	EXPECT_EQ(cmd.done_calls, 0) << "the error handler ends an aborted command";
	EXPECT_EQ(s.us->notify.done, 1u) << "the abort's wait ends";
	EXPECT_FALSE(test_bit(US_FLIDX_TIMED_OUT, &s.us->dflags));
	EXPECT_FALSE(test_bit(US_FLIDX_ABORTING, &s.us->dflags));
	// Ending the aborted transfer includes one port reset, which the loop does before it returns.
	EXPECT_EQ(sim.port_resets, 1);
	ASSERT_EQ(activity.size(), 1u);
	EXPECT_EQ(activity[0][0], 1);
}

TEST_F(UsbStorageThread, QueueRefusalsAndDisconnect)
{
	cmd.set(s.host, read10, DMA_FROM_DEVICE, 512);
	cmd.srb.host_private = &cmd;
	sim_command other;
	other.set(s.host, read10, DMA_FROM_DEVICE, 512);
	// This command stays in us->srb because no control loop runs, so the next one finds the driver
	// occupied.
	EXPECT_EQ(usb_stor_queuecommand(&cmd.srb, count_done), 0);
	host_log.clear();
	EXPECT_EQ(usb_stor_queuecommand(&other.srb, count_done), SCSI_MLQUEUE_HOST_BUSY);
	EXPECT_NE(host_log.find("<3>usb-storage: Error in queuecommand: us->srb = "), std::string::npos);
	// Frees the slot by hand, so the next refusal can come only from the disconnect flag.
	s.us->srb = nullptr;
	set_bit(US_FLIDX_DISCONNECTING, &s.us->dflags);
	other.srb.host_private = &other;
	// Queueing still returns 0: the command is accepted and completed on the spot with
	// DID_NO_CONNECT, so the caller must not queue it again.
	EXPECT_EQ(usb_stor_queuecommand(&other.srb, count_done), 0);
	EXPECT_EQ(other.srb.result, DID_NO_CONNECT << 16);
	EXPECT_EQ(other.done_calls, 1);
	// Drops the wakeup left by the first command, which no loop has taken.
	s.us->cmnd_ready.done = 0;
}

// ---- Registration of the callback ----

TEST(UsbStorageCallback, RegistrationRules)
{
	// 1 is the one valid slot number here; its neighbours 0 and 2 are refused.
	EXPECT_EQ(zor_usb_callback_register(0, record_activity), -EINVAL);
	EXPECT_EQ(zor_usb_callback_register(2, record_activity), -EINVAL);
	EXPECT_EQ(zor_usb_callback_register(1, record_activity), 0);
	EXPECT_EQ(zor_usb_callback_register(1, record_activity), -EBUSY);
	EXPECT_EQ(zor_usb_callback_unregister(0), -EINVAL);
	EXPECT_EQ(zor_usb_callback_unregister(1), 0);
	// Registers once more to show that unregistering really emptied the slot.
	EXPECT_EQ(zor_usb_callback_register(1, record_activity), 0);
	EXPECT_EQ(zor_usb_callback_unregister(1), 0);
	activity.clear();
	usb_stor_report_activity(1, 1, 1);
	EXPECT_TRUE(activity.empty()) << "an empty slot calls nothing";
}

std::atomic<int> callback_state; // 1: entered, 2: may return, 3: returned
// Stays inside the callback until the test sets the state to 2, which keeps a call in flight for
// as long as needed.
void slow_callback(int, int, int)
{
	callback_state = 1;
	while (callback_state != 2)
		usleep(100);
	callback_state = 3;
}

// The module behind the callback may go as soon as unregistering returns.
TEST(UsbStorageCallback, UnregisterWaitsForCallsInFlight)
{
	callback_state = 0;
	ASSERT_EQ(zor_usb_callback_register(1, slow_callback), 0);
	std::thread caller([] { usb_stor_report_activity(1, 1, 1); });
	// Unregistering may start only once the callback has been entered; otherwise there might be no
	// call to wait for.
	while (callback_state != 1)
		usleep(100);
	std::atomic<bool> unregistered{false};
	std::thread remover([&] {
		EXPECT_EQ(zor_usb_callback_unregister(1), 0);
		unregistered = true;
	});
	// Gives an unregister that does not wait 20 ms to return and be caught. On a slow machine the
	// pause can miss such an error but cannot report a false one.
	usleep(20000);
	EXPECT_FALSE(unregistered) << "returned while the callback still ran";
	// Must come before the joins: the caller is stuck in the callback and the remover waits for
	// it.
	callback_state = 2;
	remover.join();
	caller.join();
	EXPECT_EQ(callback_state, 3);
	EXPECT_TRUE(unregistered);
}

// ---- The INQUIRY fill, /proc and "max_sectors" ----

TEST(UsbStorageScsi, InquiryFillOfAnAbsentUnit)
{
	sim_storage s;
	sim_storage_init(&s, US_PR_BULK, US_SC_SCSI, 0);
	// The product name has 17 characters, one more than its field, so the final 0 is cut.
	static const struct usb_stor_unusual_dev named = {"Vendor12", "Product1234567890", US_SC_DEVICE, US_PR_DEVICE, nullptr};
	s.us->unusual_dev = &named;
	sim_command cmd;
	cmd.set(s.host, inquiry, DMA_FROM_DEVICE, 36);
	// usb_stor_fill_inquiry gets only the device and finds the command's buffer through us->srb.
	s.us->srb = &cmd.srb;
	unsigned char data[36];
	memset(data, 0x41, sizeof(data));
	// 0x20 in the first INQUIRY byte says that no unit is connected at this LUN. The names are
	// then zeroed instead of filled in.
	data[0] = 0x20;
	usb_stor_fill_inquiry(s.us, data, 36);
	for (int i = 8; i < 36; i++)
		EXPECT_EQ(cmd.data[i], 0) << i;
	memset(data, 0x41, sizeof(data));
	data[0] = 0;
	// The digit a gives '0' + 10, which is the character ':', so 0x9a01 reads "9:01".
	s.udev->descriptor.bcdDevice = 0x9a01;
	usb_stor_fill_inquiry(s.us, data, 36);
	EXPECT_EQ(memcmp(cmd.data + 8, "Vendor12Product123456789", 24), 0) << "cut at 8 and 16";
	EXPECT_EQ(memcmp(cmd.data + 32, "9:01", 4), 0) << "each nibble as '0' plus its value";
	// Clears the names of the previous call, so anything found at byte 8 would come from the call
	// below.
	memset(cmd.data, 0, 36);
	usb_stor_fill_inquiry(s.us, data, 35);
	EXPECT_EQ(cmd.data[8], 0) << "shorter than 36: untouched";
	sim_storage_free(&s);
}

TEST(UsbStorageScsi, ProcText)
{
	sim_storage s;
	sim_storage_init(&s, US_PR_BULK, US_SC_SCSI, US_FL_SINGLE_LUN | US_FL_CAPACITY_OK | US_FL_GO_SLOW);
	// With no product name in the entry, the text falls back to the device's own string, "Stick".
	static const struct usb_stor_unusual_dev named = {"Entry vendor", nullptr, US_SC_DEVICE, US_PR_DEVICE, nullptr};
	s.us->unusual_dev = &named;
	s.host->host_no = 3;
	char product[] = "Stick";
	s.udev->product = product;
	static char page[4096];
	char *start = nullptr;
	const char *want = "   Host scsi3: usb-storage\n"
			   "       Vendor: Entry vendor\n"
			   "      Product: Stick\n"
			   "Serial Number: None\n"
			   "     Protocol: Transparent SCSI\n"
			   "    Transport: Bulk\n"
			   "       Quirks: SINGLE_LUN GO_SLOW CAPACITY_OK\n";
	// The last three arguments are the offset, the length limit and the direction, where 1 means a
	// write.
	int n = usb_stor_proc_info(s.host, page, &start, 0, 3072, 0);
	ASSERT_EQ(n, (int)strlen(want));
	EXPECT_EQ(std::string(start, n), want);
	// From offset 100 the result is the rest of the same text, with start moved to where it
	// begins.
	n = usb_stor_proc_info(s.host, page, &start, 100, 3072, 0);
	EXPECT_EQ(std::string(start, n), want + 100);
	// An offset past the end gives 0, which tells a reader of the file that it is finished.
	EXPECT_EQ(usb_stor_proc_info(s.host, page, &start, 5000, 3072, 0), 0);
	EXPECT_EQ(usb_stor_proc_info(s.host, page, &start, 0, 10, 0), 10);
	EXPECT_EQ(usb_stor_proc_info(s.host, page, &start, 0, 7, 1), 7) << "a write is taken and ignored";
	// The terminator row has no names and the device's product string is removed, so neither
	// source is left and both lines read "Unknown".
	s.us->unusual_dev = &us_unusual_dev_list[us_unusual_dev_count];
	s.udev->product = nullptr;
	n = usb_stor_proc_info(s.host, page, &start, 0, 3072, 0);
	EXPECT_NE(std::string(start, n).find("       Vendor: Unknown\n      Product: Unknown\n"), std::string::npos);
	sim_storage_free(&s);
}

TEST(UsbStorageScsi, MaxSectorsAttribute)
{
	struct device_attribute *attr = usb_stor_host_template.device_attrs[0];
	ASSERT_NE(attr, nullptr);
	EXPECT_STREQ(attr->attr.name, "max_sectors");
	EXPECT_EQ(attr->attr.mode, 0644);
	// The attribute reads and writes the limit of this queue, reached through the device's
	// request_queue. The host template's own limit is checked separately and stays at 240.
	struct request_queue q = {};
	q.max_sectors = 240;
	sim_command c;
	struct scsi_device *sdev = c.sdev;
	sdev->request_queue = &q;
	char buf[4096];
	EXPECT_EQ(attr->show(&sdev->sdev_gendev, attr, buf), 4);
	EXPECT_STREQ(buf, "240\n");
	// One above the largest accepted value; 1024 is stored further down. Neither refused write may
	// change the queue, as the check after them shows.
	EXPECT_EQ(attr->store(&sdev->sdev_gendev, attr, "1025\n", 5), -EINVAL);
	EXPECT_EQ(attr->store(&sdev->sdev_gendev, attr, "abc", 3), -EINVAL);
	EXPECT_EQ(q.max_sectors, 240u);
	EXPECT_EQ(attr->store(&sdev->sdev_gendev, attr, "1024\n", 5), 5);
	EXPECT_EQ(q.max_sectors, 1024u);
	EXPECT_EQ(usb_stor_host_template.max_sectors, 240);
	EXPECT_EQ(usb_stor_host_template.can_queue, 1);
	EXPECT_STREQ(usb_stor_host_template.proc_name, "usb-storage");
}

} // namespace
