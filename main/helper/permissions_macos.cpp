/*
 * Answers the permission queries from the system's own checks for the calling process and opens
 * the matching privacy panes through Launch Services. Neither check prompts the user.
 */
#include "helper/permissions.h"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreGraphics/CoreGraphics.h>

namespace Permissions {

State current() {
    return {CGPreflightScreenCaptureAccess(), AXIsProcessTrusted() != 0, std::nullopt};
}

void openScreenSettings() {
    open("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

void openInputSettings() {
    open("x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
}

void open(std::string const& url) {
    CFURLRef link =
        CFURLCreateWithBytes(nullptr, reinterpret_cast<UInt8 const*>(url.data()),
                             static_cast<CFIndex>(url.size()), kCFStringEncodingUTF8, nullptr);
    // Text that does not parse as a URL yields null, which CFRelease must not receive.
    if (link == nullptr) {
        return;
    }
    LSOpenCFURLRef(link, nullptr);
    CFRelease(link);
}

} // namespace Permissions
