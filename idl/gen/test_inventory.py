"""Every method of the tree's remote interfaces is carried between processes, but
for the few named here with their reason (run by ctest).

A method the proxy/stub tables cannot describe answers E_NOTIMPL in another
process and sends nothing; so a new one fails here rather than at run time."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inventory  # noqa: E402

# Automation by name (DISPPARAMS, ITypeInfo) is not carried: the dual interfaces
# are called through their own slots between processes.
_AUTOMATION = {
    "GetTypeInfo": "hands out an ITypeInfo: no type libraries between processes",
    "Invoke": "DISPPARAMS: automation by name; callers use the dual interface's own slots",
}
_HWND = "a window handle of the caller's process; loaded in-process by the viewer"

# (interface, method) -> why it cannot be carried, and who calls it.
EXCEPTIONS = {
    **{(itf, m): why for itf in ("IDispatch", "IRamskelEngine", "IRptDistributorServer", "ISampleAuto")
       for m, why in _AUTOMATION.items()},
    ("IVykMurrel", "AddDialogAsModal"): _HWND,
    ("IVykMurrel", "AddWindowHandle"): _HWND,
    ("IVykMurrel", "RemoveWindowHandle"): _HWND,
    ("IVykMurrel", "SetDialogParent"): _HWND,
    ("IVykMurrel", "GetDialogParent"): _HWND,
    ("IVyKPenhale", "UpdateCursor"): "a cursor handle; loaded in-process by the viewer",
    ("IVyKPenhale", "SetCursor"): "a cursor handle; loaded in-process by the viewer",
    ("IVyKPenhale", "GetCursor"): "a cursor handle; loaded in-process by the viewer",
    ("IVyKTolvar", "SetIcon"): "an icon handle; the view builder creates it in-process",
    ("IVyKTolvar", "GetIcon"): "an icon handle; the view builder creates it in-process",
    ("IVyKSTResource", "GetFileMapping"): "a file-mapping handle; the transfer server is loaded in the SAL server",
}


class Inventory(unittest.TestCase):
    def test_every_remote_method_is_carried_but_the_named_exceptions(self):
        rows = inventory.rows()
        self.assertTrue(any(r[1] == "IVyKSalLocalizationServer" for r in rows), "the tree's .idl files were not found")
        missing = {(itf, method): why for _, itf, _, method, why in rows if why is not None}
        unexpected = {k: v for k, v in missing.items() if k not in EXCEPTIONS}
        self.assertEqual(unexpected, {}, "methods the proxies cannot carry between processes")
        # An exception that became carried (or went away) leaves this list too.
        self.assertEqual(sorted(set(EXCEPTIONS) - set(missing)), [])


if __name__ == "__main__":
    unittest.main()
