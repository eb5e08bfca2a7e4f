// The transport netlink receive routine over hand-built buffers: what is
// acknowledged, with which error, and where a bad buffer stops the walk.
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "../scsi_netlink_rules.h"

namespace {

// Does not grow the buffer: the caller must have resized it to at least at + n bytes.
void put(std::vector<unsigned char> &buf, size_t at, const void *p, size_t n)
{
	const auto *b = static_cast<const unsigned char *>(p);
	std::copy(b, b + n, buf.begin() + at);
}

// One message: netlink header, transport header, payload_len bytes.
void add_message(std::vector<unsigned char> &buf, u16 type, u16 flags, u8 version, u16 magic, u16 payload_length,
		 u32 payload_len, u32 claimed_len = 0)
{
	struct netlink_message nlh = {};
	const u32 len = NLMSG_HDRLEN + sizeof(struct scsi_nl_hdr) + payload_len;
	// claimed_len changes just the length field, not the bytes laid down, so a 16 + 8 + 8 = 32
	// byte message can claim to be 20 or 200 bytes long.
	nlh.length = claimed_len ? claimed_len : len;
	nlh.type = type;
	nlh.flags = flags;
	struct scsi_nl_hdr h = {version, 0, magic, 1, payload_length};
	size_t at = buf.size();
	// Rounding up puts the next message on an aligned offset, and resize zero-fills payload and
	// padding.
	buf.resize(at + NLMSG_ALIGN(len));
	put(buf, at, &nlh, sizeof(nlh));
	put(buf, at + NLMSG_HDRLEN, &h, sizeof(h));
}

struct result {
	std::vector<std::pair<size_t, int>> acks; // offset, error
	scsi_nl_end end;
};

// Acknowledgements are recorded as offsets from the start of the buffer, so the expectations do
// not depend on where the vector lives.
result walk(const std::vector<unsigned char> &buf, bool admin)
{
	result r;
	r.end = scsi_nl_walk(
		buf.data(), (u32)buf.size(),
		[&](const unsigned char *msg, int err) { r.acks.push_back({(size_t)(msg - buf.data()), err}); },
		[&] { return admin; });
	return r;
}

} // namespace

TEST(scsi_netlink, messages_are_checked_and_acknowledged)
{
	std::vector<unsigned char> buf;
	add_message(buf, SCSI_TRANSPORT_MSG, NLM_F_ACK, 1, SCSI_NL_MAGIC, 8, 8); // accepted, ack asked
	add_message(buf, SCSI_TRANSPORT_MSG, 0, 1, SCSI_NL_MAGIC, 4, 4);	      // accepted, silent
	add_message(buf, SCSI_TRANSPORT_MSG, 0, 1, 0, 0, 0);		      // magic 0
	add_message(buf, SCSI_TRANSPORT_MSG, 0, 2, SCSI_NL_MAGIC, 0, 0);	      // version 2
	result r = walk(buf, true);
	EXPECT_EQ(r.end, scsi_nl_end::done);
	// The messages take 32, 28, 24 and 24 bytes and so start at 0, 32, 60 and 84. The one at 32
	// succeeded without asking for an acknowledgement and leaves no entry; errors are reported
	// unasked.
	std::vector<std::pair<size_t, int>> want = {{0, 0}, {60, -EPROTOTYPE}, {84, -EPROTOTYPE}};
	EXPECT_EQ(r.acks, want);

	r = walk(buf, false);
	// The malformed messages keep -EPROTOTYPE without privilege, so the header check comes before
	// the privilege check.
	want = {{0, -EPERM}, {32, -EPERM}, {60, -EPROTOTYPE}, {84, -EPROTOTYPE}};
	EXPECT_EQ(r.acks, want);
}

TEST(scsi_netlink, bad_buffers_stop_the_walk)
{
	struct row {
		const char *what;
		u16 type;
		u16 payload_length;
		u32 claimed_len;
		scsi_nl_end end;
		size_t acks;
	} rows[] = {
		{"shorter than both headers", SCSI_TRANSPORT_MSG, 0, 20, scsi_nl_end::partial_buffer, 0},
		{"longer than the buffer", SCSI_TRANSPORT_MSG, 0, 200, scsi_nl_end::partial_buffer, 0},
		{"payload beyond the message", SCSI_TRANSPORT_MSG, 40, 0, scsi_nl_end::partial_message, 0},
		{"another type ends it quietly", 0x12, 0, 0, scsi_nl_end::done, 0},
	};
	for (const row &r : rows) {
		std::vector<unsigned char> buf;
		add_message(buf, r.type, NLM_F_ACK, 1, SCSI_NL_MAGIC, r.payload_length, 8, r.claimed_len);
		// It asks for an acknowledgement, so a walk that ran on past the first message would show
		// up in the count.
		add_message(buf, SCSI_TRANSPORT_MSG, NLM_F_ACK, 1, SCSI_NL_MAGIC, 0, 0); // never reached
		result res = walk(buf, true);
		EXPECT_EQ(res.end, r.end) << r.what;
		EXPECT_EQ(res.acks.size(), r.acks) << r.what;
	}
}
