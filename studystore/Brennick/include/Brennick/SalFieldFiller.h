#pragma once
// Fills one field of a record per call from a getter of a SAL object:
//
//   CSalFieldFiller<IVyKSalStudyInfo, SVyKStudy> study(pStudy, &record, pSession);
//   if (!study.FillValue(&IVyKSalStudyInfo::GetStudyId, &SVyKStudy::pkStudyId_)) warn("Failed to GetStudyId");
//   study.FillWString(&IVyKSalStudyInfo::GetAccessionNumber, &SVyKStudy::wsAccessionNumber_);
//
// Every call answers true when the getter's HRESULT is not negative (S_FALSE
// is success) and never reports anything itself. The target record starts
// zeroed: values, strings and arrays are stored as the getter gives them,
// without releasing what the field held. Text arrays of N characters take at
// most N - 1 characters and are always terminated; a null BSTR is the empty text.
//
// The binder holds no reference on the object (the caller keeps one) and one
// on the session for its life.
#include <atlbase.h>

#include <VyKSalUsers.h>

#include <algorithm>
#include <type_traits>

namespace sal_filler_detail {

// Calls the getter with the address of the field when the types agree, else
// through a temporary of the getter's type (an enumeration or a signed id
// stored in an unsigned field, a flag byte stored in a 32-bit field). An
// array pointer of same-sized integers is handed over as it is.
template <class T, class F, class Call>
bool Store(F& field, Call&& call) {
  if constexpr (std::is_same_v<T, F>) {
    return SUCCEEDED(call(&field));
  } else if constexpr (std::is_pointer_v<T> && std::is_pointer_v<F>) {
    static_assert(sizeof(*std::declval<T>()) == sizeof(*std::declval<F>()));
    return SUCCEEDED(call(reinterpret_cast<T*>(&field)));
  } else {
    T value = static_cast<T>(field);
    if (FAILED(call(&value))) return false;
    field = static_cast<F>(value);
    return true;
  }
}

template <size_t N>
void CopyText(OLECHAR (&field)[N], BSTR text) {
  const size_t length = std::min<size_t>(::SysStringLen(text), N - 1);
  if (length) std::copy_n(text, length, field);
  field[length] = u'\0';
}

}  // namespace sal_filler_detail

template <class Itf, class Record>
class CSalFieldFiller {
 public:
  CSalFieldFiller(Itf* object, Record* record, IVyKSalSession* session)
      : object_(object), record_(record), session_(session) {}
  CSalFieldFiller(const CSalFieldFiller&) = delete;
  CSalFieldFiller& operator=(const CSalFieldFiller&) = delete;

  // (session, field)
  template <class Base, class T, class F>
  bool FillValue(HRESULT (STDMETHODCALLTYPE Base::*getter)(IVyKSalSession*, T*), F Record::*field) {
    return sal_filler_detail::Store<T>(record_->*field,
                                       [&](T* out) { return (Target<Base>()->*getter)(session_, out); });
  }
  // (session, argument, field)
  template <class Base, class A, class T, class F>
  bool FillValueWithArg(HRESULT (STDMETHODCALLTYPE Base::*getter)(IVyKSalSession*, A, T*), A argument,
                        F Record::*field) {
    return sal_filler_detail::Store<T>(record_->*field,
                                       [&](T* out) { return (Target<Base>()->*getter)(session_, argument, out); });
  }
  // (session, count, array); a failed answer leaves count 0 and no array
  // (a block it handed out anyway is freed). `result`, when given, takes the
  // getter's HRESULT.
  template <class Base, class C, class T, class FC, class FA>
  bool FillValuePair(HRESULT (STDMETHODCALLTYPE Base::*getter)(IVyKSalSession*, C*, T*), FC Record::*count,
                     FA Record::*array, HRESULT* result = nullptr) {
    static_assert(sizeof(C) == sizeof(FC));
    static_assert(sizeof(T) == sizeof(FA));
    static_assert(std::is_pointer_v<FA>);
    const HRESULT hr = (Target<Base>()->*getter)(session_, reinterpret_cast<C*>(&(record_->*count)),
                                                  reinterpret_cast<T*>(&(record_->*array)));
    if (result) *result = hr;
    if (SUCCEEDED(hr)) return true;
    ::CoTaskMemFree(record_->*array);
    record_->*array = nullptr;
    record_->*count = 0;
    return false;
  }
  // (session, text) into a text array
  template <class Base, size_t N>
  bool FillWString(HRESULT (STDMETHODCALLTYPE Base::*getter)(IVyKSalSession*, BSTR*), OLECHAR (Record::*field)[N]) {
    BSTR text = nullptr;
    if (FAILED((Target<Base>()->*getter)(session_, &text))) return false;
    sal_filler_detail::CopyText(record_->*field, text);
    ::SysFreeString(text);
    return true;
  }
  // (field), for getters without a session
  template <class Base, class T, class F>
  bool FillValueNoSession(HRESULT (STDMETHODCALLTYPE Base::*getter)(T*), F Record::*field) {
    return sal_filler_detail::Store<T>(record_->*field, [&](T* out) { return (Target<Base>()->*getter)(out); });
  }
  // (text) into a text array, for getters without a session
  template <class Base, size_t N>
  bool FillWStringNoSession(HRESULT (STDMETHODCALLTYPE Base::*getter)(BSTR*), OLECHAR (Record::*field)[N]) {
    BSTR text = nullptr;
    if (FAILED((Target<Base>()->*getter)(&text))) return false;
    sal_filler_detail::CopyText(record_->*field, text);
    ::SysFreeString(text);
    return true;
  }

 private:
  template <class Base>
  Base* Target() const {
    static_assert(std::is_base_of_v<Base, Itf>);
    return object_;
  }
  Itf* object_;
  Record* record_;
  ATL::CComPtr<IVyKSalSession> session_;
};
