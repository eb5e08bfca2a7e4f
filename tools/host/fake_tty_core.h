#pragma once
// The terminal core's small driver calls for host tests of the discipline
// layer, as the core defines them; weak, so a test that links the core's
// own file gets those instead. Include from one file of a test.
#include <quarn/bitops.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/tty.h>
#include <cstdio>
#include <cstdlib>

extern "C" {
__weak int tty_write_room(struct tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}
__weak int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}
__weak void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}
__weak int tty_put_char(struct tty_struct *tty, unsigned char c)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, c);
	return tty->ops->write(tty, &c, 1);
}
__weak void tty_throttle(struct tty_struct *tty)
{
	if (!test_and_set_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
}
__weak void tty_unthrottle(struct tty_struct *tty)
{
	if (test_and_clear_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
}
__weak void stop_tty(struct tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = 1;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}
__weak void start_tty(struct tty_struct *tty)
{
	if (!tty->stopped || tty->flow_stopped)
		return;
	tty->stopped = 0;
	if (tty->ops->start)
		tty->ops->start(tty);
}
__weak int tty_check_change(struct tty_struct *tty) { return 0; }
__weak int tty_hung_up_p(struct file *filp) { return 0; }
__weak ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return -EIO;
}
__weak int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	return -ENOIOCTLCMD;
}
__weak void tty_wakeup(struct tty_struct *tty) {}
__weak void tty_wait_until_sent(struct tty_struct *tty, long timeout) {}
__weak char *tty_name(struct tty_struct *tty, char *buf)
{
	snprintf(buf, 64, "%s", tty ? tty->name : "NULL tty");
	return buf;
}
// The discipline's ring: one page from the host's heap.
__weak unsigned long get_zeroed_page(gfp_t gfp) { return (unsigned long)calloc(1, 4096); }
__weak void free_pages(unsigned long addr, unsigned int order) { free((void *)addr); }
}
