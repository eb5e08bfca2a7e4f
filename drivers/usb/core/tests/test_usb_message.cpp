// URB submission checks, cancelling, anchors and the synchronous helpers,
// over the scripted fake controller.
#include <gtest/gtest.h>
#include "usb_fake_hcd.h"
#include "usb_fake_kernel.h"
#include "host_shims.h"
#include "../usb_core.h"
#include <quarn/errno.h>
#include <quarn/scatterlist.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

// Builds an endpoint from raw descriptor values. Bit 7 of the address marks IN, so 0x81 is IN
// endpoint 1 and 0x02 is OUT endpoint 2. A test must pass the result to usb_enable_endpoint before
// a pipe can find it.
struct usb_ep_record make_ep(int addr, int attr, int maxp, int interval)
{
	struct usb_ep_record ep = {};
	ep.desc = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, (u8)addr, (u8)attr, (u16)maxp, (u8)interval, 0, 0};
	INIT_LIST_HEAD(&ep.urb_list);
	return ep;
}

// Shared by the whole file. A test that checks the count sets it to zero itself, before the step
// it measures, because earlier tests also add to it.
int completions;
void count_completion(struct urb *) { completions++; }

struct interval_case {
	const char *name;
	enum usb_device_speed speed;
	int attr; // endpoint type
	int interval;
	int result;
	int stored; // the interval after an accepted submission
};

// Each row submits one URB with a hand-set interval. A valid interval is rounded down to a power
// of two and written back into the URB.
struct UsbSubmitInterval : ::testing::TestWithParam<interval_case> {};

TEST_P(UsbSubmitInterval, BoundsAndRoundsByType)
{
	const interval_case &c = GetParam();
	fake.reset();
	struct usb_device *dev = fake.make_device(c.speed);
	struct usb_ep_record ep = make_ep(0x81, c.attr, 64, 1);
	usb_enable_endpoint(dev, &ep);
	struct urb *urb = usb_alloc_urb(1, GFP_KERNEL);
	urb->device = dev;
	urb->pipe = (c.attr == USB_ENDPOINT_XFER_INT ? usb_rcvintpipe(dev, 1) : usb_rcvisocpipe(dev, 1));
	urb->completion = count_completion;
	// Set directly on the URB, so the row's value reaches the submission check unchanged. The
	// endpoint's own interval of 1 plays no part in the expected results.
	urb->interval = c.interval;
	// An isochronous URB without packets is refused with -EINVAL, which would look like an
	// interval error. One packet of 64 bytes just fits the endpoint's maximum, so only the
	// interval and the speed can cause a refusal.
	urb->packet_count = 1;
	urb->iso_packets[0].length = 64;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), c.result);
	// A refused row has no stored interval to compare, and its last column is only a filler.
	if (c.result == 0) {
		EXPECT_EQ(urb->interval, c.stored);
	}
	usb_free_urb(urb);
	delete dev;
}

// Speed decides between refusal and rounding: 300 is refused at full speed but accepted at high
// speed, where the largest power of two not above it is 256. In the same way 255 gives 128, and
// 10000 gives 8192 because 16384 would be too large.
const interval_case interval_cases[] = {
	{"full_speed_interrupt_300_refused", USB_SPEED_FULL, USB_ENDPOINT_XFER_INT, 300, -EINVAL, 0},
	{"high_speed_interrupt_300_becomes_256", USB_SPEED_HIGH, USB_ENDPOINT_XFER_INT, 300, 0, 256},
	{"full_speed_interrupt_255_becomes_128", USB_SPEED_FULL, USB_ENDPOINT_XFER_INT, 255, 0, 128},
	{"full_speed_interrupt_100_becomes_64", USB_SPEED_FULL, USB_ENDPOINT_XFER_INT, 100, 0, 64},
	{"full_speed_iso_2000_becomes_1024", USB_SPEED_FULL, USB_ENDPOINT_XFER_ISOC, 2000, 0, 1024},
	{"high_speed_iso_10000_becomes_8192", USB_SPEED_HIGH, USB_ENDPOINT_XFER_ISOC, 10000, 0, 8192},
	{"interval_0_refused", USB_SPEED_FULL, USB_ENDPOINT_XFER_INT, 0, -EINVAL, 0},
	{"unknown_speed_refused", USB_SPEED_UNKNOWN, USB_ENDPOINT_XFER_INT, 8, -EINVAL, 0},
};
// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, UsbSubmitInterval, ::testing::ValuesIn(interval_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// The checks before the controller sees a URB, in their order.
TEST(UsbSubmit, RefusalsInOrder)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	struct usb_ep_record bulk = make_ep(0x02, USB_ENDPOINT_XFER_BULK, 512, 0);
	// Bits 11 and 12 of the maximum packet size count the extra transactions per microframe. A
	// value of 2 there means 1 + 2 = 3 transactions, so one packet may carry 3 * 1024 = 3072
	// bytes.
	struct usb_ep_record iso = make_ep(0x83, USB_ENDPOINT_XFER_ISOC, 1024 | (2 << 11), 1);
	struct usb_ep_record zero = make_ep(0x04, USB_ENDPOINT_XFER_BULK, 0, 0);
	usb_enable_endpoint(dev, &bulk);
	usb_enable_endpoint(dev, &iso);
	usb_enable_endpoint(dev, &zero);
	struct urb *urb = usb_alloc_urb(2, GFP_KERNEL);
	// Every attempt starts from a newly initialised URB with the device, pipe and completion
	// filled in. The same URB is returned, so a caller can spoil a single field and know that this
	// field causes the refusal.
	auto fresh = [&](unsigned int pipe) {
		usb_init_urb(urb);
		urb->device = dev;
		urb->pipe = pipe;
		urb->completion = count_completion;
		return urb;
	};

	EXPECT_EQ(usb_submit_urb(nullptr, GFP_KERNEL), -EINVAL);
	fresh(usb_sndbulkpipe(dev, 2))->completion = nullptr;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), -EINVAL);
	fresh(usb_sndbulkpipe(dev, 2))->device = nullptr;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), -ENODEV);
	// Endpoint 5 was never enabled on the device, so the pipe leads to no endpoint.
	EXPECT_EQ(usb_submit_urb(fresh(usb_sndbulkpipe(dev, 5)), GFP_KERNEL), -ENOENT);
	// Endpoint 0 is found without being enabled here, and the refusal comes from the missing setup
	// packet.
	EXPECT_EQ(usb_submit_urb(fresh(usb_sndctrlpipe(dev, 0)), GFP_KERNEL), -ENOEXEC);
	// Endpoint 4 exists but has a maximum packet size of 0, so it can carry no data.
	EXPECT_EQ(usb_submit_urb(fresh(usb_sndbulkpipe(dev, 4)), GFP_KERNEL), -EMSGSIZE);
	fresh(usb_sndbulkpipe(dev, 2))->buffer_length = -1;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), -EMSGSIZE);

	// High bandwidth: three 1024-byte transactions per microframe.
	fresh(usb_rcvisocpipe(dev, 3))->interval = 1;
	urb->packet_count = 2;
	urb->iso_packets[0].length = 3072;
	// The first packet fills the 3072-byte limit exactly, while this one is a byte over. One bad
	// packet refuses the whole URB.
	urb->iso_packets[1].length = 3073;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), -EMSGSIZE);
	// A zero-length packet is allowed, so the same URB now passes without being initialised again.
	urb->iso_packets[1].length = 0;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	EXPECT_EQ(urb->iso_packets[0].status, -EXDEV); // the fake moved nothing
	fresh(usb_rcvisocpipe(dev, 3))->interval = 1;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), -EINVAL) << "no packets";

	// Bulk traffic needs a configured device. The state changes come last because they would hide
	// the results of the checks above.
	dev->state = USB_STATE_ADDRESS;
	EXPECT_EQ(usb_submit_urb(fresh(usb_sndbulkpipe(dev, 2)), GFP_KERNEL), -ENODEV);
	dev->state = USB_STATE_POWERED;
	EXPECT_EQ(usb_submit_urb(fresh(usb_sndbulkpipe(dev, 2)), GFP_KERNEL), -ENODEV);
	EXPECT_EQ(fake.submissions, 1) << "only the accepted URB reached the controller";
	usb_free_urb(urb);
	delete dev;
}

TEST(UsbSubmit, ControlDirectionFollowsTheSetupPacket)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	dev->state = USB_STATE_DEFAULT; // control traffic before configuration
	struct usb_ctrlrequest setup = {USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 0};
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	usb_fill_control_urb(urb, dev, usb_rcvctrlpipe(dev, 0), (unsigned char *)&setup, nullptr, 0, count_completion,
			     nullptr);
	// Set by hand to the wrong value, so the check below proves that submission works out the
	// direction again instead of keeping the caller's flag.
	urb->flags = direction_in;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	EXPECT_FALSE(urb->flags & direction_in) << "IN with wLength 0 is OUT";
	u16 status;
	// The URB refers to this setup packet by address. With a data stage of 2 bytes, the IN bit in
	// the request type now decides the direction.
	setup.wLength = 2;
	usb_fill_control_urb(urb, dev, usb_rcvctrlpipe(dev, 0), (unsigned char *)&setup, &status, 2, count_completion,
			     nullptr);
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	EXPECT_TRUE(urb->flags & direction_in);
	usb_free_urb(urb);
	delete dev;
}

TEST(UsbControlMsg, TimeoutZeroWaitsWithoutLimit)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	fake.descriptors[{USB_DT_DEVICE, 0}] = {18, 1, 0, 2, 0, 0, 0, 64, 0x46, 0x04, 1, 0, 0, 1, 1, 2, 3, 1};
	unsigned char buf[18];
	// The value 0x0100 holds the descriptor type, 1, in its high byte and the index, 0, in its low
	// byte.
	EXPECT_EQ(usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0100, 0, buf, 18, 0),
		  18);
	EXPECT_EQ(fake_last_wait, MAX_SCHEDULE_TIMEOUT);
	// Asking for 8 of the 18 bytes returns 8, a normal result for a partial read. The wait is
	// recorded as 5000, so a millisecond and a tick are the same number in this setup.
	EXPECT_EQ(usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_DESCRIPTOR, USB_DIR_IN, 0x0100, 0, buf, 8,
				  5000),
		  8);
	EXPECT_EQ(fake_last_wait, 5000);
	delete dev;
}

// An unanswered request is killed when its time runs out: the caller
// sees -ETIMEDOUT, and no completion can come later.
TEST(UsbControlMsg, TimeoutKillsTheUrb)
{
	fake.reset();
	// Keeps the URB queued in the fake controller, so the wait can end only by running out of
	// time.
	fake.complete_at_submit = false;
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	// Sampled after the device exists, so the comparison at the end covers only what the call
	// itself allocates.
	long live = host_kmalloc_live;
	unsigned char buf[2];
	EXPECT_EQ(usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), USB_REQ_GET_STATUS, USB_DIR_IN, 0, 0, buf, 2, 100),
		  -ETIMEDOUT);
	EXPECT_TRUE(fake.queued.empty());
	EXPECT_EQ(host_kmalloc_live, live) << "the URB or its setup packet leaked";
	delete dev;
}

TEST(UsbControlMsg, SubmissionErrorReturnedAtOnce)
{
	fake.reset();
	// The controller's error must come back unchanged, and the failure path must free the same
	// allocations as a completed request.
	fake.submit_error = -EHOSTUNREACH;
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	long live = host_kmalloc_live;
	EXPECT_EQ(usb_control_msg(dev, usb_sndctrlpipe(dev, 0), USB_REQ_SET_CONFIGURATION, 0, 1, 0, nullptr, 0, 5000),
		  -EHOSTUNREACH);
	EXPECT_EQ(host_kmalloc_live, live);
	delete dev;
}

// A reply is a raw string descriptor: a length byte, a type byte, then 16-bit characters with the
// low byte first. The result is the number of characters, without the terminating zero, or a
// negative error.
struct string_case {
	const char *name;
	std::vector<unsigned char> reply; // string 1's answer
	int result;
	const char *text;
};
struct UsbString : ::testing::TestWithParam<string_case> {};

TEST_P(UsbString, ConvertsToEightBitText)
{
	const string_case &c = GetParam();
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_FULL);
	// String 0 lists the languages. Its bytes 0x09, 0x04 form 0x0409, which usb_string stores in
	// the device before it reads string 1.
	fake.descriptors[{USB_DT_STRING, 0}] = {4, 3, 0x09, 0x04};
	fake.descriptors[{USB_DT_STRING, 1}] = c.reply;
	char buf[256];
	host_log.clear();
	EXPECT_EQ(usb_string(dev, 1, buf, sizeof(buf)), c.result);
	if (c.result >= 0) {
		EXPECT_STREQ(buf, c.text);
	}
	EXPECT_EQ(dev->string_language, 0x0409);
	// Malformed replies are handled silently. Even the row that returns -ENODATA must log nothing.
	EXPECT_EQ(host_log, "");
	delete dev;
}

// The shorter of the header length and the bytes received limits the text: a header of 4 with 6
// bytes sent leaves one character. An odd 7 is cut to 6, giving two characters. Bytes 0x3a, 0x26
// form 0x263a, which does not fit in 8 bits and becomes a question mark.
const string_case string_cases[] = {
	{"plain", {8, 3, 'Q', 0, 'E', 0, 'M', 0}, 3, "QEM"},
	{"no_header_gives_AB", {0, 0, 0x41, 0, 0x42, 0}, 2, "AB"},
	{"above_0xff_becomes_question_mark", {6, 3, 'a', 0, 0x3a, 0x26}, 2, "a?"},
	{"odd_length_loses_its_last_byte", {7, 3, 'x', 0, 'y', 0, 'z'}, 2, "xy"},
	{"descriptor_shorter_than_transfer", {4, 3, 'k', 0, 'j', 0}, 1, "k"},
	{"wrong_type_is_no_data", {4, 5, 'k', 0}, -ENODATA, ""},
};
INSTANTIATE_TEST_SUITE_P(Rows, UsbString, ::testing::ValuesIn(string_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(UsbStringLanguage, StringZeroFailures)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_FULL);
	char buf[16];
	host_log.clear();
	// A transfer error on string 0 is passed to the caller and logged with its number, 110 being
	// ETIMEDOUT.
	fake.descriptor_errors[{USB_DT_STRING, 0}] = -ETIMEDOUT;
	EXPECT_EQ(usb_string(dev, 1, buf, sizeof(buf)), -ETIMEDOUT);
	EXPECT_EQ(host_log, "<3>usb 1-1: string descriptor 0 read error: -110\n");
	// A scripted error wins over a scripted descriptor for the same key, so it must go before the
	// short reply can be seen.
	fake.descriptor_errors.clear();
	// Only the two header bytes, with no language after them.
	fake.descriptors[{USB_DT_STRING, 0}] = {2, 3};
	host_log.clear();
	EXPECT_EQ(usb_string(dev, 1, buf, sizeof(buf)), -EINVAL);
	EXPECT_EQ(host_log, "<3>usb 1-1: string descriptor 0 too short\n");
	// The failure is not remembered as a known language, so a later call can read string 0 again.
	EXPECT_FALSE(dev->language_known);
	// String 0 is the language table and not text, so it is refused as an index.
	EXPECT_EQ(usb_string(dev, 0, buf, sizeof(buf)), -EINVAL);
	dev->state = USB_STATE_SUSPENDED;
	EXPECT_EQ(usb_string(dev, 1, buf, sizeof(buf)), -EHOSTUNREACH);
	delete dev;
}

// A small buffer keeps room for the terminating zero.
TEST(UsbStringLanguage, TruncatesToTheCallersBuffer)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_FULL);
	fake.descriptors[{USB_DT_STRING, 0}] = {4, 3, 0x09, 0x04};
	fake.descriptors[{USB_DT_STRING, 2}] = {10, 3, 'a', 0, 'b', 0, 'c', 0, 'd', 0};
	// Three bytes hold two characters and the zero, so "abcd" is cut to "ab" and the result is 2.
	char buf[3];
	EXPECT_EQ(usb_string(dev, 2, buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "ab");
	// The cached copy is not bound by the small buffer above and holds the full text. The caller
	// owns it and must release it with kfree.
	char *cached = usb_cache_string(dev, 2);
	ASSERT_NE(cached, nullptr);
	EXPECT_STREQ(cached, "abcd");
	kfree(cached);
	EXPECT_EQ(usb_cache_string(dev, 0), nullptr);
	delete dev;
}

TEST(UsbGetDescriptor, WrongTypeRetriedThenNoData)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_FULL);
	// The second byte is type 2, not the device type asked for. Each such answer is tried again,
	// three requests in all, before -ENODATA is returned.
	fake.descriptors[{USB_DT_DEVICE, 0}] = {18, 2};
	unsigned char buf[18];
	EXPECT_EQ(usb_get_descriptor(dev, USB_DT_DEVICE, 0, buf, 18), -ENODATA);
	EXPECT_EQ(fake.requests.size(), 3u);
	fake.requests.clear();
	fake.descriptor_errors[{USB_DT_DEVICE, 0}] = -ETIMEDOUT;
	EXPECT_EQ(usb_get_descriptor(dev, USB_DT_DEVICE, 0, buf, 18), -ETIMEDOUT);
	EXPECT_EQ(fake.requests.size(), 1u) << "a time-out is not retried";
	// A device descriptor has 18 bytes, so a request for 19 is refused.
	EXPECT_EQ(usb_get_device_descriptor(dev, 19), -EINVAL);
	delete dev;
}

TEST(UsbClearHalt, SendsClearFeatureAndResetsTheToggle)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	// Both directions of endpoint 1 start with toggle 1, so the test can tell a reset of one from
	// a reset of both.
	usb_settoggle(dev, 1, 0, 1);
	usb_settoggle(dev, 1, 1, 1);
	EXPECT_EQ(usb_clear_halt(dev, usb_rcvbulkpipe(dev, 1)), 0);
	ASSERT_EQ(fake.requests.size(), 1u);
	const usb_ctrlrequest &r = fake.requests[0];
	EXPECT_EQ(r.bRequestType, USB_RECIP_ENDPOINT);
	EXPECT_EQ(r.bRequest, USB_REQ_CLEAR_FEATURE);
	EXPECT_EQ(r.wValue, USB_ENDPOINT_HALT);
	// The endpoint number 1 with the IN bit 0x80 added.
	EXPECT_EQ(r.wIndex, 0x81);
	EXPECT_EQ(usb_gettoggle(dev, 1, 0), 0);
	EXPECT_EQ(usb_gettoggle(dev, 1, 1), 1) << "the OUT toggle is another endpoint's";
	delete dev;
}

// ---- cancelling ----

int resubmit_result, killed_status;
// The usual pattern of a driver that keeps an interrupt URB running. It submits with GFP_ATOMIC
// because a completion must not sleep, and leaves what it saw in globals for the test to read.
void resubmit_completion(struct urb *urb)
{
	completions++;
	killed_status = urb->status;
	resubmit_result = usb_submit_urb(urb, GFP_ATOMIC);
}

TEST(UsbKill, ResubmittingCompletionRunsAndIsRefused)
{
	fake.reset();
	fake.complete_at_submit = false;
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	struct usb_ep_record ep = make_ep(0x81, USB_ENDPOINT_XFER_INT, 8, 4);
	usb_enable_endpoint(dev, &ep);
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	unsigned char buf[8];
	usb_fill_int_urb(urb, dev, usb_rcvintpipe(dev, 1), buf, 8, resubmit_completion, nullptr, 4);
	ASSERT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	completions = 0;
	// The completion runs before the kill returns. It sees -ENOENT, and its own submission fails
	// with -EPERM because the URB rejects submissions during the kill.
	usb_kill_urb(urb);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(killed_status, -ENOENT);
	EXPECT_EQ(resubmit_result, -EPERM);
	// A count left above zero would keep refusing the URB. Its return to zero is what lets the
	// submission below succeed.
	EXPECT_EQ(urb->reject_count, 0);
	EXPECT_TRUE(fake.queued.empty());
	// After the kill the URB may be submitted again.
	urb->completion = count_completion;
	EXPECT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	// The fake still holds the URB from the second submission, so it must be taken back before the
	// URB and the device are freed.
	usb_kill_urb(urb);
	usb_free_urb(urb);
	delete dev;
}

TEST(UsbUnlink, GivesBackWithConnReset)
{
	fake.reset();
	fake.complete_at_submit = false;
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
	EXPECT_EQ(usb_unlink_urb(nullptr), -EINVAL);
	// This URB has no device yet. The checks go from no URB, to no device, to a URB that was never
	// queued.
	EXPECT_EQ(usb_unlink_urb(urb), -ENODEV);
	urb->device = dev;
	EXPECT_EQ(usb_unlink_urb(urb), -EIDRM) << "never submitted";
	struct usb_ctrlrequest setup = {USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 2};
	u16 st;
	usb_fill_control_urb(urb, dev, usb_rcvctrlpipe(dev, 0), (unsigned char *)&setup, &st, 2, count_completion,
			     nullptr);
	ASSERT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
	completions = 0;
	// For an unlink, -EINPROGRESS means the request was accepted. The fake gives the URB back
	// within the call, so the count is already 1, and the status is -ECONNRESET where a kill gives
	// -ENOENT.
	EXPECT_EQ(usb_unlink_urb(urb), -EINPROGRESS);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(urb->status, -ECONNRESET);
	usb_free_urb(urb);
	delete dev;
}

TEST(UsbAnchor, KillAnchoredEmptiesTheAnchor)
{
	fake.reset();
	fake.complete_at_submit = false;
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	struct usb_ep_record ep = make_ep(0x82, USB_ENDPOINT_XFER_BULK, 512, 0);
	usb_enable_endpoint(dev, &ep);
	struct usb_anchor anchor;
	init_usb_anchor(&anchor);
	long live = host_kmalloc_live;
	unsigned char buf[512];
	completions = 0;
	for (int i = 0; i < 3; i++) {
		struct urb *urb = usb_alloc_urb(0, GFP_KERNEL);
		// The completion removes its own URB from the anchor, which drops the anchor's reference.
		usb_fill_bulk_urb(urb, dev, usb_rcvbulkpipe(dev, 2), buf, 512, [](struct urb *u) {
			completions++;
			usb_unanchor_urb(u);
		}, nullptr);
		// Anchored before submission, so a completion that runs early still finds the URB on the
		// anchor.
		usb_anchor_urb(urb, &anchor);
		ASSERT_EQ(usb_submit_urb(urb, GFP_KERNEL), 0);
		usb_free_urb(urb); // the anchor keeps it
	}
	usb_unlink_anchored_urbs(&anchor);
	EXPECT_EQ(completions, 3);
	EXPECT_TRUE(list_empty(&anchor.urb_list));
	// The test gave up its references in the loop, so an unchanged count proves that all three
	// URBs were freed once completed and unanchored.
	EXPECT_EQ(host_kmalloc_live, live);

	struct urb *idle = usb_alloc_urb(0, GFP_KERNEL);
	usb_fill_bulk_urb(idle, dev, usb_rcvbulkpipe(dev, 2), buf, 512, count_completion, nullptr);
	usb_anchor_urb(idle, &anchor);
	usb_unlink_anchored_urbs(&anchor); // returns: an idle URB is not spun on
	usb_unanchor_urb(idle);
	usb_unanchor_urb(idle); // a second removal finds it gone
	EXPECT_TRUE(list_empty(&anchor.urb_list));
	// The anchor's reference is already gone, so this one is the last and frees the URB.
	usb_free_urb(idle);
	EXPECT_EQ(host_kmalloc_live, live);
	delete dev;
}

// ---- scatter-gather ----

TEST(UsbSg, SecondSubmissionFailsWithOneUrbsBytes)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	struct usb_ep_record ep = make_ep(0x02, USB_ENDPOINT_XFER_BULK, 512, 0);
	usb_enable_endpoint(dev, &ep);
	static unsigned char data[3][512];
	struct scatterlist sg[3] = {};
	for (int i = 0; i < 3; i++) {
		sg[i].page_link = (unsigned long)data[i];
		sg[i].length = 512;
	}
	fake.handler = [](struct urb *u) {
		u->actual_bytes = u->buffer_length;
		return 0;
	};
	fake.submit_error = -EPIPE;
	// The first URB is accepted and the second fails with the error above.
	fake.fail_submission = 2;
	long live = host_kmalloc_live;
	struct usb_sg_request io;
	// The list gives one URB per entry, three in all, and a length of 0 sets no limit.
	ASSERT_EQ(usb_sg_init(&io, dev, usb_sndbulkpipe(dev, 2), 0, sg, 3, 0, GFP_KERNEL), 0);
	EXPECT_EQ(io.entries, 3);
	EXPECT_TRUE(io.urbs[0]->flags & no_completion_interrupt);
	EXPECT_FALSE(io.urbs[2]->flags & no_completion_interrupt) << "the last URB interrupts";
	usb_sg_wait(&io);
	EXPECT_EQ(io.status, -EPIPE);
	// Only the first URB's 512 bytes count. The loop stops at the failure, so the third URB is
	// never submitted and the controller sees two attempts.
	EXPECT_EQ(io.bytes, 512u);
	EXPECT_EQ(fake.submissions, 2);
	EXPECT_EQ(host_kmalloc_live, live) << "the URBs leaked";
	delete dev;
}

TEST(UsbSg, LengthCutsTheUrbsAndInSetsRejectShort)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	struct usb_ep_record ep = make_ep(0x81, USB_ENDPOINT_XFER_BULK, 512, 0);
	usb_enable_endpoint(dev, &ep);
	static unsigned char data[3][512];
	struct scatterlist sg[3] = {};
	for (int i = 0; i < 3; i++) {
		sg[i].page_link = (unsigned long)data[i];
		sg[i].length = 512;
	}
	std::vector<int> lengths;
	fake.handler = [&](struct urb *u) {
		lengths.push_back(u->buffer_length);
		EXPECT_TRUE(u->flags & reject_short);
		u->actual_bytes = u->buffer_length;
		return 0;
	};
	struct usb_sg_request io;
	// Scatter-gather does not accept a control pipe.
	EXPECT_EQ(usb_sg_init(&io, dev, usb_rcvctrlpipe(dev, 0), 0, sg, 3, 0, GFP_KERNEL), -EINVAL);
	// A limit of 600 bytes takes 512 from the first entry and 600 - 512 = 88 from the second. The
	// third entry gets no URB.
	ASSERT_EQ(usb_sg_init(&io, dev, usb_rcvbulkpipe(dev, 1), 0, sg, 3, 600, GFP_KERNEL), 0);
	EXPECT_EQ(io.entries, 2);
	usb_sg_wait(&io);
	EXPECT_EQ(io.status, 0);
	EXPECT_EQ(io.bytes, 600u);
	EXPECT_EQ(lengths, (std::vector<int>{512, 88}));
	delete dev;
}

TEST(UsbBulkMsg, InterruptEndpointGetsAnInterruptUrb)
{
	fake.reset();
	struct usb_device *dev = fake.make_device(USB_SPEED_HIGH);
	struct usb_ep_record ep = make_ep(0x81, USB_ENDPOINT_XFER_INT, 8, 4);
	usb_enable_endpoint(dev, &ep);
	unsigned int seen_pipe = 0;
	int seen_interval = 0;
	fake.handler = [&](struct urb *u) {
		seen_pipe = u->pipe;
		seen_interval = u->interval;
		u->actual_bytes = 3;
		return 0;
	};
	unsigned char buf[8];
	int actual = -1;
	// The caller passes a bulk pipe, but endpoint 1 is an interrupt endpoint, so the pipe type is
	// changed to match. Its bInterval of 4 becomes 2^3 = 8 microframes.
	EXPECT_EQ(usb_bulk_msg(dev, usb_rcvbulkpipe(dev, 1), buf, 8, &actual, 1000), 0);
	EXPECT_EQ(actual, 3);
	EXPECT_EQ(usb_pipetype(seen_pipe), PIPE_INTERRUPT);
	EXPECT_EQ(seen_interval, 8) << "2^(bInterval-1) microframes";
	// Endpoint 3 was never enabled. Here the helper reports -EINVAL, where usb_submit_urb gives
	// -ENOENT for an unknown endpoint.
	EXPECT_EQ(usb_bulk_msg(dev, usb_rcvbulkpipe(dev, 3), buf, 8, &actual, 1000), -EINVAL);
	EXPECT_EQ(usb_bulk_msg(dev, usb_rcvbulkpipe(dev, 1), buf, -1, &actual, 1000), -EINVAL);
	delete dev;
}

} // namespace
