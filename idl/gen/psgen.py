"""Proxies and stubs between processes, from a parsed .idl model.

For each remote interface a file declares, writes constant tables that describe
every method's parameters (types, shapes, size/length/iid references), a proxy
class whose methods pass their argument addresses to the transport, and a stub
function that calls the real method with unmarshalled arguments. The transport
(platform/com, <com/remoting.h>) walks the tables, so the code per interface
stays small. A method whose parameters the tables cannot describe is marked not
remotable: the transport answers E_NOTIMPL for it, while proxies between threads
of one process (which pass the arguments' addresses as they are) still call it.
"""

import re

# Pointer type names that mean zero-terminated wide text.
_WIDE_TEXT = {"LPWSTR", "LPCWSTR", "PWSTR", "PCWSTR", "LPOLESTR", "LPCOLESTR", "LPTSTR", "LPCTSTR"}
_SIGNED_KINDS = {"int", "char", "enum"}


class Unsupported(Exception):
    pass


# Why a [local] method has no proxy: it never leaves its process.
LOCAL = "declared [local]"


class _Gen:
    def __init__(self, model):
        self.model = model
        self.lines = []
        self.types = {}      # key -> C++ name of a TypeDesc
        self.records = {}    # struct name -> C++ name of its RecordDesc (or None while emitting)

    # -- symbols
    def lookup(self, name):
        from idlgen import lookup_symbol
        sym = lookup_symbol(self.model.symbols, name)
        if sym is None:
            raise Unsupported(f"unknown type {name}")
        return sym

    def resolve(self, t):
        """(name, symbol, pointer count, wide-text typedef seen) with typedefs unwound."""
        name, ptrs, wide = t["name"], len(t["pointers"]), False
        for _ in range(32):
            sym = self.lookup(name)
            kind = sym.get("kind")
            if kind == "typedef":
                if sym.get("dims"):
                    raise Unsupported("typedef of an array")
                ptrs += len(sym["type"]["pointers"])
                name = sym["type"]["name"]
                continue
            if kind == "pointer":
                wide = wide or name in _WIDE_TEXT
                ptrs += 1
                name = sym["to"]
                continue
            if kind == "safearray-pointer":
                ptrs += 1
                name = "SAFEARRAY"
                continue
            return name, sym, ptrs, wide
        raise Unsupported("typedef loop")

    # -- type descriptions
    def type_desc(self, key, kind, flags, size, record="nullptr", iid="nullptr"):
        if key not in self.types:
            n = f"kT{len(self.types)}"
            self.types[key] = n
            self.lines.append(f"[[maybe_unused]] constexpr zr::TypeDesc {n}{{zr::Kind::{kind}, {flags}, {size}, {record}, {iid}}};")
        return self.types[key]

    def element(self, t, string, iid_is):
        """(TypeDesc name, pointers left, is RefGuid) for a parameter or field type."""
        name, sym, ptrs, wide = self.resolve(t)
        kind = sym.get("kind")
        if kind == "refguid":
            return None, ptrs, True
        if kind == "interface":
            if ptrs < 1:
                raise Unsupported(f"{name} by value")
            if not sym.get("builtin") and not sym.get("uuid"):
                # A forward declaration takes the IID of the declaration it names,
                # once the file imports that.
                raise Unsupported(f"{name} has no IID here: import its declaration")
            iid = f"&IID_{name}"
            return self.type_desc(("itf", name), "Interface", 0, "sizeof(void*)", iid=iid), ptrs - 1, False
        if kind == "void":
            if not iid_is or ptrs < 1:
                raise Unsupported("void pointer without iid_is")
            return self.type_desc(("itf", "*"), "Interface", 0, "sizeof(void*)", iid="&IID_IUnknown"), ptrs - 1, False
        if kind == "wchar" and ptrs >= 1 and (string or wide):
            return self.type_desc(("wstr",), "WStr", 0, "sizeof(WCHAR*)"), ptrs - 1, False
        if kind == "bstr":
            return self.type_desc(("bstr",), "Bstr", 0, "sizeof(BSTR)"), ptrs, False
        if kind == "variant":
            return self.type_desc(("variant",), "Variant", 0, "sizeof(VARIANT)"), ptrs, False
        if name == "SAFEARRAY":
            if ptrs < 1:
                raise Unsupported("SAFEARRAY by value")
            return self.type_desc(("safearray",), "SafeArray", 0, "sizeof(SAFEARRAY*)"), ptrs - 1, False
        if kind in ("int", "uint", "float", "char", "wchar", "enum", "guid"):
            flags = "zr::kSigned" if kind in _SIGNED_KINDS else "0"
            return self.type_desc(("raw", name), "Raw", flags, f"sizeof({name})"), ptrs, False
        if kind == "struct":
            if sym.get("builtin"):
                if sym.get("header"):  # DISPPARAMS, EXCEPINFO: hold pointers we do not describe
                    raise Unsupported(f"{name} is not carried")
                return self.type_desc(("raw", name), "Raw", "0", f"sizeof({name})"), ptrs, False
            if sym.get("layout"):
                return self.type_desc(("raw", name), "Raw", "0", f"sizeof({name})"), ptrs, False
            rec = self.record(sym)
            return self.type_desc(("rec", name), "Record", "0", f"sizeof({name})", record=f"&{rec}"), ptrs, False
        raise Unsupported(f"type {name} ({kind}) is not carried")

    def record(self, sym):
        name = sym["name"]
        if name in self.records:
            if self.records[name] is None:
                raise Unsupported(f"record {name} contains itself")
            return self.records[name]
        self.records[name] = None
        # Fields are carried in table order, and a reader checks an array's count
        # against its size field: size fields go first, the rest as declared.
        sizes = {x.strip() for f in sym["fields"] for x in (f.get("size_is") or []) if x}
        ordered = ([f for f in sym["fields"] if f["name"] in sizes] +
                   [f for f in sym["fields"] if f["name"] not in sizes])
        fields = []
        index = {f["name"]: i for i, f in enumerate(ordered)}
        for f in ordered:
            td, left, refguid = self.element(f["type"], f.get("string"), None)
            if refguid:
                raise Unsupported("reference in a record")
            count = 1
            for d in f["dims"]:
                count *= d["size"]
            size_is = [x for x in (f.get("size_is") or []) if x]
            if left == 0 and not size_is:
                fields.append(f"{{offsetof({name}, {f['name']}), {count}, &{td}, zr::FieldShape::Inline, -1}}")
            elif left == 1 and not f["dims"] and size_is:
                ref = size_is[0].strip()
                if ref not in index:
                    raise Unsupported(f"size_is({ref}) in {name}")
                fields.append(f"{{offsetof({name}, {f['name']}), 1, &{td}, zr::FieldShape::SizeIs, {index[ref]}}}")
            elif left == 1 and not f["dims"]:
                fields.append(f"{{offsetof({name}, {f['name']}), 1, &{td}, zr::FieldShape::Unique, -1}}")
            else:
                raise Unsupported(f"field {name}.{f['name']}")
        n = f"kR_{name}"
        self.lines.append(f"[[maybe_unused]] constexpr zr::FieldDesc kF_{name}[] = {{")
        for fd in fields:
            self.lines.append(f"    {fd},")
        self.lines.append("};")
        self.lines.append(f"[[maybe_unused]] constexpr zr::RecordDesc {n}{{sizeof({name}), {len(fields)}, kF_{name}}};")
        self.records[name] = n
        return n

    # -- methods
    @staticmethod
    def ref(expr, params):
        if expr is None:
            return "{-1, false}"
        m = re.fullmatch(r"\s*(\*?)\s*([A-Za-z_]\w*)\s*", expr)
        if not m:
            raise Unsupported(f"expression {expr}")
        names = [p["name"] for p in params]
        if m.group(2) not in names:
            raise Unsupported(f"expression {expr}")
        return f"{{{names.index(m.group(2))}, {'true' if m.group(1) else 'false'}}}"

    def param(self, p, params):
        if p["dims"]:
            raise Unsupported("array parameter")
        iid_is = (p.get("iid_is") or [None])[0]
        td, left, refguid = self.element(p["type"], p.get("string"), iid_is)
        d = {"in": "zr::kIn", "out": "zr::kOut", "inout": "zr::kIn | zr::kOut"}[p["direction"]]
        size_is = p.get("size_is") or []
        length_is = p.get("length_is") or []
        size = length = "{-1, false}"
        # A [unique] (or [ptr]) pointer may be null; a parameter's pointer is
        # otherwise a reference. Only one the caller also passes in can say so.
        unique = p.get("pointer") in ("unique", "ptr")
        if unique and p["direction"] == "out":
            raise Unsupported("[out] pointer that may be null")
        if refguid:
            if left or p["direction"] != "in":
                raise Unsupported("REFIID used otherwise")
            return f"{{nullptr, {d}, zr::Shape::RefGuid, {size}, {length}, {{-1, false}}, false}}"
        if left == 0:
            if p["direction"] != "in" or size_is or length_is:
                raise Unsupported("value parameter that is not [in]")
            shape = "Value"
        elif left == 1:
            if size_is and size_is[0]:
                shape = "Array"
                size = self.ref(size_is[0], params)
                if length_is and length_is[0]:
                    length = self.ref(length_is[0], params)
            elif size_is or length_is:
                raise Unsupported("size_is on another level")
            else:
                shape = "Ptr"
        elif left == 2 and p["direction"] in ("out", "inout"):
            # [in, out]: the callee starts from no block and the caller's is freed
            # and replaced by the callee's, as an [in, out] value is.
            if (size_is and size_is[0]) or length_is:
                raise Unsupported("conformance on the outer pointer")
            shape = "OutAlloc"
            if len(size_is) > 1 and size_is[1]:
                size = self.ref(size_is[1], params)
        else:
            raise Unsupported("pointer depth")
        unique = unique and shape in ("Ptr", "OutAlloc")  # the other shapes carry a null as they always have
        iid = self.ref(iid_is, params) if iid_is else "{-1, false}"
        return f"{{&{td}, {d}, zr::Shape::{shape}, {size}, {length}, {iid}, {'true' if unique else 'false'}}}"

    def method(self, m):
        """(parameter entries, None) for a method the tables carry, else (None, why)."""
        if m.get("local"):
            return None, LOCAL
        try:
            return [self.param(p, m["params"]) for p in m["params"]], None
        except Unsupported as e:
            return None, str(e)

    def chain(self, it):
        """The interface's methods from slot 3 on, inherited ones first."""
        out = []
        base = it.get("base")
        if base and base != "IUnknown":
            out = self.chain(self.lookup(base))
        return out + list(it.get("methods") or [])


def _cpp_type(t):
    from idlgen import cpp_param_type
    return cpp_param_type(t)


def _remote_interfaces(model):
    return [it for it in model.items
            if it.get("kind") == "interface" and not it.get("forward") and not it.get("local")
            and it["name"] in model.own]


def inventory(model):
    """(interface, slot, method, why) for every method of the model's own remote
    interfaces, inherited ones included; why is None for one that is carried."""
    g = _Gen(model)
    rows = []
    for it in _remote_interfaces(model):
        for slot, m in enumerate(g.chain(it), start=3):
            rows.append((it["name"], slot, m["name"], g.method(m)[1]))
    return rows


def generate_ps(model, header_name):
    """The text of <stem>_ps.cpp for the model's own remote interfaces."""
    from idlgen import cpp_type
    g = _Gen(model)
    own = _remote_interfaces(model)
    body = []
    descs = []
    for it in own:
        name = it["name"]
        methods = g.chain(it)
        mdescs = []
        stub_cases = []
        proxy = []
        for slot, m in enumerate(methods, start=3):
            pname = f"kP_{name}_{slot}"
            entries, _ = g.method(m)
            remotable = entries is not None
            entries = entries or []
            if entries:
                g.lines.append(f"constexpr zr::ParamDesc {pname}[] = {{")
                for e in entries:
                    g.lines.append(f"    {e},")
                g.lines.append("};")
            mdescs.append(f"{{{pname if entries else 'nullptr'}, {len(entries)}, {'true' if remotable else 'false'}}}")
            sig = ", ".join(f"{_cpp_type(p)} a{i}" for i, p in enumerate(m["params"]))
            ret = cpp_type(m["ret"])
            is_hr = ret == "HRESULT"
            if is_hr and not m.get("local"):
                args = ", ".join(f"zr::Arg<{_cpp_type(p)}>(a[{i}])" for i, p in enumerate(m["params"]))
                stub_cases.append(f"    case {slot}: return p->{m['name']}({args});")
                addr = ", ".join(f"zr::ArgAddress(a{i})" for i in range(len(m["params"])))
                call = (f"void* a[] = {{{addr}}}; return l_->Call(kI_{name}, {slot}, a);" if m["params"]
                        else f"return l_->Call(kI_{name}, {slot}, nullptr);")
            else:
                unused = "".join(f"(void)a{i}; " for i in range(len(m["params"])))
                call = unused + ("return E_NOTIMPL;" if is_hr else
                                 ("return;" if ret == "void" else f"return {ret}{{}};"))
            proxy.append(f"  {'STDMETHOD' if is_hr else f'STDMETHOD_({ret}, '}"
                         f"{'(' if is_hr else ''}{m['name']})({sig}) override {{ {call} }}")
        g.lines.append(f"constexpr zr::MethodDesc kM_{name}[] = {{")
        for md in mdescs:
            g.lines.append(f"    {md},")
        if not mdescs:
            g.lines.append("    {nullptr, 0, false},")
        g.lines.append("};")
        body.append(f"extern const zr::InterfaceDesc kI_{name};")
        body.append(f"HRESULT S_{name}(void* itf, unsigned slot, [[maybe_unused]] void** a) {{")
        if stub_cases:
            body.append(f"  auto* p = static_cast<{name}*>(itf);")
            body.append("  switch (slot) {")
            body.extend(stub_cases)
            body.append("  }")
        else:
            body.append("  (void)itf, (void)slot;")
        body.append("  return E_NOTIMPL;")
        body.append("}")
        body.append(f"struct P_{name} final : {name} {{")
        body.append(f"  explicit P_{name}(zr::ProxyLink* l) : l_(l) {{}}")
        body.append("  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override { return l_->QueryInterface(riid, ppv); }")
        body.append("  STDMETHOD_(ULONG, AddRef)() override { return l_->AddRef(); }")
        body.append("  STDMETHOD_(ULONG, Release)() override { return l_->Release(); }")
        body.extend(proxy)
        body.append("  zr::ProxyLink* l_;")
        body.append("};")
        body.append(f"const zr::InterfaceDesc kI_{name}{{&IID_{name}, \"{name}\", {3 + len(methods)}, kM_{name}, "
                    f"&S_{name}, [](zr::ProxyLink* l) -> IUnknown* {{ return new P_{name}(l); }}, "
                    f"[](IUnknown* p) {{ delete static_cast<P_{name}*>(p); }}}};")
        descs.append(f"&kI_{name}")

    out = [f"// Generated from {model.name}.idl by idlgen.py; edit that file.",
           "// Proxies and stubs of its remote interfaces: tables the transport walks.",
           "#include <cstddef>", "#include <iterator>", "", "#include <com/remoting.h>", f"#include <{header_name}>", "",
           "namespace {", "namespace zr = zek::remote;", ""]
    out += g.lines + [""] + body
    if descs:
        out += ["", f"constexpr const zr::InterfaceDesc* kAll[] = {{{', '.join(descs)}}};",
                "// The tables live in this library: they leave the transport's table with it.",
                "struct Registration {",
                "  Registration() { zr::RegisterInterfaces(kAll, std::size(kAll)); }",
                "  ~Registration() { zr::UnregisterInterfaces(kAll, std::size(kAll)); }",
                "} const kRegistration;"]
    out += ["}  // namespace", ""]
    return "\n".join(out)
