// The COM validation (Quorrin) and reconstruction (Miravel) objects. Image
// information sets cross as Zek3DImageInfoSet objects whose inner sets are
// reached in process.
#include <atlbase.h>
#include <atlcom.h>

#include <memory>
#include <string>
#include <vector>

#include <Kobbel.h>
#include <Miravel/MiravelC.h>
#include <Quorrin/Zek3DValidation.h>
#include <Threnn/ZekComErrorReporter.h>
#include <Threnn/ZekInnerLease.h>
#include <embedded/kMiravelRgs.h>
#include <embedded/kQuorrinRgs.h>

namespace {

// Serves two COM classes from one module: one sorts a set of slices into output sets, the other
// reconstructs new images from a set. A call enters through an interface method, whose body runs
// as a lambda under Guarded and takes the object's m_Lock first. The caller's set is turned into a
// private copy, the copy goes to the engine member, and results come back in newly created COM
// wrappers. Output pointers receive objects after these are complete, so an early return leaves
// the caller nothing to release. Both engines keep state between calls, which is why the lock
// spans whole methods.
class CKobbelModule : public CZekComReporterModuleT<CKobbelModule> {};
CKobbelModule _AtlModule;

// The numbers tie each script to the DECLARE_REGISTRY_RESOURCEID of its class, 101 for CIQuorrin
// and 102 for CIMiravel, so the two places must change together.
ZEK_REGISTRY_RESOURCE(101, kQuorrinRgs);
ZEK_REGISTRY_RESOURCE(102, kMiravelRgs);

// The result is borrowed and must not be used after the wrapper is gone. The cast from void* is
// unchecked: it relies on the wrapper really holding a CZek3DImageInfoSet. Null covers a null set,
// a failed call and an empty wrapper alike.
CZek3DImageInfoSet* InnerSet(IZek3DImageInfoSet* set) {
  void* inner = nullptr;
  if (!set || FAILED(set->GetInnerObjectPtr(&inner))) return nullptr;
  return static_cast<CZek3DImageInfoSet*>(inner);
}

// A caller's set is copied under its own read lock and the copy is worked on:
// another thread of the caller may edit the set meanwhile.
std::unique_ptr<CZek3DImageInfoSet> CopyOfSet(IZek3DImageInfoSet* set) {
  // The lease lasts to the end of the function, so the count and the copy see the same set. With 5
  // slices the range is 0 to 4; a removal between the two steps would put index 4 out of range.
  CZekInnerLease<CZek3DImageInfoSet> lease(set);
  if (!lease.Get()) return nullptr;
  auto copy = std::make_unique<CZek3DImageInfoSet>(true);
  const int count = static_cast<int>(lease.Get()->GetNumberOfImageInfo());
  // An empty set skips the copy, since its stop index would be -1, and yields an empty set rather
  // than null. Null therefore means that the inner set was missing or the copy failed.
  if (count > 0 && !copy->AddImageInfoSet(lease.Get(), 0, count - 1)) return nullptr;
  return copy;
}

// CComMultiThreadModel makes the reference count thread-aware but does nothing for the members,
// which depend on m_Lock.
class ATL_NO_VTABLE CIQuorrin : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CIQuorrin, &CLSID_Quorrin>,
                                public ISupportErrorInfo,
                                public IQuorrin,
                                private CZekComMethods<CKobbelModule, IQuorrin> {
 public:
  CIQuorrin() : CZekComMethods(_AtlModule, u"CIQuorrin::") {}
  DECLARE_REGISTRY_RESOURCEID(101)
  BEGIN_COM_MAP(CIQuorrin)
  COM_INTERFACE_ENTRY(IQuorrin)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    // S_OK tells a client that error descriptions left after a failed IQuorrin call belong to that
    // call; other interfaces get S_FALSE.
    return IsEqualGUID(riid, __uuidof(IQuorrin)) ? S_OK : S_FALSE;
  }

  // Stores the record without checking it. Bad tolerances therefore surface as a failure of the
  // next Validate, not here.
  STDMETHOD(Initialize)(SZek3DValidationInfo iInfo) override {
    return Guarded(u"Initialize", [&]() -> HRESULT {
      // The guard is local to the lambda, so the lock is already released when Guarded gets the
      // result back. Moving it out to the method would hold the lock while a failure is reported.
      CRWLockGuard guard(m_Lock, true);
      m_Info = iInfo;
      return S_OK;
    });
  }

  STDMETHOD(Validate)(IZek3DImageInfoSet* ipInput, IZek3DImageInfoSet*** oppOutput, int* opnCount) override {
    return Guarded(u"Validate", [&]() -> HRESULT {
      const char16_t* const op = u"Validate";
      CRWLockGuard guard(m_Lock, true);
      // Checked before either output is written, so an invalid call leaves the caller's variables
      // as they were. Later failures leave null and 0.
      if (!ipInput || !oppOutput || !opnCount) return Fail(op, u" Invalid parameter", E_INVALIDARG);
      *oppOutput = nullptr;
      *opnCount = 0;
      // The validation's records point into the set validated: the copy
      // stays until the next validation.
      std::unique_ptr<CZek3DImageInfoSet> previous = std::move(m_pInput);
      // The old copy stays alive in previous until the method returns, because the two calls on
      // m_Validation below may still start from records that point into it.
      m_pInput = CopyOfSet(ipInput);
      CZek3DImageInfoSet* input = m_pInput.get();
      if (!input) return Fail(op, u" Invalid input set");
      // The stored record is applied afresh on every call; without an earlier Initialize it is the
      // zeroed m_Info.
      if (!m_Validation.Initialize(m_Info))
        return Fail(op, u" Validation initialize failed. Invalid tolerance parameters");
      if (!m_Validation.Validate(input)) return Fail(op, u" Validation operation encountered errors");
      const int n = m_Validation.GetOutputCollectionCount();
      // Finding no output is a success with null and 0, so callers must test the pointer or the
      // count as well as the result.
      if (n <= 0) return S_OK;
      // The array comes from the COM task allocator because the caller frees it with
      // CoTaskMemFree, after releasing each set in it.
      auto** sets = static_cast<IZek3DImageInfoSet**>(CoTaskMemAlloc(sizeof(IZek3DImageInfoSet*) * n));
      if (!sets) return Fail(op, u" Unable to create Zek3DImageInfoSet instance");
      int made = 0;
      // Entries from made onwards are uninitialised, so the clean-up must stop at made.
      auto undo = [&](const char16_t* message) {
        for (int i = 0; i < made; ++i) sets[i]->Release();
        CoTaskMemFree(sets);
        return Fail(op, message);
      };
      for (; made < n; ++made) {
        IZek3DImageInfoSet* set = nullptr;
        if (FAILED(CoCreateInstance(CLSID_Zek3DImageInfoSet, nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(IZek3DImageInfoSet), reinterpret_cast<void**>(&set))) ||
            !set)
          return undo(u" Unable to create Zek3DImageInfoSet instance");
        sets[made] = set;
        CZek3DImageInfoSet* inner = InnerSet(set);
        if (!inner || !m_Validation.GetOutputImageInfoSetAt(made, inner)) {
          // The set at this index is in the array but not yet counted. If the third output fails,
          // made goes from 2 to 3 and undo releases indices 0 to 2.
          ++made;
          return undo(u" Unable to populate inner object for output ");
        }
      }
      *oppOutput = sets;
      *opnCount = n;
      return S_OK;
    });
  }

 private:
  CZek3DValidation m_Validation;
  // Owned copy of the last input; null before the first Validate and after one whose copy failed.
  std::unique_ptr<CZek3DImageInfoSet> m_pInput;
  SZek3DValidationInfo m_Info{};
  CRWLock m_Lock;
};

// Holds one reconstruction at a time: Initialize fixes the geometry and returns the output set,
// SetImageData feeds pixels by input index, and the two getters fetch rendered images from the
// same engine.
class ATL_NO_VTABLE CIMiravel : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CIMiravel, &CLSID_Miravel>,
                                public ISupportErrorInfo,
                                public IMiravel,
                                private CZekComMethods<CKobbelModule, IMiravel> {
 public:
  CIMiravel() : CZekComMethods(_AtlModule, u"CIMiravel::") {}
  DECLARE_REGISTRY_RESOURCEID(102)
  BEGIN_COM_MAP(CIMiravel)
  COM_INTERFACE_ENTRY(IMiravel)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
    return IsEqualGUID(riid, __uuidof(IMiravel)) ? S_OK : S_FALSE;
  }

  // Outputs are null after a failure: objects are stored only once complete.
  STDMETHOD(Initialize)(IZek3DImageInfoSet* ipInput, SMiravelInfo iInfo, IZek3DImageInfoSet** oppOutput) override {
    return Guarded(u"Initialize", [&]() -> HRESULT {
      const char16_t* const op = u"Initialize";
      CRWLockGuard guard(m_Lock, true);
      if (!ipInput || !oppOutput) return E_INVALIDARG;
      *oppOutput = nullptr;
      // This copy is destroyed on return, unlike the one Validate keeps, so the engine may use it
      // during this call only.
      std::unique_ptr<CZek3DImageInfoSet> input = CopyOfSet(ipInput);
      if (!input) return Fail(op, u" Unable to get input's inner object");
      if (!m_Engine.Initialize(iInfo, input.get()))
        return Fail(op, u" Unable to initialize engine");
      // Must come before GetOutputImageInfo, which reads out what is computed here.
      if (!m_Engine.ComputeOutputIPPElements()) return Fail(op, u" Unable to compute output info set");
      // The smart pointer releases the half-built set on the early returns below; Detach later
      // passes its reference to the caller.
      CComPtr<IZek3DImageInfoSet> output;
      if (FAILED(CoCreateInstance(CLSID_Zek3DImageInfoSet, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZek3DImageInfoSet),
                                  reinterpret_cast<void**>(&output))))
        return Fail(op, u" Unable to create output info set");
      CZek3DImageInfoSet* outputInner = InnerSet(output);
      if (!outputInner) return Fail(op, u" Unable to get inner object of the output info set");
      if (!m_Engine.GetOutputImageInfo(outputInner))
        return Fail(op, u" Unable to get populate inner object of the output info set");
      *oppOutput = output.Detach();
      return S_OK;
    });
  }

  STDMETHOD(SetImageData)(int inIndex, IZekIPData* ipData) override {
    return Guarded(u"SetImageData", [&]() -> HRESULT {
      CRWLockGuard guard(m_Lock, true);
      // A bare code without Fail, so no description accompanies it. Just the lower bound is
      // checked here; an index that is too high is left to the engine.
      if (inIndex < 0 || !ipData) return E_INVALIDARG;
      // Read under the image's own lock: another thread may give it new pixels.
      CZekInnerLease<CZekIPData> image(ipData);
      if (!image.Get()) return Fail(u"SetImageData", u" Unable to get inner object");
      if (!m_Engine.SetImageData(inIndex, image.Get()))
        return Fail(u"SetImageData", u" Unable to set image data");
      return S_OK;
    });
  }

  STDMETHOD(GetImageData)(int inIndex, IZekIPData** oppData) override {
    return Guarded(u"GetImageData", [&]() -> HRESULT {
      const char16_t* const op = u"GetImageData";
      CRWLockGuard guard(m_Lock, true);
      if (!oppData) return E_POINTER;
      *oppData = nullptr;
      // The wrapper is created before the engine is asked for an image, so a failed creation
      // leaves no image to free.
      CComPtr<IZekIPData> out;
      if (FAILED(CoCreateInstance(CLSID_ZekIPData, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPData),
                                  reinterpret_cast<void**>(&out))))
        return Fail(op, u" Unable to create output object");
      CZekIPData* image = nullptr;
      if (!m_Engine.GetOutputImageDataAt(inIndex, &image))
        return Fail(op, u" Unable to retrieve output image data from the reconstruction engine");
      if (FAILED(out->SetInnerObjectPtr(image))) {
        // The wrapper takes ownership only when it accepts the image; after a refusal it still
        // belongs to this method.
        delete image;
        return Fail(op, u" Unable to populate output object");
      }
      *oppData = out.Detach();
      return S_OK;
    });
  }

  STDMETHOD(GetPreviewImageData)(int* opnIndex, IZekIPData** oppData, IZekIPPCollection** oppProperties) override {
    return Guarded(u"GetPreviewImageData", [&]() -> HRESULT {
      const char16_t* const op = u"GetPreviewImageData";
      CRWLockGuard guard(m_Lock, true);
      if (!oppData) return Fail(op, u" Invalid arg");
      *oppData = nullptr;
      if (oppProperties) *oppProperties = nullptr;
      CComPtr<IZekIPData> image;
      if (FAILED(CoCreateInstance(CLSID_ZekIPData, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPData),
                                  reinterpret_cast<void**>(&image))))
        return Fail(op, u" Unable to create output image object");
      CComPtr<IZekIPPCollection> properties;
      // Properties are optional. Without oppProperties no wrapper is made and the engine is passed
      // null in place of a collection pointer.
      if (oppProperties &&
          FAILED(CoCreateInstance(CLSID_ZekIPPCollection, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPPCollection),
                                  reinterpret_cast<void**>(&properties))))
        return Fail(op, u" Unable to create output properties object");
      CZekIPData* rendered = nullptr;
      CZekIPPCollection* collection = nullptr;
      if (!m_Engine.GetPreviewImage(opnIndex, oppProperties ? &collection : nullptr, &rendered))
        return Fail(op, u" Unable to retrieve output preview image from the reconstruction engine");
      // Both raw results are owned here until their wrappers accept them, so a failure in between
      // frees whatever was not handed over.
      std::unique_ptr<CZekIPData> ownedImage(rendered);
      std::unique_ptr<CZekIPPCollection> ownedCollection(collection);
      if (FAILED(image->SetInnerObjectPtr(rendered))) return Fail(op, u" Unable to populate output data object");
      // The wrapper owns the image now; without this release it would be deleted twice.
      ownedImage.release();
      if (oppProperties) {
        // On failure the collection is freed by its unique_ptr and the image by its wrapper, and
        // *oppData is still null.
        if (FAILED(properties->SetInnerObjectPtr(collection)))
          return Fail(op, u" Unable to populate output properties object");
        ownedCollection.release();
        *oppProperties = properties.Detach();
      }
      *oppData = image.Detach();
      return S_OK;
    });
  }

 private:
  CMiravelC m_Engine;
  CRWLock m_Lock;
};

OBJECT_ENTRY_AUTO(CLSID_Quorrin, CIQuorrin);
OBJECT_ENTRY_AUTO(CLSID_Miravel, CIMiravel);

}  // namespace

// Stands outside the unnamed namespace because the library's entry points, such as
// DllRegisterServer, must be found by name from outside.
ZEK_DLL_EXPORTS(_AtlModule)
