// Revoke tables: which blocks a transaction freed, so that recovery does
// not replay older logged copies of them over later contents.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/jbd.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include "jbd_internal.h"

// Stores revoke records in hash buckets, in two tables for each journal, with j_revoke naming the
// current one. Inserts and lookups use the current table under j_revoke_lock, and
// jbd_switch_revoke_table() swaps the two so that one can be written out while the other collects
// new revokes. Recovery borrows the current table through jbd_set_revoke() and jbd_test_revoke(),
// then empties it with jbd_clear_revoke(). Both slab caches must exist before jbd_init_revoke().
static struct kmem_cache *revoke_record_cache;
static struct kmem_cache *revoke_table_cache;

void jbd_destroy_revoke_caches(void)
{
	// Each cache is tested because a failed init calls this with perhaps only one created.
	if (revoke_record_cache)
		kmem_cache_destroy(revoke_record_cache);
	if (revoke_table_cache)
		kmem_cache_destroy(revoke_table_cache);
	revoke_record_cache = revoke_table_cache = nullptr;
}

int jbd_init_revoke_caches(void)
{
	BUG_ON(revoke_record_cache || revoke_table_cache);
	revoke_record_cache = kmem_cache_create("revoke_record", sizeof(struct jbd_revoke_record), 0,
						SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, nullptr);
	revoke_table_cache = kmem_cache_create("revoke_table", sizeof(struct jbd_revoke_table), 0, 0, nullptr);
	if (!revoke_record_cache || !revoke_table_cache) {
		jbd_destroy_revoke_caches();
		return -ENOMEM;
	}
	return 0;
}

unsigned jbd_revoke_hash(const struct jbd_revoke_table *table, unsigned long block)
{
	u64 b = block;
	unsigned s = (unsigned)table->hash_shift;
	// Masking the shift counts with 63 keeps them in range when s is below 12 and the subtraction
	// wraps. With 256 buckets s is 8: block 100 gives 400 from the first term and nothing in the
	// low 8 bits from the others, so bucket 400 & 255 = 144.
	return (unsigned)(((b << ((s - 6) & 63)) ^ (b >> 13) ^ (b << ((s - 12) & 63))) &
			  (u64)(table->hash_size - 1));
}

static struct jbd_revoke_table *revoke_table_create(int hash_size)
{
	auto *table = (struct jbd_revoke_table *)kmem_cache_alloc(revoke_table_cache, GFP_KERNEL);
	if (!table)
		return nullptr;
	int shift = 0;
	// Base-2 logarithm of the size: 256 gives 8. It is exact because jbd_init_revoke() admits only
	// powers of two.
	while ((1 << shift) < hash_size)
		shift++;
	table->hash_size = hash_size;
	table->hash_shift = shift;
	table->hash_table = (struct list_head *)__kmalloc(hash_size * sizeof(struct list_head), GFP_KERNEL);
	if (!table->hash_table) {
		kmem_cache_free(revoke_table_cache, table);
		return nullptr;
	}
	for (int i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(&table->hash_table[i]);
	return table;
}

static void revoke_table_destroy(struct jbd_revoke_table *table)
{
	// The caller must have emptied the table; a record still linked here would be lost.
	for (int i = 0; i < table->hash_size; i++)
		BUG_ON(!list_empty(&table->hash_table[i]));
	kfree(table->hash_table);
	kmem_cache_free(revoke_table_cache, table);
}

int jbd_init_revoke(struct jbd_journal *journal, int hash_size)
{
	BUG_ON(journal->j_revoke_table[0] || journal->j_revoke_table[1]);
	// The hash masks with hash_size - 1, which reaches every bucket only for a power of two.
	BUG_ON(hash_size <= 0 || (hash_size & (hash_size - 1)));
	if (!(journal->j_revoke_table[0] = revoke_table_create(hash_size)))
		return -ENOMEM;
	if (!(journal->j_revoke_table[1] = revoke_table_create(hash_size))) {
		// Undoes the first table so that both slots are null again and init may be retried.
		revoke_table_destroy(journal->j_revoke_table[0]);
		journal->j_revoke_table[0] = nullptr;
		return -ENOMEM;
	}
	journal->j_revoke = journal->j_revoke_table[1];
	spin_lock_init(&journal->j_revoke_lock);
	return 0;
}

void jbd_destroy_revoke(struct jbd_journal *journal)
{
	journal->j_revoke = nullptr;
	for (auto *&table : journal->j_revoke_table) {
		// A slot may be null if init failed or never ran.
		if (table)
			revoke_table_destroy(table);
		table = nullptr;
	}
}

int jbd_insert_revoke_record(struct jbd_journal *journal, unsigned long blocknr, u32 seq)
{
	struct jbd_revoke_record *record;
	// Allocation retries until it succeeds and may sleep, so it is finished before the spinlock is
	// taken. The function therefore always returns 0.
	while (!(record = (struct jbd_revoke_record *)kmem_cache_alloc(revoke_record_cache, GFP_NOFS)))
		yield();
	record->sequence = seq;
	record->blocknr = blocknr;
	struct jbd_revoke_table *table = journal->j_revoke;
	spin_guard g(journal->j_revoke_lock);
	// No search for a duplicate is made; jbd_set_revoke() looks first, and journal_revoke() checks
	// the buffer's flag if the block is cached.
	list_add(&record->hash, &table->hash_table[jbd_revoke_hash(table, blocknr)]);
	return 0;
}

struct jbd_revoke_record *jbd_find_revoke_record(struct jbd_journal *journal, unsigned long blocknr)
{
	struct jbd_revoke_table *table = journal->j_revoke;
	struct list_head *bucket = &table->hash_table[jbd_revoke_hash(table, blocknr)];
	// The guard ends with the function, so the record is returned unlocked and the caller must
	// know that nobody frees it meanwhile.
	spin_guard g(journal->j_revoke_lock);
	for (struct list_head *p = bucket->next; p != bucket; p = p->next) {
		auto *record = list_entry(p, struct jbd_revoke_record, hash);
		if (record->blocknr == blocknr)
			return record;
	}
	return nullptr;
}

int jbd_set_revoke(struct jbd_journal *journal, unsigned long blocknr, u32 sequence)
{
	if (struct jbd_revoke_record *record = jbd_find_revoke_record(journal, blocknr)) {
		// One record per block, keeping the newest id: revokes in 5 and then 8 leave 8, whatever
		// order they are met in.
		if (tid_gt(sequence, record->sequence))
			record->sequence = sequence;
		return 0;
	}
	return jbd_insert_revoke_record(journal, blocknr, sequence);
}

int jbd_test_revoke(struct jbd_journal *journal, unsigned long blocknr, u32 sequence)
{
	struct jbd_revoke_record *record = jbd_find_revoke_record(journal, blocknr);
	// The revoke covers copies logged up to and including its own transaction: a record with 8
	// suppresses those from 7 and 8, while one from 9 is replayed.
	return record && !tid_gt(sequence, record->sequence);
}

static void revoke_table_empty(struct jbd_revoke_table *table)
{
	for (int i = 0; i < table->hash_size; i++) {
		struct list_head *bucket = &table->hash_table[i];
		while (!list_empty(bucket)) {
			auto *record = list_entry(bucket->next, struct jbd_revoke_record, hash);
			list_del(&record->hash);
			jbd_free_revoke_record(record);
		}
	}
}

void jbd_clear_revoke(struct jbd_journal *journal) { revoke_table_empty(journal->j_revoke); }

void jbd_switch_revoke_table(struct jbd_journal *journal)
{
	journal->j_revoke = journal->j_revoke == journal->j_revoke_table[0] ? journal->j_revoke_table[1]
									     : journal->j_revoke_table[0];
	// The buckets are reset without freeing anything, so jbd_write_revoke_records() must have
	// drained this table since it was last current.
	for (int i = 0; i < journal->j_revoke->hash_size; i++)
		INIT_LIST_HEAD(&journal->j_revoke->hash_table[i]);
}


// The cache is private to this file, so revoke.cpp frees through here. The record must be off its
// bucket list first.
void jbd_free_revoke_record(struct jbd_revoke_record *record) { kmem_cache_free(revoke_record_cache, record); }
