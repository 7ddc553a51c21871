"""Unit tests of the .idl parser and header writer (run by ctest)."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idlgen  # noqa: E402

STD_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "std")

HEAD = "import \"unknwn.idl\";\n"


def parse(text):
    return idlgen.parse_text(HEAD + textwrap.dedent(text), "t.idl", [STD_DIR])


def item(model, name):
    return next(it for it in model.items if it.get("name") == name)


class Errors(unittest.TestCase):
    # (case, source after the import line, line of the error counted from 2, text in the message)
    CASES = [
        ("unknown type", "typedef FOO BAR;", 2, "unknown type 'FOO'"),
        ("bad character", "const LONG X = 1;\n@", 3, "unexpected character '@'"),
        ("unterminated comment", "/* never closed\nconst LONG X = 1;", 2, "unterminated comment"),
        ("preprocessor", "#include \"x.h\"", 2, "preprocessor lines are not supported"),
        ("missing semicolon", "const LONG X = 1\nconst LONG Y = 2;", 3, "expected ';' after constant 'X'"),
        ("bad uuid", "[object, uuid(1234)]\ninterface IA : IUnknown { HRESULT F(); };", 2, "bad uuid '1234'"),
        ("no uuid", "[object]\ninterface IA : IUnknown { HRESULT F(); };", 3, "needs a uuid attribute"),
        ("no object", "[uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {};",
         3, "needs the 'object' attribute"),
        ("no base", "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA { HRESULT F(); };",
         3, "must name its base"),
        ("unknown base", "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IB {};",
         3, "unknown base interface 'IB'"),
        ("unknown attribute",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT F([in, sise_is(n)] LONG* p, [in] LONG n);\n};", 4, "attribute 'sise_is' is not allowed"),
        ("no direction",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT F(LONG n);\n};", 4, "needs a direction"),
        ("out not pointer",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT F([out] LONG n);\n};", 4, "must be a pointer"),
        ("size_is names nothing",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT F([in] LONG n,\n            [in, size_is(m)] BYTE* p);\n};", 5, "names 'm'"),
        ("iid_is names nothing",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT F([out, iid_is(riid)] void** pp);\n};", 4, "iid_is"),
        ("retval not last",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT F([out, retval] LONG* a, [in] LONG b);\n};", 4, "must be the last"),
        ("remote non-HRESULT",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  ULONG F();\n};", 4, "must return HRESULT"),
        ("method twice",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT F();\n  HRESULT F();\n};", 5, "declared twice"),
        ("hides a base method",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT Release();\n};", 4, "declared twice"),
        ("open array in record", "typedef struct S {\n  WCHAR name[];\n} S;", 3, "fixed array size"),
        ("zero array", "typedef struct S {\n  WCHAR name[0];\n} S;", 3, "must be positive"),
        ("field twice", "struct S {\n  LONG a;\n  LONG a;\n};", 4, "field 'a' is declared twice"),
        ("name twice", "const LONG X = 1;\nconst LONG X = 2;", 3, "'X' is already declared"),
        ("unknown constant", "const LONG X = Y + 1;", 2, "'Y' is not a known integer constant"),
        ("enum too wide", "enum E { A = 0x100000000 };", 2, "does not fit 32 bits"),
        ("missing import", "import \"nowhere.idl\";", 2, "cannot find imported file 'nowhere.idl'"),
        ("unclosed interface",
         "[object, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {\n"
         "  HRESULT F();\n", 5, "is not closed"),
        ("dual without IDispatch",
         "[object, dual, uuid(11111111-2222-3333-4444-555555555555)]\ninterface IA : IUnknown {};",
         3, "must derive from IDispatch"),
        ("unknown coclass interface",
         "[uuid(11111111-2222-3333-4444-555555555555)]\ncoclass C {\n  [default] interface IZ;\n};",
         4, "unknown interface 'IZ'"),
        ("redeclared IUnknown",
         "[object, uuid(00000000-0000-0000-C000-000000000046)]\ninterface IUnknown : IUnknown {};",
         3, "is built in"),
    ]

    def test_errors_name_the_line(self):
        for case, src, line, text in self.CASES:
            with self.subTest(case):
                with self.assertRaises(idlgen.IdlError) as cm:
                    parse(src)
                self.assertEqual(cm.exception.line, line, str(cm.exception))
                self.assertIn(text, cm.exception.message)
                self.assertTrue(str(cm.exception).startswith(f"t.idl:{line}: error: "))

    def test_command_line_reports_error_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "bad.idl")
            with open(src, "w") as f:
                f.write("const LONG X = 1;\nconst LONG X = 2;\n")
            r = subprocess.run([sys.executable, idlgen.__file__, "--out-dir", d, src],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("bad.idl:2: error: 'X' is already declared", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(d, "bad.h")))


class Model(unittest.TestCase):
    SRC = """
        const LONG N = 4;
        typedef enum tagE { E0, E1 = N * 2, E2, E3 = (E1 << 4) | 1, E4 = -1 } E;
        typedef struct tagR {
            WCHAR name[N][8];
            LONG* a, b;
            ULONG count;
            [size_is(count)] LONG* items;
        } R, *PR;
        typedef [unique] R* PR2, *PR3;

        [object, uuid(11111111-2222-3333-4444-555555555555)]
        interface IA : IUnknown {
            HRESULT F([in] ULONG n, [in, out, size_is(n), length_is(*used)] BYTE* buf, [in, out] ULONG* used);
            HRESULT G([in] REFIID riid, [out, iid_is(riid)] void** pp);
        };

        [object, uuid(11111111-2222-3333-4444-555555555556)]
        interface IB : IA {
            HRESULT H([out] ULONG* count, [out, size_is(, *count)] R** records);
            HRESULT I([in, string] LPCWSTR text, [out, retval] BSTR* result);
            HRESULT J([in] SAFEARRAY(BSTR) names, [out] SAFEARRAY(LONG)* ids, [in, optional] GUID id);
        };
        """

    def test_slots_continue_through_the_base(self):
        m = parse(self.SRC)
        self.assertEqual([(x["name"], x["slot"]) for x in item(m, "IA")["methods"]], [("F", 3), ("G", 4)])
        self.assertEqual([(x["name"], x["slot"]) for x in item(m, "IB")["methods"]], [("H", 5), ("I", 6), ("J", 7)])
        self.assertEqual(item(m, "IB")["first_slot"], 5)
        self.assertEqual(item(m, "IB")["slot_names"],
                         ["QueryInterface", "AddRef", "Release", "F", "G", "H", "I", "J"])

    def test_marshalling_attributes_are_kept(self):
        m = parse(self.SRC)
        f, g = item(m, "IA")["methods"]
        self.assertEqual([p["direction"] for p in f["params"]], ["in", "inout", "inout"])
        self.assertEqual(f["params"][1]["size_is"], ["n"])
        self.assertEqual(f["params"][1]["length_is"], ["*used"])
        self.assertEqual(g["params"][1]["iid_is"], ["riid"])
        h, i, _ = item(m, "IB")["methods"]
        self.assertEqual(h["params"][1]["size_is"], [None, "*count"])
        self.assertEqual(h["params"][1]["type"]["pointers"], [False, False])
        self.assertTrue(i["params"][0]["string"])
        self.assertTrue(i["params"][1]["retval"])
        self.assertEqual(i["params"][1]["direction"], "out")
        j = item(m, "IB")["methods"][2]
        self.assertEqual([(p["type"]["name"], len(p["type"]["pointers"])) for p in j["params"]],
                         [("SAFEARRAY", 1), ("SAFEARRAY", 2), ("GUID", 0)])
        self.assertEqual(j["params"][1]["type"]["element"]["name"], "LONG")
        # The model survives the trip to JSON, which is what a proxy generator reads.
        again = json.loads(json.dumps(idlgen._clean_json(m.to_json())))
        self.assertEqual(again["items"][-1]["methods"][0]["params"][1]["size_is"], [None, "*count"])

    def test_enum_values_and_records(self):
        m = parse(self.SRC)
        e = item(m, "tagE")
        self.assertEqual([(v["name"], v["value"]) for v in e["values"]],
                         [("E0", 0), ("E1", 8), ("E2", 9), ("E3", 129), ("E4", -1)])
        self.assertEqual(e["aliases"], ["E"])
        r = item(m, "tagR")
        self.assertEqual([d["size"] for d in r["fields"][0]["dims"]], [4, 8])
        # As in C, the star binds to one declarator: a is a pointer, b is not.
        self.assertEqual((r["fields"][1]["name"], r["fields"][1]["type"]["pointers"]), ("a", [False]))
        self.assertEqual((r["fields"][2]["name"], r["fields"][2]["type"]["pointers"]), ("b", []))
        self.assertEqual(r["fields"][4]["size_is"], ["count"])
        self.assertIsNone(r["layout"])  # it holds pointers
        self.assertEqual(item(m, "PR3")["type"]["pointers"], [False])
        self.assertEqual(item(m, "PR2")["pointer"], "unique")

    def test_header_declares_methods_in_slot_order(self):
        h = idlgen.generate_header(parse(self.SRC))
        order = [h.index(f"STDMETHOD({n})") for n in ("H", "I", "J")]
        self.assertEqual(order, sorted(order))
        self.assertIn("struct DECLSPEC_NOVTABLE IB : public IA {", h)
        self.assertIn('static constexpr const char* names[8] = {"QueryInterface", "AddRef", "Release", '
                      '"F", "G", "H", "I", "J"};', h)
        self.assertIn("STDMETHOD(J)(SAFEARRAY* names, SAFEARRAY** ids, GUID id) = 0;", h)
        self.assertIn("STDMETHOD(F)(ULONG n, BYTE* buf, ULONG* used) = 0;", h)
        self.assertIn("  WCHAR name[N][8];", h)
        self.assertIn("enum tagE : int32_t {", h)
        self.assertIn('ZEK_DECLARE_UUID(IA, "11111111-2222-3333-4444-555555555555");', h)
        self.assertIn("inline constexpr IID IID_IA = __uuidof(IA);", h)

    def test_property_methods_and_dispatch_ids(self):
        src = """
            import "oaidl.idl";
            [object, dual, uuid(11111111-2222-3333-4444-555555555557)]
            interface IC : IDispatch {
                [id(1), propget] HRESULT Name([out, retval] BSTR* value);
                [id(1), propput] HRESULT Name([in] BSTR value);
            };
            [uuid(11111111-2222-3333-4444-555555555558)]
            dispinterface _ICEvents {
                properties:
                methods:
                    [id(1)] void Changed([in] LONG level, [in] BSTR text);
            };
            """
        try:
            m = parse(src)
        except idlgen.IdlError as e:
            if "cannot find" in e.message:
                self.skipTest("IDispatch is not declared yet")
            raise
        ic = item(m, "IC")
        self.assertEqual([(x["name"], x["idl_name"], x["dispid"], x["slot"]) for x in ic["methods"]],
                         [("get_Name", "Name", 1, 7), ("put_Name", "Name", 1, 8)])
        ev = item(m, "_ICEvents")
        self.assertEqual([(x["name"], x["dispid"]) for x in ev["methods"]], [("Changed", 1)])
        h = idlgen.generate_header(m)
        self.assertIn("inline constexpr IID DIID__ICEvents = __uuidof(_ICEvents);", h)


class Layout(unittest.TestCase):
    def test_pointer_free_records_get_their_offsets(self):
        m = parse("""
            typedef enum { eA } EA;
            typedef WCHAR NAME[3];
            typedef struct tagInner { BYTE b; DOUBLE d; } Inner;
            typedef struct tagOuter {
                BYTE flag;
                NAME name;
                EA kind;
                char tag[2][5];
                GUID id;
                Inner inner[2];
                SYSTEMTIME when;
                unsigned long last;
            } Outer;
            typedef struct tagWithText { LONG n; BSTR text; } WithText;
            """)
        self.assertEqual(item(m, "tagInner")["layout"], {"size": 16, "align": 8, "offsets": {"b": 0, "d": 8}})
        self.assertEqual(item(m, "tagOuter")["layout"], {
            "size": 96, "align": 8,
            "offsets": {"flag": 0, "name": 2, "kind": 8, "tag": 12, "id": 24, "inner": 40, "when": 72,
                        "last": 88}})
        self.assertIsNone(item(m, "tagWithText")["layout"])
        h = idlgen.generate_header(m)
        self.assertIn("static_assert(sizeof(tagOuter) == 96 && alignof(tagOuter) == 8);", h)
        self.assertIn("static_assert(offsetof(tagOuter, inner) == 40);", h)
        self.assertNotIn("sizeof(tagWithText)", h)


class Imports(unittest.TestCase):
    def test_import_brings_types_and_include_and_depfile(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "a.idl"), "w") as f:
                f.write(HEAD + "typedef struct SA { LONG x; } SA;\n")
            with open(os.path.join(d, "b.idl"), "w") as f:
                f.write("import \"a.idl\";\n"
                        "[object, uuid(11111111-2222-3333-4444-555555555559)]\n"
                        "interface IB : IClassFactory { HRESULT Get([out] SA* value); };\n")
            out = os.path.join(d, "out")
            dep = os.path.join(d, "b.d")
            r = subprocess.run([sys.executable, idlgen.__file__, "-I", STD_DIR, "--out-dir", out,
                                "--depfile", dep, os.path.join(d, "b.idl")], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "b.h")) as f:
                h = f.read()
            self.assertIn("#include <a.h>", h)
            self.assertIn("names[6]", h)  # IUnknown 3 + IClassFactory 2 + Get
            with open(dep) as f:
                deps = f.read()
            self.assertIn(os.path.join(d, "a.idl"), deps)
            self.assertIn("classfactory.idl", deps)
            with open(os.path.join(out, "b.json")) as f:
                model = json.load(f)
            self.assertEqual(model["imports"], [{"idl": "a.idl", "header": "a.h"}])

    def test_import_cycle_is_an_error(self):
        with tempfile.TemporaryDirectory() as d:
            for a, b in (("x", "y"), ("y", "x")):
                with open(os.path.join(d, a + ".idl"), "w") as f:
                    f.write(f"import \"{b}.idl\";\n")
            with self.assertRaises(idlgen.IdlError) as cm:
                idlgen.parse_file(os.path.join(d, "x.idl"))
            self.assertIn("import cycle", cm.exception.message)


if __name__ == "__main__":
    unittest.main()
