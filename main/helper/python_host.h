#pragma once

/// Runs the agent script inside this process through the runtime's
/// Py_BytesMain, or becomes the supervisor when this is the job's own process.
namespace PythonHost {

/// Ends the process with the interpreter's status, or 70 when the runtime
/// cannot be loaded.
[[noreturn]] void run();

} // namespace PythonHost
