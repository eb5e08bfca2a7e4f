#pragma once
// The start-up code's own options, each registered with __setup or
// early_param; declared so that an option table other than the image's
// (a host test's) can hold them too.
int initcall_debug_setup(char *str);
int rdinit_setup(char *str);
int init_setup(char *str);
int loglevel_setup(char *str);
int quiet_setup(char *str);
int debug_setup(char *str);
int reset_devices_setup(char *str);
int maxcpus_setup(char *str);
int nosmp_setup(char *str);
