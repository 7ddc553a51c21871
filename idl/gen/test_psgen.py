"""Unit tests of the proxy/stub tables written from a parsed model (run by ctest)."""

import os
import re
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import idlgen  # noqa: E402
import psgen  # noqa: E402

STD_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "std")


def generate(text):
    model = idlgen.parse_text("import \"oaidl.idl\";\n" + textwrap.dedent(text), "t.idl", [STD_DIR])
    return psgen.generate_ps(model, "t.h")


IFACE = """
interface IFwd;
typedef struct tagRec {{ ULONG n; [size_is(n)] LONG* v; BSTR s; }} Rec;
[object, uuid(11111111-2222-3333-4444-555555555555)]
interface IA : IUnknown {{
    {}
}};
"""


class Shapes(unittest.TestCase):
    # (method, the parameter entries expected, in order)
    CASES = [
        ("HRESULT F([in] LONG a, [out] LONG* b);",
         ["zr::kIn, zr::Shape::Value", "zr::kOut, zr::Shape::Ptr"]),
        ("HRESULT F([in] ULONG max, [in, out, size_is(max), length_is(*used)] BYTE* buf, [in, out] ULONG* used);",
         ["Shape::Value", "zr::kIn | zr::kOut, zr::Shape::Array, {0, false}, {2, true}", "Shape::Ptr"]),
        ("HRESULT F([out] LONG* n, [out, size_is(, *n)] Rec** r);",
         ["Shape::Ptr", "zr::kOut, zr::Shape::OutAlloc, {0, true}"]),
        # [in, out] too: the callee's block replaces the caller's; [unique] lets both places be absent.
        ("HRESULT F([in, out, unique] LONG* n, [in, out, unique, size_is(, *n)] Rec** r);",
         ["zr::kIn | zr::kOut, zr::Shape::Ptr", "zr::kIn | zr::kOut, zr::Shape::OutAlloc, {0, true}, {-1, false}, "
          "{-1, false}, true}"]),
        ("HRESULT F([in, out] Rec** r);",
         ["zr::kIn | zr::kOut, zr::Shape::OutAlloc, {-1, false}, {-1, false}, {-1, false}, false}"]),
        ("HRESULT F([in] REFIID riid, [out, iid_is(riid)] void** p);",
         ["Shape::RefGuid", "zr::kOut, zr::Shape::Ptr, {-1, false}, {-1, false}, {0, false}"]),
        ("HRESULT F([in, string] LPCWSTR s, [in] SAFEARRAY(VARIANT) a, [in] IUnknown* u);",
         ["Shape::Value", "Shape::Value", "Shape::Value"]),
        # Only a [unique] pointer may be null; a parameter's pointer is otherwise a reference.
        ("HRESULT F([out] LONG* n, [in, out, unique] LONG* c, [in, out] LONG* r);",
         ["zr::kOut, zr::Shape::Ptr, {-1, false}, {-1, false}, {-1, false}, false}",
          "zr::kIn | zr::kOut, zr::Shape::Ptr, {-1, false}, {-1, false}, {-1, false}, true}",
          "zr::kIn | zr::kOut, zr::Shape::Ptr, {-1, false}, {-1, false}, {-1, false}, false}"]),
    ]

    def test_each_shape(self):
        for method, expected in self.CASES:
            with self.subTest(method=method):
                text = generate(IFACE.format(method))
                block = re.search(r"kP_IA_3\[\] = \{\n(.*?)\n\};", text, re.S).group(1).split("\n")
                self.assertEqual(len(block), len(expected))
                for line, want in zip(block, expected):
                    self.assertIn(want, line)
                self.assertIn("{kP_IA_3, %d, true}" % len(expected), text)

    def test_records_with_pointers_are_described_field_by_field(self):
        text = generate(IFACE.format("HRESULT F([in] const Rec* r);"))
        self.assertIn("offsetof(tagRec, v), 1, &", text)
        self.assertIn("zr::FieldShape::SizeIs, 0}", text)
        self.assertIn("zr::Kind::Record", text)

    def test_a_size_field_is_carried_before_the_array_it_sizes(self):
        text = generate("""
            typedef struct tagBlock { [size_is(length)] BYTE* data; ULONG length; } Block;
            [object, uuid(11111111-2222-3333-4444-555555555555)]
            interface IA : IUnknown { HRESULT F([in] Block* b); };
        """)
        fields = re.search(r"kF_tagBlock\[\] = \{\n(.*?)\n\};", text, re.S).group(1).split("\n")
        self.assertEqual(len(fields), 2)
        self.assertIn("offsetof(tagBlock, length)", fields[0])
        self.assertIn("offsetof(tagBlock, data)", fields[1])
        self.assertIn("zr::FieldShape::SizeIs, 0}", fields[1])

    def test_what_the_tables_cannot_carry_is_marked_but_still_called_within_a_process(self):
        for method in ("HRESULT F([in] ULONG n, [in, size_is(n * 2)] BYTE* b);",
                       "HRESULT F([in] HANDLE h);",
                       "HRESULT F([in, out] DISPPARAMS* p);",
                       "HRESULT F([out, unique] LONG* p);",
                       "HRESULT F([in] Rec** r);",
                       # An interface only forward-declared has no IID to carry it by.
                       "HRESULT F([in] IFwd* p);"):
            with self.subTest(method=method):
                text = generate(IFACE.format(method))
                self.assertIn("{nullptr, 0, false}", text)
                self.assertIn("case 3: return p->F(", text)
                self.assertIn("return l_->Call(kI_IA, 3, a); }", text)

    def test_the_inventory_names_what_is_not_carried_and_why(self):
        model = idlgen.parse_text("import \"oaidl.idl\";\n" + textwrap.dedent(IFACE.format(
            "HRESULT F([in] LONG a); HRESULT H([in] HANDLE h); [local] HRESULT L();")), "t.idl", [STD_DIR])
        rows = {m: why for _, _, m, why in psgen.inventory(model)}
        self.assertIsNone(rows["F"])
        self.assertIn("HANDLE", rows["H"])
        self.assertEqual(rows["L"], psgen.LOCAL)


if __name__ == "__main__":
    unittest.main()
