#pragma once
// What the host tests read of the fake kernel services.
extern long fake_last_wait; // the time limit of the last completion wait
#include <string>
#include <vector>
extern std::vector<std::string> fake_uevent_vars; // what add_uevent_var was given
extern int fake_attaches; // driver_attach calls
// The device model's adds and removals ("add NAME", "del NAME"), and the
// name whose add fails with fake_device_add_error.
extern std::vector<std::string> fake_device_log;
extern std::string fake_device_add_fails;
extern int fake_device_add_error;
struct work_struct;
extern std::vector<struct work_struct *> fake_scheduled; // schedule_work, not run
extern std::vector<unsigned int> fake_sleeps; // msleep's arguments, in order
struct device;
// Where put usb_device records are listed, when a test that never sees a
// record asks (records are not freed at put: tests hold on to theirs).
extern std::vector<struct device *> *fake_put_usb_devices;
