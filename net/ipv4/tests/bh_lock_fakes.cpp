// The bottom-half lock forms on one host thread: plain locks, nothing to disable.
#include <quarn/kallsyms.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

extern "C" {
void _spin_lock_bh(spinlock_t *lock) { _spin_lock(lock); }
void _spin_unlock_bh(spinlock_t *lock) { _spin_unlock(lock); }
void _read_lock_bh(rwlock_t *lock) { _read_lock(lock); }
void _read_unlock_bh(rwlock_t *lock) { _read_unlock(lock); }
void _write_lock_bh(rwlock_t *lock) { _write_lock(lock); }
void _write_unlock_bh(rwlock_t *lock) { _write_unlock(lock); }
int sprint_symbol(char *buffer, unsigned long address)
{
	strcpy(buffer, "?");
	return 1;
}
}
