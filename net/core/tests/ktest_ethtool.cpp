// The device tool ioctl against a device whose every slot is filled: each
// command's record in and out, the privilege rule, the empty slot, begin
// and complete, and the one features-changed event.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/etherdevice.h>
#include <quarn/ethtool.h>
#include <quarn/ktest.h>
#include <quarn/netdevice.h>
#include <quarn/notifier.h>
#include <quarn/sched.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "../dev_internal.h"

namespace {

// More than one 4 KiB page, so that a transfer can need two chunks.
constexpr int eeprom_size = 6000;

// Lives in the device's private area and links handlers with tests. The EEPROM handlers count in
// eeprom_calls, and the plain value slots (msglevel, rx_csum, priv_flags, blink) store without
// counting in calls.
struct tool_priv {
	int calls; // slots other than begin and complete
	int begins, completes;
	int begin_answer;
	u32 last_cmd;
	bool came_zeroed;
	u8 seen[96];
	u32 seen_len;
	int eeprom_calls;
	u32 msglevel, rx_csum, priv_flags, blink;
	u8 eeprom[eeprom_size];
};

tool_priv *priv(struct netdevice *dev) { return (tool_priv *)netdev_priv(dev); }

// A fixed get record: notes whether it came zeroed past its command, then
// fills every byte after the command with a pattern of the command.
template <typename R> void fill_get(struct netdevice *dev, R *r)
{
	tool_priv *p = priv(dev);
	p->calls++;
	p->last_cmd = r->cmd;
	// The pattern is cut to a byte: command 5 at offset 4 gives 84, command 18 at offset 4 gives
	// 292 - 256 = 36. The fixed get commands in the table have different patterns, so an answer
	// from the wrong slot shows.
	u8 *b = (u8 *)r;
	p->came_zeroed = true;
	for (size_t i = 4; i < sizeof(R); i++) {
		// Each byte is tested before the next line overwrites it; the flag stays true only if they
		// were all zero.
		p->came_zeroed &= b[i] == 0;
		b[i] = (u8)(r->cmd * 16 + i);
	}
}
// For the get slots that return an int; the void ones use fill_get itself.
template <typename R> int fill_get_int(struct netdevice *dev, R *r)
{
	fill_get(dev, r);
	return 0;
}
template <typename R> int note_set(struct netdevice *dev, R *r)
{
	tool_priv *p = priv(dev);
	// The record is copied whole into seen, so a larger record type must stop the build, not
	// overrun the array.
	static_assert(sizeof(R) <= sizeof(p->seen));
	p->calls++;
	p->last_cmd = r->cmd;
	memcpy(p->seen, r, sizeof(R));
	p->seen_len = sizeof(R);
	return 0;
}

constexpr int regs_len = 20;
int get_regs_len(struct netdevice *) { return regs_len; }
// Gives version 7 and the bytes 0x40 to 0x53, and relies on buf having room for regs_len bytes.
void get_regs(struct netdevice *dev, struct ethtool_regs *regs, void *buf)
{
	priv(dev)->calls++;
	regs->version = 7;
	for (int i = 0; i < regs_len; i++)
		((u8 *)buf)[i] = (u8)(0x40 + i);
}

int get_eeprom_len(struct netdevice *) { return eeprom_size; }
// Has no range check of its own: offset and length must have been checked against eeprom_size
// before the call, which the bad_ranges rows test. The magic is set so the test can see that the
// header comes back.
int get_eeprom(struct netdevice *dev, struct ethtool_eeprom *ee, u8 *buf)
{
	tool_priv *p = priv(dev);
	p->eeprom_calls++;
	ee->magic = 0x1234;
	memcpy(buf, p->eeprom + ee->offset, ee->len);
	return 0;
}
int set_eeprom(struct netdevice *dev, struct ethtool_eeprom *ee, u8 *buf)
{
	tool_priv *p = priv(dev);
	p->eeprom_calls++;
	memcpy(p->eeprom + ee->offset, buf, ee->len);
	return 0;
}

// Knows only two sets. The refusal of others is used twice: for strings of an unknown set, and for
// the private flag count of 0 in the driver information.
int sset_count(struct netdevice *, int set)
{
	switch (set) {
	case ETH_SS_TEST:
		return 3;
	case ETH_SS_STATS:
		return 2;
	}
	return -EINVAL;
}
void self_test(struct netdevice *dev, struct ethtool_test *test, u64 *results)
{
	priv(dev)->calls++;
	// Adds a bit and keeps the rest, so a caller's 1 comes back as 3 and shows that the flags
	// travelled both ways.
	test->flags |= 2;
	for (u32 i = 0; i < test->len; i++)
		results[i] = 100 + i;
}
// As many strings as the device's own count gives, as a driver must: the
// buffer holds no more.
int strings_of(struct netdevice *dev, u32 set)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (ops->get_sset_count)
		return ops->get_sset_count(dev, (int)set);
	// Here a set other than ETH_SS_TEST is taken for statistics, so unknown sets have to be
	// refused before get_strings is called.
	return set == ETH_SS_TEST ? ops->self_test_count(dev) : ops->get_stats_count(dev);
}
void get_strings(struct netdevice *dev, u32 set, u8 *buf)
{
	priv(dev)->calls++;
	int n = strings_of(dev, set);
	// Writes one character per string and leaves the rest alone, so the test also sees whether the
	// buffer came zeroed. A negative count writes nothing.
	for (int i = 0; i < n; i++)
		buf[i * ETH_GSTRING_LEN] = (u8)('a' + set * 8 + i);
}
void get_stats(struct netdevice *dev, struct ethtool_stats *stats, u64 *values)
{
	priv(dev)->calls++;
	for (u32 i = 0; i < stats->n_stats; i++)
		values[i] = 0x1000 + i;
}
int get_rxhash(struct netdevice *dev, struct ethtool_rxnfc *info)
{
	priv(dev)->calls++;
	// The answer depends on the caller's flow type, which proves that the record was copied in
	// before the call.
	info->data = info->flow_type * 3;
	return 0;
}
int begin(struct netdevice *dev)
{
	// Counted even when the answer is a refusal, so a test can tell a refused begin from one that
	// was not called.
	priv(dev)->begins++;
	return priv(dev)->begin_answer;
}
void complete(struct netdevice *dev) { priv(dev)->completes++; }
u32 get_link(struct netdevice *dev)
{
	priv(dev)->calls++;
	return 1;
}

void get_drvinfo(struct netdevice *dev, struct ethtool_drvinfo *info)
{
	// Fills in only the driver name. The counts and lengths the test finds in the record come from
	// the other slots.
	priv(dev)->calls++;
	strlcpy(info->driver, "kttool", sizeof(info->driver));
}
u32 get_msglevel(struct netdevice *dev) { return priv(dev)->msglevel; }
void set_msglevel(struct netdevice *dev, u32 level) { priv(dev)->msglevel = level; }
int nway_reset(struct netdevice *dev)
{
	priv(dev)->calls++;
	return 0;
}
u32 get_rx_csum(struct netdevice *dev) { return priv(dev)->rx_csum; }
int set_rx_csum(struct netdevice *dev, u32 data)
{
	priv(dev)->rx_csum = data;
	return 0;
}
int phys_id(struct netdevice *dev, u32 seconds)
{
	priv(dev)->blink = seconds;
	return 0;
}
u32 get_priv_flags(struct netdevice *dev) { return priv(dev)->priv_flags; }
int set_priv_flags(struct netdevice *dev, u32 data)
{
	priv(dev)->priv_flags = data;
	return 0;
}
// The 9 differs from the counts of sset_count (3 and 2), so using the older slots by mistake would
// show up in the lengths.
int unused_count(struct netdevice *) { return 9; } // slot 40 answers first
void fill_extended_stats(struct netdevice *, u8 *area) { memset(area, 0x5a, 40); }

// Fills both the set count slot and the two older count slots, so the tests can tell which goes
// first. The ethtool_op functions work on the device's feature bits, which
// features_changed_event_sent_once checks.
const struct ethtool_ops full_ops = {
	.get_settings = fill_get_int<struct ethtool_cmd>,
	.set_settings = note_set<struct ethtool_cmd>,
	.get_drvinfo = get_drvinfo,
	.get_regs_len = get_regs_len,
	.get_regs = get_regs,
	.get_wol = fill_get<struct ethtool_wolinfo>,
	.set_wol = note_set<struct ethtool_wolinfo>,
	.get_msglevel = get_msglevel,
	.set_msglevel = set_msglevel,
	.nway_reset = nway_reset,
	.get_link = get_link,
	.get_eeprom_len = get_eeprom_len,
	.get_eeprom = get_eeprom,
	.set_eeprom = set_eeprom,
	.get_coalesce = fill_get_int<struct ethtool_coalesce>,
	.set_coalesce = note_set<struct ethtool_coalesce>,
	.get_ringparam = fill_get<struct ethtool_ringparam>,
	.set_ringparam = note_set<struct ethtool_ringparam>,
	.get_pauseparam = fill_get<struct ethtool_pauseparam>,
	.set_pauseparam = note_set<struct ethtool_pauseparam>,
	.get_rx_csum = get_rx_csum,
	.set_rx_csum = set_rx_csum,
	.get_tx_csum = ethtool_op_get_tx_csum,
	.set_tx_csum = ethtool_op_set_tx_csum,
	.get_sg = ethtool_op_get_sg,
	.set_sg = ethtool_op_set_sg,
	.get_tso = ethtool_op_get_tso,
	.set_tso = ethtool_op_set_tso,
	.self_test = self_test,
	.get_strings = get_strings,
	.phys_id = phys_id,
	.get_ethtool_stats = get_stats,
	.begin = begin,
	.complete = complete,
	.get_ufo = ethtool_op_get_ufo,
	.set_ufo = ethtool_op_set_ufo,
	.get_flags = ethtool_op_get_flags,
	.set_flags = ethtool_op_set_flags,
	.get_priv_flags = get_priv_flags,
	.set_priv_flags = set_priv_flags,
	.get_sset_count = sset_count,
	.self_test_count = unused_count,
	.get_stats_count = unused_count,
	.get_rxhash = get_rxhash,
	.set_rxhash = note_set<struct ethtool_rxnfc>,
	.fill_extended_stats = fill_extended_stats,
};

// The older counts, for a driver without slot 40.
int test_count(struct netdevice *) { return 1; }
int stats_count(struct netdevice *) { return 2; }
// Leaves out get_sset_count, which sends strings_of and the command code to the two older slots.
const struct ethtool_ops older_count_ops = {
	.self_test = self_test,
	.get_strings = get_strings,
	.get_ethtool_stats = get_stats,
	.self_test_count = test_count,
	.get_stats_count = stats_count,
};

// A table whose slots are all null, as distinct from a device that has no table.
const struct ethtool_ops empty_ops = {};

int feature_events;
struct netdevice *watched;
int count_feature_change(struct notifier_block *, unsigned long event, void *data)
{
	// Other devices may change features meanwhile, so only events for the watched one count.
	if (event == NETDEV_FEAT_CHANGE && data == watched)
		feature_events++;
	return NOTIFY_DONE;
}
struct notifier_block feature_nb = {.notifier_call = count_feature_change};

void tool_setup(struct netdevice *dev)
{
	ether_setup(dev);
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x7e, 0x01};
	memcpy(dev->perm_addr, mac, 6);
}

// Returns a registered device, or null after reporting the failure and freeing what it had; a
// caller can then simply return. On success the device has to go through drop_tool_dev.
struct netdevice *new_tool_dev(struct ktest *t, const struct ethtool_ops *ops)
{
	struct netdevice *dev = alloc_netdev(sizeof(tool_priv), "kttool%d", tool_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	// Set before registration, so the device is not visible without its operations.
	dev->ethtool_ops = ops;
	if (register_netdev(dev)) {
		ktest_fail(t, __FILE__, __LINE__, "register_netdev failed");
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void drop_tool_dev(struct netdevice *dev)
{
	unregister_netdev(dev);
	free_netdev(dev);
}

// The ioctl as a caller issues it, with buf standing in for user memory.
int run(struct netdevice *dev, void *buf)
{
	struct ifreq_record ifr = {};
	memcpy(ifr.name, dev->name, IFNAMSIZ);
	ifr.data = (u64)(unsigned long)buf;
	// Lifts the address limit until the function returns, so that the user-copy routines accept a
	// kernel buffer.
	kernel_limit_guard lift;
	// The command runs under the rtnl lock, so a test must not hold it when calling this.
	rtnl_lock();
	int rc = ethtool_dispatch(&init_net, &ifr);
	rtnl_unlock();
	return rc;
}

// Overwrites the first 4 bytes of buf with the command. The buffer must be large enough for the
// command's whole record and its data.
int run_cmd(struct netdevice *dev, u32 cmd, void *buf)
{
	memcpy(buf, &cmd, 4);
	return run(dev, buf);
}

struct fixed_row {
	const char *what;
	u32 cmd;
	u32 size;
	bool get;
};
// The sizes are those of the records, so buf[r.size] is the first byte that must stay untouched.
// Command 41 is not here, because its handler needs the caller's input.
constexpr fixed_row fixed_rows[] = {
	{"get settings", 1, sizeof(struct ethtool_cmd), true},
	{"set settings", 2, sizeof(struct ethtool_cmd), false},
	{"get wake-on-LAN", 5, sizeof(struct ethtool_wolinfo), true},
	{"set wake-on-LAN", 6, sizeof(struct ethtool_wolinfo), false},
	{"get coalescing", 14, sizeof(struct ethtool_coalesce), true},
	{"set coalescing", 15, sizeof(struct ethtool_coalesce), false},
	{"get ring sizes", 16, sizeof(struct ethtool_ringparam), true},
	{"set ring sizes", 17, sizeof(struct ethtool_ringparam), false},
	{"get pause", 18, sizeof(struct ethtool_pauseparam), true},
	{"set pause", 19, sizeof(struct ethtool_pauseparam), false},
	{"set flow hashing", 42, sizeof(struct ethtool_rxnfc), false},
};

// A get record comes to the driver zeroed and goes back whole, nothing past
// it written; a set record reaches the driver as the caller wrote it.
void fixed_records_go_through_their_slots(struct ktest *t)
{
	struct netdevice *dev = new_tool_dev(t, &full_ops);
	if (!dev)
		return;
	tool_priv *p = priv(dev);
	u8 buf[128];
	for (const fixed_row &r : fixed_rows) {
		// Not zero on purpose: if the caller's bytes were passed on to a get slot, came_zeroed
		// would be false.
		memset(buf, 0xee, sizeof(buf));
		if (!r.get)
			for (u32 i = 4; i < r.size; i++)
				buf[i] = (u8)(i * 7 + r.cmd);
		// Cleared for each row, so that a row whose slot is not reached cannot pass on the results
		// of the one before.
		p->calls = 0;
		p->seen_len = 0;
		p->came_zeroed = false;
		int rc = run_cmd(dev, r.cmd, buf);
		bool ok = rc == 0 && p->calls == 1 && p->last_cmd == r.cmd;
		if (r.get) {
			// The driver's pattern starts after the command word, so the word itself must return
			// unchanged and the byte past the record must still be 0xee.
			ok &= p->came_zeroed && !memcmp(buf, &r.cmd, 4) && buf[r.size] == 0xee;
			for (u32 i = 4; i < r.size; i++)
				ok &= buf[i] == (u8)(r.cmd * 16 + i);
		} else {
			// The length is compared too: it shows that the slot for this record type ran, and
			// that the caller's bytes arrived whole.
			ok &= p->seen_len == r.size && !memcmp(p->seen, buf, r.size);
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s (command %u): %d, %d calls, zeroed %d, seen %u bytes", r.what,
				   r.cmd, rc, p->calls, p->came_zeroed, p->seen_len);
	}
	drop_tool_dev(dev);
}

// Registers, EEPROM, tests, strings, statistics and flow hashing: headers
// and the data after them.
void data_commands_copy_header_and_data(struct ktest *t)
{
	struct netdevice *dev = new_tool_dev(t, &full_ops);
	if (!dev)
		return;
	tool_priv *p = priv(dev);
	u8 *buf = (u8 *)kzalloc(8192, GFP_KERNEL);
	KEXPECT(t, buf != nullptr);
	if (!buf) {
		drop_tool_dev(dev);
		return;
	}

	// Registers: the caller's length is cut to the driver's.
	memset(buf, 0xee, 64);
	auto *regs = (struct ethtool_regs *)buf;
	// Asks for 64 bytes where the driver has 20. The data follows the 12-byte header in bytes 12
	// to 31, and byte 32 must keep its 0xee.
	regs->len = 64;
	KEXPECT_EQ(t, run_cmd(dev, 4, buf), 0);
	KEXPECT_EQ(t, regs->cmd, 4u);
	KEXPECT_EQ(t, regs->version, 7u);
	KEXPECT_EQ(t, regs->len, (u32)regs_len);
	KEXPECT(t, buf[12] == 0x40 && buf[12 + regs_len - 1] == 0x40 + regs_len - 1);
	KEXPECT_EQ(t, buf[12 + regs_len], 0xee);

	// EEPROM: a write and a read across the page bound, a chunk at a time.
	memset(buf, 0, 8192);
	auto *ee = (struct ethtool_eeprom *)buf;
	// With 4 KiB pages, 4200 bytes go as 4096 and 104, hence two driver calls. They fill EEPROM
	// bytes 10 to 4209, so byte 4210 must still be 0.
	ee->offset = 10;
	ee->len = 4200;
	for (int i = 0; i < 4200; i++)
		buf[16 + i] = (u8)(i * 13);
	p->eeprom_calls = 0;
	KEXPECT_EQ(t, run_cmd(dev, 12, buf), 0);
	KEXPECT_EQ(t, p->eeprom_calls, 2);
	KEXPECT(t, p->eeprom[10] == 0 && p->eeprom[10 + 4199] == (u8)(4199 * 13) && p->eeprom[4210] == 0);
	// Clears the written data, so the comparison below can succeed only with bytes that were read
	// back.
	memset(buf, 0, 8192);
	ee->offset = 10;
	ee->len = 4200;
	p->eeprom_calls = 0;
	KEXPECT_EQ(t, run_cmd(dev, 11, buf), 0);
	KEXPECT_EQ(t, p->eeprom_calls, 2);
	KEXPECT_EQ(t, ee->magic, 0x1234u);
	// Offset and length must be those the caller gave, not those of the second chunk.
	KEXPECT_EQ(t, ee->offset, 10u);
	KEXPECT_EQ(t, ee->len, 4200u);
	KEXPECT(t, !memcmp(buf + 16, p->eeprom + 10, 4200));
	// The last byte alone, written and read back.
	ee->offset = eeprom_size - 1;
	// Offset 5999 plus length 1 is exactly 6000: a range that ends at the size is valid.
	ee->len = 1;
	buf[16] = 0xa5;
	KEXPECT_EQ(t, run_cmd(dev, 12, buf), 0);
	KEXPECT_EQ(t, p->eeprom[eeprom_size - 1], 0xa5);
	KEXPECT_EQ(t, p->eeprom[eeprom_size - 2], 0);
	// Changed behind the command's back, so the read must fetch the device's byte and not repeat
	// the one just written.
	p->eeprom[eeprom_size - 1] = 0x5a;
	memset(buf, 0, 32);
	ee->offset = eeprom_size - 1;
	ee->len = 1;
	KEXPECT_EQ(t, run_cmd(dev, 11, buf), 0);
	KEXPECT(t, ee->offset == (u32)eeprom_size - 1 && ee->len == 1u && buf[16] == 0x5a && buf[17] == 0);
	// A length of zero, an end one past the size (5999 + 2 = 6001), and a sum that wraps to 1 in
	// 32 bits and would pass a check of the end alone.
	static const struct {
		u32 offset, len;
	} bad_ranges[] = {{0, 0}, {eeprom_size - 1, 2}, {0xffffffffu, 2}};
	for (auto r : bad_ranges)
		for (u32 cmd = 11; cmd <= 12; cmd++) {
			ee->offset = r.offset;
			ee->len = r.len;
			p->eeprom_calls = 0;
			int rc = run_cmd(dev, cmd, buf);
			// The refusal has to come before the driver, whose handlers would copy out of bounds.
			if (rc != -EINVAL || p->eeprom_calls)
				ktest_fail(t, __FILE__, __LINE__, "EEPROM %u at %u length %u: %d, %d calls", cmd, r.offset,
					   r.len, rc, p->eeprom_calls);
		}

	// Self test: the count from slot 40, the driver's flags kept.
	memset(buf, 0xee, 64);
	auto *test = (struct ethtool_test *)buf;
	test->flags = 1;
	KEXPECT_EQ(t, run_cmd(dev, 26, buf), 0);
	KEXPECT_EQ(t, test->flags, 3u);
	KEXPECT_EQ(t, test->len, 3u);
	KEXPECT(t, test->data[0] == 100 && test->data[2] == 102);
	// A 16-byte header and three 8-byte results end at byte 39; byte 40 must not be written.
	KEXPECT_EQ(t, buf[16 + 24], 0xee);

	// Strings of a set; a set the driver does not know is refused.
	memset(buf, 0xee, 128);
	auto *gs = (struct ethtool_gstrings *)buf;
	gs->string_set = ETH_SS_STATS;
	KEXPECT_EQ(t, run_cmd(dev, 27, buf), 0);
	KEXPECT_EQ(t, gs->len, 2u);
	// The strings sit ETH_GSTRING_LEN apart after a 12-byte header. The zero in the second byte
	// shows that the driver was given a cleared buffer.
	KEXPECT(t, buf[12] == 'a' + 8 && buf[12 + 1] == 0 && buf[12 + ETH_GSTRING_LEN] == 'a' + 9);
	KEXPECT_EQ(t, buf[12 + 2 * ETH_GSTRING_LEN], 0xee);
	// sset_count does not know set 5, and its -EINVAL must reach the caller.
	gs->string_set = 5;
	KEXPECT_EQ(t, run_cmd(dev, 27, buf), -EINVAL);

	// Statistics.
	memset(buf, 0xee, 64);
	auto *st = (struct ethtool_stats *)buf;
	KEXPECT_EQ(t, run_cmd(dev, 29, buf), 0);
	KEXPECT_EQ(t, st->n_stats, 2u);
	KEXPECT(t, st->data[0] == 0x1000 && st->data[1] == 0x1001);
	// An 8-byte header and two 8-byte values leave byte 24 untouched.
	KEXPECT_EQ(t, buf[8 + 16], 0xee);

	// Flow hashing: the caller's record in, the driver's answer back.
	memset(buf, 0, 64);
	auto *nfc = (struct ethtool_rxnfc *)buf;
	nfc->flow_type = 5;
	KEXPECT_EQ(t, run_cmd(dev, 41, buf), 0);
	KEXPECT(t, nfc->cmd == 41 && nfc->flow_type == 5 && nfc->data == 15);

	// Driver information counts from the same slots.
	memset(buf, 0, 256);
	run_cmd(dev, 3, buf);
	auto *info = (struct ethtool_drvinfo *)buf;
	// These come from sset_count: 3 tests, 2 statistics, and 0 private flags because it refuses
	// that set.
	KEXPECT(t, info->testinfo_len == 3 && info->n_stats == 2 && info->n_priv_flags == 0);
	KEXPECT(t, info->regdump_len == regs_len && info->eedump_len == eeprom_size);
	kfree(buf);
	drop_tool_dev(dev);
}

// Without slot 40 the test and statistics counts come from the older slots;
// strings of any other set are refused.
void older_count_slots_serve_without_set_counts(struct ktest *t)
{
	struct netdevice *dev = new_tool_dev(t, &older_count_ops);
	if (!dev)
		return;
	u8 buf[256];
	memset(buf, 0, sizeof(buf));
	// A count of 1 can come only from test_count, as this table has no set count slot.
	KEXPECT_EQ(t, run_cmd(dev, 26, buf), 0);
	KEXPECT_EQ(t, ((struct ethtool_test *)buf)->len, 1u);
	KEXPECT_EQ(t, run_cmd(dev, 29, buf), 0);
	KEXPECT_EQ(t, ((struct ethtool_stats *)buf)->n_stats, 2u);
	auto *gs = (struct ethtool_gstrings *)buf;
	gs->string_set = ETH_SS_TEST;
	KEXPECT_EQ(t, run_cmd(dev, 27, buf), 0);
	KEXPECT_EQ(t, gs->len, 1u);
	// Neither older slot counts private flags, so the set has to be refused before get_strings,
	// which would take it for statistics.
	gs->string_set = ETH_SS_PRIV_FLAGS;
	KEXPECT_EQ(t, run_cmd(dev, 27, buf), -EINVAL);
	drop_tool_dev(dev);
}

constexpr u32 built_commands[] = {1, 2, 4, 5, 6, 11, 12, 14, 15, 16, 17, 18, 19, 26, 27, 29, 41, 42};

// An empty slot fails its command with -EOPNOTSUPP, as do 13 and numbers
// past the last command; a device without operations refuses them all.
void empty_slots_refuse_their_commands(struct ktest *t)
{
	struct netdevice *dev = new_tool_dev(t, &empty_ops);
	if (!dev)
		return;
	u8 buf[128];
	for (u32 cmd : built_commands) {
		memset(buf, 0, sizeof(buf));
		buf[12] = 1; // an EEPROM length that passes the range check
		if (int rc = run_cmd(dev, cmd, buf); rc != -EOPNOTSUPP)
			ktest_fail(t, __FILE__, __LINE__, "command %u with an empty slot: %d", cmd, rc);
	}
	KEXPECT_EQ(t, run_cmd(dev, 13, buf), -EOPNOTSUPP);
	KEXPECT_EQ(t, run_cmd(dev, 43, buf), -EOPNOTSUPP);
	// Now the table itself is missing, not just a slot; command 3, which is not among the commands
	// tried with empty slots, is refused as well.
	dev->ethtool_ops = nullptr;
	KEXPECT_EQ(t, run_cmd(dev, 3, buf), -EOPNOTSUPP);
	drop_tool_dev(dev);
}

// Without the net-admin capability only the listed reads run; the refused
// ones never reach begin or their slot.
void privilege_rule_per_command(struct ktest *t)
{
	struct netdevice *dev = new_tool_dev(t, &full_ops);
	if (!dev)
		return;
	tool_priv *p = priv(dev);
	// Being a read is not enough: commands 1 and 10 are refused too. The zero rows are the reads
	// that run without the capability.
	static const struct {
		u32 cmd;
		int want;
	} rows[] = {{10, -EPERM}, {1, -EPERM}, {2, -EPERM}, {42, -EPERM}, {26, -EPERM}, {3, 0},
		    {14, 0},       {16, 0},      {18, 0},      {27, 0},       {41, 0}};
	// Saved whole and put back after the loop. There must be no return in between, or the task
	// would go on without the capability.
	kernel_cap_t caps = current->cap_effective;
	cap_lower(&current->cap_effective, CAP_NET_ADMIN);
	u8 buf[256];
	for (auto r : rows) {
		memset(buf, 0, sizeof(buf));
		p->begins = 0;
		int rc = run_cmd(dev, r.cmd, buf);
		// A refusal after begin would also return -EPERM, so the begin count is checked to prove
		// that the device was not touched.
		if (rc != r.want || (r.want < 0 && p->begins))
			ktest_fail(t, __FILE__, __LINE__, "command %u unprivileged: %d, not %d (%d begins)", r.cmd, rc,
				   r.want, p->begins);
	}
	current->cap_effective = caps;
	// The same command was refused in the loop, so its success now shows that the capability made
	// the difference.
	KEXPECT_EQ(t, run_cmd(dev, 10, buf), 0);
	drop_tool_dev(dev);
}

// Every command, known or not, runs between begin and complete; a refusing begin ends the
// command before its slot and without complete.
void begin_and_complete_bracket_every_command(struct ktest *t)
{
	struct netdevice *dev = new_tool_dev(t, &full_ops);
	if (!dev)
		return;
	tool_priv *p = priv(dev);
	u8 buf[256];
	for (u32 cmd = 1; cmd <= 42; cmd++) {
		memset(buf, 0, sizeof(buf));
		// Byte 12 is the EEPROM record's length, so commands 11 and 12 get past the range check.
		buf[12] = 1;
		p->begins = p->completes = 0;
		(void)run_cmd(dev, cmd, buf);
		// Only the bracket is checked, since some numbers in the range fail with an error; a
		// failing command must still reach complete.
		if (p->begins != 1 || p->completes != 1)
			ktest_fail(t, __FILE__, __LINE__, "command %u: %d begins, %d completes", cmd, p->begins,
				   p->completes);
	}
	p->begin_answer = -EBUSY;
	p->begins = p->completes = p->calls = 0;
	KEXPECT_EQ(t, run_cmd(dev, 1, buf), -EBUSY);
	// begin was called and refused: no complete may follow, and the settings slot must not have
	// run.
	KEXPECT(t, p->begins == 1 && p->completes == 0 && p->calls == 0);
	drop_tool_dev(dev);
}

// Turning scatter-gather off turns TSO off first: two feature changes, one
// event after the command; a command that changes nothing sends none.
void features_changed_event_sent_once(struct ktest *t)
{
	struct netdevice *dev = new_tool_dev(t, &full_ops);
	if (!dev)
		return;
	// Both are set before the notifier is registered, so the count starts from zero for this
	// device alone.
	watched = dev;
	feature_events = 0;
	KEXPECT_EQ(t, register_netdevice_notifier(&feature_nb), 0);
	// Written directly and not through a command, so it adds no event to the count.
	dev->features |= NETIF_F_IP_CSUM | NETIF_F_SG | NETIF_F_TSO;
	// Command 25 with the value 0 switches scatter-gather off.
	struct ethtool_value v = {25, 0};
	KEXPECT_EQ(t, run(dev, &v), 0);
	// Both features must be gone although only one was named; the checksum feature has to stay.
	KEXPECT(t, !(dev->features & (NETIF_F_SG | NETIF_F_TSO)) && (dev->features & NETIF_F_IP_CSUM));
	KEXPECT_EQ(t, feature_events, 1);
	u8 buf[64] = {};
	// A read command changes no feature, so the count must stay at 1.
	KEXPECT_EQ(t, run_cmd(dev, 16, buf), 0);
	KEXPECT_EQ(t, feature_events, 1);
	// Taken off before the device goes, so the callback no longer runs when watched is cleared.
	unregister_netdevice_notifier(&feature_nb);
	watched = nullptr;
	drop_tool_dev(dev);
}

} // namespace

// The appliance's statistics snapshot ends with the driver's own 40 bytes;
// a driver without that slot leaves them zero.
void snapshot_ends_with_the_drivers_extended_area(struct ktest *t)
{
	const struct ethtool_ops *cases[] = {&full_ops, &empty_ops};
	for (const struct ethtool_ops *ops : cases) {
		struct netdevice *dev = new_tool_dev(t, ops);
		if (!dev)
			return;
		u8 rec[144];
		// Filled with 0xff so that the zeros expected from a driver without the slot must really
		// have been written.
		memset(rec, 0xff, sizeof(rec));
		struct ifreq_record ifr = {};
		memcpy(ifr.name, dev->name, IFNAMSIZ);
		ifr.data = (u64)(unsigned long)rec;
		long rc;
		{
			// The block ends the lifted address limit right after the call. Unlike run, this goes
			// through the general device ioctl and does not take the rtnl lock around it.
			kernel_limit_guard lift;
			rc = dev_ioctl_dispatch(&init_net, 0x893e, &ifr);
		}
		KEXPECT_EQ(t, rc, 0);
		u8 want = ops == &full_ops ? 0x5a : 0;
		int wrong = 0;
		// The record is 144 bytes long, so the driver's 40 bytes start at 104.
		for (int i = 104; i < 144; i++)
			wrong += rec[i] != want;
		KEXPECT_EQ(t, wrong, 0);
		drop_tool_dev(dev);
	}
}

KTEST_SUITE(ethtool, "ethtool", KTEST_LATE,
	    {"fixed records go through their slots", fixed_records_go_through_their_slots},
	    {"data commands copy header and data", data_commands_copy_header_and_data},
	    {"older count slots serve without set counts", older_count_slots_serve_without_set_counts},
	    {"empty slots refuse their commands", empty_slots_refuse_their_commands},
	    {"privilege rule per command", privilege_rule_per_command},
	    {"begin and complete bracket every command", begin_and_complete_bracket_every_command},
	    {"features changed event sent once", features_changed_event_sent_once},
	    {"snapshot ends with the driver's extended area", snapshot_ends_with_the_drivers_extended_area});
