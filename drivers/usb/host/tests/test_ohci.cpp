// The OHCI schedules' pure parts over fake registers, a fake HCCA and
// fake pools: TD counts, interrupt-tree balancing, interval limits.
#include <gtest/gtest.h>
#include "../ohci.h"
#include "host_shims.h"
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// These tests call the driver's functions directly and play the hardware themselves: they write
// the register array, the HCCA frame number or a TD, call the driver, then look at what it left
// there. SetUp builds the controller state in plain memory, and the stubs at the end of the file
// replace the USB core, the DMA pools, the timers and the clock. A URB that is given back reaches
// count_completion through usb_hcd_giveback_urb when a test set it as the completion. Time stands
// still unless a test moves jiffies or the frame number.
struct Ohci : ::testing::Test {
	struct usb_hcd *hcd;
	struct ohci_hcd *ohci;
	u32 regs[64];
	struct ohci_hcca *hcca;
	struct usb_device udev;
	struct device controller;
	void SetUp() override
	{
		memset(regs, 0, sizeof(regs));
		memset(&controller, 0, sizeof(controller));
		// One zeroed block holds both structures, with the room for the ohci_hcd behind the
		// usb_hcd. Whatever SetUp does not assign therefore starts as zero or null.
		hcd = static_cast<struct usb_hcd *>(calloc(1, sizeof(struct usb_hcd) + sizeof(struct ohci_hcd)));
		hcd->self.controller = &controller;
		hcd->state = HC_STATE_RUNNING;
		ohci = hcd_to_ohci(hcd);
		irq_spin_lock_init(&ohci->lock);
		INIT_LIST_HEAD(&ohci->pending);
		ohci->regs = reinterpret_cast<u8 *>(regs);
		// OHCI requires the HCCA on a 256-byte boundary, hence aligned_alloc; it does not clear
		// the memory, so the memset below is needed.
		hcca = static_cast<struct ohci_hcca *>(aligned_alloc(256, sizeof(*hcca)));
		memset(hcca, 0, sizeof(*hcca));
		ohci->hcca = hcca;
		ohci->td_cache = dma_pool_create("ohci_td", &controller, sizeof(struct td), 32, 0);
		ohci->ed_cache = dma_pool_create("ohci_ed", &controller, sizeof(struct ed), 16, 0);
		memset(&udev, 0, sizeof(udev));
		udev.speed = USB_SPEED_FULL;
		// The same number stands in bits 8 and up of the pipes that the tests build (3 << 8).
		udev.devnum = 3;
	}
	// Holds only the EDs from make_ed, which TearDown frees. An ED that ohci_urb_enqueue makes for
	// a fresh endpoint is not listed here, so such a test must call ohci_endpoint_disable itself.
	std::vector<struct ed *> made;
	void TearDown() override
	{
		// The dummy TD is reached through its ED, so it has to be freed first. The pools follow
		// their blocks, and hcd goes last because ohci lies inside it.
		for (struct ed *ed : made) {
			dma_pool_free(ohci->td_cache, ed->dummy, ed->dummy->td_dma);
			dma_pool_free(ohci->ed_cache, ed, ed->dma);
		}
		dma_pool_destroy(ohci->td_cache);
		dma_pool_destroy(ohci->ed_cache);
		free(hcca);
		free(hcd);
	}
	// Clears the endpoint itself, so callers may pass an uninitialized one, and gets an ED for it
	// from ed_get. The pipe is packed by hand: type from bit 30, device 3 from bit 8, endpoint 1
	// from bit 15, plus the IN direction, which agrees with address 0x81. Returns null if ed_get
	// does, and then nothing is recorded for TearDown.
	struct ed *make_ed(struct usb_ep_record *ep, unsigned int type, int interval)
	{
		memset(ep, 0, sizeof(*ep));
		INIT_LIST_HEAD(&ep->urb_list);
		ep->desc.bEndpointAddress = 0x81;
		ep->desc.wMaxPacketSize = 8;
		ep->desc.bmAttributes = type == PIPE_INTERRUPT ? USB_ENDPOINT_XFER_INT : USB_ENDPOINT_XFER_ISOC;
		struct ed *ed = ed_get(ohci, ep, &udev, type << 30 | 3 << 8 | 1 << 15 | USB_DIR_IN, interval);
		if (ed)
			made.push_back(ed);
		return ed;
	}
};

TEST_F(Ohci, TdCountRows)
{
	struct usb_ep_record ep = {};
	ep.desc.wMaxPacketSize = 64;
	// A control transfer has a setup and a status TD, plus one for data if there is any: 0 bytes
	// give 2, 4096 give 3, and 4097 no longer fit the single data TD. Bulk data is split at 4096
	// bytes, so 8193 = 4096 + 4096 + 1 gives 3. The zero packet costs a TD only when the data ends
	// on a full packet: 512 is 8 * 64 and gets a second one, while 500 ends with a short packet of
	// 52 and does not. An empty bulk transfer still needs its one TD.
	struct {
		const char *name;
		unsigned int type;
		int length;
		unsigned int flags;
		int tds;
	} rows[] = {
		{"control_4096", PIPE_CONTROL, 4096, 0, 3},
		{"control_4097_refused", PIPE_CONTROL, 4097, 0, -EMSGSIZE},
		{"control_no_data", PIPE_CONTROL, 0, 0, 2},
		{"bulk_512_zero_packet", PIPE_BULK, 512, end_with_zero_packet, 2},
		{"bulk_500_zero_packet", PIPE_BULK, 500, end_with_zero_packet, 1},
		{"bulk_zero_length", PIPE_BULK, 0, end_with_zero_packet, 1},
		{"bulk_8193", PIPE_BULK, 8193, 0, 3},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		struct urb urb = {};
		urb.device = &udev;
		urb.endpoint = &ep;
		urb.pipe = r.type << 30 | 1 << 15;
		urb.buffer_length = r.length;
		urb.flags = r.flags;
		EXPECT_EQ(ohci_td_count(&urb), r.tds);
	}
}

TEST_F(Ohci, InterruptIntervalCappedAtTheTreeIsochronousKeepsIt)
{
	struct usb_ep_record ep1, ep2;
	struct ed *intr = make_ed(&ep1, PIPE_INTERRUPT, 64);
	ASSERT_TRUE(intr);
	// The interrupt tree has no level beyond 32, so an interval of 64 is lowered to it and the
	// endpoint is polled more often than it asked.
	EXPECT_EQ(intr->interval, 32);
	struct ed *iso = make_ed(&ep2, PIPE_ISOCHRONOUS, 64);
	ASSERT_TRUE(iso);
	EXPECT_EQ(iso->interval, 64);
	EXPECT_TRUE(iso->hwINFO & ED_ISO);
	ASSERT_EQ(ed_schedule(ohci, iso), 0);
	// With a period longer than the table, the ED must not be repeated through the slots, so
	// exactly one may point at it.
	int slots = 0;
	for (unsigned int i = 0; i < NUM_INTS; i++)
		slots += ohci->periodic[i] == iso;
	EXPECT_EQ(slots, 1) << "linked into a single slot";
	// The HCCA entry is what the controller follows, so it must carry the bus address of the same
	// ED that periodic[] holds as a pointer. The cast is there because a host pointer can be wider
	// than the 32-bit entry.
	EXPECT_EQ(hcca->int_table[iso->branch], (u32)iso->dma);
}

TEST_F(Ohci, BalancingRows)
{
	// The third field is the load to add, and slot_load gives the loads already there. In the
	// second row branches 1 and 3 tie at 20 and the lower one wins. A slot may be filled up to and
	// including 900: 800 + 100 fits, while 800 + 200 = 1000 is refused with -ENOSPC.
	struct {
		const char *name;
		int interval;
		int load;
		int slot_load[NUM_INTS];
		int branch;
	} rows[] = {
		{"empty_tree_first_slot", 8, 100, {}, 0},
		{"least_loaded_branch", 4, 100, {50, 20, 30, 20}, 1},
		{"no_branch_within_900", 8, 200, {800, 800, 800, 800, 800, 800, 800, 800}, -ENOSPC},
		{"one_full_slot_rules_out_its_branch", 2, 100, {0, 0, 0, 850}, 0},
		{"exactly_900_fits", 1, 100, {800}, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// This loop and the next write the whole table, so no load carries over from the previous
		// row.
		for (unsigned int i = 0; i < NUM_INTS; i++)
			ohci->load[i] = i < 8 ? r.slot_load[i] : 0;
		// The loads repeat with the interval, as the tree's are.
		for (unsigned int i = r.interval; i < NUM_INTS; i++)
			ohci->load[i] = ohci->load[i % r.interval];
		EXPECT_EQ(ohci_balance(ohci, r.interval, r.load), r.branch);
	}
}

TEST_F(Ohci, QueuingWithoutRoomIsRefused)
{
	struct usb_ep_record ep;
	struct ed *ed = make_ed(&ep, PIPE_INTERRUPT, 8);
	ASSERT_TRUE(ed);
	// Each slot is at the limit already, so no branch can take even the small load of an 8-byte
	// endpoint.
	for (unsigned int i = 0; i < NUM_INTS; i++)
		ohci->load[i] = 900;
	EXPECT_EQ(ed_schedule(ohci, ed), -ENOSPC);
	// A refused ED must not stay half linked: the test's TearDown frees it, and a slot still
	// pointing at it would dangle.
	for (unsigned int i = 0; i < NUM_INTS; i++)
		EXPECT_EQ(ohci->periodic[i], nullptr);
}

TEST_F(Ohci, HubDescriptorOfFifteenPorts)
{
	ohci->num_ports = 15;
	// No power switching, no over-current protection, and a power-on delay of 1 in the top byte.
	regs[OHCI_RH_A / 4] = 15 | RH_A_NPS | RH_A_NOCP | 1u << 24;
	regs[OHCI_RH_B / 4] = 0x00000000;
	u8 desc[16];
	ohci_hub_descriptor(ohci, desc);
	// Seven fixed bytes and two port bitmaps. Bit 0 of a bitmap is not a port, so 15 ports need 16
	// bits, or 2 bytes each: 7 + 2 + 2 = 11. The characteristics 0x0012 combine 0x02 for no power
	// switching with 0x10 for no over-current protection, low byte first.
	const u8 want[] = {11, 0x29, 15, 0x12, 0x00, 1, 0, 0x00, 0x00, 0xff, 0xff};
	EXPECT_EQ(memcmp(desc, want, sizeof(want)), 0);
}

TEST_F(Ohci, RootPortResetRows)
{
	// Without this flag hub requests end with -ESHUTDOWN, as the last check of this test shows, so
	// it must be set before the rows run.
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	ohci->num_ports = 3;
	struct {
		const char *name;
		u32 portsc;
		int result;
		bool reset_started;
	} rows[] = {
		{"connected_port_is_reset", RH_PS_CCS | RH_PS_PPS, 0, true},
		{"controller_gone", ~0u, -ESHUTDOWN, false},
		{"disconnected_ends_at_once", RH_PS_PPS, 0, false},
		{"still_resetting_after_20_reads", RH_PS_CCS | RH_PS_PRS, 0, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// Ports are numbered from 1 in the request, so port 2 is the second port register.
		regs[OHCI_RH_PORT0 / 4 + 1] = r.portsc;
		// The frame number stays at 0 throughout a row. The row whose reset bit never clears
		// therefore shows that the wait also ends when neither the port nor the frame counter
		// moves.
		regs[OHCI_FMNUMBER / 4] = 0;
		EXPECT_EQ(ohci_hub_control(hcd, SetPortFeature, USB_PORT_FEAT_RESET, 2, nullptr, 0), r.result);
		// The fake register keeps the last value written.
		EXPECT_EQ(regs[OHCI_RH_PORT0 / 4 + 1] == RH_PS_PRS, r.reset_started);
	}
	// Only 3 ports exist, so port 4 is answered with -EPIPE, the stall of a bad request.
	EXPECT_EQ(ohci_hub_control(hcd, SetPortFeature, USB_PORT_FEAT_RESET, 4, nullptr, 0), -EPIPE);
	clear_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	EXPECT_EQ(ohci_hub_control(hcd, GetHubStatus, 0, 0, nullptr, 4), -ESHUTDOWN);
}

TEST_F(Ohci, IdleBusStopsAfterASecondAndAConnectBringsItBack)
{
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	struct usb_device rh = {};
	// Both wakeup fields are set because the bus may stop by itself only if a connect can wake it
	// again.
	rh.dev.power.can_wakeup = 1;
	rh.dev.power.should_wakeup = 1;
	hcd->self.root_hub = &rh;
	ohci->num_ports = 2;
	// The register and the driver's own copy in hc_control have to agree, or the driver would
	// start from a state the fake hardware is not in.
	regs[OHCI_CONTROL_REG / 4] = OHCI_USB_OPER;
	ohci->hc_control = OHCI_USB_OPER;
	regs[OHCI_INTRENABLE_REG / 4] = OHCI_INTR_RHSC;
	char buf[2];
	EXPECT_EQ(ohci_hub_status_data(hcd, buf), 0);
	EXPECT_TRUE(ohci->autostop) << "nothing connected, and the root hub may wake the system";
	EXPECT_EQ(regs[OHCI_CONTROL_REG / 4] & OHCI_CTRL_HCFS, OHCI_USB_OPER) << "not before a second";
	// A jiffy is a millisecond here, as msecs_to_jiffies returns its argument, so this passes the
	// one-second limit by one.
	jiffies = jiffies + 1001;
	EXPECT_EQ(ohci_hub_status_data(hcd, buf), 0);
	EXPECT_EQ(regs[OHCI_CONTROL_REG / 4] & OHCI_CTRL_HCFS, OHCI_USB_SUSPEND);
	EXPECT_TRUE(regs[OHCI_CONTROL_REG / 4] & OHCI_CTRL_RWE);
	EXPECT_TRUE(ohci->autostop);

	regs[OHCI_RH_PORT0 / 4 + 1] = RH_PS_CCS | RH_PS_CSC | RH_PS_PPS; // a device arrives on port 2
	// The return value is the number of bitmap bytes filled, not the number of ports. Bit 0
	// belongs to the hub itself, so port 2 shows up as 1 << 2.
	EXPECT_EQ(ohci_hub_status_data(hcd, buf), 1);
	EXPECT_EQ(buf[0], 1 << 2);
	EXPECT_FALSE(ohci->autostop) << "resumed without the framework";
	// usb_hcd_resume_root_hub is an empty stub, so the return to the operational state can only
	// come from the driver's own resume.
	EXPECT_EQ(regs[OHCI_CONTROL_REG / 4] & OHCI_CTRL_HCFS, OHCI_USB_OPER);
	EXPECT_TRUE(hcd->poll_root_hub);
	// rh lives on this test's stack, so the pointer must not outlast the function.
	hcd->self.root_hub = nullptr;
}

// Shared by the tests that use count_completion; each sets it to 0 before it enqueues, since it
// keeps its value from one test to the next.
int gave_back;
void count_completion(struct urb *) { gave_back++; }

TEST_F(Ohci, UnlinkedInterruptUrbComesBackAfterTheTickWithItsToggleKept)
{
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	struct usb_ep_record ep = {};
	INIT_LIST_HEAD(&ep.urb_list);
	ep.desc.bEndpointAddress = 0x81;
	ep.desc.bmAttributes = USB_ENDPOINT_XFER_INT;
	ep.desc.wMaxPacketSize = 8;
	auto *urb = static_cast<struct urb *>(calloc(1, sizeof(struct urb)));
	urb->device = &udev;
	urb->endpoint = &ep;
	urb->pipe = PIPE_INTERRUPT << 30 | 3 << 8 | 1 << 15 | USB_DIR_IN;
	urb->interval = 8;
	urb->buffer_length = 8;
	// Only a number for the TD's buffer fields; no memory is behind it and the test never reads
	// through it.
	urb->buffer_bus_address = 0x300000;
	urb->status = -EINPROGRESS;
	urb->completion = count_completion;
	gave_back = 0;
	// Sets the frame in which the unlink will happen: started in frame 100, it may finish from
	// tick 101 on.
	hcca->frame_no = 100;
	ASSERT_EQ(ohci_urb_enqueue(hcd, urb, GFP_KERNEL), 0);
	auto *ed = static_cast<struct ed *>(ep.hcpriv);
	ASSERT_EQ(ed->state, ED_OPER);
	EXPECT_EQ(ed->hwHeadP & ED_C, 0u);
	// The controller moved the toggle to DATA1 and is waiting on the TD.
	struct td *td = list_entry(ed->td_list.next, struct td, td_list);
	td->hwINFO |= TD_T_DATA1;

	// The stub usb_hcd_check_unlink_urb does no bookkeeping, so the test marks the URB as unlinked
	// before it calls dequeue.
	urb->unlink_status = -ECONNRESET;
	ASSERT_EQ(ohci_urb_dequeue(hcd, urb, -ECONNRESET), 0);
	EXPECT_EQ(ed->state, ED_UNLINK);
	EXPECT_EQ(ed->tick, 101);
	unsigned long flags;
	// ohci_finish_unlinks is called under ohci->lock throughout these tests.
	spin_lock_irqsave(&ohci->lock, flags);
	ohci_finish_unlinks(ohci, 100); // the controller may still see the ED
	EXPECT_EQ(gave_back, 0);
	ohci_finish_unlinks(ohci, 101);
	spin_unlock_irqrestore(&ohci->lock, flags);
	EXPECT_EQ(gave_back, 1);
	EXPECT_EQ(ed->state, ED_IDLE);
	// The toggle moves from the finished TD into the carry bit of the ED's head pointer. If it
	// were lost, the next URB would start with DATA0 while the device sends DATA1.
	EXPECT_EQ(ed->hwHeadP & ED_C, ED_C) << "DATA1 kept for the next URB";
	// The unlink must return everything that scheduling reserved: the bandwidth, the request count
	// and the load of each slot.
	EXPECT_EQ(hcd->self.periodic_bandwidth, 0);
	EXPECT_EQ(hcd->self.bandwidth_int_reqs, 0);
	for (unsigned int i = 0; i < NUM_INTS; i++)
		EXPECT_EQ(ohci->load[i], 0);
	// This ED came from the enqueue, not from make_ed, so the endpoint has to release it before
	// the pools go.
	ohci_endpoint_disable(hcd, &ep);
	EXPECT_EQ(ep.hcpriv, nullptr);
	free(urb);
}

// The last control ED leaving its list (a device's request done while
// another's bulk transfer is in flight) leaves both lists enabled: a
// controller that sees a list disabled may cancel the other list's
// transfer. The next ED goes in at the head.
TEST_F(Ohci, LastEdLeavingItsListKeepsTheListsEnabled)
{
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	ohci->hc_control = OHCI_USB_OPER;
	struct usb_ep_record control_ep, bulk_ep;
	struct ed *control = make_ed(&control_ep, PIPE_CONTROL, 0);
	struct ed *bulk = make_ed(&bulk_ep, PIPE_BULK, 0);
	ASSERT_TRUE(control && bulk);
	const u32 lists = OHCI_CTRL_CLE | OHCI_CTRL_BLE;
	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	// Bulk goes in first and stays scheduled, so that the control ED later leaves while the other
	// list is in use.
	ASSERT_EQ(ed_schedule(ohci, bulk), 0);
	ASSERT_EQ(ed_schedule(ohci, control), 0);
	EXPECT_EQ(regs[OHCI_CONTROL_REG / 4] & lists, lists);
	EXPECT_EQ(regs[OHCI_ED_CONTROLHEAD / 4], (u32)control->dma);
	// Unlinking in frame 40 makes 41 the first tick at which the ED can become idle.
	hcca->frame_no = 40;
	ohci_start_ed_unlink(ohci, control);
	EXPECT_EQ(regs[OHCI_CONTROL_REG / 4] & lists, lists) << "a list disabled";
	// An empty list is shown by a head of zero while its enable bit stays set, so the controller
	// finds nothing to do there.
	EXPECT_EQ(regs[OHCI_ED_CONTROLHEAD / 4], 0u);
	EXPECT_EQ(ohci->ed_controltail, nullptr);
	ohci_finish_unlinks(ohci, 41);
	EXPECT_EQ(control->state, ED_IDLE);
	EXPECT_EQ(regs[OHCI_CONTROL_REG / 4] & lists, lists);
	ASSERT_EQ(ed_schedule(ohci, control), 0);
	spin_unlock_irqrestore(&ohci->lock, flags);
	EXPECT_EQ(regs[OHCI_ED_CONTROLHEAD / 4], (u32)control->dma);
	// The list was empty, so the returning ED is head and tail at once. A stale tail would make
	// the next ED link behind one that had left.
	EXPECT_EQ(ohci->ed_controltail, control);
	EXPECT_EQ(regs[OHCI_CONTROL_REG / 4] & lists, lists);
}

// A bulk IN of 64 bytes that stopped after 10: short is fine unless
// the URB rejects it.
TEST_F(Ohci, ShortInCompletesWithTheBytesOrRejectShort)
{
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	struct {
		const char *name;
		unsigned int flags;
		int status;
	} rows[] = {
		{"short_accepted", 0, 0},
		{"reject_short", reject_short, -EREMOTEIO},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		struct usb_ep_record ep = {};
		INIT_LIST_HEAD(&ep.urb_list);
		ep.desc.bEndpointAddress = 0x82;
		ep.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
		ep.desc.wMaxPacketSize = 64;
		auto *urb = static_cast<struct urb *>(calloc(1, sizeof(struct urb)));
		urb->device = &udev;
		urb->endpoint = &ep;
		// Endpoint 2 from bit 15 matches the address 0x82 above.
		urb->pipe = PIPE_BULK << 30 | 3 << 8 | 2 << 15 | USB_DIR_IN;
		urb->buffer_length = 64;
		urb->buffer_bus_address = 0x300000;
		urb->flags = r.flags;
		urb->status = -EINPROGRESS;
		urb->completion = count_completion;
		gave_back = 0;
		ASSERT_EQ(ohci_urb_enqueue(hcd, urb, GFP_KERNEL), 0);
		auto *ed = static_cast<struct ed *>(ep.hcpriv);
		struct td *td = list_entry(ed->td_list.next, struct td, td_list);
		EXPECT_EQ((td->hwINFO & TD_R) != 0, !(r.flags & reject_short)) << "rounding only when short is fine";
		// As the controller leaves it: data underrun, 10 bytes moved.
		td->hwINFO = (td->hwINFO & ~TD_CC) | TD_CC_DATAUNDERRUN << 28;
		// The current buffer pointer names the next byte to fill, so start + 10 means 10 bytes
		// arrived. The driver gets actual_bytes from this difference, not from the requested 64.
		td->hwCBP = (u32)td->data_dma + 10;
		unsigned long flags;
		spin_lock_irqsave(&ohci->lock, flags);
		ohci_takeback_td(ohci, td);
		// Passing the ED's own tick makes an unlink that is waiting for it due, whatever the frame
		// number is.
		ohci_finish_unlinks(ohci, ed->tick); // the next start of frame
		spin_unlock_irqrestore(&ohci->lock, flags);
		EXPECT_EQ(gave_back, 1);
		// Only the status differs between the rows; the 10 bytes are reported in both cases.
		EXPECT_EQ(urb->status, r.status);
		EXPECT_EQ(urb->actual_bytes, 10u);
		ohci_endpoint_disable(hcd, &ep);
		free(urb);
	}
}

// The AMD-756 may show reserved bits in descriptor A: the read is made
// again until they clear, and a bogus port count reports no change.
TEST_F(Ohci, Amd756RereadsDescriptorAAndIgnoresABogusPortCount)
{
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	ohci->flags = OHCI_QUIRK_AMD756;
	ohci->num_ports = 4;
	// Volatile, because another thread changes the word while roothub_a polls it.
	volatile u32 *rh_a = &regs[OHCI_RH_A / 4];
	*rh_a = 4 | 0x00002000; // a reserved bit set
	std::atomic<bool> cleared{false};
	std::thread chip([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		// Set before the register is cleared. The other way round, roothub_a could return on the
		// new value while the flag still read false, and the check would fail for no reason.
		cleared = true;
		*rh_a = 4;
	});
	u32 a = roothub_a(ohci);
	EXPECT_TRUE(cleared) << "returned before the reserved bit cleared";
	EXPECT_EQ(a, 4u);
	// The thread uses the local flag and the register, so it must end before the register gets its
	// next value and before the locals go.
	chip.join();

	struct usb_device rh = {};
	hcd->self.root_hub = &rh;
	*rh_a = 16;
	// A pending hub change, so that a result of 0 comes from the ignored port count and not from a
	// quiet hub. The last check clears the quirk and sees the same change reported.
	regs[OHCI_RH_STATUS / 4] = RH_HS_LPSC;
	char buf[4] = {};
	host_log.clear();
	EXPECT_EQ(ohci_hub_status_data(hcd, buf), 0);
	EXPECT_NE(host_log.find("bogus NDP, rereads as NDP=16\n"), std::string::npos) << host_log;
	ohci->flags = 0;
	EXPECT_NE(ohci_hub_status_data(hcd, buf), 0) << "without the quirk the change is reported";
}

std::vector<bool> amd_iso_modes; // what the AMD quirks were switched to

// The AMD chipset switches follow the isochronous count: on with the
// first URB, off after the last is given back, and never without a quirk.
TEST_F(Ohci, AmdIsochronousModeFollowsTheFirstAndLastUrb)
{
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	// The zero at the end is the counterexample: the same URBs without a quirk must record no
	// switch at all.
	for (unsigned long quirk : {OHCI_QUIRK_AMD_PREFETCH, OHCI_QUIRK_AMD_PLL, 0ul}) {
		SCOPED_TRACE(quirk);
		ohci->flags = quirk;
		amd_iso_modes.clear();
		struct usb_ep_record ep;
		// The ED is made in advance so that made.back() can supply its tick further down, and
		// TearDown frees it.
		ASSERT_NE(make_ed(&ep, PIPE_ISOCHRONOUS, 1), nullptr);
		struct urb *urbs[2];
		for (auto &urb : urbs) {
			// The packet array follows the URB in the same block, so room for two packets is
			// added. They lie at offsets 0 and 8 with 8 bytes each, which makes the 16 of
			// buffer_length. No completion is set, which the giveback stub allows.
			urb = static_cast<struct urb *>(calloc(1, sizeof(struct urb) + 2 * sizeof(struct usb_iso_packet)));
			urb->device = &udev;
			urb->endpoint = &ep;
			urb->pipe = PIPE_ISOCHRONOUS << 30 | 3 << 8 | 1 << 15 | USB_DIR_IN;
			urb->interval = 1;
			urb->packet_count = 2;
			urb->iso_packets[1].offset = 8;
			urb->iso_packets[0].length = urb->iso_packets[1].length = 8;
			urb->buffer_length = 16;
			urb->buffer_bus_address = 0x300000;
			urb->status = -EINPROGRESS;
			ASSERT_EQ(ohci_urb_enqueue(hcd, urb, GFP_KERNEL), 0);
		}
		const std::vector<bool> on{true}, on_off{true, false}, none;
		// Two URBs are queued but a single "on" is expected: the second finds the mode already
		// switched.
		EXPECT_EQ(amd_iso_modes, quirk ? on : none);
		for (auto *urb : urbs) {
			urb->unlink_status = -ECONNRESET;
			ASSERT_EQ(ohci_urb_dequeue(hcd, urb, -ECONNRESET), 0);
		}
		unsigned long flags;
		spin_lock_irqsave(&ohci->lock, flags);
		// Both URBs come back in this one call, and only the last may switch the mode off, so a
		// single "off" follows.
		ohci_finish_unlinks(ohci, made.back()->tick);
		spin_unlock_irqrestore(&ohci->lock, flags);
		EXPECT_EQ(amd_iso_modes, quirk ? on_off : none);
		EXPECT_EQ(hcd->self.bandwidth_isoc_reqs, 0);
		for (auto *urb : urbs)
			free(urb);
	}
}

// A ZF Micro controller that lost the TD of an interrupt IN ED: the
// watchdog, armed by the first interrupt ED on a whole second, picks the ED,
// and two start-of-frame interrupts later its TD is taken back.
TEST_F(Ohci, ZfMicroReclaimsTheOrphanTdAfterTwoFrames)
{
	set_bit(HCD_FLAG_HW_ACCESSIBLE, &hcd->atomic_flags);
	ohci->flags = OHCI_QUIRK_ZFMICRO;
	ohci_zf_init(ohci);
	struct usb_ep_record ep = {};
	INIT_LIST_HEAD(&ep.urb_list);
	ep.desc.bEndpointAddress = 0x81;
	ep.desc.bmAttributes = USB_ENDPOINT_XFER_INT;
	ep.desc.wMaxPacketSize = 8;
	auto *urb = static_cast<struct urb *>(calloc(1, sizeof(struct urb)));
	urb->device = &udev;
	urb->endpoint = &ep;
	urb->pipe = PIPE_INTERRUPT << 30 | 3 << 8 | 1 << 15 | USB_DIR_IN;
	urb->interval = 8;
	urb->buffer_length = 8;
	urb->buffer_bus_address = 0x300000;
	urb->status = -EINPROGRESS;
	urb->completion = count_completion;
	gave_back = 0;
	// Chosen off a whole second to show the rounding: 1234 + 1000 = 2234, which round_jiffies
	// raises to 3000.
	jiffies = 1234;
	ASSERT_EQ(ohci_urb_enqueue(hcd, urb, GFP_KERNEL), 0);
	auto *ed = static_cast<struct ed *>(ep.hcpriv);
	EXPECT_EQ(ohci->eds_scheduled, 1u);
	EXPECT_EQ(ohci->unlink_watchdog.expires, 3000u) << "now + 1000 on a whole second";

	ohci_zf_watchdog(reinterpret_cast<unsigned long>(ohci));
	EXPECT_EQ(ohci->ed_to_check, nullptr) << "the controller still sees its TD";
	struct td *td = list_entry(ed->td_list.next, struct td, td_list);
	// Head equal to tail means an empty queue to the controller, while the driver's td_list still
	// holds the TD. The watchdog looks for just this mismatch. The low bits are kept because they
	// carry flags, not address.
	ed->hwHeadP = (ed->hwTailP & TD_MASK) | (ed->hwHeadP & ~TD_MASK); // lost it
	// Cleared so that the check below sees only what the watchdog writes.
	regs[OHCI_INTRENABLE_REG / 4] = 0;
	ohci_zf_watchdog(reinterpret_cast<unsigned long>(ohci));
	EXPECT_EQ(ohci->ed_to_check, ed);
	EXPECT_EQ(regs[OHCI_INTRENABLE_REG / 4], OHCI_INTR_SF) << "start-of-frame interrupts asked for";

	unsigned long flags;
	spin_lock_irqsave(&ohci->lock, flags);
	td->hwINFO &= ~TD_CC; // as if completed without error
	ohci_zf_start_of_frame(ohci);
	EXPECT_EQ(gave_back, 0) << "one frame is not enough";
	ohci_zf_start_of_frame(ohci);
	spin_unlock_irqrestore(&ohci->lock, flags);
	EXPECT_EQ(gave_back, 1);
	EXPECT_EQ(ohci->ed_to_check, nullptr);

	// Once the ED leaves the schedule nothing is counted and the watchdog stops.
	spin_lock_irqsave(&ohci->lock, flags);
	// With its URB given back the ED is on its way out; at its tick it becomes idle and leaves the
	// count.
	ohci_finish_unlinks(ohci, ed->tick);
	spin_unlock_irqrestore(&ohci->lock, flags);
	EXPECT_EQ(ed->state, ED_IDLE);
	EXPECT_EQ(ohci->eds_scheduled, 0u);
	// A zero here reveals a rearm: if the watchdog set its timer again, expires would change.
	ohci->unlink_watchdog.expires = 0;
	ohci_zf_watchdog(reinterpret_cast<unsigned long>(ohci));
	EXPECT_EQ(ohci->unlink_watchdog.expires, 0u);
	ohci_endpoint_disable(hcd, &ep);
	free(urb);
	// jiffies is shared by the whole program, so the starting value is put back for later tests.
	jiffies = 1000;
}

} // namespace

// Rounds up to a whole second and leaves whole seconds alone: with HZ at 1000, 2234 becomes 3000
// and 2000 stays.
unsigned long round_jiffies(unsigned long j) { return (j + HZ - 1) / HZ * HZ; }
int del_timer_sync(struct wheel_timer *) { return 0; }
// Records the calls instead of touching a chipset, so a test can compare the whole sequence of
// switches.
void ohci_amd_iso_mode(struct ohci_hcd *, bool iso) { amd_iso_modes.push_back(iso); }
extern "C" {
struct dma_pool *dma_pool_create(const char *, struct device *, size_t size, size_t, size_t)
{
	auto *p = static_cast<struct dma_pool *>(calloc(1, sizeof(struct dma_pool)));
	p->size = size;
	return p;
}
void dma_pool_destroy(struct dma_pool *pool) { free(pool); }
// The bus address is the pointer itself, so the driver's address arithmetic works on host memory.
// 32-byte alignment covers both pools and leaves the low address bits free for flags. The size is
// rounded up to a multiple of the alignment, as aligned_alloc expects: 40 becomes 64. The block is
// not cleared.
void *dma_pool_alloc(struct dma_pool *pool, gfp_t, dma_addr_t *handle)
{
	void *v = aligned_alloc(32, (pool->size + 31) & ~31ul);
	*handle = reinterpret_cast<dma_addr_t>(v);
	return v;
}
void dma_pool_free(struct dma_pool *, void *vaddr, dma_addr_t) { free(vaddr); }
// A flat 1000 per byte keeps the cost independent of speed, direction and type; an 8-byte packet
// gives 8000.
long usb_calc_bus_time(int, int, int, int bytecount) { return 1000L * bytecount; }
int usb_hcd_link_urb_to_ep(struct usb_hcd *, struct urb *) { return 0; }
int usb_hcd_check_unlink_urb(struct usb_hcd *, struct urb *, int) { return 0; }
void usb_hcd_unlink_urb_from_ep(struct usb_hcd *, struct urb *) {}
// The status is stored first, so that the completion and the test both see the final value.
void usb_hcd_giveback_urb(struct usb_hcd *, struct urb *urb, int status)
{
	urb->status = status;
	if (urb->completion)
		urb->completion(urb);
}
void usb_hcd_poll_rh_status(struct usb_hcd *) {}
void usb_hcd_resume_root_hub(struct usb_hcd *) {}
void usb_root_hub_lost_power(struct usb_device *) {}
void msleep(unsigned int) {}
void __udelay(unsigned long) {}
long schedule_timeout_uninterruptible(long t) { return t; }
// Nothing advances it but the tests, so timeouts pass only when a test says so.
volatile unsigned long jiffies = 1000;
unsigned long msecs_to_jiffies(unsigned int m) { return m; }
const char *dev_name(struct device *) { return "0000:00:04.0"; }
const char *dev_driver_string(struct device *) { return "ohci_hcd"; }
int sprint_symbol(char *buffer, unsigned long) { return buffer[0] = 0; }
}
int ohci_init(struct ohci_hcd *) { return 0; }
int ohci_restart(struct ohci_hcd *) { return 0; }
