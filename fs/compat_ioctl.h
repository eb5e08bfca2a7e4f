#pragma once
// The 32-bit ioctl translation table, for the dispatcher and its tests.
#include <quarn/types.h>
#include <asm/compat.h>

struct file;
struct serial_struct;

// A row's routine: the descriptor, the 32-bit command, the argument
// zero-extended, and the file the descriptor holds.
typedef int ioctl32_handler_t(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file);

struct compat_ioctl_entry {
	unsigned long cmd;
	ioctl32_handler_t *handler;
	struct compat_ioctl_entry *next; // the chain, linked at start-up
};

#define IOCTL32_HASH_SIZE 256

extern "C" {
unsigned int ioctl32_hash(unsigned long cmd);
// Links rows[0..n) into heads in row order; -1 (and the rest unlinked)
// at the first row already linked.
[[nodiscard]] int ioctl32_hash_rows(struct compat_ioctl_entry *rows, unsigned int n, struct compat_ioctl_entry **heads);
const struct compat_ioctl_entry *ioctl32_find(struct compat_ioctl_entry *const *heads, unsigned long cmd);

extern struct compat_ioctl_entry ioctl32_rows[];
extern const unsigned int ioctl32_row_count;

// The two pass-through kinds; every other routine converts.
[[nodiscard]] int ioctl32_pass_pointer(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file);
[[nodiscard]] int ioctl32_pass_int(unsigned int fd, unsigned int cmd, unsigned long arg, struct file *file);

// The serial port record across the two widths. A memory base beyond
// 32 bits reads as 0xffffffff; a set record has no I/O map base.
void serial_from_compat(struct serial_struct *to, const struct compat_serial_struct *from);
void serial_to_compat(struct compat_serial_struct *to, const struct serial_struct *from);
}
