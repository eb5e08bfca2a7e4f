// Entropy pools: interrupt, input and disk timings are mixed into the
// input pool with an estimate of their entropy; /dev/random draws from a
// pool that never hands out more than that estimate, /dev/urandom and the
// kernel from one that always answers. Output is the pool's SHA-1, folded
// so that no hash state leaves the pool.
#include "random_pools.h"
#include <quarn/bitops.h>
#include <quarn/capability.h>
#include <quarn/cryptohash.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/percpu.h>
#include <quarn/poll.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/signal_types.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/time.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <quarn/utsname.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <quarn/writeback.h>
#include <quarn/export.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/processor.h>

namespace {

constexpr u32 twist_table[8] = {0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158,
				0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278};

// The word count must be a power of two, because mixing wraps positions with words - 1, and a
// multiple of 16, because hashing takes 16 words at a time. 128 words hold 4096 bits, 32 hold
// 1024.
constexpr struct pool_shape input_shape = {128, {103, 76, 51, 25, 1}};
constexpr struct pool_shape output_shape = {32, {26, 20, 14, 7, 1}};

u32 input_words[128], blocking_words[32], nonblocking_words[32];

// Readers wait here until the input pool reaches the read threshold; writers wait on the next
// queue until a pool falls below the write threshold.
DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);
struct fasync_struct *random_fasync;

constexpr int pool_bits(const struct entropy_pool *r) { return r->shape->words * 32; }

// Counts only the samples that arrive while the input pool is nearly full; see pool_add_timing.
DEFINE_PER_CPU(unsigned int, trickle_count);

struct timing_state input_timing;
// A null entry means the interrupt has no state and its timing is ignored.
struct timing_state *irq_timing[RANDOM_IRQS];

} // namespace

// The 1 after the name is the limit flag: pool_account then gives out no more than the credited
// entropy. The null is the pool to refill from, which ends the chain at this pool.
struct entropy_pool input_pool = {&input_shape, input_words, "input", 1, nullptr,
				  __SPIN_LOCK_UNLOCKED(input_pool.lock)};
struct entropy_pool blocking_pool = {&output_shape, blocking_words, "blocking", 1, &input_pool,
				     __SPIN_LOCK_UNLOCKED(blocking_pool.lock)};
// Without the limit flag a request is met in full even when the entropy count is 0.
struct entropy_pool nonblocking_pool = {&output_shape, nonblocking_words, "nonblocking", 0, &input_pool,
					__SPIN_LOCK_UNLOCKED(nonblocking_pool.lock)};

// Both thresholds are in bits, while the extraction calls count bytes: 64 bits are 8 bytes.
int random_read_wakeup_thresh = 64;
int random_write_wakeup_thresh = 128;

// Stirs bytes in without crediting any entropy; callers do that separately through pool_credit.
// The lock covers the whole run, so position, rotation and words stay in step. When out is given
// it receives the 16 words written last, newest first. nbytes must not be negative, as the loop
// stops only at zero.
void mix_pool_bytes(struct entropy_pool *r, const void *in, int nbytes, u32 out[16])
{
	// The taps held in registers and the inner loop unrolled: the mixing
	// is the same, in fewer instructions per byte.
	const unsigned mask = (unsigned)r->shape->words - 1;
	const unsigned t0 = (unsigned)r->shape->taps[0], t1 = (unsigned)r->shape->taps[1],
		       t2 = (unsigned)r->shape->taps[2], t3 = (unsigned)r->shape->taps[3],
		       t4 = (unsigned)r->shape->taps[4];
	const signed char *bytes = static_cast<const signed char *>(in);
	irqsave_guard g(r->lock);
	u32 *pool = r->pool;
	unsigned i = (unsigned)r->mix_pos;
	int rot = r->mix_rotate;
	while (nbytes--) {
		// The byte is sign-extended before rotation, so 0x80 enters as 0xffffff80 and touches the
		// high bits too.
		u32 w = rol32((u32)(s32)*bytes++, rot & 31);
		// The position walks downwards and the mask wraps it: from 0 it goes to 127 in the input
		// pool.
		i = (i - 1) & mask;
		w ^= pool[i] ^ pool[(i + t0) & mask] ^ pool[(i + t1) & mask] ^ pool[(i + t2) & mask] ^
		     pool[(i + t3) & mask] ^ pool[(i + t4) & mask];
		// The three bits shifted out choose the table entry, so they still affect the stored word.
		pool[i] = (w >> 3) ^ twist_table[w & 7];
		// The rotation moves on by 7 for each byte, and by 14 when the position reaches 0, so the
		// next pass over the pool lines input bits up differently.
		rot += i ? 7 : 14;
	}
	r->mix_pos = (int)i;
	r->mix_rotate = rot;
	if (out)
		for (unsigned j = 0; j < 16; j++)
			out[j] = pool[(i - j) & mask];
}

// bits may be negative, which takes entropy away. The sum is made in a long and held between 0 and
// the pool's size: 4090 plus 11 in the input pool gives 4096, and 10 minus 50 gives 0.
void pool_credit(struct entropy_pool *r, int bits)
{
	if (!bits)
		return;
	bool wake = false;
	{
		irqsave_guard g(r->lock);
		long count = (long)r->entropy_bits + bits;
		count = count < 0 ? 0 : count > pool_bits(r) ? pool_bits(r) : count;
		r->entropy_bits = (int)count;
		// Only the input pool wakes readers, since that is the count random_dev_read and
		// random_dev_poll look at. The wake-up itself waits until the lock is dropped.
		wake = r == &input_pool && count >= random_read_wakeup_thresh;
	}
	if (wake) {
		wake_up_interruptible(&random_read_wait);
		kill_fasync(&random_fasync, SIGIO, POLL_IN);
	}
}

// Decides how many bytes may be taken and debits them before any are produced. It gives 0 unless
// min + reserved whole bytes are present. Example for a limited pool: 240 bits are 30 bytes, so a
// request for 40 with 16 reserved gets 14 and leaves 128 bits.
size_t pool_account(struct entropy_pool *r, size_t nbytes, int min, int reserved)
{
	bool wake;
	{
		irqsave_guard g(r->lock);
		// Rounds down, so up to 7 odd bits stay in the pool: 163 bits count as 20 bytes, and
		// taking them leaves 3.
		const size_t have = (size_t)r->entropy_bits / 8;
		if (have < (size_t)(min + reserved))
			return 0;
		if (r->limit && nbytes + reserved >= have)
			nbytes = have - reserved;
		// The else branch is for a pool without the limit, which may give out more than it was
		// credited with; its count stops at 0.
		if (have >= nbytes + reserved)
			r->entropy_bits -= (int)(8 * nbytes);
		else
			r->entropy_bits = 0;
		wake = r->entropy_bits < random_write_wakeup_thresh;
	}
	if (wake) {
		wake_up_interruptible(&random_write_wait);
		kill_fasync(&random_fasync, SIGIO, POLL_OUT);
	}
	return nbytes;
}

namespace {

// Moves entropy from the parent pool when r holds too little for the request. pool_extract calls
// this and is called by it, but the parent is the input pool, whose pull is null, so the recursion
// stops there. The first test reads the count without the lock and serves only as a hint;
// pool_account decides under it.
void pool_refill(struct entropy_pool *r, size_t nbytes)
{
	if (!r->pull || r->entropy_bits >= 8 * (long)nbytes || r->entropy_bits >= pool_bits(r))
		return;
	u32 tmp[128 / 4];
	// A small request still pulls at least the read threshold, 8 bytes by default, and none pulls
	// more than the 128 bytes of tmp.
	size_t bytes = max_t(size_t, nbytes, random_read_wakeup_thresh / 8);
	bytes = min_t(size_t, bytes, sizeof(tmp));
	// The unlimited pool must leave some entropy behind for /dev/random: with a threshold of 64
	// that is 16 bytes, or 128 bits. Together with the minimum of 8 bytes, the input pool needs
	// 192 bits before the unlimited pool gets anything.
	const int reserved = r->limit ? 0 : random_read_wakeup_thresh / 4;
	const ssize_t got = pool_extract(r->pull, tmp, bytes, random_read_wakeup_thresh / 8, reserved);
	// When the parent gave nothing, got is 0 and both the mixing and the credit do nothing.
	mix_pool_bytes(r, tmp, (int)got, nullptr);
	pool_credit(r, (int)got * 8);
	memset(tmp, 0, sizeof(tmp));
}

// Hashes the whole pool, eight SHA-1 blocks for the input pool and two for the others, stirs the
// digest back in, then hashes once more for the output.
void pool_extract_block(struct entropy_pool *r, u8 out[EXTRACT_SIZE])
{
	u32 hash[SHA_DIGEST_WORDS], workspace[SHA_WORKSPACE_WORDS], extract[16];
	sha_init(hash);
	for (int i = 0; i < r->shape->words; i += 16)
		sha_transform(hash, reinterpret_cast<const u8 *>(&r->pool[i]), workspace);
	// Feeding the hash back changes the pool, so a later block differs
	// even when nothing else was mixed in between.
	mix_pool_bytes(r, hash, sizeof(hash), extract);
	// The digest's 20 bytes have just rewritten 20 words, one per byte, so the 16 words in extract
	// are all new.
	sha_transform(hash, reinterpret_cast<const u8 *>(extract), workspace);
	// Folds the digest's five words in half. The third word is folded onto itself, so its two
	// 16-bit halves come out equal and the result holds 10 independent bytes.
	hash[0] ^= hash[3];
	hash[1] ^= hash[4];
	hash[2] ^= rol32(hash[2], 16);
	memcpy(out, hash, EXTRACT_SIZE);
	memset(workspace, 0, sizeof(workspace));
	memset(extract, 0, sizeof(extract));
	memset(hash, 0, sizeof(hash));
}

} // namespace

// The return value is what pool_account allowed, possibly less than asked or 0; bytes of buf
// beyond it are left unwritten. Refilling comes first so that the accounting sees the new entropy.
ssize_t pool_extract(struct entropy_pool *r, void *buf, size_t nbytes, int min, int reserved)
{
	pool_refill(r, nbytes);
	nbytes = pool_account(r, nbytes, min, reserved);
	u8 *p = static_cast<u8 *>(buf);
	u8 block[EXTRACT_SIZE];
	for (size_t done = 0; done < nbytes;) {
		pool_extract_block(r, block);
		const size_t n = min_t(size_t, nbytes - done, EXTRACT_SIZE);
		memcpy(p + done, block, n);
		done += n;
	}
	memset(block, 0, sizeof(block));
	return (ssize_t)nbytes;
}

// Like pool_extract, but copies to user space and may sleep between blocks. The entropy is debited
// at the start, so a read cut short by a signal or a fault does not get the remainder back.
ssize_t pool_extract_user(struct entropy_pool *r, char *buf, size_t nbytes)
{
	pool_refill(r, nbytes);
	nbytes = pool_account(r, nbytes, 0, 0);
	u8 block[EXTRACT_SIZE];
	ssize_t ret = 0;
	for (size_t done = 0; done < nbytes;) {
		if (need_resched()) {
			if (signal_pending(current)) {
				// A signal becomes an error only when nothing was copied; otherwise the caller
				// gets the short count.
				if (!done)
					ret = -ERESTARTSYS;
				break;
			}
			schedule();
		}
		pool_extract_block(r, block);
		const size_t n = min_t(size_t, nbytes - done, EXTRACT_SIZE);
		if (copy_to_user(buf + done, block, n)) {
			ret = -EFAULT;
			break;
		}
		done += n;
		ret = (ssize_t)done;
	}
	memset(block, 0, sizeof(block));
	return ret;
}

// Fills the whole buffer without waiting, because the nonblocking pool has no limit. A zero or
// negative length does nothing.
extern "C" void get_random_bytes(void *buf, int nbytes)
{
	if (nbytes > 0)
		(void)pool_extract(&nonblocking_pool, buf, (size_t)nbytes, 0, 0);
}
EXPORT_SYMBOL(get_random_bytes);

// Timing samples

void pool_add_timing(struct timing_state *state, unsigned int num)
{
	// While the input pool is above the threshold, one sample in 4096 on each processor goes
	// through. The counter stands still below the threshold, as the second test is then not
	// reached.
	if (input_pool.entropy_bits > TRICKLE_THRESHOLD && __get_cpu_var(trickle_count)++ & 0xfff)
		return;
	// The sample is mixed as raw bytes, so the padding is a named field set to 0 rather than
	// whatever the stack held.
	struct {
		u64 cycles;
		u64 jiffies;
		u32 num;
		u32 pad;
	} sample = {rdtsc(), (u64)jiffies, num, 0};
	// Mixed before the no_credit test: such a source still stirs the pool but earns nothing.
	mix_pool_bytes(&input_pool, &sample, sizeof(sample), nullptr);
	if (state->no_credit)
		return;
	// Takes first, second and third differences of the arrival times and credits by the smallest,
	// so a steady source earns nothing. With a previous time of 1000, delta of 10 and second delta
	// of 2, a sample at 1025 gives 25, 15 and 13. The least, 13, halves to 6, which has 3
	// significant bits, so 3 bits are credited.
	const long delta = (long)sample.jiffies - state->prev_time;
	state->prev_time = (long)sample.jiffies;
	const long delta2 = delta - state->prev_delta;
	state->prev_delta = delta;
	const long delta3 = delta2 - state->prev_delta2;
	state->prev_delta2 = delta2;
	unsigned long least = (unsigned long)(delta < 0 ? -delta : delta);
	least = min_t(unsigned long, least, (unsigned long)(delta2 < 0 ? -delta2 : delta2));
	least = min_t(unsigned long, least, (unsigned long)(delta3 < 0 ? -delta3 : delta3));
	least >>= 1;
	// One sample earns at most 11 bits, however long the gap; a least of 0 earns none.
	pool_credit(&input_pool, min_t(int, least ? (int)__fls(least) + 1 : 0, 11));
}

extern "C" void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	// Shared by all input sources, so the same value from two of them in a row counts once.
	static unsigned int last_value;
	// Autorepeat sends the same value again: no new timing in it.
	if (value == last_value)
		return;
	last_value = value;
	pool_add_timing(&input_timing, (type << 4) ^ code ^ (code >> 4) ^ value);
}
EXPORT_SYMBOL(add_input_randomness);

extern "C" void random_add_irq_timing(unsigned int irq)
{
	if (irq < RANDOM_IRQS && irq_timing[irq])
		pool_add_timing(irq_timing[irq], 0x100 + irq);
}

extern "C" void random_add_disk_timing(struct gendisk *disk)
{
	if (disk && disk->entropy)
		pool_add_timing(disk->entropy, 0x100 + MKDEV(disk->major, disk->minor_base));
}

// Reports no failure: a null state merely makes random_add_disk_timing skip the disk.
extern "C" void random_disk_state_alloc(struct gendisk *disk)
{
	disk->entropy = static_cast<struct timing_state *>(kzalloc(sizeof(struct timing_state), GFP_KERNEL));
}

// Repeated calls keep the existing state and its history. An interrupt number beyond the table
// also succeeds, and simply is not sampled.
extern "C" int random_irq_state_alloc(unsigned int irq)
{
	if (irq >= RANDOM_IRQS || irq_timing[irq])
		return 0;
	auto *state = static_cast<struct timing_state *>(kzalloc(sizeof(struct timing_state), GFP_KERNEL));
	if (!state)
		return -ENOMEM;
	irq_timing[irq] = state;
	return 0;
}

// Start-up and reset

void pools_init(void)
{
	// Runs at start-up and again for the reset ioctls. The counts drop to 0, but the pool words
	// are stirred rather than erased, so what was mixed in before still has its effect.
	struct entropy_pool *const pools[] = {&input_pool, &blocking_pool, &nonblocking_pool};
	for (struct entropy_pool *r : pools) {
		{
			// Held only for the count: mix_pool_bytes takes the same lock, so calling it inside
			// this block would deadlock.
			irqsave_guard g(r->lock);
			r->entropy_bits = 0;
		}
		struct timespec now;
		getnstimeofday(&now);
		const u64 stamp = (u64)now.tv_sec * 1000000000ull + (u64)now.tv_nsec;
		mix_pool_bytes(r, &stamp, sizeof(stamp), nullptr);
		mix_pool_bytes(r, utsname(), sizeof(struct new_utsname), nullptr);
	}
}

// The network key and the cheap integers

namespace {

struct keydata {
	u32 count; // the key's generation in the top 8 bits
	u32 secret[12];
};
// Two slots: the low bit of ip_cnt selects the one in use, and the other is free for the next key.
struct keydata ip_keydata[2];
unsigned int ip_cnt;

const struct keydata *get_keyptr(void)
{
	const struct keydata *kd = &ip_keydata[ip_cnt & 1];
	// This processor keeps loads and stores in order: only the compiler may not.
	barrier();
	return kd;
}

DEFINE_PER_CPU(u32[4], cheap_hash);

// Nanoseconds modulo 2^32, which wraps about every 4.3 seconds.
u32 wall_ns_low(void)
{
	struct timespec ts;
	getnstimeofday(&ts);
	return (u32)((u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec);
}

struct delayed_work rekey_work;

// Runs every five minutes by queueing itself again. The argument is unused, which lets seqgen_init
// call it directly with null.
void rekey_seq_generator(struct work_struct *work)
{
	rekey_network_secret();
	schedule_delayed_work(&rekey_work, 300 * HZ);
}

} // namespace

void rekey_network_secret(void)
{
	// Fills the idle slot, then switches by raising ip_cnt. With ip_cnt at 5, slot 1 is in use,
	// slot 0 gets the new secret and a count of 0x05000000, and raising ip_cnt to 6 selects slot
	// 0. The old slot stays intact until the next re-key, so a reader still holding its pointer
	// can finish.
	struct keydata *next = &ip_keydata[1 ^ (ip_cnt & 1)];
	get_random_bytes(next->secret, sizeof(next->secret));
	next->count = (ip_cnt & 0xff) << 24;
	// Readers see the whole new key or the whole old one.
	barrier();
	ip_cnt++;
}

// MD4's three rounds over 12 input words instead of 16, returning a single word. buf is the
// starting state and is left unchanged.
extern "C" u32 md4_two_thirds_transform(const u32 buf[4], const u32 in[12])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	auto F = [](u32 x, u32 y, u32 z) { return (x & y) | (~x & z); };
	// The majority of the three bits. The two terms never share a set bit, so adding them carries
	// nothing.
	auto G = [](u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); };
	auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
	constexpr u32 K2 = 0x5a827999, K3 = 0x6ed9eba1;
	// The order in which steps update the state words: step 0 writes a from b, c and d, step 1
	// writes d from a, b and c, and so on round.
	u32 *roles[4] = {&a, &d, &c, &b};
	auto round = [&](auto fn, u32 k, const int *order, const int *shifts) {
		for (int i = 0; i < 12; i++) {
			u32 &w = *roles[i & 3];
			// The other three, in MD4's order for this step.
			u32 x = *roles[(i + 3) & 3], y = *roles[(i + 2) & 3], z = *roles[(i + 1) & 3];
			w = rol32(w + fn(x, y, z) + in[order[i]] + k, shifts[i & 3]);
		}
	};
	static constexpr int order_f[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
	static constexpr int order_g[12] = {1, 3, 5, 7, 9, 11, 0, 2, 4, 6, 8, 10};
	static constexpr int order_h[12] = {3, 7, 11, 2, 6, 10, 1, 5, 9, 0, 4, 8};
	static constexpr int shifts_f[4] = {3, 7, 11, 19}, shifts_g[4] = {3, 5, 9, 13}, shifts_h[4] = {3, 9, 11, 15};
	round(F, 0, order_f, shifts_f);
	round(G, K2, order_g, shifts_g);
	round(H, K3, order_h, shifts_h);
	return buf[1] + b;
}

// Depends on the destination and the key alone, so one destination keeps its value until the next
// re-key.
extern "C" u32 secure_ipv4_id(u32 daddr)
{
	const struct keydata *kd = get_keyptr();
	u32 hash[4] = {daddr, kd->secret[9], kd->secret[10], kd->secret[11]};
	return half_md4_transform(hash, kd->secret);
}

// Adds a keyed 24-bit hash of the connection, the key's generation in the top 8 bits, and a clock
// counting 64 ns steps. A re-key raises the generation part by 0x01000000, more than the hash can
// drop, so a connection's numbers still move forward, modulo 2^32. Ports 1000 and 80 are packed as
// 0x03e80050.
extern "C" u32 secure_tcpv4_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	const struct keydata *kd = get_keyptr();
	u32 hash[4] = {saddr, daddr, ((u32)sport << 16) + dport, kd->secret[11]};
	const u32 seq = half_md4_transform(hash, kd->secret) & 0xffffff;
	struct timespec ts;
	getnstimeofday(&ts);
	return seq + kd->count + (u32)(((u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec) >> 6);
}

extern "C" u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
	const struct keydata *kd = get_keyptr();
	u32 hash[4] = {saddr, daddr, dport ^ kd->secret[10], kd->secret[11]};
	return half_md4_transform(hash, kd->secret);
}
EXPORT_SYMBOL(secure_ipv4_port_ephemeral);

extern "C" u32 secure_tcpv6_sequence_number(const u32 saddr[4], const u32 daddr[4], u16 sport, u16 dport)
{
	const struct keydata *kd = get_keyptr();
	// Four address words, one word of ports and seven words of the secret make up the 12; the
	// destination address goes in as the starting state.
	u32 in[12] = {saddr[0], saddr[1], saddr[2], saddr[3], ((u32)sport << 16) + dport};
	memcpy(&in[5], kd->secret, 7 * sizeof(u32));
	// The clock runs in single nanoseconds here, not the 64 ns steps of the IPv4 version.
	return (md4_two_thirds_transform(daddr, in) & 0xffffff) + kd->count + wall_ns_low();
}
EXPORT_SYMBOL(secure_tcpv6_sequence_number);

// The source port is not an input, so the result is fixed for an address pair and destination port
// until the next re-key.
extern "C" u32 secure_ipv6_port_offset(const u32 saddr[4], const u32 daddr[4], u16 dport)
{
	const struct keydata *kd = get_keyptr();
	u32 in[12] = {saddr[0], saddr[1], saddr[2], saddr[3], dport};
	memcpy(&in[5], kd->secret, 7 * sizeof(u32));
	return md4_two_thirds_transform(daddr, in);
}

extern "C" unsigned int random_cheap_int(void)
{
	unsigned long flags;
	// With interrupts off, neither an interrupt nor a move to another processor can disturb this
	// processor's running hash between reading and updating it.
	local_irq_save(flags);
	u32 *hash = __get_cpu_var(cheap_hash);
	hash[0] += (u32)current->pid + (u32)jiffies + (u32)rdtsc();
	const u32 ret = half_md4_transform(hash, get_keyptr()->secret);
	local_irq_restore(flags);
	return ret;
}

// Picks a page-aligned start for len bytes between start and end; 0 means there is no room to
// choose. With start 0x10000, end 0x50000 and len 0x10000 the range is 0x30000, and an offset of
// 0x12345 gives 0x23000 with 4 KiB pages. The offset comes from a 32-bit number, so it stays below
// 4 GiB in larger ranges.
extern "C" unsigned long random_range_page(unsigned long start, unsigned long end, unsigned long len)
{
	if (end <= start + len)
		return 0;
	const unsigned long range = end - len - start;
	return PAGE_ALIGN(start + random_cheap_int() % range);
}

// UUIDs

extern "C" void generate_random_uuid(unsigned char uuid_out[16])
{
	get_random_bytes(uuid_out, 16);
	// Marks a version 4 UUID: 0xab in byte 6 becomes 0x4b. Byte 8 ends up between 0x80 and 0xbf,
	// never 0, which the boot_id code uses to tell that an id has been made.
	uuid_out[6] = (uuid_out[6] & 0x0f) | 0x40;
	uuid_out[8] = (uuid_out[8] & 0x3f) | 0x80;
}
EXPORT_SYMBOL(generate_random_uuid);

// The devices

namespace {

ssize_t random_dev_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	if (!nbytes)
		return 0;
	ssize_t n;
	for (;;) {
		// Returns 0 only when the accounting allowed nothing; data or an error ends the loop.
		n = pool_extract_user(&blocking_pool, buf, min_t(size_t, nbytes, RANDOM_READ_MAX));
		if (n)
			break;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// Waits on the input pool because the blocking pool refills from it. Another reader may
		// take the entropy first, so waking leads to a new attempt, not straight to a result.
		if (wait_event_interruptible(random_read_wait, input_pool.entropy_bits >= random_read_wakeup_thresh))
			return -ERESTARTSYS;
	}
	if (n > 0)
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	return n;
}

ssize_t urandom_dev_read(struct file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	return pool_extract_user(&nonblocking_pool, buf, nbytes);
}

// Stirs in user data 64 bytes at a time and credits nothing. If a copy fails, the chunks before it
// stay mixed in.
int write_pool(struct entropy_pool *r, const char *buf, size_t count)
{
	u32 chunk[16];
	for (size_t done = 0; done < count;) {
		const size_t n = min_t(size_t, count - done, sizeof(chunk));
		if (copy_from_user(chunk, buf + done, n))
			return -EFAULT;
		mix_pool_bytes(r, chunk, (int)n, nullptr);
		done += n;
		cond_resched();
	}
	return 0;
}

// Serves both devices and feeds both output pools, reading the user's buffer once for each. No
// entropy is credited, so writing cannot raise what /dev/random will give out.
ssize_t random_dev_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	if (int err = write_pool(&blocking_pool, buf, count); err)
		return err;
	if (int err = write_pool(&nonblocking_pool, buf, count); err)
		return err;
	struct inode *inode = file->f_path.dentry->d_inode;
	inode->i_mtime = current_fs_time(inode->i_sb);
	mark_inode_dirty(inode);
	return (ssize_t)count;
}

unsigned int random_dev_poll(struct file *file, poll_table *wait)
{
	poll_wait(file, &random_read_wait, wait);
	poll_wait(file, &random_write_wait, wait);
	unsigned int mask = 0;
	// The two conditions can hold together: with the default thresholds of 64 and 128, a count of
	// 100 bits is both readable and writable.
	if (input_pool.entropy_bits >= random_read_wakeup_thresh)
		mask |= POLLIN | POLLRDNORM;
	if (input_pool.entropy_bits < random_write_wakeup_thresh)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

long random_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	int *p = reinterpret_cast<int *>(arg);
	int value;
	switch (cmd) {
	case RNDGETENTCNT:
		value = input_pool.entropy_bits;
		return copy_to(user_out<int>(p), &value);
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (int err = copy_from(&value, user_in<int>(p)); err)
			return err;
		// The value may be negative to lower the count; pool_credit keeps the result in range.
		pool_credit(&input_pool, value);
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		int head[2]; // the bits to credit, the bytes that follow
		if (int err = copy_from(head, user_in<int>(p), 2); err)
			return err;
		if (head[0] < 0 || head[1] < 0)
			return -EINVAL;
		// The data starts right after the two ints. It is mixed before the credit, so a failed
		// copy credits nothing and the count does not run ahead of the contents.
		if (int err = write_pool(&input_pool, reinterpret_cast<const char *>(p + 2), (size_t)head[1]); err)
			return err;
		pool_credit(&input_pool, head[0]);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		pools_init();
		return 0;
	default:
		return -EINVAL;
	}
}

int random_dev_fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &random_fasync); }

// Takes the file off the SIGIO list, so that no signal is sent for a closed file.
int random_dev_release(struct inode *inode, struct file *filp) { return random_dev_fasync(-1, filp, 0); }

} // namespace

extern "C" const struct file_operations random_fops = {
	.read = random_dev_read,
	.write = random_dev_write,
	.poll = random_dev_poll,
	.unlocked_ioctl = random_dev_ioctl,
	.release = random_dev_release,
	.fasync = random_dev_fasync,
};

// Has no poll entry, since reads here never wait for entropy.
extern "C" const struct file_operations urandom_fops = {
	.read = urandom_dev_read,
	.write = random_dev_write,
	.unlocked_ioctl = random_dev_ioctl,
	.release = random_dev_release,
	.fasync = random_dev_fasync,
};

// kernel.random

namespace {

int random_poolsize = 4096;
// The lower bound of 8 bits keeps the threshold at one whole byte or more where pool_refill
// divides by 8. The upper bound is the input pool's size, so the threshold can be reached.
int min_read_thresh = 8, max_read_thresh = 4096;
int min_write_thresh = 0, max_write_thresh = 4096;
unsigned char sysctl_bootid[16];

// A text value at *ppos of the reader's buffer, as a string row reads.
int copy_out_text(const char *text, void *buffer, size_t *lenp, long long *ppos)
{
	// Adds a newline only if the buffer has space after the text. A 36-character UUID read into
	// 100 bytes returns 37, and the next call finds the position past the end and returns 0 bytes.
	const size_t len = strlen(text);
	if (*ppos >= (long long)len || !*lenp) {
		*lenp = 0;
		return 0;
	}
	size_t n = min_t(size_t, len - (size_t)*ppos, *lenp);
	if (copy_to_user(buffer, text + *ppos, n))
		return -EFAULT;
	if (n < *lenp) {
		if (copy_to_user(static_cast<char *>(buffer) + n, "\n", 1))
			return -EFAULT;
		n++;
	}
	*lenp = n;
	*ppos += (long long)n;
	return 0;
}

} // namespace

int proc_do_uuid(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		 long long *ppos)
{
	if (write)
		return -EPERM;
	// A row without data, "uuid", gets a fresh value on every read. "boot_id" points at its own
	// storage, which is filled on first use, while byte 8 is still 0, and kept from then on.
	unsigned char fresh[16], *uuid = static_cast<unsigned char *>(table->data);
	if (!uuid)
		uuid = fresh;
	if (uuid == fresh || !uuid[8])
		generate_random_uuid(uuid);
	char text[40];
	snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
		 uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
		 uuid[12], uuid[13], uuid[14], uuid[15]);
	return copy_out_text(text, buffer, lenp, ppos);
}

// The numeric call gets the 16 bytes themselves; boot_id is made on first
// use, as its text form is.
int uuid_strategy(struct ctl_table *table, int *, int, void *oldval, size_t *oldlenp, void *, size_t newlen)
{
	// Setting a value is refused. A return of 1 tells the sysctl code that the request has been
	// dealt with.
	if (newlen)
		return -EPERM;
	if (!oldval || !oldlenp)
		return 1;
	size_t len;
	if (copy_from(&len, user_in<size_t>(oldlenp)))
		return -EFAULT;
	if (!len)
		return 1;
	unsigned char fresh[16], *uuid = static_cast<unsigned char *>(table->data);
	if (!uuid)
		uuid = fresh;
	if (uuid == fresh || !uuid[8])
		generate_random_uuid(uuid);
	// A shorter buffer gets the leading bytes, and the length written back is the number copied.
	if (len > 16)
		len = 16;
	if (copy_to(user_out<unsigned char>(static_cast<unsigned char *>(oldval)), uuid, len) ||
	    copy_to(user_out<size_t>(oldlenp), &len))
		return -EFAULT;
	return 1;
}

int proc_do_entropy_avail(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			  long long *ppos)
{
	if (write)
		return -EPERM;
	// Takes a snapshot and prints it through a private copy of the row, so the shared table is
	// never pointed at a local variable.
	int value = input_pool.entropy_bits;
	struct ctl_table row = *table;
	row.data = &value;
	return proc_dointvec(&row, 0, filp, buffer, lenp, ppos);
}

struct ctl_table random_table[] = {
	{.ctl_name = 1, .procname = "poolsize", .data = &random_poolsize, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.ctl_name = 2, .procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_do_entropy_avail},
	{.ctl_name = 3, .procname = "read_wakeup_threshold", .data = &random_read_wakeup_thresh, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &min_read_thresh,
	 .extra2 = &max_read_thresh},
	{.ctl_name = 4, .procname = "write_wakeup_threshold", .data = &random_write_wakeup_thresh, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_minmax, .strategy = sysctl_intvec, .extra1 = &min_write_thresh,
	 .extra2 = &max_write_thresh},
	{.ctl_name = 5, .procname = "boot_id", .data = sysctl_bootid, .maxlen = 16, .mode = 0444,
	 .proc_handler = proc_do_uuid, .strategy = uuid_strategy},
	{.ctl_name = 6, .procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid,
	 .strategy = uuid_strategy},
	{},
};

namespace {

struct ctl_table random_dir_table[] = {
	{.ctl_name = 40, .procname = "random", .mode = 0555, .child = random_table},
	{},
};
struct ctl_table random_root_table[] = {
	{.ctl_name = 1, .procname = "kernel", .mode = 0555, .child = random_dir_table},
	{},
};

int __init rand_initialize(void)
{
	pools_init();
	if (!register_sysctl_table(random_root_table))
		printk(KERN_WARNING "random: kernel.random settings not registered\n");
	return 0;
}
device_initcall(rand_initialize);

// A late initcall runs after the device initcalls, so rand_initialize has stirred the pools before
// the first key is drawn. The work item must be set up first, as the direct call queues it.
int __init seqgen_init(void)
{
	INIT_DELAYED_WORK(&rekey_work, rekey_seq_generator);
	rekey_seq_generator(nullptr);
	return 0;
}
late_initcall(seqgen_init);

} // namespace
