// Objects handed to the 3D servers (a set, an image, a collection) while
// another thread of the same client changes them through their own interfaces.
#include <gtest/gtest.h>

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <Kobbel.h>
#include <Wisket.h>
#include <Merrowin/ZekIPData.h>
#include <Volteth/testing/SliceBuilder.h>

namespace {

// Runs calls on the 3D servers against a second thread that keeps changing the object being read.
// Each test builds its objects, starts the changer, repeats the call for five seconds, then sets
// stop and joins. Results of the racing calls are mostly ignored, because success and failure are
// both legitimate while the input changes; a crash or a hang is what would show a fault. The
// helpers create objects by ProgID and build slices at a chosen z position.
template <class Itf>
CComPtr<Itf> Make(const char16_t* progId) {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
  CComPtr<Itf> p;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(Itf), reinterpret_cast<void**>(&p)), S_OK);
  return p;
}

// Builds an 8 by 8 slice at height z, adds a modality element, and wraps the collection for use
// through COM.
CComPtr<IZekIPPCollection> Slice(double z) {
  auto collection = zek::imaging::MakeSliceCollection(zek::imaging::SliceParams().Size(8, 8).Spacing(0.5).At(0, 0, z));
  const char modality[16] = "CT";
  CZekIPPElement m(EZekIPPTypeModality, modality, sizeof modality);
  collection->AddElement(&m, false, false);
  CComPtr<IZekIPPCollection> wrapper;
  EXPECT_EQ(CoCreateInstance(CLSID_ZekIPPCollection, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPPCollection),
                             reinterpret_cast<void**>(&wrapper)),
            S_OK);
  // The release hands the collection to the wrapper, which owns it from here on.
  EXPECT_EQ(wrapper->SetInnerObjectPtr(collection.release()), S_OK);
  return wrapper;
}

// Returns void because ASSERT_EQ needs that to leave the function early. The argument picks the
// racing call: true for the reconstruction's Initialize, false for Validate.
void Race(bool reconstruct) {
  auto set = Make<IZek3DImageInfoSet>(u"Threnn.Zek3DImageInfoSet");
  // Filled before the thread starts, so an early return here cannot meet a running thread. The
  // changer then swings the count between 200 and 199, and the set never runs empty.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(set->AddImageInfo(nullptr, Slice(i)), S_OK);
  std::atomic<bool> stop{false};
  // The client's other thread: takes slices off the front and puts them back.
  std::thread changer([&] {
    // COM is initialised per thread, so each changer joins the multithreaded apartment itself.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto extra = Slice(1000);
    while (!stop.load()) {
      set->RemoveImageInfo(0);
      set->AddImageInfo(nullptr, extra);
    }
    CoUninitialize();
  });
  auto quorrin = Make<IQuorrin>(u"Kobbel.Quorrin");
  auto miravel = Make<IMiravel>(u"Kobbel.Miravel");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int calls = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (reconstruct) {
      SMiravelInfo info{};
      info.m_InputType = ToAnatomicalPlane;
      info.m_eMPRTargetAnatomicalPlane = eMPRAxial;
      info.m_OutputIntersliceType = PixelDistance;
      info.m_nInterSliceDistancePixels = 1;
      CComPtr<IZek3DImageInfoSet> output;
      // The result is not checked: the copy may be taken with 199 or 200 slices, and the slice at
      // z 1000 makes the spacing uneven.
      miravel->Initialize(set, info, &output);
    } else {
      IZek3DImageInfoSet** sets = nullptr;
      int count = 0;
      // Validate may succeed and hand out nothing, hence the extra test of the pointer.
      if (SUCCEEDED(quorrin->Validate(set, &sets, &count)) && sets) {
        for (int i = 0; i < count; ++i) sets[i]->Release();
        CoTaskMemFree(sets);
      }
    }
    ++calls;
  }
  // The changer uses this function's locals by reference, so it must be stopped and joined before
  // they go out of scope.
  stop = true;
  changer.join();
  EXPECT_GT(calls, 0);
}

TEST(SetChangedByAnotherThread, WhileValidated) { Race(false); }
TEST(SetChangedByAnotherThread, WhileReconstructionInitializes) { Race(true); }

}  // namespace

namespace {

// The image handed to SetImageData while another thread of the client gives
// the same image object new pixels.
TEST(ImageChangedByAnotherThread, WhileTheEngineCopiesIt) {
  auto set = Make<IZek3DImageInfoSet>(u"Threnn.Zek3DImageInfoSet");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(set->AddImageInfo(nullptr, Slice(i)), S_OK);
  auto miravel = Make<IMiravel>(u"Kobbel.Miravel");
  SMiravelInfo info{};
  info.m_InputType = ToAnatomicalPlane;
  info.m_eMPRTargetAnatomicalPlane = eMPRAxial;
  info.m_OutputIntersliceType = PixelDistance;
  info.m_nInterSliceDistancePixels = 1;
  CComPtr<IZek3DImageInfoSet> output;
  // The engine needs a geometry before it takes pixels. Four slices make the index 1 used below a
  // valid input.
  ASSERT_EQ(miravel->Initialize(set, info, &output), S_OK);
  CComPtr<IZekIPData> data;
  ASSERT_EQ(CoCreateInstance(CLSID_ZekIPData, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IZekIPData),
                             reinterpret_cast<void**>(&data)),
            S_OK);
  // The object gets a first image before the race starts, so SetImageData has an inner image from
  // its first call.
  ASSERT_EQ(data->SetInnerObjectPtr(new CZekIPData(SignedWordMonochrome, 8, 8, 1, tagSZekIPDataBuildInfo{}, true)),
            S_OK);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Each pass gives the wrapper a new image in place of the one the engine may be reading at
    // that moment; the lease in SetImageData is what keeps the two apart.
    while (!stop.load())
      data->SetInnerObjectPtr(new CZekIPData(SignedWordMonochrome, 8, 8, 1, tagSZekIPDataBuildInfo{}, true));
    CoUninitialize();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) miravel->SetImageData(1, data);
  stop = true;
  changer.join();
}

}  // namespace

namespace {

// The collection handed to a set's AddImageInfo while another thread of the
// client gives the same collection object new contents.
TEST(CollectionChangedByAnotherThread, WhileTheSetCopiesIt) {
  auto set = Make<IZek3DImageInfoSet>(u"Threnn.Zek3DImageInfoSet");
  // Both threads share this one wrapper. Its contents change, never the wrapper itself.
  auto collection = Slice(0);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (!stop.load())
      collection->SetInnerObjectPtr(
          zek::imaging::MakeSliceCollection(zek::imaging::SliceParams().Size(8, 8).At(0, 0, 1)).release());
    CoUninitialize();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    // The set starts empty, so index 0 is the slice just added and the set does not grow. Should
    // the add fail, the removal merely finds nothing at index 0.
    set->AddImageInfo(nullptr, collection);
    set->RemoveImageInfo(0);
  }
  stop = true;
  changer.join();
}

}  // namespace

namespace {

// A set copied into another while a second thread of the client edits it.
TEST(SetChangedByAnotherThread, WhileAnotherSetCopiesIt) {
  auto source = Make<IZek3DImageInfoSet>(u"Threnn.Zek3DImageInfoSet");
  auto target = Make<IZek3DImageInfoSet>(u"Threnn.Zek3DImageInfoSet");
  // With 50 slices the changer lowers the count to 49 at the least, so the range 0 to 48 copied
  // below is valid at every moment.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(source->AddImageInfo(nullptr, Slice(i)), S_OK);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto extra = Slice(1000);
    while (!stop.load()) {
      source->RemoveImageInfo(0);
      source->AddImageInfo(nullptr, extra);
    }
    CoUninitialize();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    target->AddImageInfoSet(source, 0, 48);
    int count = 0;
    // The target is emptied after each round: a full copy gives 49, followed by 49 removals at
    // index 0. Without this it would grow for the whole five seconds.
    ASSERT_EQ(target->GetNumberOfImageInfo(&count), S_OK);
    while (count-- > 0) target->RemoveImageInfo(0);
  }
  stop = true;
  changer.join();
}

}  // namespace
