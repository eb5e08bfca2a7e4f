// The control messages a datagram sender passes: the walk over the sender's
// headers, the packet-information and options records, and what is refused.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/net.h>
#include <quarn/string.h>

namespace {
std::vector<int> options_lengths; // of each ip_options_from_kernel call
int options_result;
} // namespace

extern "C" {
// Records the length it is given and returns the chosen result. It leaves optp alone, so no
// options need freeing.
int ip_options_from_kernel(struct net_namespace *net, struct ip_opts **optp, unsigned char *data, int optlen)
{
	options_lengths.push_back(optlen);
	return options_result;
}
int put_cmsg(struct msghdr *msg, int level, int type, int len, const void *data) { return 0; }
int ip_options_build_echo(struct ip_opts *dopt, struct skbuff *skb) { return -EINVAL; }
void ip_options_restore_user(struct ip_opts *opt) {}
}

namespace {

// A control area built message by message, as a sender lays it out.
struct control_area {
	// Aligned because message headers are written and read in place. A test's messages together
	// must fit in the 512 bytes.
	alignas(8) unsigned char bytes[512] = {};
	size_t used = 0;
	// A message whose header claims len_delta more (or fewer) bytes than its data.
	control_area &add(int level, int type, std::vector<unsigned char> data, long len_delta = 0)
	{
		auto *h = (struct cmsghdr *)(bytes + used);
		h->cmsg_level = level;
		h->cmsg_type = type;
		// Only the claimed length changes with len_delta; the sum is signed so that a negative
		// delta can make it too short.
		h->cmsg_len = (size_t)((long)CMSG_LEN(data.size()) + len_delta);
		memcpy(bytes + used + CMSG_LEN(0), data.data(), data.size());
		// Moves on by the real, padded size whatever the header claims, so the next message starts
		// where a well-formed one would end.
		used += CMSG_SPACE(data.size());
		return *this;
	}
	// Adds zero bytes that no header describes, still counted in the control length.
	control_area &pad(size_t n)
	{
		used += n;
		return *this;
	}
};

// The table expects the sender's address to come from spec_dst, not addr: 0x0100007f wins over
// 0x0200007f.
std::vector<unsigned char> pktinfo(int ifindex, u32 spec_dst, u32 addr)
{
	struct in_pktinfo_record info = {ifindex, spec_dst, addr};
	// The record is 12 bytes, so the table's 11 and 13 byte versions miss it by one on either
	// side.
	std::vector<unsigned char> v(sizeof(info));
	memcpy(v.data(), &info, sizeof(info));
	return v;
}

// oif and addr are the values after the call; 5 and 0x11 mean the parameters were left as they
// began.
struct row {
	const char *name;
	control_area area;
	int result;
	int oif;
	u32 addr;
	std::vector<int> options_lengths;
};

TEST(ip_cmsg_parse_send, table)
{
	const std::vector<unsigned char> eleven(11, 0), thirteen(13, 0), options44(44, 1), options8(8, 1);
	// In "header shorter than itself" the claim is CMSG_LEN(12) - CMSG_LEN(4) = 8 bytes, less than
	// a header takes. The row with a bad second message keeps 6 and 7: what the first message set
	// is not undone by the error.
	std::vector<row> rows = {
		{"no messages", control_area(), 0, 5, 0x11, {}},
		{"packet information", control_area().add(0, 8, pktinfo(3, 0x0100007f, 0x0200007f)), 0, 3, 0x0100007f, {}},
		{"packet information of 11 bytes", control_area().add(0, 8, eleven), -EINVAL, 5, 0x11, {}},
		{"packet information of 13 bytes", control_area().add(0, 8, thirteen), -EINVAL, 5, 0x11, {}},
		{"another level is skipped", control_area().add(1, 99, eleven).add(0, 8, pktinfo(4, 9, 0)), 0, 4, 9, {}},
		{"unknown type", control_area().add(0, 99, options8), -EINVAL, 5, 0x11, {}},
		{"options", control_area().add(0, 7, options8), 0, 5, 0x11, {8}},
		{"options cut at 40 bytes", control_area().add(0, 7, options44), 0, 5, 0x11, {40}},
		{"header shorter than itself", control_area().add(0, 8, pktinfo(3, 1, 1), -(long)CMSG_LEN(4)), -EINVAL,
		 5, 0x11, {}},
		{"header past the area", control_area().add(0, 7, options8, 64), -EINVAL, 5, 0x11, {}},
		{"a bad second message after a good first",
		 control_area().add(0, 8, pktinfo(6, 7, 8)).add(0, 8, eleven), -EINVAL, 6, 7, {}},
		{"trailing bytes too few for a header", control_area().add(0, 8, pktinfo(2, 3, 4)).pad(8), 0, 2, 3, {}},
	};
	for (auto &r : rows) {
		options_lengths.clear();
		options_result = 0;
		struct msghdr msg = {};
		msg.msg_control = r.area.bytes;
		msg.msg_controllen = r.area.used;
		// Nonzero starting values tell an untouched field from one that was set to 0.
		struct ip_send_params ipc = {0x11, 5, nullptr};
		EXPECT_EQ(ip_cmsg_parse_send(nullptr, &msg, &ipc), r.result) << r.name;
		EXPECT_EQ(ipc.oif, r.oif) << r.name;
		EXPECT_EQ(ipc.addr, r.addr) << r.name;
		EXPECT_EQ(options_lengths, r.options_lengths) << r.name;
	}
}

TEST(ip_cmsg_parse_send, option_parse_error_is_returned)
{
	control_area area;
	// The packet information after the options is valid, so only stopping at the first error keeps
	// oif at 0.
	area.add(0, 7, std::vector<unsigned char>(8, 0x44)).add(0, 8, pktinfo(3, 1, 1));
	options_lengths.clear();
	options_result = -EINVAL;
	struct msghdr msg = {};
	msg.msg_control = area.bytes;
	msg.msg_controllen = area.used;
	struct ip_send_params ipc = {0, 0, nullptr};
	EXPECT_EQ(ip_cmsg_parse_send(nullptr, &msg, &ipc), -EINVAL);
	EXPECT_EQ(ipc.oif, 0) << "nothing after the bad options is taken";
	// The result is shared by the file's tests, so it goes back to success.
	options_result = 0;
}

} // namespace
