// The Datafab, Jumpshot and Freecom transports over the scripted device.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include "usb_storage_sim.h"
#include "host_shims.h"
#include "../usb_storage.h"
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Runs the vendor transports against `sim`, a scripted device shared by the fixtures: a test
// queues replies in bulk_in or control, issues a SCSI command through us->transport, then compares
// the outcome, the returned data and the transfers recorded in bulk_out, control_out and setups.
// What a command learns about the card stays with s.us for the next one, so many tests first run a
// command that finds the card, then assign a fresh sim_device, which clears script and records but
// not that knowledge. `sleeps` lists the pauses the driver asked for, in order.
extern std::vector<unsigned int> sleeps;

namespace {

// The sector count sits at bytes 114 to 117, lowest byte first: 1000944 is 0x000f45f0 and is
// stored as f0 45 0f 00.
std::vector<u8> identify_reply(u32 sectors)
{
	std::vector<u8> r(512, 0);
	r[114] = sectors;
	r[115] = sectors >> 8;
	r[116] = sectors >> 16;
	r[117] = sectors >> 24;
	return r;
}

// The step of 13 is odd, so no value repeats within 256 bytes and slightly shifted data fails a
// compare. The same arguments give the same bytes again, so tests rebuild the expected data
// instead of keeping it.
std::vector<u8> bytes(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 13);
	return v;
}

// Holds one simulated reader and one command that is set up anew for each request, so cmd.data has
// to be checked before the next run(). TearDown() calls stop() unconditionally, so a test must
// have called start(). A second start() within a test releases the first device before it builds
// another.
struct Vendor : ::testing::Test {
	sim_storage s;
	sim_command cmd;
	bool started = false;
	void start(u8 protocol)
	{
		if (started)
			stop();
		started = true;
		sim_storage_init(&s, protocol, US_SC_SCSI, 0);
		// Static because unusual_dev stores its address, which must stay valid after start()
		// returns.
		static const struct usb_stor_unusual_dev none = {nullptr, nullptr, US_SC_SCSI, US_PR_DEVICE, nullptr};
		s.us->unusual_dev = &none;
		sleeps.clear();
	}
	// Returns the transport's raw result. A failed command is not followed by REQUEST SENSE here,
	// so tests that want the sense issue it themselves.
	int run(std::vector<u8> cdb, int direction, unsigned length)
	{
		cmd.set(s.host, cdb, direction, length);
		s.us->srb = &cmd.srb;
		return s.us->transport(&cmd.srb, s.us);
	}
	void TearDown() override { stop(); }
	void stop()
	{
		// The destructor works on what extra points to, so it has to run before kfree(), and the
		// device holding both pointers goes last.
		if (s.us->extra_destructor)
			s.us->extra_destructor(s.us->extra);
		kfree(s.us->extra);
		sim_storage_free(&s);
	}
};

// ---- Datafab ----

TEST_F(Vendor, DatafabFindsTheSecondSlotAndSizesTheCard)
{
	start(US_PR_DATAFAB);
	// Slot 0 stays empty for two rounds; slot 1 answers in the second.
	sim.bulk_in = {sim_device::status_reply(-EPIPE), sim_device::status_reply(-EPIPE),
		       sim_device::status_reply(-EPIPE), sim_device::data_reply(identify_reply(1000944)),
		       sim_device::data_reply(identify_reply(1000944))};
	EXPECT_EQ(run({READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_FROM_DEVICE, 8), USB_STOR_TRANSPORT_GOOD);
	// Big-endian: the last sector, 1000944 - 1 = 0x000f45ef, then the block size 0x200.
	const u8 want[8] = {0x00, 0x0f, 0x45, 0xef, 0x00, 0x00, 0x02, 0x00};
	EXPECT_EQ(memcmp(cmd.data, want, 8), 0);
	EXPECT_EQ(sleeps, std::vector<unsigned int>({20})) << "one pause between the two rounds";
	// Four probe blocks (0xa0, 0xb0, 0xa0, 0xb0), then IDENTIFY of slot 1.
	ASSERT_EQ(sim.bulk_out.size(), 5u);
	const u8 devices[] = {0xa0, 0xb0, 0xa0, 0xb0, 0xb0};
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(sim.bulk_out[i].size(), 8u);
		EXPECT_EQ(sim.bulk_out[i][5], devices[i]) << i;
		EXPECT_EQ(sim.bulk_out[i][6], 0xec);
	}
	// Later blocks carry the slot: 0xf0 for a read.
	sim = sim_device();
	sim.bulk_in = {sim_device::data_reply(bytes(512, 1))};
	EXPECT_EQ(run({READ_10, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512), USB_STOR_TRANSPORT_GOOD);
	ASSERT_EQ(sim.bulk_out.size(), 1u);
	// Sector 0x01020304 goes out low byte first as 04 03 02. Its remaining 1 shares a byte with
	// the slot bits 0xf0, which gives 0xf1; for slot 0 those bits are 0xe0.
	EXPECT_EQ(sim.bulk_out[0], (std::vector<u8>{0, 1, 0x04, 0x03, 0x02, 0xf1, 0x20, 0x01}));
	EXPECT_EQ(memcmp(cmd.data, bytes(512, 1).data(), 512), 0);
}

TEST_F(Vendor, DatafabGivesUpAfterThreeRounds)
{
	start(US_PR_DATAFAB);
	// Two slots over three rounds make six stalls. The checks below hold the count from both
	// sides: fewer probes would leave replies queued, more would lengthen bulk_out.
	for (int i = 0; i < 6; i++)
		sim.bulk_in.push_back(sim_device::status_reply(-EPIPE));
	EXPECT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_ERROR);
	EXPECT_EQ(sim.bulk_out.size(), 6u);
	EXPECT_TRUE(sim.bulk_in.empty());
}

TEST_F(Vendor, DatafabReadOf200SectorsInTwoChunks)
{
	start(US_PR_DATAFAB);
	// The slot search finds slot 0, then IDENTIFY runs on it.
	sim.bulk_in = {sim_device::data_reply(identify_reply(4096)), sim_device::data_reply(identify_reply(4096))};
	ASSERT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_GOOD);
	sim = sim_device();
	// A chunk carries at most 65,536 bytes, so 200 sectors split into 128 and 72, and the second
	// command starts at sector 10 + 128 = 138.
	std::vector<u8> first = bytes(65536, 3), second = bytes(72 * 512, 7);
	sim.bulk_in = {sim_device::data_reply(first), sim_device::data_reply(second)};
	static u8 big[200 * 512];
	// The length of 0 is replaced below by a two-entry list. Its first entry ends at byte 49,152,
	// inside the first chunk, so that chunk has to be spread over both entries.
	cmd.set(s.host, {READ_10, 0, 0, 0, 0, 10, 0, 0, 200, 0}, DMA_FROM_DEVICE, 0);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], big, 4096 * 12);
	sg_set_buf(&sg[1], big + 4096 * 12, sizeof(big) - 4096 * 12);
	cmd.srb.sdb.table.sgl = sg;
	cmd.srb.sdb.table.nents = 2;
	cmd.srb.sdb.length = sizeof(big);
	s.us->srb = &cmd.srb;
	EXPECT_EQ(s.us->transport(&cmd.srb, s.us), USB_STOR_TRANSPORT_GOOD);
	ASSERT_EQ(sim.bulk_out.size(), 2u);
	EXPECT_EQ(sim.bulk_out[0][1], 128);
	EXPECT_EQ(sim.bulk_out[0][2], 10);
	EXPECT_EQ(sim.bulk_out[1][1], 72);
	EXPECT_EQ(sim.bulk_out[1][2], 138);
	EXPECT_EQ(memcmp(big, first.data(), first.size()), 0);
	EXPECT_EQ(memcmp(big + 65536, second.data(), second.size()), 0) << "copied on across the list's entries";
}

TEST_F(Vendor, DatafabWriteReplies)
{
	start(US_PR_DATAFAB);
	// The slot search finds slot 0, then IDENTIFY runs on it.
	sim.bulk_in = {sim_device::data_reply(identify_reply(4096)), sim_device::data_reply(identify_reply(4096))};
	ASSERT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_GOOD);
	// Only 0x51 together with 0x04 is an error; either value beside a harmless partner passes. The
	// command and the data have gone out in each row, even the failing one.
	struct {
		u8 status, error;
		int outcome;
	} rows[] = {{0x51, 0x04, USB_STOR_TRANSPORT_ERROR}, {0x51, 0x00, USB_STOR_TRANSPORT_GOOD},
		    {0x50, 0x04, USB_STOR_TRANSPORT_GOOD}, {0x50, 0x00, USB_STOR_TRANSPORT_GOOD}};
	for (const auto &r : rows) {
		// The pair shows up in a failure message as one decimal number: 0x51 and 0x04 give 20740.
		SCOPED_TRACE(r.status * 256 + r.error);
		sim = sim_device();
		sim.bulk_in = {sim_device::data_reply({r.status, r.error})};
		// run() does not fit here, because the payload has to be copied in between cmd.set() and
		// the transport call.
		cmd.set(s.host, {WRITE_10, 0, 0, 0, 0, 5, 0, 0, 1, 0}, DMA_TO_DEVICE, 512);
		memcpy(cmd.data, bytes(512, 9).data(), 512);
		s.us->srb = &cmd.srb;
		EXPECT_EQ(s.us->transport(&cmd.srb, s.us), r.outcome);
		ASSERT_EQ(sim.bulk_out.size(), 2u);
		EXPECT_EQ(sim.bulk_out[0], (std::vector<u8>{0, 1, 5, 0, 0, 0xe0, 0x30, 0x02}));
		EXPECT_EQ(sim.bulk_out[1], bytes(512, 9));
	}
}

// An outcome of 0 in the rows is USB_STOR_TRANSPORT_GOOD. For any other outcome the test checks
// the sense instead and never reads length or head. The head is a prefix, so bytes after it are
// not compared.
struct mode_case {
	const char *name;
	u8 protocol;
	std::vector<u8> cdb;
	int outcome;
	unsigned length; // of the answer
	std::vector<u8> head;
};

struct VendorModeSense : Vendor, ::testing::WithParamInterface<mode_case> {};

TEST_P(VendorModeSense, Pages)
{
	const mode_case &c = GetParam();
	start(c.protocol);
	EXPECT_EQ(run(c.cdb, DMA_FROM_DEVICE, 255), c.outcome);
	if (c.outcome != USB_STOR_TRANSPORT_GOOD) {
		// The refused MODE SENSE leaves fixed-format sense behind. Byte 7 counts the bytes after
		// itself, so 11 means 18 in total, and 0x24 is "invalid field in CDB".
		EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
		EXPECT_EQ(cmd.data[0], 0xf0);
		EXPECT_EQ(cmd.data[2], ILLEGAL_REQUEST);
		EXPECT_EQ(cmd.data[7], 11);
		EXPECT_EQ(cmd.data[12], 0x24);
		return;
	}
	// A 48-byte answer to a request for 255 must leave a residue of 207.
	EXPECT_EQ(scsi_get_resid(&cmd.srb), (int)(255 - c.length));
	EXPECT_EQ(std::vector<u8>(cmd.data, cmd.data + c.head.size()), c.head);
}

// The length field leaves itself out: with the 4-byte header, 48 bytes give 47; with the 8-byte
// header and its two-byte field, 52 give 0x32, or 50. Both carry the same 44 bytes of pages. In
// 0xc8 the top two bits are page control and the page is 0x08. For an unknown page Datafab fails,
// while Jumpshot answers with the header alone.
const mode_case mode_cases[] = {
	{"datafab_all_pages_6", US_PR_DATAFAB, {MODE_SENSE, 0, 0x3f, 0, 255, 0}, 0, 48, {47, 0, 0, 0, 0x1c, 0x06}},
	{"datafab_all_pages_10", US_PR_DATAFAB, {MODE_SENSE_10, 0, 0x3f, 0, 0, 0, 0, 0, 255, 0}, 0, 52,
	 {0x00, 0x32, 0, 0, 0, 0, 0, 0, 0x1c}},
	{"page_control_bits_ignored", US_PR_JUMPSHOT, {MODE_SENSE, 0, 0xc8, 0, 255, 0}, 0, 16, {15, 0, 0, 0, 0x08, 0x0a}},
	{"datafab_unknown_page_fails", US_PR_DATAFAB, {MODE_SENSE, 0, 0x3e, 0, 255, 0}, USB_STOR_TRANSPORT_FAILED, 0, {}},
	{"jumpshot_unknown_page_header_alone", US_PR_JUMPSHOT, {MODE_SENSE, 0, 0x3e, 0, 255, 0}, 0, 4, {3, 0, 0, 0}},
	{"jumpshot_page_0_fails", US_PR_JUMPSHOT, {MODE_SENSE, 0, 0x00, 0, 255, 0}, USB_STOR_TRANSPORT_FAILED, 0, {}},
};
// gtest builds the test names from this, so row names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, VendorModeSense, ::testing::ValuesIn(mode_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vendor, StartStopAfterACardChangeLeavesUnitAttention)
{
	start(US_PR_DATAFAB);
	// The slot search finds slot 0, then IDENTIFY runs on it.
	sim.bulk_in = {sim_device::data_reply(identify_reply(4096)), sim_device::data_reply(identify_reply(4096))};
	ASSERT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_GOOD);
	sim = sim_device();
	// The transfer that START STOP causes fails, and the transport takes this for a changed card:
	// the command ends in an error and UNIT ATTENTION is recorded.
	sim.bulk_in = {sim_device::status_reply(-EPROTO)};
	EXPECT_EQ(run({START_STOP, 0, 0, 0, 1, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_ERROR);
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(cmd.data[2], UNIT_ATTENTION);
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(cmd.data[2], UNIT_ATTENTION) << "REQUEST SENSE leaves the sense pending";
	// The transport does not support 0x42. Refusing it replaces the pending UNIT ATTENTION with
	// ILLEGAL REQUEST and 0x20, "invalid command operation code".
	EXPECT_EQ(run({0x42, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(cmd.data[2], ILLEGAL_REQUEST);
	EXPECT_EQ(cmd.data[12], 0x20);
}

TEST_F(Vendor, ReadBeforeCapacityTakes512ByteSectors)
{
	start(US_PR_JUMPSHOT);
	// No earlier command has told the driver a sector size, so it has to fall back on 512: the
	// 1024 bytes come in one transfer and byte 1 of the request says 2 sectors.
	sim.bulk_in = {sim_device::data_reply(bytes(1024, 5))};
	EXPECT_EQ(run({READ_10, 0, 0, 0, 0, 0, 0, 0, 2, 0}, DMA_FROM_DEVICE, 1024), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(sim.control_out[0][1], 2);
}

// ---- Jumpshot ----

TEST_F(Vendor, JumpshotCapacityAndRequests)
{
	start(US_PR_JUMPSHOT);
	// This reply answers the status read, which comes first; the IDENTIFY request follows as the
	// second setup and its data arrives over the bulk pipe. The top bit of bRequestType is the
	// direction: 0xa0 reads from the device, 0x20 writes to it.
	sim.control = {sim_device::data_reply({0x50})};
	sim.bulk_in = {sim_device::data_reply(identify_reply(1000944))};
	EXPECT_EQ(run({READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_FROM_DEVICE, 8), USB_STOR_TRANSPORT_GOOD);
	const u8 want[8] = {0x00, 0x0f, 0x45, 0xef, 0x00, 0x00, 0x02, 0x00};
	EXPECT_EQ(memcmp(cmd.data, want, 8), 0);
	ASSERT_EQ(sim.setups.size(), 2u);
	EXPECT_EQ(sim.setups[0].bRequestType, 0xa0);
	EXPECT_EQ(sim.setups[0].wIndex, 7);
	EXPECT_EQ(sim.setups[1].bRequestType, 0x20);
	EXPECT_EQ(sim.setups[1].wIndex, 6);
	EXPECT_EQ(sim.control_out[1], (std::vector<u8>{0xe0, 0xec}));
	// A status other than ready refuses READ CAPACITY.
	sim = sim_device();
	sim.control = {sim_device::data_reply({0x51})};
	EXPECT_EQ(run({READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_FROM_DEVICE, 8), USB_STOR_TRANSPORT_ERROR);
}

TEST_F(Vendor, JumpshotWriteWaitsForTheDriveButNotForEver)
{
	start(US_PR_JUMPSHOT);
	auto write = [&] {
		cmd.set(s.host, {WRITE_10, 0, 0, 0, 0x01, 0x00, 0, 0, 1, 0}, DMA_TO_DEVICE, 512);
		s.us->srb = &cmd.srb;
		return s.us->transport(&cmd.srb, s.us);
	};
	// The first reply belongs to the control transfer that carries the write command, the others
	// to the status reads after the data. Each 0xd0 costs one pause of 50, and 0x50 ends the wait.
	sim.control = {sim_device::status_reply(0), sim_device::data_reply({0xd0}), sim_device::data_reply({0xd0}),
		       sim_device::data_reply({0x50})};
	EXPECT_EQ(write(), USB_STOR_TRANSPORT_GOOD);
	// Sector 0x100 low byte first, 00 01 00, after the count of 1.
	EXPECT_EQ(sim.control_out[0], (std::vector<u8>{0, 1, 0x00, 0x01, 0, 0xe0, 0x30}));
	EXPECT_EQ(sleeps, std::vector<unsigned int>({50, 50}));
	// Stuck busy: an error after a hundred answers.
	sim = sim_device();
	sleeps.clear();
	sim.control.push_back(sim_device::status_reply(0));
	// With 150 busy answers queued against a limit of 100, the wait must end by its own count and
	// not because the script ran dry.
	for (int i = 0; i < 150; i++)
		sim.control.push_back(sim_device::data_reply({0xd0}));
	EXPECT_EQ(write(), USB_STOR_TRANSPORT_ERROR);
	EXPECT_EQ(sleeps.size(), 100u);
	// A status transfer that fails ends the wait at once.
	sim = sim_device();
	sleeps.clear();
	sim.control = {sim_device::status_reply(0), sim_device::data_reply({0xd0}), sim_device::status_reply(-EPROTO)};
	EXPECT_EQ(write(), USB_STOR_TRANSPORT_ERROR);
	// The one pause belongs to the busy answer; the failed transfer adds none.
	EXPECT_EQ(sleeps.size(), 1u);
}

// ---- Freecom ----

std::vector<u8> fcm_status(u8 status, u8 reason, u16 count)
{
	// The count goes low byte first: 36 becomes 24 00.
	return {status, reason, (u8)count, (u8)(count >> 8)};
}

TEST_F(Vendor, FreecomInquiryAsksForTheDrivesCount)
{
	start(US_PR_FREECOM);
	std::vector<u8> answer = bytes(36, 1);
	// Status 0x80 means busy and makes the transport ask again with packet 0x20. The next one
	// offers 36 bytes, so data packet 0x81 requests 36 and not the 96 of the CDB, which leaves 96
	// - 36 = 60 as residue. Reason 3 in the last status marks completion.
	sim.bulk_in = {sim_device::data_reply(fcm_status(0x80, 0, 0)), sim_device::data_reply(fcm_status(0x08, 2, 36)),
		       sim_device::data_reply(answer), sim_device::data_reply(fcm_status(0x00, 3, 0))};
	EXPECT_EQ(run({INQUIRY, 0, 0, 0, 96, 0}, DMA_FROM_DEVICE, 96), USB_STOR_TRANSPORT_GOOD);
	ASSERT_EQ(sim.bulk_out.size(), 3u) << "command, one status request while busy, data packet";
	EXPECT_EQ(sim.bulk_out[0].size(), 64u);
	EXPECT_EQ(sim.bulk_out[0][0], 0x21);
	EXPECT_EQ(sim.bulk_out[0][2], INQUIRY);
	EXPECT_EQ(sim.bulk_out[1][0], 0x20);
	EXPECT_EQ(sim.bulk_out[2][0], 0x81);
	EXPECT_EQ(sim.bulk_out[2][2], 36);
	EXPECT_EQ(sim.bulk_out[2][3], 0);
	EXPECT_EQ(scsi_get_resid(&cmd.srb), 60);
	EXPECT_EQ(memcmp(cmd.data, answer.data(), 36), 0);
}

TEST_F(Vendor, FreecomStatusRules)
{
	start(US_PR_FREECOM);
	// Bit 0 of the status is a drive error, before the data as well as after it. Before the data,
	// 0x08 has to be set; after it, reason 3 means complete and reason 2 does not. A status cut to
	// two bytes is a transport error, not a failed command. The count of 0 does not shorten this
	// READ, unlike INQUIRY, which follows the drive's count.
	struct {
		const char *name;
		std::vector<u8> first; // the status after the command
		std::vector<u8> last;  // the final status, if a data phase runs
		int outcome;
	} rows[] = {
		{"drive_error", fcm_status(0x01, 0, 0), {}, USB_STOR_TRANSPORT_FAILED},
		{"no_data_request", fcm_status(0x00, 2, 512), {}, USB_STOR_TRANSPORT_FAILED},
		{"short_status", {0x08, 2}, {}, USB_STOR_TRANSPORT_ERROR},
		{"not_complete_at_the_end", fcm_status(0x08, 2, 0), fcm_status(0x00, 2, 0), USB_STOR_TRANSPORT_FAILED},
		{"error_at_the_end", fcm_status(0x08, 2, 0), fcm_status(0x01, 3, 0), USB_STOR_TRANSPORT_FAILED},
		{"complete", fcm_status(0x08, 2, 0), fcm_status(0x00, 3, 0), USB_STOR_TRANSPORT_GOOD},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		sim = sim_device();
		sim.bulk_in = {sim_device::data_reply(r.first)};
		if (!r.last.empty()) {
			sim.bulk_in.push_back(sim_device::data_reply(bytes(512, 2)));
			sim.bulk_in.push_back(sim_device::data_reply(r.last));
		}
		EXPECT_EQ(run({READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512), r.outcome);
		// Rows with a final status must use up all three replies, which shows that the data phase
		// ran.
		EXPECT_TRUE(sim.bulk_in.empty());
	}
	host_log.clear();
	EXPECT_LT(freecom_reset(s.us), 0);
	EXPECT_NE(host_log.find("<2>freecom reset called\n"), std::string::npos);
}

} // namespace

// ---- SDDR55 ----

extern "C" volatile unsigned long jiffies;
// The declaration above gives this definition C linkage. Tests move time forward by adding to it,
// as CardRemovedThenReinserted does.
volatile unsigned long jiffies = 100000;

namespace {

// A map reply: every block free but those given, as (physical, logical).
std::vector<u8> map_reply(int blocks, std::vector<std::pair<int, int>> used)
{
	// Two bytes per physical block, low byte first, with 0x03ff for a free one. The pair (10, 995)
	// would put e3 03 at offset 20. A logical value of 0xffff marks a bad block, which is neither
	// free nor mapped.
	std::vector<u8> m(blocks * 2);
	for (int i = 0; i < blocks; i++) {
		m[2 * i] = 0xff;
		m[2 * i + 1] = 0x03;
	}
	for (auto [pba, lba] : used) {
		m[2 * pba] = lba;
		m[2 * pba + 1] = lba >> 8;
	}
	return m;
}

// Adds a card to the reader. insert() starts a new device each time and ends with an empty script
// and record, so bulk_out[0] is the first transfer of the test's own command.
struct Sddr55 : Vendor {
	// A first command finds the card, READ CAPACITY reads its ID and map.
	void insert(u8 code, int blocks, std::vector<std::pair<int, int>> used, u8 status0 = 0)
	{
		start(US_PR_SDDR55);
		// Replies in the order they are used: four status bytes and the two after them, the ID
		// with the card code in its second byte, the map, and two closing status bytes.
		sim.bulk_in = {sim_device::data_reply({status0, 0, 0, 0}), sim_device::data_reply({0, 0}),
			       sim_device::data_reply({0xff, code, 0, 0}), sim_device::data_reply(map_reply(blocks, used)),
			       sim_device::data_reply({0, 0})};
		ASSERT_EQ(run({READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_FROM_DEVICE, 8), USB_STOR_TRANSPORT_GOOD);
		ASSERT_TRUE(sim.bulk_in.empty());
		sim = sim_device();
	}
	// The whole sense stays in cmd.data, so a caller can go on to check the additional code in
	// byte 12.
	u8 sense_key()
	{
		EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
		return cmd.data[2];
	}
	// Writes one sector of logical block lba; the reader puts it at new_pba.
	int write_one(u32 lba, u32 new_pba, int pages_per_block = 32)
	{
		// The reader has the last word on where the data went: bytes 3 to 5 of its reply give the
		// page address, low byte first. Block 1011 is 1011 * 32 = 0x7e60, sent as 60 7e 00. The
		// sector below is the first one of the logical block, given one page per sector.
		u32 address = new_pba * pages_per_block;
		sim.bulk_in = {sim_device::data_reply({0, 0, 0, (u8)address, (u8)(address >> 8), (u8)(address >> 16)})};
		u32 sector = lba * pages_per_block;
		return run({WRITE_10, 0, (u8)(sector >> 24), (u8)(sector >> 16), (u8)(sector >> 8), (u8)sector, 0, 0, 1, 0},
			   DMA_TO_DEVICE, 512);
	}
};

TEST_F(Sddr55, Capacity64MiB)
{
	// The 4096 blocks form four zones of 1024, each with 1000 logical numbers: 4000 * 32 = 128,000
	// sectors.
	insert(0x76, 4096, {});
	const u8 want[8] = {0x00, 0x01, 0xf3, 0xff, 0x00, 0x00, 0x02, 0x00}; // 127,999 and 512
	EXPECT_EQ(memcmp(cmd.data, want, 8), 0);
}

TEST_F(Sddr55, FirstWriteTakesTheEighteenthFreeBlock)
{
	// Zone 0 of a 64 MiB card with blocks 0-993 in use: 30 free blocks.
	std::vector<std::pair<int, int>> used;
	for (int i = 0; i < 994; i++)
		used.push_back({i, i});
	insert(0x76, 4096, used);
	EXPECT_EQ(write_one(995, 994 + 17), USB_STOR_TRANSPORT_GOOD);
	ASSERT_GE(sim.bulk_out.size(), 1u);
	// Block 1011 is the eighteenth free one counted from 994. Its page address 0x7e60 goes out
	// high byte first, and logical number 995 = 0x3e3 is split between bytes 0 and 6.
	const u32 address = (994 + 17) * 32;
	EXPECT_EQ(sim.bulk_out[0], (std::vector<u8>{(u8)995, (u8)(address >> 16), (u8)(address >> 8), (u8)address,
						    0x41, 0xb0, 995 >> 8, 0x86}));
	// The zone with five free blocks: the fifth.
	used.clear();
	// Blocks 0-998 are mapped and 999-1018 bad, which leaves 1019-1023. With fewer than eighteen
	// free, the search settles on the last one, 1023. Logical block 999 still belongs to zone 0.
	for (int i = 0; i < 1019; i++)
		used.push_back({i, i < 999 ? i : 0xffff}); // the rest bad
	insert(0x76, 4096, used);
	EXPECT_EQ(write_one(999, 1023), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(sim.bulk_out[0][3], (u8)(1023 * 32));
	EXPECT_EQ(sim.bulk_out[0][2], (u8)((1023 * 32) >> 8));
}

TEST_F(Sddr55, DuplicateBlocksMakeTheCardReadOnly)
{
	host_log.clear();
	insert(0x76, 4096, {{10, 7}, {20, 7}, {30, 8}, {40, 8}});
	// Logical blocks 7 and 8 are both duplicated, but only the first inconsistency is logged.
	EXPECT_EQ(std::count(host_log.begin(), host_log.end(), '\n'), 1) << host_log;
	EXPECT_NE(host_log.find("sddr55: map inconsistency at LBA 0007\n"), std::string::npos);
	EXPECT_EQ(write_one(7, 50), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(sense_key(), DATA_PROTECT);
	// Reads go to the later block.
	sim = sim_device();
	sim.bulk_in = {sim_device::data_reply(bytes(512, 4)), sim_device::data_reply({0, 0})};
	EXPECT_EQ(run({READ_10, 0, 0, 0, 0, 7 * 32, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512), USB_STOR_TRANSPORT_GOOD);
	// Block 20, not 10: the later entry of the map wins. The SDDR09 driver does the opposite and
	// keeps the first.
	const u32 address = 20 * 32;
	EXPECT_EQ(sim.bulk_out[0], (std::vector<u8>{0, (u8)(address >> 16), (u8)(address >> 8), (u8)address, 0, 0xb0, 2, 0x85}));
}

TEST_F(Sddr55, SmallPagesReadTwoPagesASector)
{
	// This card has 16 pages of 256 bytes per block, so a 512-byte sector takes two pages, fetched
	// in one transfer.
	insert(0x6e, 256, {{3, 0}});
	sim.bulk_in = {sim_device::data_reply(bytes(512, 6)), sim_device::data_reply({0, 0})};
	EXPECT_EQ(run({READ_10, 0, 0, 0, 0, 1, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512), USB_STOR_TRANSPORT_GOOD);
	// Sector 1 is pages 2 and 3 of block 0, which sits at physical block 3.
	const u32 address = 3 * 16 + 2;
	EXPECT_EQ(sim.bulk_out[0], (std::vector<u8>{0, 0, 0, (u8)address, 0, 0xb0, 2, 0x85}));
	EXPECT_EQ(memcmp(cmd.data, bytes(512, 6).data(), 512), 0);
}

TEST_F(Sddr55, CardRemovedThenReinserted)
{
	insert(0x76, 4096, {{1, 0}});
	jiffies = jiffies + 1000; // long enough for the next command to look again
	// Both attempts to find the card stall, so the command fails with NOT READY.
	sim.bulk_in = {sim_device::status_reply(-EPIPE), sim_device::status_reply(-EPIPE)};
	EXPECT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(sense_key(), NOT_READY);
	sim = sim_device();
	// The first attempt stalls and the second finds a card. The command still fails, so that the
	// caller learns of the change before it uses the new card. jiffies has not moved since the
	// last command: with no card known, the driver looks again at once.
	sim.bulk_in = {sim_device::status_reply(-EPIPE), sim_device::data_reply({0, 0, 0, 0}), sim_device::data_reply({0, 0})};
	EXPECT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(sense_key(), UNIT_ATTENTION) << "medium changed, once";
	EXPECT_EQ(cmd.data[12], 0x28);
}

TEST_F(Sddr55, ReaderPuttingDataOnABlockInUseStopsAllAccess)
{
	insert(0x76, 4096, {{1, 0}, {2, 1}});
	host_log.clear();
	// The driver believed block 2 to hold logical block 1, and the reader now reports logical
	// block 0 there. The map can no longer be relied on, so from here on even reads are refused
	// without a transfer.
	EXPECT_EQ(write_one(0, 2), USB_STOR_TRANSPORT_FAILED);
	EXPECT_NE(host_log.find("<3>sddr55 error: new PBA 0002 already in use for LBA 0001\n"), std::string::npos);
	sim = sim_device();
	EXPECT_EQ(run({READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512), USB_STOR_TRANSPORT_FAILED);
	EXPECT_TRUE(sim.bulk_out.empty());
	// The reply that write_one() queues is not used, so the block number given here has no effect.
	EXPECT_EQ(write_one(5, 4000 + 4096), USB_STOR_TRANSPORT_FAILED) << "refused before any transfer";
}

} // namespace

// ---- SDDR09 ----

#include "../sddr09_ecc.h"

namespace {

// A control area carrying zone-relative logical number n.
std::vector<u8> control_area(int n)
{
	// The logical number is shifted left by one under the marker 0x1000, with bit 0 as parity; the
	// xor of the two bytes has the same parity as the whole word. Number 5 gives 0x100a before the
	// parity bit. The word is stored twice, high byte first, at bytes 6-7 and 11-12, and the rest
	// stays 0xff.
	std::vector<u8> c(64, 0xff);
	u16 w = (u16)((n << 1) | 0x1000);
	if (nand_ecc.parity[(w & 0xff) ^ (w >> 8)])
		w |= 1;
	c[6] = c[11] = w >> 8;
	c[7] = c[12] = w & 0xff;
	return c;
}

// config is a member because active_config points to it for as long as the device is in use.
struct Sddr09 : Vendor {
	struct usb_config config = {};
	void begin()
	{
		start(US_PR_EUSB_SDDR09);
		config.desc.bConfigurationValue = 1;
		// Must be set before sddr09_init() runs.
		s.udev->active_config = &config;
		ASSERT_EQ(sddr09_init(s.us), 0);
	}
	// READ CAPACITY of a card whose block i carries areas[i] (free if absent).
	int insert(u8 code, int blocks, std::map<int, std::vector<u8>> areas)
	{
		// Status and ID arrive as 64-byte blocks with the meaningful bytes in front: the ID starts
		// with maker 0xec and the card code.
		std::vector<u8> status(64, 0), id(64, 0);
		status[0] = 0x80;
		id[0] = 0xec;
		id[1] = code;
		sim.bulk_in = {sim_device::data_reply(status), sim_device::data_reply(id)};
		// The driver reads the map in pieces of up to 1024 control areas of 64 bytes, so 4096
		// blocks need four replies. With zero blocks nothing is queued and only status and ID are
		// expected.
		for (int i = 0; i < blocks; i += 1024) {
			std::vector<u8> chunk;
			for (int j = i; j < i + 1024 && j < blocks; j++) {
				std::vector<u8> c = areas.count(j) ? areas[j] : std::vector<u8>(64, 0xff);
				chunk.insert(chunk.end(), c.begin(), c.end());
			}
			sim.bulk_in.push_back(sim_device::data_reply(chunk));
		}
		host_log.clear();
		int rc = run({READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_FROM_DEVICE, 8);
		EXPECT_TRUE(sim.bulk_in.empty());
		return rc;
	}
	u32 be32(const u8 *p) { return (u32)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
	// The byte address of the last read or write block command sent.
	u32 last_address()
	{
		// Searches from the newest command back and skips control-area reads, whose second byte is
		// 0x21. The address field counts units of two bytes, hence the doubling: 0x4000 in the
		// command is byte 0x8000. Returns ~0u if no such command was sent.
		for (auto it = sim.control_out.rbegin(); it != sim.control_out.rend(); ++it)
			if (it->size() == 12 && ((*it)[0] == 0xe8 || (*it)[0] == 0xe9) && (*it)[1] != 0x21)
				return be32(it->data() + 2) * 2;
		return ~0u;
	}
};

// A second reader beside the test's own.
struct Sddr09Reader : Sddr09 {
	// TestBody() is pure virtual in gtest, so the empty override is what allows a fixture to be
	// created as a local object.
	void TestBody() override {}
};

TEST_F(Sddr09, Card16MBCapacity)
{
	begin();
	// One zone of 1000 logical blocks with 32 pages each gives 32,000 sectors.
	ASSERT_EQ(insert(0x73, 1024, {}), USB_STOR_TRANSPORT_GOOD);
	const u8 want[8] = {0x00, 0x00, 0x7c, 0xff, 0x00, 0x00, 0x02, 0x00}; // 31,999 and 512
	EXPECT_EQ(memcmp(cmd.data, want, 8), 0);
	EXPECT_NE(host_log.find("sddr09: Found Flash card, ID = EC 73 00 00: Manuf. Samsung, 16 MB\n"), std::string::npos)
		<< host_log;
	// The map is read as control areas of all 1024 blocks at once.
	EXPECT_EQ(sim.control_out[2], (std::vector<u8>{0xe8, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x00}));
}

TEST_F(Sddr09, UnknownCardIsNotReady)
{
	begin();
	// An unknown code ends the command after status and ID; insert() checks that both were read.
	// 0x3a is "medium not present".
	EXPECT_EQ(insert(0x00, 0, {}), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(cmd.data[2], NOT_READY);
	EXPECT_EQ(cmd.data[12], 0x3a);
}

TEST_F(Sddr09, ZonesDuplicatesAndUnwrittenBlocks)
{
	begin();
	// A control area holds only the number within its zone. Block 2048 is the first of zone 2, so
	// its 5 stands for 2 * 1000 + 5 = 2005.
	ASSERT_EQ(insert(0x76, 4096, {{2048, control_area(5)}, {10, control_area(7)}, {11, control_area(7)}}),
		  USB_STOR_TRANSPORT_GOOD);
	EXPECT_NE(host_log.find("sddr09: LBA 7 seen for PBA 10 and 11\n"), std::string::npos) << host_log;
	// Logical block 2005 is block 2048 (zone 2, number 5).
	sim = sim_device();
	sim.bulk_in = {sim_device::data_reply(bytes(512, 1))};
	u32 page = 2005 * 32;
	EXPECT_EQ(run({READ_10, 0, (u8)(page >> 24), (u8)(page >> 16), (u8)(page >> 8), (u8)page, 0, 0, 1, 0}, DMA_FROM_DEVICE,
		      512),
		  USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(last_address(), 2048u * 32 * 512);
	// The first block keeps the duplicated number.
	sim = sim_device();
	sim.bulk_in = {sim_device::data_reply(bytes(512, 2))};
	page = 7 * 32 + 3;
	EXPECT_EQ(run({READ_10, 0, 0, 0, (u8)(page >> 8), (u8)page, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512),
		  USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(last_address(), (10u * 32 + 3) * 512);
	// Never written: zeros, and the card is not asked.
	sim = sim_device();
	memset(cmd.data, 0x55, 512);
	// Sector 0x1000 lies in logical block 128, which no control area names.
	EXPECT_EQ(run({READ_10, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512), USB_STOR_TRANSPORT_GOOD);
	EXPECT_TRUE(sim.control_out.empty());
	EXPECT_EQ(cmd.data[0], 0);
	EXPECT_EQ(cmd.data[511], 0);
}

TEST_F(Sddr09, OnePageWriteRewritesTheBlockWithFreshEcc)
{
	begin();
	ASSERT_EQ(insert(0x73, 1024, {{2, control_area(7)}}), USB_STOR_TRANSPORT_GOOD);
	// The block as the card holds it: zero pages, page 5's first ECC wrong.
	const unsigned pagelen = 512 + 64;
	std::vector<u8> block(32 * pagelen, 0);
	for (int p = 0; p < 32; p++) {
		std::vector<u8> c = control_area(7);
		// Bytes 8-10 hold the ECC of the page's second half and bytes 13-15 that of the first
		// half.
		memset(c.data() + 8, 0xff, 3);
		memset(c.data() + 13, 0xff, 3);
		memcpy(block.data() + p * pagelen + 512, c.data(), 64);
	}
	// Page 5 is not the target of the write, so a correct ECC there afterwards shows that the
	// driver recomputes it for all pages and does not copy back what it read.
	block[5 * pagelen + 512 + 13] = 0x12;
	sim = sim_device();
	sim.bulk_in = {sim_device::data_reply(block)};
	// Sector 7 * 32 + 3 = 227 is page 3 of logical block 7, which physical block 2 holds.
	cmd.set(s.host, {WRITE_10, 0, 0, 0, 0, 7 * 32 + 3, 0, 0, 1, 0}, DMA_TO_DEVICE, 512);
	memcpy(cmd.data, bytes(512, 8).data(), 512);
	s.us->srb = &cmd.srb;
	EXPECT_EQ(s.us->transport(&cmd.srb, s.us), USB_STOR_TRANSPORT_GOOD);
	ASSERT_EQ(sim.bulk_out.size(), 1u);
	const std::vector<u8> &out = sim.bulk_out[0];
	ASSERT_EQ(out.size(), block.size());
	// Both address fields name block 2: 2 * 32 * 512 = 0x8000 bytes, or 0x4000 in units of two.
	// The last byte is the page count.
	EXPECT_EQ(sim.control_out.back(), (std::vector<u8>{0xe9, 0x20, 0, 0, 0x40, 0, 0, 0, 0x40, 0, 0, 32}))
		<< "block 2 written in place";
	for (int p = 0; p < 32; p++) {
		SCOPED_TRACE(p);
		const u8 *page = out.data() + p * pagelen, *c = page + 512;
		u8 ecc[3];
		nand_compute_ecc(page, ecc);
		EXPECT_TRUE(nand_compare_ecc(c + 13, ecc));
		nand_compute_ecc(page + 256, ecc);
		EXPECT_TRUE(nand_compare_ecc(c + 8, ecc));
		EXPECT_EQ(c[6], control_area(7)[6]);
		EXPECT_EQ(c[12], control_area(7)[12]);
		if (p != 3) {
			EXPECT_TRUE(c[13] == 0xff && c[14] == 0xff && c[15] == 0xff) << "zero data has the ECC ff ff ff";
		}
	}
	EXPECT_EQ(memcmp(out.data() + 3 * pagelen, bytes(512, 8).data(), 512), 0);
}

TEST_F(Sddr09, FakeSenseOnceThenTheReader)
{
	begin();
	EXPECT_EQ(run({0x42, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(cmd.data[2], ILLEGAL_REQUEST);
	EXPECT_EQ(cmd.data[12], 0x20);
	// Neither the refusal nor the first REQUEST SENSE reached the reader; the driver answered
	// both, and that used up the fake sense.
	EXPECT_TRUE(sim.control_out.empty());
	sim.bulk_in = {sim_device::data_reply(bytes(18, 0))};
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	ASSERT_EQ(sim.control_out.size(), 1u) << "the second goes to the reader";
	EXPECT_EQ(sim.control_out[0][0], REQUEST_SENSE);
	EXPECT_EQ(sim.control_out[0][1], 0x20);
}

// The fake sense lives in each card's record: one reader's never reaches another.
TEST_F(Sddr09, TwoReadersKeepTheirOwnSense)
{
	begin();
	Sddr09Reader other;
	other.begin();
	EXPECT_EQ(other.run({0x42, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_FAILED);
	sim.bulk_in = {sim_device::data_reply(bytes(18, 0))};
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(sim.control_out.size(), 1u) << "the first reader asks its own card";
	EXPECT_EQ(other.run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(other.cmd.data[12], 0x20);
	// gtest never calls TearDown() for a local object, so it is called by hand to release the
	// second reader.
	other.TearDown();
	other.started = false;
}

TEST_F(Sddr09, DualReaderUnitOneIsTheSmartMediaHalf)
{
	begin();
	s.us->transport = dpcm_transport;
	cmd.set(s.host, {0x42, 0, 0, 0, 0, 0}, DMA_NONE, 0);
	cmd.sdev->lun = 1;
	s.us->srb = &cmd.srb;
	// Unit 1 is handled by the SmartMedia code, which refuses 0x42 without any transfer. The lun
	// has to read 1 again after the call, whatever the transport did with it meanwhile.
	EXPECT_EQ(dpcm_transport(&cmd.srb, s.us), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(cmd.sdev->lun, 1u);
	EXPECT_TRUE(sim.control_out.empty());
	cmd.sdev->lun = 2;
	EXPECT_EQ(dpcm_transport(&cmd.srb, s.us), USB_STOR_TRANSPORT_ERROR);
	cmd.sdev->lun = 0;
	EXPECT_EQ(dpcm_transport(&cmd.srb, s.us), USB_STOR_TRANSPORT_GOOD);
	ASSERT_EQ(sim.control_out.size(), 1u) << "unit 0 is Control/Bulk";
	EXPECT_EQ(sim.control_out[0][0], 0x42);
}

} // namespace

// ---- USBAT ----

namespace {

// The bridge's registers and user I/O lines as the tests set them.
struct {
	// Answers to successive reads of the user I/O lines; from the eighth read on, the last entry
	// repeats.
	u8 uio[8];
	int uio_reads;
	u8 status;
	std::vector<std::vector<u8>> commands; // bridge commands executed
} bridge;

int bridge_hook(const struct usb_ctrlrequest *setup, u8 *buf, unsigned len, unsigned *actual)
{
	*actual = 0;
	// Handles three kinds of request: 0x82 reads the I/O lines, 0x40 reads a register, of which
	// only 0x17 and 0x0e give bridge.status, and 0x80 records a command. Other requests succeed
	// with zero bytes moved.
	if (setup->bRequest == 0x82 && (setup->bRequestType & USB_DIR_IN)) {
		buf[0] = bridge.uio[std::min(bridge.uio_reads++, 7)];
		*actual = 1;
	} else if (setup->bRequest == 0x40 && (setup->bRequestType & USB_DIR_IN)) {
		buf[0] = setup->wValue == 0x17 || setup->wValue == 0x0e ? bridge.status : 0;
		*actual = 1;
	} else if (setup->bRequest == 0x80) {
		bridge.commands.emplace_back(buf, buf + len);
		*actual = len;
	}
	return 0;
}

struct Usbat : Vendor {
	void begin(int (*transport)(struct scsi_command *, struct usb_stor_device *))
	{
		start(US_PR_USBAT);
		// Clears the three plain fields in front of the vector, which must not be overwritten by
		// memset(). This depends on their order in the struct.
		memset(&bridge, 0, sizeof(bridge.uio) + sizeof(bridge.uio_reads) + sizeof(bridge.status));
		bridge.commands.clear();
		bridge.status = 0x50;
		// The init routine already talks to the bridge, so the hook has to be in place before it.
		sim.control_hook = bridge_hook;
		const bool cd = transport == usbat_cd_transport;
		ASSERT_EQ(cd ? usbat_cd_init(s.us) : usbat_flash_init(s.us), 0);
		EXPECT_EQ(s.us->transport, transport);
		EXPECT_EQ(sleeps, std::vector<unsigned int>({2000, 1400}));
		// Set features last: the byte count from 512 (flash) or the count registers (CD).
		ASSERT_FALSE(bridge.commands.empty());
		EXPECT_EQ(bridge.commands.back(), (std::vector<u8>{0x40, 0x81, 0x00, 0x83, 0x08, 0x88, (u8)(cd ? 0x14 : 0x00),
								   (u8)(cd ? 0x15 : 0x02)}));
		// Rewinds the script, so that uio[0] is the first answer the test's own command sees.
		bridge.uio_reads = 0;
		bridge.commands.clear();
		sim = sim_device();
		// The hook is part of sim and went with the assignment above, so it is set again.
		sim.control_hook = bridge_hook;
	}
};

TEST_F(Usbat, FlashCardSwapFailsOnceWithUnitAttention)
{
	begin(usbat_flash_transport);
	// The later entries stay 0, so only the first read reports a change and the retry below can
	// succeed.
	bridge.uio[0] = 0x10; // line 0: the card changed
	EXPECT_EQ(run({READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_FROM_DEVICE, 8), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(cmd.data[2], UNIT_ATTENTION);
	EXPECT_EQ(cmd.data[12], 0x28);
	sim.bulk_in = {sim_device::data_reply(identify_reply(1000944))};
	EXPECT_EQ(run({READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_FROM_DEVICE, 8), USB_STOR_TRANSPORT_GOOD);
	const u8 want[8] = {0x00, 0x0f, 0x45, 0xef, 0x00, 0x00, 0x02, 0x00};
	EXPECT_EQ(memcmp(cmd.data, want, 8), 0);
	// IDENTIFY DEVICE went as three register writes.
	EXPECT_EQ(sim.bulk_out.back(), (std::vector<u8>{0x12, 0x01, 0x16, 0xa0, 0x17, 0xec}));
}

TEST_F(Usbat, FlashStatus51IsGood)
{
	begin(usbat_flash_transport);
	// 0x51 passes although its bit 0 is set, while 0x41 with the same bit fails.
	bridge.status = 0x51;
	EXPECT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_GOOD);
	bridge.status = 0x41;
	EXPECT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_FAILED);
	bridge.uio_reads = 0;
	// Both of the first two reads must say that no card is present, for the driver does not settle
	// on the first.
	bridge.uio[0] = bridge.uio[1] = 0x02; // input 0: no card
	EXPECT_EQ(run({TEST_UNIT_READY, 0, 0, 0, 0, 0}, DMA_NONE, 0), USB_STOR_TRANSPORT_FAILED);
	EXPECT_EQ(run({REQUEST_SENSE, 0, 0, 0, 18, 0}, DMA_FROM_DEVICE, 18), USB_STOR_TRANSPORT_GOOD);
	EXPECT_EQ(cmd.data[12], 0x3a);
}

TEST_F(Usbat, FlashReadsOf128And129Sectors)
{
	begin(usbat_flash_transport);
	static u8 big[129 * 512];
	// 128 sectors are 65,536 bytes, the most one read takes, and its length wraps to 0 in the
	// 16-bit field. The 129th sector needs a second read.
	for (u32 count : {128u, 129u}) {
		SCOPED_TRACE(count);
		sim = sim_device();
		sim.control_hook = bridge_hook;
		bridge.commands.clear();
		sim.bulk_in = {sim_device::data_reply(bytes(65536, 1))};
		if (count == 129)
			sim.bulk_in.push_back(sim_device::data_reply(bytes(512, 2)));
		cmd.set(s.host, {READ_10, 0, 0, 0, 0, 0, 0, 0, (u8)count, 0}, DMA_FROM_DEVICE, 0);
		sg_init_one(&cmd.sg, big, count * 512);
		cmd.srb.sdb.table.sgl = &cmd.sg;
		cmd.srb.sdb.table.nents = 1;
		cmd.srb.sdb.length = count * 512;
		s.us->srb = &cmd.srb;
		EXPECT_EQ(s.us->transport(&cmd.srb, s.us), USB_STOR_TRANSPORT_GOOD);
		std::vector<std::vector<u8>> reads;
		for (const auto &c : bridge.commands)
			if (c.size() == 8 && c[0] == 0xc0 && c[1] == 0x44)
				reads.push_back(c);
		ASSERT_EQ(reads.size(), count == 128 ? 1u : 2u);
		EXPECT_EQ(reads[0][6], 0);
		EXPECT_EQ(reads[0][7], 0) << "65,536 in a 16-bit field";
		EXPECT_EQ(memcmp(big, bytes(65536, 1).data(), 65536), 0);
		EXPECT_TRUE(sim.bulk_in.empty());
	}
}

// The chunks must add up to length. A transfersize of 0 leaves it to the transport to fill in the
// sector size.
struct cd_split_case {
	const char *name;
	std::vector<u8> cdb;
	unsigned length, transfersize;
	std::vector<unsigned> chunks;
};

struct UsbatCdSplit : Usbat, ::testing::WithParamInterface<cd_split_case> {};

TEST_P(UsbatCdSplit, Chunks)
{
	const cd_split_case &c = GetParam();
	begin(usbat_cd_transport);
	static u8 big[128 * 1024];
	std::vector<u8> all = bytes(c.length, 3);
	size_t at = 0;
	for (unsigned n : c.chunks) {
		sim.bulk_in.push_back(sim_device::data_reply(std::vector<u8>(all.begin() + at, all.begin() + at + n)));
		at += n;
	}
	cmd.set(s.host, c.cdb, DMA_FROM_DEVICE, 0);
	sg_init_one(&cmd.sg, big, c.length);
	cmd.srb.sdb.table.sgl = &cmd.sg;
	cmd.srb.sdb.table.nents = 1;
	cmd.srb.sdb.length = c.length;
	cmd.srb.transfersize = c.transfersize;
	s.us->srb = &cmd.srb;
	EXPECT_EQ(s.us->transport(&cmd.srb, s.us), USB_STOR_TRANSPORT_GOOD);
	EXPECT_TRUE(sim.bulk_in.empty());
	EXPECT_EQ(memcmp(big, all.data(), c.length), 0);
	// Each chunk's register block carries its length and its own CDB sector.
	std::vector<std::vector<u8>> blocks;
	// Only the 38-byte blocks, nineteen pairs of register and value, start a chunk. Values sit at
	// odd offsets: the length at 7 and 9, the CDB from 15 on.
	for (const auto &b : sim.bulk_out)
		if (b.size() == 38)
			blocks.push_back(b);
	ASSERT_EQ(blocks.size(), c.chunks.size());
	u32 sector = 0x100;
	for (size_t i = 0; i < blocks.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(blocks[i][7] | blocks[i][9] << 8, (int)c.chunks[i]);
		const u8 *cdb = &blocks[i][15]; // the values of the twelve data-register writes
		u32 got = 0;
		// CDB byte k is at cdb[2 * k], because register numbers lie between the values; bytes 2 to
		// 5 are the big-endian sector.
		for (int k = 2; k <= 5; k++)
			got = got << 8 | cdb[2 * (k)];
		EXPECT_EQ(got, sector);
		// Uses the transfersize as the transport left it. For READ CD it must be 2352 by now: the
		// first chunk covers 63504 / 2352 = 27 sectors, so the second starts at 0x100 + 27 =
		// 0x11b.
		sector += c.chunks[i] / cmd.srb.transfersize;
	}
}

// A chunk is the largest whole number of sectors whose length fits 16 bits: 31 * 2048 = 63,488,
// since 32 sectors would be 65,536, and 27 * 2352 = 63,504. The remainder is 29 and 13 sectors.
const cd_split_case cd_split_cases[] = {
	{"read10_120k_in_2048", {READ_10, 0, 0, 0, 1, 0, 0, 0, 60, 0}, 120 * 1024, 2048, {63488, 59392}},
	{"read_cd_40_of_2352", {0xbe, 0, 0, 0, 1, 0, 0, 0, 40, 0x10, 0, 0}, 40 * 2352, 0, {63504, 30576}},
};
INSTANTIATE_TEST_SUITE_P(Rows, UsbatCdSplit, ::testing::ValuesIn(cd_split_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
