#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands there: the daemon and
# its user unit, which systemd-analyze must accept without a single complaint.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
binary="$prefix/bin/toh-call-leds"
unit="$prefix/lib/systemd/user/toh-call-leds.service"
[ -x "$binary" ] || { echo "not installed: $binary" >&2; exit 1; }
[ -f "$unit" ] || { echo "not installed: $unit" >&2; exit 1; }

# The unit names the daemon where the configured prefix puts it; point it at the scratch
# copy, so that the check of ExecStart finds a real executable.
grep -q '^ExecStart=/.*/toh-call-leds$' "$unit" || { echo "unexpected ExecStart in $unit" >&2; exit 1; }
sed -i "s|^ExecStart=.*|ExecStart=$binary|" "$unit"
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$out" >&2; exit 1; }
[ -z "$out" ] || { echo "systemd-analyze verify complained:" >&2; echo "$out" >&2; exit 1; }
echo "installed and verified: $binary, $unit"
