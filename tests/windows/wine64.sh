#!/usr/bin/env bash
# wine64 itself: Debian's `wine` launcher asks for a 32-bit Wine, which is not needed here.
for wine in /usr/lib/wine/wine64 /usr/lib64/wine/wine64 "$(command -v wine64)"; do
    [ -x "$wine" ] && exec "$wine" "$@"
done
echo "wine64 not found (Debian package wine64)" >&2
exit 127
