// The test image's RAM-backed SCSI host. Each host has one target with the
// LUNs its configuration names; all LUNs of a host share one store.
// Commands complete at once from queuecommand unless a rule says
// otherwise.
#include "ramhost.h"
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/ioremap.h>

namespace {

LIST_HEAD(ramhosts);
struct ramhost *boot_units[8];
char ramhost_option[512];

int __init ramhost_setup(char *str)
{
	strlcpy(ramhost_option, str, sizeof(ramhost_option));
	return 1;
}
__setup("ramhost=", ramhost_setup);

void put_be(unsigned char *p, u64 v, int n)
{
	for (int i = n - 1; i >= 0; i--, v >>= 8)
		p[i] = v;
}
u64 get_be(const unsigned char *p, int n)
{
	u64 v = 0;
	for (int i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

void set_sense(struct scsi_command *cmd, unsigned char key, unsigned char asc, unsigned char ascq, s64 info)
{
	unsigned char *s = cmd->sense_buffer;
	memset(s, 0, SCSI_SENSE_BUFFERSIZE);
	s[0] = 0x70;
	if (info >= 0) {
		s[0] |= 0x80;
		put_be(s + 3, (u32)info, 4);
	}
	s[2] = key;
	s[7] = 10;
	s[12] = asc;
	s[13] = ascq;
	cmd->result = SAM_STAT_CHECK_CONDITION;
}

// Copies between the command's table and bytes at buf.
void copy_sg(struct scsi_command *cmd, unsigned char *buf, unsigned len, bool to_buf)
{
	if (!scsi_sg_count(cmd)) {
		return;
	}
	if (to_buf)
		sg_copy_to_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, len);
	else
		sg_copy_from_buffer(scsi_sglist(cmd), scsi_sg_count(cmd), buf, len);
}

// A reply to a data-in command; what it leaves out is the residual.
void reply(struct scsi_command *cmd, const void *data, unsigned len)
{
	unsigned want = scsi_bufflen(cmd);
	unsigned n = len < want ? len : want;
	copy_sg(cmd, (unsigned char *)data, n, false);
	scsi_set_resid(cmd, want - n);
}

u64 unit_blocks(struct ramhost *rh) { return rh->cfg.capacity ? rh->cfg.capacity : rh->cfg.store_blocks; }

// Moves blocks between the store (wrapping) and the table, one block at a time.
void do_rw(struct ramhost *rh, struct scsi_command *cmd, u64 lba, unsigned blocks, bool write)
{
	unsigned ss = rh->cfg.sector_size;
	struct sg_mapping_iter miter;
	sg_miter_start(&miter, scsi_sglist(cmd), scsi_sg_count(cmd), SG_MITER_ATOMIC);
	u64 pos = 0, total = (u64)blocks * ss;
	if (total > scsi_bufflen(cmd))
		total = scsi_bufflen(cmd);
	while (pos < total && sg_miter_next(&miter)) {
		size_t off = 0;
		while (off < miter.length && pos < total) {
			u64 block = (lba + pos / ss) % rh->cfg.store_blocks;
			size_t in_block = ss - pos % ss;
			size_t n = miter.length - off;
			if (n > in_block)
				n = in_block;
			if (n > total - pos)
				n = total - pos;
			unsigned char *store = rh->store + block * ss + pos % ss;
			unsigned char *mem = static_cast<unsigned char *>(miter.addr) + off;
			if (write)
				memcpy(store, mem, n);
			else
				memcpy(mem, store, n);
			off += n;
			pos += n;
		}
	}
	sg_miter_stop(&miter);
	scsi_set_resid(cmd, scsi_bufflen(cmd) - total);
}

bool lun_exists(struct ramhost *rh, unsigned lun) { return lun < 32 && (rh->cfg.luns >> lun) & 1; }

void do_inquiry(struct ramhost *rh, struct scsi_command *cmd)
{
	unsigned lun = cmd->device->lun;
	unsigned char inq[96] = {};
	if (!lun_exists(rh, lun))
		inq[0] = 0x7f; // qualifier 3, no device
	else if ((rh->cfg.qualifier_luns >> lun) & 1)
		inq[0] = 0x60;
	inq[1] = rh->cfg.removable ? 0x80 : 0;
	inq[2] = rh->cfg.scsi_level;
	inq[3] = 2;
	inq[4] = sizeof(inq) - 5;
	inq[7] = 0x02; // command queueing
	memcpy(inq + 8, "QUARN   ", 8);
	memcpy(inq + 16, "RAMHOST DISK    ", 16);
	memcpy(inq + 32, "0001", 4);
	unsigned n = cmd->cmnd[4] < sizeof(inq) ? cmd->cmnd[4] : sizeof(inq);
	if (n > rh->cfg.inquiry_len)
		n = rh->cfg.inquiry_len;
	reply(cmd, inq, n);
}

void do_report_luns(struct ramhost *rh, struct scsi_command *cmd)
{
	unsigned char buf[8 + 32 * 8] = {};
	unsigned n = 0;
	for (unsigned lun = 0; lun < 32; lun++)
		if (lun_exists(rh, lun))
			int_to_scsilun(lun, buf + 8 + 8 * n++);
	put_be(buf, n * 8, 4);
	reply(cmd, buf, 8 + 8 * n);
}

void do_mode_sense(struct ramhost *rh, struct scsi_command *cmd)
{
	const unsigned char *cdb = cmd->cmnd;
	bool ten = cdb[0] == MODE_SENSE_10;
	unsigned page = cdb[2] & 0x3f;
	unsigned char buf[64] = {};
	unsigned hdr = ten ? 8 : 4;
	unsigned char caching[20] = {0x08, 18};
	caching[2] = rh->cfg.write_cache ? 0x04 : 0;
	unsigned len = hdr;
	if (page == 0x08 || page == 0x3f) {
		memcpy(buf + hdr, caching, sizeof(caching));
		len += sizeof(caching);
	} else if (page != 0) {
		set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0, -1);
		return;
	}
	unsigned char specific = rh->cfg.write_protect ? 0x80 : 0;
	if (ten) {
		put_be(buf, len - 2, 2);
		buf[3] = specific;
	} else {
		buf[0] = len - 1;
		buf[2] = specific;
	}
	reply(cmd, buf, len);
}

void do_mode_select(struct ramhost *rh, struct scsi_command *cmd)
{
	unsigned char buf[64] = {};
	unsigned len = scsi_bufflen(cmd) < sizeof(buf) ? scsi_bufflen(cmd) : sizeof(buf);
	copy_sg(cmd, buf, len, true);
	unsigned hdr = cmd->cmnd[0] == MODE_SELECT_10 ? 8 : 4;
	unsigned bd = hdr == 8 ? get_be(buf + 6, 2) : buf[3];
	unsigned off = hdr + bd;
	if (off + 2 < len && (buf[off] & 0x3f) == 0x08)
		rh->cfg.write_cache = buf[off + 2] & 0x04;
}

// The LBA range a read or write covers; false for other commands.
bool rw_range(const unsigned char *cdb, u64 *lba, unsigned *blocks, bool *write)
{
	switch (cdb[0]) {
	case READ_6:
	case WRITE_6:
		*lba = get_be(cdb + 1, 3) & 0x1fffff;
		*blocks = cdb[4] ? cdb[4] : 256;
		*write = cdb[0] == WRITE_6;
		return true;
	case READ_10:
	case WRITE_10:
		*lba = get_be(cdb + 2, 4);
		*blocks = get_be(cdb + 7, 2);
		*write = cdb[0] == WRITE_10;
		return true;
	case READ_16:
	case WRITE_16:
		*lba = get_be(cdb + 2, 8);
		*blocks = get_be(cdb + 10, 4);
		*write = cdb[0] == WRITE_16;
		return true;
	}
	return false;
}

struct ramhost_rule *matching_rule(struct ramhost *rh, const unsigned char *cdb)
{
	u64 lba = 0;
	unsigned blocks = 0;
	bool write;
	bool rw = rw_range(cdb, &lba, &blocks, &write);
	for (auto &r : rh->rules) {
		if (!r.times || (r.opcode != 0xff && r.opcode != cdb[0]))
			continue;
		if (r.lba >= 0 && (!rw || (u64)r.lba < lba || (u64)r.lba >= lba + blocks))
			continue;
		return &r;
	}
	return nullptr;
}

int ramhost_queuecommand(struct scsi_command *cmd, void (*done)(struct scsi_command *))
{
	struct ramhost *rh = ramhost_of(cmd->device->host);
	const unsigned char *cdb = cmd->cmnd;
	struct ramhost_rule *rule = matching_rule(rh, cdb);
	if (rule && rule->outcome == RAMHOST_HOST_BUSY) {
		rule->times--;
		return SCSI_MLQUEUE_HOST_BUSY;
	}
	rh->counts[cdb[0]]++;
	cmd->result = 0;
	scsi_set_resid(cmd, 0);
	if (rule) {
		rule->times--;
		u64 lba = 0;
		unsigned blocks;
		bool write;
		switch (rule->outcome) {
		case RAMHOST_BUSY:
			cmd->result = SAM_STAT_BUSY;
			break;
		case RAMHOST_QUEUE_FULL:
			cmd->result = SAM_STAT_TASK_SET_FULL;
			break;
		case RAMHOST_CHECK:
			// What lies before the failing block is transferred.
			if (rw_range(cdb, &lba, &blocks, &write) && rule->lba >= 0 && (u64)rule->lba > lba)
				do_rw(rh, cmd, lba, rule->lba - lba, write);
			set_sense(cmd, rule->key, rule->asc, rule->ascq, rule->lba >= 0 ? rule->lba : -1);
			break;
		case RAMHOST_BUS_BUSY:
			cmd->result = DID_BUS_BUSY << 16;
			break;
		case RAMHOST_RESET:
			cmd->result = DID_RESET << 16;
			break;
		case RAMHOST_SWALLOW:
			rh->swallowed = cmd;
			rh->swallowed_done = done;
			return 0;
		default:
			break;
		}
		done(cmd);
		return 0;
	}
	unsigned lun = cmd->device->lun;
	if (cdb[0] != INQUIRY && cdb[0] != REPORT_LUNS && cdb[0] != REQUEST_SENSE && !lun_exists(rh, lun)) {
		set_sense(cmd, ILLEGAL_REQUEST, 0x25, 0, -1);
		done(cmd);
		return 0;
	}
	bool medium_op = cdb[0] != INQUIRY && cdb[0] != REPORT_LUNS && cdb[0] != REQUEST_SENSE &&
			 cdb[0] != ALLOW_MEDIUM_REMOVAL;
	if (rh->cfg.no_medium && medium_op) {
		set_sense(cmd, NOT_READY, 0x3a, 0, -1);
		done(cmd);
		return 0;
	}
	u64 lba;
	unsigned blocks;
	bool write;
	if (rw_range(cdb, &lba, &blocks, &write)) {
		if (lba + blocks > unit_blocks(rh)) {
			set_sense(cmd, ILLEGAL_REQUEST, 0x21, 0, -1);
		} else if (write && rh->cfg.write_protect) {
			set_sense(cmd, DATA_PROTECT, 0x27, 0, -1);
		} else {
			do_rw(rh, cmd, lba, blocks, write);
		}
		done(cmd);
		return 0;
	}
	switch (cdb[0]) {
	case TEST_UNIT_READY:
	case START_STOP:
	case SYNCHRONIZE_CACHE:
	case ALLOW_MEDIUM_REMOVAL:
		break;
	case REQUEST_SENSE: {
		unsigned char s[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
		reply(cmd, s, sizeof(s));
		break;
	}
	case INQUIRY:
		do_inquiry(rh, cmd);
		break;
	case REPORT_LUNS:
		if (!rh->cfg.report_luns)
			set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0, -1);
		else
			do_report_luns(rh, cmd);
		break;
	case READ_CAPACITY: {
		unsigned char cap[8];
		u64 last = unit_blocks(rh) - 1;
		put_be(cap, rh->cfg.rc10_all_ones || last > 0xffffffffull ? 0xffffffffu : last, 4);
		put_be(cap + 4, rh->cfg.sector_size, 4);
		reply(cmd, cap, sizeof(cap));
		break;
	}
	case SERVICE_ACTION_IN:
		if ((cdb[1] & 0x1f) == SAI_READ_CAPACITY_16) {
			unsigned char cap[32] = {};
			put_be(cap, unit_blocks(rh) - 1, 8);
			put_be(cap + 8, rh->cfg.sector_size, 4);
			reply(cmd, cap, get_be(cdb + 10, 4) < 32 ? get_be(cdb + 10, 4) : 32);
		} else {
			set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0, -1);
		}
		break;
	case MODE_SENSE:
	case MODE_SENSE_10:
		do_mode_sense(rh, cmd);
		break;
	case MODE_SELECT:
	case MODE_SELECT_10:
		do_mode_select(rh, cmd);
		break;
	default:
		set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0, -1);
	}
	done(cmd);
	return 0;
}

const char *ramhost_info(struct scsi_host *) { return "ramhost"; }

int ramhost_abort(struct scsi_command *cmd)
{
	struct ramhost *rh = ramhost_of(cmd->device->host);
	rh->abort_calls++;
	if (rh->abort_answer == SUCCESS && rh->swallowed == cmd)
		rh->swallowed = nullptr;
	return rh->abort_answer;
}

#define RAMHOST_HANDLER(name)                                      \
	int ramhost_##name(struct scsi_command *cmd)               \
	{                                                          \
		struct ramhost *rh = ramhost_of(cmd->device->host);\
		rh->name##_calls++;                                \
		if (rh->name##_answer == SUCCESS)                  \
			rh->swallowed = nullptr;                   \
		return rh->name##_answer;                          \
	}
RAMHOST_HANDLER(device_reset)
RAMHOST_HANDLER(target_reset)
RAMHOST_HANDLER(bus_reset)
RAMHOST_HANDLER(host_reset)

int ramhost_change_queue_depth(struct scsi_device *sdev, int depth)
{
	scsi_adjust_queue_depth(sdev, 0, depth);
	return sdev->queue_depth;
}

// Reads count commands by opcode; writes "clear" or a rule
// "<opcode> <lba|-1> <times> <outcome> [key asc ascq]" (numbers with base prefixes).
int ramhost_proc_info(struct scsi_host *host, char *buffer, char **start, long offset, int length, int write)
{
	struct ramhost *rh = ramhost_of(host);
	if (write) {
		if (!strncmp(buffer, "clear", 5)) {
			ramhost_clear(rh);
			return length;
		}
		struct ramhost_rule r = {};
		char *p = buffer;
		r.opcode = simple_strtoul(p, &p, 0);
		r.lba = simple_strtol(p, &p, 0);
		r.times = simple_strtoul(p, &p, 0);
		r.outcome = (enum ramhost_outcome)simple_strtoul(p, &p, 0);
		r.key = simple_strtoul(p, &p, 0);
		r.asc = simple_strtoul(p, &p, 0);
		r.ascq = simple_strtoul(p, &p, 0);
		if (!r.times || r.outcome < RAMHOST_BUSY || r.outcome > RAMHOST_HOST_BUSY)
			return -EINVAL;
		ramhost_inject(rh, &r);
		return length;
	}
	if (offset)
		return 0;
	int n = 0;
	for (int op = 0; op < 256; op++)
		if (rh->counts[op])
			n += scnprintf(buffer + n, length - n, "0x%02x %lu\n", op, rh->counts[op]);
	return n;
}

struct scsi_host_template ramhost_template = {
	.name = "ramhost",
	.info = ramhost_info,
	.queuecommand = ramhost_queuecommand,
	.eh_abort_handler = ramhost_abort,
	.eh_device_reset_handler = ramhost_device_reset,
	.eh_target_reset_handler = ramhost_target_reset,
	.eh_bus_reset_handler = ramhost_bus_reset,
	.eh_host_reset_handler = ramhost_host_reset,
	.change_queue_depth = ramhost_change_queue_depth,
	.proc_info = ramhost_proc_info,
	.proc_name = "ramhost",
	.can_queue = 32,
	.own_id = 7,
	.sg_tablesize = 256,
	.cmd_per_lun = 4,
	.clustering = 1,
};

// Kernel memory, zeroed, or the physical range the host loaded.
bool store_get(struct ramhost *rh)
{
	const unsigned long bytes = rh->cfg.store_blocks * rh->cfg.sector_size;
	if (rh->cfg.phys) {
		rh->store = static_cast<unsigned char *>(ioremap_cache(rh->cfg.phys, bytes));
		return rh->store;
	}
	rh->store = static_cast<unsigned char *>(vmalloc(bytes));
	if (rh->store)
		memset(rh->store, 0, bytes);
	return rh->store;
}

void store_put(struct ramhost *rh)
{
	if (rh->cfg.phys)
		iounmap(rh->store);
	else
		vfree(rh->store);
}

void parse_config(char *spec, struct ramhost_config *cfg)
{
	char *item;
	while ((item = strsep(&spec, ","))) {
		char *val = strchr(item, '=');
		if (val)
			*val++ = 0;
		unsigned long long v = val ? simple_strtoull(val, nullptr, 0) : 1;
		if (!strcmp(item, "ss"))
			cfg->sector_size = v;
		else if (!strcmp(item, "blocks"))
			cfg->store_blocks = v;
		else if (!strcmp(item, "capacity"))
			cfg->capacity = v;
		else if (!strcmp(item, "luns"))
			cfg->luns = v;
		else if (!strcmp(item, "level"))
			cfg->scsi_level = v;
		else if (!strcmp(item, "pq3"))
			cfg->qualifier_luns = v;
		else if (!strcmp(item, "noreport"))
			cfg->report_luns = false;
		else if (!strcmp(item, "removable"))
			cfg->removable = v;
		else if (!strcmp(item, "nomedium"))
			cfg->no_medium = v;
		else if (!strcmp(item, "wp"))
			cfg->write_protect = v;
		else if (!strcmp(item, "wce"))
			cfg->write_cache = v;
		else if (!strcmp(item, "rc16"))
			cfg->rc10_all_ones = v;
		else if (!strcmp(item, "can_queue"))
			cfg->can_queue = v;
		else if (!strcmp(item, "cmd_per_lun"))
			cfg->cmd_per_lun = v;
		else if (!strcmp(item, "max_cmd_len"))
			cfg->max_cmd_len = v;
		else if (!strcmp(item, "settle"))
			cfg->skip_settle_delay = !v;
		else if (!strcmp(item, "async"))
			cfg->async_scan = v;
		else if (!strcmp(item, "max_lun"))
			cfg->max_lun = v;
		else if (!strcmp(item, "max_id"))
			cfg->max_id = v;
		else if (!strcmp(item, "phys"))
			cfg->phys = v;
	}
}

int __init ramhost_init(void)
{
	if (!*ramhost_option)
		return 0;
	char *rest = ramhost_option;
	char *unit;
	int n = 0;
	while ((unit = strsep(&rest, ";/"))) {
		struct ramhost_config cfg;
		cfg.async_scan = true; // the scan mode of the command line decides
		parse_config(unit, &cfg);
		struct ramhost *rh = ramhost_add(&cfg);
		if (!rh)
			printk(KERN_WARNING "ramhost: host refused\n");
		else if (n < (int)ARRAY_SIZE(boot_units))
			boot_units[n++] = rh;
	}
	return 0;
}

} // namespace

device_initcall(ramhost_init);

extern "C" struct ramhost *ramhost_of(struct scsi_host *host) { return *reinterpret_cast<struct ramhost **>(host->hostdata); }

extern "C" struct ramhost *ramhost_boot_unit(int index)
{
	return index >= 0 && index < (int)ARRAY_SIZE(boot_units) ? boot_units[index] : nullptr;
}

extern "C" void ramhost_inject(struct ramhost *rh, const struct ramhost_rule *rule)
{
	unsigned long flags;
	spin_lock_irqsave(rh->host->host_lock, flags);
	for (auto &r : rh->rules)
		if (!r.times) {
			r = *rule;
			break;
		}
	spin_unlock_irqrestore(rh->host->host_lock, flags);
}

extern "C" void ramhost_clear(struct ramhost *rh)
{
	unsigned long flags;
	spin_lock_irqsave(rh->host->host_lock, flags);
	memset(rh->rules, 0, sizeof(rh->rules));
	memset(rh->counts, 0, sizeof(rh->counts));
	spin_unlock_irqrestore(rh->host->host_lock, flags);
}

extern "C" struct ramhost *ramhost_add(const struct ramhost_config *cfg)
{
	auto *rh = static_cast<struct ramhost *>(kzalloc(sizeof(struct ramhost), GFP_KERNEL));
	if (!rh)
		return nullptr;
	rh->cfg = *cfg;
	rh->abort_answer = rh->device_reset_answer = rh->target_reset_answer = SUCCESS;
	rh->bus_reset_answer = rh->host_reset_answer = SUCCESS;
	if (!store_get(rh)) {
		kfree(rh);
		return nullptr;
	}
	ramhost_template.skip_settle_delay = cfg->skip_settle_delay;
	struct scsi_host *host = scsi_host_alloc(&ramhost_template, sizeof(struct ramhost *));
	if (!host) {
		store_put(rh);
		kfree(rh);
		return nullptr;
	}
	*reinterpret_cast<struct ramhost **>(host->hostdata) = rh;
	rh->host = host;
	host->max_id = cfg->max_id;
	host->max_lun = cfg->max_lun;
	host->max_cmd_len = cfg->max_cmd_len;
	host->can_queue = cfg->can_queue;
	host->cmd_per_lun = cfg->cmd_per_lun;
	if (scsi_add_host(host, nullptr)) {
		scsi_host_put(host);
		store_put(rh);
		kfree(rh);
		return nullptr;
	}
	list_add_tail(&rh->link, &ramhosts);
	if (cfg->async_scan)
		scsi_scan_host(host);
	else
		(void)scsi_scan_host_selected(host, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD, 0);
	return rh;
}

extern "C" void ramhost_remove(struct ramhost *rh)
{
	list_del(&rh->link);
	scsi_remove_host(rh->host);
	scsi_host_put(rh->host);
	store_put(rh);
	kfree(rh);
}

extern "C" void ramhost_complete_swallowed(struct ramhost *rh)
{
	unsigned long flags;
	spin_lock_irqsave(rh->host->host_lock, flags);
	struct scsi_command *cmd = rh->swallowed;
	rh->swallowed = nullptr;
	spin_unlock_irqrestore(rh->host->host_lock, flags);
	if (!cmd)
		return;
	u64 lba;
	unsigned blocks;
	bool write;
	if (rw_range(cmd->cmnd, &lba, &blocks, &write))
		do_rw(rh, cmd, lba, blocks, write);
	rh->swallowed_done(cmd);
}
