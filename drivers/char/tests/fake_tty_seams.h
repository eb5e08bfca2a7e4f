/*
 * Gives the terminal core just enough kernel to link and run in an ordinary process, mostly with
 * calls that do nothing and return a fixed answer. The stubs that keep state are the mutexes, the
 * page allocator, the wait queue head and the operations stored in a cdev. Lookups find nothing,
 * while optional services either succeed quietly or fail with a fixed error, and that decides
 * which paths of the core a test can reach. The functions are ordinary definitions rather than
 * inline ones, so a second inclusion in the same program would clash at link time.
 */
#pragma once
// What a host test of the terminal core supplies in place of the
// disciplines, devpts, the device classes and the rest of the kernel: a
// line's discipline is the one the test put in tty->ldisc, always usable;
// one thread runs, so a mutex is its count and nobody ever waits. Include
// it in one file of a test.
#include <quarn/tty.h>
#include <quarn/cdev.h>
#include <quarn/console.h>
#include <quarn/device.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/namei.h>
#include <quarn/pid.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/kernel.h>

// A count of 1 is free and 0 is held, the convention the other mutex stubs rely on. A mutex must
// be initialised before mutex_trylock() can take it.
extern "C" void __mutex_init(struct mutex *lock, const char *name, void *key) { atomic_set(&lock->count, 1); }
// Does not look at the old count, so locking a held mutex returns at once and a single unlock
// frees it.
extern "C" void mutex_lock(struct mutex *lock) { atomic_set(&lock->count, 0); }
extern "C" void mutex_unlock(struct mutex *lock) { atomic_set(&lock->count, 1); }
extern "C" int mutex_trylock(struct mutex *lock)
{
	// Reports a held mutex instead of taking it again, so a test can use it to check whether the
	// core left a lock held.
	if (atomic_read(&lock->count) != 1)
		return 0;
	atomic_set(&lock->count, 0);
	return 1;
}
// A held mutex gives -EINTR where a real one would wait, so a test can reach the interrupted path
// by holding the lock first.
extern "C" int mutex_lock_interruptible(struct mutex *lock) { return mutex_trylock(lock) ? 0 : -EINTR; }
extern "C" void init_waitqueue_head(struct wait_queue_head *q) { INIT_LIST_HEAD(&q->task_list); }
extern "C" void __wake_up(struct wait_queue_head *q, unsigned int mode, int nr, void *key) {}
// Neither queues the entry nor changes the task state, so a wait loop in the core ends only if its
// condition already holds or something it calls makes it true.
extern "C" void prepare_to_wait(struct wait_queue_head *q, struct wait_queue_entry *wait, int state) {}
extern "C" void finish_wait(struct wait_queue_head *q, struct wait_queue_entry *wait) {}
extern "C" int autoremove_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	return 0;
}
extern "C" void lock_kernel(void) {}
extern "C" void unlock_kernel(void) {}
// Grants every capability, so the refusals for unprivileged callers are not reached.
extern "C" int capable(int cap) { return 1; }
extern "C" int printk_ratelimit(void) { return 1; }
// Ends the test process at once, without printing the message.
extern "C" void panic(const char *fmt, ...) { abort(); }
// Zero means the full time has passed, so delays cost nothing and are never cut short by a signal.
extern "C" unsigned long msleep_interruptible(unsigned int msecs) { return 0; }
// The page comes from the heap, zeroed; a failed calloc() gives 0, the value that means no page.
// Its address need not be page aligned.
extern "C" unsigned long get_zeroed_page(gfp_t gfp) { return (unsigned long)calloc(1, 4096); }
// Ignores the order, because the heap knows the size, and must be given only addresses from
// get_zeroed_page() or 0.
extern "C" void free_pages(unsigned long addr, unsigned int order) { free((void *)addr); }
extern "C" void file_list_lock(void) {}
extern "C" void file_list_unlock(void) {}
extern "C" void file_list_move(struct file *file, struct list_head *list) {}
extern "C" void file_list_remove(struct file *file) {}
extern "C" void file_update_time(struct file *file) {}
extern "C" void touch_atime(struct vfsmount *mnt, struct dentry *dentry) {}
extern "C" ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos) { return -EIO; }
extern "C" loff_t no_llseek(struct file *file, loff_t offset, int whence) { return -ESPIPE; }
extern "C" int nonseekable_open(struct inode *inode, struct file *filp) { return 0; }
extern "C" int __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force) { return 0; }
extern "C" struct tty_driver *console_device(int *index) { return nullptr; }
extern "C" int register_chrdev_region(u32 from, unsigned int count, const char *name) { return 0; }
// Fails and leaves *dev unwritten, while the fixed-number call above succeeds: a driver under test
// needs to bring its own major.
extern "C" int alloc_chrdev_region(u32 *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	return -EBUSY;
}
extern "C" void unregister_chrdev_region(u32 from, unsigned int count) {}
// Keeps the operations, so a test can call them through the cdev.
extern "C" void cdev_init(struct cdev *cdev, const struct file_operations *fops) { cdev->ops = fops; }
extern "C" int cdev_add(struct cdev *p, u32 dev, unsigned int count) { return 0; }
extern "C" void cdev_del(struct cdev *p) {}
irq_rwlock_t tasklist_lock;
// Claims success but delivers nothing; a test cannot see here which signals were sent.
extern "C" int kill_pgrp(struct pid *pid, int sig, int priv) { return 0; }
extern "C" void put_pid(struct pid *pid) {}
extern "C" int pid_vnr(struct pid *pid) { return 0; }
extern "C" struct pid *find_vpid(int nr) { return nullptr; }
extern "C" struct pid *session_of_pgrp(struct pid *pgrp) { return nullptr; }
extern "C" int is_current_pgrp_orphaned(void) { return 0; }
extern "C" int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p) { return 0; }
extern "C" void force_sig(int sig, struct task_struct *p) {}

// Hands out the address of the discipline inside the tty, so it is never null and takes no
// reference, which is why the deref has nothing to do.
extern "C" struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty) { return &tty->ldisc; }
extern "C" struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty) { return &tty->ldisc; }
extern "C" void tty_ldisc_deref(struct tty_ldisc *ld) {}
extern "C" void tty_ldisc_enable(struct tty_struct *tty) {}
extern "C" void tty_ldisc_flush(struct tty_struct *tty) {}
extern "C" void tty_ldisc_init(struct tty_struct *tty) {}
extern "C" int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty) { return 0; }
extern "C" void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty) {}
// Changing the discipline is refused; a test changes tty->ldisc itself.
extern "C" int tty_set_ldisc(struct tty_struct *tty, int ldisc) { return -EINVAL; }
extern "C" void tty_buffer_init(struct tty_struct *tty) {}
extern "C" void tty_buffer_free_all(struct tty_struct *tty) {}
extern "C" void tty_buffer_flush(struct tty_struct *tty) {}
extern "C" int ptmx_open(struct inode *inode, struct file *filp) { return -ENODEV; }
extern "C" struct tty_struct *devpts_tty_lookup(int number) { return nullptr; }
extern "C" void devpts_index_free(int idx) {}
extern "C" struct dev_class *__class_create(struct module *, const char *, void *) { return nullptr; }
extern "C" struct device *device_create(struct dev_class *cls, struct device *parent, u32 devt, void *drvdata,
					const char *fmt, ...)
{
	// The error is carried in the pointer, so a caller has to check it with IS_ERR() rather than
	// against null.
	return (struct device *)ERR_PTR(-ENODEV);
}
extern "C" void device_destroy(struct dev_class *cls, u32 devt) {}
// Stands still unless the test moves it, so time limits measured in jiffies do not run out by
// themselves.
volatile unsigned long jiffies = 1000;
// No symbol table: a code address prints as its number.
extern "C" int sprint_symbol(char *buffer, unsigned long address) { return snprintf(buffer, 32, "0x%lx", address); }
extern "C" void proc_tty_register_driver(struct tty_driver *driver) {}
extern "C" void proc_tty_unregister_driver(struct tty_driver *driver) {}
