# The start every /init of the kernel leg shares, sourced by each: the file
# systems, the modules scripts/kernel-test.sh put in the image (in their
# order), udevd (libusb hears of arrivals and removals from it), the rounds
# asked for on the kernel's command line (zmx.rounds=N; $rounds keeps the
# /init's default otherwise), and the helpers below. "finish" reports the
# failures counted in $failures and powers off through QEMU's
# isa-debug-exit port, whose exit code then says the same.
/bin/busybox --install -s /bin
export PATH=/bin:/zmx/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
export LD_LIBRARY_PATH=/zmx/bin GTEST_COLOR=no

failures=0

now() { cut -d' ' -f1 /proc/uptime; }

finish() {
    echo "zmx-kernel-test: result $failures after $(now) s of the guest's time"
    # isa-debug-exit: QEMU exits with (value << 1) | 1
    if [ "$failures" -eq 0 ]; then value='\000'; else value='\001'; fi
    printf "$value" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
    poweroff -f
}

for module in $(cat /zmx/modules.order); do
    if ! insmod "/zmx/modules/$module"; then
        echo "zmx-kernel-test: cannot load $module"
        failures=1
        finish
    fi
done
# the gadget's functions are made in configfs
grep -qw configfs /proc/filesystems && mount -t configfs configfs /sys/kernel/config
systemd-udevd --daemon --resolve-names=never 2>/dev/null || echo "zmx-kernel-test: udevd did not start"
echo "zmx-kernel-test: up after $(now) s of the guest's time"

for word in $(cat /proc/cmdline); do
    case "$word" in zmx.rounds=*) rounds="${word#zmx.rounds=}" ;; esac
done

# step NAME SECONDS COMMAND...: one run under a time-out of its own, so that
# a hang fails that run and the rest still runs.
step() {
    name="$1"
    limit="$2"
    shift 2
    start=$(now)
    timeout -s KILL "$limit" "$@"
    status=$?
    took=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
    if [ "$status" -eq 0 ]; then
        echo "zmx-kernel-test: PASS $name ($took s)"
    else
        [ "$status" -eq 137 ] && echo "zmx-kernel-test: $name did not end within $limit s"
        echo "zmx-kernel-test: FAIL $name (exit $status, $took s)"
        failures=$((failures + 1))
    fi
}

# wait_for_device [1]: waits (a bound of 10 s) until the kernel has
# enumerated and configured a device 3c7d:9a42; wait_for_device 0: until it
# has none.
wait_for_device() {
    want="${1:-1}"
    tries=0
    while [ "$tries" -lt 100 ]; do
        found=0
        for d in /sys/bus/usb/devices/*; do
            if [ "$(cat "$d/idVendor" 2>/dev/null)" = 3c7d ] && [ -e "$d/bConfigurationValue" ] &&
                [ -n "$(cat "$d/bConfigurationValue")" ]; then
                found=1
            fi
        done
        [ "$found" = "$want" ] && return 0
        sleep 0.1
        tries=$((tries + 1))
    done
    return 1
}
