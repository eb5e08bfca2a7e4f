// "libata.force": the boot-time overrides of cable, link speed, link
// flags, quirks and transfer modes per port and device, parsed once.
#include <quarn/libata.h>
#include <quarn/ctype.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Turns the comma-separated text in ata_force_param_buf into a table of overrides and applies it
// to ports, links and devices. ata_parse_force_param drops an earlier table, passes the text piece
// by piece to ata_parse_force_one and sets the table size last; the ata_force_* functions then
// scan the entries. An entry applies when its port and device fit, with -1 meaning no restriction.
// For cable, speed and transfer mode the last fitting entry wins, so those scans run backwards and
// take the first hit; quirks are applied forwards, which gives a later entry the last word too.
struct ata_force_entry *ata_force_tbl;
int ata_force_tbl_size;
// Parsing writes into this buffer: commas, colons and dots become terminators, so a second parse
// without refilling it would see at most a piece of the first entry.
char ata_force_param_buf[4096];

namespace {

constexpr unsigned long xm(int shift, int bit) { return 1ul << (shift + bit); }

// After the name come cable, speed limit, transfer mask, quirks to set, quirks to clear and link
// flags; zero leaves that setting alone. Several names may share one value, as udma5, udma100 and
// udma/100 do.
constexpr ata_force_param force_tbl[] = {
	{"40c", ATA_CBL_PATA40, 0, 0, 0, 0, 0},
	{"80c", ATA_CBL_PATA80, 0, 0, 0, 0, 0},
	{"short40c", ATA_CBL_PATA40_SHORT, 0, 0, 0, 0, 0},
	{"unk", ATA_CBL_PATA_UNK, 0, 0, 0, 0, 0},
	{"ign", ATA_CBL_PATA_IGN, 0, 0, 0, 0, 0},
	{"sata", ATA_CBL_SATA, 0, 0, 0, 0, 0},
	{"1.5Gbps", 0, 1, 0, 0, 0, 0},
	{"3.0Gbps", 0, 2, 0, 0, 0, 0},
	{"noncq", 0, 0, 0, ATA_HORKAGE_NONCQ, 0, 0},
	{"ncq", 0, 0, 0, 0, ATA_HORKAGE_NONCQ, 0},
	{"pio0", 0, 0, xm(ATA_SHIFT_PIO, 0), 0, 0, 0},
	{"pio1", 0, 0, xm(ATA_SHIFT_PIO, 1), 0, 0, 0},
	{"pio2", 0, 0, xm(ATA_SHIFT_PIO, 2), 0, 0, 0},
	{"pio3", 0, 0, xm(ATA_SHIFT_PIO, 3), 0, 0, 0},
	{"pio4", 0, 0, xm(ATA_SHIFT_PIO, 4), 0, 0, 0},
	{"pio5", 0, 0, xm(ATA_SHIFT_PIO, 5), 0, 0, 0},
	{"pio6", 0, 0, xm(ATA_SHIFT_PIO, 6), 0, 0, 0},
	{"mwdma0", 0, 0, xm(ATA_SHIFT_MWDMA, 0), 0, 0, 0},
	{"mwdma1", 0, 0, xm(ATA_SHIFT_MWDMA, 1), 0, 0, 0},
	{"mwdma2", 0, 0, xm(ATA_SHIFT_MWDMA, 2), 0, 0, 0},
	{"mwdma3", 0, 0, xm(ATA_SHIFT_MWDMA, 3), 0, 0, 0},
	{"mwdma4", 0, 0, xm(ATA_SHIFT_MWDMA, 4), 0, 0, 0},
	{"udma0", 0, 0, xm(ATA_SHIFT_UDMA, 0), 0, 0, 0},
	{"udma16", 0, 0, xm(ATA_SHIFT_UDMA, 0), 0, 0, 0},
	{"udma/16", 0, 0, xm(ATA_SHIFT_UDMA, 0), 0, 0, 0},
	{"udma1", 0, 0, xm(ATA_SHIFT_UDMA, 1), 0, 0, 0},
	{"udma25", 0, 0, xm(ATA_SHIFT_UDMA, 1), 0, 0, 0},
	{"udma/25", 0, 0, xm(ATA_SHIFT_UDMA, 1), 0, 0, 0},
	{"udma2", 0, 0, xm(ATA_SHIFT_UDMA, 2), 0, 0, 0},
	{"udma33", 0, 0, xm(ATA_SHIFT_UDMA, 2), 0, 0, 0},
	{"udma/33", 0, 0, xm(ATA_SHIFT_UDMA, 2), 0, 0, 0},
	{"udma3", 0, 0, xm(ATA_SHIFT_UDMA, 3), 0, 0, 0},
	{"udma44", 0, 0, xm(ATA_SHIFT_UDMA, 3), 0, 0, 0},
	{"udma/44", 0, 0, xm(ATA_SHIFT_UDMA, 3), 0, 0, 0},
	{"udma4", 0, 0, xm(ATA_SHIFT_UDMA, 4), 0, 0, 0},
	{"udma66", 0, 0, xm(ATA_SHIFT_UDMA, 4), 0, 0, 0},
	{"udma/66", 0, 0, xm(ATA_SHIFT_UDMA, 4), 0, 0, 0},
	{"udma5", 0, 0, xm(ATA_SHIFT_UDMA, 5), 0, 0, 0},
	{"udma100", 0, 0, xm(ATA_SHIFT_UDMA, 5), 0, 0, 0},
	{"udma/100", 0, 0, xm(ATA_SHIFT_UDMA, 5), 0, 0, 0},
	{"udma6", 0, 0, xm(ATA_SHIFT_UDMA, 6), 0, 0, 0},
	{"udma133", 0, 0, xm(ATA_SHIFT_UDMA, 6), 0, 0, 0},
	{"udma/133", 0, 0, xm(ATA_SHIFT_UDMA, 6), 0, 0, 0},
	{"udma7", 0, 0, xm(ATA_SHIFT_UDMA, 7), 0, 0, 0},
	{"nohrst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_HRST},
	{"nosrst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_SRST},
	{"norst", 0, 0, 0, 0, 0, ATA_LFLAG_NO_HRST | ATA_LFLAG_NO_SRST},
};

char *skip_spaces(char *s)
{
	while (isspace(*s))
		s++;
	return s;
}

void strip_trailing(char *start, char *end)
{
	// The order of the two tests matters: a blank text shrinks to an empty one without reading the
	// byte before start.
	while (end > start && isspace(end[-1]))
		*--end = '\0';
}

// A decimal number filling the whole text.
bool whole_number(const char *s, int *out)
{
	// Empty text is not zero: "1.:udma4" fails on its device and ":udma4" on its port.
	if (!*s)
		return false;
	long v = 0;
	for (; *s; s++) {
		if (!isdigit(*s))
			return false;
		v = v * 10 + (*s - '0');
		if (v > 0x7fffffff)
			return false;
	}
	*out = (int)v;
	return true;
}

} // namespace

// Parses the entry at *cur (up to the next comma) into force_ent, leaving
// *cur after it; 0, or -EINVAL with *reason.
extern "C" int ata_parse_force_one(char **cur, struct ata_force_entry *force_ent, const char **reason)
{
	char *start = *cur, *p = *cur;
	while (*p != '\0' && *p != ',')
		p++;
	// The cursor moves on before anything can fail, so the caller can go on with the next entry
	// after an error; at the end of the text it stays on the terminator, which stops the caller's
	// loop.
	if (*p == '\0')
		*cur = p;
	else
		*cur = p + 1;
	*p = '\0';

	char *id = nullptr, *val = start;
	// For "2.1: udma/33" the id becomes "2.1" and the value "udma/33", giving port 2 and device 1.
	if (char *colon = strchr(start, ':')) {
		*colon = '\0';
		id = start;
		val = colon + 1;
	}
	val = skip_spaces(val);
	strip_trailing(val, val + strlen(val));

	if (id) {
		id = skip_spaces(id);
		strip_trailing(id, id + strlen(id));
		char *dot = strchr(id, '.');
		if (dot) {
			*dot = '\0';
			if (!whole_number(dot + 1, &force_ent->device)) {
				*reason = "invalid device";
				return -EINVAL;
			}
		}
		if (!whole_number(id, &force_ent->port)) {
			*reason = "invalid port/link";
			return -EINVAL;
		}
		// A port without a device covers the whole port, so the device inherited from the previous
		// entry must be dropped here.
		if (!dot)
			force_ent->device = -1;
	}

	const ata_force_param *match_fp = nullptr;
	int nr_matches = 0;
	for (const auto &fp : force_tbl) {
		// Comparing only the typed length allows abbreviations: "short" finds short40c, while
		// "udma/1" fits udma/16, udma/100 and udma/133 and is refused. An empty value fits every
		// name and is refused the same way.
		if (strncasecmp(val, fp.name, strlen(val)))
			continue;
		nr_matches++;
		match_fp = &fp;
		// Without this, "udma1" would be ambiguous, since it also begins udma16, udma100 and
		// udma133.
		if (strcasecmp(val, fp.name) == 0) {
			nr_matches = 1;
			break;
		}
	}
	if (!nr_matches) {
		*reason = "unknown value";
		return -EINVAL;
	}
	if (nr_matches > 1) {
		*reason = "ambigious value";
		return -EINVAL;
	}
	force_ent->param = *match_fp;
	return 0;
}

extern "C" void ata_parse_force_param(void)
{
	// Commas plus one is the upper bound of entries: "a,b,c" gets three slots. Rejected entries
	// just leave slots unused at the end.
	int size = 1;
	for (const char *p = ata_force_param_buf; *p; p++)
		if (*p == ',')
			size++;
	// Pointer and size are reset before the early returns, so the scans see an empty table rather
	// than freed memory.
	kfree(ata_force_tbl);
	ata_force_tbl = nullptr;
	ata_force_tbl_size = 0;
	if (!ata_force_param_buf[0])
		return;
	ata_force_tbl = (struct ata_force_entry *)kzalloc(sizeof(ata_force_tbl[0]) * size, GFP_KERNEL);
	if (!ata_force_tbl) {
		printk(KERN_WARNING "ata: failed to extend force table, libata.force ignored\n");
		return;
	}
	// Entries without PORT take the previous entry's port and device.
	int last_port = -1, last_device = -1;
	char *cur = ata_force_param_buf;
	int idx = 0;
	while (*cur != '\0') {
		struct ata_force_entry te = {last_port, last_device, {}};
		char *start = cur;
		// The text is copied for the warning before parsing cuts it up; the copy holds at most 127
		// characters, the parse uses the full entry.
		char saved[128];
		const char *p = start;
		unsigned n = 0;
		while (*p && *p != ',' && n < sizeof(saved) - 1)
			saved[n++] = *p++;
		saved[n] = '\0';
		const char *reason = "";
		// A rejected entry leaves last_port and last_device alone: in "1:udma4,2:bogus,noncq" the
		// quirk goes to port 1.
		if (ata_parse_force_one(&cur, &te, &reason)) {
			printk(KERN_WARNING "ata: failed to parse force parameter \"%s\" (%s)\n", saved, reason);
			continue;
		}
		ata_force_tbl[idx++] = te;
		last_port = te.port;
		last_device = te.device;
	}
	ata_force_tbl_size = idx;
}

namespace {

bool force_matches_dev(const ata_force_entry *fe, const struct ata_device *dev)
{
	int devno = dev->link->pmp + dev->devno;
	int alt_devno = devno;
	// On the host link a device also answers to its number plus 15, so number 1 can be written as
	// 1 or 16.
	if (ata_is_host_link(dev->link))
		alt_devno += 15;
	if (fe->port != -1 && fe->port != (int)dev->link->ap->print_id)
		return false;
	if (fe->device != -1 && fe->device != devno && fe->device != alt_devno)
		return false;
	return true;
}

} // namespace

extern "C" void ata_force_cbl(struct ata_port *ap)
{
	for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
		const ata_force_entry *fe = &ata_force_tbl[i];
		if (fe->port != -1 && fe->port != (int)ap->print_id)
			continue;
		if (fe->param.cbl == ATA_CBL_NONE)
			continue;
		ap->cbl = fe->param.cbl;
		ata_port_printk(ap, KERN_NOTICE, "FORCE: cable set to %s\n", fe->param.name);
		return;
	}
}

extern "C" void ata_force_link_limits(struct ata_link *link)
{
	bool did_spd = false;
	int linkno = link->pmp;
	// Unlike a device, the host link answers only to the number raised by 15.
	if (ata_is_host_link(link))
		linkno += 15;
	for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
		const ata_force_entry *fe = &ata_force_tbl[i];
		if (fe->port != -1 && fe->port != (int)link->ap->print_id)
			continue;
		if (fe->device != -1 && fe->device != linkno)
			continue;
		// One speed limit is taken, but link flags add up over the fitting entries, so the scan
		// runs to the end. The limit becomes a mask of the lowest speeds: 2 gives (1 << 2) - 1 =
		// 3, which allows 1.5 and 3.0 Gbps.
		if (!did_spd && fe->param.spd_limit) {
			link->hw_sata_spd_limit = (1u << fe->param.spd_limit) - 1;
			ata_link_printk(link, KERN_NOTICE, "FORCE: PHY spd limit set to %s\n", fe->param.name);
			did_spd = true;
		}
		if (fe->param.lflags) {
			link->flags |= fe->param.lflags;
			ata_link_printk(link, KERN_NOTICE, "FORCE: link flag 0x%x forced -> 0x%x\n", fe->param.lflags,
					link->flags);
		}
	}
}

extern "C" void ata_force_xfermask(struct ata_device *dev)
{
	for (int i = ata_force_tbl_size - 1; i >= 0; i--) {
		const ata_force_entry *fe = &ata_force_tbl[i];
		if (!force_matches_dev(fe, dev))
			continue;
		if (!fe->param.xfer_mask)
			continue;
		unsigned long pio_mask, mwdma_mask, udma_mask;
		ata_unpack_xfermask(fe->param.xfer_mask, &pio_mask, &mwdma_mask, &udma_mask);
		// Forcing a mode clears the faster classes and keeps the slower ones: an mwdma entry
		// zeroes the UDMA mask but leaves PIO as it was.
		if (udma_mask) {
			dev->udma_mask = udma_mask;
		} else if (mwdma_mask) {
			dev->udma_mask = 0;
			dev->mwdma_mask = mwdma_mask;
		} else {
			dev->udma_mask = 0;
			dev->mwdma_mask = 0;
			dev->pio_mask = pio_mask;
		}
		ata_dev_printk(dev, KERN_NOTICE, "FORCE: xfer_mask set to %s\n", fe->param.name);
		return;
	}
}

extern "C" void ata_force_horkage(struct ata_device *dev)
{
	for (int i = 0; i < ata_force_tbl_size; i++) {
		const ata_force_entry *fe = &ata_force_tbl[i];
		if (!force_matches_dev(fe, dev))
			continue;
		// Entries that would change nothing are passed over without a message. With "noncq,ncq"
		// the first sets the quirk and the second clears it again.
		if (!(~dev->horkage & fe->param.horkage_on) && !(dev->horkage & fe->param.horkage_off))
			continue;
		dev->horkage |= fe->param.horkage_on;
		dev->horkage &= ~fe->param.horkage_off;
		ata_dev_printk(dev, KERN_NOTICE, "FORCE: horkage modified (%s)\n", fe->param.name);
	}
}
