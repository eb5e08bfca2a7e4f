/*
 * The program a debugger drives, 64-bit (with the C library) and 32-bit
 * (with ia32_rt.h): main's first instruction puts a marker in a register
 * the debugger prints after one step; it then prints the counter the
 * debugger may have set, increments it under a watchpoint and exits 3.
 * Built without optimisation and with debug information.
 */
#ifdef __i386__
#include "ia32_rt.h"
const char ia32_program_name[] = "gdb_target32";
#define MARK() __asm__ __volatile__("movl $0x5eed1234, %%esi" ::: "esi")
static void say_counter(int v)
{
	put("counter ");
	put_num(v);
	put("\n");
	flush();
}
#else
#include <stdio.h>
#include <unistd.h>
#define MARK() __asm__ __volatile__("movq $0x5eed1234, %%r12" ::: "r12")
static void say_counter(int v)
{
	char line[32];
	int n = snprintf(line, sizeof(line), "counter %d\n", v);
	(void)write(1, line, n);
}
#endif

volatile int counter;

int main(void)
{
	MARK();
	say_counter(counter);
	counter++;
	return 3;
}

#ifdef __i386__
int test_main(int argc, char **argv, char **envp, unsigned int *auxv)
{
	(void)argc, (void)argv, (void)envp, (void)auxv;
	return main();
}
#endif
