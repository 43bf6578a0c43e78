#include "sim/i2c_shim_preload.h"

#include <link.h>

#include <cstring>

namespace sim {
namespace {

// The runtime of a sanitizer that this process was built with, found among the loaded
// libraries, so that the child gets exactly the one this build links.
int FindSanitizerRuntime(dl_phdr_info* info, size_t, void* data) {
    const char* name = info->dlpi_name;
    if (name == nullptr) {
        return 0;
    }
    const char* base = std::strrchr(name, '/');
    base = base == nullptr ? name : base + 1;
    if (std::strncmp(base, "libasan.so", 10) == 0 || std::strncmp(base, "libtsan.so", 10) == 0) {
        *static_cast<std::string*>(data) = name;
        return 1;
    }
    return 0;
}

}  // namespace

std::string I2cShimLibrary() {
    return TOH_I2C_SHIM_LIBRARY;
}

std::string I2cShimPreload(const std::string& extra) {
    std::string runtime;
    dl_iterate_phdr(FindSanitizerRuntime, &runtime);
    std::string value = runtime.empty() ? I2cShimLibrary() : runtime + ":" + I2cShimLibrary();
    if (!extra.empty()) {
        value += ":" + extra;
    }
    return value;
}

}  // namespace sim
