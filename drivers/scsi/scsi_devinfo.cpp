// The device-information list: (vendor, model) patterns with flag words
// that scanning applies to the units it finds. Built-in rows match by
// prefix; rows added by "scsi_mod.dev_flags" or /proc/scsi/device_info
// match exactly and are looked at first.
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

#include "scsi_devinfo.h"
#include "scsi_priv.h"

#undef MODULE_PARAM_PREFIX
// Keeps a linked list of rows, each pairing vendor and model patterns with a flag word, and
// answers lookups with the flags of the first row that matches. Setup parses the parameter string,
// copies the static table into heap rows, then creates a proc file whose writes go through the
// same parser. Exact rows join at the head and prefix rows at the tail, so list order alone
// decides which row wins. One spinlock guards insertion, lookup and the proc dump; teardown
// removes the proc file and then frees the rows without taking it.
#define MODULE_PARAM_PREFIX "scsi_mod."
#include <quarn/moduleparam.h>

namespace {

// One list row. The two text fields are not C strings: a prefix row has a NUL only if its text is
// shorter than the field, and an exact row is padded with spaces. Read them with a bound, as
// strnlen and %.8s do.
struct scsi_devinfo_entry {
	struct list_head dev_info_list;
	char vendor[8];
	char model[16];
	unsigned flags;
	unsigned compatible;
};

struct builtin_row {
	const char *vendor;
	const char *model;
	unsigned flags;
};

// Order is priority: rows are appended in this order and the lookup stops at the first match, so a
// specific model must stand before a shorter prefix of it for its own flags to apply. Keep vendors
// to 8 characters and models to 16, or they are cut when copied.
constexpr builtin_row scsi_static_device_list[] = {
	{"Aashima", "IMAGERY 2400SP", BLIST_NOLUN},
	{"CHINON", "CD-ROM CDS-431", BLIST_NOLUN},
	{"CHINON", "CD-ROM CDS-535", BLIST_NOLUN},
	{"DENON", "DRD-25X", BLIST_NOLUN},
	{"HITACHI", "DK312C", BLIST_NOLUN},
	{"HITACHI", "DK314C", BLIST_NOLUN},
	{"IBM", "2104-DU3", BLIST_NOLUN},
	{"IBM", "2104-TU3", BLIST_NOLUN},
	{"IMS", "CDD521/10", BLIST_NOLUN},
	{"MAXTOR", "XT-3280", BLIST_NOLUN},
	{"MAXTOR", "XT-4380S", BLIST_NOLUN},
	{"MAXTOR", "MXT-1240S", BLIST_NOLUN},
	{"MAXTOR", "XT-4170S", BLIST_NOLUN},
	{"MAXTOR", "XT-8760S", BLIST_NOLUN},
	{"MEDIAVIS", "RENO CD-ROMX2A", BLIST_NOLUN},
	{"MICROTEK", "ScanMakerIII", BLIST_NOLUN},
	{"NEC", "CD-ROM DRIVE:841", BLIST_NOLUN},
	{"PHILIPS", "PCA80SC", BLIST_NOLUN},
	{"RODIME", "RO3000S", BLIST_NOLUN},
	{"SUN", "SENA", BLIST_NOLUN},
	{"SANYO", "CRD-250S", BLIST_NOLUN},
	{"SEAGATE", "ST157N", BLIST_NOLUN},
	{"SEAGATE", "ST296", BLIST_NOLUN},
	{"SEAGATE", "ST1581", BLIST_NOLUN},
	{"SONY", "CD-ROM CDU-541", BLIST_NOLUN},
	{"SONY", "CD-ROM CDU-55S", BLIST_NOLUN},
	{"SONY", "CD-ROM CDU-561", BLIST_NOLUN},
	{"SONY", "CD-ROM CDU-8012", BLIST_NOLUN},
	{"SONY", "SDT-5000", BLIST_SELECT_NO_ATN},
	{"TANDBERG", "TDC 3600", BLIST_NOLUN},
	{"TEAC", "CD-R55S", BLIST_NOLUN},
	{"TEAC", "CD-ROM", BLIST_NOLUN},
	{"TEAC", "MT-2ST/45S2-27", BLIST_NOLUN},
	{"HP", "C1750A", BLIST_NOLUN},
	{"HP", "C1790A", BLIST_NOLUN},
	{"HP", "C2500A", BLIST_NOLUN},
	{"MEDIAVIS", "CDR-H93MV", BLIST_NOLUN},
	{"MICROTEK", "ScanMaker II", BLIST_NOLUN},
	{"MITSUMI", "CD-R CR-2201CS", BLIST_NOLUN},
	{"NEC", "D3856", BLIST_NOLUN},
	{"QUANTUM", "LPS525S", BLIST_NOLUN},
	{"QUANTUM", "PD1225S", BLIST_NOLUN},
	{"QUANTUM", "FIREBALL ST4.3S", BLIST_NOLUN},
	{"RELISYS", "Scorpio", BLIST_NOLUN},
	{"SANKYO", "CP525", BLIST_NOLUN},
	{"TEXEL", "CD-ROM", BLIST_NOLUN},
	{"transtec", "T5008", BLIST_NOREPORTLUN},
	{"YAMAHA", "CDR100", BLIST_NOLUN},
	{"YAMAHA", "CDR102", BLIST_NOLUN},
	{"YAMAHA", "CRW8424S", BLIST_NOLUN},
	{"YAMAHA", "CRW6416S", BLIST_NOLUN},
	{"", "Scanner", BLIST_NOLUN},
	{"3PARdata", "VV", BLIST_REPORTLUN2},
	{"ADAPTEC", "AACRAID", BLIST_FORCELUN},
	{"ADAPTEC", "Adaptec 5400S", BLIST_FORCELUN},
	{"AFT PRO", "-IX CF", BLIST_FORCELUN},
	{"BELKIN", "USB 2 HS-CF", BLIST_FORCELUN|BLIST_INQUIRY_36},
	{"BROWNIE", "1200U3P", BLIST_NOREPORTLUN},
	{"BROWNIE", "1600U3P", BLIST_NOREPORTLUN},
	{"CANON", "IPUBJD", BLIST_SPARSELUN},
	{"CBOX3", "USB Storage-SMC", BLIST_FORCELUN|BLIST_INQUIRY_36},
	{"CMD", "CRA-7280", BLIST_SPARSELUN},
	{"CNSI", "G7324", BLIST_SPARSELUN},
	{"CNSi", "G8324", BLIST_SPARSELUN},
	{"COMPAQ", "ARRAY CONTROLLER", BLIST_SPARSELUN|BLIST_LARGELUN|BLIST_REPORTLUN2|BLIST_MAX_512},
	{"COMPAQ", "LOGICAL VOLUME", BLIST_FORCELUN|BLIST_MAX_512},
	{"COMPAQ", "CR3500", BLIST_FORCELUN},
	{"COMPAQ", "MSA1000", BLIST_SPARSELUN|BLIST_NOSTARTONADD},
	{"COMPAQ", "MSA1000 VOLUME", BLIST_SPARSELUN|BLIST_NOSTARTONADD},
	{"COMPAQ", "HSV110", BLIST_NOSTARTONADD|BLIST_REPORTLUN2},
	{"DDN", "SAN DataDirector", BLIST_SPARSELUN},
	{"DEC", "HSG80", BLIST_NOSTARTONADD|BLIST_REPORTLUN2},
	{"DELL", "PV660F", BLIST_SPARSELUN},
	{"DELL", "PV660F   PSEUDO", BLIST_SPARSELUN},
	{"DELL", "PSEUDO DEVICE .", BLIST_SPARSELUN},
	{"DELL", "PV530F", BLIST_SPARSELUN},
	{"DELL", "PERCRAID", BLIST_FORCELUN},
	{"DGC", "RAID", BLIST_SPARSELUN},
	{"DGC", "DISK", BLIST_SPARSELUN},
	{"EMC", "Invista", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"EMC", "SYMMETRIX", BLIST_FORCELUN|BLIST_SPARSELUN|BLIST_LARGELUN},
	{"EMULEX", "MD21/S2     ESDI", BLIST_SINGLELUN},
	{"easyRAID", "16P", BLIST_NOREPORTLUN},
	{"easyRAID", "X6P", BLIST_NOREPORTLUN},
	{"easyRAID", "F8", BLIST_NOREPORTLUN},
	{"FSC", "CentricStor", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"Generic", "USB SD Reader", BLIST_FORCELUN|BLIST_INQUIRY_36},
	{"Generic", "USB Storage-SMC", BLIST_FORCELUN|BLIST_INQUIRY_36},
	{"Generic", "USB Storage-SMC", BLIST_FORCELUN|BLIST_INQUIRY_36},
	{"HITACHI", "DF400", BLIST_SPARSELUN},
	{"HITACHI", "DF500", BLIST_SPARSELUN},
	{"HITACHI", "DF600", BLIST_SPARSELUN},
	{"HITACHI", "DISK-SUBSYSTEM", BLIST_SPARSELUN|BLIST_LARGELUN|BLIST_ATTACH_PQ3},
	{"HITACHI", "OPEN-E", BLIST_SPARSELUN|BLIST_LARGELUN|BLIST_ATTACH_PQ3},
	{"HITACHI", "OP-C-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HITACHI", "3380-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HITACHI", "3390-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HITACHI", "6586-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HITACHI", "6588-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "A6189A", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "OPEN-", BLIST_REPORTLUN2},
	{"HP", "NetRAID-4M", BLIST_FORCELUN},
	{"HP", "HSV100", BLIST_NOSTARTONADD|BLIST_REPORTLUN2},
	{"HP", "C1557A", BLIST_FORCELUN},
	{"HP", "C3323-300", BLIST_NOTQ},
	{"HP", "C5713A", BLIST_NOREPORTLUN},
	{"HP", "DF400", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "DF500", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "DF600", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "OP-C-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "3380-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "3390-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "6586-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"HP", "6588-", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"IBM", "AuSaV1S2", BLIST_FORCELUN},
	{"IBM", "ProFibre 4000R", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"IBM", "2105", BLIST_RETRY_HWERROR},
	{"iomega", "jaz 1GB", BLIST_NOLUN|BLIST_NOTQ},
	{"IOMEGA", "Io20S         *F", BLIST_UNLOCK_KEY},
	{"INSITE", "Floptical   F*8I", BLIST_UNLOCK_KEY},
	{"INSITE", "I325VM", BLIST_UNLOCK_KEY},
	{"iRiver", "iFP Mass Driver", BLIST_INQUIRY_36|BLIST_NOT_LOCKABLE},
	{"LASOUND", "CDX7405", BLIST_SINGLELUN|BLIST_MAX5LUN},
	{"MATSHITA", "PD-1", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"MATSHITA", "DMC-LC5", BLIST_INQUIRY_36|BLIST_NOT_LOCKABLE},
	{"MATSHITA", "DMC-LC40", BLIST_INQUIRY_36|BLIST_NOT_LOCKABLE},
	{"Medion", "Flash XL  MMC/SD", BLIST_FORCELUN},
	{"MegaRAID", "LD", BLIST_FORCELUN},
	{"MICROP", "4110", BLIST_NOTQ},
	{"MYLEX", "DACARMRB", BLIST_REPORTLUN2},
	{"nCipher", "Fastness Crypto", BLIST_FORCELUN},
	{"NAKAMICH", "MJ-4.8S", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"NAKAMICH", "MJ-5.16S", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"NEC", "PD-1 ODX654P", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"NEC", "iStorage", BLIST_REPORTLUN2},
	{"NRC", "MBR-7", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"NRC", "MBR-7.4", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"PIONEER", "CD-ROM DRM-600", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"PIONEER", "CD-ROM DRM-602X", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"PIONEER", "CD-ROM DRM-604X", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"PIONEER", "CD-ROM DRM-624X", BLIST_FORCELUN|BLIST_SINGLELUN},
	{"Promise", "", BLIST_SPARSELUN},
	{"QUANTUM", "XP34301", BLIST_NOTQ},
	{"REGAL", "CDC-4X", BLIST_SINGLELUN|BLIST_MAX5LUN},
	{"SanDisk", "ImageMate CF-SD1", BLIST_FORCELUN},
	{"SEAGATE", "ST34555N", BLIST_NOTQ},
	{"SEAGATE", "ST3390N", BLIST_NOTQ},
	{"SGI", "RAID3", BLIST_SPARSELUN},
	{"SGI", "RAID5", BLIST_SPARSELUN},
	{"SGI", "TP9100", BLIST_REPORTLUN2},
	{"SGI", "Universal Xport", BLIST_NO_ULD_ATTACH},
	{"IBM", "Universal Xport", BLIST_NO_ULD_ATTACH},
	{"SMSC", "USB 2 HS-CF", BLIST_SPARSELUN|BLIST_INQUIRY_36},
	{"SONY", "CD-ROM CDU-8001", BLIST_SLOW_HANDSHAKE},
	{"SONY", "TSL", BLIST_FORCELUN},
	{"ST650211", "CF", BLIST_RETRY_HWERROR},
	{"SUN", "T300", BLIST_SPARSELUN},
	{"SUN", "T4", BLIST_SPARSELUN},
	{"TEXEL", "CD-ROM", BLIST_SLOW_HANDSHAKE},
	{"Tornado-", "F4", BLIST_NOREPORTLUN},
	{"TOSHIBA", "CDROM", BLIST_ISROM},
	{"TOSHIBA", "CD-ROM", BLIST_ISROM},
	{"USB2.0", "SMARTMEDIA/XD", BLIST_FORCELUN|BLIST_INQUIRY_36},
	{"WangDAT", "Model 2600", BLIST_SELECT_NO_ATN},
	{"WangDAT", "Model 3200", BLIST_SELECT_NO_ATN},
	{"WangDAT", "Model 1300", BLIST_SELECT_NO_ATN},
	{"WDC WD25", "00JB-00FUA0", BLIST_NOREPORTLUN},
	{"XYRATEX", "RS", BLIST_SPARSELUN|BLIST_LARGELUN},
	{"Zzyzx", "RocketStor 500S", BLIST_SPARSELUN},
	{"Zzyzx", "RocketStor 2000", BLIST_SPARSELUN},
};
// Pins the row count, so adding or dropping a row needs a change here too.
static_assert(ARRAY_SIZE(scsi_static_device_list) == 170);

// Holds at most 255 characters and a NUL. Parsing cuts it up in place, so it does not keep the
// whole string after setup.
char scsi_dev_flags[256];
// Used when no row matches and the unit brings no flags of its own. It can change at run time,
// which affects later lookups only.
unsigned scsi_default_dev_flags;
LIST_HEAD(scsi_dev_info_list);
// Scans read the list while /proc and the parameter add to it.
DEFINE_SPINLOCK(scsi_dev_info_lock);

// Fills a fixed field by row kind. In an 8-byte field "SONY" becomes "SONY" and one NUL for a
// prefix row, or "SONY" and four spaces for an exact row, because INQUIRY strings are padded with
// spaces. "MEDIAVIS" takes all 8 bytes and gets no ending in either case.
void scsi_strcpy_devinfo(const char *name, char *to, size_t to_length, const char *from, int compatible)
{
	size_t from_length = strlen(from);
	memcpy(to, from, from_length < to_length ? from_length : to_length);
	if (from_length < to_length) {
		if (compatible)
			to[from_length] = 0;
		else
			memset(to + from_length, ' ', to_length - from_length);
	}
	// Long text is cut, not refused: the row is still added and matches on the part that fits.
	if (from_length > to_length)
		printk(KERN_WARNING "%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo", name, from);
}

} // namespace

// Builds one row and links it in; lookups can see it as soon as the lock drops. strflags, when
// given, overrides flags. Duplicates are not checked for: the one nearest the head wins.
extern "C" int scsi_dev_info_list_add(int compatible, const char *vendor, const char *model, const char *strflags,
				      unsigned flags)
{
	// GFP_KERNEL may sleep, so the row is allocated and filled before the spinlock is taken.
	auto *devinfo = static_cast<struct scsi_devinfo_entry *>(kmalloc(sizeof(struct scsi_devinfo_entry), GFP_KERNEL));
	if (!devinfo) {
		printk(KERN_ERR "%s: no memory\n", "scsi_dev_info_list_add");
		return -ENOMEM;
	}
	scsi_strcpy_devinfo("vendor", devinfo->vendor, sizeof(devinfo->vendor), vendor, compatible);
	scsi_strcpy_devinfo("model", devinfo->model, sizeof(devinfo->model), model, compatible);
	// Base 0 lets the text choose its radix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
	// Text without a leading number gives 0 and no error.
	devinfo->flags = strflags ? simple_strtoul(strflags, nullptr, 0) : flags;
	devinfo->compatible = compatible;
	unsigned long irqflags;
	spin_lock_irqsave(&scsi_dev_info_lock, irqflags);
	// Prefix rows keep the order in which they were added. Exact rows are pushed on the front, so
	// the newest one beats older ones for the same unit.
	if (compatible)
		list_add_tail(&devinfo->dev_info_list, &scsi_dev_info_list);
	else
		list_add(&devinfo->dev_info_list, &scsi_dev_info_list);
	spin_unlock_irqrestore(&scsi_dev_info_lock, irqflags);
	return 0;
}

// Parses "vendor:model:flags" triples split by commas and adds an exact row for each:
// "V1:M1:0x2,V2:M2:4" gives V1/M1 the flags 2, then V2/M2 the flags 4. strsep writes NULs into
// dev_list, so it must be writable. Rows added before a bad triple stay in the list.
extern "C" int scsi_dev_info_list_add_str(char *dev_list)
{
	const char *sep = ",";
	// After an opening quote, a quote also ends the flags, so the closing one is not left attached
	// to the last number.
	if (dev_list[0] == '"') {
		dev_list++;
		sep = ",\"";
	}
	char *next = dev_list;
	int res = 0;
	char *vendor;
	// Ends when the text runs out (next is null), at an empty vendor, or after an error. An empty
	// string therefore adds nothing and returns 0, and a trailing comma is accepted.
	while (next && (vendor = strsep(&next, ":")) && *vendor && !res) {
		char *model = strsep(&next, ":");
		char *strflags = model ? strsep(&next, sep) : nullptr;
		if (!model || !strflags) {
			printk(KERN_ERR "%s: bad dev info string '%s' '%s' '%s'\n", "scsi_dev_info_list_add_str", vendor,
			       model ? model : "", strflags ? strflags : "");
			res = -EINVAL;
		} else {
			res = scsi_dev_info_list_add(0, vendor, model, strflags, 0);
		}
	}
	return res;
}

// Returns 1 on a match, else 0. For an exact row vendor and model need 8 and 16 readable bytes,
// and padding counts: "DF400" padded to 16 bytes does not match a "DF400F" unit, while the same
// text as a prefix row does.
extern "C" unsigned scsi_devinfo_match(const char *entry_vendor, const char *entry_model, int compatible,
				       const char *vendor, const char *model)
{
	if (!compatible)
		return !memcmp(entry_vendor, vendor, 8) && !memcmp(entry_model, model, 16);
	// A compatible row is a prefix, after any spaces the device leads with;
	// the comparison stays inside the device's field, whose copy may end
	// right after the 36 bytes of a short INQUIRY answer.
	size_t vmax = 8, mmax = 16;
	// Each skipped space also shortens what may still be read: two leading blanks leave vmax at 6.
	while (vmax > 0 && *vendor == ' ') {
		vmax--;
		vendor++;
	}
	// A pattern that fills its field has no NUL, hence strnlen. For "HITACHI" vlen is 7, so the
	// eighth vendor byte is not compared.
	size_t vlen = strnlen(entry_vendor, 8);
	if (memcmp(entry_vendor, vendor, vlen < vmax ? vlen : vmax))
		return 0;
	while (mmax > 0 && *model == ' ') {
		mmax--;
		model++;
	}
	size_t mlen = strnlen(entry_model, 16);
	return !memcmp(entry_model, model, mlen < mmax ? mlen : mmax);
}

// Finds the flags for a unit, which may be passed as null. A matching row wins even over
// forced_devinfo_flags, which is only a fallback placed ahead of the global default; a forced
// value of 0 counts as none.
extern "C" unsigned scsi_devinfo_lookup(struct scsi_device *sdev, const char *vendor, const char *model)
{
	unsigned result = sdev && sdev->forced_devinfo_flags ? sdev->forced_devinfo_flags : scsi_default_dev_flags;
	unsigned long irqflags;
	spin_lock_irqsave(&scsi_dev_info_lock, irqflags);
	struct scsi_devinfo_entry *e;
	list_for_each_entry(e, &scsi_dev_info_list, dev_info_list) {
		if (scsi_devinfo_match(e->vendor, e->model, e->compatible, vendor, model)) {
			result = e->flags;
			break;
		}
	}
	spin_unlock_irqrestore(&scsi_dev_info_lock, irqflags);
	return result;
}

namespace {

// Prints one row per pass and walks the list afresh to position i each time, because the lock is
// dropped between rows and no pointer into the list may be kept. The work grows with the square of
// the row count.
int proc_scsi_devinfo_show(struct seq_file *s, void *)
{
	// Copied out under the lock: the printing may sleep.
	unsigned long irqflags;
	struct scsi_devinfo_entry copy;
	for (unsigned i = 0;; i++) {
		bool found = false;
		unsigned k = 0;
		spin_lock_irqsave(&scsi_dev_info_lock, irqflags);
		struct scsi_devinfo_entry *e;
		list_for_each_entry(e, &scsi_dev_info_list, dev_info_list) {
			// The test uses k before counting it, so i = 0 takes the first row. Once i reaches the
			// row count nothing is found and the dump ends.
			if (k++ == i) {
				copy = *e;
				found = true;
				break;
			}
		}
		spin_unlock_irqrestore(&scsi_dev_info_lock, irqflags);
		if (!found)
			return 0;
		seq_printf(s, "'%.8s' '%.16s' 0x%x\n", copy.vendor, copy.model, copy.flags);
	}
}

int proc_scsi_devinfo_open(struct inode *inode, struct file *file)
{
	return single_open(file, proc_scsi_devinfo_show, nullptr);
}

// Treats each write as a complete string for the parser, so a triple cannot be spread over two
// writes. ppos is not used.
ssize_t proc_scsi_devinfo_write(struct file *file, const char *buf, size_t length, loff_t *ppos)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!buf || length > PAGE_SIZE)
		return -EINVAL;
	// The parser modifies its input and buf points to user memory, so it works on a kernel copy.
	char *buffer = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!buffer)
		return -ENOMEM;
	// The full length is reported once the text reaches the parser, whatever the parser returns; a
	// malformed triple shows up in the log.
	ssize_t err = length;
	if (copy_from_user(buffer, buf, length)) {
		err = -EFAULT;
		goto out;
	}
	// The parser needs a NUL. A shorter write leaves room to add one; a write of exactly PAGE_SIZE
	// must carry its own as the last byte.
	if (length < PAGE_SIZE)
		buffer[length] = 0;
	else if (buffer[PAGE_SIZE - 1]) {
		err = -EINVAL;
		goto out;
	}
	(void)scsi_dev_info_list_add_str(buffer);
out:
	free_page(reinterpret_cast<unsigned long>(buffer));
	return err;
}

const struct file_operations scsi_devinfo_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = proc_scsi_devinfo_write,
	.open = proc_scsi_devinfo_open,
	.release = single_release,
};

} // namespace

// Mode 0 keeps the string out of sysfs, while the numeric default below can be read and changed
// there.
module_param_string(dev_flags, scsi_dev_flags, sizeof(scsi_dev_flags), 0);
module_param_named(default_dev_flags, scsi_default_dev_flags, uint, 0644);

// The proc file comes last, so user writes cannot arrive before the built-in rows are in. A
// failure at any step, including a malformed dev_flags string, frees the rows added so far and is
// returned.
extern "C" int scsi_init_devinfo(void)
{
	int error = scsi_dev_info_list_add_str(scsi_dev_flags);
	if (error)
		goto fail;
	for (const builtin_row &r : scsi_static_device_list) {
		error = scsi_dev_info_list_add(1, r.vendor, r.model, nullptr, r.flags);
		if (error)
			goto fail;
	}
	if (!proc_create_data("device_info", S_IFREG | 0644, proc_scsi, &scsi_devinfo_proc_fops, nullptr)) {
		error = -ENOMEM;
		goto fail;
	}
	return 0;
fail:
	scsi_exit_devinfo();
	return error;
}

// Also serves as the failure path of setup, so it accepts a partly filled or empty list. The loop
// takes no lock: lookups and additions must have ended by now.
extern "C" void scsi_exit_devinfo(void)
{
	// Goes first so that no new open can reach rows that are being freed.
	remove_proc_entry("device_info", proc_scsi);
	while (!list_empty(&scsi_dev_info_list)) {
		auto *e = list_entry(scsi_dev_info_list.next, struct scsi_devinfo_entry, dev_info_list);
		list_del(&e->dev_info_list);
		kfree(e);
	}
}
