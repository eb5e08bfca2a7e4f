// The table-driven decisions of libata: read/write taskfiles, the ATA to
// sense translation, the quirk list, transfer masks, operation inheritance,
// internal-command timeouts and the "libata.force" parser.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/libata.h>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "host_shims.h"

namespace {

// Each device points to its link and the link to its port, so code handed only a device can climb
// to the port. The pointers aim inside the object itself, so use a fixture where it was built: a
// copy would still point into the original.
struct fixture_port {
	struct ata_port ap;
	fixture_port()
	{
		// The wipe has to come before the pointers and numbers are set, or it would clear them
		// again.
		memset(&ap, 0, sizeof(ap));
		ap.link.ap = &ap;
		// Number 1 is what a "1:" force entry matches and what log lines print as "ata1".
		ap.print_id = 1;
		for (int i = 0; i < 2; i++) {
			ap.link.device[i].link = &ap.link;
			ap.link.device[i].devno = i;
		}
	}
	struct ata_device *dev() { return &ap.link.device[0]; }
};

// Packs text into identify words, first character in the high byte: "ST" becomes 0x5354. The
// string must fit the 64-byte buffer. It is padded with spaces, and whatever lies beyond len bytes
// is dropped.
void set_id_string(u16 *id, int word, const char *s, int len)
{
	char buf[64];
	memset(buf, ' ', sizeof(buf));
	memcpy(buf, s, strlen(s));
	for (int i = 0; i < len / 2; i++)
		id[word + i] = (u16)((unsigned char)buf[2 * i] << 8 | (unsigned char)buf[2 * i + 1]);
}

} // namespace

TEST(libata_taskfile, read_write_commands_by_device_and_range)
{
	constexpr unsigned long LBA = ATA_DFLAG_LBA, L48 = ATA_DFLAG_LBA | ATA_DFLAG_LBA48, NCQ = L48 | ATA_DFLAG_NCQ;
	// The range picks the command form before FUA is looked at. Without NCQ, a FUA write at block
	// 0 lands in the 28-bit form, which has no FUA command, and gets -EINVAL, while the same write
	// at 0x10000000 goes out as 0x3d. Block 0x0fffff00 plus 0x100 blocks reaches 2^28 and already
	// needs the 48-bit form.
	struct row {
		const char *what;
		unsigned long dflags;
		u64 block;
		u32 n;
		unsigned tf_flags;
		// When this is not zero the columns after it are placeholders and are not compared.
		int rc;
		u8 command, protocol, device;
		bool lba48;
	} rows[] = {
		{"lba28 read", L48, 0x1234, 8, 0, 0, 0xc8, ATA_PROT_DMA, 0x40, false},
		{"lba28 write", L48, 0x0ffffef, 16, ATA_TFLAG_WRITE, 0, 0xca, ATA_PROT_DMA, 0x40, false},
		{"ending at 2^28 needs lba48", L48, 0x0fffff00, 0x100, 0, 0, 0x25, ATA_PROT_DMA, 0x40, true},
		{"257 blocks need lba48", L48, 0, 257, ATA_TFLAG_WRITE, 0, 0x35, ATA_PROT_DMA, 0x40, true},
		{"lba28-only device past 2^28", LBA, 0x0fffff00, 0x100, 0, -ERANGE, 0, 0, 0, false},
		{"fua write lba48 without ncq", L48, 0x10000000, 1, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 0, 0x3d,
		 ATA_PROT_DMA, 0x40, true},
		{"fua write in lba28 range", L48, 0, 1, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, -EINVAL, 0, 0, 0, false},
		{"fua read", L48, 0x10000000, 1, ATA_TFLAG_FUA, -EINVAL, 0, 0, 0, false},
		{"ncq fua write", NCQ, 5, 2, ATA_TFLAG_WRITE | ATA_TFLAG_FUA, 0, 0x61, ATA_PROT_NCQ, 0xc0, true},
		{"ncq read", NCQ, (1ull << 32) + 7, 128, 0, 0, 0x60, ATA_PROT_NCQ, 0x40, true},
		{"past 2^48", NCQ, (1ull << 48) - 1, 2, 0, -ERANGE, 0, 0, 0, false},
	};
	for (const row &r : rows) {
		fixture_port f;
		f.dev()->flags = r.dflags;
		struct ata_taskfile tf = {};
		// Preset bits show who owns the device register. The DMA forms add to it, giving 0x40 |
		// 0xa0 = 0xe0, while NCQ replaces it, leaving 0x40, or 0xc0 with FUA.
		tf.device = 0xa0;
		int rc = ata_build_rw_tf(&tf, f.dev(), r.block, r.n, r.tf_flags, 3);
		EXPECT_EQ(rc, r.rc) << r.what;
		if (rc)
			continue;
		EXPECT_EQ(tf.command, r.command) << r.what;
		EXPECT_EQ(tf.protocol, r.protocol) << r.what;
		EXPECT_EQ(tf.device & 0xf0, r.device | (r.protocol == ATA_PROT_NCQ ? 0 : 0xa0)) << r.what;
		EXPECT_EQ(!!(tf.flags & ATA_TFLAG_LBA48), r.lba48) << r.what;
		// The address reads back from the registers as it went in.
		struct ata_taskfile back = tf;
		// Without this flag the reader would take the registers as cylinder, head and sector. It
		// is set on a copy so that tf keeps what the builder wrote.
		back.flags |= ATA_TFLAG_LBA;
		EXPECT_EQ(ata_tf_read_block(&back, f.dev()), r.block) << r.what;
		if (r.protocol == ATA_PROT_NCQ) {
			// NCQ moves the tag into nsect from bit 3 up, so tag 3 reads as 24, and the block
			// count goes to the feature pair instead.
			EXPECT_EQ(tf.nsect, 3 << 3) << r.what;
			EXPECT_EQ((u32)tf.hob_feature << 8 | tf.feature, r.n) << r.what;
		} else if (r.lba48) {
			// The count is split over two registers: 257 blocks is 0x101, so both halves hold 1.
			EXPECT_EQ((u32)tf.hob_nsect << 8 | tf.nsect, r.n & 0xffff) << r.what;
		}
	}
}

TEST(libata_taskfile, the_internal_tag_never_queues)
{
	fixture_port f;
	f.dev()->flags = ATA_DFLAG_LBA | ATA_DFLAG_LBA48 | ATA_DFLAG_NCQ;
	struct ata_taskfile tf = {};
	// The device could queue, yet the internal tag falls back to plain DMA read, 0xc8.
	ASSERT_EQ(ata_build_rw_tf(&tf, f.dev(), 0, 8, 0, ATA_TAG_INTERNAL), 0);
	EXPECT_EQ(tf.command, 0xc8);
	// With an ordinary tag, the off flag alone has the same effect although the NCQ flag is still
	// set.
	f.dev()->flags |= ATA_DFLAG_NCQ_OFF;
	tf = {};
	ASSERT_EQ(ata_build_rw_tf(&tf, f.dev(), 0, 8, 0, 4), 0);
	EXPECT_EQ(tf.command, 0xc8);
}

TEST(libata_taskfile, register_frames_both_ways)
{
	// The registers get different values, so two swapped bytes in the frame would show up in the
	// comparison.
	struct ata_taskfile tf = {};
	tf.command = 0x25;
	tf.feature = 1;
	tf.lbal = 2;
	tf.lbam = 3;
	tf.lbah = 4;
	tf.device = 0x40;
	tf.hob_lbal = 5;
	tf.hob_lbam = 6;
	tf.hob_lbah = 7;
	tf.hob_feature = 8;
	tf.nsect = 9;
	tf.hob_nsect = 10;
	tf.ctl = 0x08;
	u8 fis[20];
	// The filler proves that all 20 bytes are written, the reserved zeros included.
	memset(fis, 0xee, sizeof(fis));
	ata_tf_to_fis(&tf, 0x13, 1, fis);
	// Byte 1 is 0x83: the command bit 0x80 plus the low four bits of port number 0x13.
	const u8 want[20] = {0x27, 0x83, 0x25, 1, 2, 3, 4, 0x40, 5, 6, 7, 8, 9, 10, 0, 0x08, 0, 0, 0, 0};
	EXPECT_EQ(0, memcmp(fis, want, 20));
	struct ata_taskfile back = {};
	back.ctl = 0x55;
	ata_tf_from_fis(fis, &back);
	EXPECT_EQ(back.command, 0x25);
	EXPECT_EQ(back.feature, 1);
	EXPECT_EQ(back.hob_lbah, 7);
	EXPECT_EQ(back.hob_nsect, 10);
	EXPECT_EQ(back.ctl, 0x55) << "fields the frame does not carry stay";
	// Byte 11 of the frame holds 8, but the reader does not take it back, so the field keeps its
	// zero.
	EXPECT_EQ(back.hob_feature, 0);
}

TEST(libata_sense, status_and_error_to_key_asc_ascq)
{
	struct row {
		u8 stat, err;
		u8 sk, asc, ascq;
	} rows[] = {
		{0x51, 0x40, 0x03, 0x11, 0x04}, // UNC: medium error
		{0x51, 0x84, 0x0b, 0x47, 0x00}, // ICRC|ABRT
		{0x51, 0x04, 0x0b, 0x00, 0x00}, // ABRT
		{0x51, 0x10, 0x0b, 0x14, 0x00}, // IDNF
		{0x51, 0xd1, 0x0b, 0x00, 0x00}, // first row wins over later partial rows
		{0x51, 0x01, 0x03, 0x13, 0x00},
		{0x51, 0x02, 0x04, 0x00, 0x00},
		{0xd0, 0x40, 0x0b, 0x47, 0x00}, // busy: error ignored, status row
		{0x61, 0x00, 0x04, 0x00, 0x00}, // device fault
		{0x58, 0x00, 0x0b, 0x47, 0x00}, // DRQ
		{0x54, 0x00, 0x01, 0x11, 0x00}, // corrected
		{0x50, 0x20, 0x0b, 0x00, 0x00}, // nothing matches
	};
	for (const row &r : rows) {
		// No row expects 0xff, so an output the translation forgot to write fails the test.
		u8 sk = 0xff, asc = 0xff, ascq = 0xff;
		// Busy status makes the error register meaningless: 0xd0 with error 0x40 gives 0b/47/00,
		// whereas 0x51 with the same error gives 03/11/04.
		ata_to_sense_error(1, r.stat, r.err, &sk, &asc, &ascq, 0);
		EXPECT_EQ(sk, r.sk) << std::hex << int(r.stat) << "/" << int(r.err);
		EXPECT_EQ(asc, r.asc) << std::hex << int(r.stat) << "/" << int(r.err);
		EXPECT_EQ(ascq, r.ascq) << std::hex << int(r.stat) << "/" << int(r.err);
	}
}

TEST(libata_quirks, models_and_firmware_by_pattern)
{
	struct row {
		const char *model, *fw;
		unsigned horkage;
	} rows[] = {
		{"ST3320613AS", "SD17", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},
		{"ST3320613AS", "SD20", 0},
		{"Maxtor 6B250S0", "BANC1G10", ATA_HORKAGE_NONCQ},
		{"Maxtor 6B250S0", "BANZ", 0},
		{"MAXTOR 6L080L4", "A93.0500", ATA_HORKAGE_BROKEN_HPA},
		{"WDC AC11000H", "anything", ATA_HORKAGE_NODMA},
		{"Config  Disk", "1", ATA_HORKAGE_DISABLE},
		{"CRD-84", "1", ATA_HORKAGE_NODMA},
		{"QUARN SATA DISK", "1.25", 0},
	};
	for (const row &r : rows) {
		fixture_port f;
		set_id_string(f.dev()->id, ATA_ID_PROD, r.model, ATA_ID_PROD_LEN);
		set_id_string(f.dev()->id, ATA_ID_FW_REV, r.fw, ATA_ID_FW_REV_LEN);
		EXPECT_EQ(ata_dev_blacklisted(f.dev()), r.horkage) << r.model << " " << r.fw;
	}
	// An empty name needs its own rule. Compared only over its own length it would agree with any
	// text, yet it may match only another empty one.
	EXPECT_TRUE(ata_strim_match("", ""));
	EXPECT_FALSE(ata_strim_match("", "X"));
	EXPECT_TRUE(ata_strim_match("CRD", "CRD-8400B")) << "a shorter name agrees over its length";
}

TEST(libata_modes, masks_modes_and_names)
{
	EXPECT_EQ(ata_xfer_mask2mode(0), 0xff);
	EXPECT_STREQ(ata_mode_string(0), "<n/a>");
	// The fastest family wins: bit 5 is the highest set in the UDMA part, so the mode is 0x40 + 5
	// = 0x45 whatever PIO and MWDMA offer.
	unsigned long m = ata_pack_xfermask(0x1f, 0x07, 0x3f);
	EXPECT_EQ(ata_xfer_mask2mode(m), 0x45);
	EXPECT_STREQ(ata_mode_string(m), "UDMA/100");
	EXPECT_STREQ(ata_mode_string(ata_pack_xfermask(0x1f, 0, 0)), "PIO4");
	// A mode stands for itself and the slower ones of its family, so UDMA 2 gives bits 0 to 2.
	EXPECT_EQ(ata_xfer_mode2mask(0x42), 0x7ul << ATA_SHIFT_UDMA);
	EXPECT_EQ(ata_xfer_mode2shift(0x21), (int)ATA_SHIFT_MWDMA);
	EXPECT_EQ(ata_xfer_mode2shift(0x10), -1);
	unsigned long pio, mw, udma;
	ata_unpack_xfermask(m, &pio, &mw, &udma);
	EXPECT_EQ(pio, 0x1ful);
	EXPECT_EQ(mw, 0x7ul);
	EXPECT_EQ(udma, 0x3ful);
	u16 id[256] = {};
	// Bits 1 and 2 declare words 64 to 70 and word 88 valid. Word 64 then adds PIO 3 and 4 to the
	// basic modes 0 to 2, which makes 0x1f.
	id[53] = 0x6;
	id[64] = 0x3;
	id[63] = 0x7;
	id[88] = 0x3f;
	EXPECT_EQ(ata_id_xfermask(id), m);
}

TEST(libata_timing, rows_cycles_and_clock_counts)
{
	EXPECT_EQ(ata_timing_find_mode(0x0c)->cycle, 120);
	EXPECT_EQ(ata_timing_find_mode(0x46)->udma, 15);
	for (u8 absent : {0x0f, 0x13, 0x47, 0xff})
		EXPECT_EQ(ata_timing_find_mode(absent), nullptr) << (int)absent;

	// The answer is the fastest mode whose cycle is not shorter than the one asked for. PIO4 takes
	// 120 ns, so 120 gives 0x0c and 121 drops to 0x0b. A cycle slower than the slowest mode, or an
	// unknown family, gives 0xff.
	struct {
		unsigned shift;
		int cycle;
		u8 mode;
	} cycles[] = {
		{ATA_SHIFT_PIO, 120, 0x0c},   {ATA_SHIFT_PIO, 121, 0x0b},   {ATA_SHIFT_PIO, 600, 0x08},
		{ATA_SHIFT_PIO, 601, 0xff},   {ATA_SHIFT_PIO, 0, 0x0e},     {ATA_SHIFT_MWDMA, 120, 0x22},
		{ATA_SHIFT_MWDMA, 960, 0xff}, {ATA_SHIFT_UDMA, 20, 0x45},   {ATA_SHIFT_UDMA, 25, 0x44},
		{ATA_SHIFT_UDMA, 121, 0xff},  {3, 100, 0xff},
	};
	for (const auto &c : cycles)
		EXPECT_EQ(ata_timing_cycle2mode(c.shift, c.cycle), c.mode) << c.shift << " " << c.cycle;

	// Merging keeps the larger value of each requested field. The result starts as b, so cycle
	// stays 50, where a merge would have made it 100.
	struct ata_timing a = {0, 10, 0, 0, 0, 0, 0, 100, 0}, b = {0, 20, 0, 0, 0, 0, 0, 50, 7}, m = b;
	ata_timing_merge(&a, &b, &m, ATA_TIMING_SETUP | ATA_TIMING_UDMA);
	EXPECT_EQ(m.setup, 20);
	EXPECT_EQ(m.cycle, 50) << "a field not asked for is left alone";
	EXPECT_EQ(m.udma, 7);

	// PIO4 on a 33 MHz clock (30 ns), then with a drive that needs 180 ns
	// cycles with IORDY, then UDMA/100 over it on a 15 ns UDMA clock.
	fixture_port f;
	struct ata_device *dev = f.dev();
	struct ata_timing t;
	// Clock periods are in picoseconds and counts round up: a 120 ns cycle is 4 clocks of 30 ns.
	ASSERT_EQ(ata_timing_compute(dev, 0x0c, &t, 30000, 15000), 0);
	struct ata_timing pio4 = {0x0c, 1, 3, 1, 4, 3, 1, 4, 0};
	EXPECT_EQ(memcmp(&t, &pio4, sizeof(t)), 0);
	dev->id[53] = 1 << 1;
	// 180 ns is 6 clocks, but active 3 plus recovery 1 fill only 4. Half of the gap goes to
	// active, making 4, and recovery takes the remaining 2.
	dev->id[68] = 180;
	ASSERT_EQ(ata_timing_compute(dev, 0x0c, &t, 30000, 15000), 0);
	struct ata_timing slow = {0x0c, 1, 4, 2, 6, 4, 2, 6, 0};
	EXPECT_EQ(memcmp(&t, &slow, sizeof(t)), 0) << t.act8b << " " << t.rec8b << " " << t.cycle;
	// The DMA computation reads this field to find the PIO timing to merge, so it must be set
	// first. UDMA/100 needs 20 ns, which rounds up to 2 clocks of 15 ns.
	dev->pio_mode = 0x0c;
	ASSERT_EQ(ata_timing_compute(dev, 0x45, &t, 30000, 15000), 0);
	EXPECT_EQ(t.udma, 2);
	EXPECT_EQ(t.cycle, 6) << "the PIO timing is merged in";
	EXPECT_EQ(ata_timing_compute(dev, 0x47, &t, 30000, 15000), -EINVAL);
}

namespace {
int own(struct ata_queued_cmd *) { return 1; }
int ancestor(struct ata_queued_cmd *) { return 2; }
void ancestor_freeze(struct ata_port *) {}
} // namespace

TEST(libata_ops, inheritance_fills_empty_slots_and_honours_the_none_marker)
{
	static struct ata_port_operations base = {};
	base.qc_defer = ancestor;
	base.check_atapi_dma = ancestor;
	base.freeze = ancestor_freeze;
	static struct ata_port_operations mid = {};
	mid.inherits = &base;
	mid.check_atapi_dma = own;
	struct ata_port_operations leaf = {};
	leaf.inherits = &mid;
	// The marker occupies the slot, so the base's freeze is not copied in, and finalizing then
	// turns it into a null pointer.
	leaf.freeze = reinterpret_cast<void (*)(struct ata_port *)>(ATA_OP_NULL);
	ata_finalize_port_ops(&leaf);
	EXPECT_EQ(leaf.qc_defer, ancestor);
	EXPECT_EQ(leaf.check_atapi_dma, own) << "the nearest ancestor wins";
	EXPECT_EQ(leaf.freeze, nullptr) << "explicitly none stays empty";
	// The cleared link marks the table as finished, so finalizing it again changes nothing.
	EXPECT_EQ(leaf.inherits, nullptr);
}

TEST(libata_timeouts, identify_waits_longer_after_each_timeout)
{
	fixture_port f;
	std::vector<unsigned long> seen;
	for (int i = 0; i < 5; i++) {
		// The wait is read before the timeout is reported, so the first entry is the untouched
		// start. Each report moves one step along the list, and the last step repeats.
		seen.push_back(ata_internal_cmd_timeout_at(0, f.ap.link.eh_context.cmd_timeout_idx[0][0]));
		ata_internal_cmd_timed_out(f.dev(), ATA_CMD_ID_ATA);
	}
	EXPECT_EQ(seen, (std::vector<unsigned long>{5000, 10000, 30000, 30000, 30000}));
	ata_internal_cmd_timed_out(f.dev(), ATA_CMD_SET_FEATURES);
	ata_internal_cmd_timed_out(f.dev(), ATA_CMD_SET_FEATURES);
	// Each command class counts separately: the five identify timeouts did not move this one, and
	// its second timeout stays at the 10 second step.
	EXPECT_EQ(ata_internal_cmd_timeout_at(3, f.ap.link.eh_context.cmd_timeout_idx[0][3]), 10000ul);
	EXPECT_EQ(ata_internal_cmd_timeout_at(ata_exec_timeout_class(ATA_CMD_READ), 0), 5000ul);
}

TEST(libata_force, entries_inherit_ports_and_name_their_faults)
{
	// Nine entries go in and four survive, in order. The second has no colon, so "3.0" is a value,
	// not a port and device; it takes port 1 from the entry before it and is completed to
	// "3.0Gbps".
	strcpy(ata_force_param_buf, "1:noncq, 3.0 ,2.00:udma33,.5:udma33,udma,1.x:noncq,3:foo,2.15:nohrst,x1:ncq");
	host_log.clear();
	ata_parse_force_param();
	ASSERT_EQ(ata_force_tbl_size, 4);
	struct want {
		int port, device;
		const char *name;
	} wants[] = {{1, -1, "noncq"}, {1, -1, "3.0Gbps"}, {2, 0, "udma33"}, {2, 15, "nohrst"}};
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(ata_force_tbl[i].port, wants[i].port) << i;
		EXPECT_EQ(ata_force_tbl[i].device, wants[i].device) << i;
		EXPECT_STREQ(ata_force_tbl[i].param.name, wants[i].name) << i;
	}
	// This is a speed generation, not a mask; applying it to a link turns 2 into the mask 3,
	// generations 1 and 2.
	EXPECT_EQ(ata_force_tbl[1].param.spd_limit, 2);
	EXPECT_EQ(ata_force_tbl[3].param.lflags, (unsigned)ATA_LFLAG_NO_HRST);
	std::string text = host_log;
	for (const char *line : {"ata: failed to parse force parameter \".5:udma33\" (invalid port/link)",
				 "ata: failed to parse force parameter \"udma\" (ambigious value)",
				 "ata: failed to parse force parameter \"1.x:noncq\" (invalid device)",
				 "ata: failed to parse force parameter \"3:foo\" (unknown value)",
				 "ata: failed to parse force parameter \"x1:ncq\" (invalid port/link)"})
		EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
	// The buffer and table are global, so the forced settings are replaced by an empty parse
	// before other tests run.
	ata_force_param_buf[0] = '\0';
	ata_parse_force_param();
}

TEST(libata_force, link_limits_and_horkage_reach_the_named_port_only)
{
	strcpy(ata_force_param_buf, "1:3.0Gbps,nohrst,2:1.5Gbps,1.00:noncq,2.15:ncq");
	ata_parse_force_param();
	ASSERT_EQ(ata_force_tbl_size, 5);
	fixture_port p1, p2;
	p2.ap.print_id = 2;
	p1.ap.link.hw_sata_spd_limit = p2.ap.link.hw_sata_spd_limit = 1;
	host_log.clear();
	ata_force_link_limits(&p1.ap.link);
	ata_force_link_limits(&p2.ap.link);
	EXPECT_EQ(p1.ap.link.hw_sata_spd_limit, 3u);
	EXPECT_EQ(p1.ap.link.flags, (unsigned)ATA_LFLAG_NO_HRST);
	EXPECT_EQ(p2.ap.link.hw_sata_spd_limit, 1u);
	EXPECT_EQ(p2.ap.link.flags, 0u);
	EXPECT_NE(host_log.find("ata1: FORCE: PHY spd limit set to 3.0Gbps"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("ata1: FORCE: link flag 0x2 forced -> 0x2"), std::string::npos) << host_log;

	ata_force_horkage(p1.dev());
	EXPECT_EQ(p1.dev()->horkage, (unsigned)ATA_HORKAGE_NONCQ);
	EXPECT_NE(host_log.find("ata1.00: FORCE: horkage modified (noncq)"), std::string::npos);
	// Set beforehand because "ncq" works by clearing this flag, which would not show on a zero
	// field.
	p2.dev()->horkage = ATA_HORKAGE_NONCQ;
	ata_force_horkage(p2.dev());
	EXPECT_EQ(p2.dev()->horkage, 0u) << "device 15 names device 0 of the port's link";
	// The entry for 1.00 must not reach the second device of the same link.
	ata_force_horkage(&p1.ap.link.device[1]);
	EXPECT_EQ(p1.ap.link.device[1].horkage, 0u);
	ata_force_param_buf[0] = '\0';
	ata_parse_force_param();
}
