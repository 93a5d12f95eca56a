// The executable's own scan of a bundle's Info.plist.

#include "core/info_plist.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static std::string const path = Fuzz::home() + "/Info.plist";
    Fuzz::place(path, data, size);
    InfoPlist::string(path, "CFBundleIdentifier");
    InfoPlist::string(path, "CFBundleExecutable");
    return 0;
}
