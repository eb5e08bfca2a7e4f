// The rules of the key store that need no state: quota limits, the
// permission byte, serial numbers and the expiry column.
#include <quarn/key.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>

EXTERN_C_BEGIN
int key_quota_check(int qnkeys, int qnbytes, unsigned int quotalen, int maxkeys, int maxbytes)
{
	int bytes;
	if (qnkeys + 1 >= maxkeys || __builtin_add_overflow(qnbytes, (int)quotalen, &bytes) || bytes >= maxbytes)
		return -EDQUOT;
	return 0;
}

u32 key_perm_mask(key_perm_t perm, u32 key_uid, u32 key_gid, u32 fsuid, bool in_group, bool possessed)
{
	u32 kperm;
	if (key_uid == fsuid)
		kperm = perm >> 16;
	else if (key_gid != (u32)-1 && (perm & KEY_GRP_ALL) && in_group)
		kperm = perm >> 8;
	else
		kperm = perm;
	if (possessed)
		kperm |= perm >> 24;
	return kperm & KEY_ALL;
}

key_serial_t key_serial_from_draw(u32 draw)
{
	key_serial_t s = (key_serial_t)draw >> 1;
	return s < 3 ? 0 : s;
}

void key_expiry_text(long expiry, long now, char out[16])
{
	if (expiry == 0) {
		snprintf(out, 16, "perm");
		return;
	}
	if (now >= expiry) {
		snprintf(out, 16, "expd");
		return;
	}
	unsigned long t = (unsigned long)(expiry - now);
	if (t < 60)
		snprintf(out, 16, "%lus", t);
	else if (t < 3600)
		snprintf(out, 16, "%lum", t / 60);
	else if (t < 86400)
		snprintf(out, 16, "%luh", t / 3600);
	else if (t < 604800)
		snprintf(out, 16, "%lud", t / 86400);
	else
		snprintf(out, 16, "%luw", t / 604800);
}

// Places key in the tree under a serial from draw, stepping past those in
// use. The caller holds the tree's lock.
void key_serial_insert(struct rb_root *tree, struct key *key, u32 (*draw)(void))
{
	do
		key->serial = key_serial_from_draw(draw());
	while (!key->serial);

	for (;;) {
		struct rb_node *parent = nullptr, **p = &tree->rb_node;
		struct key *xkey = nullptr;
		while (*p) {
			parent = *p;
			xkey = rb_entry(parent, struct key, serial_node);
			if (key->serial < xkey->serial)
				p = &(*p)->rb_left;
			else if (key->serial > xkey->serial)
				p = &(*p)->rb_right;
			else
				break;
		}
		if (!*p) {
			rb_link_node(&key->serial_node, parent, p);
			rb_insert_color(&key->serial_node, tree);
			return;
		}
		// Taken: walk up through the run of serials in use.
		for (;;) {
			if (__builtin_add_overflow(key->serial, 1, &key->serial) || key->serial < 3) {
				key->serial = 3;
				break;
			}
			struct rb_node *n = rb_next(&xkey->serial_node);
			if (!n)
				break;
			xkey = rb_entry(n, struct key, serial_node);
			if (key->serial < xkey->serial)
				break;
		}
	}
}
EXTERN_C_END
