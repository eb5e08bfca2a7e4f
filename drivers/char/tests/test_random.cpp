// The entropy pools and what is built on them: how extraction spends the
// estimate, the random devices' reads, writes and requests, UUIDs and the
// keyed network hashes.
#include <gtest/gtest.h>
#include "../random_pools.h"
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/random.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/time.h>
#include <quarn/utsname.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include "fake_user_copy.h"
#include "host_shims.h"

// Checks the entropy pools and their users in one process, with the kernel services they call
// replaced by the small stubs that follow. The fixture sets the pools up before each of its tests
// and then goes through the device operation tables, so a request or read takes the driver's own
// route and the test compares the bit counts it leaves. Pool mixing and the MD4 transform are each
// checked against a second, plainer implementation written here. The pools, `jiffies`, `is_admin`
// and `dirtied` are shared by the tests, so a test sets what it depends on.
volatile unsigned long jiffies;
static bool is_admin = true;
// Counts over the whole process, as the fixture does not reset it; a new test that dirties an
// inode earlier would change the 1 expected after a write.
static int dirtied;

extern "C" {
// Any capability other than CAP_SYS_ADMIN is refused, even while is_admin is true.
int capable(int cap) { return cap == CAP_SYS_ADMIN && is_admin; }
void touch_atime(struct vfsmount *mnt, struct dentry *dentry) {}
struct timespec current_fs_time(struct super_block *sb) { return {}; }
void __mark_inode_dirty(struct inode *inode, int flags) { dirtied++; }
// The clock stands still at 1000 s, so two results that differ do not owe it to this clock.
void getnstimeofday(struct timespec *ts) { *ts = {1000, 0}; }
struct new_utsname *utsname(void)
{
	static struct new_utsname name = {"Quarn"};
	return &name;
}
void kill_fasync(struct fasync_struct **fp, int sig, int reason) {}
void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr_exclusive, void *key) {}
// Nothing here waits: a blocking read would find the count unchanged.
void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) {}
int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key) { return 0; }
// The key's rotation is driven by the tests, never by a timer.
int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay) { return 1; }
void init_timer(struct wheel_timer *timer) {}
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
}

namespace {

struct random_fixture : ::testing::Test {
	struct inode inode = {};
	struct dentry dentry = {};
	struct file file = {};
	void SetUp() override
	{
		// The exact counts expected below, such as 9 bits after one timing sample, need pools that
		// start at zero.
		pools_init();
		// The request test ends with this false, and the tests after it need the privileged
		// requests.
		is_admin = true;
		dentry.d_inode = &inode;
		file.f_path.dentry = &dentry;
	}
	long ioctl(unsigned int cmd, void *arg) { return random_fops.unlocked_ioctl(&file, cmd, (unsigned long)arg); }
	ssize_t read(const struct file_operations &fops, void *buf, size_t n)
	{
		loff_t pos = 0;
		return fops.read(&file, static_cast<char *>(buf), n, &pos);
	}
};

TEST_F(random_fixture, a_dev_random_read_spends_the_estimate_and_urandom_always_answers)
{
	static char buf[1000];
	file.f_flags = O_NONBLOCK;
	EXPECT_EQ(read(random_fops, buf, sizeof(buf)), -EAGAIN) << "an empty pool gives nothing";
	// With both limits 0, a direct extraction from the empty blocking pool also returns no bytes,
	// so the refusal does not come from the device read alone.
	EXPECT_EQ(pool_extract(&blocking_pool, buf, 100, 0, 0), 0);
	EXPECT_EQ(read(urandom_fops, buf, sizeof(buf)), (ssize_t)sizeof(buf));

	// 4096 bits are 512 bytes, more than one read will take.
	int bits = 4096;
	ASSERT_EQ(ioctl(RNDADDTOENTCNT, &bits), 0);
	file.f_flags = 0;
	// One refill of 128 bytes from the input pool is all one read gets.
	EXPECT_EQ(read(random_fops, buf, sizeof(buf)), 128);
	int count = -1;
	ASSERT_EQ(ioctl(RNDGETENTCNT, &count), 0);
	// 128 bytes cost 128 * 8 = 1024 bits, and 4096 - 1024 = 3072 stay in the input pool. The
	// blocking pool passed on all it was given, so it is back at 0.
	EXPECT_EQ(count, 3072);
	EXPECT_EQ(blocking_pool.entropy_bits, 0);
}

TEST_F(random_fixture, crediting_stays_within_the_pool)
{
	// The rows build on each other, so their order matters: 5000 is cut to 4096, taking 100 leaves
	// 3996, taking 8000 stops at 0, and 64 is then added to an empty pool.
	struct {
		int credit;
		int count;
	} rows[] = {{5000, 4096}, {-100, 3996}, {-8000, 0}, {0, 0}, {64, 64}};
	for (const auto &r : rows) {
		int bits = r.credit;
		ASSERT_EQ(ioctl(RNDADDTOENTCNT, &bits), 0);
		EXPECT_EQ(input_pool.entropy_bits, r.count) << "after crediting " << r.credit;
	}
	// The last row left 64 bits, so a request that did nothing would fail here.
	ASSERT_EQ(ioctl(RNDZAPENTCNT, nullptr), 0);
	EXPECT_EQ(input_pool.entropy_bits, 0);
}

TEST_F(random_fixture, requests_check_their_caller_and_their_argument)
{
	// Laid out as the request expects its argument: the bits to credit, the size in bytes, then
	// the data. Here 16 bytes are mixed in but only the claimed 32 bits are credited.
	struct {
		int entropy_count;
		int buf_size;
		unsigned int buf[4];
	} add = {32, 16, {1, 2, 3, 4}};
	ASSERT_EQ(ioctl(RNDADDENTROPY, &add), 0);
	EXPECT_EQ(input_pool.entropy_bits, 32);
	add.entropy_count = -1;
	EXPECT_EQ(ioctl(RNDADDENTROPY, &add), -EINVAL);
	// A negative size would pass as a huge one.
	add = {8, -1, {}};
	EXPECT_EQ(ioctl(RNDADDENTROPY, &add), -EINVAL);
	EXPECT_EQ(input_pool.entropy_bits, 32) << "a refused request credits nothing";
	EXPECT_EQ(ioctl(RNDGETENTCNT, bad_page), -EFAULT);
	EXPECT_EQ(ioctl(0x1234, &add), -EINVAL);
	is_admin = false;
	int bits = 8;
	// `bits` is a single int, shorter than what RNDADDENTROPY reads, so the refusal has to come
	// before the argument is looked at.
	for (unsigned int cmd : {RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT, RNDCLEARPOOL})
		EXPECT_EQ(ioctl(cmd, &bits), -EPERM) << std::hex << cmd;
	EXPECT_EQ(input_pool.entropy_bits, 32);
	EXPECT_EQ(ioctl(RNDGETENTCNT, &bits), 0) << "anyone may read the count";
	EXPECT_EQ(bits, 32);
}

TEST_F(random_fixture, writing_mixes_without_crediting)
{
	// The xor of two words stands for the pool's content; it stays the same only if both words
	// change by the same bits, or neither changes.
	const u32 before = blocking_pool.pool[0] ^ blocking_pool.pool[31];
	char text[200];
	memset(text, 'x', sizeof(text));
	loff_t pos = 0;
	EXPECT_EQ(random_fops.write(&file, text, sizeof(text), &pos), (ssize_t)sizeof(text));
	// Written data may be known to the writer, so neither pool's estimate may rise although the
	// content changes.
	EXPECT_EQ(input_pool.entropy_bits, 0);
	EXPECT_EQ(blocking_pool.entropy_bits, 0);
	EXPECT_NE(blocking_pool.pool[0] ^ blocking_pool.pool[31], before);
	EXPECT_EQ(dirtied, 1);
	EXPECT_EQ(random_fops.write(&file, (const char *)bad_page, 10, &pos), -EFAULT);
}

// Mixing against a plain rendering of the pool's rule, for both shapes, on
// random input of every length up to 40 bytes, high-bit bytes included.
TEST_F(random_fixture, mixing_matches_the_tap_rule_byte_for_byte)
{
	static const u32 twist[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
				     0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};
	// A fixed seed makes a failing round repeat exactly.
	unsigned int seed = 2718;
	// Gives the upper 16 bits of the state, so a 32-bit pool word takes two calls.
	auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
	for (struct entropy_pool *r : {&input_pool, &nonblocking_pool}) {
		const int words = r->shape->words, mask = words - 1;
		for (int k = 0; k < words; k++)
			r->pool[k] = next() << 16 ^ next();
		// The reference starts from the pool's current words, position and rotation, and is never
		// synchronised again; an error in one round is caught in that round.
		std::vector<u32> ref(r->pool, r->pool + words);
		int i = r->mix_pos, rot = r->mix_rotate;
		for (int round = 0; round < 400; round++) {
			signed char in[40];
			// Lengths run from 0 to 40. Length 0 checks that the pool stays as it was and that
			// `out` is still filled.
			const int n = round % 41;
			for (int k = 0; k < n; k++)
				in[k] = (signed char)next();
			u32 out[16];
			mix_pool_bytes(r, in, n, out);
			for (int k = 0; k < n; k++) {
				// The byte is sign-extended: 0xff enters as 0xffffffff, not 0x000000ff.
				u32 w = (u32)(s32)in[k];
				// A rotation of 0 is handled apart, because shifting a 32-bit value by 32 is
				// undefined. `rot` itself is never reduced, and the comparison with mix_rotate
				// below expects the pool to do the same.
				w = rot & 31 ? w << (rot & 31) | w >> (32 - (rot & 31)) : w;
				// The position moves down and wraps from 0 to the last word, which the mask does
				// correctly only for a power-of-two size.
				i = (i - 1) & mask;
				w ^= ref[i];
				for (int t = 0; t < 5; t++)
					w ^= ref[(i + r->shape->taps[t]) & mask];
				// The shift drops the three low bits of w, and those bits choose the twist entry.
				ref[i] = (w >> 3) ^ twist[w & 7];
				// The rotation grows by 7 for each byte, and by 14 for the one that lands on word
				// 0, so successive passes over the pool meet its words with different rotations.
				rot += i ? 7 : 14;
			}
			ASSERT_EQ(r->mix_pos, i) << r->name << " round " << round;
			ASSERT_EQ(r->mix_rotate, rot) << r->name << " round " << round;
			for (int k = 0; k < words; k++)
				ASSERT_EQ(r->pool[k], ref[k]) << r->name << " round " << round << " word " << k;
			// out[0] is the word written last and the following entries go downwards with wrap:
			// for i = 2 they are words 2, 1, 0 and then the last word of the pool.
			for (int j = 0; j < 16; j++)
				ASSERT_EQ(out[j], ref[(i - j) & mask]) << r->name << " round " << round;
		}
	}
}

TEST_F(random_fixture, timing_samples_credit_by_their_smallest_difference)
{
	// With a zeroed history the first sample's first, second and third differences all equal
	// jiffies.
	struct timing_state state = {};
	jiffies = 1000; // every difference 1000: half of it has 9 bits
	pool_add_timing(&state, 1);
	EXPECT_EQ(input_pool.entropy_bits, 9);
	jiffies = 1001; // the first difference is 1
	// Half of 1 is 0, which has no bits, so nothing is added although the second difference is 999
	// in size.
	pool_add_timing(&state, 1);
	EXPECT_EQ(input_pool.entropy_bits, 9);
	// The next jump is large enough to earn bits, so an unchanged count shows that the flag holds
	// them back.
	state.no_credit = 1;
	jiffies = 900000;
	pool_add_timing(&state, 1);
	EXPECT_EQ(input_pool.entropy_bits, 9);
}

TEST_F(random_fixture, above_the_trickle_threshold_few_samples_are_mixed)
{
	pool_credit(&input_pool, 4000);
	// no_credit keeps the estimate at 4000 for the whole loop, so mixing is the only effect left
	// to count.
	struct timing_state state = {.no_credit = 1};
	int mixed = 0;
	for (int i = 0; i < 8192; i++) {
		// A mixed sample is recognised by the pool position having moved.
		const int pos = input_pool.mix_pos;
		pool_add_timing(&state, 1);
		mixed += input_pool.mix_pos != pos;
	}
	// Two of 8192 is one sample in 4096. A loop of whole periods gives the same count wherever the
	// period starts.
	EXPECT_EQ(mixed, 2);
}

TEST(uuid, random_uuids_are_version_4_variant_10_and_the_boot_id_stays)
{
	pools_init();
	std::set<std::string> seen;
	for (int i = 0; i < 20; i++) {
		unsigned char u[16];
		generate_random_uuid(u);
		// The high half of byte 6 holds the version, and the top two bits of byte 8 hold the
		// variant, binary 10.
		EXPECT_EQ(u[6] >> 4, 4);
		EXPECT_EQ(u[8] >> 6, 2);
		seen.insert(std::string((char *)u, 16));
	}
	EXPECT_EQ(seen.size(), 20u);

	// Finds a row by name and reads it as text. The 63 bytes offered leave a terminating zero in
	// `text`.
	auto read_row = [](const char *name) {
		struct ctl_table *row = random_table;
		while (row->procname && strcmp(row->procname, name))
			row++;
		char text[64] = {};
		size_t len = sizeof(text) - 1;
		long long pos = 0;
		EXPECT_EQ(row->proc_handler(row, 0, nullptr, text, &len, &pos), 0);
		// 36 characters of UUID and a newline. Index 14 begins the third group, with the version;
		// index 19 begins the fourth, where variant bits 10 allow only 8, 9, a or b.
		EXPECT_EQ(len, 37u);
		EXPECT_EQ(text[14], '4');
		EXPECT_TRUE(strchr("89ab", text[19])) << text;
		return std::string(text, len);
	};
	EXPECT_EQ(read_row("boot_id"), read_row("boot_id"));
	EXPECT_NE(read_row("uuid"), read_row("uuid"));
}

// The numeric call reaches the rows by number and gets the raw 16 bytes:
// the boot id's match its text form, a uuid is new each time.
TEST(uuid, numeric_reads_give_the_bytes_and_refuse_a_write)
{
	pools_init();
	auto row = [](int n) {
		struct ctl_table *r = random_table;
		while (r->procname && r->ctl_name != n)
			r++;
		return r;
	};
	// `len` goes in as the space offered and comes back as the bytes given: 32 gives 16, while 4
	// gives 4. The result 1 says the strategy has done the whole transfer itself.
	auto raw = [&](int n, size_t want) {
		unsigned char b[32] = {};
		size_t len = want;
		EXPECT_EQ(row(n)->strategy(row(n), nullptr, 0, b, &len, nullptr, 0), 1);
		EXPECT_EQ(len, want < 16 ? want : 16u);
		return std::string((char *)b, len);
	};
	ASSERT_STREQ(row(5)->procname, "boot_id");
	ASSERT_STREQ(row(6)->procname, "uuid");
	std::string boot = raw(5, 32);
	EXPECT_EQ(boot, raw(5, 16));
	EXPECT_EQ(boot.substr(0, 4), raw(5, 4));
	EXPECT_EQ((unsigned char)boot[6] >> 4, 4);
	char text[64] = {};
	size_t len = sizeof(text) - 1;
	long long pos = 0;
	ASSERT_EQ(row(5)->proc_handler(row(5), 0, nullptr, text, &len, &pos), 0);
	const char *digits = "0123456789abcdef";
	unsigned char last = (unsigned char)boot[15];
	// The last byte is printed as the two digits at 34 and 35, the end of the 36-character text.
	EXPECT_EQ(std::string(text + 34, 2), std::string({digits[last >> 4], digits[last & 15]}));
	EXPECT_NE(raw(6, 16), raw(6, 16));
	unsigned char nv[16] = {};
	EXPECT_EQ(row(5)->strategy(row(5), nullptr, 0, nullptr, nullptr, nv, 16), -EPERM);
	// The refused write must also have left the id unchanged.
	EXPECT_EQ(boot, raw(5, 16));
	for (int n : {3, 4})
		EXPECT_EQ(row(n)->strategy, sysctl_intvec) << n;
}

// MD4's rounds written out step by step, to check the table-driven ones.
u32 rotl(u32 x, int s) { return x << s | x >> (32 - s); }
// Runs three rounds of 12 steps over a 12-word input and returns one word, leaving buf untouched.
u32 ref_two_thirds(const u32 buf[4], const u32 in[12])
{
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
// The two terms never have a bit in common, so adding them equals or-ing them and gives the
// majority of x, y and z.
#define G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
// Only the first argument is updated, so the calls go round a, d, c, b instead of moving values
// between variables.
#define STEP(f, a, b, c, d, x, s) (a = rotl(a + f(b, c, d) + (x), s))
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	for (int i = 0; i < 12; i += 4) {
		STEP(F, a, b, c, d, in[i], 3);
		STEP(F, d, a, b, c, in[i + 1], 7);
		STEP(F, c, d, a, b, in[i + 2], 11);
		STEP(F, b, c, d, a, in[i + 3], 19);
	}
	const int g[12] = {1, 3, 5, 7, 9, 11, 0, 2, 4, 6, 8, 10};
	for (int i = 0; i < 12; i += 4) {
		STEP(G, a, b, c, d, in[g[i]] + 0x5a827999, 3);
		STEP(G, d, a, b, c, in[g[i + 1]] + 0x5a827999, 5);
		STEP(G, c, d, a, b, in[g[i + 2]] + 0x5a827999, 9);
		STEP(G, b, c, d, a, in[g[i + 3]] + 0x5a827999, 13);
	}
	const int h[12] = {3, 7, 11, 2, 6, 10, 1, 5, 9, 0, 4, 8};
	for (int i = 0; i < 12; i += 4) {
		STEP(H, a, b, c, d, in[h[i]] + 0x6ed9eba1, 3);
		STEP(H, d, a, b, c, in[h[i + 1]] + 0x6ed9eba1, 9);
		STEP(H, c, d, a, b, in[h[i + 2]] + 0x6ed9eba1, 11);
		STEP(H, b, c, d, a, in[h[i + 3]] + 0x6ed9eba1, 15);
	}
	return buf[1] + b;
#undef STEP
#undef F
#undef G
#undef H
}

TEST(network_hashes, are_keyed_and_change_with_the_key)
{
	const u32 buf[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
	u32 in[12];
	for (int i = 0; i < 12; i++)
		in[i] = 0x9e3779b9u * (i + 1);
	// Kept to show that the transform does not write its result back into the caller's state.
	const u32 copy[4] = {buf[0], buf[1], buf[2], buf[3]};
	EXPECT_EQ(md4_two_thirds_transform(buf, in), ref_two_thirds(buf, in));
	EXPECT_EQ(memcmp(buf, copy, sizeof(buf)), 0);

	pools_init();
	rekey_network_secret();
	const u32 s6[4] = {1, 2, 3, 4}, d6[4] = {5, 6, 7, 8};
	const u32 id = secure_ipv4_id(0x0a000001), port = secure_ipv4_port_ephemeral(1, 2, 80);
	const u32 off6 = secure_ipv6_port_offset(s6, d6, 80);
	// Under one key the same input must give the same answer; only a new input or a new key may
	// change it.
	EXPECT_EQ(secure_ipv4_id(0x0a000001), id);
	EXPECT_NE(secure_ipv4_id(0x0a000002), id);
	EXPECT_EQ(secure_ipv6_port_offset(s6, d6, 80), off6);
	// The generation in the top byte moves the sequence by 1 << 24 per key.
	const u32 seq = secure_tcpv4_sequence_number(1, 2, 3, 4);
	rekey_network_secret();
	EXPECT_NE(secure_ipv4_id(0x0a000001), id);
	EXPECT_NE(secure_ipv4_port_ephemeral(1, 2, 80), port);
	EXPECT_NE(secure_ipv6_port_offset(s6, d6, 80), off6);
	EXPECT_NE(secure_tcpv4_sequence_number(1, 2, 3, 4), seq);
	// 0x1000 + 0x2000 is exactly the end 0x3000, and a range with no slack is answered with 0.
	EXPECT_EQ(random_range_page(0x1000, 0x3000, 0x2000), 0u);
	for (int i = 0; i < 50; i++) {
		const unsigned long a = random_range_page(0x100000, 0x200000, 0x1000);
		EXPECT_EQ(a % 4096, 0u);
		EXPECT_GE(a, 0x100000u);
		// 0x200000 - 0x1000 = 0x1ff000 is the last start from which the whole length still fits.
		EXPECT_LE(a, 0x1ff000u);
	}
}

} // namespace
