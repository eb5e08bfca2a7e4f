// Planted: lifts the limit by hand, not listed; the lowering is allowed.
void by_hand(void)
{
	current_thread_info()->addr_limit = KERNEL_ADDR_LIMIT;
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
}
