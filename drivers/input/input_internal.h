#pragma once
// What the input core's files share among themselves.
#include <quarn/input.h>
#include <quarn/mutex.h>

struct uevent_env;
struct seq_file;

EXTERN_C_BEGIN
// Guards the device and handler lists, the minor table, attach and detach;
// taken before a device's mutex.
extern struct mutex input_mutex;
extern struct list_head input_dev_list;
extern struct list_head input_handler_list;
extern const struct device_type input_dev_type;

// Bumps the change counter and wakes pollers of /proc/bus/input/devices.
void input_wakeup_procfs_readers(void);
[[nodiscard]] int input_proc_init(void);
void input_proc_exit(void);
// Removes /proc/bus/input, major 13 and the class, in that order.
void input_exit(void);
// One record of /proc/bus/input/devices (a device's node link) and of
// handlers (a handler's), under input_mutex.
int input_devices_seq_show(struct seq_file *seq, void *v);
int input_handlers_seq_show(struct seq_file *seq, void *v);

// The noise filter of an absolute axis: value v against stored o, fuzz f.
int input_defuzz_abs_event(int v, int o, int f);
// The words of bitmap bm (codes 0..max) from the highest down, in hex,
// blank-separated, leading zero words left out but word 0 always printed.
// Writes at most size bytes with the NUL; returns the length it needs.
int input_bitmap_text(char *buf, int size, const unsigned long *bm, unsigned int max);
// The device's modalias, likewise bounded; returns the length it needs.
int input_modalias(char *buf, int size, const struct input_dev *dev);
[[nodiscard]] int input_dev_uevent(struct device *device, struct uevent_env *env);
// The last reference of a device: its force-feedback store, then itself.
void input_dev_release(struct device *device);
EXTERN_C_END
