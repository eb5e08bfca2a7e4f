// Machine set-up. So far only the command line: the memory map, firmware
// tables and boot memory join it as they are built.
#include <quarn/compiler.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/bootparam.h>

static __initdata char command_line[COMMAND_LINE_SIZE];

extern "C" void __init setup_arch(char **cmdline_p)
{
	strlcpy(boot_command_line, boot_cmdline, COMMAND_LINE_SIZE);
	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;
	parse_early_options();
}
