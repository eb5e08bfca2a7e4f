#pragma once
// What the host tests read of the fake kernel services.
extern long fake_last_wait; // the time limit of the last completion wait
#include <string>
#include <vector>
extern std::vector<std::string> fake_uevent_vars; // what add_uevent_var was given
extern int fake_attaches; // driver_attach calls
