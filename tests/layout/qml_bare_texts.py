#!/usr/bin/env python3
"""Finds texts of the screens that bypass the translator.

Reads every QML document and script under the given folder and prints each
string literal a person would read that is not inside qsTr(), qsTranslate()
or their no-op markers. A literal counts as read by a person when it
 - is the value of a text property (text:, title:, placeholderText:,
   ToolTip.text, message:, a property named ...Text, ...Message, ...Line,
   ...), whether bound, assigned or given as a key of an object literal, or
 - is an argument of a function that shows its text (confirm, showMessage,
   setBusyText, ...), or
 - reads as prose anywhere else: two words or more.
Operands of comparisons, object keys, log lines, format patterns, settings
keys and literals without a single letter (symbols such as "\u21BB") never
count. Exits 1 when something is found.
"""
import os
import re
import sys

TR_CALLS = {"qsTr", "qsTranslate", "qsTrId", "QT_TR_NOOP", "QT_TRANSLATE_NOOP", "QT_TRID_NOOP"}

# Functions of the screens that put their text argument in front of the user.
USER_CALLS = {
    "confirm", "showMessage", "showBusy", "setBusyText", "setIndicator", "setGuardedIndicator", "fail",
    "dropPage", "closePlayer", "closeWith", "addingFailed", "indicator", "show", "stop", "message",
}

# Calls whose string arguments are for the program, not for a person: logs,
# date and time patterns, settings keys, documents to load, links.
NON_USER_CALLS = {
    "log", "warn", "error", "debug", "info", "trace", "locale", "toLocaleString", "toLocaleDateString",
    "toLocaleTimeString", "formatDate", "formatTime", "formatDateTime", "fromLocaleString", "setValue",
    "getValue", "containsValue", "setSource", "resolvedUrl", "openUrlExternally", "openLink", "findByName",
    "indexOf", "lastIndexOf", "endsWith", "startsWith", "split", "replace", "join", "includes", "match", "test",
    "getContext", "createQmlObject", "createComponent", "encodeURIComponent", "encodeURI",
}

# Properties and keys that hold text for the program: names of objects,
# states and fonts, documents, kinds of control.
NON_USER_KEYS = {"objectName", "family", "source", "state", "name", "id", "kind", "when", "extend", "textFormat"}

USER_KEY = re.compile(
    r"^(text|title|placeholderText|tooltip|toolTip|tip|caption|message|label|description|hint|header|subtitle)$"
    r"|(Text|Message|Line\d*|Note|Hint|Label|Title|Caption|Tip)$")

# Literals that are shown but are no text of a language. Keep these short
# and say why each one is here.
ALLOWED = {
    "TS",  # the container of a raw recording, a format name on a gallery tile
    "MP4",  # the container of a converted video, a format name on a gallery tile
    "ZelvoCam",  # the name a camera has before its owner names it: data, not wording
}
# Keys whose values are names of their own in one document.
ALLOWED_KEYS = {
    ("ThirdPartyLicensesScreen.qml", "title"),  # the libraries' own names, the same in every language
}

PROSE = re.compile(r"[^\W\d_]{2,}\s+[^\W\d_]")
URL = re.compile(r"^[a-z][a-z0-9+.-]*://\S*$")
COLOUR = re.compile(r"^#[0-9a-fA-F]{3,8}$")
EXTENSION = re.compile(r"^(\.[A-Za-z0-9]{1,4})+$")
TAG = re.compile(r"<[^<>]*(>|$)", re.M)

PUNCT = [">>>=", "===", "!==", ">>>", "<<=", ">>=", "**=", "&&=", "||=", "??=", "...", "=>", "==", "!=", "<=",
         ">=", "&&", "||", "??", "?.", "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<", ">>", "**"]
COMPARE = {"===", "!==", "==", "!=", "<", ">", "<=", ">=", "in", "instanceof"}
ASSIGN = {"=", "+=", "||=", "??="}
# A line that ends on one of these, or a next line that starts with one,
# continues the expression.
CONT_END = set(PUNCT) | set("+-*/%?:(,[{=!<>&|^~.") - {"++", "--"}
CONT_START = {"?", ":", "+", "-", "*", "/", "%", "&&", "||", "??", ".", "?.", "===", "!==", "==", "!=", "<", ">",
              "<=", ">=", "&", "|", "^", ")", "]"}
REGEX_BEFORE = set("(,=:[!&|?{};+-*%~^<>") | set(PUNCT) | {"return", "typeof", "case", "do", "else", "in", "NL", None}


class Tok:
    __slots__ = ("kind", "text", "line", "value")

    def __init__(self, kind, text, line, value=None):
        self.kind, self.text, self.line, self.value = kind, text, line, value


def decode(body):
    def one(m):
        e = m.group(1)
        if e[0] == "u":
            return chr(int(e[1:], 16)) if len(e) == 5 else "\ufffd"
        if e[0] == "x":
            return chr(int(e[1:], 16)) if len(e) == 3 else "\ufffd"
        return {"n": "\n", "t": "\t", "r": "\r"}.get(e, e)
    return re.sub(r"\\(u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|.)", one, body, flags=re.S)


def tokens(src):
    out, i, line, n = [], 0, 1, len(src)
    last = None  # last significant token text, for the regex test

    def emit(kind, text, value=None):
        nonlocal last
        out.append(Tok(kind, text, line, value))
        if kind != "nl":
            last = kind == "str" and "STR" or text

    while i < n:
        c = src[i]
        if c == "\n":
            if not out or out[-1].kind != "nl":
                out.append(Tok("nl", "NL", line))
            line += 1
            i += 1
        elif c in " \t\r\f\ufeff":
            i += 1
        elif src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += src.count("\n", i, j)
            i = j
        elif c in "\"'`":
            j, start = i + 1, line
            while j < n and src[j] != c:
                if src[j] == "\\":
                    j += 1
                elif src[j] == "\n":
                    line += 1
                j += 1
            body = src[i + 1:j]
            out.append(Tok("str", src[i:j + 1], start, decode(body)))
            last = "STR"
            i = j + 1
        elif c == "/" and (last in REGEX_BEFORE or last == "NL"):
            j, cls = i + 1, False
            while j < n and src[j] != "\n":
                if src[j] == "\\":
                    j += 1
                elif src[j] == "[":
                    cls = True
                elif src[j] == "]":
                    cls = False
                elif src[j] == "/" and not cls:
                    break
                j += 1
            j += 1
            while j < n and src[j].isalpha():
                j += 1
            emit("re", src[i:j])
            i = j
        elif c.isalpha() or c in "_$":
            j = i + 1
            while j < n and (src[j].isalnum() or src[j] in "_$"):
                j += 1
            emit("id", src[i:j])
            i = j
        elif c.isdigit():
            j = i + 1
            while j < n and (src[j].isalnum() or src[j] == "."):
                j += 1
            emit("num", src[i:j])
            i = j
        else:
            for p in PUNCT:
                if src.startswith(p, i):
                    emit("op", p)
                    i += len(p)
                    break
            else:
                emit("op", c)
                i += 1
    return out


OPEN, CLOSE = "([{", ")]}"


def prev_sig(toks, k):
    k -= 1
    while k >= 0 and toks[k].kind == "nl":
        k -= 1
    return k


def path_before(toks, k):
    """The dotted name that ends at toks[k] and the index before its start."""
    if k < 0 or toks[k].kind != "id":
        return None, k
    parts = [toks[k].text]
    k -= 1
    while k >= 1 and toks[k].text in (".", "?.") and toks[k - 1].kind == "id":
        parts.insert(0, toks[k - 1].text)
        k -= 2
    return ".".join(parts), k


def continues(toks, nl):
    before = prev_sig(toks, nl)
    after = nl + 1
    if before >= 0 and toks[before].kind == "op" and toks[before].text in CONT_END:
        return True
    return after < len(toks) and toks[after].kind == "op" and toks[after].text in CONT_START


def starts_binding(toks, k):
    """Whether a key whose first token is toks[k+1] opens a binding or a key of an object."""
    if k < 0:
        return True
    t = toks[k]
    if t.kind == "nl":
        return not continues(toks, k)
    if t.text in ("{", ",", ";"):
        return True
    if t.kind == "id" and k >= 1 and toks[k - 1].text == "property":
        return True
    if t.kind == "id" and k >= 1 and toks[k - 1].text == ">" :  # property list<string> name: ...
        return True
    return False


def classify(toks, i):
    """('tr', 'user', 'program' or 'other', the key it is bound to) for the string literal toks[i]."""
    k = prev_sig(toks, i)
    j = i + 1
    while j < len(toks) and toks[j].kind == "nl":
        j += 1
    nxt = toks[j] if j < len(toks) else None
    if nxt is not None and nxt.text == ":" and (starts_binding(toks, k) or (k >= 0 and toks[k].text == "case")):
        return "program", None  # a key, or a case label
    if (k >= 0 and toks[k].text in COMPARE) or (nxt is not None and nxt.text in COMPARE):
        return "program", None
    if k >= 0 and toks[k].text == "[" and k >= 1 and toks[prev_sig(toks, k)].kind in ("id", "op") and \
            toks[prev_sig(toks, k)].text not in set(CONT_END) - {")", "]"}:
        return "program", None  # a subscript: obj["key"]
    depth = 0
    k = i - 1
    while k >= 0:
        t = toks[k]
        if t.kind == "op" and t.text in CLOSE:
            depth += 1
        elif t.kind == "op" and t.text in OPEN:
            if depth:
                depth -= 1
            elif t.text == "(":
                callee, _ = path_before(toks, prev_sig(toks, k))
                if callee is not None and callee.split(".")[-1] not in ("if", "while", "for", "switch", "function",
                                                                      "return", "typeof", "catch"):
                    name = callee.split(".")[-1]
                    if name in TR_CALLS:
                        return "tr", None
                    if name in NON_USER_CALLS:
                        return "program", None
                    if name in USER_CALLS:
                        return "user", None
                    return "other", None
                # grouping parentheses, a condition: look further out
            elif t.text == "{":
                # a block or an object: its key or statement is inside; the
                # literal opens it, so nothing binds it
                return "other", None
        elif depth == 0:
            if t.kind == "op" and t.text == ":":
                key_end = prev_sig(toks, k)
                if key_end >= 0 and toks[key_end].kind == "str":
                    key, before = toks[key_end].value, key_end - 1
                else:
                    key, before = path_before(toks, key_end)
                if key is not None and starts_binding(toks, before):
                    last = key.split(".")[-1]
                    if last in NON_USER_KEYS:
                        return "program", last
                    return ("user" if USER_KEY.search(last) else "other"), last
            elif t.kind == "op" and t.text in ASSIGN:
                target, _ = path_before(toks, prev_sig(toks, k))
                if target is not None:
                    last = target.split(".")[-1]
                    if last in NON_USER_KEYS:
                        return "program", last
                    return ("user" if USER_KEY.search(last) else "other"), last
                return "other", None
            elif t.kind == "op" and t.text == ";":
                return "other", None
            elif t.kind == "id" and t.text == "return":
                return "other", None
            elif t.kind == "nl" and not continues(toks, k):
                return "other", None
        k -= 1
    return "other", None


def findings(path):
    with open(path, encoding="utf-8") as f:
        toks = tokens(f.read())
    base = os.path.basename(path)
    for i, t in enumerate(toks):
        if t.kind != "str":
            continue
        text = t.value.strip()
        words = TAG.sub(" ", text)
        if not any(ch.isalpha() for ch in words) or text in ALLOWED:
            continue
        if URL.match(text) or COLOUR.match(text) or EXTENSION.match(text):
            continue
        kind, key = classify(toks, i)
        if kind in ("tr", "program") or (base, key) in ALLOWED_KEYS:
            continue
        if kind == "user" or PROSE.search(words):
            yield t.line, t.text


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    bad = 0
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".qml", ".js")):
                path = os.path.join(folder, name)
                for line, text in findings(path):
                    print(f"{path}:{line}: {text[:100]}")
                    bad = 1
    return bad


if __name__ == "__main__":
    sys.exit(main())
