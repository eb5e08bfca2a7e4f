// /sys/kernel/mm, the directory the memory code's own files go under.
#include <quarn/mmzone.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kobject.h>

struct kobject *mm_kobj;

int __init mm_kobj_init(void)
{
	mm_kobj = kobject_create_and_add("mm", kernel_kobj);
	return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_kobj_init);
