#!/bin/sh
# Checks a manual page as man(1) will format it: any warning of groff on the
# terminal or the typesetter device fails, and so does a NAME section that
# whatis(1) cannot index. Exits 77 (skipped) without groff.
set -u
page=$1
if ! command -v groff >/dev/null 2>&1; then
    echo "groff is missing (Debian package groff-base): $page not checked"
    exit 77
fi
status=0
for device in utf8 ps; do
    warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1)
    if [ -n "$warnings" ]; then
        printf '%s (-T%s):\n%s\n' "$page" "$device" "$warnings"
        status=1
    fi
done
if command -v lexgrog >/dev/null 2>&1 && ! lexgrog "$page" >/dev/null 2>&1; then
    echo "$page: lexgrog cannot parse the NAME section"
    status=1
fi
exit $status
