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
# The error a write gives, as the shell's message ends with it.
write_error() {
	echo "$2" 2>&1 > "$1" | sed 's/.*: //'
}
mount -t proc proc /proc
mount -t sysfs sysfs /sys
dir=/lib/modules/$(uname -r)

# With "percpu": only the per-CPU int's copies, summed over the processors.
if [ "$1" = percpu ]; then
	insmod $dir/qtest_a.ko
	check percpu_sum $((7 * $(grep -c ^processor /proc/cpuinfo))) "$(cat /sys/module/qtest_a/parameters/percpu_sum)"
	rmmod qtest_a
	check percpu_rmmod 0 $?
	echo "bb_module: $failed failed"
	machine_exit $failed
fi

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
check section_text yes "$(grep -qE '^0x[0-9a-f]+$' $m/sections/.text && echo yes || echo no)"
check section_symtab yes "$([ -e $m/sections/.symtab ] && echo yes || echo no)"
check section_no_modinfo no "$([ -e $m/sections/.modinfo ] && echo yes || echo no)"
check note_bytes "06 00 00 00 04 00 00 00 01 00 00 00 71 74 65 73 74 00 00 00 78 56 34 12" "$(busybox od -An -tx1 $m/notes/.note.qtest | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
tab=$(printf '\t')
check kallsyms_exported yes "$(grep -qE "^[0-9a-f]{16} T qtest_a_add${tab}\[qtest_a\]$" /proc/kallsyms && echo yes || grep qtest_a_add /proc/kallsyms)"
check kallsyms_second_table yes "$(grep -qE "^[0-9a-f]{16} t qtest_a_gpl${tab}\[qtest_a\]$" /proc/kallsyms && echo yes || grep qtest_a_gpl /proc/kallsyms)"
check kallsyms_kernel yes "$(grep -qE '^[0-9a-f]{16} T start_kernel$' /proc/kallsyms && echo yes || echo no)"
check kallsyms_byte_reads "$(head -c 20000 /proc/kallsyms | md5sum)" "$(busybox dd if=/proc/kallsyms bs=1 count=20000 2>/dev/null | md5sum)"
check insmod_again_exists 17 "$(insmod $dir/qtest_a.ko 2>&1 >/dev/null | grep -q 'File exists' && echo 17 || echo other)"

rmmod qtest_a
check rmmod_status 0 $?
check proc_modules_empty "" "$(cat /proc/modules)"
check sysfs_gone no "$([ -e $m ] && echo yes || echo no)"
check kallsyms_clean 0 "$(grep -c '\[qtest_a\]' /proc/kallsyms)"
check vmallocinfo_clean 0 "$(grep -c 'module_alloc' /proc/vmallocinfo)"
check rmmod_missing 1 "$(rmmod qtest_a 2>/dev/null; echo $?)"

# A second load, with parameters of each kind: their files show them,
# the writable one takes a new value and refuses a bad one.
insmod $dir/qtest_a.ko count=5 vals=1,2,3 'name="two words"' flag byte-val=65
check reload_status 0 $?
check reload_live live "$(cat $m/initstate)"
p=$m/parameters
check param_count 5 "$(cat $p/count)"
echo 7 > $p/count
check param_count_written 7 "$(cat $p/count)"
check param_count_bad "Invalid argument" "$(write_error $p/count x)"
check param_count_kept 7 "$(cat $p/count)"
check param_vals 1,2,3 "$(cat $p/vals)"
check param_name "two words" "$(cat $p/name)"
check param_flag Y "$(cat $p/flag)"
check param_byte A "$(cat $p/byte_val)"
check param_hidden no "$([ -e $p/hidden ] && echo yes || echo no)"
check percpu_sum $((7 * $(grep -c ^processor /proc/cpuinfo))) "$(cat $p/percpu_sum)"
rmmod qtest_a
check reload_rmmod 0 $?

# Parameter errors fail the load, and leave nothing behind.
# busybox insmod exits with the error number.
check too_many_vals_status 22 "$(insmod $dir/qtest_a.ko vals=1,2,3,4 2>/dev/null; echo $?)"
check too_many_vals "vals: can only take 3 arguments" "$(dmesg | grep 'can only take' | tail -1 | sed 's/^<[0-9]>//; s/^\[[^]]*\] //')"
check bad_count 22 "$(insmod $dir/qtest_a.ko count=abc 2>/dev/null; echo $?)"
check bad_count_message "qtest_a: \`abc' invalid for parameter \`count'" "$(dmesg | grep 'invalid for parameter' | tail -1 | sed 's/^<[0-9]>//; s/^\[[^]]*\] //')"
check unknown_param_status 2 "$(insmod $dir/qtest_a.ko nosuch=1 2>/dev/null; echo $?)"
check unknown_param "qtest_a: Unknown parameter \`nosuch'" "$(dmesg | grep 'Unknown parameter' | tail -1 | sed 's/^<[0-9]>//; s/^\[[^]]*\] //')"
check failed_loads_leave_nothing "" "$(cat /proc/modules)"
# A module that binds another's export: alone it is refused; modprobe
# loads both, the used one lists its user and cannot be removed first.
check b_alone_status 2 "$(insmod $dir/qtest_b.ko 2>/dev/null; echo $?)"
check b_alone_message "qtest_b: Unknown symbol qtest_a_add" "$(dmesg | grep 'Unknown symbol qtest_a_add' | tail -1 | sed 's/^<[0-9]>//; s/^\[[^]]*\] //')"
modprobe qtest_b
check modprobe_status 0 $?
check b_bound "qtest_b: 2+3=5" "$(dmesg | grep 'qtest_b: 2+3' | tail -1 | sed 's/^<[0-9]>//; s/^\[[^]]*\] //')"
check a_used_by_b yes "$(grep -qE '^qtest_a [0-9]+ 1 qtest_b, Live ' /proc/modules && echo yes || grep qtest_a /proc/modules)"
check lsmod_used_by "1 qtest_b" "$(lsmod | grep '^qtest_a ' | awk '{print $3, $4}')"
check a_refcnt 1 "$(cat $m/refcnt)"
check holders_link /sys/module/qtest_b "$(readlink -f $m/holders/qtest_b)"
check rmmod_used "Resource temporarily unavailable" "$(rmmod qtest_a 2>&1 | sed 's/.*: //')"
modprobe -r qtest_b
check modprobe_r_status 0 $?
check modprobe_r_both "" "$(cat /proc/modules)"

# Images that are not modules, or are cut short.
head -c 63 $dir/qtest_a.ko > /tmp/short.ko
check short_image 8 "$(insmod /tmp/short.ko 2>/dev/null; echo $?)"
size=$(wc -c < $dir/qtest_a.ko)
head -c $((size / 2)) $dir/qtest_a.ko > /tmp/half.ko
check half_image 8 "$(insmod /tmp/half.ko 2>/dev/null; echo $?)"
check half_image_message "Module len $((size / 2)) truncated" "$(dmesg | grep 'truncated' | tail -1 | sed 's/^<[0-9]>//; s/^\[[^]]*\] //')"
{ printf '\177ELG'; tail -c +5 $dir/qtest_a.ko; } > /tmp/magic.ko
check bad_magic 8 "$(insmod /tmp/magic.ko 2>/dev/null; echo $?)"
{ head -c 18 $dir/qtest_a.ko; printf '\003'; tail -c +20 $dir/qtest_a.ko; } > /tmp/machine.ko
check machine_3 8 "$(insmod /tmp/machine.ko 2>/dev/null; echo $?)"
# Checksums and version magic.
last() { dmesg | grep "$1" | tail -1 | sed 's/^<[0-9]>//; s/^\[[^]]*\] //'; }
bad=/lib/modules/bad
check printk_crc_status 2 "$(insmod $bad/bad_printk_crc.ko 2>/dev/null; echo $?)"
check printk_crc "qtest_a: disagrees about version of symbol printk" "$(last 'version of symbol printk')"
check printk_unknown "qtest_a: Unknown symbol printk" "$(last 'Unknown symbol printk')"
check struct_module 8 "$(insmod $bad/bad_struct_module.ko 2>/dev/null; echo $?)"
check vermagic_status 8 "$(insmod $bad/bad_vermagic.ko 2>/dev/null; echo $?)"
check vermagic "qtest_a: version magic '$(uname -r) SMP mod_unload ' should be '$(uname -r) SMP mod_unload modversions '" "$(last 'version magic')"
check duplicate_export_status 8 "$(insmod $bad/qtest_dup.ko 2>/dev/null; echo $?)"
check duplicate_export "qtest_dup: exports duplicate symbol memcpy (owned by kernel)" "$(last 'exports duplicate')"
insmod $bad/other_release.ko
check other_release_loads 0 $?
rmmod qtest_a
insmod $dir/qtest_a.ko
check b_crc_status 2 "$(insmod $bad/bad_qtest_b_crc.ko 2>/dev/null; echo $?)"
check b_crc "qtest_b: disagrees about version of symbol qtest_a_add" "$(last 'version of symbol qtest_a_add')"
check b_crc_no_holder 0 "$(cat $m/refcnt)"
rmmod qtest_a
check bad_images_leave_nothing "" "$(cat /proc/modules)"
# A held reference keeps the module: rmmod (which does not wait) fails
# and it stays live until the reference is dropped. A warning from the
# module lists the loaded modules and names the module in its trace.
insmod $dir/qtest_a.ko
echo 1 > $m/parameters/hold
check held_refcnt 1 "$(cat $m/refcnt)"
check held_rmmod "Resource temporarily unavailable" "$(rmmod qtest_a 2>&1 | sed 's/.*: //')"
check held_live live "$(cat $m/initstate)"
echo 1 > $m/parameters/warn
check warn_modules "Modules linked in: qtest_a [last unloaded: qtest_a]" "$(last 'Modules linked in')"
check warn_trace yes "$(dmesg | grep -q 'set_warn.*\[qtest_a\]' && echo yes || echo no)"
echo 1 > $m/parameters/release
check released_refcnt 0 "$(cat $m/refcnt)"
rmmod qtest_a
check released_rmmod 0 $?

# A removal that waits: it goes once the held reference is dropped.
insmod $dir/qtest_a.ko
echo 1 > $m/parameters/hold
(sleep 1; echo 1 > $m/parameters/release) &
rmmod -w qtest_a
check waiting_rmmod 0 $?
wait
check waiting_rmmod_gone no "$([ -e $m ] && echo yes || echo no)"

# Init results: a failure leaves nothing and can be repeated; a module
# without exit stays; a positive result loads with a warning.
check fail_status 19 "$(insmod $dir/qtest_fail.ko 2>/dev/null; echo $?)"
check fail_again 19 "$(insmod $dir/qtest_fail.ko 2>/dev/null; echo $?)"
check fail_left "" "$(grep qtest_fail /proc/modules; ls /sys/module | grep qtest_fail)"
insmod $dir/qtest_perm.ko
check perm_line yes "$(grep -qE '^qtest_perm [0-9]+ 0 \[permanent\], Live ' /proc/modules && echo yes || grep qtest_perm /proc/modules)"
check perm_rmmod "Device or resource busy" "$(rmmod qtest_perm 2>&1 | sed 's/.*: //')"
check one_status 0 "$(insmod $dir/qtest_one.ko 2>/dev/null; echo $?)"
check one_warning "sys_init_module: 'qtest_one'->init suspiciously returned 1, it should follow 0/-E convention" "$(dmesg | grep 'suspiciously' | tail -1 | sed 's/^<[0-9]>//; s/^\[[^]]*\] //')"
check one_live live "$(cat /sys/module/qtest_one/initstate)"
rmmod qtest_one
check one_rmmod 0 $?
echo "bb_module: $failed failed"
machine_exit $failed
