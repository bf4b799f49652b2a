/*
 * Holds the process-wide dialog services provider behind one mutex: a current provider set by
 * setCurrent and the defaults set by installDefaults. current() returns the set provider, else the
 * defaults, else a shared base instance whose methods answer nothing. Each virtual method of the
 * base class forwards to the defaults through defaultsBehind, which yields null when the defaults
 * object is the caller itself, so a default provider that leaves a method unoverridden ends with
 * nothing instead of calling itself again. PZInlineLoginDialog::create goes through current(), so
 * a provider installed later decides the dialogs made afterwards.
 */
#include "social/session/PZDialogServices.h"

#include <utility>

#include "platform/core/Mutex.h"
#include "platform/core/Strings.h"

namespace fv {

namespace {

// Both slots start empty; current wins over defaults whenever it is set.
struct Provider {
  platform::Mutex mutex;
  std::shared_ptr<PZDialogServices> current GUARDED_BY(mutex);
  std::shared_ptr<PZDialogServices> defaults GUARDED_BY(mutex);
};

// A function-local static, so the provider is built on first use by whichever caller reaches it
// first.
Provider& provider() {
  static Provider p;
  return p;
}

// The installed defaults, or a provider that answers nothing.
std::shared_ptr<PZDialogServices> defaults() {
  // With no defaults installed, defaultsBehind(none) finds none itself, so every method of none
  // returns null or nullopt instead of recursing.
  static const auto none = std::make_shared<PZDialogServices>();
  auto& p = provider();
  platform::MutexLock lock(p.mutex);
  return p.defaults ? p.defaults : none;
}

// The installed defaults that `asking` may forward to: never itself.
std::shared_ptr<PZDialogServices> defaultsBehind(const PZDialogServices* asking) {
  auto services = defaults();
  return services.get() == asking ? nullptr : services;
}

}  // namespace

std::shared_ptr<PZInlineLoginDialog> PZInlineLoginDialog::create(const std::string& url, const platform::Dictionary& params,
                                                     std::weak_ptr<PZLoginDialogDelegate> delegate) {
  return PZDialogServices::current()->makeLoginDialog(url, params, std::move(delegate));
}

std::shared_ptr<PZDialogServices> PZDialogServices::current() {
  {
    auto& p = provider();
    platform::MutexLock lock(p.mutex);
    // The lock is released before the fallback because defaults() locks the same mutex itself.
    if (p.current) return p.current;
  }
  return defaults();
}

std::shared_ptr<PZDialogServices> PZDialogServices::setCurrent(std::shared_ptr<PZDialogServices> services) {
  {
    auto& p = provider();
    platform::MutexLock lock(p.mutex);
    // After the swap, services holds the replaced provider; an empty one means the defaults were
    // in effect, so those are returned in its place.
    std::swap(p.current, services);
  }
  return services ? services : defaults();
}

void PZDialogServices::installDefaults(std::shared_ptr<PZDialogServices> services) {
  auto& p = provider();
  platform::MutexLock lock(p.mutex);
  p.defaults = std::move(services);
}

std::shared_ptr<PZSessionAppBridge> PZDialogServices::appBridge() {
  auto services = defaultsBehind(this);
  return services ? services->appBridge() : nullptr;
}

std::shared_ptr<PZAppCall> PZDialogServices::presentLoginDialog(const PZLoginDialogParams& params,
                                                                const platform::Dictionary& clientState,
                                                                PZAppCallHandler handler) {
  auto services = defaultsBehind(this);
  return services ? services->presentLoginDialog(params, clientState, std::move(handler)) : nullptr;
}

std::shared_ptr<PZInlineLoginDialog> PZDialogServices::makeLoginDialog(const std::string& url, const platform::Dictionary& params,
                                                                 std::weak_ptr<PZLoginDialogDelegate> delegate) {
  auto services = defaultsBehind(this);
  return services ? services->makeLoginDialog(url, params, std::move(delegate)) : nullptr;
}

std::optional<std::string> PZDialogServices::installedNativeAppVersion(const std::string& method,
                                                                       const std::string& minVersion) {
  auto services = defaultsBehind(this);
  return services ? services->installedNativeAppVersion(method, minVersion) : std::nullopt;
}

}  // namespace fv
