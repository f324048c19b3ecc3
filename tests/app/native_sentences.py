"""Writes every string literal of the program's sources as a JSON list to the file named first,
for the page's check that the native sentences it translates still exist. Adjacent literals are
joined as the compiler joins them; comments and character literals are passed over.

Usage: native_sentences.py OUTPUT.json SOURCE..."""

import json
import re
import sys

SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", "'": "'", '"': '"', "?": "?",
                  "a": "\a", "b": "\b", "f": "\f", "v": "\v"}
# A string literal's prefix: an encoding, then R for a raw string.
PREFIX = re.compile(r'(?:u8|u|U|L)?R?"')
CHARACTER = re.compile(r"(?:u8|u|U|L)?'")
# Anything else, one token at a time: a name, a number (its digit separators included) or a
# punctuator.
TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z]))*|.", re.S)


def unescape(body):
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        nxt = body[i + 1]
        if nxt == "x":
            digits = re.match(r"[0-9a-fA-F]+", body[i + 2:]).group(0)
            out.append(chr(int(digits, 16)))
            i += 2 + len(digits)
        elif nxt in "01234567":
            digits = re.match(r"[0-7]{1,3}", body[i + 1:]).group(0)
            out.append(chr(int(digits, 8)))
            i += 1 + len(digits)
        else:
            out.append(SIMPLE_ESCAPES.get(nxt, nxt))
            i += 2
    return "".join(out)


def literals(text):
    """The string literals of one C++ source, adjacent ones joined."""
    found = []
    joining = False  # the last token was a literal, so a literal next continues it
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            continue
        if c.isspace():
            i += 1
            continue
        # Names are read whole below, so a prefix here starts a token of its own.
        prefix = PREFIX.match(text, i)
        if prefix:
            start = prefix.end()
            if prefix.group(0).endswith('R"'):
                delimiter = text[start:text.index("(", start)]
                close = ")" + delimiter + '"'
                end = text.index(close, start)
                value = text[start + len(delimiter) + 1:end]
                i = end + len(close)
            else:
                j = start
                while text[j] != '"':
                    j += 2 if text[j] == "\\" else 1
                value = unescape(text[start:j])
                i = j + 1
            if joining:
                found[-1] += value
            else:
                found.append(value)
            joining = True
            continue
        character = CHARACTER.match(text, i)
        if character:
            j = character.end()
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        else:
            i = TOKEN.match(text, i).end()
        joining = False
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    sentences = set()
    for path in argv[2:]:
        with open(path, encoding="utf-8") as source:
            sentences.update(literals(source.read()))
    with open(argv[1], "w", encoding="utf-8") as out:
        json.dump(sorted(sentences), out, ensure_ascii=False, indent=0)
        out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
