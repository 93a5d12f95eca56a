#pragma once

/// The setup role lives in a shared module beside the executable, so that the
/// helper role never maps its toolkit, HTTP stack or OpenSSL.
namespace SetupModule {

/// Loads the module of the running bundle and runs its entry; ends the process
/// with the entry's status, or with 70 when the module cannot be used.
[[noreturn]] void run(int argc, char** argv);

/// The exported entry every setup module provides.
inline constexpr char const* entryName = "orlavisto_setup_main";
using Entry = int (*)(int argc, char** argv);

} // namespace SetupModule
