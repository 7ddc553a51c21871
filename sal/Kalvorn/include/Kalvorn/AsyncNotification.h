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
// itself (served there while a Fire waits for another process), and the final
// release of the class's one object (made under the class lock, which a call
// a client makes from inside its Fire may need), return at once; the worker
// fires what is queued and then ends.
#include <atlbase.h>
#include <atlcom.h>

#include <Kalvorn/WorkerQueue.h>
#include <VyKSalAsync.h>
#include <VyKSalServer.h>
#include <framework/lifetime.h>
#include <framework/util.h>

#include <atomic>
#include <memory>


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


class CVyKSalAsyncNotificationFactory;

// Workers of released notification objects that still run (a worker let go
// ends only once the Fire it is in returns, or its call's deadline passes):
// past this many, a new object of the class is refused (try again later).
inline constexpr size_t kMaxReleasedNotificationWorkers = 32;
// How many run now.
size_t KalvornReleasedNotificationWorkers();

class ATL_NO_VTABLE CVyKSalAsyncNotification : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                               public ATL::CComCoClass<CVyKSalAsyncNotification,
                                                                       &CLSID_VyKSalAsyncNotification>,
                                               public ISupportErrorInfo,
                                               public IVyKSalAsyncNotification {
 public:
  CVyKSalAsyncNotification() = default;

  DECLARE_CLASSFACTORY_EX(CVyKSalAsyncNotificationFactory)
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CVyKSalAsyncNotification)
  COM_INTERFACE_ENTRY(ISupportErrorInfo)
  COM_INTERFACE_ENTRY(IVyKSalAsyncNotification)
  END_COM_MAP()

  // Starts the worker and waits until it runs (or has ended: then the object
  // is not made).
  HRESULT FinalConstruct();
  // Stops the worker behind the queued events and waits for it; lets it go
  // instead once LetWorkerGoWhenReleased was called.
  void FinalRelease();
  // For the class's one object, destroyed under the class lock: its final
  // release must not wait for a worker whose Fire may be serving a client's
  // activation of this class.
  void LetWorkerGoWhenReleased() { m_bLetWorkerGo = true; }

  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override;
  STDMETHOD(Notify)(IVyKSalAsyncEvent* ipEvent) override;

 private:
  // Counts the worker among the released ones from the release until its
  // thread has let go of the handler that holds the mark.
  struct ReleasedMark;
  std::shared_ptr<ReleasedMark> m_mark;
  CSalWorkerQueue<ATL::CComPtr<IVyKSalAsyncEvent>> m_worker;
  std::atomic<bool> m_bLetWorkerGo{false};
};

// The class object: every activation hands out the class's one object, which
// lets its worker go when it is released.
class CVyKSalAsyncNotificationFactory : public CZekComClassFactory<CVyKSalAsyncNotification> {
 public:
  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override;
};
