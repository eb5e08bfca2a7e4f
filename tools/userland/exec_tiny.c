/* Exits with 42 straight away, through the exit call alone. */
void _start(void)
{
	__asm__ volatile("mov $60, %eax\n\tmov $42, %edi\n\tsyscall\n\tud2");
}
