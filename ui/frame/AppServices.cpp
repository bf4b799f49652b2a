/*
 * Finds the application's delegate as these services, or null otherwise.
 */
#include "ui/frame/AppServices.h"

#include "platform/ui/views/Application.h"

namespace fv {

std::shared_ptr<AppServices> AppServices::current() {
  return std::dynamic_pointer_cast<AppServices>(platform::Application::sharedApplication().delegate());
}

}  // namespace fv
