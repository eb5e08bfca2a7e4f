#pragma once
// What the host tests read of the fake kernel services.
extern long fake_last_wait; // the time limit of the last completion wait
