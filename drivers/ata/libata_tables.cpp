// What libata decides from tables alone: register frames, transfer masks
// and their names, IDENTIFY strings, signatures, read/write taskfiles,
// the status/error to sense translation, the quirk list and operation
// inheritance. Nothing here touches hardware or sleeps.
#include <quarn/libata.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/scsi.h>
#include <quarn/export.h>

// The parameters, in one place for the files that test them.
int atapi_enabled = 1, atapi_dmadir, atapi_passthru16 = 1, libata_fua, ata_ignore_hpa, libata_dma_mask = 7;
int ata_probe_timeout, libata_noacpi, libata_allow_tpm, ata_acpi_gtf_filter = 7;

// The frame is 20 bytes, so fis must have room for that many. Byte 0 is the SATA type code for a
// host-to-device register frame. The hob_ fields carry the high-order bytes of a 48-bit command.
extern "C" void ata_tf_to_fis(const struct ata_taskfile *tf, u8 pmp, int is_cmd, u8 *fis)
{
	fis[0] = 0x27;
	// The low four bits address the port multiplier port. Bit 7 tells the device to execute the
	// command register; with it clear the frame only updates the control register in byte 15. Port
	// 2 with is_cmd set gives 0x82.
	fis[1] = (pmp & 0xf) | (is_cmd ? 0x80 : 0);
	fis[2] = tf->command;
	fis[3] = tf->feature;
	fis[4] = tf->lbal;
	fis[5] = tf->lbam;
	fis[6] = tf->lbah;
	fis[7] = tf->device;
	fis[8] = tf->hob_lbal;
	fis[9] = tf->hob_lbam;
	fis[10] = tf->hob_lbah;
	fis[11] = tf->hob_feature;
	fis[12] = tf->nsect;
	fis[13] = tf->hob_nsect;
	fis[14] = 0;
	fis[15] = tf->ctl;
	fis[16] = fis[17] = fis[18] = fis[19] = 0;
}
EXPORT_SYMBOL(ata_tf_to_fis);

// In a frame from the device the bytes at 2 and 3 are status and error, so after this call
// tf->command holds the status and tf->feature the error. Flags, protocol, ctl and hob_feature are
// left as the caller had them.
extern "C" void ata_tf_from_fis(const u8 *fis, struct ata_taskfile *tf)
{
	tf->command = fis[2];
	tf->feature = fis[3];
	tf->lbal = fis[4];
	tf->lbam = fis[5];
	tf->lbah = fis[6];
	tf->device = fis[7];
	tf->hob_lbal = fis[8];
	tf->hob_lbam = fis[9];
	tf->hob_lbah = fis[10];
	tf->nsect = fis[12];
	tf->hob_nsect = fis[13];
}
EXPORT_SYMBOL(ata_tf_from_fis);

namespace {

// One transfer class: the mask bit of its slowest mode, how many modes it has, and the mode number
// of that slowest mode. Bit shift + n of a mask therefore stands for mode base + n.
struct xfer_ent {
	int shift, bits;
	u8 base;
};
constexpr xfer_ent xfer_tbl[] = {
	{ATA_SHIFT_PIO, 7, XFER_PIO_0},
	{ATA_SHIFT_MWDMA, 5, XFER_MW_DMA_0},
	{ATA_SHIFT_UDMA, 8, XFER_UDMA_0},
};

// Indexed by bit number in a packed transfer mask, so the order must follow the class shifts: 7
// PIO names, 5 MWDMA, then 8 UDMA.
const char *const xfer_names[] = {
	"PIO0",    "PIO1",    "PIO2",    "PIO3",    "PIO4",     "PIO5",     "PIO6",     "MWDMA0",
	"MWDMA1",  "MWDMA2",  "MWDMA3",  "MWDMA4",  "UDMA/16",  "UDMA/25",  "UDMA/33",  "UDMA/44",
	"UDMA/66", "UDMA/100", "UDMA/133", "UDMA7",
};

// One-based position of the highest set bit, 0 for an empty mask. Zero is tested first because
// __builtin_clzl is undefined for it. The 64 assumes a 64-bit long.
int fls_long(unsigned long x) { return x ? 64 - __builtin_clzl(x) : 0; }

} // namespace

// Each argument is a mask with bit 0 as mode 0 of its class. Bits beyond the class's width are cut
// off by the AND, so they can't spill into the next class.
extern "C" unsigned long ata_pack_xfermask(unsigned long pio, unsigned long mwdma, unsigned long udma)
{
	return ((pio << ATA_SHIFT_PIO) & ATA_MASK_PIO) | ((mwdma << ATA_SHIFT_MWDMA) & ATA_MASK_MWDMA) |
	       ((udma << ATA_SHIFT_UDMA) & ATA_MASK_UDMA);
}

// Reverses ata_pack_xfermask. A null pointer skips that class, so callers can ask for just the
// ones they need.
extern "C" void ata_unpack_xfermask(unsigned long mask, unsigned long *pio, unsigned long *mwdma,
				    unsigned long *udma)
{
	if (pio)
		*pio = (mask & ATA_MASK_PIO) >> ATA_SHIFT_PIO;
	if (mwdma)
		*mwdma = (mask & ATA_MASK_MWDMA) >> ATA_SHIFT_MWDMA;
	if (udma)
		*udma = (mask & ATA_MASK_UDMA) >> ATA_SHIFT_UDMA;
}

// Picks the highest set bit, so a class placed higher in the mask wins over a faster mode of a
// lower class. An empty mask makes highbit -1, which falls in no class and yields XFER_NONE.
extern "C" u8 ata_xfer_mask2mode(unsigned long mask)
{
	int highbit = fls_long(mask) - 1;
	for (const auto &e : xfer_tbl)
		if (highbit >= e.shift && highbit < e.shift + e.bits)
			return e.base + highbit - e.shift;
	return XFER_NONE;
}

extern "C" unsigned long ata_xfer_mode2mask(u8 mode)
{
	// The result covers the mode and the slower ones of the same class, not the mode alone. For
	// the third mode of a class the first term sets everything up to shift + 2 and the second
	// clears what lies below shift, leaving three bits.
	for (const auto &e : xfer_tbl)
		if (mode >= e.base && mode < e.base + e.bits)
			return ((2ul << (e.shift + mode - e.base)) - 1) & ~((1ul << e.shift) - 1);
	return 0;
}

extern "C" int ata_xfer_mode2shift(unsigned long mode)
{
	for (const auto &e : xfer_tbl)
		if (mode >= e.base && mode < (unsigned long)e.base + e.bits)
			return e.shift;
	return -1;
}

namespace {

// Sorted by mode; the 0xFF row ends it.
constexpr struct ata_timing ata_timing_tbl[] = {
	{0x08, 70, 290, 240, 600, 165, 150, 600, 0},
	{0x09, 50, 290, 93, 383, 125, 100, 383, 0},
	{0x0a, 30, 290, 40, 330, 100, 90, 240, 0},
	{0x0b, 30, 80, 70, 180, 80, 70, 180, 0},
	{0x0c, 25, 70, 25, 120, 70, 25, 120, 0},
	{0x0d, 15, 65, 25, 100, 65, 25, 100, 0},
	{0x0e, 10, 55, 20, 80, 55, 20, 80, 0},
	{0x10, 120, 0, 0, 0, 480, 480, 960, 0},
	{0x11, 90, 0, 0, 0, 240, 240, 480, 0},
	{0x12, 60, 0, 0, 0, 120, 120, 240, 0},
	{0x20, 60, 0, 0, 0, 215, 215, 480, 0},
	{0x21, 45, 0, 0, 0, 80, 50, 150, 0},
	{0x22, 25, 0, 0, 0, 70, 25, 120, 0},
	{0x23, 25, 0, 0, 0, 65, 25, 100, 0},
	{0x24, 25, 0, 0, 0, 55, 20, 80, 0},
	{0x40, 0, 0, 0, 0, 0, 0, 0, 120},
	{0x41, 0, 0, 0, 0, 0, 0, 0, 80},
	{0x42, 0, 0, 0, 0, 0, 0, 0, 60},
	{0x43, 0, 0, 0, 0, 0, 0, 0, 45},
	{0x44, 0, 0, 0, 0, 0, 0, 0, 30},
	{0x45, 0, 0, 0, 0, 0, 0, 0, 20},
	{0x46, 0, 0, 0, 0, 0, 0, 0, 15},
	{0xff, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Converts a time to clock counts, rounding up so that a timing is never shorter than required.
// The factor 1000 means clock is in thousandths of the table's unit: 70 with a clock of 30000
// gives 99999 / 30000 = 3. Zero stays zero, and a clock of 0 or less leaves the value unconverted.
unsigned short quantize(unsigned short v, int clock)
{
	return clock > 0 ? (unsigned short)(((unsigned)v * 1000 + clock - 1) / clock) : v;
}

} // namespace

// Relies on the table being sorted: it stops at the first row not below the mode, and the 0xff row
// guarantees a stop. Mode 0x0f stops at 0x10 and returns null. XFER_NONE is refused explicitly
// because it would otherwise match the end row.
extern "C" const struct ata_timing *ata_timing_find_mode(u8 xfer_mode)
{
	const struct ata_timing *t = ata_timing_tbl;
	while (t->mode < xfer_mode)
		t++;
	return t->mode == xfer_mode && xfer_mode != XFER_NONE ? t : nullptr;
}

// Takes the larger, hence slower, value of each field selected in what, so the result suits both
// inputs. Unselected fields of m are not written. Values are read before the write, so m may be
// the same object as a or b, which ata_timing_compute depends on.
extern "C" void ata_timing_merge(const struct ata_timing *a, const struct ata_timing *b, struct ata_timing *m,
				 unsigned int what)
{
	auto pick = [&](unsigned bit, unsigned short x, unsigned short y, unsigned short &out) {
		if (what & bit)
			out = x > y ? x : y;
	};
	pick(ATA_TIMING_SETUP, a->setup, b->setup, m->setup);
	pick(ATA_TIMING_ACT8B, a->act8b, b->act8b, m->act8b);
	pick(ATA_TIMING_REC8B, a->rec8b, b->rec8b, m->rec8b);
	pick(ATA_TIMING_CYC8B, a->cyc8b, b->cyc8b, m->cyc8b);
	pick(ATA_TIMING_ACTIVE, a->active, b->active, m->active);
	pick(ATA_TIMING_RECOVER, a->recover, b->recover, m->recover);
	pick(ATA_TIMING_CYCLE, a->cycle, b->cycle, m->cycle);
	pick(ATA_TIMING_UDMA, a->udma, b->udma, m->udma);
}

// Finds the fastest mode of one class whose cycle time is not shorter than the given cycle, in the
// table's unit. For UDMA and a cycle of 50, the rows 120, 80 and 60 pass and 45 ends the search,
// giving 0x42. If even the slowest mode is too fast, or the shift names no class, the result is
// XFER_NONE.
extern "C" u8 ata_timing_cycle2mode(unsigned int xfer_shift, int cycle)
{
	const xfer_ent *cls = nullptr;
	for (const auto &e : xfer_tbl)
		if ((unsigned)e.shift == xfer_shift)
			cls = &e;
	if (!cls)
		return XFER_NONE;
	u8 last = XFER_NONE;
	for (const struct ata_timing *t = ata_timing_tbl; t->mode != XFER_NONE; t++) {
		if (t->mode < cls->base || t->mode >= cls->base + cls->bits)
			continue;
		int this_cycle = xfer_shift == ATA_SHIFT_UDMA ? t->udma : t->cycle;
		// Within a class the cycle times fall as the mode number rises, so no later row can fit
		// once one fails.
		if (cycle > this_cycle)
			break;
		last = (u8)t->mode;
	}
	return last;
}

// Fills t with the mode's timings in clocks: T is the clock for the ordinary fields and UT for the
// udma field. Returns -EINVAL, with t untouched, when the table has no row for speed.
extern "C" int ata_timing_compute(const struct ata_device *adev, unsigned short speed, struct ata_timing *t, int T,
				  int UT)
{
	const struct ata_timing *s = ata_timing_find_mode((u8)speed);
	if (!s)
		return -EINVAL;
	*t = *s;
	const u16 *id = adev->id;
	// The drive may need longer PIO cycles than the mode's (words 67, 68).
	if (id[53] & (1 << 1) && speed >= XFER_PIO_0 && speed <= XFER_PIO_6) {
		// Bit 1 of word 53 says the drive's own cycle times are valid. They are merged before
		// rounding because they are still in time units like the table row. Only the two cycle
		// fields are selected, so the zeros elsewhere in p play no part.
		struct ata_timing p = {};
		p.cycle = p.cyc8b = speed <= XFER_PIO_2 ? id[67] : id[68];
		ata_timing_merge(&p, t, t, ATA_TIMING_CYCLE | ATA_TIMING_CYC8B);
	}
	t->setup = quantize(t->setup, T);
	t->act8b = quantize(t->act8b, T);
	t->rec8b = quantize(t->rec8b, T);
	t->cyc8b = quantize(t->cyc8b, T);
	t->active = quantize(t->active, T);
	t->recover = quantize(t->recover, T);
	t->cycle = quantize(t->cycle, T);
	t->udma = quantize(t->udma, UT);
	// DMA modes still move IDENTIFY and the like by PIO.
	if (speed > XFER_PIO_6 && adev->pio_mode <= XFER_PIO_6) {
		// The nested call returns clocks, so this merge has to come after the quantizing above.
		// The nested speed is a PIO mode, which fails the test above, so the recursion is one
		// level deep. UDMA rows have only the udma field set, and their other timings come from
		// here.
		struct ata_timing p;
		if (ata_timing_compute(adev, adev->pio_mode, &p, T, UT) == 0)
			ata_timing_merge(&p, t, t, ATA_TIMING_ALL);
	}
	// Spare clocks in the cycle are shared between the active and recovery phases. Mode 0x08 with
	// T of 30000 rounds to 10 active, 8 recovery and 20 cycle; active gains half of the 2 spare
	// clocks and becomes 11, and recovery takes the remaining 9.
	if (t->act8b + t->rec8b < t->cyc8b) {
		t->act8b += (t->cyc8b - (t->act8b + t->rec8b)) / 2;
		t->rec8b = t->cyc8b - t->act8b;
	}
	if (t->active + t->recover < t->cycle) {
		t->active += (t->cycle - (t->active + t->recover)) / 2;
		t->recover = t->cycle - t->active;
	}
	// Phases rounded up one by one can add up to more than the rounded cycle. With T of 60000,
	// times of 70, 25 and 120 become 2, 1 and 2, so the cycle is raised to 3.
	if (t->active + t->recover > t->cycle)
		t->cycle = t->active + t->recover;
	return 0;
}

// Names the highest mode in the mask, and gives a placeholder for an empty mask or a bit past the
// name table.
extern "C" const char *ata_mode_string(unsigned long mask)
{
	int highbit = fls_long(mask) - 1;
	if (highbit >= 0 && highbit < (int)ARRAY_SIZE(xfer_names))
		return xfer_names[highbit];
	return "<n/a>";
}

extern "C" void ata_id_string(const u16 *id, unsigned char *s, unsigned ofs, unsigned len)
{
	// Each IDENTIFY word yields two characters, so an odd length would wrap len below zero and the
	// loop would run on.
	BUG_ON(len & 1);
	while (len > 0) {
		// IDENTIFY strings keep the first character of each pair in the high byte of the word.
		unsigned c = id[ofs] >> 8;
		*s++ = c;
		c = id[ofs] & 0xff;
		*s++ = c;
		ofs++;
		len -= 2;
	}
}

// len counts the terminator, so it must be odd and at least 1; a 40-character field needs a
// 41-byte buffer. The IDENTIFY field is padded with spaces, which are trimmed from the end only. A
// field of nothing but spaces becomes an empty string.
extern "C" void ata_id_c_string(const u16 *id, unsigned char *s, unsigned ofs, unsigned len)
{
	ata_id_string(id, s, ofs, len - 1);
	unsigned char *p = s + strnlen((char *)s, len - 1);
	while (p > s && p[-1] == ' ')
		p--;
	*p = '\0';
}

extern "C" unsigned long ata_id_xfermask(const u16 *id)
{
	unsigned long pio_mask, mwdma_mask, udma_mask;
	// Bit 1 of word 53 marks word 64 as valid. Its two low bits stand for PIO3 and PIO4, hence the
	// shift by 3, and a drive that reports them is taken to support PIO0 to PIO2 as well.
	if (id[53] & (1 << 1)) {
		pio_mask = (id[64] & 0x03) << 3;
		pio_mask |= 0x7;
	} else {
		u8 mode = (id[51] >> 8) & 0xff;
		// Older drives give only their highest PIO mode, so the mask is filled downwards: mode 2
		// gives (2 << 2) - 1 = 7. A number of 5 or more is not believed and leaves PIO0 alone.
		pio_mask = mode < 5 ? (2u << mode) - 1 : 1;
	}
	mwdma_mask = id[63] & 0x07;
	if (ata_id_is_cfa(id)) {
		// Word 163 holds levels, not bits: level 1 adds the first extra mode and level 2 or more
		// adds both, which are PIO5 and PIO6 for the low field and MWDMA3 and MWDMA4 for the next.
		int pio = id[163] & 0x7;
		int dma = (id[163] >> 3) & 7;
		if (pio)
			pio_mask |= 1 << 5;
		if (pio > 1)
			pio_mask |= 1 << 6;
		if (dma)
			mwdma_mask |= 1 << 3;
		if (dma > 1)
			mwdma_mask |= 1 << 4;
	}
	// Word 88 means something only when bit 2 of word 53 is set; otherwise the drive is treated as
	// having no UDMA.
	udma_mask = (id[53] & (1 << 2)) ? id[88] & 0xff : 0;
	return ata_pack_xfermask(pio_mask, mwdma_mask, udma_mask);
}

// After a reset the device leaves a signature in the LBA mid and high registers, and both bytes
// must match. Zero in both means a plain ATA disk, so a taskfile that was merely cleared also
// classifies as ATA.
extern "C" unsigned int ata_dev_classify(const struct ata_taskfile *tf)
{
	if (tf->lbam == 0 && tf->lbah == 0)
		return ATA_DEV_ATA;
	if (tf->lbam == 0x14 && tf->lbah == 0xeb)
		return ATA_DEV_ATAPI;
	if (tf->lbam == 0x69 && tf->lbah == 0x96)
		return ATA_DEV_PMP;
	if (tf->lbam == 0x3c && tf->lbah == 0xc3) {
		printk(KERN_INFO "ata: SEMB device ignored\n");
		return ATA_DEV_SEMB_UNSUP;
	}
	return ATA_DEV_UNKNOWN;
}
EXPORT_SYMBOL(ata_dev_classify);

extern "C" int atapi_cmd_type(u8 opcode)
{
	switch (opcode) {
	case 0x28:
	case 0xa8:
		return 0;
	case 0x2a:
	case 0xaa:
	case 0x2e:
		return 1;
	case 0xbe:
	case 0xb9:
		return 2;
	case 0x85:
	case 0xa1:
		// Both opcodes depend on atapi_passthru16. With it set to 0 they fall into the same class
		// as unlisted commands.
		if (atapi_passthru16)
			return 3;
		[[fallthrough]];
	default:
		return 4;
	}
}

namespace {

// Indexed by base (0 PIO multiple, 8 PIO, 16 DMA) + FUA*4 + LBA48*2 + write.
constexpr u8 ata_rw_cmds[] = {
	ATA_CMD_READ_MULTI, ATA_CMD_WRITE_MULTI, ATA_CMD_READ_MULTI_EXT, ATA_CMD_WRITE_MULTI_EXT, 0, 0, 0,
	ATA_CMD_WRITE_MULTI_FUA_EXT, ATA_CMD_PIO_READ, ATA_CMD_PIO_WRITE, ATA_CMD_PIO_READ_EXT,
	ATA_CMD_PIO_WRITE_EXT, 0, 0, 0, 0, ATA_CMD_READ, ATA_CMD_WRITE, ATA_CMD_READ_EXT, ATA_CMD_WRITE_EXT, 0,
	0, 0, ATA_CMD_WRITE_FUA_EXT,
};

// Sets protocol and command from the flags, so FUA, LBA48 and WRITE must be final before the call.
// A zero table entry means no such command exists: DMA + FUA + LBA48 + write is 16 + 4 + 2 + 1 =
// 23, a real command, while FUA without LBA48 lands on 0 and returns -1. The protocol has already
// been changed by then.
int ata_rwcmd_protocol(struct ata_taskfile *tf, struct ata_device *dev)
{
	int fua = (tf->flags & ATA_TFLAG_FUA) ? 4 : 0;
	int lba48 = (tf->flags & ATA_TFLAG_LBA48) ? 2 : 0;
	int write = (tf->flags & ATA_TFLAG_WRITE) ? 1 : 0;
	int index;
	if (dev->flags & ATA_DFLAG_PIO) {
		tf->protocol = ATA_PROT_PIO;
		index = dev->multi_count ? 0 : 8;
	} else if (lba48 && (dev->link->ap->flags & ATA_FLAG_PIO_LBA48)) {
		tf->protocol = ATA_PROT_PIO;
		index = dev->multi_count ? 0 : 8;
	} else {
		tf->protocol = ATA_PROT_DMA;
		index = 16;
	}
	u8 cmd = ata_rw_cmds[index + fua + lba48 + write];
	if (cmd) {
		tf->command = cmd;
		return 0;
	}
	return -1;
}

// The limit is on the sum, so a request ending exactly at block 2^28 does not count as 28-bit. A
// count of 256 is allowed because the 8-bit count register then holds 0, which ATA reads as 256.
bool lba_28_ok(u64 block, u32 n_block) { return block + n_block < (1ull << 28) && n_block <= 256; }
// Here the last block may be the very top 48-bit address. A count of 65536 likewise wraps to 0 in
// the 16-bit count, which stands for 65536.
bool lba_48_ok(u64 block, u32 n_block) { return block + n_block - 1 < (1ull << 48) && n_block <= 65536; }

} // namespace

// Chooses NCQ, LBA28, LBA48 or CHS addressing, in that order of tests. Flags and device bits are
// mostly ORed in, so the caller must start from an initialised taskfile. Returns -ERANGE if the
// blocks can't be addressed and -EINVAL if no command fits the flags; tf may be partly filled on
// failure.
extern "C" int ata_build_rw_tf(struct ata_taskfile *tf, struct ata_device *dev, u64 block, u32 n_block,
			       unsigned int tf_flags, unsigned int tag)
{
	tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf->flags |= tf_flags;
	// The internal tag bypasses NCQ even when the drive has it enabled, and takes the ordinary
	// commands below.
	if (ata_ncq_enabled(dev) && !ata_tag_internal(tag)) {
		if (!lba_48_ok(block, n_block))
			return -ERANGE;
		tf->protocol = ATA_PROT_NCQ;
		tf->flags |= ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
		tf->command = (tf->flags & ATA_TFLAG_WRITE) ? ATA_CMD_FPDMA_WRITE : ATA_CMD_FPDMA_READ;
		// NCQ commands carry the tag in bits 3 to 7 of the count register, so tag 5 becomes 0x28,
		// and the sector count moves to the feature registers.
		tf->nsect = tag << 3;
		tf->hob_feature = (n_block >> 8) & 0xff;
		tf->feature = n_block & 0xff;
		tf->hob_lbah = (block >> 40) & 0xff;
		tf->hob_lbam = (block >> 32) & 0xff;
		tf->hob_lbal = (block >> 24) & 0xff;
		tf->lbah = (block >> 16) & 0xff;
		tf->lbam = (block >> 8) & 0xff;
		tf->lbal = block & 0xff;
		// Assigned, not ORed: bit 6 selects LBA and bit 7 requests FUA, which NCQ signals here
		// instead of by a separate opcode.
		tf->device = (tf->flags & ATA_TFLAG_FUA) ? 0xc0 : 0x40;
		return 0;
	}
	if (dev->flags & ATA_DFLAG_LBA) {
		tf->flags |= ATA_TFLAG_LBA;
		// The 28-bit form is preferred even on LBA48 drives. Its top four address bits go in the
		// device register.
		if (lba_28_ok(block, n_block)) {
			tf->device |= (block >> 24) & 0xf;
		} else if (lba_48_ok(block, n_block)) {
			if (!(dev->flags & ATA_DFLAG_LBA48))
				return -ERANGE;
			// Must be set before ata_rwcmd_protocol, which selects the EXT commands by this flag.
			tf->flags |= ATA_TFLAG_LBA48;
			tf->hob_nsect = (n_block >> 8) & 0xff;
			tf->hob_lbah = (block >> 40) & 0xff;
			tf->hob_lbam = (block >> 32) & 0xff;
			tf->hob_lbal = (block >> 24) & 0xff;
		} else {
			return -ERANGE;
		}
		if (ata_rwcmd_protocol(tf, dev) < 0)
			return -EINVAL;
		tf->nsect = n_block & 0xff;
		tf->lbah = (block >> 16) & 0xff;
		tf->lbam = (block >> 8) & 0xff;
		tf->lbal = block & 0xff;
		tf->device |= ATA_LBA;
		return 0;
	}
	if (!lba_28_ok(block, n_block))
		return -ERANGE;
	if (ata_rwcmd_protocol(tf, dev) < 0)
		return -EINVAL;
	// Without a geometry the divisions below would divide by zero.
	if (!dev->sectors || !dev->heads)
		return -ERANGE;
	// The cast loses nothing, since lba_28_ok has limited the block. With 63 sectors and 16 heads,
	// block 10000 is on track 158, which is cylinder 9, head 14, and at sector 47, as CHS sectors
	// count from 1.
	u32 track = (u32)block / dev->sectors;
	u32 cyl = track / dev->heads;
	u32 head = track % dev->heads;
	u32 sect = (u32)block % dev->sectors + 1;
	// The registers hold 16 bits of cylinder, 4 of head and 8 of sector; a larger value would be
	// cut off and address another block.
	if ((cyl >> 16) || (head >> 4) || (sect >> 8) || !sect)
		return -ERANGE;
	tf->nsect = n_block & 0xff;
	tf->lbal = sect;
	tf->lbam = cyl;
	tf->lbah = cyl >> 8;
	tf->device |= head;
	return 0;
}

// Recovers the block number from the registers, the reverse of the LBA and CHS layouts in
// ata_build_rw_tf. It does not fit NCQ's use of other registers, but the address ones are the
// same.
extern "C" u64 ata_tf_read_block(const struct ata_taskfile *tf, struct ata_device *dev)
{
	u64 block = 0;
	if (tf->flags & ATA_TFLAG_LBA) {
		if (tf->flags & ATA_TFLAG_LBA48) {
			block |= (u64)tf->hob_lbah << 40;
			block |= (u64)tf->hob_lbam << 32;
			block |= (u64)tf->hob_lbal << 24;
		} else {
			block |= (u64)(tf->device & 0xf) << 24;
		}
		block |= tf->lbah << 16;
		block |= tf->lbam << 8;
		block |= tf->lbal;
	} else {
		u32 cyl = tf->lbam | tf->lbah << 8;
		u32 head = tf->device & 0xf;
		u32 sect = tf->lbal;
		if (!sect) {
			if (dev)
				ata_dev_printk(dev, KERN_WARNING, "device reported invalid CHS sector 0\n");
			sect = 1;
		}
		u32 heads = dev ? dev->heads : 0, sectors = dev ? dev->sectors : 0;
		// Undoes the CHS split: cylinder 9, head 14, sector 47 with 16 heads and 63 sectors gives
		// 158 * 63 + 46 = 10000.
		block = ((u64)cyl * heads + head) * sectors + sect - 1;
	}
	return block;
}

extern "C" void ata_to_sense_error(unsigned id, u8 drv_stat, u8 drv_err, u8 *sk, u8 *asc, u8 *ascq, int verbose)
{
	// Rows are error bits, sense key, ASC and ASCQ. The first row whose bits are all present wins,
	// so combinations must stand before their single bits: 0x84 has to be found before 0x04 to
	// report its own ASC.
	static const unsigned char sense_table[][4] = {
		{0xd1, 0x0b, 0x00, 0x00}, {0xd0, 0x0b, 0x00, 0x00}, {0x61, 0x04, 0x00, 0x00},
		{0x84, 0x0b, 0x47, 0x00}, {0x37, 0x02, 0x04, 0x00}, {0x09, 0x02, 0x04, 0x00},
		{0x01, 0x03, 0x13, 0x00}, {0x02, 0x04, 0x00, 0x00}, {0x04, 0x0b, 0x00, 0x00},
		{0x08, 0x02, 0x04, 0x00}, {0x10, 0x0b, 0x14, 0x00}, {0x40, 0x03, 0x11, 0x04},
		{0x80, 0x03, 0x11, 0x04},
	};
	static const unsigned char stat_table[][4] = {
		{0x80, 0x0b, 0x47, 0x00}, {0x20, 0x04, 0x00, 0x00}, {0x08, 0x0b, 0x47, 0x00}, {0x04, 0x01, 0x11, 0x00},
	};
	// While BUSY is set the other registers are not valid, so the error byte is ignored and the
	// status table decides.
	if (drv_stat & ATA_BUSY)
		drv_err = 0;
	if (drv_err) {
		for (const auto &r : sense_table) {
			if ((r[0] & drv_err) == r[0]) {
				*sk = r[1];
				*asc = r[2];
				*ascq = r[3];
				goto translated;
			}
		}
		if (verbose)
			printk(KERN_WARNING "ata%u: no sense translation for error 0x%02x\n", id, drv_err);
	}
	// Reached when the error byte is zero or has no matching row. One shared bit is enough here,
	// and earlier rows take priority; if none matches, the result is a plain aborted command.
	for (const auto &r : stat_table) {
		if (r[0] & drv_stat) {
			*sk = r[1];
			*asc = r[2];
			*ascq = r[3];
			goto translated;
		}
	}
	if (verbose)
		printk(KERN_WARNING "ata%u: no sense translation for status: 0x%02x\n", id, drv_stat);
	*sk = ABORTED_COMMAND;
	*asc = 0;
	*ascq = 0;
translated:
	if (verbose)
		printk(KERN_ERR "ata%u: translated ATA stat/err 0x%02x/%02x to SCSI SK/ASC/ASCQ 0x%x/%02x/%02x\n", id,
		       drv_stat, drv_err, *sk, *asc, *ascq);
}

namespace {

// A quirk rule: a null model_rev covers all firmware revisions, and horkage is the set of flags to
// apply.
struct ata_blacklist_entry {
	const char *model_num;
	const char *model_rev;
	unsigned long horkage;
};

// Expands to five rows for one model, one per firmware revision, so each use counts as five in the
// size check below.
#define NONCQ_FW(m)                                                                                    \
	{m, "SD15", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},                                    \
		{m, "SD16", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},                            \
		{m, "SD17", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},                            \
		{m, "SD18", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN},                            \
		{m, "SD19", ATA_HORKAGE_NONCQ | ATA_HORKAGE_FIRMWARE_WARN}

const ata_blacklist_entry ata_device_blacklist[] = {
	{"WDC AC11000H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC22100H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC32500H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC33100H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC31600H", nullptr, ATA_HORKAGE_NODMA},
	{"WDC AC32100H", "24.09P07", ATA_HORKAGE_NODMA},
	{"WDC AC23200L", "21.10N21", ATA_HORKAGE_NODMA},
	{"Compaq CRD-8241B", nullptr, ATA_HORKAGE_NODMA},
	{"CRD-8400B", nullptr, ATA_HORKAGE_NODMA},
	{"CRD-8480B", nullptr, ATA_HORKAGE_NODMA},
	{"CRD-8482B", nullptr, ATA_HORKAGE_NODMA},
	{"CRD-84", nullptr, ATA_HORKAGE_NODMA},
	{"SanDisk SDP3B", nullptr, ATA_HORKAGE_NODMA},
	{"SanDisk SDP3B-64", nullptr, ATA_HORKAGE_NODMA},
	{"SANYO CD-ROM CRD", nullptr, ATA_HORKAGE_NODMA},
	{"HITACHI CDR-8", nullptr, ATA_HORKAGE_NODMA},
	{"HITACHI CDR-8335", nullptr, ATA_HORKAGE_NODMA},
	{"HITACHI CDR-8435", nullptr, ATA_HORKAGE_NODMA},
	{"Toshiba CD-ROM XM-6202B", nullptr, ATA_HORKAGE_NODMA},
	{"TOSHIBA CD-ROM XM-1702BC", nullptr, ATA_HORKAGE_NODMA},
	{"CD-532E-A", nullptr, ATA_HORKAGE_NODMA},
	{"E-IDE CD-ROM CR-840", nullptr, ATA_HORKAGE_NODMA},
	{"CD-ROM Drive/F5A", nullptr, ATA_HORKAGE_NODMA},
	{"WPI CDD-820", nullptr, ATA_HORKAGE_NODMA},
	{"SAMSUNG CD-ROM SC-148C", nullptr, ATA_HORKAGE_NODMA},
	{"SAMSUNG CD-ROM SC", nullptr, ATA_HORKAGE_NODMA},
	{"ATAPI CD-ROM DRIVE 40X MAXIMUM", nullptr, ATA_HORKAGE_NODMA},
	{"_NEC DV5800A", nullptr, ATA_HORKAGE_NODMA},
	{"SAMSUNG CD-ROM SN-124", "N001", ATA_HORKAGE_NODMA},
	{"Seagate STT20000A", nullptr, ATA_HORKAGE_NODMA},
	{"Config  Disk", nullptr, ATA_HORKAGE_DISABLE},
	{"TORiSAN DVD-ROM DRD-N216", nullptr, ATA_HORKAGE_MAX_SEC_128},
	{"WDC WD740ADFD-00", nullptr, ATA_HORKAGE_NONCQ},
	{"WDC WD740ADFD-00NLR1", nullptr, ATA_HORKAGE_NONCQ},
	{"FUJITSU MHT2060BH", nullptr, ATA_HORKAGE_NONCQ},
	{"Maxtor *", "BANC*", ATA_HORKAGE_NONCQ},
	{"Maxtor 7V300F0", "VA111630", ATA_HORKAGE_NONCQ},
	{"ST380817AS", "3.42", ATA_HORKAGE_NONCQ},
	{"ST3160023AS", "3.42", ATA_HORKAGE_NONCQ},
	NONCQ_FW("ST31500341AS"),
	NONCQ_FW("ST31000333AS"),
	NONCQ_FW("ST3640623AS"),
	NONCQ_FW("ST3640323AS"),
	NONCQ_FW("ST3320813AS"),
	NONCQ_FW("ST3320613AS"),
	{"HTS541060G9SA00", "MB3OC60D", ATA_HORKAGE_NONCQ},
	{"HTS541080G9SA00", "MB4OC60D", ATA_HORKAGE_NONCQ},
	{"HTS541010G9SA00", "MBZOC60D", ATA_HORKAGE_NONCQ},
	{"HDS724040KLSA80", "KFAOA20N", ATA_HORKAGE_BROKEN_HPA},
	{"WDC WD3200JD-00KLB0", "WD-WCAMR1130137", ATA_HORKAGE_BROKEN_HPA},
	{"WDC WD2500JD-00HBB0", "WD-WMAL71490727", ATA_HORKAGE_BROKEN_HPA},
	{"MAXTOR 6L080L4", "A93.0500", ATA_HORKAGE_BROKEN_HPA},
	{"ST340823A", nullptr, ATA_HORKAGE_HPA_SIZE},
	{"ST320413A", nullptr, ATA_HORKAGE_HPA_SIZE},
	{"ST310211A", nullptr, ATA_HORKAGE_HPA_SIZE},
	{"QUANTUM FIREBALLlct10 05", "A03.0900", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202H", "SB00", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202H", "SB01", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202J", "SB00", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202J", "SB01", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202N", "SB00", ATA_HORKAGE_IVB},
	{"TSSTcorp CDDVDW SH-S202N", "SB01", ATA_HORKAGE_IVB},
};
// Adding or removing a row means changing this count as well.
static_assert(ARRAY_SIZE(ata_device_blacklist) == 86);

} // namespace

// A pattern ending in "*" matches by prefix; any other matches when it
// agrees with the name over the name's length.
extern "C" bool ata_strim_match(const char *name, const char *patt)
{
	size_t len = strlen(patt);
	// Tested before the empty-name case, so a lone "*" matches an empty name too.
	if (len && patt[len - 1] == '*')
		return !strncmp(patt, name, len - 1);
	size_t n = strlen(name);
	if (!n)
		return !len;
	// The length is the name's, so name "ABC" matches pattern "ABCD", but name "ABCD" does not
	// match pattern "ABC". To match by prefix the pattern needs the trailing star.
	return !strncmp(patt, name, n);
}

// Returns the flags of the first row that matches both model and revision, or 0. Flags of later
// matching rows are not added, so a special row must stand before a more general one.
extern "C" unsigned int ata_dev_blacklisted(const struct ata_device *dev)
{
	unsigned char model_num[ATA_ID_PROD_LEN + 1];
	unsigned char model_rev[ATA_ID_FW_REV_LEN + 1];
	ata_id_c_string(dev->id, model_num, ATA_ID_PROD, sizeof(model_num));
	ata_id_c_string(dev->id, model_rev, ATA_ID_FW_REV, sizeof(model_rev));
	for (const auto &ad : ata_device_blacklist) {
		if (!ata_strim_match((char *)model_num, ad.model_num))
			continue;
		if (!ad.model_rev || ata_strim_match((char *)model_rev, ad.model_rev))
			return ad.horkage;
	}
	return 0;
}

namespace {
DEFINE_SPINLOCK(ops_lock);
}

// Fills empty slots from the chain of parents, nearest first, so the closest definition wins. The
// table is rewritten in place, so it can't be const. Clearing inherits at the end makes later
// calls return at once; a caller that was waiting for the lock finds the chain empty.
extern "C" void ata_finalize_port_ops(struct ata_port_operations *ops)
{
	if (!ops || !ops->inherits)
		return;
	spin_guard g(ops_lock);
	// The struct is treated as an array of pointers, which requires pointer-sized members
	// throughout and inherits as the last one, left out by the - 1.
	constexpr int nslots = sizeof(*ops) / sizeof(void *) - 1;
	auto **slots = reinterpret_cast<void **>(ops);
	for (const ata_port_operations *cur = ops->inherits; cur; cur = cur->inherits) {
		auto *const *anc = reinterpret_cast<void *const *>(cur);
		for (int i = 0; i < nslots; i++)
			if (!slots[i])
				slots[i] = anc[i];
	}
	// An error pointer marks an operation as deliberately absent. Being non-null it blocks
	// inheritance during the walk, so it may be turned into null only after the whole chain is
	// done.
	for (int i = 0; i < nslots; i++)
		if (IS_ERR(slots[i]))
			slots[i] = nullptr;
	ops->inherits = nullptr;
}

// Generations count from 1. Zero is tested apart, and anything past the table gets the
// placeholder.
extern "C" const char *sata_spd_string(unsigned int spd)
{
	static const char *const spd_str[] = {"1.5 Gbps", "3.0 Gbps"};
	if (spd == 0 || spd - 1 >= ARRAY_SIZE(spd_str))
		return "<unknown>";
	return spd_str[spd - 1];
}

namespace {
// One row per command class, in the order of ata_exec_timeout_class. ~0ul ends a row and is never
// to be used as a timeout.
constexpr unsigned long ata_eh_timeouts[ATA_EH_CMD_TIMEOUT_TABLE_SIZE][4] = {
	{5000, 10000, 30000, ~0ul}, {5000, 10000, ~0ul}, {5000, 10000, ~0ul}, {5000, 10000, ~0ul},
	{5000, 10000, ~0ul},
};
} // namespace

// The command's class in the internal-command timeout table, or -1.
extern "C" unsigned int ata_exec_timeout_class(u8 cmd)
{
	switch (cmd) {
	case ATA_CMD_ID_ATA:
	case ATA_CMD_ID_ATAPI:
		return 0;
	case ATA_CMD_READ_NATIVE_MAX:
	case ATA_CMD_READ_NATIVE_MAX_EXT:
		return 1;
	case ATA_CMD_SET_MAX:
	case ATA_CMD_SET_MAX_EXT:
		return 2;
	case ATA_CMD_SET_FEATURES:
		return 3;
	case ATA_CMD_INIT_DEV_PARAMS:
		return 4;
	}
	return ~0u;
}

// A class outside the table, including the ~0u for unlisted commands, gets the default. idx is not
// checked, so it must come from the counter that ata_internal_cmd_timed_out keeps within the row.
extern "C" unsigned long ata_internal_cmd_timeout_at(unsigned cls, int idx)
{
	if (cls >= ATA_EH_CMD_TIMEOUT_TABLE_SIZE)
		return 5000;
	return ata_eh_timeouts[cls][idx];
}

// Several bits may be set, but only one name is returned; the order of the tests is the priority,
// so a timeout hides a device error.
extern "C" const char *ata_err_string(unsigned int err_mask)
{
	if (err_mask & AC_ERR_HOST_BUS)
		return "host bus error";
	if (err_mask & AC_ERR_ATA_BUS)
		return "ATA bus error";
	if (err_mask & AC_ERR_TIMEOUT)
		return "timeout";
	if (err_mask & AC_ERR_HSM)
		return "HSM violation";
	if (err_mask & AC_ERR_SYSTEM)
		return "internal error";
	if (err_mask & AC_ERR_MEDIA)
		return "media error";
	if (err_mask & AC_ERR_INVALID)
		return "invalid argument";
	if (err_mask & AC_ERR_DEV)
		return "device error";
	return "unknown error";
}

// After a timeout of an internal command that used the table's value, the
// next one of its class waits longer, up to the class's last value.
extern "C" void ata_internal_cmd_timed_out(struct ata_device *dev, u8 cmd)
{
	unsigned cls = ata_exec_timeout_class(cmd);
	// Unlisted commands have no counter, and their class would index past the array below.
	if (cls >= ATA_EH_CMD_TIMEOUT_TABLE_SIZE)
		return;
	// The counter is kept per device on the link and per class, so a slow IDENTIFY does not
	// lengthen the wait for SET FEATURES.
	int *idx = &dev->link->eh_context.cmd_timeout_idx[dev->devno][cls];
	// Looks one step ahead and stays put before the end marker: class 0 goes from 5000 to 10000 to
	// 30000 and stops there, the others stop at 10000.
	if (ata_internal_cmd_timeout_at(cls, *idx + 1) != ~0ul)
		(*idx)++;
}
