// The /proc root and its fixed top-level directories.
#include <quarn/proc_fs.h>
#include "internal.h"

struct proc_dir_entry *proc_root_fs;
struct proc_dir_entry *proc_root_driver;
struct proc_dir_entry *proc_bus;
