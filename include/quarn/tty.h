#pragma once
// Terminals: drivers, lines, line disciplines and their flip buffers, as
// the terminal core, its drivers and its disciplines share them.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <quarn/cdev.h>
#include <quarn/fs.h>
#include <quarn/termbits.h>

struct dev_class;
struct device;
struct fasync_struct;
struct file;
struct file_operations;
struct inode;
struct module;
struct pid;
struct poll_table_struct;
struct proc_dir_entry;
struct task_struct;
struct tty_struct;

#define TTY_MAGIC 0x5401
#define TTY_DRIVER_MAGIC 0x5402
#define TTY_LDISC_MAGIC 0x5403

// The attributes of a line: the first 36 bytes are what TCGETS copies, all
// 44 what TCGETS2 copies.
struct termios {
	u32 c_iflag;
	u32 c_oflag;
	u32 c_cflag;
	u32 c_lflag;
	u8 c_line;
	u8 c_cc[NCCS];
	u32 c_ispeed;
	u32 c_ospeed;
};
static_assert(sizeof(struct termios) == 44);
static_assert(__builtin_offsetof(struct termios, c_cc) == 17);
static_assert(__builtin_offsetof(struct termios, c_ispeed) == 36);
#define TERMIOS_USER_SIZE 36
#define TERMIOS2_USER_SIZE 44

// The old attribute layout of TCGETA (17 bytes are copied).
#define NCC 8
struct termio {
	u16 c_iflag;
	u16 c_oflag;
	u16 c_cflag;
	u16 c_lflag;
	u8 c_line;
	u8 c_cc[NCC];
};
#define TERMIO_USER_SIZE 17
static_assert(__builtin_offsetof(struct termio, c_cc) == 9);

struct winsize {
	u16 ws_row;
	u16 ws_col;
	u16 ws_xpixel;
	u16 ws_ypixel;
};
static_assert(sizeof(struct winsize) == 8);
static_assert(sizeof(struct serial_struct) == 72);
static_assert(sizeof(struct serial_icounter) == 80);

// Options of an attribute change.
#define TERMIOS_FLUSH 0x1
#define TERMIOS_WAIT 0x2
#define TERMIOS_TERMIO 0x4
#define TERMIOS_OLD 0x8

// The c_cflag bits a driver's set_termios does not own.
#define TERMIOS_SOFT_CFLAG (HUPCL | CREAD | CLOCAL)

// Driver types and subtypes.
#define DRIVER_TYPE_SYSTEM 1
#define DRIVER_TYPE_CONSOLE 2
#define DRIVER_TYPE_SERIAL 3
#define DRIVER_TYPE_PTY 4
#define SYSTEM_TTY 1
#define SYSTEM_CONSOLE 2
#define SYSTEM_SYSCONS 3
#define SYSTEM_PTMX 4
#define SERIAL_NORMAL 1
#define PTY_MASTER 1
#define PTY_SLAVE 2

// tty_driver.flags.
#define DRV_INSTALLED 0x01
#define DRV_RESET_TERMIOS 0x02 // attributes freed at the last close, reset on hangup
#define DRV_REAL_RAW 0x04 // never reports parity or break that raw input must see
#define DRV_DYNAMIC_DEV 0x08 // the driver creates its line devices itself
#define DRV_DEVPTS_MEM 0x10 // lines live in devpts: no per-line tables
#define DRV_HARDWARE_BREAK 0x20 // break_ctl takes a duration in ms

// Bit numbers of tty_struct.flags.
#define TTYF_THROTTLED 0
#define TTYF_IO_ERROR 1
#define TTYF_OTHER_CLOSED 2
#define TTYF_EXCLUSIVE 3
#define TTYF_WRITE_WAKEUP 5
#define TTYF_PUSH 6
#define TTYF_CLOSING 7
#define TTYF_LDISC_OPEN 9
#define TTYF_HW_COOK_OUT 14
#define TTYF_HW_COOK_IN 15
#define TTYF_PTY_LOCK 16
#define TTYF_NO_WRITE_SPLIT 17
#define TTYF_HUPPED 18
#define TTYF_FLUSHING 19
#define TTYF_FLUSH_PENDING 20

// Flag bytes stored beside received characters.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

// Sizes of the line's buffers.
#define N_TTY_BUF_SIZE 4096
#define TTY_WRITE_CHUNK 2048
#define TTY_WRITE_CHUNK_NO_SPLIT 65536
#define TTY_FLIPBUF_LIMIT 65536
#define TTY_NAME_LEN 64

// Device numbers of the fixed nodes.
#define TTYAUX_MAJOR 5
#define TTY_MAJOR 4

struct tty_operations {
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	// Bytes taken.
	int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
	// 1 when the character was taken, else 0.
	int (*put_char)(struct tty_struct *tty, unsigned char ch);
	void (*flush_chars)(struct tty_struct *tty);
	int (*write_room)(struct tty_struct *tty);
	int (*chars_in_buffer)(struct tty_struct *tty);
	// -ENOIOCTLCMD for a request the driver does not know.
	int (*ioctl)(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct termios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	// state -1 starts a break, 0 ends it; with TTY_DRIVER_HARDWARE_BREAK a duration in ms.
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, char ch);
	int (*read_proc)(char *page, char **start, loff_t off, int count, int *eof, void *data);
	int (*tiocmget)(struct tty_struct *tty, struct file *filp);
	int (*tiocmset)(struct tty_struct *tty, struct file *filp, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, struct tty_struct *real_tty, struct winsize *ws);
};

struct tty_driver {
	int magic; // TTY_DRIVER_MAGIC
	struct cdev cdev; // serves the whole device range
	struct module *owner;
	const char *driver_name; // its /proc/tty/driver entry
	const char *name; // stem of the line names
	int name_base;
	int major;
	int minor_start;
	int minor_count;
	int lines; // the device range is this long
	short type;
	short subtype;
	struct termios init_termios; // a line's attributes at its first open
	int flags;
	// under tty_mutex: tty_struct records of this driver that exist
	int users;
	struct proc_dir_entry *proc_entry;
	struct tty_driver *other; // the peer of a pty pair
	// lines pointers each, one block; none with TTY_DRIVER_DEVPTS_MEM
	struct tty_struct **table;
	struct termios **termios;
	struct termios **termios_locked;
	void *driver_state;
	const struct tty_operations *ops;
	struct list_head drivers_link; // in tty_drivers, newest first, under tty_mutex
};

// One chunk of received input: the header, then size characters, then
// size flag bytes.
struct tty_buffer {
	struct tty_buffer *next;
	unsigned char *chars;
	char *flags;
	int used; // filled by the driver
	int size;
	int commit; // published to the hand-over
	int read; // handed to the discipline
	unsigned long data[];
};

// The flip buffers of a line.
struct tty_bufhead {
	struct delayed_work work; // the hand-over
	spinlock_t lock; // with interrupts off: drivers push from interrupts
	// under lock:
	struct tty_buffer *head;
	struct tty_buffer *tail;
	struct tty_buffer *free;
	int memory_used;
};

struct tty_ldisc_ops {
	int magic; // TTY_LDISC_MAGIC
	const char *name;
	int num;
	int flags;
	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*chars_in_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *filp, unsigned char *buf, size_t count);
	ssize_t (*write)(struct tty_struct *tty, struct file *filp, const unsigned char *buf, size_t count);
	int (*ioctl)(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, struct termios *old);
	unsigned int (*poll)(struct tty_struct *tty, struct file *filp, struct poll_table_struct *wait);
	int (*hangup)(struct tty_struct *tty);
	void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
	void (*write_wakeup)(struct tty_struct *tty);
	struct module *owner;
	int refcount; // lines using it, under the registry lock
};

// The discipline a line uses and the short-term references held on it.
struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	int users; // under the registry lock
};

// What a driver keeps per port.
struct tty_port {
	struct tty_struct *tty;
	int blocked_open;
	int count;
	wait_queue_head_t open_wait;
	wait_queue_head_t close_wait;
	unsigned long flags;
	struct mutex mutex; // guards xmit_buf
	unsigned char *xmit_buf;
	int close_delay; // jiffies
	int drain_wait; // jiffies
};

struct tty_struct {
	int magic; // TTY_MAGIC; 0 once freed
	// constant after creation:
	struct tty_driver *driver;
	const struct tty_operations *ops;
	int index;
	struct tty_ldisc ldisc;
	struct mutex termios_mutex; // termios, winsize, attribute changes
	spinlock_t ctrl_lock; // pgrp, session, packet, stopped
	// under termios_mutex:
	struct termios *termios;
	struct termios *termios_locked;
	char name[TTY_NAME_LEN];
	// under ctrl_lock:
	struct pid *pgrp;
	struct pid *session;
	unsigned long flags; // atomic bit operations
	int count; // under tty_mutex: opens of the line
	struct winsize window_size; // under termios_mutex
	// under ctrl_lock:
	unsigned char stopped : 1, hw_stopped : 1, flow_stopped : 1, packet_mode : 1;
	unsigned char low_latency : 1, speed_warned : 1;
	unsigned char packet_status;
	unsigned int receive_room; // what the discipline takes now
	struct tty_struct *link; // the other side of a pty pair
	struct fasync_struct *fasync;
	struct tty_bufhead buf;
	int alt_speed; // replaces 38400 baud
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	struct work_struct hangup_work;
	void *ldisc_data;
	void *driver_data;
	struct list_head open_files; // under the file-list lock: the open files of the line

	// N_TTY's state: the ring under read_lock, the rest its own.
	unsigned int column;
	unsigned char literal_next : 1, erasing : 1, raw : 1, raw_pass : 1, canonical : 1;
	unsigned char closing : 1;
	u16 wake_threshold;
	unsigned long overrun_time;
	int overrun_count;
	unsigned long special_chars[256 / (8 * sizeof(unsigned long))];
	unsigned char *read_buf; // N_TTY_BUF_SIZE bytes
	int read_head;
	int read_tail;
	int read_count;
	unsigned long line_marks[N_TTY_BUF_SIZE / (8 * sizeof(unsigned long))];
	int lines_ready;
	int line_end;
	unsigned int line_column;

	struct mutex atomic_read_lock; // one reader at a time
	struct mutex atomic_write_lock; // one writer at a time
	unsigned char *write_buf; // tty_write's bounce buffer, only grows
	int write_buf_size;
	spinlock_t read_lock;
	struct work_struct sak_work;
	struct tty_port *port;
};

EXTERN_C_BEGIN
// Registered drivers, newest first, and what serialises opens and closes.
extern struct list_head tty_drivers;
extern struct mutex tty_mutex;
extern struct termios tty_std_termios;
extern struct dev_class *tty_class;

// Drivers.
struct tty_driver *alloc_tty_driver(int lines);
void put_tty_driver(struct tty_driver *driver);
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
[[nodiscard]] int tty_register_driver(struct tty_driver *driver);
[[nodiscard]] int tty_unregister_driver(struct tty_driver *driver);
// The line's device, or an error pointer.
struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *dev);
void tty_unregister_device(struct tty_driver *driver, unsigned index);
u32 tty_devnum(struct tty_struct *tty);
char *tty_name(struct tty_struct *tty, char *buf);
int tty_hung_up_p(struct file *filp);
int tty_put_char(struct tty_struct *tty, unsigned char ch);
void tty_wakeup(struct tty_struct *tty);
// 1 (and a message naming routine) when tty is missing or not a line.
int tty_magic_check(struct tty_struct *tty, struct inode *inode, const char *routine);

// Ports.
void tty_port_init(struct tty_port *port);
[[nodiscard]] int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);

// Lines, for the pty driver and the disciplines.
[[nodiscard]] int init_dev(struct tty_driver *driver, int idx, struct tty_struct **ret_tty);
void release_dev(struct file *filp);
[[nodiscard]] int tty_write_lock(struct tty_struct *tty, int ndelay);
void tty_write_unlock(struct tty_struct *tty);
int check_tty_count(struct tty_struct *tty, const char *routine);

// The file side.
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations ptmx_fops;
extern const struct file_operations hung_up_fops;
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
ssize_t tty_read(struct file *filp, char *buf, size_t count, loff_t *ppos);
ssize_t tty_write(struct file *filp, const char *buf, size_t count, loff_t *ppos);
ssize_t redirected_tty_write(struct file *filp, const char *buf, size_t count, loff_t *ppos);
unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait);
int tty_fasync(int fd, struct file *filp, int on);
long tty_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long tty_compat_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int ptmx_open(struct inode *inode, struct file *filp);

// Flip buffers.
void tty_buffer_init(struct tty_struct *tty);
void tty_buffer_free_all(struct tty_struct *tty);
void tty_buffer_flush(struct tty_struct *tty);
int tty_buffer_request_room(struct tty_struct *tty, size_t size);
int tty_insert_flip_string(struct tty_struct *tty, const unsigned char *chars, size_t size);
int tty_insert_flip_string_flags(struct tty_struct *tty, const unsigned char *chars, const char *flags, size_t size);
int tty_prepare_flip_string(struct tty_struct *tty, unsigned char **chars, size_t size);
int tty_prepare_flip_string_flags(struct tty_struct *tty, unsigned char **chars, char **flags, size_t size);
void tty_schedule_flip(struct tty_struct *tty);
void tty_flip_buffer_push(struct tty_struct *tty);

// Line disciplines.
[[nodiscard]] int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
[[nodiscard]] int tty_unregister_ldisc(int disc);
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
void tty_ldisc_flush(struct tty_struct *tty);
void tty_ldisc_init(struct tty_struct *tty);
[[nodiscard]] int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty);
[[nodiscard]] int tty_set_ldisc(struct tty_struct *tty, int ldisc);
[[nodiscard]] int tty_ldisc_get(int disc, struct tty_ldisc *ld);
void tty_ldisc_put(struct tty_ldisc_ops *ld);
void tty_ldisc_enable(struct tty_struct *tty);
// /proc/tty/ldiscs.
extern const struct file_operations tty_ldiscs_fops;

// Driver calls and attributes.
int tty_chars_in_buffer(struct tty_struct *tty);
int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
u32 tty_termios_baud_rate(struct termios *termios);
u32 tty_termios_input_baud_rate(struct termios *termios);
void tty_termios_encode_baud_rate(struct termios *termios, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(struct tty_struct *tty, u32 ibaud, u32 obaud);
u32 tty_get_baud_rate(struct tty_struct *tty);
void tty_termios_copy_hw(struct termios *new_termios, struct termios *old);
int tty_termios_hw_change(struct termios *a, struct termios *b);
[[nodiscard]] int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
[[nodiscard]] int tty_mode_ioctl(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg);
[[nodiscard]] int n_tty_ioctl(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg);

// Sessions, job control and hangup.
struct tty_struct *get_current_tty(void);
struct pid *tty_get_pgrp(struct tty_struct *tty);
[[nodiscard]] int tty_check_change(struct tty_struct *tty);
void tty_hangup(struct tty_struct *tty);
// Hangs the terminal up synchronously; none does nothing.
void tty_vhangup(struct tty_struct *tty);
void do_SAK(struct tty_struct *tty);
// The caller gives up its controlling terminal; on_exit for a session leader's exit.
void tty_release_controlling_terminal(int on_exit);
void task_clear_controlling_tty(struct task_struct *task);

// The pty pairs' nodes in devpts.
[[nodiscard]] int devpts_index_alloc(void);
void devpts_index_free(int idx);
[[nodiscard]] int devpts_pty_add(struct tty_struct *tty);
struct tty_struct *devpts_tty_lookup(int number);
void devpts_pty_remove(int idx);

// Start-up.
int tty_class_init(void);
int tty_init(void);
EXTERN_C_END

// Serial drivers: one received character with its flag byte.
static inline int tty_insert_flip_char(struct tty_struct *tty, unsigned char ch, char flag)
{
	return tty_insert_flip_string_flags(tty, &ch, &flag, 1);
}
// Disciplines, flip buffers and pseudo terminals: what their files export.
struct seq_operations;
EXTERN_C_BEGIN
extern struct tty_ldisc_ops ntty_ldisc_ops; // discipline 0
extern const struct seq_operations tty_ldiscs_seq_ops; // behind tty_ldiscs_fops
// Registers N_TTY, before any console starts.
void tty_ldisc_begin(void);
// kernel.pty.max: the bound on Unix98 pair indices.
extern int pty_index_limit;
EXTERN_C_END
