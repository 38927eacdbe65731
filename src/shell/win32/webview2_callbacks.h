// WebView2's completion and event handlers are COM objects; these wrap a function in one, so
// the window can pass lambdas. Used on the window's thread only.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

#include "WebView2.h"

namespace slv {

// One COM callback object around a function, for WebView2's handler interfaces. COM objects end
// through Release, never through a pointer to the interface, so its destructor stays private and
// non-virtual as the interfaces declare it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename Interface, const IID& interface_id, typename... Args>
class Callback final : public Interface {
public:
    explicit Callback(std::function<HRESULT(Args...)> body)
        : m_body(std::move(body))
    {
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, interface_id)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_count; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_count;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_body(args...); }

private:
    ~Callback() = default;
    std::atomic<ULONG> m_count{1};
    std::function<HRESULT(Args...)> m_body;
};
#pragma GCC diagnostic pop

// Makes a callback object whose one reference the caller hands on (WebView2 takes its own).
template <typename Interface, const IID& interface_id, typename... Args>
struct Make {
    static Interface* from(std::function<HRESULT(Args...)> body)
    {
        return new Callback<Interface, interface_id, Args...>(std::move(body));
    }
};

using EnvironmentDone = Make<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
    IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>;
using ControllerDone = Make<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using MessageHandler = Make<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
    ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationHandler = Make<ICoreWebView2NavigationStartingEventHandler,
    IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NavigationDoneHandler = Make<ICoreWebView2NavigationCompletedEventHandler,
    IID_ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using NewWindowHandler = Make<ICoreWebView2NewWindowRequestedEventHandler,
    IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ResourceHandler = Make<ICoreWebView2WebResourceRequestedEventHandler,
    IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using PermissionHandler = Make<ICoreWebView2PermissionRequestedEventHandler,
    IID_ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>;
using ProcessFailedHandler = Make<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
    ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using ScriptAdded = Make<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
    IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;

// Hands a fresh callback to a WebView2 call and drops our own reference afterwards.
template <typename Interface, typename Call>
HRESULT with_callback(Interface* callback, Call call)
{
    const HRESULT result = call(callback);
    callback->Release();
    return result;
}

} // namespace slv
