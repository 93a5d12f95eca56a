#pragma once

#include <cstdint>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <utility>

/// The portal's names on the bus, and small helpers for its replies.
namespace PortalDbus {

inline constexpr char const* PortalName = "org.freedesktop.portal.Desktop";
inline constexpr char const* DesktopPath = "/org/freedesktop/portal/desktop";
inline constexpr char const* ScreenCastInterface = "org.freedesktop.portal.ScreenCast";
inline constexpr char const* RemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr char const* RequestInterface = "org.freedesktop.portal.Request";
inline constexpr char const* SessionInterface = "org.freedesktop.portal.Session";
inline constexpr char const* InvalidArgument = "org.freedesktop.portal.Error.InvalidArgument";

inline constexpr uint32_t Monitor = 1;
inline constexpr uint32_t Keyboard = 1;
inline constexpr uint32_t Pointer = 2;
/// ScreenCast's cursor modes: the pointer in the pixels, or beside them.
inline constexpr uint32_t CursorEmbedded = 2;
inline constexpr uint32_t CursorMetadata = 4;
/// "Until revoked": the token survives logouts and restarts of the portal.
inline constexpr uint32_t PersistUntilRevoked = 2;
/// A Properties.Get or a session call answers at once; only the question
/// (a Response) may take as long as the user likes.
inline constexpr int CallTimeoutMs = 25000;

/// An owned GVariant reference.
class Variant {
  public:
    Variant() = default;
    explicit Variant(GVariant* owned) : value_(owned) {}
    Variant(Variant&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
    Variant& operator=(Variant&& other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    Variant(Variant const&) = delete;
    Variant& operator=(Variant const&) = delete;
    ~Variant() {
        if (value_ != nullptr) {
            g_variant_unref(value_);
        }
    }
    GVariant* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

  private:
    GVariant* value_ = nullptr;
};

inline std::optional<std::string> stringIn(GVariant* dictionary, char const* key) {
    Variant value(g_variant_lookup_value(dictionary, key, nullptr));
    if (!value || (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
                   !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
        return std::nullopt;
    }
    return std::string(g_variant_get_string(value.get(), nullptr));
}

} // namespace PortalDbus
