#!/bin/sh
# Runs a command confined to the first two processors this process may use
# (not simply 0 and 1: a CI container may be given others).
cpus=$(awk '/^Cpus_allowed_list/ {
    n = split($2, parts, ","); out = ""; c = 0
    for (i = 1; i <= n && c < 2; i++) {
        m = split(parts[i], r, "-"); lo = r[1]; hi = (m > 1) ? r[2] : r[1]
        for (k = lo + 0; k <= hi + 0 && c < 2; k++) { out = out (c ? "," : "") k; c++ }
    }
    print out
}' /proc/self/status)
exec taskset -c "$cpus" "$@"
