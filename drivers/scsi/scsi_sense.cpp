// Sense data in both formats, the midlayer's name tables and its printed
// reports of commands, results and sense, and the BIOS geometry answer.
// Nothing here keeps state.
#include <quarn/blockdev.h>
#include <quarn/genhd.h>
#include <quarn/kernel.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/scsi.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Reduces fixed or descriptor sense data to one header. Returns 1 if the response code is of a
// known kind, else 0. The header is cleared first, so fields that the data is too short for read
// as 0.
extern "C" int scsi_normalize_sense(const unsigned char *sense, int len, struct scsi_sense_hdr *sshdr)
{
	memset(sshdr, 0, sizeof(*sshdr));
	if (!sense || len <= 0)
		return 0;
	sshdr->response_code = sense[0] & 0x7f;
	if ((sshdr->response_code & 0x70) != 0x70)
		return 0;
	// Descriptor format, 0x72 and up, packs key, ASC and ASCQ into bytes 1 to 3. Fixed format has
	// the key in byte 2 and the codes in bytes 12 and 13.
	if (sshdr->response_code > 0x71) {
		if (len > 1)
			sshdr->sense_key = sense[1] & 0x0f;
		if (len > 2)
			sshdr->asc = sense[2];
		if (len > 3)
			sshdr->ascq = sense[3];
		if (len > 7)
			sshdr->additional_length = sense[7];
	} else {
		if (len > 2)
			sshdr->sense_key = sense[2] & 0x0f;
		if (len > 7) {
			// Byte 7 counts what follows the first 8 bytes, and the buffer length caps it. A count
			// of 10 gives 18, so both codes are read; a count of 4 gives 12, so both stay 0.
			int usable = sense[7] + 8 < len ? sense[7] + 8 : len;
			if (usable > 12)
				sshdr->asc = sense[12];
			if (usable > 13)
				sshdr->ascq = sense[13];
		}
	}
	return 1;
}

extern "C" int scsi_command_normalize_sense(struct scsi_command *cmd, struct scsi_sense_hdr *sshdr)
{
	return scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, sshdr);
}

// Walks the descriptors behind the 8 byte header and returns a pointer into sense at the first one
// of the wanted type, or null if there is none or the data isn't in descriptor format.
extern "C" const unsigned char *scsi_sense_desc_find(const unsigned char *sense, int len, int desc_type)
{
	if (len < 8 || !sense[7] || (sense[0] != 0x72 && sense[0] != 0x73))
		return nullptr;
	// The smaller of the claimed and the available length: a claim of 40 in a 32 byte buffer
	// leaves 24 bytes to search.
	int add_len = sense[7] < len - 8 ? sense[7] : len - 8;
	const unsigned char *descs = sense + 8;
	for (int k = 0; k < add_len;) {
		const unsigned char *d = descs + k;
		// A type byte in the very last position has no length byte after it. It may still match,
		// but the walk can't go on from there.
		int desc_len = k < add_len - 1 ? d[1] : -1;
		if (d[0] == desc_type)
			return d;
		if (desc_len < 0)
			break;
		// The length doesn't count the type and length bytes themselves, so a descriptor with
		// length 10 takes up 12.
		k += desc_len + 2;
	}
	return nullptr;
}

// Fetches the information field, which for many commands is the block address in error. Returns 1
// and sets *info_out, or returns 0 and leaves it alone.
extern "C" int scsi_get_sense_info_fld(const unsigned char *sense, int len, u64 *info_out)
{
	if (len < 7)
		return 0;
	switch (sense[0] & 0x7f) {
	case 0x70:
	case 0x71:
		// The top bit of byte 0 is the valid bit; without it, bytes 3 to 6 mean nothing.
		if (!(sense[0] & 0x80))
			return 0;
		*info_out = (u64)((u32)sense[3] << 24 | (u32)sense[4] << 16 | (u32)sense[5] << 8 | sense[6]);
		return 1;
	case 0x72:
	case 0x73: {
		const unsigned char *d = scsi_sense_desc_find(sense, len, 0);
		// Type 0 is the information descriptor, and its additional length is fixed at 10.
		if (!d || d[1] != 0x0a)
			return 0;
		u64 v = 0;
		// The field is 64 bits here, big-endian, against 32 in fixed format.
		for (int i = 4; i < 12; i++)
			v = v << 8 | d[i];
		*info_out = v;
		return 1;
	}
	default:
		return 0;
	}
}

// Writes only the bytes that carry something, so the caller must clear the buffer first. It takes
// at least 8 bytes in descriptor format and 14 in fixed format.
extern "C" void scsi_build_sense_buffer(int desc, unsigned char *buf, u8 key, u8 asc, u8 ascq)
{
	if (desc) {
		buf[0] = 0x72;
		buf[1] = key;
		buf[2] = asc;
		buf[3] = ascq;
		buf[7] = 0;
	} else {
		buf[0] = 0x70;
		buf[2] = key;
		// Ten more bytes make 18 in all, enough for scsi_normalize_sense() to accept bytes 12 and
		// 13.
		buf[7] = 0x0a;
		buf[12] = asc;
		buf[13] = ascq;
	}
}

namespace {

// Indexed by sense key, so the order matters. Key 15 has no entry and is printed as a number.
constexpr const char *sense_key_names[] = {
	"No Sense",	  "Recovered Error", "Not Ready",    "Medium Error", "Hardware Error",
	"Illegal Request", "Unit Attention",  "Data Protect", "Blank Check",  "Vendor Specific(9)",
	"Copy Aborted",	  "Aborted Command", "Equal",	     "Volume Overflow", "Miscompare",
};

// This table and the two after it are indexed by value, so a new name must go in at its own
// number.
constexpr const char *host_byte_names[] = {
	"DID_OK",     "DID_NO_CONNECT", "DID_BUS_BUSY",    "DID_TIME_OUT",   "DID_BAD_TARGET",
	"DID_ABORT",  "DID_PARITY",	"DID_ERROR",	   "DID_RESET",	     "DID_BAD_INTR",
	"DID_PASSTHROUGH", "DID_SOFT_ERROR", "DID_IMM_RETRY", "DID_REQUEUE",
};
constexpr const char *driver_byte_names[] = {
	"DRIVER_OK",	 "DRIVER_BUSY",	   "DRIVER_SOFT", "DRIVER_MEDIA", "DRIVER_ERROR",
	"DRIVER_INVALID", "DRIVER_TIMEOUT", "DRIVER_HARD", "DRIVER_SENSE",
};
constexpr const char *suggestion_names[] = {
	"SUGGEST_OK", "SUGGEST_RETRY", "SUGGEST_ABORT", "SUGGEST_REMAP", "SUGGEST_DIE",
	"SUGGEST_5",  "SUGGEST_6",     "SUGGEST_7",	"SUGGEST_SENSE",
};

// Status codes have gaps, so each name carries its value and the table is searched.
struct status_name {
	unsigned char status;
	const char *name;
};
constexpr status_name status_names[] = {
	{0x00, "Good"},
	{0x02, "Check Condition"},
	{0x04, "Condition Met"},
	{0x08, "Busy"},
	{0x10, "Intermediate"},
	{0x14, "Intermediate-Condition Met"},
	{0x18, "Reservation Conflict"},
	{0x22, "Command Terminated"},
	{0x28, "Task set Full"},
	{0x30, "ACA Active"},
	{0x40, "Task Aborted"},
};

struct opcode_name {
	unsigned char op;
	const char *name;
};
// Opcodes missing here print as reserved. Those that scsi_print_opcode_name() sorts out by service
// action, such as 0x9e and 0xa3, are left out because they never get as far as this table.
constexpr opcode_name opcode_names[] = {
	{0x00, "Test Unit Ready"},
	{0x01, "Rezero Unit/Rewind"},
	{0x03, "Request Sense"},
	{0x04, "Format Unit/Medium"},
	{0x05, "Read Block Limits"},
	{0x07, "Reasssign Blocks"},
	{0x08, "Read(6)"},
	{0x0a, "Write(6)"},
	{0x0b, "Seek(6)"},
	{0x0f, "Read Reverse"},
	{0x10, "Write Filemarks"},
	{0x11, "Space"},
	{0x12, "Inquiry"},
	{0x13, "Verify(6)"},
	{0x14, "Recover Buffered Data"},
	{0x15, "Mode Select(6)"},
	{0x16, "Reserve(6)"},
	{0x17, "Release(6)"},
	{0x18, "Copy"},
	{0x19, "Erase"},
	{0x1a, "Mode Sense(6)"},
	{0x1b, "Start/Stop Unit"},
	{0x1c, "Receive Diagnostic"},
	{0x1d, "Send Diagnostic"},
	{0x1e, "Prevent/Allow Medium Removal"},
	{0x23, "Read Format Capacities"},
	{0x24, "Set Window"},
	{0x25, "Read Capacity(10)"},
	{0x28, "Read(10)"},
	{0x29, "Read Generation"},
	{0x2a, "Write(10)"},
	{0x2b, "Seek(10)"},
	{0x2c, "Erase(10)"},
	{0x2d, "Read updated block"},
	{0x2e, "Write Verify(10)"},
	{0x2f, "Verify(10)"},
	{0x30, "Search High"},
	{0x31, "Search Equal"},
	{0x32, "Search Low"},
	{0x33, "Set Limits"},
	{0x34, "Prefetch/Read Position"},
	{0x35, "Synchronize Cache(10)"},
	{0x36, "Lock/Unlock Cache(10)"},
	{0x37, "Read Defect Data(10)"},
	{0x38, "Medium Scan"},
	{0x39, "Compare"},
	{0x3a, "Copy Verify"},
	{0x3b, "Write Buffer"},
	{0x3c, "Read Buffer"},
	{0x3d, "Update Block"},
	{0x3e, "Read Long(10)"},
	{0x3f, "Write Long(10)"},
	{0x40, "Change Definition"},
	{0x41, "Write Same(10)"},
	{0x42, "Read sub-channel"},
	{0x43, "Read TOC/PMA/ATIP"},
	{0x44, "Read density support"},
	{0x45, "Play audio(10)"},
	{0x46, "Get configuration"},
	{0x47, "Play audio msf"},
	{0x48, "Play audio track/index"},
	{0x49, "Play track relative(10)"},
	{0x4a, "Get event status notification"},
	{0x4b, "Pause/resume"},
	{0x4c, "Log Select"},
	{0x4d, "Log Sense"},
	{0x4e, "Stop play/scan"},
	{0x50, "Xdwrite"},
	{0x51, "Xpwrite, Read disk info"},
	{0x52, "Xdread, Read track info"},
	{0x53, "Reserve track"},
	{0x54, "Send OPC info"},
	{0x55, "Mode Select(10)"},
	{0x56, "Reserve(10)"},
	{0x57, "Release(10)"},
	{0x58, "Repair track"},
	{0x59, "Read master cue"},
	{0x5a, "Mode Sense(10)"},
	{0x5b, "Close track/session"},
	{0x5c, "Read buffer capacity"},
	{0x5d, "Send cue sheet"},
	{0x5e, "Persistent reserve in"},
	{0x5f, "Persistent reserve out"},
	{0x80, "Xdwrite(16)"},
	{0x81, "Rebuild(16)"},
	{0x82, "Regenerate(16)"},
	{0x83, "Extended copy"},
	{0x84, "Receive copy results"},
	{0x85, "ATA command pass through(16)"},
	{0x86, "Access control in"},
	{0x87, "Access control out"},
	{0x88, "Read(16)"},
	{0x89, "Memory Export Out(16)"},
	{0x8a, "Write(16)"},
	{0x8c, "Read attributes"},
	{0x8d, "Write attributes"},
	{0x8e, "Write and verify(16)"},
	{0x8f, "Verify(16)"},
	{0x90, "Pre-fetch(16)"},
	{0x91, "Synchronize cache(16)"},
	{0x92, "Lock/unlock cache(16)"},
	{0x93, "Write same(16)"},
	{0xa0, "Report luns"},
	{0xa1, "ATA command pass through(12)/Blank"},
	{0xa2, "Security protocol in"},
	{0xa5, "Move medium/play audio(12)"},
	{0xa6, "Exchange medium"},
	{0xa7, "Move medium attached"},
	{0xa8, "Read(12)"},
	{0xaa, "Write(12)"},
	{0xac, "Erase(12), Get Performance"},
	{0xad, "Read DVD structure"},
	{0xae, "Write and verify(12)"},
	{0xaf, "Verify(12)"},
	{0xb0, "Search data high(12)"},
	{0xb1, "Search data equal(12)"},
	{0xb2, "Search data low(12)"},
	{0xb3, "Set limits(12)"},
	{0xb4, "Read element status attached"},
	{0xb5, "Security protocol out"},
	{0xb6, "Send volume tag, set streaming"},
	{0xb7, "Read defect data(12)"},
	{0xb8, "Read element status"},
	{0xb9, "Read CD msf"},
	{0xba, "Redundancy group (in), Scan"},
	{0xbb, "Redundancy group (out), Set cd-rom speed"},
	{0xbc, "Spare (in), Play cd"},
	{0xbd, "Spare (out), Mechanism status"},
	{0xbe, "Volume set (in), Read cd"},
	{0xbf, "Volume set (out), Send DVD structure"},
};

// Some opcodes cover several commands, told apart by a service action in the CDB. Each such opcode
// has a small table of its own below.
struct sa_name {
	unsigned char sa;
	const char *name;
};
constexpr sa_name maint_in[] = {
	{0x05, "Report device identifier"},
	{0x0a, "Report target port groups"},
	{0x0b, "Report aliases"},
	{0x0c, "Report supported operation codes"},
	{0x0d, "Report supported task management functions"},
	{0x0e, "Report priority"},
	{0x0f, "Report timestamp"},
};
constexpr sa_name maint_out[] = {
	{0x06, "Set device identifier"},
	{0x0a, "Set target port groups"},
	{0x0b, "Change aliases"},
	{0x0e, "Set priority"},
	{0x0f, "Set timestamp"},
};
constexpr sa_name serv_in12[] = {{0x01, "Read media serial number"}};
constexpr sa_name serv_in16[] = {{0x10, "Read capacity(16)"}, {0x11, "Read long(16)"}};
constexpr sa_name serv_out16[] = {{0x11, "Write long(16)"}, {0x1f, "Notify data transfer device(16)"}};

// A count of 0 is fine even with a null table: the loop doesn't run and the result is null.
const char *scsi_service_action_name(const sa_name *table, unsigned count, unsigned sa)
{
	for (unsigned i = 0; i < count; i++)
		if (table[i].sa == sa)
			return table[i].name;
	return nullptr;
}

const char *opcode_lookup(unsigned char op)
{
	for (const opcode_name &o : opcode_names)
		if (o.op == op)
			return o.name;
	return nullptr;
}

// Prints a name for the command, or its numbers if there is none, without ending the line. cdb_len
// is the length known to the caller, 0 if it isn't known.
void scsi_print_opcode_name(const unsigned char *cdb, int cdb_len)
{
	unsigned char op = cdb[0];
	if (op == VARIABLE_LENGTH_CMD) {
		// Byte 7 holds the length beyond the first 8 bytes, so 0x18 means a 32 byte command. Under
		// 10 bytes there is no room for the service action in bytes 8 and 9.
		int len = cdb[7] + 8;
		if (len < 10) {
			printk("short variable length command, len=%d ext_len=%d", len, cdb_len);
			return;
		}
		unsigned sa = (unsigned)cdb[8] << 8 | cdb[9];
		printk("cdb[0]=0x%x, sa=0x%x", op, sa);
		if (cdb_len > 0 && len != cdb_len)
			printk(", in_cdb_len=%d, ext_len=%d", len, cdb_len);
		return;
	}
	const sa_name *table = nullptr;
	unsigned count = 0;
	bool service_action = true;
	switch (op) {
	case 0xa3:
		table = maint_in, count = ARRAY_SIZE(maint_in);
		break;
	case 0xa4:
		table = maint_out, count = ARRAY_SIZE(maint_out);
		break;
	case 0xab:
		table = serv_in12, count = ARRAY_SIZE(serv_in12);
		break;
	// Has service actions but no table, so it always prints as numbers.
	case 0xa9:
		break;
	case 0x9e:
		table = serv_in16, count = ARRAY_SIZE(serv_in16);
		break;
	case 0x9f:
		table = serv_out16, count = ARRAY_SIZE(serv_out16);
		break;
	default:
		service_action = false;
	}
	if (service_action) {
		// The service action is the low five bits of byte 1. For opcode 0x9e, a byte of 0x10 gives
		// "Read capacity(16)".
		unsigned sa = cdb[1] & 0x1f;
		const char *name = scsi_service_action_name(table, count, sa);
		if (name)
			printk("%s", name);
		else
			printk("cdb[0]=0x%x, sa=0x%x", op, sa);
		return;
	}
	// From 0xc0 up the opcodes are vendor specific, so no standard name can apply.
	if (op >= 0xc0) {
		printk("cdb[0]=0x%x (vendor)", op);
		return;
	}
	const char *name = opcode_lookup(op);
	if (name)
		printk("%s", name);
	else
		printk("cdb[0]=0x%x (reserved)", op);
}

// Prints 16 bytes to a row. Each row opens with its own newline, which also ends whatever text the
// caller left on the line.
void print_hex_lines(const unsigned char *buf, int n)
{
	for (int k = 0; k < n; k++) {
		if (!(k % 16)) {
			printk("\n");
			printk(KERN_INFO "        ");
		}
		printk("%02x ", buf[k]);
	}
	printk("\n");
}

// Fills sshdr in either case. Data that can't be decoded is dumped, at most 32 bytes of it, and
// the header's key and codes are then 0, so callers can go on to print it.
void scsi_decode_or_dump_sense(const unsigned char *sense, int len, struct scsi_sense_hdr *sshdr)
{
	if (!scsi_normalize_sense(sense, len, sshdr)) {
		printk("Unrecognized sense data (in hex):");
		print_hex_lines(sense, len < 32 ? len : 32);
	}
}

// Prints what the header doesn't carry: all the raw bytes for descriptor format; the information
// field and the mark bits for fixed format.
void scsi_print_sense_extras(const unsigned char *sense, int len, const struct scsi_sense_hdr *sshdr)
{
	if (sshdr->response_code > 0x71) {
		if (!sshdr->additional_length)
			return;
		printk("Descriptor sense data with sense descriptors (in hex):");
		// The 8 byte header plus the descriptors, cut to the buffer if the device claims more.
		int n = sshdr->additional_length + 8;
		print_hex_lines(sense, n < len ? n : len);
		return;
	}
	char line[80];
	int r = 0;
	line[0] = 0;
	// Shown only if the valid bit is set, as in scsi_get_sense_info_fld().
	if (len > 6 && (sense[0] & 0x80))
		r += scnprintf(line + r, sizeof(line) - r, "Info fld=0x%x",
			       (u32)sense[3] << 24 | (u32)sense[4] << 16 | (u32)sense[5] << 8 | sense[6]);
	if (len > 2) {
		static constexpr struct {
			unsigned char bit;
			const char *name;
		} marks[] = {{0x80, "FMK"}, {0x40, "EOM"}, {0x20, "ILI"}};
		// The top bits of byte 2, above the sense key: filemark, end of medium, incorrect length.
		// A byte of 0xa0 prints "FMK, ILI"; r tells whether a comma is needed.
		for (auto &m : marks)
			if (sense[2] & m.bit)
				r += scnprintf(line + r, sizeof(line) - r, "%s%s", r ? ", " : "", m.name);
	}
	if (r)
		printk("%s\n", line);
}

} // namespace

extern "C" const char *scsi_sense_key_string(unsigned char key)
{
	return key < ARRAY_SIZE(sense_key_names) ? sense_key_names[key] : nullptr;
}

// Looks for the exact pair first, packed as ASC * 256 + ASCQ, so 0x29 and 0x01 are sought as
// 0x2901. Null if neither table knows it.
extern "C" const char *scsi_extd_sense_format(unsigned char asc, unsigned char ascq)
{
	unsigned short code = asc << 8 | ascq;
	for (unsigned i = 0; i < scsi_additional_sense_count; i++)
		if (scsi_additional_sense_rows[i].code12 == code)
			return scsi_additional_sense_rows[i].text;
	// Some ASCs give a whole range of ASCQs one meaning. These come second, so an exact entry
	// wins; their text can have a %x for the ASCQ.
	for (unsigned i = 0; i < scsi_additional_sense_range_count; i++) {
		const scsi_asc_range_row &r = scsi_additional_sense_ranges[i];
		if (r.asc == asc && ascq >= r.ascq_lo && ascq <= r.ascq_hi)
			return r.fmt;
	}
	return nullptr;
}

extern "C" void scsi_print_status(unsigned char status)
{
	for (const status_name &s : status_names)
		if (s.status == status) {
			printk("%s", s.name);
			return;
		}
	printk("%s", "Unknown status");
}

extern "C" void scsi_show_result(int result)
{
	// The driver byte holds two values: the low four bits are the driver status, the high four a
	// suggestion. So 0x28 prints DRIVER_SENSE,SUGGEST_ABORT. Values past a table's end print as
	// "invalid".
	unsigned hb = host_byte(result), db = driver_byte(result);
	printk("Result: hostbyte=%s driverbyte=%s,%s\n", hb < ARRAY_SIZE(host_byte_names) ? host_byte_names[hb] : "invalid",
	       (db & 0xf) < ARRAY_SIZE(driver_byte_names) ? driver_byte_names[db & 0xf] : "invalid",
	       (db >> 4) < ARRAY_SIZE(suggestion_names) ? suggestion_names[db >> 4] : "invalid");
}

// Writes "driver device: ", plus "[disk] " if the request has a disk, and returns the length.
// scnprintf() returns what was really stored, so even after a cut-off the second write starts
// inside the buffer.
extern "C" int scsi_cmd_prefix(struct scsi_command *cmd, char *buf, int size)
{
	struct scsi_device *sdev = cmd->device;
	int n = scnprintf(buf, size, "%s %s: ", dev_driver_string(&sdev->sdev_gendev), dev_name(&sdev->sdev_gendev));
	if (cmd->request && cmd->request->disk)
		n += scnprintf(buf + n, size - n, "[%s] ", cmd->request->disk->name);
	return n;
}

extern "C" void scsi_print_result(struct scsi_command *cmd)
{
	char prefix[80];
	scsi_cmd_prefix(cmd, prefix, sizeof(prefix));
	printk(KERN_INFO "%s", prefix);
	scsi_show_result(cmd->result);
}

extern "C" void scsi_show_sense_hdr(const struct scsi_sense_hdr *sshdr)
{
	const char *name = scsi_sense_key_string(sshdr->sense_key);
	if (name)
		printk("Sense Key : %s ", name);
	else
		printk("Sense Key : 0x%x ", sshdr->sense_key);
	// The odd response codes, 0x71 and 0x73, report an error from an earlier command; the even
	// ones belong to the current command.
	printk("%s", sshdr->response_code >= 0x70 && (sshdr->response_code & 1) ? "[deferred] " : "[current] ");
	if (sshdr->response_code > 0x71)
		printk("[descriptor]");
	printk("\n");
}

// Prints the text for the code pair, or the raw numbers. From 0x80 up an ASC or ASCQ is vendor
// specific and is marked so.
extern "C" void scsi_show_extd_sense(unsigned char asc, unsigned char ascq)
{
	const char *text = scsi_extd_sense_format(asc, ascq);
	if (text) {
		// Only a text with a %x in it is used as a format; all others go through %s.
		if (strstr(text, "%x")) {
			printk("Add. Sense: ");
			printk(text, ascq);
		} else {
			printk("Add. Sense: %s", text);
		}
	} else if (asc >= 0x80) {
		printk("<<vendor>> ASC=0x%x ASCQ=0x%x", asc, ascq);
	} else if (ascq >= 0x80) {
		printk("ASC=0x%x <<vendor>> ASCQ=0x%x", asc, ascq);
	} else {
		printk("ASC=0x%x ASCQ=0x%x", asc, ascq);
	}
	printk("\n");
}

// Takes two lines, the key and then the additional sense. The helpers end their lines themselves,
// so the name is printed again before the second.
extern "C" void scsi_print_sense_hdr(const char *name, const struct scsi_sense_hdr *sshdr)
{
	printk(KERN_INFO "%s: ", name);
	scsi_show_sense_hdr(sshdr);
	printk(KERN_INFO "%s: ", name);
	scsi_show_extd_sense(sshdr->asc, sshdr->ascq);
}

extern "C" void scsi_cmd_print_sense_hdr(struct scsi_command *cmd, const char *desc,
					 const struct scsi_sense_hdr *sshdr)
{
	char prefix[80];
	scsi_cmd_prefix(cmd, prefix, sizeof(prefix));
	printk(KERN_INFO "%s%s: ", prefix, desc);
	scsi_show_sense_hdr(sshdr);
	printk(KERN_INFO "%s%s: ", prefix, desc);
	scsi_show_extd_sense(sshdr->asc, sshdr->ascq);
}

// Full report from a raw buffer: key, format details, then additional sense. sshdr is filled even
// for undecodable data, so the later steps have something to print.
extern "C" void __scsi_print_sense(const char *name, const unsigned char *sense, int len)
{
	struct scsi_sense_hdr sshdr;
	printk(KERN_INFO "%s: ", name);
	scsi_decode_or_dump_sense(sense, len, &sshdr);
	scsi_show_sense_hdr(&sshdr);
	scsi_print_sense_extras(sense, len, &sshdr);
	printk(KERN_INFO "%s: ", name);
	scsi_show_extd_sense(sshdr.asc, sshdr.ascq);
}

extern "C" void scsi_print_sense(const char *devclass, struct scsi_command *cmd)
{
	struct scsi_sense_hdr sshdr;
	char prefix[80];
	scsi_cmd_prefix(cmd, prefix, sizeof(prefix));
	printk(KERN_INFO "%s", prefix);
	scsi_decode_or_dump_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
	scsi_show_sense_hdr(&sshdr);
	scsi_print_sense_extras(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
	printk(KERN_INFO "%s", prefix);
	scsi_show_extd_sense(sshdr.asc, sshdr.ascq);
}

// For a bare CDB with no command around it. The length comes from the opcode through
// scsi_command_size(), and the 0 turns off the length comparison in scsi_print_opcode_name().
extern "C" void __scsi_print_command(const unsigned char *cdb)
{
	scsi_print_opcode_name(cdb, 0);
	unsigned len = scsi_command_size(cdb);
	for (unsigned k = 0; k < len; k++)
		printk(" %02x", cdb[k]);
	printk("\n");
}

extern "C" void scsi_print_command(struct scsi_command *cmd)
{
	if (!cmd->cmnd)
		return;
	char prefix[80];
	scsi_cmd_prefix(cmd, prefix, sizeof(prefix));
	printk(KERN_INFO "%sCDB: ", prefix);
	// The real length is known here, so a variable length command whose own length differs gets
	// both printed.
	scsi_print_opcode_name(cmd->cmnd, cmd->cmd_len);
	printk(":");
	for (unsigned k = 0; k < cmd->cmd_len; k++)
		printk(" %02x", cmd->cmnd[k]);
	printk("\n");
}

// Geometry

extern "C" int scsi_partsize(const unsigned char *area, unsigned long capacity, unsigned int *cyls,
			     unsigned int *hds, unsigned int *secs)
{
	// area is the last 66 bytes of the boot sector: four partition entries of 16 bytes, then the
	// signature 55 aa at 64 and 65. Returns 0 and sets the geometry, or -1 with the outputs
	// untouched.
	if ((area[64] | area[65] << 8) != 0xaa55)
		return -1;
	const unsigned char *largest = nullptr;
	unsigned largest_cyl = 0;
	for (int i = 0; i < 4; i++) {
		const unsigned char *p = area + 16 * i;
		// A partition type of 0 marks an unused entry.
		if (!p[4])
			continue;
		// The cylinder has 10 bits, the top two kept in the sector byte. With bytes 0x41 and 0x10
		// that is 0x40 * 4 + 16 = 272. The entry that starts furthest in is chosen.
		unsigned cyl = p[3] + (p[2] & 0xc0) * 4;
		if (!largest || cyl > largest_cyl) {
			largest = p;
			largest_cyl = cyl;
		}
	}
	if (!largest)
		return -1;
	unsigned end_head = largest[5];
	unsigned end_sector = largest[6] & 0x3f;
	unsigned end_cyl = largest[7] + (largest[6] & 0xc0) * 4;
	// Sectors are numbered from 1, so 0 can't be a real end, and it would also make the divisions
	// below divide by zero.
	if (!end_sector)
		return -1;
	u32 start = largest[8] | largest[9] << 8 | largest[10] << 16 | (u32)largest[11] << 24;
	u32 count = largest[12] | largest[13] << 8 | largest[14] << 16 | (u32)largest[15] << 24;
	u32 logical_end = start + count;
	// If the partition ends on the last head and sector of a cylinder, its end address reveals the
	// geometry. An end at cylinder 99, head 254, sector 63 means (99 * 255 + 255) * 63 = 1606500
	// sectors, which must equal start plus count.
	unsigned long physical_end = ((unsigned long)end_cyl * (end_head + 1) + end_head + 1) * end_sector;
	bool fits = logical_end == physical_end;
	// 1023 is the highest cylinder the entry can hold, so it can stand for a later one. The real
	// one is worked out from the sector count: an end at 32130000 with 255 heads and 63 sectors
	// gives 1999, which multiplies back exactly and so fits.
	if (!fits && end_cyl == 1023) {
		unsigned long ext_cyl = (logical_end - (end_head + 1) * end_sector) / (end_head + 1) / end_sector;
		fits = (ext_cyl * (end_head + 1) + end_head + 1) * end_sector == logical_end;
	}
	if (!fits)
		return -1;
	*secs = end_sector;
	*hds = end_head + 1;
	*cyls = capacity / ((end_head + 1) * end_sector);
	return 0;
}

// Makes up a geometry with at most 1024 cylinders and 62 sectors; 63488 is 1024 * 62. For 1000000
// sectors it takes 16 heads, then 62 sectors, then 1000000 / 992 = 1008 cylinders. The head count
// isn't limited here; scsicam_fix_geometry() sees to that.
extern "C" int scsi_guess_geometry(u64 capacity, unsigned int *cyls, unsigned int *hds, unsigned int *secs)
{
	unsigned long c = 1024, s = 62;
	unsigned long h = capacity / 63488;
	// Heads and sectors are rounded up, so that the cylinders, worked out last and rounded down,
	// stay within 1024.
	if (capacity % 63488) {
		h++;
		s = capacity / (1024 * h);
		if (capacity % (1024 * h)) {
			s++;
			c = capacity / (h * s);
		}
	}
	*cyls = c;
	*hds = h;
	*secs = s;
	return c ? 0 : -1;
}

// Replaces a geometry that failed (outcome not 0) or has more than 255 heads or 63 sectors. The
// array holds heads, sectors, cylinders; a geometry within the limits is left as it is.
extern "C" void scsicam_fix_geometry(u64 capacity, int outcome, int geometry[3])
{
	if (outcome || geometry[0] > 255 || geometry[1] > 63) {
		// 2048 is 64 heads * 32 sectors. If that would need more than 65534 cylinders, the larger
		// 255 * 63 is used: 500000000 sectors would need 244140, but then come to 31123.
		if (capacity / 2048 > 65534) {
			geometry[0] = 255;
			geometry[1] = 63;
		} else {
			geometry[0] = 64;
			geometry[1] = 32;
		}
		// The cylinder count stops at 65535, whatever the size of the disk.
		geometry[2] = capacity > 65535ull * 255 * 63 ? 65535 : capacity / (geometry[0] * geometry[1]);
	}
}

// Returns a copy of the partition table for scsi_partsize(), or null if memory or the read fails.
// The caller frees it with kfree().
extern "C" unsigned char *scsi_bios_ptable(struct block_device *bdev)
{
	auto *area = static_cast<unsigned char *>(kmalloc(66, GFP_KERNEL));
	if (!area)
		return nullptr;
	struct page *holder = nullptr;
	// For a partition, contains leads to the whole disk, whose sector 0 has the table.
	auto *data = static_cast<unsigned char *>(read_dev_sector(bdev->contains ? bdev->contains : bdev, 0, &holder));
	if (!data) {
		kfree(area);
		return nullptr;
	}
	// 0x1be is 446, and 446 + 66 = 512, the end of the sector. The copy must be made before the
	// page is released.
	memcpy(area, data + 0x1be, 66);
	page_cache_release(holder);
	return area;
}

// Tries the partition table first, then a guess, then fixed values. Returns -1 only if the table
// can't be read, with geometry untouched.
extern "C" int scsicam_bios_param(struct block_device *bdev, u64 capacity, int geometry[3])
{
	unsigned char *area = scsi_bios_ptable(bdev);
	if (!area)
		return -1;
	unsigned c = 0, h = 0, s = 0;
	int ret = scsi_partsize(area, capacity, &c, &h, &s);
	kfree(area);
	// The guess is for capacities below 2^32 sectors. Above that ret stays -1, which makes
	// scsicam_fix_geometry() choose the values.
	if (ret == -1 && capacity < (1ull << 32))
		ret = scsi_guess_geometry(capacity, &c, &h, &s);
	geometry[0] = h;
	geometry[1] = s;
	geometry[2] = c;
	scsicam_fix_geometry(capacity, ret, geometry);
	return 0;
}
