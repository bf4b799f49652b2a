/*
 * Turns the exception being handled into log text by rethrowing it and catching it by kind, with
 * the platform exception tried first.
 */
#include "tagmanager/dispatch/TAGExceptionDescription.h"

#include <exception>

#include "platform/core/Error.h"

namespace fv {

std::string descriptionOfCurrentException() {
  try {
    // A bare rethrow with no exception being handled calls std::terminate, hence the rule that
    // this is called only inside a catch block.
    throw;
  } catch (const platform::Exception& e) {
    return e.reason();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an object that is not an exception";
  }
}

}  // namespace fv
