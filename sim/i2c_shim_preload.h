#pragma once

#include <string>

namespace sim {

// The path of the preloadable I2C shim (libtoh_i2c_shim.so) of this build.
std::string I2cShimLibrary();

// The LD_PRELOAD value that puts the I2C shim into a child process of this build. A
// sanitizer runtime that this process runs with (ASan or TSan) comes first, as those
// runtimes insist on being the first library loaded; `extra`, when not empty, is
// appended after the shim.
std::string I2cShimPreload(const std::string& extra = "");

}  // namespace sim
