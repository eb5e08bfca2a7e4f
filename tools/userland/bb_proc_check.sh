# Busybox's system tools over /proc and /sys: each check prints its
# verdict and the machine ends with the sum of them.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_proc: $1: ok"
	else
		echo "bb_proc: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}

mount -t proc proc /proc
check mount_proc 0 $?
mount -t sysfs sysfs /sys
check mount_sysfs 0 $?
ps > /tmp/ps
check ps_init yes "$(grep -q '^ *1 ' /tmp/ps && echo yes)"
check ps_kthreadd yes "$(grep -q '\[kthreadd\]' /tmp/ps && echo yes)"
check ps_ksoftirqd yes "$(grep -q '\[ksoftirqd/0\]' /tmp/ps && echo yes)"
total=$(grep MemTotal /proc/meminfo | sed 's/[^0-9]//g')
check free_total "$total" "$(free | sed -n 2p | sed 's/^Mem: *\([0-9]*\).*/\1/')"
check mount_lists_proc yes "$(mount | grep -q '^proc on /proc type proc' && echo yes)"
check maps_stack yes "$(grep -q '\[stack\]' /proc/self/maps && echo yes)"
check status_name "Name:	cat" "$(cat /proc/self/status | head -n 1)"
check status_state "State:	R (running)" "$(grep State /proc/self/status)"
check slab_object_size 64 "$(cat /sys/kernel/slab/kmalloc-64/object_size)"
check sysctl_ostype "kernel.ostype = Quarn" "$(sysctl kernel.ostype)"
sysctl -w vm.swappiness=200 > /dev/null 2>&1
check sysctl_refuses 1 $?
check swappiness_kept 60 "$(cat /proc/sys/vm/swappiness)"
check pty_max 4096 "$(cat /proc/sys/kernel/pty/max)"
sysctl -w kernel.pty.max=2000000 > /dev/null 2>&1
check pty_max_bounded 4096 "$(cat /proc/sys/kernel/pty/max)"
check tty_drivers yes "$(grep -q "^serial  *\/dev\/ttyS  *4 64-" /proc/tty/drivers && echo yes)"
check serial_line "0: uart:16550A port:000003F8 irq:4" "$(grep "^0:" /proc/tty/driver/serial | cut -d" " -f1-4)"
# The console's line has a directory named after its handler.
check irq_handler_dir yes "$(test -d /proc/irq/4/serial && echo yes)"
check spurious_params "N 0" "$(cat /sys/module/spurious/parameters/noirqdebug) $(cat /sys/module/spurious/parameters/irqfixup)"
echo 1 > /sys/module/spurious/parameters/irqfixup
check spurious_irqfixup_set 1 "$(cat /sys/module/spurious/parameters/irqfixup)"
echo 0 > /sys/module/spurious/parameters/irqfixup
check sysrq_trigger "--w-------" "$(ls -l /proc/sysrq-trigger | cut -c1-10)"
# The built-in algorithms, newest registration first.
check crypto_listing "crc32c crc32c-generic kernel 100 ahash|crc32c crc32c-generic kernel 0 digest|sha1 sha1-generic kernel 0 digest|md5 md5-generic kernel 0 digest|" \
	"$(awk -F': ' '/^name/{n=$2} /^driver/{d=$2} /^module/{m=$2} /^priority/{p=$2} /^type/{printf "%s %s %s %s %s|", n, d, m, p, $2}' /proc/crypto)"
# No flash device is built in: the listing is its header alone.
check mtd_listing_empty "dev:    size   erasesize  name" "$(cat /proc/mtd)"

echo "bb_proc: $failed failed"
machine_exit $failed
