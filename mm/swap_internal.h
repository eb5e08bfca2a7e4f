#pragma once
// The swap areas' records and the steps of activation and deactivation
// that need no file: shared by swapfile.cpp, swap_state.cpp, page_io.cpp
// and the host tests.
#include <quarn/spinlock.h>
#include <quarn/swap.h>

struct swap_area_list_t {
	int head, next;
};

EXTERN_C_BEGIN
extern spinlock_t swap_lock;
extern struct swap_info swap_info[MAX_SWAPFILES];
extern unsigned int nr_swapfiles;
extern struct swap_area_list_t swap_area_list;
extern int least_priority;
extern int swap_overflow_count;

// Takes the first free record, marked in use: its number or -EPERM.
int swap_record_alloc(void);
// Gives a record back that never became active.
void swap_record_release(struct swap_info *si);
// Steps 7-9 of activation: the slot count the header gives, or -EINVAL.
long swap_header_check(struct swap_header *hdr, bool regular_file, unsigned long file_pages, const char *path);
// Fills a zeroed map of the header's slots with its bad pages; 0 or -EINVAL.
int swap_map_setup(struct swap_info *si, const struct swap_header *hdr, u16 *map, unsigned int slots);
// Extents: 1 when a new one was made, 0 when the last grew, -ENOMEM.
int swap_extent_add(struct swap_info *si, unsigned long page, unsigned long n, u64 block);
void swap_extents_free(struct swap_info *si);
// A regular file's layout through its block map (block 0: a hole).
typedef unsigned long (*swap_bmap_fn)(void *data, unsigned long block);
int swap_extents_from_bmap(struct swap_info *si, swap_bmap_fn bmap, void *data, unsigned int blocks_per_page,
			   unsigned long file_blocks, u64 *span);
int swap_extent_count(struct swap_info *si);
// Step 13: priority, list position, counts and the message.
void swap_area_enable(struct swap_info *si, int flags, const char *path, u64 span);
// Swapoff step 4 under swap_lock; the undo for a failed swapoff.
void swap_area_unlink(struct swap_info *si);
void swap_area_relink(struct swap_info *si);
// The slot's count drops by one: the new count (swap_lock held).
int swap_slot_put(struct swap_info *si, unsigned long offset);
// One /proc/swaps line after the header line.
int swap_format_line(char *out, unsigned long size, const char *path, bool partition, unsigned int good,
		     unsigned int used, int priority);
EXTERN_C_END
