// Console maps: the four 8-bit translation tables, the shared per-console
// unicode-to-glyph maps and their inverse tables.
#include <quarn/console.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/vt.h>

// Turns a byte into a code point through one of four tables, then the code point into a font glyph
// through the map in the console's unimap_slot. Inverse tables, built from both, lead from a glyph
// back to a byte or a code point, so they are rebuilt when a map or the user table changes. Maps
// are reference-counted: consoles with equal maps can share one, and a console that writes to a
// shared map first gets its own copy. init_translations has to run before a translation table is
// read, so entry points that need one call it first.
#define CP437_HIGH                                                                                         \
	0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,    \
		0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb,    \
		0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed,    \
		0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc,    \
		0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,    \
		0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c,    \
		0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,    \
		0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a,    \
		0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0,    \
		0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5,    \
		0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219,    \
		0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0

static constexpr u16 cp437_low[32] = {
	0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9,
	0x2642, 0x2640, 0x266a, 0x266b, 0x263c, 0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7,
	0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc,
};
static constexpr u16 cp437_high[128] = {CP437_HIGH};

struct vt100_pair {
	u8 byte;
	u16 ucs;
};
// Laid over the identity mapping in table 1: byte 0x71 becomes U+2500, while 0x41 is not listed
// and stays U+0041.
static constexpr vt100_pair vt100_diffs[] = {
	{0x2b, 0x2192}, {0x2c, 0x2190}, {0x2d, 0x2191}, {0x2e, 0x2193}, {0x30, 0x2588}, {0x5f, 0x00a0},
	{0x60, 0x25c6}, {0x61, 0x2592}, {0x62, 0x2409}, {0x63, 0x240c}, {0x64, 0x240d}, {0x65, 0x240a},
	{0x66, 0x00b0}, {0x67, 0x00b1}, {0x68, 0x2591}, {0x69, 0x240b}, {0x6a, 0x2518}, {0x6b, 0x2510},
	{0x6c, 0x250c}, {0x6d, 0x2514}, {0x6e, 0x253c}, {0x6f, 0x23ba}, {0x70, 0x23bb}, {0x71, 0x2500},
	{0x72, 0x23bc}, {0x73, 0x23bd}, {0x74, 0x251c}, {0x75, 0x2524}, {0x76, 0x2534}, {0x77, 0x252c},
	{0x78, 0x2502}, {0x79, 0x2264}, {0x7a, 0x2265}, {0x7b, 0x03c0}, {0x7c, 0x2260}, {0x7d, 0x00a3},
	{0x7e, 0x00b7},
};
static_assert(ARRAY_SIZE(vt100_diffs) == 37);

// Table 0 is the identity, 1 the same with vt100_diffs applied, 2 code page 437 and 3 the user
// table, the one that can change after the first fill.
static u16 vt_translations[4][256];
static unsigned char vt_inv_translate[MAX_NR_CONSOLES];

// Expects b below 256, as the last line indexes without a check: 0x80 gives entry 0, U+00C7, and
// 0xff gives entry 127, U+00A0.
static u16 cp437(unsigned b)
{
	if (b < 32)
		return cp437_low[b];
	if (b == 0x7f)
		return 0x2302;
	if (b < 0x80)
		return (u16)b;
	return cp437_high[b - 0x80];
}

static bool tables_ready;
static void init_translations(void)
{
	// Filling once is more than a saving: a second run would overwrite a user table loaded into
	// slot 3.
	if (tables_ready)
		return;
	for (unsigned b = 0; b < 256; b++) {
		vt_translations[0][b] = (u16)b;
		vt_translations[1][b] = (u16)b;
		vt_translations[2][b] = cp437(b);
		// con_uni_to_glyph takes 0xf000 and up as a direct glyph number, so byte 0x41 starts out
		// as glyph 0x41 whatever the map holds.
		vt_translations[3][b] = (u16)(0xf000 + b);
	}
	for (auto &d : vt100_diffs)
		vt_translations[1][d.byte] = d.ucs;
	tables_ready = true;
}

// The font's own extra code points beyond its code-page ones.
struct font_extra {
	u8 glyph;
	u16 ucs;
};
// One glyph may stand for several code points, such as 0x41 for U+00C0 to U+00C3. U+25C6, which
// table 1 gives for byte 0x60, reaches glyph 0x04 only through this list.
static constexpr font_extra font_extras[] = {
	{0x04, 0x25c6}, {0x0f, 0x00a4}, {0x10, 0x25ba}, {0x11, 0x25c4}, {0x22, 0x00a8}, {0x27, 0x00b4},
	{0x2c, 0x00b8}, {0x2d, 0x00ad}, {0x41, 0x00c0}, {0x41, 0x00c1}, {0x41, 0x00c2}, {0x41, 0x00c3},
	{0x43, 0x00a9}, {0x44, 0x00d0}, {0x45, 0x00c8}, {0x45, 0x00ca}, {0x45, 0x00cb}, {0x49, 0x00cc},
	{0x49, 0x00cd}, {0x49, 0x00ce}, {0x49, 0x00cf}, {0x4b, 0x212a}, {0x4f, 0x00d2}, {0x4f, 0x00d3},
	{0x4f, 0x00d4}, {0x4f, 0x00d5}, {0x52, 0x00ae}, {0x55, 0x00d9}, {0x55, 0x00da}, {0x55, 0x00db},
	{0x59, 0x00dd}, {0x5f, 0x23bd}, {0x5f, 0xf804}, {0x61, 0x00e3}, {0x6f, 0x00f5}, {0x78, 0x00d7},
	{0x79, 0x00fd}, {0x7c, 0x00a6}, {0x8f, 0x212b}, {0xe6, 0x03bc}, {0xe8, 0x00d8}, {0xea, 0x2126},
	{0xeb, 0x00f0}, {0xed, 0x00f8}, {0xee, 0x2208}, {0xfe, 0xfffd},
};

// A three-level table of 32 x 32 x 64 entries covers the 65536 code points, with null pointers for
// empty ranges. U+2500 is found at pages[4][20][0]. users counts the consoles holding the map, and
// the struct is freed when it drops to zero.
struct vt_unimap {
	u16 **pages[32];
	unsigned long users;
	unsigned long checksum;
	// One 512-entry inverse per translation table; a null pointer means it is not built, and
	// inverse_translate then returns the glyph number itself.
	u8 *glyph_to_byte[4];
	u16 *glyph_to_unicode;
	int locked;
};

// Not counted in users, so it must be cleared before the map it points to is changed or freed.
static struct vt_unimap *vt_default_unimap;

// Lookups.

extern "C" const u16 *con_select_translation(int m, struct vc_data *vc)
{
	init_translations();
	m &= 3;
	// Remembered so that inverse_translate goes back through the same table this console writes
	// with.
	vt_inv_translate[vc->num] = (unsigned char)m;
	return vt_translations[m];
}

// Needs ucs below 0x10000, or the first index runs past pages. The value 0xffff marks an unmapped
// entry, so storing glyph 0xffff has the effect of removing a mapping.
static int map_entry(const struct vt_unimap *p, u32 ucs)
{
	u16 **p1 = p->pages[ucs >> 11];
	if (!p1)
		return -1;
	u16 *p2 = p1[(ucs >> 6) & 31];
	if (!p2)
		return -1;
	return p2[ucs & 63] == 0xffff ? -1 : p2[ucs & 63];
}

// Negative results tell the cases apart: -1 control code, -2 zero-width character, -3 no map, -4
// no usable glyph or beyond 16 bits.
extern "C" int con_uni_to_glyph(struct vc_data *vc, u32 ucs)
{
	if (ucs > 0xffff)
		return -4;
	if (ucs < 0x20)
		return -1;
	if (ucs == 0xfeff || (ucs >= 0x200b && ucs <= 0x200f))
		return -2;
	// Covers 0xf000 to 0xf1ff, so 0xf141 is glyph 0x141. Tested before the map is fetched, it
	// works on a console without one.
	if ((ucs & ~0x1ffu) == 0xf000)
		return (int)(ucs & 0x1ff);
	struct vt_unimap *p = *vc->unimap_slot;
	if (!p)
		return -3;
	int g = map_entry(p, ucs);
	return (g >= 0 && g < 512) ? g : -4;
}

extern "C" u32 con_8bit_to_uni(u8 c)
{
	init_translations();
	u16 u = vt_translations[3][c];
	// An entry still at its initial value comes back as the plain byte: 0xf041 for 0x41 yields
	// 0x41, but 0xf042 there is returned unchanged.
	return (u & 0xff00) == 0xf000 && (u & 0xff) == c ? c : u;
}
EXPORT_SYMBOL(con_8bit_to_uni);

extern "C" int con_uni_to_8bit(u32 uni)
{
	init_translations();
	for (int b = 0; b < 256; b++) {
		u16 u = vt_translations[3][b];
		if (u == uni || (u == 0xf000 + b && uni == (u32)b))
			return b;
	}
	return -1;
}
EXPORT_SYMBOL(con_uni_to_8bit);

// Glyphs outside 0 to 511 give 0, which is also what the inverse tables hold for a glyph that
// nothing maps to.
extern "C" u16 inverse_translate(struct vc_data *vc, int glyph, int use_unicode)
{
	if (glyph < 0 || glyph >= 512)
		return 0;
	struct vt_unimap *p = *vc->unimap_slot;
	if (!p)
		return (u16)glyph;
	if (use_unicode)
		return p->glyph_to_unicode ? p->glyph_to_unicode[glyph] : (u16)glyph;
	u8 *t = p->glyph_to_byte[vt_inv_translate[vc->num]];
	return t ? t[glyph] : (u16)glyph;
}
EXPORT_SYMBOL(inverse_translate);

// Maps.

static void free_inverse(struct vt_unimap *p)
{
	for (auto &t : p->glyph_to_byte) {
		kfree(t);
		t = nullptr;
	}
	kfree(p->glyph_to_unicode);
	p->glyph_to_unicode = nullptr;
}

// Empties the map but keeps the struct, its user count and its lock flag, so con_unimap_clear can
// go on using it. The inverse tables go too, since they describe the old contents.
static void free_pages(struct vt_unimap *p)
{
	for (auto &p1 : p->pages) {
		if (!p1)
			continue;
		for (int j = 0; j < 32; j++)
			kfree(p1[j]);
		kfree(p1);
		p1 = nullptr;
	}
	p->checksum = 0;
	free_inverse(p);
}

// Tables made before a failed allocation stay linked in the map, where free_pages finds them.
static int unimap_insert(struct vt_unimap *p, u32 ucs, u16 glyph)
{
	u16 ***p1 = &p->pages[(ucs >> 11) & 31];
	if (!*p1) {
		*p1 = (u16 **)kzalloc(32 * sizeof(u16 *), GFP_KERNEL);
		if (!*p1)
			return -ENOMEM;
	}
	u16 **p2 = &(*p1)[(ucs >> 6) & 31];
	if (!*p2) {
		*p2 = (u16 *)kmalloc(64 * sizeof(u16), GFP_KERNEL);
		if (!*p2)
			return -ENOMEM;
		memset(*p2, 0xff, 64 * sizeof(u16));
	}
	(*p2)[ucs & 63] = glyph;
	// The sum does not depend on insertion order, so maps filled differently can still match in
	// maps_equal.
	p->checksum += ((unsigned long)glyph << 20) + ucs;
	return 0;
}

// p must be the map in vc's own slot, because the lookup below goes through vc and not through p.
static void build_inverse(struct vc_data *vc, struct vt_unimap *p, int t)
{
	if (!p->glyph_to_byte[t]) {
		p->glyph_to_byte[t] = (u8 *)kmalloc(512, GFP_KERNEL);
		if (!p->glyph_to_byte[t])
			return;
	}
	u8 *q = p->glyph_to_byte[t];
	memset(q, 0, 512);
	for (int j = 0; j < 256; j++) {
		int g = con_uni_to_glyph(vc, vt_translations[t][j]);
		// The first byte from 32 up keeps the glyph; control bytes give way. With the default map,
		// table 0 sends 0x41 and 0xc0 both to glyph 0x41, and the inverse stays 0x41.
		if (g >= 0 && g < 512 && q[g] < 32)
			q[g] = (u8)j;
	}
}

static void build_inverse_unicode(struct vt_unimap *p)
{
	if (!p->glyph_to_unicode) {
		p->glyph_to_unicode = (u16 *)kmalloc(512 * sizeof(u16), GFP_KERNEL);
		if (!p->glyph_to_unicode)
			return;
	}
	u16 *q = p->glyph_to_unicode;
	memset(q, 0, 512 * sizeof(u16));
	for (u32 ucs = 0; ucs < 0x10000; ucs++) {
		int g = map_entry(p, ucs);
		// Code points are tried in rising order and the first one wins: in the default map glyph
		// 0xe1 goes back to U+00DF, not U+03B2.
		if (g >= 0 && g < 512 && ucs > 31 && !q[g])
			q[g] = (u16)ucs;
	}
}

static void build_all_inverse(struct vc_data *vc, struct vt_unimap *p)
{
	init_translations();
	for (int t = 0; t < 4; t++)
		build_inverse(vc, p, t);
	build_inverse_unicode(p);
}

static void release_map(struct vt_unimap *p)
{
	if (!p || --p->users)
		return;
	if (p == vt_default_unimap)
		vt_default_unimap = nullptr;
	free_pages(p);
	kfree(p);
}

extern "C" void con_drop_unimap(struct vc_data *vc)
{
	struct vt_unimap *p = *vc->unimap_slot;
	if (!p)
		return;
	*vc->unimap_slot = nullptr;
	release_map(p);
}
EXPORT_SYMBOL(con_drop_unimap);

// Leaves the console with an empty map that it alone holds. A shared map is left intact for the
// others and replaced by a new one; a map with one user is emptied in place. A locked map gives
// -EIO.
extern "C" int con_unimap_clear(struct vc_data *vc, const void *hints)
{
	struct vt_unimap *p = *vc->unimap_slot;
	if (p && p->locked)
		return -EIO;
	if (!p || p->users > 1) {
		struct vt_unimap *q = (struct vt_unimap *)kzalloc(sizeof(*q), GFP_KERNEL);
		if (!q)
			return -ENOMEM;
		q->users = 1;
		if (p)
			p->users--;
		*vc->unimap_slot = q;
		return 0;
	}
	// Once emptied it no longer holds the default contents, so other consoles must not be handed
	// it as such.
	if (p == vt_default_unimap)
		vt_default_unimap = nullptr;
	free_pages(p);
	return 0;
}

static bool maps_equal(const struct vt_unimap *a, const struct vt_unimap *b)
{
	// A cheap rejection; equal sums still need the full comparison below.
	if (a->checksum != b->checksum)
		return false;
	for (int i = 0; i < 32; i++) {
		if (!a->pages[i] != !b->pages[i])
			return false;
		if (!a->pages[i])
			continue;
		for (int j = 0; j < 32; j++) {
			u16 *x = a->pages[i][j], *y = b->pages[i][j];
			if (!x != !y || (x && memcmp(x, y, 64 * sizeof(u16))))
				return false;
		}
	}
	return true;
}

// Shares an equal map of another console, freeing this one; true when done.
static bool share_equal_map(struct vc_data *vc, struct vt_unimap *p)
{
	for (auto &c : vc_cons) {
		struct vc_data *o = c.console_record;
		if (!o || !o->unimap_slot)
			continue;
		struct vt_unimap *q = *o->unimap_slot;
		if (!q || q == p || !maps_equal(p, q))
			continue;
		// On success p may have been freed by release_map, so callers must go on with the slot and
		// not with p.
		q->users++;
		*vc->unimap_slot = q;
		release_map(p);
		return true;
	}
	return false;
}

// Requires more than one user: con_unimap_clear then makes a new map and leaves shared readable,
// whereas a sole user's map would be emptied before it was copied.
static int private_copy(struct vc_data *vc, struct vt_unimap *shared)
{
	int err = con_unimap_clear(vc, nullptr);
	if (err)
		return err;
	struct vt_unimap *q = *vc->unimap_slot;
	for (u32 ucs = 0; ucs < 0x10000; ucs++) {
		int g = map_entry(shared, ucs);
		if (g < 0)
			continue;
		err = unimap_insert(q, ucs, (u16)g);
		if (err) {
			// Undoes the clear: the console takes back its reference to the shared map and the
			// partial copy is freed.
			shared->users++;
			*vc->unimap_slot = shared;
			release_map(q);
			return err;
		}
	}
	return 0;
}

struct unipair {
	u16 unicode;
	u16 fontpos;
};

extern "C" int con_write_unimap(struct vc_data *vc, unsigned count, const void *user_pairs)
{
	if (!*vc->unimap_slot) {
		int e = con_unimap_clear(vc, nullptr);
		if (e)
			return e;
	}
	struct vt_unimap *p = *vc->unimap_slot;
	if (p->locked)
		return -EIO;
	// An empty write still succeeds, and may have given the console its first, empty map above.
	if (!count)
		return 0;
	if (p->users > 1) {
		int e = private_copy(vc, p);
		if (e)
			return e;
		p = *vc->unimap_slot;
	} else if (p == vt_default_unimap)
		vt_default_unimap = nullptr;
	int err = 0;
	const struct unipair *up = (const struct unipair *)user_pairs;
	for (unsigned i = 0; i < count; i++) {
		struct unipair pr = {};
		(void)copy_from_user(&pr, up + i, sizeof(pr));
		int e = unimap_insert(p, pr.unicode, pr.fontpos);
		if (e)
			err = e;
	}
	// Comes before the inverse build, as a map replaced by an equal one needs no tables of its
	// own.
	if (share_equal_map(vc, p))
		return err;
	build_all_inverse(vc, p);
	return err;
}

// Counts all usable entries even when the buffer is full. With room for 2 of 5, it writes two
// pairs, reports 5 and returns -ENOMEM, so the caller can retry with enough space.
extern "C" int con_read_unimap(struct vc_data *vc, unsigned count, u16 *user_count, void *user_pairs)
{
	struct vt_unimap *p = *vc->unimap_slot;
	unsigned total = 0;
	struct unipair *up = (struct unipair *)user_pairs;
	if (p) {
		for (u32 ucs = 0; ucs < 0x10000; ucs++) {
			int g = map_entry(p, ucs);
			if (g < 0 || g >= 512)
				continue;
			if (total < count) {
				struct unipair pr = {(u16)ucs, (u16)g};
				if (copy_to_user(up + total, &pr, sizeof(pr)))
					return -EFAULT;
			}
			total++;
		}
	}
	u16 t16 = (u16)total;
	if (copy_to_user(user_count, &t16, sizeof(t16)))
		return -EFAULT;
	return total > count ? -ENOMEM : 0;
}

static int fill_default(struct vt_unimap *p)
{
	int err = 0;
	for (unsigned g = 0; g < 256; g++) {
		// Glyph 0xe1 serves both U+03B2 and the code page's own U+00DF.
		if (g == 0xe1 && unimap_insert(p, 0x03b2, (u16)g))
			err = -ENOMEM;
		if (unimap_insert(p, cp437(g), (u16)g))
			err = -ENOMEM;
	}
	for (auto &x : font_extras)
		if (unimap_insert(p, x.ucs, x.glyph))
			err = -ENOMEM;
	return err;
}

extern "C" int con_set_default_unimap(struct vc_data *vc)
{
	init_translations();
	struct vt_unimap *cur = *vc->unimap_slot;
	if (vt_default_unimap) {
		if (cur == vt_default_unimap)
			return 0;
		// The new reference is taken and stored before the old map is released; cur may be null
		// here.
		vt_default_unimap->users++;
		*vc->unimap_slot = vt_default_unimap;
		release_map(cur);
		return 0;
	}
	int err = con_unimap_clear(vc, nullptr);
	if (err)
		return err;
	struct vt_unimap *p = *vc->unimap_slot;
	err = fill_default(p);
	if (share_equal_map(vc, p)) {
		vt_default_unimap = *vc->unimap_slot;
		return err;
	}
	build_all_inverse(vc, p);
	vt_default_unimap = p;
	return err;
}
EXPORT_SYMBOL(con_set_default_unimap);

extern "C" int con_copy_unimap(struct vc_data *dst, struct vc_data *src)
{
	struct vt_unimap *q = *src->unimap_slot;
	if (!q)
		return -EINVAL;
	// Also covers copying a console onto itself, where dropping the map first could free the one
	// about to be shared.
	if (*dst->unimap_slot == q)
		return 0;
	con_drop_unimap(dst);
	q->users++;
	*dst->unimap_slot = q;
	return 0;
}
EXPORT_SYMBOL(con_copy_unimap);

// The flag sits on the map, so it holds for all consoles sharing it, and makes con_unimap_clear
// and con_write_unimap return -EIO.
extern "C" void con_unimap_protect(struct vc_data *vc, int rdonly)
{
	struct vt_unimap *p = *vc->unimap_slot;
	if (p)
		p->locked = rdonly;
}

extern "C" void con_maps_init(void)
{
	init_translations();
	for (auto &c : vc_cons)
		if (c.console_record && !*c.console_record->unimap_slot)
			(void)con_set_default_unimap(c.console_record);
}

// The user table.

static void rebuild_user_inverse(void)
{
	struct vt_unimap *done[MAX_NR_CONSOLES];
	int n = 0;
	for (auto &c : vc_cons) {
		struct vc_data *vc = c.console_record;
		if (!vc)
			continue;
		struct vt_unimap *p = *vc->unimap_slot;
		bool seen = !p;
		for (int i = 0; i < n && !seen; i++)
			seen = done[i] == p;
		if (seen)
			continue;
		done[n++] = p;
		build_inverse(vc, p, 3);
		build_inverse_unicode(p);
	}
}

extern "C" int con_set_user_table_8bit(const u8 *user)
{
	u8 buf[256];
	// Copied to the stack first, so a bad pointer leaves the current table as it was.
	if (copy_from_user(buf, user, sizeof(buf)))
		return -EFAULT;
	init_translations();
	for (int i = 0; i < 256; i++)
		vt_translations[3][i] = (u16)(0xf000 | buf[i]);
	rebuild_user_inverse();
	return 0;
}

extern "C" int con_get_user_table_8bit(u8 *user)
{
	u8 buf[256];
	init_translations();
	struct vc_data *vc = vc_cons[fg_console].console_record;
	for (int i = 0; i < 256; i++) {
		// Resolved through the foreground console's map; a glyph of 256 or more does not fit a
		// byte and reads as 0, as does everything when that console has no record.
		int g = vc ? con_uni_to_glyph(vc, vt_translations[3][i]) : -1;
		buf[i] = (g >= 0 && g < 256) ? (u8)g : 0;
	}
	return copy_to_user(user, buf, sizeof(buf)) ? -EFAULT : 0;
}

extern "C" int con_set_user_table_unicode(const u16 *user)
{
	u16 buf[256];
	if (copy_from_user(buf, user, sizeof(buf)))
		return -EFAULT;
	init_translations();
	memcpy(vt_translations[3], buf, sizeof(buf));
	rebuild_user_inverse();
	return 0;
}

// Hands out the raw entries, so direct glyph values such as 0xf041 appear as they are stored.
extern "C" int con_get_user_table_unicode(u16 *user)
{
	init_translations();
	return copy_to_user(user, vt_translations[3], sizeof(vt_translations[3])) ? -EFAULT : 0;
}
