#!/usr/bin/env bash
# The template unit as systemd reads it: `systemd-analyze verify` on an
# instance in a scratch root (the install layout, the qos-agent user made by
# the sysusers file, the distribution's units for the targets it names) must
# print nothing, since it exits 0 on lines it ignores; and the offline security review must keep the
# exposure at or below 2.0, so hardening cannot be dropped unnoticed.
# Exit 77 (skipped) when systemd-analyze is missing or cannot run here.
set -euo pipefail
unit=$(realpath "${1:?usage: systemd_unit.sh UNIT SYSUSERS}")
sysusers=$(realpath "${2:?usage: systemd_unit.sh UNIT SYSUSERS}")
command -v systemd-analyze >/dev/null && systemd-analyze --version >/dev/null 2>&1 || {
  echo "SKIP: systemd-analyze is not available (scripts/setup installs systemd)"; exit 77; }
units=/usr/lib/systemd/system
[ -d "$units" ] || units=/lib/systemd/system

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
group=kg-test
mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd" \
  "$root/opt/qos-agent/$group/bin" "$root/opt/qos-agent/$group/conf" "$root/opt/qos-agent/$group/logs"
cp -a "$units" "$root/usr/lib/systemd/system"
out=$(systemd-sysusers --root="$root" "$sysusers" 2>&1) || { printf '%s\n' "$out"; exit 1; }
grep -q '^qos-agent:' "$root/etc/passwd" || { echo "FAIL: $sysusers creates no qos-agent user"; exit 1; }
printf '#!/bin/sh\n' > "$root/opt/qos-agent/$group/bin/qos-agent"
chmod 755 "$root/opt/qos-agent/$group/bin/qos-agent"

# verify UNIT_FILE: prints what systemd-analyze said; fails on any output.
verify() {
  cp "$1" "$root/etc/systemd/system/qos-agent@.service"
  local out
  out=$(systemd-analyze verify --root="$root" --man=no --generators=no "qos-agent@$group.service" 2>&1) &&
    [ -z "$out" ] || { printf '%s\n' "${out:-systemd-analyze verify failed}"; return 1; }
}

# The check itself must see a line systemd ignores.
sed 's/^KillSignal=.*/KillSignal=SIGNOPE/' "$unit" > "$scratch/broken.service"
if verify "$scratch/broken.service" >/dev/null; then
  echo "FAIL: verify accepted a unit with an unparsable KillSignal"; exit 1
fi

if ! verify "$unit"; then
  echo "FAIL: systemd-analyze verify objects to $unit"; exit 1
fi
if ! out=$(systemd-analyze security --offline=yes --threshold=20 --root="$root" "qos-agent@$group.service" 2>&1); then
  printf '%s\n' "$out" | grep -v '✓'
  echo "FAIL: exposure above 2.0"; exit 1
fi
printf '%s\n' "$out" | tail -n 1
echo "OK: $unit verifies and is hardened"
