#pragma once

/// Makes `import orlavisto_desktop` work in the hosted interpreter without
/// PYTHONPATH, which the host removes: the module is registered as built in,
/// and importing it runs the bundle's Contents/Resources/python copy in the
/// module's namespace.
namespace DesktopImport {

/// Registers the module with the runtime `library` (from dlopen) before the
/// interpreter starts. A runtime that lacks an entry point used here gets no
/// module, and the script's import fails as with any missing module.
void registerWith(void* library);

} // namespace DesktopImport
