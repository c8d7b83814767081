"""Text from a trace, a device or a controller, made harmless before it
reaches a terminal: a file people send each other must not retitle the
window, clear the screen or recolour it."""

from __future__ import annotations

import unicodedata


def printable(text: str) -> str:
    """``text`` with every control character, and every character a
    terminal could take for one (C1 controls, format characters such as
    direction overrides, surrogates from bytes that were not UTF-8), shown
    escaped as ``\\xXX`` or ``\\uXXXX`` instead of emitted."""
    if text.isprintable():
        return text
    shown = []
    for character in text:
        if character.isprintable() or character == " ":
            shown.append(character)
            continue
        code = ord(character)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that was not UTF-8
            code -= 0xDC00
        if code < 0x100:
            shown.append("\\x%02x" % code)
        elif unicodedata.category(character) in ("Zl", "Zp", "Zs"):
            shown.append(" ")
        else:
            shown.append("\\u%04x" % code)
    return "".join(shown)
