#!/usr/bin/env bash
# The RPM spec must parse, name its build requirement on libsystemd and install the unit.
# Usage: check_rpm_spec.sh SPEC
set -euo pipefail
spec=$1
parsed=$(rpmspec -P "$spec" 2>&1) || { echo "$parsed" >&2; exit 1; }
grep -q '^BuildRequires: *pkgconfig(libsystemd)' <<<"$parsed" ||
  { echo "no build requirement on libsystemd" >&2; exit 1; }
grep -q '/systemd/user/toh-call-leds.service$' <<<"$parsed" ||
  { echo "the user unit is not among the files" >&2; exit 1; }
echo "parsed: $spec"
