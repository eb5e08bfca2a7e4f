#pragma once
// The legacy disk ioctls that ATA disks answer (numbers user programs use).
#define HDIO_GET_32BIT 0x0309
#define HDIO_GET_IDENTITY 0x030d
#define HDIO_DRIVE_CMD 0x031e
#define HDIO_DRIVE_TASK 0x031f
#define HDIO_SET_32BIT 0x0324
#define HDIO_GETGEO 0x301
