#pragma once
// Virtual consoles: the per-console record, the low-level console drivers'
// operation table, the keyboard's per-console state and what the console
// files share.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

struct tty_struct;
struct tty_driver;
struct pid;
struct module;
struct notifier_block;
struct consw;
struct vt_unimap;

#define MAX_NR_CONSOLES 63
#define VT_NPAR 16
#define VT_MAX_SIZE 32767

// The font record passed to the drivers' font slots: 32 bytes a glyph row
// block.
struct vt_font_desc {
	u32 width;
	u32 height;
	u32 char_count;
	u8 *data;
};

struct vt_switch_mode {
	u8 mode; // 0 automatic, 1 process-controlled
	u8 wait_flag;
	s16 release_signal;
	s16 acquire_signal;
	s16 spare_signal;
};
static_assert(sizeof(struct vt_switch_mode) == 8);

struct vc_data {
	u16 num;
	u32 cols;
	u32 rows;
	u32 row_bytes;
	u32 scan_lines;
	unsigned long origin;
	unsigned long screen_end;
	unsigned long display_origin;
	u32 top;
	u32 bottom;
	const struct consw *driver;
	u16 *screen_buffer;
	u32 screen_buffer_size;
	u8 mode; // 0 text, 1 graphics
	u8 attr;
	u8 default_colour;
	u8 colour;
	u8 saved_colour;
	u8 underline_colour;
	u8 italic_colour;
	u8 half_colour;
	u32 cursor_shape;
	u16 pointer_mask;
	u16 saved_pointer_mask;
	u32 x, y;
	u32 saved_col, saved_row;
	unsigned long pos;
	u16 high_glyph_bit;
	struct vt_font_desc font;
	u16 erase_cell;
	u32 parser_state;
	u32 param_count;
	u32 params[VT_NPAR];
	struct tty_struct *tty;
	struct vt_switch_mode switch_mode;
	struct pid *controller_pid;
	s32 pending_switch;
	wait_queue_head_t paste_waiters;
	unsigned int active_set : 1, saved_active_set : 1, show_controls : 1, high_bit_toggle : 1;
	unsigned int decscnm : 1, decom : 1, decawm : 1, deccm : 1, decim : 1, deccolm : 1;
	unsigned int intensity : 2, italic : 1, underline : 1, blink : 1, reverse : 1;
	unsigned int saved_intensity : 2, saved_italic : 1, saved_underline : 1, saved_blink : 1,
		saved_reverse : 1;
	unsigned int private_marker : 1, wrap_pending : 1, colour_capable : 1, mouse_mode : 2;
	unsigned int heap_buffer : 1, utf8_mode : 1;
	u8 utf8_pending;
	s32 utf8_value;
	u32 tab_stops[8];
	u8 palette[48];
	const u16 *translation;
	u8 g0_set, g1_set;
	u8 saved_g0_set, saved_g1_set;
	u32 user_resize;
	u32 bell_pitch;
	u32 bell_duration;
	struct vc_data **display_owner;
	struct vt_unimap *unimap;
	struct vt_unimap **unimap_slot;
};

struct vc {
	struct vc_data *console_record;
	struct work_struct sak_job;
};

// The low-level console driver.
struct consw {
	struct module *owner;
	const char *(*startup)(void);
	void (*init)(struct vc_data *vc, int init);
	void (*deinit)(struct vc_data *vc);
	void (*clear)(struct vc_data *vc, int y, int x, int height, int width);
	void (*putc)(struct vc_data *vc, int cell, int y, int x);
	void (*putcs)(struct vc_data *vc, const u16 *cells, int count, int y, int x);
	void (*cursor)(struct vc_data *vc, int mode);
	int (*scroll)(struct vc_data *vc, int top, int bottom, int dir, int lines);
	void (*bmove)(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
	int (*con_switch)(struct vc_data *vc);
	int (*blank)(struct vc_data *vc, int mode, int mode_switch);
	int (*font_set)(struct vc_data *vc, struct vt_font_desc *font, unsigned flags);
	int (*font_get)(struct vc_data *vc, struct vt_font_desc *font);
	int (*font_default)(struct vc_data *vc, struct vt_font_desc *font, char *name);
	int (*font_copy)(struct vc_data *vc, int con);
	int (*resize)(struct vc_data *vc, unsigned width, unsigned height, unsigned user);
	int (*set_palette)(struct vc_data *vc, const u8 *table);
	int (*scrolldelta)(struct vc_data *vc, int lines);
	int (*set_origin)(struct vc_data *vc);
	void (*save_screen)(struct vc_data *vc);
	u8 (*build_attr)(struct vc_data *vc, u8 colour, u8 intensity, u8 blink, u8 underline, u8 reverse,
			 u8 italic);
	void (*invert_region)(struct vc_data *vc, u16 *cells, int count);
	u16 *(*screen_pos)(struct vc_data *vc, int offset);
	unsigned long (*getxy)(struct vc_data *vc, unsigned long pos, int *px, int *py);
};

// Cursor modes and scroll directions of the driver slots.
#define CM_DRAW 1
#define CM_ERASE 2
#define CM_MOVE 3
#define SM_UP 1
#define SM_DOWN 2

// Notifier events of the console writes.
#define VT_ALLOCATE 1
#define VT_DEALLOCATE 2
#define VT_WRITE 3
#define VT_UPDATE 4
#define VT_PREWRITE 5
struct vt_notifier_param {
	struct vc_data *vc;
	unsigned int c;
};

// The keyboard's state of one console.
struct vt_kbd_state {
	u8 locks;
	u8 sticky_locks;
	u8 led_source : 2, led_bits : 4;
	u8 default_led_bits : 4, key_mode : 2;
	u8 key_flags : 5;
};
#define VC_APPLIC 0 // keypad application mode
#define VC_CKMODE 1 // cursor-key mode
#define VC_REPEAT 2
#define VC_CRLF 3
#define VC_META 4
#define VC_XLATE 0
#define VC_MEDIUMRAW 1
#define VC_RAW 2
#define VC_UNICODE 3
#define LED_SHOW_FLAGS 0
#define LED_SHOW_IOCTL 1

// Key-symbol types.
#define KT_LATIN 0
#define KT_FN 1
#define KT_SPEC 2
#define KT_PAD 3
#define KT_DEAD 4
#define KT_CONS 5
#define KT_CUR 6
#define KT_SHIFT 7
#define KT_META 8
#define KT_ASCII 9
#define KT_LOCK 10
#define KT_LETTER 11
#define KT_SLOCK 12
#define KT_DEAD2 13
#define KT_BRL 14
#define K(t, v) (((t) << 8) | (v))
#define KTYP(x) ((x) >> 8)
#define KVAL(x) ((x) & 0xff)
#define K_HOLE 0xf200
#define K_NOSUCHMAP 0xf27f
#define KG_SHIFT 0
#define KG_CAPSSHIFT 8
#define NR_KEYMAPS 256
#define NR_KEYS 256
#define MAX_DIACR 256

struct vt_accent {
	u32 dead, base, result;
};

EXTERN_C_BEGIN
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console;
extern int vt_last_console;
extern int vt_want_console;
extern struct vc_data *vt_display_fg;
extern int console_blanked;
extern int vt_kmsg_redirect;
extern int vt_ignore_poke;
extern int vt_vesa_blank_mode;
extern int vt_blank_interval;
extern int vt_vesa_off_interval;
extern int vt_poke_pending;
extern int vt_scroll_delta;
extern unsigned char color_table[16];
extern int default_red[16], default_grn[16], default_blu[16];
extern int default_utf8;
extern const struct consw *vt_default_consw;
extern const struct consw vga_con;
extern const struct consw dummy_con;
extern struct tty_driver *vt_tty_driver;
extern struct vt_kbd_state kbd_table[MAX_NR_CONSOLES];
extern u16 *vt_key_maps[NR_KEYMAPS];
extern int vt_keymap_count;
extern char *vt_func_table[256];
extern char *vt_func_buf_ptr;
extern unsigned vt_func_buf_size;
extern unsigned vt_func_buf_free;
extern struct vt_accent vt_accent_table[MAX_DIACR];
extern unsigned vt_accent_table_size;
extern u8 vt_switch_locked;
extern struct vc_data *vt_selection_console;
extern u8 screen_info[64];

static inline bool vt_console_allocated(unsigned n)
{
	return n < MAX_NR_CONSOLES && vc_cons[n].console_record;
}
static inline bool vt_is_visible(const struct vc_data *vc) { return *vc->display_owner == vc; }
static inline bool vt_may_update(const struct vc_data *vc);

// Lifetime and screen primitives.
int vt_allocate(unsigned n);
void vt_deallocate(unsigned n);
void vt_visual_init(struct vc_data *vc, int n, int init);
void vt_init_console(struct vc_data *vc, unsigned rows, unsigned cols, int clear);
void vt_gotoxy(struct vc_data *vc, int x, int y);
void vt_gotoxy_origin(struct vc_data *vc, int x, int y);
void vt_lf(struct vc_data *vc);
void vt_ri(struct vc_data *vc);
void vt_cr(struct vc_data *vc);
void vt_bs(struct vc_data *vc);
void vt_scroll_up(struct vc_data *vc, unsigned t, unsigned b, int nr);
void vt_scroll_down(struct vc_data *vc, unsigned t, unsigned b, int nr);
void vt_insert_chars(struct vc_data *vc, unsigned nr);
void vt_delete_chars(struct vc_data *vc, unsigned nr);
void vt_update_region(struct vc_data *vc, unsigned long start, int count);
void update_region(struct vc_data *vc, unsigned long start, int count);
void vt_update_attr(struct vc_data *vc);
void vt_default_attr(struct vc_data *vc);
void vt_save_cursor(struct vc_data *vc);
void vt_restore_cursor(struct vc_data *vc);
void vt_hide_cursor(struct vc_data *vc);
void vt_set_cursor(struct vc_data *vc);
void vt_set_origin(struct vc_data *vc);
void vt_save_screen(struct vc_data *vc);
void redraw_screen(struct vc_data *vc, int is_switch);
void vt_invert_screen(struct vc_data *vc, int offset, int count, int viewed);
void vt_pointer_toggle(struct vc_data *vc, int offset);
u16 screen_glyph(struct vc_data *vc, int offset);
u16 *vt_cell_address(struct vc_data *vc, int offset, int viewed);
void vt_get_cursor_xy(struct vc_data *vc, u8 *xy);
void vt_put_cursor_xy(struct vc_data *vc, const u8 *xy);
u16 vt_cell_read(struct vc_data *vc, const u16 *cell);
void vt_cell_write(struct vc_data *vc, u16 value, u16 *cell);
void vt_respond_string(struct tty_struct *tty, const char *s);
void vt_mouse_report(struct tty_struct *tty, int button, int x, int y);
void vt_set_palette(struct vc_data *vc);
void vt_reset_palette(struct vc_data *vc);
int vt_get_colour_map(u8 *user);
int vt_set_colour_map(const u8 *user);
void vt_reset_terminal(struct vc_data *vc, int clear);
void vt_notify_write(struct vc_data *vc, unsigned c);
void vt_notify_update(struct vc_data *vc);
int vt_notify_prewrite(struct vc_data *vc, unsigned c);
int register_vt_notifier(struct notifier_block *nb);
int unregister_vt_notifier(struct notifier_block *nb);
void vt_erase(struct vc_data *vc, u16 *start, unsigned count);
void vt_reset_cell_attrs(struct vc_data *vc, u8 old_colour_capable);

// Drivers, blanking, resizing, the console work.
int register_con_driver(const struct consw *csw, int first, int last);
int unregister_con_driver(const struct consw *csw);
int give_up_console(const struct consw *csw);
int take_over_console(const struct consw *csw, int first, int last, int deflt);
int vt_bind_con_driver(const struct consw *csw, int first, int last, int deflt);
int unbind_con_driver(const struct consw *csw, int first, int last, int deflt);
bool con_is_bound(const struct consw *csw);
bool vt_con_is_graphics(int first, int last);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void unblank_screen(void);
void vt_poke_blanked_console(void);
int vt_do_resize(struct tty_struct *tty, struct tty_struct *real_tty, struct vc_data *vc, unsigned cols,
		 unsigned rows);
int vc_resize(struct vc_data *vc, unsigned cols, unsigned rows);
void vt_scrollback(struct vc_data *vc, int lines);
void vt_scrollfront(struct vc_data *vc, int lines);
void vt_schedule_console_work(void);
int vt_con_init(void);
int vt_tty_init(void);

// The escape interpreter.
int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count);

// Switching and the ioctls.
int vt_set_console(int n);
void vt_change_console(struct vc_data *new_vc);
void vt_complete_change_console(struct vc_data *new_vc);
void vt_reset_mode(struct vc_data *vc);
int vt_wait_active(int n);
void vt_sak_work(struct work_struct *work);
int vt_file_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int vt_tioc_console_control(struct tty_struct *tty, unsigned long arg);
int con_font_operation(struct vc_data *vc, void *op);
// The 32-bit forms of the font and Unicode map requests.
int vt_compat_console_ioctl(struct file *file, unsigned cmd, unsigned long arg);

// The keyboard.
int vt_kbd_init(void);
void kd_mksound(unsigned hz, unsigned ticks);
void vt_compute_shiftstate(void);
void vt_put_queue(struct vc_data *vc, int ch);
void vt_puts_queue(struct vc_data *vc, const char *s);
void vt_kbd_schedule_leds(void);
void vt_kbd_set_leds(struct vt_kbd_state *kbd, unsigned value);
unsigned vt_kbd_get_leds(void);
int vt_kbd_getkeycode(unsigned scancode);
int vt_kbd_setkeycode(unsigned scancode, unsigned keycode);
struct vt_kbd_repeat {
	int delay;
	int period;
};
int vt_kbd_set_rate(struct vt_kbd_repeat *rep);
int vt_kbd_shift_state(void);
void vt_kbd_spawn_register(struct pid *pid, int sig);
void vt_kbd_keycode(unsigned keycode, int down, int hw_raw);
extern int vt_shift_state;

// The maps.
const u16 *con_select_translation(int m, struct vc_data *vc);
int con_uni_to_glyph(struct vc_data *vc, u32 ucs);
u32 con_8bit_to_uni(u8 c);
int con_uni_to_8bit(u32 uni);
u16 inverse_translate(struct vc_data *vc, int glyph, int use_unicode);
int con_set_default_unimap(struct vc_data *vc);
int con_copy_unimap(struct vc_data *dst, struct vc_data *src);
void con_drop_unimap(struct vc_data *vc);
int con_unimap_clear(struct vc_data *vc, const void *hints);
int con_write_unimap(struct vc_data *vc, unsigned count, const void *user_pairs);
int con_read_unimap(struct vc_data *vc, unsigned count, u16 *user_count, void *user_pairs);
void con_unimap_protect(struct vc_data *vc, int rdonly);
void con_maps_init(void);
int con_set_user_table_8bit(const u8 *user);
int con_get_user_table_8bit(u8 *user);
int con_set_user_table_unicode(const u16 *user);
int con_get_user_table_unicode(u16 *user);

// Selection and the vcs files.
int vt_set_selection(const void *user, struct tty_struct *tty);
int vt_paste_selection(struct tty_struct *tty);
void vt_clear_selection(void);
int vt_sel_load_word_table(const void *user);
int vt_mouse_reporting(void);
int vt_vcs_init(void);
void vt_vcs_make_nodes(struct tty_struct *tty);
void vt_vcs_remove_nodes(struct tty_struct *tty);
EXTERN_C_END

static inline bool vt_may_update(const struct vc_data *vc) { return vt_is_visible(vc) && !console_blanked; }
