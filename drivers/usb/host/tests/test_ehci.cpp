// The EHCI driver's pure parts over a fake register file and fake DMA
// pools: qTD lists, completions, and root-hub port requests.
#include <gtest/gtest.h>
#include "../ehci.h"
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Raised by dma_pool_alloc and lowered by dma_pool_free below; coherent memory is not counted.
// Tests compare it with a value read at their own start, because ehci_mem_init runs after the
// reset and whatever it takes belongs to the baseline.
int pool_allocs; // blocks handed out and not freed
// Compared with the timeout of each wait in the fake handshake. No time passes; INT_MAX stands for
// a bit that does not follow at all.
int status_lag_us; // how late a status bit follows what the driver wrote
// Counts failed waits that went through handshake_on_error_set_halt. A plain handshake that fails
// is not counted.
int forced_halts;
} // namespace
int tt_clears; // the hub driver asked to clear a TT buffer
namespace {

// The hcd and the driver's private part are one allocation, so ehci points into hcd and only hcd
// is freed. The registers are plain memory: what the driver writes stays there, and nothing reacts
// unless a test or the fake handshake changes it.
struct Ehci : ::testing::Test {
	struct usb_hcd *hcd;
	struct ehci_hcd *ehci;
	u32 regs[64]; // capability registers, operational ones from 0x20
	struct usb_device udev;
	struct usb_ep_record ep;
	struct device controller;
	void SetUp() override
	{
		pool_allocs = 0;
		// By default a wait succeeds only if the bit already has its value, so a test that wants a
		// late status must set the lag itself.
		status_lag_us = INT_MAX;
		forced_halts = 0;
		memset(regs, 0, sizeof(regs));
		memset(&controller, 0, sizeof(controller));
		hcd = static_cast<struct usb_hcd *>(calloc(1, sizeof(struct usb_hcd) + EHCI_PRIV_SIZE));
		hcd->self.controller = &controller;
		hcd->state = HC_STATE_RUNNING;
		set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
		ehci = hcd_to_ehci(hcd);
		irq_spin_lock_init(&ehci->lock);
		INIT_LIST_HEAD(&ehci->cached_itd_list);
		ehci->caps = reinterpret_cast<u8 *>(regs);
		ehci->regs = ehci->caps + 0x20;
		ehci->hcs_params = 6 | 1 << 4; // six ports with power control
		ehci->periodic_size = 1024;
		// -1 marks a periodic schedule that is off; disable_periodic is expected to put it back.
		ehci->next_uframe = -1;
		ASSERT_EQ(ehci_mem_init(ehci, GFP_KERNEL), 0);
		memset(&udev, 0, sizeof(udev));
		udev.speed = USB_SPEED_HIGH;
		udev.devnum = 2;
		memset(&ep, 0, sizeof(ep));
		INIT_LIST_HEAD(&ep.urb_list);
	}
	void TearDown() override
	{
		// Must come before the free, since ehci lives inside the hcd allocation.
		ehci_mem_cleanup(ehci);
		free(hcd);
	}
	// Ports count from 0 here but from 1 in hub requests. The first port register is at byte 0x64,
	// word 25, so portsc(1) is word 26 and belongs to the port that ehci_hub_control calls 2.
	u32 &portsc(int port) { return regs[(0x20 + 0x44) / 4 + port]; }
};

// One qTD as the list holds it.
struct Td {
	u32 pid;
	size_t len;
	// Compared for control rows only; the value in the bulk rows has no effect.
	bool toggle;
};

struct QtdRow {
	const char *name;
	unsigned int type;
	bool in;
	int length;
	unsigned int maxp;
	unsigned int flags;
	dma_addr_t buf;
	std::vector<Td> tds;
};

// Builds the qTD list of one URB per row without queueing it, then checks the split, the tokens
// and the links between the qTDs.
TEST_F(Ehci, QtdListRows)
{
	// The last row shows the split rule. A qTD spans five 4 KiB pages, and 0x30100 starts 256
	// bytes into one, which leaves 20224 bytes; cut down to whole 512-byte packets that is 19968.
	// The next qTD starts at 0x34f00 with room for 16640, cut to 16384, and 4608 bytes remain. A
	// zero-length packet is added only when the length is a multiple of the packet size: 1024 gets
	// one, while 1000 already ends in a short packet.
	const QtdRow rows[] = {
		{"control_in_18", PIPE_CONTROL, true, 18, 64, 0, 0x10000,
		 {{QTD_PID_SETUP, 8, false}, {QTD_PID_IN, 18, true}, {QTD_PID_OUT, 0, true}}},
		{"control_no_data_status_in", PIPE_CONTROL, false, 0, 64, 0, 0,
		 {{QTD_PID_SETUP, 8, false}, {QTD_PID_IN, 0, true}}},
		{"bulk_out_1024_zero_packet", PIPE_BULK, false, 1024, 512, end_with_zero_packet, 0x20000,
		 {{QTD_PID_OUT, 1024, false}, {QTD_PID_OUT, 0, false}}},
		{"bulk_out_1024_no_flag", PIPE_BULK, false, 1024, 512, 0, 0x20000, {{QTD_PID_OUT, 1024, false}}},
		{"bulk_out_1000_zero_packet_not_needed", PIPE_BULK, false, 1000, 512, end_with_zero_packet, 0x20000,
		 {{QTD_PID_OUT, 1000, false}}},
		{"bulk_in_40960_split_on_packets", PIPE_BULK, true, 40960, 512, 0, 0x30100,
		 {{QTD_PID_IN, 19968, false}, {QTD_PID_IN, 16384, false}, {QTD_PID_IN, 4608, false}}},
	};
	u8 setup[8] = {};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		struct urb urb = {};
		urb.device = &udev;
		urb.endpoint = &ep;
		ep.desc.wMaxPacketSize = r.maxp;
		// Transfer type in the top two bits, device address 2 from bit 8, direction in bit 7. The
		// endpoint number stays 0.
		urb.pipe = r.type << 30 | 2 << 8 | (r.in ? USB_DIR_IN : 0);
		urb.buffer_length = r.length;
		urb.buffer_bus_address = r.buf;
		urb.setup = setup;
		urb.flags = r.flags;
		struct list_head head;
		INIT_LIST_HEAD(&head);
		ASSERT_EQ(qh_urb_transaction(ehci, &urb, &head, GFP_KERNEL), 0);
		std::vector<struct ehci_qtd *> got;
		for (struct list_head *l = head.next; l != &head; l = l->next)
			got.push_back(list_entry(l, struct ehci_qtd, qtd_list));
		// Fatal on purpose: the loop indexes r.tds by the size of got, and got.back() needs at
		// least one entry.
		ASSERT_EQ(got.size(), r.tds.size());
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(QTD_PID(got[i]->hw_token), r.tds[i].pid) << i;
			// The length is kept twice. The controller counts the token's copy down as it moves
			// data, so the driver needs its own to work out how much arrived.
			EXPECT_EQ(got[i]->length, r.tds[i].len) << i;
			EXPECT_EQ(QTD_LENGTH(got[i]->hw_token), r.tds[i].len) << i;
			// SETUP goes out as DATA0, while the data and status stages both start with DATA1.
			if (r.type == PIPE_CONTROL) {
				EXPECT_EQ(!!(got[i]->hw_token & QTD_TOGGLE), r.tds[i].toggle) << i;
			}
			// Just the last qTD interrupts, so a URB split into three still raises a single
			// completion interrupt.
			EXPECT_EQ(!!(got[i]->hw_token & QTD_IOC), i + 1 == got.size()) << i;
			if (i + 1 < got.size()) {
				EXPECT_EQ(got[i]->hw_next, QTD_NEXT(got[i + 1]->qtd_dma)) << i;
			}
		}
		EXPECT_EQ(got.back()->hw_alt_next, EHCI_LIST_END) << "short reads end the URB quietly";
		// The list was never attached to a QH, so no scan will free these blocks.
		qtd_list_free(ehci, &head);
	}
}

// With reject_short the alternate pointer must lead to the async head's dummy qTD, not to the list
// end that the rows above expect. With no_completion_interrupt even the last qTD carries no IOC
// bit.
TEST_F(Ehci, ShortNotOkInKeepsTheDummyAsAlternate)
{
	struct urb urb = {};
	urb.device = &udev;
	urb.endpoint = &ep;
	ep.desc.wMaxPacketSize = 512;
	urb.pipe = PIPE_BULK << 30 | USB_DIR_IN;
	urb.buffer_length = 512;
	urb.flags = reject_short | no_completion_interrupt;
	struct list_head head;
	INIT_LIST_HEAD(&head);
	ASSERT_EQ(qh_urb_transaction(ehci, &urb, &head, GFP_KERNEL), 0);
	struct ehci_qtd *qtd = list_entry(head.next, struct ehci_qtd, qtd_list);
	EXPECT_EQ(qtd->hw_alt_next, QTD_NEXT(ehci->async->dummy->qtd_dma));
	EXPECT_EQ(qtd->hw_token & QTD_IOC, 0u);
	qtd_list_free(ehci, &head);
}

// One byte over 16 KiB. The URB has neither a setup packet nor a buffer, so the refusal has to
// come before any qTD is built.
TEST_F(Ehci, ControlOf16385BytesIsRefused)
{
	struct urb urb = {};
	urb.device = &udev;
	urb.endpoint = &ep;
	ep.desc.wMaxPacketSize = 64;
	urb.pipe = PIPE_CONTROL << 30 | USB_DIR_IN;
	urb.buffer_length = 16385;
	int before = pool_allocs;
	EXPECT_EQ(ehci_urb_enqueue(hcd, &urb, GFP_KERNEL), -EMSGSIZE);
	EXPECT_EQ(pool_allocs, before) << "nothing built";
}

struct PortRow {
	const char *name;
	u32 portsc;
	bool owner_after; // handed to the companion
	bool resetting;	  // reset signalling started
};

TEST_F(Ehci, PortResetRows)
{
	// Bit 10 alone in the line state is the K state, which a low-speed device shows when idle. It
	// says something about speed only while the port is disabled, so the third row, with PORT_PE
	// set, is reset like a high-speed port.
	const PortRow rows[] = {
		{"low_speed_goes_to_companion_unreset", PORT_CONNECT | PORT_POWER | 1u << 10, true, false},
		{"full_or_high_speed_is_reset", PORT_CONNECT | PORT_POWER, false, true},
		{"enabled_low_line_state_is_reset", PORT_CONNECT | PORT_PE | PORT_POWER | 1u << 10, false, true},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		portsc(0) = r.portsc;
		// Zero means no reset is running. A deadline left by an earlier row would make the last
		// check meaningless.
		ehci->reset_done[0] = 0;
		ASSERT_EQ(ehci_hub_control(hcd, SetPortFeature, USB_PORT_FEAT_RESET, 1, nullptr, 0), 0);
		EXPECT_EQ(!!(portsc(0) & PORT_OWNER), r.owner_after);
		EXPECT_EQ(!!(portsc(0) & PORT_RESET), r.resetting);
		EXPECT_EQ(ehci->reset_done[0] != 0, r.resetting);
	}
}

// The reset is started, polled too early, then polled after its time. Nothing plays a controller
// that sets PORT_PE, so the port comes out disabled, which is how a full-speed device looks to
// EHCI.
TEST_F(Ehci, FullSpeedDeviceIsHandedOverWhenTheResetLeavesItDisabled)
{
	portsc(1) = PORT_CONNECT | PORT_POWER;
	ASSERT_EQ(ehci_hub_control(hcd, SetPortFeature, USB_PORT_FEAT_RESET, 2, nullptr, 0), 0);
	u8 buf[4];
	ASSERT_EQ(ehci_hub_control(hcd, GetPortStatus, 0, 2, reinterpret_cast<char *>(buf), 4), 0);
	EXPECT_TRUE(buf[0] & USB_PORT_STAT_RESET) << "still resetting before 50 ms";
	// The fake clock has one jiffy per millisecond, so this passes the 50 ms of reset signalling.
	jiffies = jiffies + 60;
	ASSERT_EQ(ehci_hub_control(hcd, GetPortStatus, 0, 2, reinterpret_cast<char *>(buf), 4), 0);
	// The reply is little endian: status in the low 16 bits, changes in the high 16. C_RESET is
	// feature 20, so it is bit 20 of the whole word, or bit 4 of buf[2].
	u32 status = buf[0] | buf[1] << 8 | buf[2] << 16 | (u32)buf[3] << 24;
	EXPECT_TRUE(status & 1u << USB_PORT_FEAT_C_RESET);
	EXPECT_FALSE(status & USB_PORT_STAT_ENABLE);
	EXPECT_TRUE(portsc(1) & PORT_OWNER) << "not enabled after the reset: full speed";
	EXPECT_EQ(ehci->reset_done[1], 0u);
}

// Takes both the port status request and the status bitmap through an over-current event, first
// with ehci_ignore_oc off and then with it on.
TEST_F(Ehci, OverCurrentChangeUnlessIgnored)
{
	for (int ignore : {0, 1}) {
		SCOPED_TRACE(ignore);
		ehci_ignore_oc = ignore;
		portsc(2) = PORT_POWER | PORT_OC | PORT_OCC;
		u8 buf[4];
		ASSERT_EQ(ehci_hub_control(hcd, GetPortStatus, 0, 3, reinterpret_cast<char *>(buf), 4), 0);
		// buf[2] is the low byte of the change word, hence the 16 taken off: feature 19 becomes
		// bit 3.
		EXPECT_EQ(!!(buf[2] & 1 << (USB_PORT_FEAT_C_OVER_CURRENT - 16)), !ignore);
		EXPECT_EQ(!!(portsc(2) & PORT_POWER), !!ignore) << "power goes off on over-current";
		char map[2] = {};
		// Set again because the request above may have altered the register, and the bitmap check
		// needs the same starting point.
		portsc(2) = PORT_POWER | PORT_OC | PORT_OCC; // a change bit stays until written with a 1
		EXPECT_EQ(ehci_hub_status_data(hcd, map) > 0, !ignore);
	}
	// The setting is a global that outlives the fixture, so later tests would inherit the 1.
	ehci_ignore_oc = 0;
}

TEST_F(Ehci, HubDescriptorAndBadPorts)
{
	u8 desc[16] = {};
	ASSERT_EQ(ehci_hub_control(hcd, GetHubDescriptor, USB_DT_HUB << 8, 0, reinterpret_cast<char *>(desc), 16),
		  0);
	// Length 9, type 0x29, six ports, characteristics 0x0009 for power switching and over-current
	// reporting per port, then 10 units of 2 ms until power is good. The last two bytes are the
	// removable bitmap and the port power mask.
	const u8 want[] = {9, 0x29, 6, 0x09, 0x00, 10, 0, 0x00, 0xff};
	EXPECT_EQ(memcmp(desc, want, sizeof(want)), 0);
	u8 buf[4];
	// Valid ports run from 1 to 6, so 0 and 7 probe both ends. -EPIPE is how a hub request reports
	// a stall.
	EXPECT_EQ(ehci_hub_control(hcd, GetPortStatus, 0, 0, reinterpret_cast<char *>(buf), 4), -EPIPE);
	EXPECT_EQ(ehci_hub_control(hcd, GetPortStatus, 0, 7, reinterpret_cast<char *>(buf), 4), -EPIPE);
	// The index holds port 1 in its low byte and test selector 6 in the high one; USB 2.0 defines
	// selectors 1 to 5.
	EXPECT_EQ(ehci_hub_control(hcd, SetPortFeature, USB_PORT_FEAT_TEST, 1 | 6 << 8, nullptr, 0), -EPIPE);
	EXPECT_EQ(ehci_hub_control(hcd, 0xa001, 0, 0, nullptr, 0), -EPIPE);
}

// The rows build on each other, so their order matters. Port N is bit N-1: "2" gives 0x2, "3" adds
// 0x4 to make 0x6, "-2" takes 0x2 away, and each refused input must leave 0x4 as it was.
TEST_F(Ehci, CompanionRows)
{
	struct {
		const char *input;
		int err;
		unsigned long ports; // dedicated afterwards
	} rows[] = {
		{"2", 0, 0x2}, {"3\n", 0, 0x6}, {"-2", 0, 0x4}, {"0", -ENOENT, 0x4},
		{"7", -ENOENT, 0x4}, {"-7", -ENOENT, 0x4}, {"x", -EINVAL, 0x4},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.input);
		EXPECT_EQ(ehci_companion_store(ehci, r.input), r.err);
		EXPECT_EQ(ehci->companion_ports, r.ports);
	}
}

// The interrupt threshold is a power of two placed from bit 16, so 6 sets bit 22, and values
// outside 0 to 6 count as 0. Park mode needs bit 2 of hcc and is capped at 3. Bit 1 of hcc allows
// a shorter frame list: the value 2 from bit 2 selects 256 entries and must also come back through
// size.
TEST_F(Ehci, CommandImageRows)
{
	struct {
		const char *name;
		int thresh;
		unsigned int park;
		u32 hcc;
		u32 command;
		unsigned int size;
	} rows[] = {
		{"defaults", 0, 0, 0, 1u << 16, 1024},
		{"thresh_6", 6, 0, 0, 1u << 22, 1024},
		{"thresh_7_is_0", 7, 0, 0, 1u << 16, 1024},
		{"thresh_negative_is_0", -1, 0, 0, 1u << 16, 1024},
		{"park_5_is_3", 0, 5, 1u << 2, 1u << 16 | CMD_PARK | 3u << 8, 1024},
		{"park_without_capability", 0, 2, 0, 1u << 16, 1024},
		{"programmable_list_256", 0, 0, 1u << 1, 1u << 16 | 2u << 2, 256},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ehci_log2_irq_thresh = r.thresh;
		ehci_park = r.park;
		unsigned int size = 1024;
		EXPECT_EQ(ehci_command_image(r.hcc, &size), r.command);
		EXPECT_EQ(size, r.size);
	}
	// Both are globals, so they go back to their defaults for the tests that follow.
	ehci_log2_irq_thresh = 0;
	ehci_park = 0;
}

TEST_F(Ehci, LastQhLeavingTheRingTurnsTheScheduleOffAfter50Ms)
{
	struct ehci_qh *qh = ehci_qh_alloc(ehci, GFP_KERNEL);
	ASSERT_NE(qh, nullptr);
	qh->dev = &udev;
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// As the ring holds it: linked after the head, with the ring's reference.
	qh->qh_state = QH_STATE_LINKED;
	ehci->async->qh_next.qh = qh;
	// From here there are two references: the ring's, dropped as the unlink ends, and the test's
	// own, dropped by the qh_put at the end.
	qh_get(qh);
	start_unlink_async(ehci, qh);
	EXPECT_EQ(ehci->reclaim, qh);
	EXPECT_TRUE(regs[0x20 / 4] & CMD_IAAD) << "doorbell rung";
	// Called by hand in place of the async-advance interrupt that would answer the doorbell.
	end_unlink_async(ehci);
	spin_unlock_irqrestore(&ehci->lock, flags);
	EXPECT_EQ(ehci->async->qh_next.qh, nullptr);
	EXPECT_TRUE(test_bit(TIMER_ASYNC_OFF, &ehci->actions));
	// The fake mod_timer just records the time, and jiffies stands still during the test, so the
	// match can be exact.
	EXPECT_EQ(ehci->watchdog.expires, jiffies + 50);
	EXPECT_EQ(qh->qh_state, QH_STATE_IDLE);
	qh_put(qh);
}

// The periodic status follows its enable only at a frame boundary, and an
// emulated controller on a loaded host is often later than a frame. Only a
// controller that never follows may be halted; the last user leaving never
// halts it, since the schedule is wanted off either way.
TEST_F(Ehci, SlowPeriodicStatusDoesNotHaltTheBus)
{
	constexpr int never = INT_MAX;
	const struct {
		const char *name;
		bool enable;
		int lag_us;
		int status;
		bool halted;
	} rows[] = {
		{"disable_status_at_once", false, 0, 0, false},
		{"disable_status_after_1200us", false, 1200, 0, false},
		{"disable_status_after_15ms", false, 15000, 0, false},
		{"disable_status_never", false, never, 0, false},
		{"enable_status_after_1200us", true, 1200, 0, false},
		{"enable_status_after_15ms", true, 15000, 0, false},
		{"enable_status_never", true, never, -ETIMEDOUT, true},
	};
	// References into the register memory, so the checks after the call see what the driver wrote.
	u32 &cmd = regs[(0x20 + EHCI_USBCMD) / 4], &sts = regs[(0x20 + EHCI_USBSTS) / 4];
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		status_lag_us = r.lag_us;
		forced_halts = 0;
		hcd->state = HC_STATE_RUNNING;
		// The status still shows the opposite of the enable just written.
		cmd = CMD_RUN | (r.enable ? 0 : CMD_PSE);
		// Before a disable, the earlier enable has not shown yet: PSE is set and PSS clear. Before
		// an enable it is the other way round, with PSS still set from a schedule already switched
		// off.
		sts = r.enable ? STS_PSS : 0;
		// A count of users: 0 makes the enable the first one, 1 makes the disable the last one.
		ehci->periodic_sched = r.enable ? 0 : 1;
		ehci->next_uframe = r.enable ? -1 : 8;
		EXPECT_EQ(r.enable ? enable_periodic(ehci) : disable_periodic(ehci), r.status);
		EXPECT_EQ(forced_halts, r.halted ? 1 : 0);
		EXPECT_EQ(hcd->state, r.halted ? HC_STATE_HALT : HC_STATE_RUNNING);
		// The remaining checks describe a running controller.
		if (r.halted)
			continue;
		EXPECT_EQ(!!(cmd & CMD_PSE), r.enable);
		if (!r.enable) {
			EXPECT_EQ(ehci->next_uframe, -1);
		}
	}
	// Reads from a removed controller return all ones. That must surface as -ENODEV and not be
	// taken for a late status that calls for a halt.
	sts = ~0u; // the controller is gone
	ehci->periodic_sched = 1;
	forced_halts = 0;
	EXPECT_EQ(disable_periodic(ehci), -ENODEV);
	EXPECT_EQ(forced_halts, 0);
}

TEST_F(Ehci, SuspendWithRemoteWakeupWhileAPortResumesIsRefused)
{
	struct usb_device rh = {};
	rh.dev.power.can_wakeup = 1;
	rh.dev.power.should_wakeup = 1;
	hcd->self.root_hub = &rh;
	// Set beforehand because the fake ehci_halt touches no register.
	regs[(0x20 + EHCI_USBSTS) / 4] = STS_HALT;
	// A nonzero deadline marks port 4 as resuming.
	ehci->reset_done[3] = jiffies + 20;
	EXPECT_EQ(ehci_bus_suspend(hcd), -EBUSY);
	EXPECT_EQ(hcd->state, HC_STATE_RUNNING) << "nothing changed";
	rh.dev.power.should_wakeup = 0; // without remote wake-up the resume does not matter
	EXPECT_EQ(ehci_bus_suspend(hcd), 0);
	EXPECT_EQ(hcd->state, HC_STATE_SUSPENDED);
	// Without remote wake-up, port changes must not interrupt a suspended bus, so STS_PCD is left
	// out of the mask.
	EXPECT_EQ(regs[(0x20 + EHCI_USBINTR) / 4], INTR_MASK & ~STS_PCD);
	// rh is on this function's stack, while hcd is still used in TearDown.
	hcd->self.root_hub = nullptr;
}

// A bulk IN URB queued on the ring; the test plays the controller by
// editing the qTD tokens, then lets the scan collect them.
struct EhciBulk : Ehci {
	struct urb &urb = *static_cast<struct urb *>(calloc(1, sizeof(struct urb)));
	int completions = 0;
	// gtest destroys the fixture after TearDown, so the URB outlives the driver's clean-up.
	~EhciBulk() { free(&urb); }
	static void complete(struct urb *u) { static_cast<EhciBulk *>(u->context)->completions++; }
	void SetUp() override
	{
		Ehci::SetUp();
		ep.desc.bEndpointAddress = 0x81;
		ep.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
		ep.desc.wMaxPacketSize = 512;
		memset(&urb, 0, sizeof(urb));
		urb.device = &udev;
		urb.endpoint = &ep;
		urb.pipe = PIPE_BULK << 30 | 2 << 8 | 1 << 15 | USB_DIR_IN;
		urb.buffer_length = 512;
		urb.buffer_bus_address = 0x200000;
		urb.status = -EINPROGRESS;
		urb.completion = complete;
		urb.context = this;
	}
	// Valid between the first enqueue, which stores the QH in the endpoint, and release(), which
	// expects the pointer to be null again.
	struct ehci_qh *qh() { return static_cast<struct ehci_qh *>(ep.hcpriv); }
	// The list must not be empty, or the list head itself would be read as a qTD.
	struct ehci_qtd *first_qtd() { return list_entry(qh()->qtd_list.next, struct ehci_qtd, qtd_list); }
	void scan()
	{
		// FRINDEX counts microframes, eight to a frame.
		regs[(0x20 + EHCI_FRINDEX) / 4] += 8; // a new frame: every QH is looked at again
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		ehci_work(ehci);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
	// Lets the ring's unlink finish (the async-advance interrupt) and
	// frees the endpoint's QH.
	void release()
	{
		// 64 microframes are 8 frames. Call this once the URBs have completed: the scan then finds
		// the QH empty and starts its unlink.
		regs[(0x20 + EHCI_FRINDEX) / 4] += 64; // idle long enough to leave the ring
		scan();
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		if (ehci->reclaim)
			end_unlink_async(ehci);
		spin_unlock_irqrestore(&ehci->lock, flags);
		ehci_endpoint_disable(hcd, &ep);
		EXPECT_EQ(ep.hcpriv, nullptr);
	}
};

TEST_F(EhciBulk, ShortReadCompletesWithTheBytesReceived)
{
	for (unsigned int flags : {0u, (unsigned int)reject_short}) {
		SCOPED_TRACE(flags);
		urb.flags = flags;
		// The same URB is queued twice, so what the previous round changed is put back by hand.
		urb.actual_bytes = 0;
		completions = 0;
		int before = pool_allocs;
		ASSERT_EQ(ehci_urb_enqueue(hcd, &urb, GFP_KERNEL), 0);
		struct ehci_qtd *qtd = first_qtd();
		// Plays a controller that finished early: the active bit goes off, and the length field,
		// which counts bytes still to move, is left at 12, so 512 - 12 = 500 arrived.
		qtd->hw_token = (qtd->hw_token & ~(QTD_STS_ACTIVE | 0x7fffu << 16)) | 12u << 16; // 500 of 512
		scan();
		EXPECT_EQ(completions, 1);
		EXPECT_EQ(urb.actual_bytes, 500);
		// The core turns a short read into -EREMOTEIO for reject_short.
		EXPECT_EQ(urb.status, 0);
		EXPECT_TRUE(list_empty(&qh()->qtd_list));
		release();
		EXPECT_EQ(pool_allocs, before) << "QH and qTDs freed";
	}
}

TEST_F(EhciBulk, TransactionErrorsAreRetried32TimesBeforeEproto)
{
	int before = pool_allocs;
	ASSERT_EQ(ehci_urb_enqueue(hcd, &urb, GFP_KERNEL), 0);
	int retries = 0;
	// The limit of 40 ends the loop even if the URB never fails. The driver is expected to re-arm
	// the same qTD after each of the first 32 errors, so the 33rd pass is the one that completes
	// the URB.
	for (; retries < 40 && completions == 0; retries++) {
		struct ehci_qtd *qtd = first_qtd();
		// Error counter run down to 0 by errors: halted.
		qtd->hw_token = (qtd->hw_token & ~(QTD_STS_ACTIVE | 3u << 10)) | QTD_STS_HALT | QTD_STS_XACT;
		scan();
	}
	EXPECT_EQ(retries, 33) << "32 retries, then the URB fails";
	EXPECT_EQ(urb.status, -EPROTO);
	release();
	EXPECT_EQ(pool_allocs, before);
}

TEST_F(EhciBulk, FailedSplitAsksTheHubToClearItsTtStallDoesNot)
{
	struct usb_device hubdev = {};
	hubdev.devnum = 4;
	struct usb_tt tt = {};
	tt.hub = &hubdev;
	udev.speed = USB_SPEED_FULL;
	udev.translator = &tt;
	ep.desc.wMaxPacketSize = 64;
	urb.buffer_length = 64;
	// Both rows halt with the error counter still at 3. With no error bit set that means the
	// device stalled, which leaves nothing behind in the translator. A missed microframe may leave
	// a split half done in the hub, so its buffer has to be cleared.
	struct {
		const char *name;
		u32 token_bits; // with the halt
		int status;
		int clears;
	} rows[] = {
		{"missed_microframe", QTD_STS_MMF | 3u << 10, -EPROTO, 1},
		{"stall", 3u << 10, -EPIPE, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		tt_clears = 0;
		completions = 0;
		ASSERT_EQ(ehci_urb_enqueue(hcd, &urb, GFP_KERNEL), 0);
		struct ehci_qtd *qtd = first_qtd();
		qtd->hw_token = (qtd->hw_token & ~(QTD_STS_ACTIVE | 3u << 10)) | QTD_STS_HALT | r.token_bits;
		scan();
		EXPECT_EQ(completions, 1);
		EXPECT_EQ(urb.status, r.status);
		EXPECT_EQ(tt_clears, r.clears);
		// Frees the QH, so the next row starts with a new one and not with the halted one.
		release();
	}
}

TEST_F(Ehci, SplitInterruptNeverStartsInMicroframe6Or7)
{
	struct usb_device hubdev = {};
	hubdev.devnum = 4;
	struct usb_tt tt = {};
	tt.hub = &hubdev;
	udev.speed = USB_SPEED_FULL;
	udev.translator = &tt;
	udev.translator_port = 1;
	ep.desc.bEndpointAddress = 0x81;
	ep.desc.bmAttributes = USB_ENDPOINT_XFER_INT;
	ep.desc.wMaxPacketSize = 8;
	struct urb urb = {};
	urb.device = &udev;
	// The endpoint is polled each frame through the translator, so it needs a start split and,
	// later in the same frame, complete splits. A start in microframe 6 or 7 would push those into
	// the next frame.
	urb.endpoint = &ep;
	urb.pipe = PIPE_INTERRUPT << 30 | 2 << 8 | 1 << 15 | USB_DIR_IN;
	urb.interval = 1;
	struct ehci_qh *qh = qh_make(ehci, &urb, GFP_KERNEL);
	ASSERT_NE(qh, nullptr);
	EXPECT_EQ(qh->period, 1);
	EXPECT_GT(qh->c_usecs, 0);
	// Fill microframes 0-5 of every frame so only 6 and 7 have room.
	struct ehci_qh filler = {};
	// 100 us is the 80 percent of a 125 us microframe that USB 2.0 allows for periodic transfers,
	// so the microframes in the mask 0x3f have no room left.
	filler.usecs = 100;
	filler.hw_info2 = 0x3f;
	filler.hw_next = EHCI_LIST_END;
	filler.dev = &udev;
	for (unsigned int f = 0; f < ehci->periodic_size; f++) {
		// One filler serves all frames. The shadow entry gives the driver its pointer, and the tag
		// in the hardware entry marks it as a QH; 0x1000 is not the filler's real address.
		ehci->pshadow[f].qh = &filler;
		ehci->periodic[f] = QH_NEXT(0x1000);
	}
	EXPECT_EQ(qh_schedule(ehci, qh), -ENOSPC);
	// The filler must be gone before the second attempt, and before clean-up could meet a pointer
	// to this stack object.
	for (unsigned int f = 0; f < ehci->periodic_size; f++) {
		ehci->pshadow[f].ptr = nullptr;
		ehci->periodic[f] = EHCI_LIST_END;
	}
	// With room anywhere it takes microframe 0 and completes in 1-3.
	ASSERT_EQ(qh_schedule(ehci, qh), 0);
	EXPECT_EQ(qh->hw_info2 & QH_SMASK, 0x01u);
	// The complete-split mask starts at bit 8, so 0x0e00 has bits 1, 2 and 3 set, for microframes
	// 1 to 3.
	EXPECT_EQ(qh->hw_info2 & QH_CMASK, 0x0e00u);
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	// The QH has to leave the schedule before the test's reference is dropped.
	intr_deschedule(ehci, qh);
	spin_unlock_irqrestore(&ehci->lock, flags);
	qh_put(qh);
}

// A full-speed device behind a hub's transaction translator, and an
// isochronous OUT endpoint of it.
struct EhciIso : Ehci {
	// hub and tt are members and not locals because udev points to them for the life of the
	// fixture.
	struct usb_device hub;
	struct usb_tt tt;
	// Owns the URBs. The completion callback does not free them, so tests can still read their
	// results afterwards.
	std::vector<struct urb *> urbs;
	int completions = 0;
	void SetUp() override
	{
		Ehci::SetUp();
		memset(&hub, 0, sizeof(hub));
		hub.devnum = 5;
		memset(&tt, 0, sizeof(tt));
		tt.hub = &hub;
		udev.speed = USB_SPEED_FULL;
		udev.translator = &tt;
		udev.translator_port = 2;
		ep.desc.bEndpointAddress = 0x02;
		ep.desc.bmAttributes = USB_ENDPOINT_XFER_ISOC;
		ep.desc.wMaxPacketSize = 400;
		ep.enabled = 1;
	}
	void TearDown() override
	{
		for (struct urb *u : urbs)
			free(u);
		Ehci::TearDown();
	}
	static void complete(struct urb *u) { static_cast<EhciIso *>(u->context)->completions++; }
	// Packets lie end to end in one buffer: with a length of 100, packet 1 starts at offset 100.
	// The interval counts frames at full speed and microframes at high speed. The packet array
	// follows the URB in the same allocation.
	struct urb *iso_urb(int packets, int length, int interval)
	{
		auto *u = static_cast<struct urb *>(calloc(1, sizeof(struct urb) + packets * sizeof(struct usb_iso_packet)));
		u->device = &udev;
		u->endpoint = &ep;
		u->pipe = PIPE_ISOCHRONOUS << 30 | 2 << 8 | 2 << 15;
		u->interval = interval;
		u->packet_count = packets;
		u->buffer_length = packets * length;
		u->buffer_bus_address = 0x100000;
		for (int i = 0; i < packets; i++)
			u->iso_packets[i] = {(u32)(i * length), (u32)length, 0, 0};
		u->completion = complete;
		u->context = this;
		urbs.push_back(u);
		return u;
	}
	// The controller finishes every siTD; the scan gives the URBs back.
	void finish_all()
	{
		// For full-speed streams only: it reads each shadow entry as a siTD, which would be wrong
		// for a frame that holds an iTD. Clearing the count as well as the active bit says that no
		// bytes were left over.
		for (unsigned int f = 0; f < ehci->periodic_size; f++)
			for (struct ehci_sitd *sitd = ehci->pshadow[f].sitd; sitd; sitd = sitd->sitd_next.sitd)
				sitd->hw_results &= ~(SITD_STS_ACTIVE | 0x3ffu << 16);
		hcd->state = HC_STATE_HALT; // scan everything
		unsigned long flags;
		spin_lock_irqsave(&ehci->lock, flags);
		scan_periodic(ehci);
		spin_unlock_irqrestore(&ehci->lock, flags);
	}
};

// A full-speed start split carries at most 188 bytes, so 400 bytes need three, in microframes 0 to
// 2, which gives the mask 0x07.
TEST_F(EhciIso, FullSpeedOutOf400BytesUsesThreeStartSplitsWithBegin)
{
	int before = pool_allocs;
	struct urb *u = iso_urb(1, 400, 1);
	ASSERT_EQ(ehci_iso_submit(ehci, u, GFP_KERNEL), 0);
	// FRINDEX is still 0, so now is frame 0.
	EXPECT_GE(u->first_frame, 10) << "at least 10 frames after now";
	struct ehci_sitd *sitd = ehci->pshadow[u->first_frame].sitd;
	ASSERT_NE(sitd, nullptr);
	EXPECT_EQ(ehci->periodic[u->first_frame], (u32)sitd->sitd_dma | Q_TYPE_SITD);
	EXPECT_EQ(sitd->hw_uframe & 0xff, 0x07u) << "S-mask";
	EXPECT_EQ(sitd->hw_uframe & 0xff00, 0u) << "no complete split for OUT";
	EXPECT_EQ(sitd->hw_buf[1] & 0x1f, 3u | SITD_TP_BEGIN);
	// Translator port 2, hub address 5, endpoint 2 and device 2, from the top byte down.
	EXPECT_EQ(sitd->hw_fullspeed_ep, 2u << 24 | 5u << 16 | 2u << 8 | 2u);
	EXPECT_EQ((sitd->hw_results >> 16) & 0x3ff, 400u);
	EXPECT_GT(hcd->self.periodic_bandwidth, -1);

	finish_all();
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(u->status, 0);
	EXPECT_EQ(u->iso_packets[0].actual_length, 400u);
	EXPECT_EQ(hcd->self.bandwidth_isoc_reqs, 0);
	EXPECT_EQ(hcd->self.periodic_bandwidth, 0);
	EXPECT_EQ(ep.hcpriv, nullptr) << "the idle stream is released";
	EXPECT_EQ(pool_allocs, before);
}

// A high-speed stream: the scan finds one packet done and one the
// controller never reached.
TEST_F(EhciIso, PacketStillActiveWhenScannedLateIsExdev)
{
	udev.speed = USB_SPEED_HIGH;
	udev.translator = nullptr;
	ep.desc.wMaxPacketSize = 512;
	int before = pool_allocs;
	// An interval of 8 microframes is one frame, so the two packets fall in neighbouring frames
	// and need an iTD each.
	struct urb *u = iso_urb(2, 512, 8);
	ASSERT_EQ(ehci_iso_submit(ehci, u, GFP_KERNEL), 0);
	// 80 microframes, for example, would be frame 10; the remainder wraps it into the frame list.
	unsigned int frame = (u->first_frame >> 3) % ehci->periodic_size; // high speed counts microframes
	// index tells which packet each of the eight microframe slots carries. The loop below marks
	// the slot of packet 0 as finished with 512 bytes and leaves the iTD of packet 1 untouched.
	struct ehci_itd *itd = ehci->pshadow[frame].itd;
	ASSERT_NE(itd, nullptr);
	ASSERT_EQ(ehci->periodic[frame], (u32)itd->itd_dma | Q_TYPE_ITD);
	// Packet 0 done with 512 bytes; packet 1, a frame later, still active.
	for (unsigned int uf = 0; uf < 8; uf++)
		if (itd->index[uf] == 0)
			itd->hw_transaction[uf] = 512u << 16;
	hcd->state = HC_STATE_HALT; // scan everything, as late as it gets
	unsigned long flags;
	spin_lock_irqsave(&ehci->lock, flags);
	scan_periodic(ehci);
	spin_unlock_irqrestore(&ehci->lock, flags);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(u->iso_packets[0].status, 0);
	EXPECT_EQ(u->iso_packets[0].actual_length, 512u);
	// The missed packet gets its own error, and the URB still completes, once.
	EXPECT_EQ(u->iso_packets[1].status, -EXDEV);
	EXPECT_EQ(hcd->self.periodic_bandwidth, 0);
	EXPECT_EQ(pool_allocs, before);
}

TEST_F(EhciIso, RefusalsLeaveNothingBehind)
{
	int before = pool_allocs;
	// 1024 packets, one per frame, would fill the whole 1024-entry schedule.
	struct urb *too_long = iso_urb(1024, 8, 1);
	EXPECT_EQ(ehci_iso_submit(ehci, too_long, GFP_KERNEL), -EFBIG);
	EXPECT_EQ(ep.hcpriv, nullptr);
	EXPECT_EQ(pool_allocs, before);
	EXPECT_TRUE(list_empty(&ep.urb_list));

	struct urb *first = iso_urb(2, 100, 1);
	ASSERT_EQ(ehci_iso_submit(ehci, first, GFP_KERNEL), 0);
	// The first URB fixed the stream's interval at 1, so a URB asking for 2 cannot join it.
	struct urb *other_interval = iso_urb(2, 100, 2);
	EXPECT_EQ(ehci_iso_submit(ehci, other_interval, GFP_KERNEL), -EINVAL);
	struct urb *next = iso_urb(2, 100, 1);
	ASSERT_EQ(ehci_iso_submit(ehci, next, GFP_KERNEL), 0);
	// The first URB covers two frames, so the next begins exactly two later.
	EXPECT_EQ(next->first_frame, first->first_frame + 2) << "follows the stream without a gap";
	finish_all();
	// Two and not three: the refused URB must not be given back.
	EXPECT_EQ(completions, 2);
	EXPECT_EQ(pool_allocs, before);
}

} // namespace

extern "C" {
struct dma_pool *dma_pool_create(const char *, struct device *, size_t size, size_t, size_t)
{
	// Only the block size is kept; dma_pool_alloc uses a fixed alignment.
	auto *p = static_cast<struct dma_pool *>(calloc(1, sizeof(struct dma_pool)));
	p->size = size;
	return p;
}
void dma_pool_destroy(struct dma_pool *pool) { free(pool); }
void *dma_pool_alloc(struct dma_pool *pool, gfp_t, dma_addr_t *handle)
{
	// The hardware keeps type and end bits in the low five bits of a link, so blocks must be
	// 32-byte aligned. The size is rounded up to match: 100 becomes 128. The memory is not
	// cleared, so the driver must fill in what it relies on.
	void *v = aligned_alloc(32, (pool->size + 31) & ~31ul);
	*handle = reinterpret_cast<dma_addr_t>(v);
	pool_allocs++;
	return v;
}
void dma_pool_free(struct dma_pool *, void *vaddr, dma_addr_t)
{
	pool_allocs--;
	free(vaddr);
}
void *dma_alloc_coherent(struct device *, size_t size, dma_addr_t *dma, gfp_t)
{
	// Page alignment, as the controller requires for its frame list.
	void *v = aligned_alloc(4096, size);
	*dma = reinterpret_cast<dma_addr_t>(v);
	return v;
}
void dma_free_coherent(struct device *, size_t, void *vaddr, dma_addr_t) { free(vaddr); }
}

// What the schedules call of the rest of the driver and of the framework.
int ehci_ignore_oc;
int ehci_log2_irq_thresh;
unsigned int ehci_park;
// A register bit the driver waits for reaches its value status_lag_us
// after the wait starts, so a wait shorter than that times out.
int handshake(struct ehci_hcd *ehci, unsigned int off, u32 mask, u32 done, int usec)
{
	auto *reg = reinterpret_cast<u32 *>(ehci->regs + off);
	if (*reg == ~0u)
		return -ENODEV;
	// Each wait is judged alone, so several short waits do not add up: a lag of 15000 needs a
	// single wait of at least 15000 us. On success the register itself is changed, and later reads
	// agree.
	if ((*reg & mask) != done && status_lag_us <= usec)
		*reg = (*reg & ~mask) | done;
	return (*reg & mask) == done ? 0 : -ETIMEDOUT;
}
int handshake_on_error_set_halt(struct ehci_hcd *ehci, unsigned int off, u32 mask, u32 done, int usec)
{
	int error = handshake(ehci, off, mask, done, usec);
	// Counts -ENODEV as well as a timeout, so the path for a removed controller must not end here
	// if no forced halt is expected.
	if (error) {
		forced_halts++;
		ehci_to_hcd(ehci)->state = HC_STATE_HALT;
	}
	return error;
}
int ehci_halt(struct ehci_hcd *) { return 0; }
void ehci_quiesce(struct ehci_hcd *) {}
extern "C" {
int usb_hcd_link_urb_to_ep(struct usb_hcd *, struct urb *urb)
{
	list_add_tail(&urb->urb_list, &urb->endpoint->urb_list);
	return 0;
}
int usb_hcd_check_unlink_urb(struct usb_hcd *, struct urb *, int) { return 0; }
void usb_hcd_unlink_urb_from_ep(struct usb_hcd *, struct urb *urb) { list_del_init(&urb->urb_list); }
void usb_hcd_giveback_urb(struct usb_hcd *, struct urb *urb, int status)
{
	// Set before the callback, as a completion may read it. The value passes through unchanged, so
	// tests see exactly what the driver reported.
	urb->status = status;
	if (urb->completion)
		urb->completion(urb);
}
long usb_calc_bus_time(int, int, int, int bytecount) { return 1000L * bytecount / 60; }
void usb_hub_tt_clear_buffer(struct usb_device *, unsigned int) { tt_clears++; }
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	// The timer never fires; tests read the recorded time instead.
	t->expires = expires;
	return 0;
}
int del_timer(struct wheel_timer *) { return 0; }
int del_timer_sync(struct wheel_timer *) { return 0; }
void init_timer(struct wheel_timer *) {}
void msleep(unsigned int) {}
// Moves only when a test changes it. Starting above 0 keeps a deadline taken from it distinct from
// the 0 that means none in reset_done.
volatile unsigned long jiffies = 1000;
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
const char *dev_name(struct device *) { return "0000:00:04.0"; }
const char *dev_driver_string(struct device *) { return "ehci_hcd"; }
int sprint_symbol(char *buffer, unsigned long) { return buffer[0] = 0; }
void __udelay(unsigned long) {}
long schedule_timeout_uninterruptible(long t) { return t; }
}
