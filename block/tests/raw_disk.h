#pragma once
// The raw-disk suites' common part: q35's first SATA disk (sda) opened as
// a user would open it, through a device node, from a test address space
// whose 1 MiB buffer the reads and writes use.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct ktest;

EXTERN_C_BEGIN
constexpr unsigned long raw_mib = 1ul << 20;
// The span the suites write and read: 64 MiB from the disk's first byte.
constexpr unsigned long raw_span = 64 * raw_mib;

struct raw_disk {
	struct ktest *t;
	unsigned long buf;  // user address of raw_mib bytes, page-aligned
	unsigned long node; // user address of the device node's path
};

// Runs body in a test address space once a node for sda exists; returns
// false (having said why) when there is no disk of at least raw_span bytes.
bool raw_disk_run(struct ktest *t, const char *suite, void (*body)(struct raw_disk *d, void *arg), void *arg);
// Opens the node with flags; the descriptor or a negated error.
long raw_disk_open(struct raw_disk *d, int flags);
// The pattern of the 4 KiB page at disk byte offset k * 4096: k in its
// first 8 bytes (little-endian), then a table of bytes rotated by k * 40,
// so that a page misplaced or shifted shows (ata_boot.py makes the same).
void raw_disk_pattern(u64 k, unsigned char *page);
// Fills the buffer with the pattern of the raw_mib bytes from offset.
void raw_disk_fill(struct raw_disk *d, u64 offset);
// The first offset in [offset, offset + len) whose byte in the buffer
// departs from the pattern, or ~0 when all match.
u64 raw_disk_mismatch(struct raw_disk *d, u64 offset, unsigned long len);
EXTERN_C_END
