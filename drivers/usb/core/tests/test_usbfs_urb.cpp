// usbfs's user URBs against a scripted device: the record checks that
// refuse a submission before anything is queued, the interval and the
// transfer flags the URB gets, and the write-back of a short IN transfer.
#include "usbfs_fixture.h"

namespace {

// Describes a valid bulk IN transfer on endpoint 0x81. Fields not named here are zero, so there
// are no flags and no signal, and a test can change just the field it is about.
struct usbdevfs_user_urb bulk_in(void *buf, int len)
{
	return {.type = USBDEVFS_URB_TYPE_BULK, .endpoint = 0x81, .buffer = (u64)buf, .buffer_length = len};
}

// Each case spoils an otherwise valid record in one respect, so the error can be traced to a
// single check.
TEST_F(usbfs_fixture, refused_records_queue_nothing)
{
	static unsigned char buf[32768];
	struct usbdevfs_user_urb base = bulk_in(buf, 16);
	static const struct {
		const char *name;
		// A plain function pointer is enough because the lambdas capture nothing.
		void (*change)(struct usbdevfs_user_urb *u);
		int error;
	} cases[] = {
		{"unknown_flag", [](struct usbdevfs_user_urb *u) { u->flags = 0x04; }, -EINVAL},
		{"length_without_buffer", [](struct usbdevfs_user_urb *u) { u->buffer = 0; }, -EINVAL},
		{"signal_31", [](struct usbdevfs_user_urb *u) { u->signal = 31; }, -EINVAL},
		{"signal_65", [](struct usbdevfs_user_urb *u) { u->signal = 65; }, -EINVAL},
		{"bulk_over_16384", [](struct usbdevfs_user_urb *u) { u->buffer_length = 16385; }, -EINVAL},
		{"endpoint_bits_outside_8f", [](struct usbdevfs_user_urb *u) { u->endpoint = 0x91; }, -EINVAL},
		{"endpoint_not_there", [](struct usbdevfs_user_urb *u) { u->endpoint = 0x85; }, -ENOENT},
		{"bulk_on_isochronous", [](struct usbdevfs_user_urb *u) { u->endpoint = 0x84; }, -EINVAL},
		{"interrupt_on_bulk", [](struct usbdevfs_user_urb *u) { u->type = USBDEVFS_URB_TYPE_INTERRUPT; }, -EINVAL},
		{"unknown_type", [](struct usbdevfs_user_urb *u) { u->type = 4; }, -EINVAL},
		{"control_on_bulk", [](struct usbdevfs_user_urb *u) { u->type = USBDEVFS_URB_TYPE_CONTROL; }, -EINVAL},
		{"control_shorter_than_setup",
		 [](struct usbdevfs_user_urb *u) {
			 u->type = USBDEVFS_URB_TYPE_CONTROL;
			 u->endpoint = 0;
			 // One byte less than the 8-byte setup packet that must start a control buffer.
			 u->buffer_length = 7;
		 },
		 -EINVAL},
		{"setup_out_of_reach",
		 [](struct usbdevfs_user_urb *u) {
			 u->type = USBDEVFS_URB_TYPE_CONTROL;
			 u->endpoint = 0;
			 // The length stays 16, so the size check passes and the copy of the setup packet is
			 // what fails.
			 u->buffer = (u64)bad_page;
		 },
		 -EFAULT},
	};
	for (const auto &c : cases) {
		// A fresh copy for each case keeps one change from leaking into the next.
		struct usbdevfs_user_urb u = base;
		c.change(&u);
		long live = host_kmalloc_live;
		EXPECT_EQ(submit(&u), c.error) << c.name;
		// An unchanged count of live allocations shows that a refused submission freed whatever it
		// had allocated on the way.
		EXPECT_EQ(host_kmalloc_live, live) << c.name;
	}
	EXPECT_TRUE(seen.empty());
	EXPECT_TRUE(list_empty(&ps.pending_urbs) && list_empty(&ps.completed_urbs));
}

// Tests both sides of the limits: 128 packets of 256 bytes make exactly 32768 and pass, while 5 of
// 8192 make 40960 and fail although each packet alone is within its limit of 8192.
TEST_F(usbfs_fixture, isochronous_packet_limits)
{
	// The packet records follow the URB record directly in memory. There is room for 129, so the
	// case with one packet too many still describes real memory.
	static unsigned char rec[sizeof(struct usbdevfs_user_urb) + 129 * sizeof(struct usbdevfs_iso_packet)];
	static unsigned char buf[32768];
	auto *u = (struct usbdevfs_user_urb *)rec;
	auto *packets = (struct usbdevfs_iso_packet *)(u + 1);
	static const struct {
		const char *name;
		int count;
		unsigned int length; // of each packet
		int result;
	} cases[] = {
		{"no_packets", 0, 8, -EINVAL},
		{"129_packets", 129, 8, -EINVAL},
		{"packet_of_8193", 1, 8193, -EINVAL},
		{"total_over_32768", 5, 8192, -EINVAL},
		{"128_packets", 128, 256, 0},
		{"four_of_1024", 4, 1024, 0},
	};
	for (const auto &c : cases) {
		memset(rec, 0, sizeof(rec));
		*u = {.type = USBDEVFS_URB_TYPE_ISO, .endpoint = 0x84, .buffer = (u64)buf, .packet_count = c.count};
		for (int k = 0; k < 129; k++)
			packets[k].length = c.length;
		// Emptied so that seen[0] belongs to the current case.
		seen.clear();
		EXPECT_EQ(submit(u), c.result) << c.name;
		// A refused submission leaves nothing to reap.
		if (c.result)
			continue;
		ASSERT_EQ(seen.size(), 1u) << c.name;
		EXPECT_EQ(seen[0].buffer_length, (int)(c.length * c.count)) << c.name;
		EXPECT_EQ(seen[0].interval, 1) << c.name;
		void *done = nullptr;
		// Reaping before the next case matters because all cases reuse the same record. The reap
		// hands back the address of the user's record, which identifies the URB.
		EXPECT_EQ(usbfs_reap(&ps, (unsigned long)&done, false, false), 0) << c.name;
		EXPECT_EQ(done, (void *)u) << c.name;
	}
}

// A short IN transfer: what the device did not send reads as zeros, never
// as what the kernel's buffer held before.
TEST_F(usbfs_fixture, short_in_transfer_leaves_zeros_past_the_data)
{
	unsigned char buf[64];
	// Filled with a nonzero pattern, so a zero found later must have been written by the transfer.
	memset(buf, 0xaa, sizeof(buf));
	struct usbdevfs_user_urb u = bulk_in(buf, sizeof(buf));
	ASSERT_EQ(submit(&u), 0);
	ASSERT_EQ(seen.size(), 1u);
	struct usbdevfs_user_urb *done = nullptr;
	ASSERT_EQ(usbfs_reap(&ps, (unsigned long)&done, false, false), 0);
	EXPECT_EQ(done, &u);
	EXPECT_EQ(u.status, 0);
	// The scripted device sends 5 bytes of the 64 asked for; bytes 5 to 63 must then be zero.
	EXPECT_EQ(u.actual_length, 5);
	EXPECT_EQ(memcmp(buf, "abcde", 5), 0);
	for (size_t i = 5; i < sizeof(buf); i++)
		ASSERT_EQ(buf[i], 0) << i;
	// A URB is handed back once; with nothing else completed, the next reap gives -EAGAIN.
	EXPECT_EQ(usbfs_reap(&ps, (unsigned long)&done, false, false), -EAGAIN);
}

// bInterval 0 on a high-speed bulk endpoint is interval 1, not a shift
// by -1; an interrupt endpoint's 4 is 2^3 microframes.
TEST_F(usbfs_fixture, urb_interval_and_flags)
{
	unsigned char buf[16];
	struct usbdevfs_user_urb in = bulk_in(buf, sizeof(buf));
	in.flags = USBDEVFS_URB_SHORT_NOT_OK;
	struct usbdevfs_user_urb out = {.type = USBDEVFS_URB_TYPE_BULK, .endpoint = 0x02, .flags = USBDEVFS_URB_ZERO_PACKET,
					.buffer = (u64)buf, .buffer_length = 4};
	struct usbdevfs_user_urb intr = {.type = USBDEVFS_URB_TYPE_INTERRUPT, .endpoint = 0x83, .buffer = (u64)buf,
					 .buffer_length = 8};
	ASSERT_EQ(submit(&in), 0);
	ASSERT_EQ(submit(&out), 0);
	ASSERT_EQ(submit(&intr), 0);
	// seen keeps the order of submission: 0 is in, 1 is out, 2 is intr.
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[0].interval, 1);
	// The pipe packs the transfer type from bit 30, device address 2 from bit 8, the endpoint
	// number from bit 15 and the direction bit.
	EXPECT_EQ(seen[0].pipe, (PIPE_BULK << 30) | (2u << 8) | (1u << 15) | USB_DIR_IN);
	EXPECT_EQ(seen[0].flags & (reject_short | direction_in), reject_short | direction_in);
	EXPECT_EQ(seen[1].interval, 1);
	EXPECT_EQ(seen[1].pipe, (PIPE_BULK << 30) | (2u << 8) | (2u << 15));
	// The mask keeps two bits, so this also proves that direction_in is clear on the OUT transfer.
	EXPECT_EQ(seen[1].flags & (end_with_zero_packet | direction_in), (unsigned int)end_with_zero_packet);
	EXPECT_EQ(seen[2].interval, 8);
	void *done;
	// Takes back all three URBs, so none still refers to the local records and buffer when the
	// test returns.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(usbfs_reap(&ps, (unsigned long)&done, false, false), 0);
}

// A control URB of 8 bytes with wLength 0 is an OUT transfer without a
// data stage, whatever the setup's direction bit says.
TEST_F(usbfs_fixture, control_urb_without_data_stage_is_out)
{
	// Both the request type and the endpoint below carry the IN bit 0x80, yet wLength 0 must win
	// over them.
	struct usb_ctrlrequest setup[2] = {{0x80, USB_REQ_GET_STATUS, 0, 0, 0}, {}};
	struct usbdevfs_user_urb u = {.type = USBDEVFS_URB_TYPE_CONTROL, .endpoint = 0x80, .buffer = (u64)setup,
				      .buffer_length = 8};
	ASSERT_EQ(submit(&u), 0);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_FALSE(usb_pipein(seen[0].pipe));
	EXPECT_EQ(seen[0].buffer_length, 0);
	EXPECT_EQ(seen[0].flags & direction_in, 0u);
	// wLength beyond the buffer is refused.
	setup[0].wLength = 4;
	// The 8-byte buffer is used up by the setup packet, so a wLength of 4 would need 12 bytes.
	EXPECT_EQ(submit(&u), -EINVAL);
	void *done;
	// Only the first submission was queued, so one reap is enough.
	EXPECT_EQ(usbfs_reap(&ps, (unsigned long)&done, false, false), 0);
}

} // namespace
