// The scriptable engine: ConvertImage for clients that pass only automation
// types, over ZekIVConvertImage.
#include <atlbase.h>
#include <atlcom.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <Imrisk/ZekIVImageConverterEngine.h>
#include <Ramskel.h>
#include <embedded/kRamskelRgs.h>
#include <win32/text.h>

namespace {

// Exposes the image converter as a COM object that scripts can create. A late-bound call enters
// through the dispatch map at InvokeConvertImage, which unpacks the arguments and hands them to
// ConvertImage; early-bound clients call that directly. ConvertImage turns the variants into a raw
// buffer and a UTF-8 command, runs ZekIVConvertImage, and copies the result into a byte SAFEARRAY.
// Messages gather in a reply object, which is written to the caller's explanation on success and
// failure alike.
class CRamskelModule : public ATL::CAtlDllModuleT<CRamskelModule> {
 public:
  DECLARE_LIBID(LIBID_RamskelLib)
};
CRamskelModule _AtlModule;

// The number must equal the one in DECLARE_REGISTRY_RESOURCEID below.
ZEK_REGISTRY_RESOURCE(101, kRamskelRgs);

constexpr DISPID kDispConvertImage = 1;

void SetExplanation(VARIANT* explanation, const CZekIVReturnMessage& reply) {
  if (explanation != nullptr) reply.ConvertToVariant(explanation);
}

// Adds its error after whatever the converter already said, and the version last, then returns
// E_FAIL so that a caller can leave in one statement.
HRESULT Failure(CZekIVReturnMessage& reply, VARIANT* explanation, const char* text) {
  reply.AddErrorMessage(text);
  reply.AddVersionMessage();
  SetExplanation(explanation, reply);
  return E_FAIL;
}

}  // namespace

class ATL_NO_VTABLE CRamskelEngine : public CComObjectRootEx<CComMultiThreadModel>,
                                     public CComCoClass<CRamskelEngine, &CLSID_RamskelEngine>,
                                     public IDispatchImpl<IRamskelEngine, &IID_IRamskelEngine> {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)
  BEGIN_COM_MAP(CRamskelEngine)
  COM_INTERFACE_ENTRY(IRamskelEngine)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  BEGIN_DISPATCH_MAP(CRamskelEngine)
  DISPATCH_ENTRY(u"ConvertImage", kDispConvertImage, InvokeConvertImage)
  END_DISPATCH_MAP()

  STDMETHOD(ConvertImage)(VARIANT* input, BSTR command, VARIANT* output, VARIANT* explanation) override {
    CZekIVReturnMessage reply;
    // Nowhere to put the explanation: nothing can be answered.
    if (explanation == nullptr) return E_POINTER;
    if (output == nullptr) {
      reply.AddErrorMessage("Output BLOB pointer is null");
      SetExplanation(explanation, reply);
      return E_INVALIDARG;
    }
    const char* blob = nullptr;
    int length = 0;
    if (input != nullptr && (input->vt & VT_ARRAY) != 0) {
      // A by-reference array holds a pointer to the array pointer, so it needs one more step, and
      // either level may be null.
      SAFEARRAY* array = (input->vt & VT_BYREF) != 0 ? (input->pparray != nullptr ? *input->pparray : nullptr) : input->parray;
      // An array without data is no input.
      if (array != nullptr && array->pvData != nullptr && array->cDims >= 1) {
        ULONG count = array->rgsabound[0].cElements;
        // The converter takes an int length; a count of 0x80000000 would turn negative in the cast
        // below.
        if (count > 0x7FFFFFFF) return Failure(reply, explanation, "Implementation failed to perform requested conversion operation");
        blob = static_cast<const char*>(array->pvData);
        length = static_cast<int>(count);
      }
    }
    std::string narrow;
    const char* text = nullptr;
    if (command != nullptr) {
      // The text pointer points into this string, which therefore has to live until the conversion
      // returns.
      narrow = zek::Utf16ToUtf8(std::u16string_view(command, SysStringLen(command)));
      text = narrow.c_str();
    }
    char* out = nullptr;
    int outLength = 0;
    char* said = nullptr;
    int ok = ZekIVConvertImage(blob, length, text, &out, &outLength, &said);
    // Messages are kept whether or not the conversion worked, so this comes before the result is
    // checked.
    if (said != nullptr) {
      reply.AddMessageString(said);
      std::free(said);
    }
    if (!ok) return Failure(reply, explanation, "Implementation failed to perform requested conversion operation");
    // With an outLength of 0 this gives an array of no elements, so success without an image still
    // returns an array.
    SAFEARRAY* result = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(outLength));
    void* data = nullptr;
    if (result == nullptr || FAILED(SafeArrayAccessData(result, &data))) {
      std::free(out);
      if (result != nullptr) SafeArrayDestroy(result);
      return Failure(reply, explanation, "Failed to obtain access to output image data");
    }
    if (outLength > 0) std::memcpy(data, out, static_cast<size_t>(outLength));
    std::free(out);
    // The lock has to be released before the caller gets the array, since a locked array cannot be
    // destroyed.
    if (FAILED(SafeArrayUnaccessData(result))) {
      SafeArrayDestroy(result);
      return Failure(reply, explanation, "Failed to relinquish output image array data");
    }
    // The output is written without clearing what it held.
    output->vt = VT_ARRAY | VT_UI1;
    // From here the caller owns the array and frees it by clearing the variant.
    output->parray = result;
    SetExplanation(explanation, reply);
    return S_OK;
  }

  // ConvertImage(input, command, output, explanation) through IDispatch: the
  // arguments arrive last first; output and explanation by reference.
  HRESULT InvokeConvertImage(WORD flags, DISPPARAMS* params, VARIANT* result) {
    if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params == nullptr || params->cArgs != 4 || params->cNamedArgs != 0) return DISP_E_BADPARAMCOUNT;
    VARIANT* args = params->rgvarg;
    VARIANT* input = &args[3];
    if (input->vt == (VT_VARIANT | VT_BYREF)) input = input->pvarVal;
    CComVariant command;
    // An empty command becomes a null string; other types are converted, so the integer 7 arrives
    // as "7". The local variant owns the converted string until this method returns.
    if (args[2].vt != VT_BSTR && args[2].vt != VT_EMPTY && FAILED(VariantChangeType(&command, &args[2], 0, VT_BSTR)))
      return DISP_E_TYPEMISMATCH;
    BSTR text = args[2].vt == VT_BSTR ? args[2].bstrVal : (command.vt == VT_BSTR ? command.bstrVal : nullptr);
    // Gives null for anything but a reference to a variant, as a value passed by copy could not
    // carry a result back.
    auto byRef = [](VARIANT& v) -> VARIANT* { return v.vt == (VT_VARIANT | VT_BYREF) ? v.pvarVal : nullptr; };
    VARIANT* output = byRef(args[1]);
    VARIANT* explanation = byRef(args[0]);
    if (output == nullptr || explanation == nullptr) return DISP_E_TYPEMISMATCH;
    HRESULT hr = ConvertImage(input, text, output, explanation);
    // The method's return value, if the client wants one, is the HRESULT as an error variant.
    if (result != nullptr) {
      VariantClear(result);
      result->vt = VT_ERROR;
      result->scode = hr;
    }
    return hr;
  }
};

OBJECT_ENTRY_AUTO(CLSID_RamskelEngine, CRamskelEngine);

ZEK_DLL_EXPORTS(_AtlModule)
