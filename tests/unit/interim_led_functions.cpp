/*
 * Free functions that forward Release and Shutdown to a Controller's own methods.
 */
#include "led/controller.h"
namespace led {
base::MaybeError Release(Controller& c) { return c.Release(); }
base::MaybeError Shutdown(Controller& c) { return c.Shutdown(); }
}  // namespace led
