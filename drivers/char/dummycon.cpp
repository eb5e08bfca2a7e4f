// The console driver of a machine without a text display: 80x25, colour,
// nothing drawn.
#include <quarn/vt.h>

// Supplies a console driver whose operations draw nothing, so console code can call through the
// dummy_con table without checking for a display. The init hook is the one with an effect: it
// marks the console as colour-capable and fixes its size. The others keep no state and either do
// nothing or return 0.
static const char *dummycon_startup(void) { return "dummy device"; }

static void dummycon_init(struct vc_data *vc, int init)
{
	vc->colour_capable = 1;
	// A nonzero init stores the size straight into the console; otherwise the change to 80 by 25
	// goes through vc_resize.
	if (init) {
		vc->cols = 80;
		vc->rows = 25;
	} else
		(void)vc_resize(vc, 80, 25);
}

static void dummycon_deinit(struct vc_data *) {}
static void dummycon_clear(struct vc_data *, int, int, int, int) {}
static void dummycon_putc(struct vc_data *, int, int, int) {}
static void dummycon_putcs(struct vc_data *, const u16 *, int, int, int) {}
static void dummycon_cursor(struct vc_data *, int) {}
static int dummycon_scroll(struct vc_data *, int, int, int, int) { return 0; }
static void dummycon_bmove(struct vc_data *, int, int, int, int, int, int) {}
static int dummycon_switch(struct vc_data *) { return 0; }
static int dummycon_blank(struct vc_data *, int, int) { return 0; }
static int dummycon_font_set(struct vc_data *, struct vt_font_desc *, unsigned) { return 0; }
// Returns 0 without touching the descriptor, so its contents stay as the caller passed them.
static int dummycon_font_get(struct vc_data *, struct vt_font_desc *) { return 0; }
static int dummycon_font_default(struct vc_data *, struct vt_font_desc *, char *) { return 0; }
static int dummycon_font_copy(struct vc_data *, int) { return 0; }
static int dummycon_set_palette(struct vc_data *, const u8 *) { return 0; }
static int dummycon_scrolldelta(struct vc_data *, int) { return 0; }

const struct consw dummy_con = {
	.owner = nullptr,
	.startup = dummycon_startup,
	.init = dummycon_init,
	.deinit = dummycon_deinit,
	.clear = dummycon_clear,
	.putc = dummycon_putc,
	.putcs = dummycon_putcs,
	.cursor = dummycon_cursor,
	.scroll = dummycon_scroll,
	.bmove = dummycon_bmove,
	.con_switch = dummycon_switch,
	.blank = dummycon_blank,
	.font_set = dummycon_font_set,
	.font_get = dummycon_font_get,
	.font_default = dummycon_font_default,
	.font_copy = dummycon_font_copy,
	.set_palette = dummycon_set_palette,
	.scrolldelta = dummycon_scrolldelta,
};
