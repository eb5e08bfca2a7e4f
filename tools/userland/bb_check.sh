# Busybox's shell and applets as an everyday script uses them; each check
# prints its verdict and the machine ends with the sum of them.
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "bb_check: $1: ok"
	else
		echo "bb_check: $1: FAIL: wanted '$2', got '$3'"
		failed=$((failed + 1))
	fi
}

check pipe_wc 3 "$(echo one two three | wc -w)"
check sort_head "apple" "$(printf 'pear\nfig\napple\nplum\n' | sort | head -n 1)"
echo first > /tmp/f
check redirect first "$(cat /tmp/f)"
echo second >> /tmp/f
check append 2 "$(wc -l < /tmp/f)"
mkdir -p /tmp/d/e/f
check mkdir_p yes "$([ -d /tmp/d/e/f ] && echo yes)"
cp /tmp/f /tmp/d/e/g
check cp "$(cat /tmp/f)" "$(cat /tmp/d/e/g)"
mv /tmp/d/e/g /tmp/d/h
check mv "gone there" "$([ -e /tmp/d/e/g ] || echo gone) $([ -f /tmp/d/h ] && echo there)"
rm -r /tmp/d
check rm gone "$([ -e /tmp/d ] || echo gone)"
check grep_c 1 "$(grep -c sec /tmp/f)"
check sed "first!" "$(sed -n '1s/$/!/p' /tmp/f)"
check nested_subst "x-y" "$(echo "$(echo x)-$(echo y)")"
(sleep 1; echo late > /tmp/bg) &
job=$!
wait $job
check background "0 late" "$? $(cat /tmp/bg)"
false
check false_status 1 $?
sh -c 'exit 7'
check exit_status 7 $?
check musl_program "2 a b" "$(machine_exit --args a b)"

echo "bb_check: $failed failed"
machine_exit $failed
