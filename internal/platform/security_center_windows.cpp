// wscapi.dll, loaded from the system folder on first use and kept for the process.
#include "internal/platform/security_center.h"
#include "internal/platform/win32_windows.h"

#include <map>
#include <mutex>

namespace qn::platform {

namespace {

using GetHealthFn = HRESULT(WINAPI*)(DWORD, int*);
using RegisterFn = HRESULT(WINAPI*)(LPVOID, PHANDLE, LPTHREAD_START_ROUTINE, PVOID);
using UnregisterFn = HRESULT(WINAPI*)(HANDLE);

// Context is the WscChangeCallback that contexts_ owns. The thunk calls it and hands its result
// back as the DWORD the registered routine returns.
DWORD WINAPI callbackThunk(LPVOID context) { return (*static_cast<WscChangeCallback*>(context))(); }

// Wraps the three wscapi entry points that LoadSecurityCenter looked up. Each live registration's
// callback is kept in contexts_ so the pointer given to the DLL stays valid.
class dllSecurityCenter : public SecurityCenter {
 public:
  dllSecurityCenter(GetHealthFn health, RegisterFn reg, UnregisterFn unreg)
      : health_(health), register_(reg), unregister_(unreg) {}

  HResult WscGetSecurityProviderHealth(std::uint32_t providers, WscSecurityProviderHealth* health) override {
    // A null out-pointer is rejected before the DLL is called. After that, *health is written only
    // when the call succeeds.
    if (health == nullptr) return kEInvalidArg;
    int value = 0;
    HRESULT hr = health_(providers, &value);
    if (SUCCEEDED(hr)) *health = value;
    return hr;
  }

  HResult WscRegisterForChanges(WscRegistration* registration, WscChangeCallback callback) override {
    if (registration == nullptr || !callback) return kEInvalidArg;
    // The context lives until the registration ends.
    auto context = std::make_unique<WscChangeCallback>(std::move(callback));
    HANDLE handle = nullptr;
    HRESULT hr = register_(nullptr, &handle, callbackThunk, context.get());
    if (FAILED(hr)) return hr;
    std::lock_guard lock(mu_);
    *registration = reinterpret_cast<WscRegistration>(handle);
    contexts_[*registration] = std::move(context);
    return kSOk;
  }

  // The context is erased only after a successful unregister, so a failed unregister leaves the
  // callback alive for any notification still in flight.
  HResult WscUnRegisterChanges(WscRegistration registration) override {
    HRESULT hr = unregister_(reinterpret_cast<HANDLE>(registration));
    if (SUCCEEDED(hr)) {
      std::lock_guard lock(mu_);
      contexts_.erase(registration);
    }
    return hr;
  }

 private:
  GetHealthFn health_;
  RegisterFn register_;
  UnregisterFn unregister_;
  std::mutex mu_;
  // Keyed by the registration handle returned to the caller and guarded by mu_.
  std::map<WscRegistration, std::unique_ptr<WscChangeCallback>> contexts_;
};

}  // namespace

// The first successful call loads the DLL and caches the instance. Later calls return the same
// shared object. A failure caches nothing, so the next call tries again. After success the module
// handle is never freed. If any of the three functions is missing, the module is freed at once.
Result<std::shared_ptr<SecurityCenter>> LoadSecurityCenter() {
  static std::mutex mu;
  static std::shared_ptr<SecurityCenter> loaded;
  std::lock_guard lock(mu);
  if (loaded) return loaded;
  HMODULE lib = ::LoadLibraryExW(L"wscapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (lib == nullptr) return win::LastError("LoadLibrary wscapi.dll");
  auto proc = [lib](const char* name) { return reinterpret_cast<void*>(::GetProcAddress(lib, name)); };
  auto health = reinterpret_cast<GetHealthFn>(proc("WscGetSecurityProviderHealth"));
  auto reg = reinterpret_cast<RegisterFn>(proc("WscRegisterForChanges"));
  auto unreg = reinterpret_cast<UnregisterFn>(proc("WscUnRegisterChanges"));
  if (!health || !reg || !unreg) {
    ::FreeLibrary(lib);
    return Error("wscapi.dll lacks the Security Center functions", ErrorKind::kNotFound);
  }
  loaded = std::make_shared<dllSecurityCenter>(health, reg, unreg);
  return loaded;
}

}  // namespace qn::platform
