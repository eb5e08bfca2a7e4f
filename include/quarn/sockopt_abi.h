#pragma once
// Level-1 socket options of this system that a C library lacks or numbers
// differently; the kernel and test programs both take them from here.
// Plain C.

// Move the socket, or the calling task, into the namespace of a VRF.
#define SO_VRF 35
#define SO_TASK_VRF 36

// Receive time stamps as control messages of the same numbers:
// {seconds, microseconds} or {seconds, nanoseconds}.
#define SO_TIMESTAMP 29
#define SO_TIMESTAMPNS 38
