// Netlink attributes: validation against each policy type, parsing with
// its leftover report, look-ups and copies, and the builders' room checks.
#include <net/netlink.h>
#include <quarn/errno.h>
#include <gtest/gtest.h>
#include "host_shims.h"
#include <cstring>
#include <string>
#include <vector>

// The one buffer call the builders make, over a fixed linear buffer.
extern "C" unsigned char *skb_put(struct skbuff *skb, unsigned int len)
{
	unsigned char *at = skb->head + skb->tail;
	// EXPECT_LE records an overrun but does not stop the write that follows in the caller. tail
	// and end are offsets from head here, not pointers.
	EXPECT_LE(len, skb->end - skb->tail);
	skb->tail += len;
	skb->len += len;
	return at;
}

namespace {

// A linear buffer of size bytes, empty.
struct test_buffer {
	// The skb points into bytes, so an object must stay where it was built: a copy's skb would
	// still point at the first one's storage. tail and len start at 0.
	struct skbuff skb = {};
	std::vector<unsigned char> bytes;
	explicit test_buffer(unsigned int size) : bytes(size)
	{
		skb.head = skb.data = bytes.data();
		skb.end = size;
	}
};

// An attribute stream built byte by byte: header, payload, padding.
struct stream {
	std::vector<unsigned char> bytes;
	// A claimed of 0 writes the true length, 4 for the header plus len; another value goes into
	// the header alone and leaves the bytes as they are. With len 2 the length is 6 and the
	// attribute takes 8 bytes, the last two zero from resize.
	stream &attr(u16 type, const void *payload, u16 len, u16 claimed = 0)
	{
		u16 length = claimed ? claimed : (u16)(4 + len);
		size_t at = bytes.size();
		bytes.resize(at + NLA_ALIGN(4 + len));
		memcpy(&bytes[at], &length, 2);
		memcpy(&bytes[at + 2], &type, 2);
		if (len)
			memcpy(&bytes[at + 4], payload, len);
		return *this;
	}
	stream &raw(size_t n)
	{
		bytes.resize(bytes.size() + n);
		return *this;
	}
	// The pointer is good only until the next attr or raw, since growing the vector may move its
	// bytes.
	const netlink_attribute *head() const { return (const netlink_attribute *)bytes.data(); }
	int len() const { return (int)bytes.size(); }
};

// payload_len is given apart from the text since payloads hold zero bytes, and since it may count
// the literal's own NUL: "abc" with 4 includes it, with 3 it would not.
struct policy_case {
	const char *what;
	u16 type, len;
	const char *payload;
	u16 payload_len;
	int want;
};

// For a compat nest of 6 the nested attributes start at the aligned offset 8. So 7 bytes hold just
// the structure, 10 leave 2 bytes, too few for a header, and 12 leave one empty attribute of
// length 4. In the last row that header claims 8 (octal 10) with 4 left. A plain string of limit
// 15 may take 16 bytes only if the last is the NUL.
const policy_case policy_cases[] = {
	{"a u16 of one byte", policy_u16, 0, "\1", 1, -ERANGE},
	{"a u16 of two bytes", policy_u16, 0, "\1\2", 2, 0},
	{"a u32 below a given minimum of 6", policy_u32, 6, "\1\2\3\4\5", 5, -ERANGE},
	{"a string of the longest length", policy_string, 15, "abcdefghijklmno", 15, 0},
	{"the same with its NUL", policy_string, 15, "abcdefghijklmno", 16, 0},
	{"a string one too long", policy_string, 15, "abcdefghijklmnop", 16, -ERANGE},
	{"an empty string", policy_string, 15, "", 0, -ERANGE},
	{"an empty string without a limit", policy_string, 0, "", 0, -ERANGE},
	{"a NUL-terminated string without its NUL", policy_nul_string, 3, "abcdef", 6, -EINVAL},
	{"an empty NUL-terminated string", policy_nul_string, 3, "", 0, -EINVAL},
	{"a NUL-terminated string with its NUL", policy_nul_string, 3, "abc", 4, 0},
	{"a flag with a payload", policy_flag, 0, "\1", 1, -ERANGE},
	{"a flag", policy_flag, 0, "", 0, 0},
	{"milliseconds without a given length", policy_msecs, 0, "", 0, 0},
	{"an empty nest", policy_nested, 0, "", 0, -ERANGE},
	{"a nest of one empty attribute", policy_nested, 0, "\4\0\1\0", 4, 0},
	{"binary past its limit", policy_binary, 4, "\1\2\3\4\5", 5, -ERANGE},
	{"binary at its limit", policy_binary, 4, "\1\2\3\4", 4, 0},
	{"a compat nest shorter than its structure", policy_nested_compat, 6, "\1\2\3\4\5", 5, -ERANGE},
	{"a bare compat structure", policy_nested_compat, 6, "\1\2\3\4\5\6\0", 7, 0},
	{"a compat structure with half an attribute", policy_nested_compat, 6, "\1\2\3\4\5\6\0\0\4\0", 10, -ERANGE},
	{"a compat structure with an attribute", policy_nested_compat, 6, "\1\2\3\4\5\6\0\0\4\0\1\0", 12, 0},
	{"a compat attribute claiming more than there is", policy_nested_compat, 6,
	 "\1\2\3\4\5\6\0\0\10\0\1\0", 12, -ERANGE},
};

TEST(NetlinkAttr, PolicyTypes)
{
	for (const auto &c : policy_cases) {
		// The policy is indexed by attribute type, so slot 2 is the one that judges the attribute
		// built below.
		attribute_policy policy[3] = {};
		policy[2] = {c.type, c.len};
		stream s;
		s.attr(2, c.payload, c.payload_len);
		netlink_attribute *tb[3];
		EXPECT_EQ(nla_parse(tb, 2, s.head(), s.len(), policy), c.want) << c.what;
		// nla_validate must reach the same verdict as nla_parse, so each row goes through both.
		EXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), c.want) << c.what;
		if (!c.want) {
			EXPECT_EQ(tb[2], s.head()) << c.what;
		}
	}
}

TEST(NetlinkAttr, ParseKeepsTheLastAndIgnoresFlagBitsAndUnknownTypes)
{
	u32 one = 1, two = 2;
	stream s;
	// Each attribute takes 8 bytes. 0x8003 is type 3 with the top bit set, so the plain 3 after it
	// replaces it in tb; 9 lies above the maximum of 3 and 0 is no valid type, so both are passed
	// over.
	s.attr(0x8003, &one, 4).attr(3, &two, 4).attr(9, &one, 4).attr(0, &one, 4);
	netlink_attribute *tb[4];
	// Unknown types pass unchecked, even against a policy that would refuse them.
	attribute_policy policy[4] = {{}, {}, {}, {policy_u32, 0}};
	EXPECT_EQ(nla_parse(tb, 3, s.head(), s.len(), policy), 0);
	ASSERT_NE(tb[3], nullptr);
	EXPECT_EQ(nla_get_u32(tb[3]), 2u);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(tb[1], nullptr);
	// nla_find stops at the first match, whereas nla_parse keeps the last.
	EXPECT_EQ(nla_find(s.head(), s.len(), 3), s.head()); // masked: 0x8003 matches
}

TEST(NetlinkAttr, LeftoverBytesAreReportedNotRefused)
{
	// In the second case the first attribute takes 8 of 16 bytes; the next claims 40 with 8 left,
	// so the walk ends there and reports those 8. The attributes before the stop remain in tb.
	struct {
		const char *what;
		stream s;
		const char *log;
	} cases[] = {
		{"two stray bytes", stream().attr(1, "ab", 2).raw(2), "netlink: 2 bytes leftover after parsing attributes.\n"},
		{"a last attribute claiming more than remains", stream().attr(1, "ab", 2).attr(1, "cd", 2, 40),
		 "netlink: 8 bytes leftover after parsing attributes.\n"},
	};
	for (auto &c : cases) {
		host_log.clear();
		netlink_attribute *tb[2];
		EXPECT_EQ(nla_parse(tb, 1, c.s.head(), c.s.len(), nullptr), 0) << c.what;
		EXPECT_NE(host_log.find(c.log), std::string::npos) << c.what << ": " << host_log;
		EXPECT_EQ(tb[1], c.s.head()) << c.what;
	}
}

TEST(NetlinkAttr, Copies)
{
	stream s;
	s.attr(1, "abc", 4);
	char small[2] = {'x', 'x'};
	// The result is the text's length without its NUL, 3, whatever fits: a result not below the
	// buffer's size means truncation.
	EXPECT_EQ(nla_strlcpy(small, s.head(), sizeof(small)), 3u);
	EXPECT_STREQ(small, "a");
	char big[8];
	memset(big, 'x', sizeof(big));
	EXPECT_EQ(nla_strlcpy(big, s.head(), sizeof(big)), 3u);
	EXPECT_STREQ(big, "abc");
	EXPECT_EQ(nla_strcmp(s.head(), "abc"), 0);
	EXPECT_NE(nla_strcmp(s.head(), "ab"), 0);
	EXPECT_EQ(nla_memcmp(s.head(), "abc", 4), 0);
	// A size other than the payload's 4 bytes already counts as a difference, even where the first
	// 3 bytes agree.
	EXPECT_EQ(nla_memcmp(s.head(), "abc", 3), 1);
	char out[2];
	// The copy takes the smaller of payload and count: 2 of 4 here, and 4 when 8 are asked for.
	EXPECT_EQ(nla_memcpy(out, s.head(), 2), 2);
	EXPECT_EQ(nla_memcpy(big, s.head(), 8), 4);
}

TEST(NetlinkAttr, BuildersPadAndRefuseWhatDoesNotFit)
{
	test_buffer buffer(64);
	struct skbuff *skb = &buffer.skb;
	u32 room = skb_tailroom(skb);
	// The message header is 16 bytes, so one byte of payload gives a length of 17, while the
	// buffer advances to the aligned 20.
	struct netlink_message *nlh = nlmsg_put(skb, 7, 9, 20, 1, 0);
	ASSERT_NE(nlh, nullptr);
	EXPECT_EQ(nlh->length, 17u);
	EXPECT_EQ(skb->len, 20u);
	EXPECT_EQ(((unsigned char *)nlmsg_data(nlh))[1], 0); // padding zeroed
	EXPECT_EQ(nla_put_u16(skb, 1, 0x1234), 0);
	EXPECT_EQ(skb->len, 28u);
	auto *a = (netlink_attribute *)(skb->data + 20);
	EXPECT_EQ(a->length, 6u);
	EXPECT_EQ(skb->data[26], 0);
	// The nest's header goes in at offset 28 and the u32 takes 8 bytes more, so the nest is 12
	// long and the buffer stands at 40.
	struct netlink_attribute *nest = nla_nest_start(skb, 5);
	ASSERT_NE(nest, nullptr);
	EXPECT_EQ(nla_put_u32(skb, 1, 3), 0);
	nla_nest_end(skb, nest);
	EXPECT_EQ(nest->length, 12u);
	u32 len = skb->len;
	std::vector<unsigned char> big(room);
	// room was taken while the buffer was empty, so this payload cannot fit into the 24 bytes
	// left. The refusal must come before anything is written.
	EXPECT_EQ(nla_put(skb, 2, (int)room, big.data()), -EMSGSIZE);
	EXPECT_EQ(skb->len, len);
	nest = nla_nest_start(skb, 6);
	// Cancelling cuts the buffer back to where the nest began, from 44 to 40.
	nla_nest_cancel(skb, nest);
	EXPECT_EQ(skb->len, len);
	EXPECT_EQ(nlmsg_end(skb, nlh), (int)len);
	EXPECT_EQ(nlh->length, len);
	// A message shorter than its fixed header is refused before its attributes.
	netlink_attribute *tb[2];
	// 19 bytes are less than the 16 of the header plus the 4 of the fixed part asked for below.
	nlh->length = 16 + 3;
	EXPECT_EQ(nlmsg_parse(nlh, 4, tb, 1, nullptr), -EINVAL);
}

} // namespace
