/*
 * Pairs ioctl numbers with fixed-layout records so that one device can serve 64-bit and 32-bit
 * callers. A 32-bit variant differs from its native command only in the encoded argument size, so
 * the number alone tells which layout applies. Records without a variant have the same layout for
 * both.
 */
#pragma once
// The records and commands of /dev/agpgart, in the native layout and the
// layout of 32-bit programs (4-byte sizes, offsets and pointers).
#include <quarn/types.h>

// Bits 16 to 29 encode a pointer's size, not the record's: 8 here and 4 in AGPIOC_INFO32, though
// the records take 56 and 32 bytes.
#define AGPIOC_INFO 0x80084100u
#define AGPIOC_ACQUIRE 0x4101u
#define AGPIOC_RELEASE 0x4102u
#define AGPIOC_SETUP 0x40084103u
#define AGPIOC_RESERVE 0x40084104u
#define AGPIOC_PROTECT 0x40084105u
#define AGPIOC_ALLOCATE 0xc0084106u
#define AGPIOC_DEALLOCATE 0x40044107u
#define AGPIOC_BIND 0x40084108u
#define AGPIOC_UNBIND 0x40084109u
#define AGPIOC_CHIPSET_FLUSH 0x410au
#define AGPIOC_INFO32 0x80044100u
#define AGPIOC_SETUP32 0x40044103u
#define AGPIOC_RESERVE32 0x40044104u
#define AGPIOC_PROTECT32 0x40044105u
#define AGPIOC_ALLOCATE32 0xc0044106u
#define AGPIOC_BIND32 0x40044108u
#define AGPIOC_UNBIND32 0x40044109u

struct agp_user_version {
	u16 major, minor;
};

struct agp_info {
	struct agp_user_version version;
	u32 bridge_id; // vendor | device << 16
	u32 agp_mode;
	unsigned long aper_base;
	size_t aper_size; // MiB
	size_t pg_total;
	size_t pg_system;
	size_t pg_used;
};
struct agp_setup {
	u32 agp_mode;
};
struct agp_segment {
	long pg_start;
	size_t pg_count;
	int prot;
};
struct agp_region {
	int pid;
	size_t seg_count;
	struct agp_segment *seg_list;
};
struct agp_allocate {
	int key;
	size_t pg_count;
	u32 type;
	u32 physical;
};
struct agp_bind {
	int key;
	long pg_start;
};
struct agp_unbind {
	int key;
	u32 priority;
};

struct agp_info32 {
	struct agp_user_version version;
	u32 bridge_id;
	u32 agp_mode;
	u32 aper_base;
	u32 aper_size;
	u32 pg_total;
	u32 pg_system;
	u32 pg_used;
};
struct agp_segment32 {
	s32 pg_start;
	u32 pg_count;
	int prot;
};
struct agp_region32 {
	int pid;
	u32 seg_count;
	// A user address held in 32 bits; its elements are 12 bytes apart, against 24 in the native
	// list.
	u32 seg_list;
};
struct agp_allocate32 {
	int key;
	u32 pg_count;
	u32 type;
	u32 physical;
};
struct agp_bind32 {
	int key;
	s32 pg_start;
};

// The native size includes alignment: 12 bytes of leading fields, a 4-byte hole before aper_base,
// then five 8-byte fields make 56.
static_assert(sizeof(struct agp_info) == 56 && sizeof(struct agp_info32) == 32);
static_assert(sizeof(struct agp_region) == 24 && sizeof(struct agp_region32) == 12);
static_assert(sizeof(struct agp_segment) == 24 && sizeof(struct agp_segment32) == 12);
static_assert(sizeof(struct agp_allocate) == 24 && sizeof(struct agp_allocate32) == 16);
static_assert(sizeof(struct agp_bind) == 16 && sizeof(struct agp_bind32) == 8);
static_assert(sizeof(struct agp_unbind) == 8);
