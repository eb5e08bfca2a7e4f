// The archive reader: a state machine fed by whatever piece of input is at
// hand (the bare archive, or one decompressed window at a time), so that
// headers, names and data may straddle pieces.
#include "rootfs_unpack.h"
#include <quarn/gunzip.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>

namespace {

enum reader_state { st_start, st_collect, st_header, st_skip, st_name, st_copy, st_symlink, st_reset };

constexpr unsigned int link_chains = 32;

struct link_entry {
	link_entry *next;
	unsigned long ino, minor, major;
	unsigned int type;
	char name[];
};

struct reader {
	const rootfs_file_calls *calls;
	const char *message;
	reader_state state, next_state;
	unsigned long archive_offset, next_header;
	const u8 *victim; // the unread part of the current piece
	unsigned long count;
	char *collect; // where collecting goes on, and how much is still due
	unsigned long remains;
	const char *collected;
	char *header_buf, *symlink_buf, *name_buf;
	unsigned long ino, major, minor, nlink, mode, body_len, name_len, uid, gid, rdev;
	long wfd;
	link_entry *links[link_chains];
};

void fail(reader *r, const char *msg)
{
	if (!r->message)
		r->message = msg;
}

void eat(reader *r, unsigned long n)
{
	r->victim += n;
	r->archive_offset += n;
	r->count -= n;
}

unsigned long padded_name(unsigned long namesize) { return ((namesize + 1) & ~3ul) + 2; }

unsigned int link_hash(unsigned long major, unsigned long minor, unsigned long ino)
{
	unsigned long tmp = ino + minor + (major << 3);
	tmp += tmp >> 5;
	return tmp & (link_chains - 1);
}

// The first name of the (inode, device, type) key, or null after adding
// this one as the first; an allocation failure leaves the entry unlinked.
const char *link_find(reader *r, const char *name)
{
	const unsigned int type = r->mode & S_IFMT;
	link_entry **p = &r->links[link_hash(r->major, r->minor, r->ino)];
	for (; *p; p = &(*p)->next) {
		link_entry *e = *p;
		if (e->ino == r->ino && e->minor == r->minor && e->major == r->major && e->type == type)
			return e->name;
	}
	const size_t len = strlen(name) + 1;
	auto *e = static_cast<link_entry *>(kmalloc(sizeof(link_entry) + len, GFP_KERNEL));
	if (!e) {
		fail(r, "can't allocate link hash entry");
		return nullptr;
	}
	e->next = nullptr;
	e->ino = r->ino;
	e->minor = r->minor;
	e->major = r->major;
	e->type = type;
	memcpy(e->name, name, len);
	*p = e;
	return nullptr;
}

void links_free(reader *r)
{
	for (auto &chain : r->links) {
		while (chain) {
			link_entry *e = chain;
			chain = e->next;
			kfree(e);
		}
	}
}

// 1 when the entry became a hard link, 0 when it is made normally, -1
// when the link failed (the entry is skipped).
int link_maybe(reader *r, const char *name)
{
	if (r->nlink < 2)
		return 0;
	const char *old = link_find(r, name);
	if (!old)
		return 0;
	return r->calls->link(old, name) < 0 ? -1 : 1;
}

void path_clear_other_type(reader *r, const char *path, unsigned long mode)
{
	const long type = r->calls->file_type(path);
	if (type < 0 || !((type ^ mode) & S_IFMT))
		return;
	if (S_ISDIR(type))
		(void)r->calls->rmdir(path);
	else
		(void)r->calls->unlink(path);
}

// Into buf, in one go when the piece holds it all, else collected.
void read_into(reader *r, char *buf, unsigned long size, reader_state next)
{
	r->collect = buf;
	r->remains = size;
	r->collected = buf;
	r->next_state = next;
	r->state = st_collect;
}

// Each action returns true when it needs more input.
bool do_start(reader *r)
{
	read_into(r, r->header_buf, ROOTFS_HEADER_SIZE, st_header);
	return false;
}

bool do_collect(reader *r)
{
	const unsigned long n = r->remains < r->count ? r->remains : r->count;
	memcpy(r->collect, r->victim, n);
	eat(r, n);
	r->collect += n;
	r->remains -= n;
	if (r->remains)
		return true;
	r->state = r->next_state;
	return false;
}

// One 8-character field read as simple_strtoul(field, nullptr, 16) reads
// it once cut out and ended: an optional "0x", then hex digits up to the
// first other character. Inline, as a header holds twelve of them.
struct hex_digits {
	u8 v[256]; // 16: not a digit
};

constexpr hex_digits make_hex_digits()
{
	hex_digits t{};
	for (unsigned c = 0; c < 256; c++)
		t.v[c] = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : 16;
	return t;
}

constexpr hex_digits hex_digit = make_hex_digits();

unsigned long hex_field(const char *s)
{
	unsigned i = s[0] == '0' && (s[1] | 0x20) == 'x' ? 2 : 0;
	unsigned long v = 0;
#pragma GCC unroll 8
	for (; i < 8; i++) {
		const unsigned d = hex_digit.v[(unsigned char)s[i]];
		if (d > 15)
			break;
		v = v * 16 + d;
	}
	return v;
}

void header_parse(reader *r, const char *s)
{
	unsigned long v[12];
	s += 6;
	for (unsigned long &x : v) {
		x = hex_field(s);
		s += 8;
	}
	r->ino = v[0];
	r->mode = v[1];
	r->uid = v[2];
	r->gid = v[3];
	r->nlink = v[4];
	r->body_len = v[6];
	r->major = v[7];
	r->minor = v[8];
	r->rdev = (v[9] << 20) | (v[10] & 0xfffff);
	r->name_len = v[11];
}

bool do_header(reader *r)
{
	if (!memcmp(r->collected, "070707", 6)) {
		fail(r, "incorrect cpio method used: use -H newc option");
		return true;
	}
	if (memcmp(r->collected, "070701", 6)) {
		fail(r, "no cpio magic");
		return true;
	}
	header_parse(r, r->collected);
	r->next_header = (r->archive_offset + padded_name(r->name_len) + r->body_len + 3) & ~3ul;
	r->state = st_skip;
	r->next_state = st_reset;
	if (!r->name_len || r->name_len > ROOTFS_NAME_MAX)
		return false;
	if (S_ISLNK(r->mode)) {
		if (r->body_len > ROOTFS_NAME_MAX)
			return false;
		read_into(r, r->symlink_buf, padded_name(r->name_len) + r->body_len, st_symlink);
		return false;
	}
	if (S_ISREG(r->mode) || !r->body_len)
		read_into(r, r->name_buf, padded_name(r->name_len), st_name);
	return false;
}

bool do_skip(reader *r)
{
	if (r->archive_offset + r->count < r->next_header) {
		eat(r, r->count);
		return true;
	}
	eat(r, r->next_header - r->archive_offset);
	r->state = r->next_state;
	return false;
}

bool do_reset(reader *r)
{
	while (r->count && !*r->victim)
		eat(r, 1);
	if (r->count && (r->archive_offset & 3))
		fail(r, "broken padding");
	return true;
}

bool do_name(reader *r)
{
	r->state = st_skip;
	r->next_state = st_reset;
	// The name need not end in a NUL within its size: cut it there.
	r->name_buf[r->name_len - 1] = 0;
	const char *name = r->name_buf;
	if (!strcmp(name, "TRAILER!!!")) {
		links_free(r);
		return false;
	}
	const rootfs_file_calls *c = r->calls;
	const int mode = (int)r->mode;
	path_clear_other_type(r, name, r->mode);
	if (S_ISREG(r->mode)) {
		const int linked = link_maybe(r, name);
		if (linked >= 0) {
			// The data of a hard-linked file comes with its last name and
			// must not cut what the earlier names already share.
			const int flags = O_WRONLY | O_CREAT | (linked == 1 ? 0 : O_TRUNC);
			r->wfd = c->open(name, flags, mode);
			if (r->wfd >= 0) {
				(void)c->chown(name, (u32)r->uid, (u32)r->gid);
				(void)c->chmod(name, mode);
				r->state = st_copy;
			}
		}
	} else if (S_ISDIR(r->mode)) {
		(void)c->mkdir(name, mode);
		(void)c->chown(name, (u32)r->uid, (u32)r->gid);
		(void)c->chmod(name, mode);
	} else if (S_ISBLK(r->mode) || S_ISCHR(r->mode) || S_ISFIFO(r->mode) || S_ISSOCK(r->mode)) {
		if (link_maybe(r, name) == 0) {
			(void)c->mknod(name, mode, (unsigned int)r->rdev);
			(void)c->chown(name, (u32)r->uid, (u32)r->gid);
			(void)c->chmod(name, mode);
		}
	}
	return false;
}

bool do_copy(reader *r)
{
	if (r->count >= r->body_len) {
		(void)r->calls->write((int)r->wfd, r->victim, r->body_len);
		(void)r->calls->close((int)r->wfd);
		eat(r, r->body_len);
		r->state = st_skip;
		return false;
	}
	(void)r->calls->write((int)r->wfd, r->victim, r->count);
	r->body_len -= r->count;
	eat(r, r->count);
	return true;
}

bool do_symlink(reader *r)
{
	char *buf = r->symlink_buf;
	const unsigned long target = padded_name(r->name_len);
	buf[target + r->body_len] = 0;
	buf[r->name_len - 1] = 0;
	path_clear_other_type(r, buf, 0);
	(void)r->calls->symlink(buf + target, buf);
	(void)r->calls->lchown(buf, (u32)r->uid, (u32)r->gid);
	r->state = st_skip;
	r->next_state = st_reset;
	return false;
}

bool act(reader *r)
{
	switch (r->state) {
	case st_start:
		return do_start(r);
	case st_collect:
		return do_collect(r);
	case st_header:
		return do_header(r);
	case st_skip:
		return do_skip(r);
	case st_name:
		return do_name(r);
	case st_copy:
		return do_copy(r);
	case st_symlink:
		return do_symlink(r);
	case st_reset:
		return do_reset(r);
	}
	return true;
}

// Feeds a piece; returns how much of it the reader took.
unsigned long feed(reader *r, const u8 *buf, unsigned long len)
{
	r->victim = buf;
	r->count = len;
	while (!r->message && !act(r)) {
	}
	return len - r->count;
}

// A full window, or the last part of one, from a gzip member.
bool window_flush(void *ctx, const u8 *buf, unsigned int len)
{
	auto *r = static_cast<reader *>(ctx);
	unsigned long left = len;
	while (!r->message) {
		const unsigned long taken = feed(r, buf, left);
		if (taken >= left)
			break;
		buf += taken;
		left -= taken;
		if (*buf == '0')
			r->state = st_start;
		else if (!*buf)
			r->state = st_reset;
		else
			fail(r, "junk in compressed archive");
	}
	return !r->message;
}

} // namespace

extern "C" unsigned long rootfs_padded_name_len(unsigned long namesize) { return padded_name(namesize); }

extern "C" const char *rootfs_unpack(const struct rootfs_file_calls *calls, const u8 *data, unsigned long len,
				     char *header, char *symlink_buf, char *name_buf, u8 *window)
{
	reader r = {};
	r.calls = calls;
	r.state = st_start;
	r.header_buf = header;
	r.symlink_buf = symlink_buf;
	r.name_buf = name_buf;
	r.wfd = -1;
	gunzip_state gz = {};
	gz.window = window;
	gz.flush = window_flush;
	gz.ctx = &r;
	while (!r.message && len) {
		if (*data == '0' && !(r.archive_offset & 3)) {
			r.state = st_start;
			const unsigned long taken = feed(&r, data, len);
			data += taken;
			len -= taken;
			continue;
		}
		if (!*data) {
			data++;
			len--;
			r.archive_offset++;
			continue;
		}
		const unsigned long saved = r.archive_offset;
		r.archive_offset = 0;
		gz.error = nullptr;
		const unsigned long used = gunzip_member(&gz, data, len);
		if (gz.error)
			fail(&r, gz.error);
		if (r.message)
			break;
		if (r.state != st_reset)
			fail(&r, "junk in gzipped archive");
		r.archive_offset = saved + used;
		data += used;
		len -= used;
	}
	links_free(&r);
	return r.message;
}
