/*
 * Hands an interface pointer from one thread to another through a stream and follows its reference
 * by count. The object starts at 1, marshalling makes it 2, and the receiver takes over that
 * second reference instead of adding a third.
 */
#include <gtest/gtest.h>
#include <objbase.h>

#include <thread>

#include "counted_object.h"

namespace {

TEST(InterThreadMarshal, AnUnregisteredInterfaceArrivesDirectAndBadArgumentsAreRefused) {
  zek::testing::CountedObject object;
  IStream* stream = nullptr;
  std::thread([&] { EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, &object, &stream), S_OK); }).join();
  EXPECT_EQ(object.refs(), 2u);  // the stream's
  IUnknown* got = nullptr;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IUnknown, reinterpret_cast<void**>(&got)), S_OK);
  EXPECT_EQ(got, &object);
  EXPECT_EQ(object.refs(), 2u);  // taken over by the result
  got->Release();

  EXPECT_EQ(CoGetInterfaceAndReleaseStream(nullptr, IID_IUnknown, reinterpret_cast<void**>(&got)), E_INVALIDARG);
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, &object, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, nullptr, &stream), E_INVALIDARG);
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IStream, &object, &stream), E_NOINTERFACE);
  // The pointer last held the stream consumed above, so null here shows that a refused call clears
  // its output.
  EXPECT_EQ(stream, nullptr);

  // A stream released unread gives its reference back.
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IUnknown, &object, &stream), S_OK);
  stream->Release();
  EXPECT_EQ(object.refs(), 1u);
}

}  // namespace
