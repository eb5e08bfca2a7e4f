// The user-pointer type: what each direction allows, the element count's
// overflow, and a refused copy's result, over fake user copies that record
// what they were asked for.
#include <gtest/gtest.h>
#include <quarn/user_ptr.h>

namespace {
char fault_at[16]; // user addresses here fault
const void *asked_addr;
unsigned long asked_bytes;
int copies;

// Tests the start address only: fault_at faults, fault_at + 16 does not, and a copy that begins
// before the array and runs into it goes through.
bool faults(const void *p) { return p >= fault_at && p < fault_at + sizeof(fault_at); }
} // namespace

// Returns the bytes left uncopied, as the kernel's function does: n on a fault, with nothing
// written to the kernel side, 0 on success.
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	// Recorded before the fault check, so a refused copy still shows what it was asked for.
	copies++;
	asked_addr = from;
	asked_bytes = n;
	if (faults(from))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	copies++;
	asked_addr = to;
	asked_bytes = n;
	if (faults(to))
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}

namespace {
template <typename P> concept can_read = requires(P p, int *k) { copy_from(k, p); };
template <typename P> concept can_write = requires(P p, const int *k) { copy_to(p, k); };
static_assert(can_read<user_in<int>> && !can_write<user_in<int>>, "an in pointer is only read");
static_assert(!can_read<user_out<int>> && can_write<user_out<int>>, "an out pointer is only written");
static_assert(can_read<user_inout<int>> && can_write<user_inout<int>>);
// A kernel pointer does not become a user one by accident.
static_assert(!std::is_convertible_v<int *, user_in<int>>);

// With 64-bit longs this is 16 bytes, so a byte count cannot pass for an element count.
struct pair {
	long a, b;
};
} // namespace

TEST(user_ptr, copies_count_elements_in_each_direction)
{
	pair src[3] = {{1, 2}, {3, 4}, {5, 6}}, dst[3] = {};
	copies = 0;
	EXPECT_EQ(copy_from(dst, user_in<pair>(src), 3), 0);
	EXPECT_EQ(asked_bytes, sizeof(src));
	EXPECT_EQ(dst[2].b, 6);
	pair out[2] = {};
	EXPECT_EQ(copy_to(user_out<pair>(out).at(1), &src[1]), 0);
	EXPECT_EQ(asked_addr, &out[1]);
	EXPECT_EQ(asked_bytes, sizeof(pair));
	EXPECT_EQ(out[1].a, 3);
	EXPECT_EQ(out[0].a, 0);
	EXPECT_EQ(copies, 2);
}

TEST(user_ptr, count_whose_size_overflows_is_refused_before_any_copy)
{
	// With 16-byte pairs, 2^60 elements make 2^64 bytes, which wraps to 0 and would look like an
	// empty copy; the count itself has to be refused.
	struct row {
		unsigned long count;
		int want;
		const char *what;
	} rows[] = {
		{~0ul / sizeof(pair) + 1, -EFAULT, "one past the largest count"},
		{~0ul, -EFAULT, "all ones"},
		{(1ul << 63) / sizeof(pair) * 2, -EFAULT, "wraps to zero bytes"},
		{0, 0, "nothing to copy"},
	};
	pair k[1];
	for (const row &r : rows) {
		copies = 0;
		// No row asks for 12345 bytes, so the 0 expected below must come from a call.
		asked_bytes = 12345;
		EXPECT_EQ(copy_from(k, user_in<pair>(k), r.count), r.want) << r.what;
		EXPECT_EQ(copy_to(user_out<pair>(k), k, r.count), r.want) << r.what;
		// A refused count reaches neither fake, while a count of zero still reaches both.
		EXPECT_EQ(copies, r.want ? 0 : 2) << r.what;
		if (!r.want) {
			EXPECT_EQ(asked_bytes, 0u) << r.what;
		}
	}
}

TEST(user_ptr, faulting_copy_returns_efault_and_leaves_the_kernel_side)
{
	int k = 7;
	EXPECT_EQ(copy_from(&k, user_in<int>((int *)fault_at)), -EFAULT);
	EXPECT_EQ(asked_bytes, sizeof(int));
	EXPECT_EQ(copy_to(user_inout<int>((int *)fault_at), &k), -EFAULT);
	EXPECT_EQ(k, 7);
	EXPECT_TRUE(user_in<int>(nullptr).is_null());
	// at() counts elements: 2 is 8 bytes on with 4-byte ints.
	EXPECT_EQ(user_in<int>((int *)fault_at).at(2).addr(), (unsigned long)fault_at + 2 * sizeof(int));
}
