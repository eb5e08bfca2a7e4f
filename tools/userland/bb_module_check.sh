# Loadable modules from busybox: insmod, lsmod and rmmod of the test
# module, what /proc/modules and /sys/module show while it is loaded, and
# that nothing is left once it is removed.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_module: $1: ok"
	else
		echo "bb_module: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}
mount -t proc proc /proc
mount -t sysfs sysfs /sys
dir=/lib/modules/$(uname -r)

insmod $dir/qtest_a.ko
check insmod_status 0 $?
line=$(grep '^qtest_a ' /proc/modules)
check proc_modules_line yes "$(echo "$line" | grep -qE '^qtest_a [0-9]+ 0 - Live 0x[0-9a-f]{16}$' && echo yes || echo "$line")"
check lsmod yes "$(lsmod | grep -q '^qtest_a ' && echo yes || echo no)"
m=/sys/module/qtest_a
check initstate live "$(cat $m/initstate)"
check refcnt 0 "$(cat $m/refcnt)"
check version 1.2 "$(cat $m/version)"
check srcversion "$(modinfo -F srcversion $dir/qtest_a.ko)" "$(cat $m/srcversion)"
check vmallocinfo_loaded yes "$(grep -q module_alloc /proc/vmallocinfo && echo yes || echo no)"
check holders_dir yes "$([ -d $m/holders ] && echo yes || echo no)"
check insmod_again_exists 17 "$(insmod $dir/qtest_a.ko 2>&1 >/dev/null | grep -q 'File exists' && echo 17 || echo other)"

rmmod qtest_a
check rmmod_status 0 $?
check proc_modules_empty "" "$(cat /proc/modules)"
check sysfs_gone no "$([ -e $m ] && echo yes || echo no)"
check vmallocinfo_clean 0 "$(grep -c 'module_alloc' /proc/vmallocinfo)"
check rmmod_missing 1 "$(rmmod qtest_a 2>/dev/null; echo $?)"

# A second load after the removal works the same.
insmod $dir/qtest_a.ko
check reload_status 0 $?
check reload_live live "$(cat $m/initstate)"
rmmod qtest_a
check reload_rmmod 0 $?
echo "bb_module: $failed failed"
machine_exit $failed
