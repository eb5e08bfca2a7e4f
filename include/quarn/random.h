#pragma once
// Random bytes for the kernel's own use, the entropy that feeds them, and
// the keyed hashes behind network identifiers.
#include <quarn/compiler.h>
#include <quarn/random_ioctl.h>

struct file_operations;
struct gendisk;

EXTERN_C_BEGIN
// From the non-blocking pool: always answers, never waits.
void get_random_bytes(void *buf, int nbytes);
// Sixteen random bytes marked as version 4, variant 10.
void generate_random_uuid(unsigned char uuid_out[16]);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// Disk completions: each disk gets its own timing state (none when that
// cannot be had, and then it adds nothing).
void random_disk_state_alloc(struct gendisk *disk);
void random_add_disk_timing(struct gendisk *disk);

// Fast pseudo-random numbers from this processor's own generator: cheap
// and unpredictable enough for hashing and jitter, never for keys.
u32 random32(void);
// Stirs entropy into every processor's generator.
void srandom32(u32 entropy);
// Cheaper still, keyed by the network secret; for address-space layout.
unsigned int random_cheap_int(void);
// A page-aligned address in [start, end - len), or 0 when none fits.
unsigned long random_range_page(unsigned long start, unsigned long end, unsigned long len);

u32 secure_ipv4_id(u32 daddr);
u32 secure_tcpv4_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport);
u32 secure_tcpv6_sequence_number(const u32 saddr[4], const u32 daddr[4], u16 sport, u16 dport);
u32 secure_ipv6_port_offset(const u32 saddr[4], const u32 daddr[4], u16 dport);
// Two thirds of MD4's rounds over twelve words; buf is not changed.
u32 md4_two_thirds_transform(const u32 buf[4], const u32 in[12]);

extern const struct file_operations random_fops, urandom_fops;
EXTERN_C_END
