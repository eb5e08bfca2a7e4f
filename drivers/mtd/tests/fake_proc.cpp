// The start-up registration of /proc/mtd is not run here; its text is read
// through the read hook directly.
#include <quarn/proc_fs.h>

extern "C" struct proc_dir_entry *create_proc_entry(const char *, unsigned int, struct proc_dir_entry *)
{
	return nullptr;
}
