#pragma once
// Asynchronous notification: events are queued by any thread and fired one
// after the other, in arrival order, on the notification object's own worker.
//
//   class CSalStudyAsyncEvent : public IVyKSalAsyncEventImp {
//     STDMETHOD(Fire)() override { ... call the sinks ... }
//   };
//   CComPtr<IVyKSalAsyncNotification> notify;
//   server->QueueAsyncEvent(notify);                 // the server's one object
//   if (notify) notify->Notify(new CSalStudyAsyncEvent(...));   // returns at once
//
// Releasing the object stops the worker behind everything already queued: it
// returns once those events have fired. A final release made on the worker
// itself (served there while a Fire waits for another process) returns at
// once; the worker fires what is queued and then ends.
#include <atlbase.h>
#include <atlcom.h>

#include <Kalvorn/WorkerQueue.h>
#include <VyKSalAsync.h>
#include <VyKSalServer.h>
#include <framework/lifetime.h>
#include <framework/util.h>


// Base of the event objects: a reference count and the two interfaces.
class IVyKSalAsyncEventImp : public IVyKSalAsyncEvent {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  virtual ~IVyKSalAsyncEventImp() = default;

 protected:
  IVyKSalAsyncEventImp() = default;

 private:
  LONG m_nRef = 0;
};


class ATL_NO_VTABLE CVyKSalAsyncNotification : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                               public ATL::CComCoClass<CVyKSalAsyncNotification,
                                                                       &CLSID_VyKSalAsyncNotification>,
                                               public ISupportErrorInfo,
                                               public IVyKSalAsyncNotification {
 public:
  CVyKSalAsyncNotification() = default;

  DECLARE_ZEK_CLASSFACTORY_SINGLETON(CVyKSalAsyncNotification)
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalAsyncNotification)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IVyKSalAsyncNotification)
  END_COM_MAP()

  // Starts the worker and waits until it runs (or has ended: then the object
  // is not made).
  HRESULT FinalConstruct();
  // Stops the worker behind the queued events and waits for it.
  void FinalRelease();

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(Notify)(IVyKSalAsyncEvent* ipEvent) override;

 private:
  CSalWorkerQueue<ATL::CComPtr<IVyKSalAsyncEvent>> m_worker;
};
