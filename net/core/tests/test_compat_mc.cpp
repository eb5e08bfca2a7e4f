// The group-membership options of 32-bit programs: requests rebuilt in
// native layout, and the filter request's size checked without wrapping.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/net_compat.h>
#include <quarn/sock.h>
#include "host_shims.h"
#include "fake_user_copy.h"
#include <quarn/string.h>
#include <vector>

namespace {

// Test memory in a call's user-pointer slot: the host's copies reach it.
struct as_user {
	const void *p;
	template <typename U, user_dir d> operator user_ptr<U, d>() const { return user_ptr<U, d>((U *)p); }
};

alignas(16) unsigned char scratch[4096];

struct seen_call {
	int name = -1, len = -1;
	std::vector<unsigned char> value;
	unsigned long addr = 0;
} seen;

int record_set(struct sock *, int, int name, user_in<char> value, int len)
{
	seen.name = name;
	seen.len = len;
	seen.addr = value.addr();
	seen.value.resize(len > 0 && len < 4096 ? len : 0);
	return copy_from((char *)seen.value.data(), value, seen.value.size());
}

// A filter with three sources of 0x5a, whatever room the caller gave.
int fill_get(struct sock *, int, int name, user_inout<char> value, user_inout<int> len)
{
	EXPECT_EQ(name, 48);
	u32 mode = 1, count = 3;
	int room;
	if (copy_from(&room, len))
		return -EFAULT;
	std::vector<char> sources((size_t)room - 144, 0x5a);
	int filled = 144 + 3 * 128;
	if (copy_to(value.at(136).as<u32>(), &mode) || copy_to(value.at(140).as<u32>(), &count) ||
	    copy_to(value.at(144), sources.data(), sources.size()) || copy_to(len, &filled))
		return -EFAULT;
	return 0;
}

std::vector<unsigned char> request32(u32 iface, int addrs, u32 mode = 0, u32 count = 0, int sources = 0)
{
	std::vector<unsigned char> r(4 + 128 * addrs + (mode || count || sources ? 8 + 128 * sources : 0));
	memcpy(r.data(), &iface, 4);
	for (int a = 0; a < addrs; a++)
		memset(r.data() + 4 + 128 * a, 0x10 + a, 128);
	if (r.size() > 4 + 128u * addrs) {
		memcpy(r.data() + 132, &mode, 4);
		memcpy(r.data() + 136, &count, 4);
		for (int s = 0; s < sources; s++)
			memset(r.data() + 140 + 128 * s, 0x30 + s, 128);
	}
	return r;
}

} // namespace

extern "C" {
void *compat_alloc_user_space(unsigned long len) { return len <= sizeof(scratch) ? scratch + sizeof(scratch) - ((len + 15) & ~15ul) : nullptr; }
unsigned long copy_in_user(void *to, const void *from, unsigned long n)
{
	if (touches_bad_page(to, n) || touches_bad_page(from, n))
		return n;
	memmove(to, from, n);
	return 0;
}
}

TEST(compat_mc, group_requests_move_the_address_past_the_padding)
{
	auto r = request32(7, 1);
	ASSERT_EQ(compat_mc_setsockopt(nullptr, 0, 42, as_user{r.data()}, (int)r.size(), record_set), 0);
	EXPECT_EQ(seen.len, 136);
	EXPECT_EQ(*(u32 *)seen.value.data(), 7u);
	EXPECT_EQ(seen.value[8], 0x10);
	EXPECT_EQ(seen.value[135], 0x10);

	r = request32(9, 2);
	ASSERT_EQ(compat_mc_setsockopt(nullptr, 0, 46, as_user{r.data()}, (int)r.size(), record_set), 0);
	EXPECT_EQ(seen.len, 264);
	EXPECT_EQ(seen.value[8], 0x10);
	EXPECT_EQ(seen.value[136], 0x11) << "the source follows the native group";
	EXPECT_EQ(seen.value[263], 0x11);
}

TEST(compat_mc, the_filter_request_must_hold_its_sources)
{
	auto r = request32(3, 1, 1, 2, 2);
	ASSERT_EQ(compat_mc_setsockopt(nullptr, 0, 48, as_user{r.data()}, (int)r.size(), record_set), 0);
	EXPECT_EQ(seen.len, (int)r.size() + 4);
	EXPECT_EQ(*(u32 *)(seen.value.data() + 136), 1u);
	EXPECT_EQ(*(u32 *)(seen.value.data() + 140), 2u);
	EXPECT_EQ(seen.value[144], 0x30);
	EXPECT_EQ(seen.value[144 + 128], 0x31);

	struct {
		u32 count;
		int len;
	} refused[] = {
		{3, 140 + 2 * 128},   // one source short
		{0, 139},             // no room for the header
		{0x2000000, 140},     // 128 x count wraps to 0 in 32 bits
		{0xffffffff, 140 + 124},
	};
	for (auto &c : refused) {
		seen = {};
		auto q = request32(3, 1, 1, c.count, 0);
		q.resize(4096);
		EXPECT_EQ(compat_mc_setsockopt(nullptr, 0, 48, as_user{q.data()}, c.len, record_set), -EINVAL) << c.count;
		EXPECT_EQ(seen.name, -1);
	}
	EXPECT_EQ(compat_mc_setsockopt(nullptr, 0, 42, as_user{bad_page}, 132, record_set), -EFAULT);
}

TEST(compat_mc, other_options_pass_through)
{
	char value[4] = {1, 2, 3, 4};
	ASSERT_EQ(compat_mc_setsockopt(nullptr, 0, 32, as_user{value}, 4, record_set), 0);
	EXPECT_EQ(seen.addr, (unsigned long)value);
	EXPECT_EQ(seen.len, 4);
}

TEST(compat_mc, reading_a_filter_copies_what_fits_back_in_32_bit_layout)
{
	std::vector<unsigned char> out(140 + 2 * 128, 0);
	u32 iface = 5;
	memcpy(out.data(), &iface, 4);
	int len = (int)out.size();
	ASSERT_EQ(compat_mc_getsockopt(nullptr, 0, 48, as_user{out.data()}, as_user{&len}, fill_get), 0);
	EXPECT_EQ(len, 140 + 3 * 128) << "the full length, as the family reported it";
	EXPECT_EQ(*(u32 *)out.data(), 5u);
	EXPECT_EQ(*(u32 *)(out.data() + 132), 1u);
	EXPECT_EQ(*(u32 *)(out.data() + 136), 3u);
	EXPECT_EQ(out[140], 0x5a);
	EXPECT_EQ(out.back(), 0x5a) << "two sources' room filled, not three";
	len = 100;
	EXPECT_EQ(compat_mc_getsockopt(nullptr, 0, 48, as_user{out.data()}, as_user{&len}, fill_get), -EINVAL);
}
