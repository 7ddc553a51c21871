#!/usr/bin/env python3
"""Interface declarations to C++ headers.

Reads one .idl file written in our small MIDL-like language and writes, into the
output folder, <stem>.h (abstract interface classes in slot order, records, enums,
constants, IID/CLSID/LIBID constants and the __uuidof trait) and <stem>.json (the
parsed model, so a proxy/stub generator can reuse it without parsing again).

Usage: idlgen.py [-I dir]... --out-dir DIR [--depfile FILE] file.idl

The parser is importable: parse_file(path, import_dirs) returns a Model.
Standard library only: this runs inside every build.
"""

import argparse
import json
import os
import re
import sys

# ---------------------------------------------------------------------------
# Builtin types: what the platform headers already declare. kind tells a
# marshaller what a value is; size is in bytes where it does not depend on the
# pointer size.

_INT_TYPES = {
    "CHAR": ("char", 1), "BYTE": ("uint", 1), "UCHAR": ("uint", 1), "BOOLEAN": ("uint", 1),
    "SHORT": ("int", 2), "WORD": ("uint", 2), "USHORT": ("uint", 2), "VARIANT_BOOL": ("int", 2),
    "LANGID": ("uint", 2), "ATOM": ("uint", 2),
    "INT": ("int", 4), "LONG": ("int", 4), "BOOL": ("int", 4), "HRESULT": ("int", 4),
    "SCODE": ("int", 4), "DISPID": ("int", 4), "MEMBERID": ("int", 4),
    "UINT": ("uint", 4), "ULONG": ("uint", 4), "DWORD": ("uint", 4), "LCID": ("uint", 4),
    "COLORREF": ("uint", 4),
    "LONGLONG": ("int", 8), "ULONGLONG": ("uint", 8), "DWORDLONG": ("uint", 8),
    "FLOAT": ("float", 4), "DOUBLE": ("float", 8), "DATE": ("float", 8),
    "WCHAR": ("wchar", 2), "OLECHAR": ("wchar", 2), "TCHAR": ("wchar", 2),
    "int8_t": ("int", 1), "uint8_t": ("uint", 1), "int16_t": ("int", 2), "uint16_t": ("uint", 2),
    "int32_t": ("int", 4), "uint32_t": ("uint", 4), "int64_t": ("int", 8), "uint64_t": ("uint", 8),
    "char16_t": ("wchar", 2),
}

# Pointer-sized or pointer types: (kind, pointee)
_POINTER_TYPES = {
    "LPSTR": "CHAR", "PSTR": "CHAR", "LPCSTR": "CHAR", "PCSTR": "CHAR",
    "LPWSTR": "WCHAR", "PWSTR": "WCHAR", "LPCWSTR": "WCHAR", "PCWSTR": "WCHAR",
    "LPOLESTR": "OLECHAR", "LPCOLESTR": "OLECHAR", "LPTSTR": "TCHAR", "LPCTSTR": "TCHAR",
    "LPBSTR": "BSTR", "PVOID": "void", "LPVOID": "void", "LPCVOID": "void",
    "LPBYTE": "BYTE", "LPDWORD": "DWORD", "LPLONG": "LONG", "PULONG": "ULONG",
    "LPSYSTEMTIME": "SYSTEMTIME", "LPFILETIME": "FILETIME", "LPGUID": "GUID",
    "LPIID": "IID", "LPCLSID": "CLSID", "LPUNKNOWN": "IUnknown",
}

_HANDLE_TYPES = ["HANDLE", "HMODULE", "HINSTANCE", "HWND", "HKEY", "HCURSOR", "HICON", "HFONT",
                 "HBRUSH", "HDC", "HMENU", "HGLOBAL", "HLOCAL"]
_PTR_SIZED_INTS = ["INT_PTR", "UINT_PTR", "LONG_PTR", "ULONG_PTR", "DWORD_PTR", "SIZE_T",
                   "WPARAM", "LPARAM", "LRESULT"]

# Records and special values whose home is a hand-written platform header.
_SPECIAL_TYPES = {
    "GUID": ("guid", 16), "IID": ("guid", 16), "CLSID": ("guid", 16), "FMTID": ("guid", 16),
    "REFGUID": ("refguid", None), "REFIID": ("refguid", None), "REFCLSID": ("refguid", None),
    "REFFMTID": ("refguid", None),
    "BSTR": ("bstr", None),
    "SYSTEMTIME": ("struct", 16), "FILETIME": ("struct", 8), "POINT": ("struct", 8),
    "SIZE": ("struct", 8), "RECT": ("struct", 16),
    "LARGE_INTEGER": ("struct", 8), "ULARGE_INTEGER": ("struct", 8),
}

# Alignment of the fixed-size builtin records (their widest member).
_BUILTIN_ALIGN = {"GUID": 4, "IID": 4, "CLSID": 4, "FMTID": 4, "SYSTEMTIME": 2, "FILETIME": 4,
                  "POINT": 4, "SIZE": 4, "RECT": 4, "LARGE_INTEGER": 8, "ULARGE_INTEGER": 8}

# Automation types that come from the hand-written automation header.
_AUTOMATION_TYPES = {
    "VARIANT": "variant", "VARIANTARG": "variant", "DISPPARAMS": "struct", "EXCEPINFO": "struct",
    "SAFEARRAY": "safearray", "LPSAFEARRAY": "safearray-pointer", "VARTYPE": "uint",
    "DECIMAL": "struct", "CY": "struct",
}
AUTOMATION_HEADER = "oaidl.h"

# Interfaces the generator knows without an .idl: IUnknown is hand-written.
BUILTIN_INTERFACES = {
    "IUnknown": {"uuid": "00000000-0000-0000-C000-000000000046", "base": None,
                 "slots": ["QueryInterface", "AddRef", "Release"], "header": "unknwn.h"},
}

# MIDL-familiar import names: the header to include and our .idl files they stand for.
STD_ALIASES = {
    "unknwn.idl": ("unknwn.h", ["classfactory.idl"]),
    "wtypes.idl": ("windows.h", []),
    "objidl.idl": ("objbase.h", ["classfactory.idl", "git.idl"]),
    "oaidl.idl": ("oaidl.h", ["classfactory.idl", "errorinfo.idl", "dispatch.idl"]),
    "ocidl.idl": ("ocidl.h", ["classfactory.idl", "connpoint.idl"]),
}

# IDL spellings of the C base types, as the Windows-sized names they mean here.
_IDL_BASE = {
    ("long",): "LONG", ("unsigned", "long"): "ULONG", ("signed", "long"): "LONG",
    ("int",): "INT", ("unsigned", "int"): "UINT", ("signed", "int"): "INT",
    ("short",): "SHORT", ("unsigned", "short"): "USHORT", ("signed", "short"): "SHORT",
    ("char",): "CHAR", ("unsigned", "char"): "UCHAR", ("signed", "char"): "CHAR",
    ("small",): "CHAR", ("byte",): "BYTE", ("boolean",): "BOOLEAN",
    ("hyper",): "LONGLONG", ("unsigned", "hyper"): "ULONGLONG", ("__int64",): "LONGLONG",
    ("unsigned", "__int64"): "ULONGLONG", ("long", "long"): "LONGLONG",
    ("unsigned", "long", "long"): "ULONGLONG",
    ("float",): "FLOAT", ("double",): "DOUBLE", ("wchar_t",): "WCHAR", ("void",): "void",
    ("unsigned",): "UINT", ("signed",): "INT",
}
_BASE_WORDS = {w for key in _IDL_BASE for w in key}


def builtin_types():
    table = {}
    for name, (kind, size) in _INT_TYPES.items():
        table[name] = {"kind": kind, "size": size}
    for name, to in _POINTER_TYPES.items():
        table[name] = {"kind": "pointer", "to": to}
    for name in _HANDLE_TYPES:
        table[name] = {"kind": "handle"}
    for name in _PTR_SIZED_INTS:
        table[name] = {"kind": "intptr"}
    for name, (kind, size) in _SPECIAL_TYPES.items():
        table[name] = {"kind": kind, "size": size}
    for name, kind in _AUTOMATION_TYPES.items():
        table[name] = {"kind": kind, "header": AUTOMATION_HEADER}
    table["void"] = {"kind": "void"}
    return table


BUILTIN_TYPES = builtin_types()


def lookup_symbol(symbols, name):
    """A declared or builtin type or interface by name, or None."""
    if name in symbols:
        return symbols[name]
    if name in BUILTIN_INTERFACES:
        return {"kind": "interface", "name": name, "builtin": True}
    if name in BUILTIN_TYPES:
        return dict(BUILTIN_TYPES[name], builtin=True)
    return None

# Attributes by where they may appear. Unknown attributes are errors, so a typo
# cannot silently drop marshalling information.
_TYPE_ATTRS = {"uuid", "object", "local", "pointer_default", "oleautomation", "dual", "helpstring",
               "helpcontext", "hidden", "nonextensible", "version", "restricted", "async_uuid",
               "appobject", "licensed", "noncreatable", "control", "aggregatable", "v1_enum",
               "public", "switch_type", "lcid", "helpfile", "custom"}
_METHOD_ATTRS = {"id", "propget", "propput", "propputref", "helpstring", "helpcontext", "hidden",
                 "restricted", "local", "call_as", "vararg", "source", "bindable", "requestedit",
                 "displaybind", "defaultbind", "nonbrowsable", "custom"}
_PARAM_ATTRS = {"in", "out", "retval", "size_is", "length_is", "max_is", "first_is", "last_is",
                "iid_is", "string", "unique", "ref", "ptr", "optional", "defaultvalue", "lcid",
                "range", "switch_is", "custom", "readonly", "annotation"}
_FIELD_ATTRS = _PARAM_ATTRS - {"in", "out", "retval", "optional", "defaultvalue", "lcid"} | {
    "helpstring", "id"}
_TYPEDEF_ATTRS = {"string", "unique", "ref", "ptr", "v1_enum", "public", "helpstring", "uuid",
                  "hidden", "restricted", "custom", "switch_type"}
_COCLASS_MEMBER_ATTRS = {"default", "source", "restricted", "defaultvtable"}
_EXPR_ATTRS = {"size_is", "length_is", "max_is", "first_is", "last_is", "iid_is", "switch_is"}

GUID_RE = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


class IdlError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")
        self.path = path
        self.line = line
        self.message = message


# ---------------------------------------------------------------------------
# Lexer

class Token:
    __slots__ = ("kind", "value", "line", "pos", "end")

    def __init__(self, kind, value, line, pos, end):
        self.kind, self.value, self.line, self.pos, self.end = kind, value, line, pos, end

    def __repr__(self):
        return f"{self.kind}:{self.value!r}@{self.line}"


_TOKEN_RE = re.compile(r"""
    (?P<ws>[ \t\r\f\v]+)
  | (?P<nl>\n)
  | (?P<lcomment>//[^\n]*)
  | (?P<bcomment>/\*.*?\*/)
  | (?P<badcomment>/\*)
  | (?P<string>L?"(?:\\.|[^"\\\n])*")
  | (?P<number>[0-9][0-9A-Za-z_.]*)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<punct><<|>>|[\[\](){};,:*=|&^~+\-/%<>.!?])
""", re.VERBOSE | re.DOTALL)


def tokenize(text, path):
    tokens = []
    pos, line = 0, 1
    at_line_start = True
    while pos < len(text):
        if at_line_start:
            m = re.match(r"[ \t]*#", text[pos:])
            if m:
                raise IdlError(path, line, "preprocessor lines are not supported; use import or cpp_quote")
        m = _TOKEN_RE.match(text, pos)
        if not m:
            if text.startswith("/*", pos):
                raise IdlError(path, line, "unterminated comment")
            if text[pos] == '"' or text.startswith('L"', pos):
                raise IdlError(path, line, "unterminated string")
            raise IdlError(path, line, f"unexpected character '{text[pos]}'")
        kind = m.lastgroup
        value = m.group(kind)
        if kind == "badcomment":
            raise IdlError(path, line, "unterminated comment")
        if kind == "nl":
            line += 1
            at_line_start = True
        elif kind == "bcomment":
            line += value.count("\n")
        elif kind not in ("ws", "lcomment"):
            tokens.append(Token(kind, value, line, pos, m.end()))
            at_line_start = False
        pos = m.end()
    tokens.append(Token("eof", "", line, pos, pos))
    return tokens


def parse_int(text, path, line):
    t = text.rstrip("uUlL")
    try:
        if t.lower().startswith("0x"):
            return int(t, 16)
        if len(t) > 1 and t.startswith("0"):
            return int(t, 8)
        return int(t, 10)
    except ValueError:
        raise IdlError(path, line, f"bad number '{text}'") from None


# ---------------------------------------------------------------------------
# Model

class Model:
    """One parsed .idl file, with the symbols it can see through its imports."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.splitext(os.path.basename(path))[0]
        self.imports = []       # {"idl": name, "header": header}
        self.items = []         # in declaration order
        self.symbols = {}       # name -> item (this file and its imports)
        self.own = set()        # names declared by this file

    def to_json(self):
        return {"file": os.path.basename(self.path), "imports": self.imports, "items": self.items}


# ---------------------------------------------------------------------------
# Parser

class Parser:
    def __init__(self, text, path, import_dirs, cache, stack):
        self.text = text
        self.path = path
        self.tokens = tokenize(text, path)
        self.i = 0
        self.import_dirs = import_dirs
        self.cache = cache
        self.stack = stack
        self.model = Model(path)
        self.deps = []

    # -- token helpers
    def peek(self, k=0):
        return self.tokens[min(self.i + k, len(self.tokens) - 1)]

    def next(self):
        t = self.tokens[self.i]
        if t.kind != "eof":
            self.i += 1
        return t

    def error(self, message, tok=None):
        raise IdlError(self.path, (tok or self.peek()).line, message)

    def describe(self, tok):
        return "end of file" if tok.kind == "eof" else f"'{tok.value}'"

    def is_(self, value, k=0):
        t = self.peek(k)
        return t.kind in ("punct", "ident") and t.value == value

    def accept(self, value):
        if self.is_(value):
            return self.next()
        return None

    def expect(self, value, what=None):
        t = self.peek()
        if not self.is_(value):
            self.error(f"expected '{value}'{' ' + what if what else ''}, found {self.describe(t)}")
        return self.next()

    def ident(self, what="a name"):
        t = self.peek()
        if t.kind != "ident":
            self.error(f"expected {what}, found {self.describe(t)}")
        return self.next()

    # -- symbols
    def declare(self, name, item, tok):
        old = self.model.symbols.get(name)
        if old is not None:
            # A forward declaration may be completed, and imports may meet twice.
            if old is item:
                return
            if old.get("kind") == "interface" and old.get("forward") and item.get("kind") == "interface":
                pass
            elif item.get("kind") == "interface" and item.get("forward") and old.get("kind") in (
                    "interface", "dispinterface"):
                return
            else:
                self.error(f"'{name}' is already declared", tok)
        self.model.symbols[name] = item
        self.model.own.add(name)

    def lookup_type(self, name):
        return lookup_symbol(self.model.symbols, name)

    # -- file
    def parse(self):
        while self.peek().kind != "eof":
            self.top_level()
        return self.model

    def top_level(self):
        if self.is_("import"):
            self.parse_import()
        elif self.is_("cpp_quote"):
            self.model.items.append(self.parse_cpp_quote())
        else:
            self.definition(None)

    def parse_import(self):
        self.next()
        while True:
            t = self.peek()
            if t.kind != "string" or t.value.startswith("L"):
                self.error(f"expected a file name in quotes, found {self.describe(t)}")
            self.next()
            self.import_file(t.value[1:-1], t)
            if not self.accept(","):
                break
        self.expect(";", "after import")

    def import_file(self, name, tok):
        found = None
        for d in [os.path.dirname(os.path.abspath(self.path))] + list(self.import_dirs):
            cand = os.path.join(d, name)
            if os.path.isfile(cand):
                found = cand
                break
        if found is None and name in STD_ALIASES:
            header, files = STD_ALIASES[name]
            for f in files:
                self.merge_import(f, tok, record=False)
            self.model.imports.append({"idl": name, "header": header})
            return
        if found is None:
            self.error(f"cannot find imported file '{name}'", tok)
        self.merge_import(name, tok, record=True, path=found)

    def merge_import(self, name, tok, record, path=None):
        if path is None:
            for d in [os.path.dirname(os.path.abspath(self.path))] + list(self.import_dirs):
                cand = os.path.join(d, name)
                if os.path.isfile(cand):
                    path = cand
                    break
            if path is None:
                self.error(f"cannot find '{name}' (needed by this import)", tok)
        path = os.path.abspath(path)
        if path in self.stack:
            self.error(f"import cycle through '{name}'", tok)
        sub = self.cache.get(path)
        if sub is None:
            sub, deps = _parse_path(path, self.import_dirs, self.cache, self.stack + [path])
            self.cache[path] = sub
        self.deps.append(path)
        for d in getattr(sub, "deps", []):
            self.deps.append(d)
        for key, item in sub.symbols.items():
            old = self.model.symbols.get(key)
            if old is None or (old.get("forward") and not item.get("forward")):
                self.model.symbols[key] = item
        if record:
            self.model.imports.append({"idl": name, "header": sub.name + ".h"})

    def parse_cpp_quote(self):
        self.next()
        self.expect("(")
        t = self.peek()
        if t.kind != "string":
            self.error(f"expected a string in cpp_quote, found {self.describe(t)}")
        self.next()
        self.expect(")")
        self.accept(";")
        return {"kind": "cpp_quote", "text": _unescape(t.value[1:-1]), "line": t.line}

    # -- attributes
    def attributes(self):
        """[name, name(arg, ...), ...] -> ordered dict name -> list of args (raw text) or True."""
        attrs = {}
        lines = {}
        if not self.accept("["):
            return attrs, lines
        while True:
            t = self.ident("an attribute")
            name = t.value
            if name in attrs:
                self.error(f"attribute '{name}' given twice", t)
            lines[name] = t.line
            if self.accept("("):
                args = []
                start = self.peek()
                depth = 0
                arg_start = start.pos
                while True:
                    tk = self.peek()
                    if tk.kind == "eof":
                        self.error(f"unclosed '(' in attribute '{name}'", t)
                    if tk.value == "(" and tk.kind == "punct":
                        depth += 1
                    elif tk.value == ")" and tk.kind == "punct":
                        if depth == 0:
                            args.append(self.text[arg_start:tk.pos].strip())
                            self.next()
                            break
                        depth -= 1
                    elif tk.value == "," and tk.kind == "punct" and depth == 0:
                        args.append(self.text[arg_start:tk.pos].strip())
                        arg_start = tk.end
                    self.next()
                attrs[name] = args
            else:
                attrs[name] = True
            if self.accept("]"):
                break
            if not self.accept(","):
                self.error(f"expected ',' or ']' in attribute list, found {self.describe(self.peek())}")
        return attrs, lines

    def check_attrs(self, attrs, lines, allowed, where):
        for name in attrs:
            if name not in allowed:
                raise IdlError(self.path, lines[name], f"attribute '{name}' is not allowed on {where}")

    def uuid_of(self, attrs, lines, where, tok):
        if "uuid" not in attrs:
            self.error(f"{where} needs a uuid attribute", tok)
        args = attrs["uuid"]
        text = args[0].strip('"') if isinstance(args, list) and len(args) == 1 else ""
        if not GUID_RE.match(text):
            raise IdlError(self.path, lines["uuid"], f"bad uuid '{text}'")
        return text.upper()

    # -- definitions
    def definition(self, library):
        attrs, lines = self.attributes()
        t = self.peek()
        if self.is_("interface"):
            self.parse_interface(attrs, lines, library)
        elif self.is_("dispinterface"):
            self.parse_dispinterface(attrs, lines, library)
        elif self.is_("coclass"):
            self.parse_coclass(attrs, lines, library)
        elif self.is_("library"):
            if library is not None:
                self.error("a library cannot hold another library")
            self.parse_library(attrs, lines)
        elif self.is_("typedef"):
            self.parse_typedef(attrs, lines)
        elif self.is_("struct") or self.is_("enum"):
            if attrs:
                self.error("attributes on a struct or enum go on a typedef")
            self.parse_tagged()
        elif self.is_("const"):
            if attrs:
                self.error("a const takes no attributes")
            self.parse_const()
        elif self.is_("union"):
            self.error("unions are not supported")
        else:
            self.error(f"expected a definition, found {self.describe(t)}")

    def parse_library(self, attrs, lines):
        tok = self.next()
        self.check_attrs(attrs, lines, _TYPE_ATTRS, "a library")
        name = self.ident("a library name")
        uuid = self.uuid_of(attrs, lines, "a library", name)
        item = {"kind": "library", "name": name.value, "uuid": uuid, "line": tok.line,
                "version": (attrs.get("version") or [None])[0] if isinstance(attrs.get("version"), list) else None,
                "importlib": [], "members": []}
        self.declare(name.value, item, name)
        self.model.items.append(item)
        self.expect("{")
        while not self.accept("}"):
            if self.peek().kind == "eof":
                self.error(f"library '{name.value}' is not closed")
            if self.is_("importlib"):
                self.next()
                self.expect("(")
                s = self.peek()
                if s.kind != "string":
                    self.error("expected a file name in quotes")
                self.next()
                self.expect(")")
                self.expect(";")
                item["importlib"].append(s.value[1:-1])
                continue
            if self.is_("import"):
                self.parse_import()
                continue
            if self.is_("cpp_quote"):
                self.model.items.append(self.parse_cpp_quote())
                continue
            before = len(self.model.items)
            self.definition(name.value)
            for it in self.model.items[before:]:
                if "name" in it:
                    item["members"].append(it["name"])
        self.accept(";")

    def parse_coclass(self, attrs, lines, library):
        tok = self.next()
        self.check_attrs(attrs, lines, _TYPE_ATTRS, "a coclass")
        name = self.ident("a coclass name")
        uuid = self.uuid_of(attrs, lines, "a coclass", name)
        item = {"kind": "coclass", "name": name.value, "uuid": uuid, "line": tok.line,
                "library": library, "interfaces": [],
                "attributes": _plain_attrs(attrs, {"uuid"})}
        self.declare(name.value, item, name)
        self.expect("{")
        while not self.accept("}"):
            if self.peek().kind == "eof":
                self.error(f"coclass '{name.value}' is not closed")
            mattrs, mlines = self.attributes()
            self.check_attrs(mattrs, mlines, _COCLASS_MEMBER_ATTRS, "a coclass member")
            kw = self.peek()
            if not (self.is_("interface") or self.is_("dispinterface")):
                self.error(f"expected 'interface' or 'dispinterface', found {self.describe(kw)}")
            self.next()
            iname = self.ident("an interface name")
            target = self.lookup_type(iname.value)
            if target is None or target.get("kind") not in ("interface", "dispinterface"):
                self.error(f"unknown interface '{iname.value}'", iname)
            self.expect(";")
            item["interfaces"].append({"name": iname.value, "default": "default" in mattrs,
                                       "source": "source" in mattrs})
        self.accept(";")
        self.model.items.append(item)

    def parse_interface(self, attrs, lines, library):
        tok = self.next()
        name = self.ident("an interface name")
        if self.accept(";"):
            # Forward declaration, or a reference to the interface inside a library.
            if attrs:
                self.error("a forward declaration takes no attributes", name)
            known = self.model.symbols.get(name.value)
            if known is None and name.value not in BUILTIN_INTERFACES:
                item = {"kind": "interface", "name": name.value, "forward": True, "line": tok.line}
                self.declare(name.value, item, name)
                self.model.items.append(item)
            return
        self.check_attrs(attrs, lines, _TYPE_ATTRS, "an interface")
        if name.value in BUILTIN_INTERFACES:
            self.error(f"'{name.value}' is built in; import it instead", name)
        local = "local" in attrs
        if "object" not in attrs and not local:
            self.error(f"interface '{name.value}' needs the 'object' attribute", name)
        uuid = self.uuid_of(attrs, lines, "an interface", name)
        base = None
        if self.accept(":"):
            b = self.ident("a base interface")
            base = b.value
            target = self.lookup_type(base)
            if target is None or target.get("kind") != "interface":
                self.error(f"unknown base interface '{base}'", b)
            if target.get("forward"):
                self.error(f"base interface '{base}' is only forward-declared", b)
        else:
            self.error(f"interface '{name.value}' must name its base (': IUnknown')", name)
        first_slot = self.slot_count(base)
        item = {"kind": "interface", "name": name.value, "uuid": uuid, "base": base,
                "line": tok.line, "library": library, "local": local,
                "dual": "dual" in attrs, "oleautomation": "oleautomation" in attrs or "dual" in attrs,
                "pointer_default": (attrs.get("pointer_default") or ["unique"])[0]
                if isinstance(attrs.get("pointer_default"), list) else "unique",
                "first_slot": first_slot, "methods": []}
        if item["dual"] and not self.derives_from(base, "IDispatch"):
            self.error(f"dual interface '{name.value}' must derive from IDispatch", name)
        self.declare(name.value, item, name)
        self.expect("{")
        names = set(self.inherited_names(base))
        while not self.accept("}"):
            if self.peek().kind == "eof":
                self.error(f"interface '{name.value}' is not closed")
            if self.is_("typedef") or self.is_("const") or self.is_("cpp_quote") or (
                    (self.is_("struct") or self.is_("enum")) and self.peek(2).value == "{"):
                if self.is_("cpp_quote"):
                    self.model.items.append(self.parse_cpp_quote())
                else:
                    self.definition(library)
                continue
            m = self.parse_method(item, first_slot + len(item["methods"]))
            if m["name"] in names:
                self.error(f"method '{m['name']}' is declared twice in '{name.value}' or its bases",
                           Token("ident", "", m["line"], 0, 0))
            names.add(m["name"])
            item["methods"].append(m)
        self.accept(";")
        item["slot_names"] = self.inherited_names(base) + [m["name"] for m in item["methods"]]
        self.model.items.append(item)

    def parse_dispinterface(self, attrs, lines, library):
        tok = self.next()
        self.check_attrs(attrs, lines, _TYPE_ATTRS, "a dispinterface")
        name = self.ident("a dispinterface name")
        uuid = self.uuid_of(attrs, lines, "a dispinterface", name)
        if self.lookup_type("IDispatch") is None:
            self.error("a dispinterface needs IDispatch: import \"oaidl.idl\"", name)
        item = {"kind": "dispinterface", "name": name.value, "uuid": uuid, "line": tok.line,
                "library": library, "properties": [], "methods": []}
        self.declare(name.value, item, name)
        self.expect("{")
        self.expect("properties", "in a dispinterface")
        self.expect(":")
        while not self.is_("methods"):
            if self.peek().kind == "eof":
                self.error("expected 'methods:' in a dispinterface")
            pattrs, plines = self.attributes()
            self.check_attrs(pattrs, plines, {"id", "readonly", "helpstring", "hidden"}, "a property")
            ptype = self.parse_type()
            pname = self.ident("a property name")
            self.expect(";")
            item["properties"].append({"name": pname.value, "type": ptype,
                                       "dispid": self.dispid(pattrs, plines, pname)})
        self.next()
        self.expect(":")
        ids = {}
        while not self.accept("}"):
            if self.peek().kind == "eof":
                self.error(f"dispinterface '{name.value}' is not closed")
            m = self.parse_method(item, None)
            key = (m["dispid"], m["invoke"])
            if m["dispid"] is None:
                self.error(f"method '{m['name']}' of a dispinterface needs an id attribute",
                           Token("ident", "", m["line"], 0, 0))
            if key in ids:
                self.error(f"dispatch id {m['dispid']} is used twice", Token("ident", "", m["line"], 0, 0))
            ids[key] = m
            item["methods"].append(m)
        self.accept(";")
        self.model.items.append(item)

    def dispid(self, attrs, lines, tok):
        if "id" not in attrs:
            return None
        args = attrs["id"]
        if not isinstance(args, list) or len(args) != 1:
            self.error("id takes one value", tok)
        return self.eval_text(args[0], lines["id"])

    def parse_method(self, owner, slot):
        attrs, lines = self.attributes()
        self.check_attrs(attrs, lines, _METHOD_ATTRS, "a method")
        ret = self.parse_type()
        while self.peek().kind == "ident" and self.peek().value in (
                "STDMETHODCALLTYPE", "__stdcall", "WINAPI", "__RPC_FAR"):
            self.next()
        name = self.ident("a method name")
        props = [p for p in ("propget", "propput", "propputref") if p in attrs]
        if len(props) > 1:
            self.error("a method is one of propget, propput and propputref", name)
        cpp_name = name.value
        invoke = "method"
        if props:
            cpp_name = {"propget": "get_", "propput": "put_", "propputref": "putref_"}[props[0]] + name.value
            invoke = props[0]
        self.expect("(")
        params = self.parse_params(name)
        self.expect(")")
        self.expect(";", f"after method '{name.value}'")
        local = "local" in attrs or owner.get("local", False)
        is_disp = owner["kind"] == "dispinterface"
        if not local and not is_disp and not _is_type(ret, "HRESULT"):
            self.error(f"method '{name.value}' of a remote interface must return HRESULT "
                       "(mark it [local] if it never crosses a process)", name)
        m = {"name": cpp_name, "idl_name": name.value, "line": name.line, "ret": ret,
             "params": params, "local": local, "invoke": invoke,
             "dispid": self.dispid(attrs, lines, name),
             "attributes": _plain_attrs(attrs, {"id", "propget", "propput", "propputref", "local"})}
        if slot is not None:
            m["slot"] = slot
        return m

    def parse_params(self, name_tok):
        params = []
        if self.is_(")"):
            return params
        if self.is_("void") and self.is_(")", 1):
            self.next()
            return params
        while True:
            attrs, lines = self.attributes()
            self.check_attrs(attrs, lines, _PARAM_ATTRS, "a parameter")
            ptype = self.parse_type()
            pname = self.ident("a parameter name")
            dims = self.parse_dims(allow_open=True)
            direction = ("inout" if "in" in attrs and "out" in attrs else
                         "out" if "out" in attrs else "in")
            if "in" not in attrs and "out" not in attrs:
                self.error(f"parameter '{pname.value}' needs a direction: [in], [out] or [in, out]", pname)
            p = {"name": pname.value, "type": ptype, "dims": dims, "direction": direction,
                 "line": pname.line, "retval": "retval" in attrs}
            p.update(self.marshal_attrs(attrs, lines, pname))
            if direction != "in" and not (ptype["pointers"] or dims or self.is_pointer_type(ptype)):
                self.error(f"[out] parameter '{pname.value}' must be a pointer", pname)
            if p["retval"] and direction != "out":
                self.error(f"[retval] parameter '{pname.value}' must be [out] only", pname)
            if any(q["name"] == pname.value for q in params):
                self.error(f"parameter '{pname.value}' is declared twice", pname)
            params.append(p)
            if not self.accept(","):
                break
        for p in params[:-1]:
            if p["retval"]:
                raise IdlError(self.path, p["line"], f"[retval] parameter '{p['name']}' must be the last")
        self.check_refs(params, "parameter", f"method '{name_tok.value}'")
        return params

    def marshal_attrs(self, attrs, lines, tok):
        out = {}
        for a in sorted(_EXPR_ATTRS):
            if a in attrs:
                args = attrs[a]
                if not isinstance(args, list) or not any(args):
                    raise IdlError(self.path, lines[a], f"{a} needs an expression")
                out[a] = [x if x else None for x in args]
                out.setdefault("_lines", {})[a] = lines[a]
        out["string"] = "string" in attrs
        kinds = [k for k in ("unique", "ref", "ptr") if k in attrs]
        if len(kinds) > 1:
            self.error("a pointer is one of unique, ref and ptr", tok)
        out["pointer"] = kinds[0] if kinds else None
        extra = _plain_attrs(attrs, _EXPR_ATTRS | {"in", "out", "retval", "string", "unique", "ref", "ptr"})
        if extra:
            out["attributes"] = extra
        return out

    def check_refs(self, members, what, where):
        """size_is and friends may only name members of the same list (or constants)."""
        names = {m["name"] for m in members}
        for m in members:
            lines = m.pop("_lines", {})
            for a in sorted(_EXPR_ATTRS):
                for arg in m.get(a) or []:
                    if arg is None:
                        continue
                    for ident in self.expr_idents(arg, lines.get(a, m["line"])):
                        if ident in names:
                            continue
                        sym = self.model.symbols.get(ident)
                        if sym is not None and sym.get("kind") in ("const", "enumerator"):
                            continue
                        raise IdlError(self.path, lines.get(a, m["line"]),
                                       f"{a}({arg}) of '{m['name']}' names '{ident}', which is no {what} of {where}")
                if a == "iid_is" and m.get(a):
                    ref = m[a][0]
                    if ref not in names:
                        raise IdlError(self.path, lines.get(a, m["line"]),
                                       f"iid_is of '{m['name']}' must name a {what}")

    def expr_idents(self, text, line):
        toks = tokenize(text, self.path)
        for t in toks:
            if t.kind == "string":
                raise IdlError(self.path, line, f"unexpected string in '{text}'")
        return [t.value for t in toks if t.kind == "ident"]

    # -- types
    def parse_type(self):
        start = self.peek()
        const = bool(self.accept("const"))
        words = []
        tagged = None
        if self.is_("struct") or self.is_("enum") or self.is_("union"):
            tagged = self.next().value
            name = self.ident(f"a {tagged} name").value
        elif self.peek().kind == "ident" and self.peek().value in _BASE_WORDS:
            while self.peek().kind == "ident" and self.peek().value in _BASE_WORDS:
                words.append(self.next().value)
            name = _IDL_BASE.get(tuple(words))
            if name is None:
                self.error(f"unknown base type '{' '.join(words)}'", start)
        else:
            t = self.ident("a type")
            name = t.value
        element = None
        if name == "SAFEARRAY" and self.accept("("):
            # SAFEARRAY(ELEMENT) is a SAFEARRAY* whose elements are ELEMENT.
            element = self.parse_type()
            self.expect(")", "after the SAFEARRAY element type")
        if self.accept("const"):
            const = True
        pointers = self.parse_stars()
        if element is not None:
            pointers = [False] + pointers
        target = self.lookup_type(name)
        if target is None:
            self.error(f"unknown type '{name}'", start)
        if tagged and target.get("kind") != tagged:
            self.error(f"'{name}' is not a {tagged}", start)
        t = {"name": name, "const": const, "pointers": pointers, "kind": target.get("kind")}
        if element is not None:
            t["element"] = element
        return t

    def parse_stars(self):
        pointers = []
        while self.accept("*"):
            pointers.append(bool(self.accept("const")))
        return pointers

    def is_pointer_type(self, t):
        sym = self.lookup_type(t["name"])
        while sym is not None and sym.get("kind") == "typedef":
            if sym["type"]["pointers"]:
                return True
            sym = self.lookup_type(sym["type"]["name"])
        return sym is not None and sym.get("kind") in ("pointer", "bstr", "handle", "safearray-pointer")

    def parse_dims(self, allow_open):
        dims = []
        while self.accept("["):
            if self.is_("]"):
                if not allow_open:
                    self.error("a record field needs a fixed array size")
                self.next()
                dims.append(None)
                continue
            start = self.peek()
            value = self.parse_expr()
            self.expect("]")
            if value <= 0:
                self.error(f"array size must be positive, not {value}", start)
            text = self.text[start.pos:self.tokens[self.i - 2].end].strip()
            dims.append({"size": value, "text": text})
        return dims

    # -- constant expressions (C precedence for the operators IDL uses)
    _BINARY = [("|",), ("^",), ("&",), ("<<", ">>"), ("+", "-"), ("*", "/", "%")]

    def parse_expr(self, level=0):
        if level == len(self._BINARY):
            return self.parse_unary()
        value = self.parse_expr(level + 1)
        while self.peek().kind == "punct" and self.peek().value in self._BINARY[level]:
            op = self.next()
            rhs = self.parse_expr(level + 1)
            if op.value in ("/", "%") and rhs == 0:
                self.error("division by zero", op)
            value = {"|": lambda a, b: a | b, "^": lambda a, b: a ^ b, "&": lambda a, b: a & b,
                     "<<": lambda a, b: a << b, ">>": lambda a, b: a >> b,
                     "+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b,
                     "/": lambda a, b: int(a / b), "%": lambda a, b: a % b}[op.value](value, rhs)
        return value

    def parse_unary(self):
        t = self.peek()
        if self.accept("-"):
            return -self.parse_unary()
        if self.accept("+"):
            return self.parse_unary()
        if self.accept("~"):
            return ~self.parse_unary()
        if self.accept("("):
            v = self.parse_expr()
            self.expect(")")
            return v
        if t.kind == "number":
            self.next()
            return parse_int(t.value, self.path, t.line)
        if t.kind == "ident":
            self.next()
            sym = self.model.symbols.get(t.value)
            if sym is None or sym.get("kind") not in ("const", "enumerator") or not isinstance(sym.get("value"), int):
                self.error(f"'{t.value}' is not a known integer constant", t)
            return sym["value"]
        self.error(f"expected a value, found {self.describe(t)}")

    def eval_text(self, text, line):
        sub = Parser.__new__(Parser)
        sub.text, sub.path = text, self.path
        sub.tokens = tokenize(text, self.path)
        for tk in sub.tokens:
            tk.line = line
        sub.i = 0
        sub.model = self.model
        v = sub.parse_expr()
        if sub.peek().kind != "eof":
            sub.error(f"unexpected {sub.describe(sub.peek())} in '{text}'")
        return v

    # -- typedef, struct, enum, const
    def parse_const(self):
        tok = self.next()
        ctype = self.parse_type()
        name = self.ident("a constant name")
        self.expect("=")
        t = self.peek()
        if t.kind == "string":
            self.next()
            wide = t.value.startswith("L")
            if not (ctype["pointers"] and ctype["name"] in ("WCHAR", "OLECHAR", "CHAR")) and not self.is_pointer_type(ctype):
                self.error(f"string constant '{name.value}' needs a character pointer type", name)
            value = {"string": _unescape(t.value[2:-1] if wide else t.value[1:-1]), "wide": wide,
                     "literal": t.value[1:] if wide else t.value}
        else:
            value = self.parse_expr()
        self.expect(";", f"after constant '{name.value}'")
        item = {"kind": "const", "name": name.value, "type": ctype, "value": value, "line": tok.line}
        self.declare(name.value, item, name)
        self.model.items.append(item)

    def parse_typedef(self, attrs, lines):
        tok = self.next()
        more, more_lines = self.attributes()
        for k in more:
            if k in attrs:
                raise IdlError(self.path, more_lines[k], f"attribute '{k}' given twice")
        attrs, lines = {**attrs, **more}, {**lines, **more_lines}
        self.check_attrs(attrs, lines, _TYPEDEF_ATTRS, "a typedef")
        if (self.is_("struct") or self.is_("enum")) and (self.is_("{", 1) or self.is_("{", 2)):
            record = self.parse_tagged(typedef=True, attrs=attrs)
            names = []
            while True:
                pointers = self.parse_stars()
                n = self.ident("a type name")
                names.append((n, pointers))
                if not self.accept(","):
                    break
            self.expect(";", "after typedef")
            for n, pointers in names:
                if not pointers and record.get("anonymous"):
                    record["name"] = n.value
                    record["anonymous"] = False
                    self.declare(n.value, record, n)
                    continue
                if n.value == record["name"]:
                    continue
                item = {"kind": "typedef", "name": n.value, "line": n.line,
                        "type": {"name": record["name"], "const": False, "pointers": pointers,
                                 "kind": record["kind"]}}
                self.declare(n.value, item, n)
                record.setdefault("aliases", []).append(n.value)
                self.model.items.append(item)
            if record.get("anonymous"):
                self.error("an unnamed struct or enum needs a name", tok)
            return
        if self.is_("union"):
            self.error("unions are not supported")
        ttype = self.parse_type()
        while True:
            n = self.ident("a type name")
            dims = self.parse_dims(allow_open=False)
            item = {"kind": "typedef", "name": n.value, "line": n.line, "type": ttype, "dims": dims,
                    "string": "string" in attrs}
            kinds = [k for k in ("unique", "ref", "ptr") if k in attrs]
            item["pointer"] = kinds[0] if kinds else None
            self.declare(n.value, item, n)
            self.model.items.append(item)
            if not self.accept(","):
                break
            # As in C, the stars belong to each declarator, not to the type.
            ttype = dict(ttype, pointers=self.parse_stars())
        self.expect(";", "after typedef")

    def parse_tagged(self, typedef=False, attrs=None):
        kw = self.next()
        tag = None
        if self.peek().kind == "ident":
            tag = self.next()
        if not self.is_("{"):
            self.error(f"expected '{{' after {kw.value}")
        if kw.value == "struct":
            item = self.parse_struct_body(tag, kw)
        else:
            item = self.parse_enum_body(tag, kw, attrs or {})
        if not typedef:
            if tag is None:
                self.error(f"an unnamed {kw.value} needs a typedef", kw)
            self.expect(";", f"after {kw.value} '{tag.value}'")
        return item

    def parse_struct_body(self, tag, kw):
        item = {"kind": "struct", "name": tag.value if tag else None, "anonymous": tag is None,
                "line": kw.line, "fields": []}
        if tag:
            self.declare(tag.value, item, tag)
        self.model.items.append(item)
        self.expect("{")
        while not self.accept("}"):
            if self.peek().kind == "eof":
                self.error("struct is not closed")
            attrs, lines = self.attributes()
            self.check_attrs(attrs, lines, _FIELD_ATTRS, "a field")
            ftype = self.parse_type()
            if ftype["name"] == (tag.value if tag else None) and not ftype["pointers"]:
                self.error("a struct cannot contain itself")
            while True:
                fname = self.ident("a field name")
                dims = self.parse_dims(allow_open=False)
                if any(f["name"] == fname.value for f in item["fields"]):
                    self.error(f"field '{fname.value}' is declared twice", fname)
                f = {"name": fname.value, "type": ftype, "dims": dims, "line": fname.line}
                f.update(self.marshal_attrs(attrs, lines, fname))
                item["fields"].append(f)
                if not self.accept(","):
                    break
                ftype = dict(ftype, pointers=self.parse_stars())
            self.expect(";", "after field")
        if not item["fields"]:
            self.error("a struct needs at least one field", kw)
        self.check_refs(item["fields"], "field", f"struct '{item['name'] or 'unnamed'}'")
        item["layout"] = self.record_layout(item)
        return item

    def parse_enum_body(self, tag, kw, attrs):
        item = {"kind": "enum", "name": tag.value if tag else None, "anonymous": tag is None,
                "line": kw.line, "values": []}
        if tag:
            self.declare(tag.value, item, tag)
        self.model.items.append(item)
        self.expect("{")
        value = -1
        while not self.accept("}"):
            n = self.ident("an enumerator")
            text = None
            if self.accept("="):
                start = self.peek()
                value = self.parse_expr()
                text = self.text[start.pos:self.tokens[self.i - 1].end].strip()
            else:
                value += 1
            if not -0x80000000 <= value <= 0xFFFFFFFF:
                self.error(f"enumerator '{n.value}' = {value} does not fit 32 bits", n)
            e = {"kind": "enumerator", "name": n.value, "value": value, "text": text, "line": n.line}
            self.declare(n.value, e, n)
            item["values"].append(e)
            if not self.accept(","):
                self.expect("}", "after enumerator")
                break
        vals = [e["value"] for e in item["values"]]
        if vals and min(vals) < 0 and max(vals) > 0x7FFFFFFF:
            self.error("enum values do not fit one 32-bit type", kw)
        item["underlying"] = "uint32_t" if vals and max(vals) > 0x7FFFFFFF else "int32_t"
        return item

    # -- record layout
    def size_align(self, t):
        """(size, alignment) of a value of type t, or None when it holds a pointer."""
        if t["pointers"]:
            return None
        sym = self.lookup_type(t["name"])
        if sym is None:
            return None
        kind = sym.get("kind")
        if kind == "typedef":
            inner = self.size_align(sym["type"])
            if inner is None:
                return None
            n = 1
            for d in sym.get("dims") or []:
                n *= d["size"]
            return inner[0] * n, inner[1]
        if kind == "enum":
            return 4, 4
        if kind == "struct" and not sym.get("builtin"):
            lay = sym.get("layout")
            return (lay["size"], lay["align"]) if lay else None
        if kind in ("int", "uint", "float", "char", "wchar"):
            return sym["size"], sym["size"]
        if t["name"] in _BUILTIN_ALIGN:
            return sym["size"], _BUILTIN_ALIGN[t["name"]]
        return None

    def record_layout(self, item):
        """Offsets as the compiler lays the record out, for records without pointers;
        the header pins them with static_assert, so the model can be trusted."""
        offset, align, offsets = 0, 1, {}
        for f in item["fields"]:
            sa = self.size_align(f["type"])
            if sa is None:
                return None
            size, a = sa
            for d in f["dims"]:
                size *= d["size"]
            offset = (offset + a - 1) // a * a
            offsets[f["name"]] = offset
            offset += size
            align = max(align, a)
        return {"size": (offset + align - 1) // align * align, "align": align, "offsets": offsets}

    # -- interface helpers
    def slot_count(self, base):
        if base is None:
            return 0
        if base in BUILTIN_INTERFACES:
            return len(BUILTIN_INTERFACES[base]["slots"])
        it = self.model.symbols[base]
        return it["first_slot"] + len(it["methods"])

    def inherited_names(self, base):
        out = []
        while base is not None:
            if base in BUILTIN_INTERFACES:
                out = BUILTIN_INTERFACES[base]["slots"] + out
                break
            it = self.model.symbols[base]
            out = [m["name"] for m in it["methods"]] + out
            base = it["base"]
        return out

    def derives_from(self, base, target):
        while base is not None:
            if base == target:
                return True
            if base in BUILTIN_INTERFACES:
                return False
            base = self.model.symbols[base]["base"]
        return False


def _is_type(t, name):
    return t["name"] == name and not t["pointers"]


def _plain_attrs(attrs, skip):
    out = {}
    for k, v in attrs.items():
        if k in skip:
            continue
        out[k] = v
    return out


_ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def _unescape(s):
    return re.sub(r"\\(.)", lambda m: _ESCAPES.get(m.group(1), m.group(1)), s)


def _parse_path(path, import_dirs, cache, stack):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise IdlError(path, 0, f"cannot read: {e.strerror}") from None
    except UnicodeDecodeError:
        raise IdlError(path, 0, "not UTF-8 text") from None
    p = Parser(text, path, import_dirs, cache, stack)
    model = p.parse()
    model.deps = sorted(set(p.deps))
    return model, model.deps


def parse_text(text, path="<text>", import_dirs=()):
    p = Parser(text, path, list(import_dirs), {}, [os.path.abspath(path)])
    model = p.parse()
    model.deps = sorted(set(p.deps))
    return model


def parse_file(path, import_dirs=()):
    model, _ = _parse_path(path, list(import_dirs), {}, [os.path.abspath(path)])
    return model


# ---------------------------------------------------------------------------
# C++ header

def cpp_type(t):
    s = ("const " if t["const"] else "") + t["name"]
    for c in t["pointers"]:
        s += "*" + (" const" if c else "")
    return s


def cpp_decl(t, name, dims=()):
    return f"{cpp_type(t)} {name}" + "".join(f"[{d['text']}]" if d else "[]" for d in dims)


def cpp_param_type(p):
    """The parameter's type as it decays in a function signature."""
    t = cpp_type(p["type"])
    if p["dims"]:
        rest = "".join(f"[{d['text']}]" for d in p["dims"][1:])
        return f"{t} (*){rest}" if rest else f"{t}*"
    return t


def _guid_comment(uuid):
    return f'"{uuid}"'


def generate_header(model):
    out = []
    w = out.append
    w("#pragma once")
    w(f"// Generated from {os.path.basename(model.path)} by idl/gen/idlgen.py: edit the .idl, not this file.")
    includes = ["cstddef", "windows.h", "unknwn.h"]
    for imp in model.imports:
        if imp["header"] not in includes:
            includes.append(imp["header"])
    needs_auto = _uses_automation(model)
    if needs_auto and AUTOMATION_HEADER not in includes:
        includes.append(AUTOMATION_HEADER)
    for inc in includes:
        if inc != f"{model.name}.h":
            w(f"#include <{inc}>")
    w("")
    w("namespace zek {")
    w("// Method names of an interface in slot order, and its member pointers by slot.")
    w("template <class T>")
    w("struct interface_slots;")
    w("}  // namespace zek")
    w("")
    fwd = []
    for it in model.items:
        if it["kind"] in ("interface", "dispinterface") and it["name"] not in fwd:
            fwd.append(it["name"])
    for n in fwd:
        w(f"struct {n};")
    if fwd:
        w("")
    for it in model.items:
        kind = it["kind"]
        if kind == "cpp_quote":
            w(it["text"])
        elif kind == "const":
            _emit_const(w, it)
        elif kind == "enum":
            _emit_enum(w, it)
        elif kind == "struct":
            _emit_struct(w, it)
        elif kind == "typedef":
            w(f"typedef {cpp_decl(it['type'], it['name'], it.get('dims', ()))};")
        elif kind == "interface":
            if not it.get("forward"):
                _emit_interface(w, it, model)
        elif kind == "dispinterface":
            _emit_dispinterface(w, it)
        elif kind == "coclass":
            w(f"class {it['name']};")
            w(f"ZEK_DECLARE_UUID({it['name']}, {_guid_comment(it['uuid'])});")
            w(f"inline constexpr CLSID CLSID_{it['name']} = __uuidof({it['name']});")
            w("")
        elif kind == "library":
            w(f"inline constexpr GUID LIBID_{it['name']} = ::MakeGuid({_guid_comment(it['uuid'])});")
            w("")
    return "\n".join(out).rstrip("\n") + "\n"


def _uses_automation(model):
    def uses(t):
        return t and BUILTIN_TYPES.get(t["name"], {}).get("header") == AUTOMATION_HEADER
    for it in model.items:
        if it["kind"] in ("interface", "dispinterface"):
            for m in it.get("methods", []):
                if uses(m["ret"]) or any(uses(p["type"]) for p in m["params"]):
                    return True
        if it["kind"] == "struct" and any(uses(f["type"]) for f in it["fields"]):
            return True
        if it["kind"] in ("typedef", "const") and uses(it["type"]):
            return True
    return False


def _emit_const(w, it):
    v = it["value"]
    if isinstance(v, dict):
        lit = ("u" + v["literal"]) if v["wide"] else v["literal"]
        w(f"inline constexpr {cpp_type(dict(it['type'], const=True))} {it['name']} = {lit};")
    else:
        w(f"inline constexpr {cpp_type(it['type'])} {it['name']} = {v};")
    w("")


def _emit_enum(w, it):
    w(f"enum {it['name']} : {it['underlying']} {{")
    for e in it["values"]:
        w(f"  {e['name']} = {e['value']},")
    w("};")
    w("")


def _emit_struct(w, it):
    name = it["name"]
    w(f"struct {name} {{")
    for f in it["fields"]:
        w(f"  {cpp_decl(f['type'], f['name'], f['dims'])};")
    w("};")
    lay = it.get("layout")
    if lay:
        w(f"static_assert(sizeof({name}) == {lay['size']} && alignof({name}) == {lay['align']});")
        for field, off in lay["offsets"].items():
            w(f"static_assert(offsetof({name}, {field}) == {off});")
    w("")


def _method_sig(m):
    return ", ".join(cpp_decl(p["type"], p["name"], p["dims"]) for p in m["params"])


def _emit_interface(w, it, model):
    name = it["name"]
    base = it["base"]
    w(f"struct DECLSPEC_NOVTABLE {name}" + (f" : public {base} {{" if base else " {"))
    for m in it["methods"]:
        ret = m["ret"]
        if _is_type(ret, "HRESULT"):
            w(f"  STDMETHOD({m['name']})({_method_sig(m)}) = 0;")
        else:
            w(f"  STDMETHOD_({cpp_type(ret)}, {m['name']})({_method_sig(m)}) = 0;")
    w("")
    w(" protected:")
    w(f"  ~{name}() = default;")
    w("};")
    w(f"ZEK_DECLARE_UUID({name}, {_guid_comment(it['uuid'])});")
    w(f"inline constexpr IID IID_{name} = __uuidof({name});")
    names = it["slot_names"]
    w("template <>")
    w(f"struct zek::interface_slots<{name}> {{")
    w(f"  static constexpr const char* names[{len(names)}] = {{" + ", ".join(f'"{n}"' for n in names) + "};")
    w("  // Calls f(slot, name, member pointer) for each method this interface adds.")
    w("  template <class F>")
    w("  static void each_own(F&& f) {")
    if not it["methods"]:
        w("    (void)f;")
    for m in it["methods"]:
        ptypes = ", ".join(cpp_param_type(p) for p in m["params"])
        pm = f"{cpp_type(m['ret'])} (STDMETHODCALLTYPE {name}::*)({ptypes})"
        w(f"    f({m['slot']}, \"{m['name']}\", static_cast<{pm}>(&{name}::{m['name']}));")
    w("  }")
    w("};")
    w("")


def _emit_dispinterface(w, it):
    name = it["name"]
    w(f"// Dispatch interface: its members are reached through IDispatch::Invoke only.")
    w(f"struct DECLSPEC_NOVTABLE {name} : public IDispatch {{")
    w(" protected:")
    w(f"  ~{name}() = default;")
    w("};")
    w(f"ZEK_DECLARE_UUID({name}, {_guid_comment(it['uuid'])});")
    w(f"inline constexpr IID DIID_{name} = __uuidof({name});")
    w("")


# ---------------------------------------------------------------------------
# Driver

def _write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def _clean_json(obj):
    if isinstance(obj, dict):
        return {k: _clean_json(v) for k, v in obj.items() if not k.startswith("_")}
    if isinstance(obj, list):
        return [_clean_json(v) for v in obj]
    return obj


def main(argv=None):
    ap = argparse.ArgumentParser(description="Generate C++ headers and a JSON model from an .idl file.")
    ap.add_argument("idl", help="the .idl file")
    ap.add_argument("-I", dest="import_dirs", action="append", default=[], help="folder searched by import")
    ap.add_argument("--out-dir", required=True, help="folder for <stem>.h and <stem>.json")
    ap.add_argument("--depfile", help="write a Makefile-style list of the files read")
    ap.add_argument("--ps", help="also write the proxies and stubs of its remote interfaces to this file")
    args = ap.parse_args(argv)
    try:
        model = parse_file(args.idl, args.import_dirs)
    except IdlError as e:
        print(e, file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    header = os.path.join(args.out_dir, model.name + ".h")
    _write_if_changed(header, generate_header(model))
    _write_if_changed(os.path.join(args.out_dir, model.name + ".json"),
                      json.dumps(_clean_json(model.to_json()), indent=1) + "\n")
    if args.ps:
        import psgen
        _write_if_changed(args.ps, psgen.generate_ps(model, model.name + ".h"))
    if args.depfile:
        deps = [os.path.abspath(args.idl)] + model.deps
        esc = [d.replace(" ", "\\ ") for d in deps]
        _write_if_changed(args.depfile, f"{header.replace(' ', chr(92) + ' ')}: " + " \\\n  ".join(esc) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
