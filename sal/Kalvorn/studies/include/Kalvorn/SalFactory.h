#pragma once
// What the study's and the patient's class objects share: objects come only
// from the registry by id (find or create, initialise, query), never from
// IClassFactory::CreateInstance.
#include <Kalvorn/SalEvents.h>

#include <objbase.h>

struct SalFactoryTexts {
  const IID& iid;                   // of the factory interface
  const char16_t* instanceSource;   // IClassFactory::CreateInstance
  const char16_t* helperSource;     // the static helper
  const char16_t* createText;       // "Unable to create ... %d."
  const char16_t* initializeText;   // "Unable to initialize ... %d."
  const char16_t* invalidTrace;     // the module function's argument trace
  const char16_t* errorTrace;       // its failure trace, "%d ... %x."
};

// IClassFactory::CreateInstance of both: E_POINTER for a null out, else E_FAIL.
HRESULT RefuseSalCreateInstance(void** ppvObj, const SalFactoryTexts& texts);

// The registered object of the id, initialised (a failed or repeated
// initialisation is tried again on each call) and queried for riid.
template <class Object>
HRESULT CreateSalObjectHelper(LONG id, REFIID riid, void** ppv, const SalFactoryTexts& texts) {
  if (id < 0 || ppv == nullptr) return kalvorn::ReportW(E_INVALIDARG, texts.iid, texts.helperSource, u"Invalid parameter(s)");
  *ppv = nullptr;
  Object* object = nullptr;
  HRESULT hr = Object::FindOrCreate(id, &object);
  if (object == nullptr)
    return kalvorn::ReportW(FAILED(hr) ? hr : E_FAIL, texts.iid, texts.helperSource, texts.createText, id);
  hr = object->Initialize(id);
  if (FAILED(hr)) {
    object->Release();
    return kalvorn::ReportW(hr, texts.iid, texts.helperSource, texts.initializeText, id);
  }
  hr = object->QueryInterface(riid, ppv);
  if (FAILED(hr)) {
    OLECHAR text[101] = {};
    ::StringFromGUID2(riid, text, 100);
    kalvorn::ReportW(hr, texts.iid, texts.helperSource, u"Interface not supported:\r\n%s", text);
  }
  object->Release();
  return hr;
}

// The module functions the server calls: ids from 1, traces instead of error
// objects for their own refusals.
template <class Object>
HRESULT CreateSalObject(LONG id, REFIID riid, void** ppv, const SalFactoryTexts& texts) {
  if (id < 1 || ppv == nullptr) {
    kalvorn::TraceW(eCatError, texts.invalidTrace);
    return E_INVALIDARG;
  }
  *ppv = nullptr;
  HRESULT hr = CreateSalObjectHelper<Object>(id, riid, ppv, texts);
  if (FAILED(hr) || *ppv == nullptr) kalvorn::TraceW(eCatError, texts.errorTrace, id, hr);
  return hr;
}
