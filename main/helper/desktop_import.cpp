/*
 * Provides a Python module whose body is a script read from the app bundle, reaching the
 * interpreter only through pointers looked up with dlsym. registerWith fills the shared table
 * `runtime` and then hands `create` to the interpreter as the initializer of a built-in module. At
 * import the interpreter calls `create`, which reads that table, compiles the script and runs it
 * in the new module's dictionary.
 */
#include "helper/desktop_import.h"

#include "core/files.h"
#include "core/paths.h"

#include <cstddef>
#include <dlfcn.h>
#include <string>

namespace DesktopImport {
namespace {

// The executable links no libpython: the few entry points come from the
// runtime by name, and the one structure handed to it is laid out here as the
// stable ABI fixes it (a default build: reference count, then type).
struct PyObject;
using Py_ssize_t = std::ptrdiff_t;
struct PyModuleDefBase {
    Py_ssize_t refcnt;
    void* type;
    PyObject* (*init)();
    Py_ssize_t index;
    PyObject* copy;
};
// The runtime reads these fields by offset, so their order and types must stay as they are even
// where the code here leaves them null.
struct PyModuleDef {
    PyModuleDefBase base;
    char const* name;
    char const* doc;
    Py_ssize_t size;
    void* methods;
    void* slots;
    void* traverse;
    void* clear;
    void* free;
};
constexpr int abiVersion = 3;  // PYTHON_ABI_VERSION
constexpr int fileInput = 257; // Py_file_input

struct Runtime {
    int (*appendInittab)(char const*, PyObject* (*)());
    PyObject* (*moduleCreate)(PyModuleDef*, int);
    PyObject* (*moduleGetDict)(PyObject*);
    PyObject* (*getBuiltins)();
    PyObject* (*decodeFileName)(char const*);
    int (*dictSetItem)(PyObject*, char const*, PyObject*);
    PyObject* (*compile)(char const*, char const*, int);
    PyObject* (*evalCode)(PyObject*, PyObject*, PyObject*);
    void (*setString)(PyObject*, char const*);
    // dlsym yields the address of the runtime's exception variable, not the exception, hence the
    // second pointer; `create` dereferences it only once the interpreter runs.
    PyObject** importError;
    void (*decRef)(PyObject*);
};
// Global because the interpreter calls `create` without arguments.
Runtime runtime;

// Static storage matters: the runtime keeps pointing at this definition after the module is
// created. The size of -1 says that the module keeps global state and has no per-module memory.
PyModuleDef definition{{1, nullptr, nullptr, 0, nullptr},
                       "orlavisto_desktop",
                       nullptr,
                       -1,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

template <typename Function> bool find(void* library, char const* name, Function& into) {
    into = reinterpret_cast<Function>(::dlsym(library, name));
    return into != nullptr;
}

// Drops the half-built module and returns the null that tells the interpreter the import failed;
// the Python exception must already be set.
PyObject* failed(PyObject* module) {
    runtime.decRef(module);
    return nullptr;
}

/// Runs at the script's first import, inside the interpreter.
PyObject* create() {
    PyObject* module = runtime.moduleCreate(&definition, abiVersion);
    if (module == nullptr) {
        return nullptr;
    }
    auto const file = Paths::appBundle() + "/Contents/Resources/python/orlavisto_desktop.py";
    auto const source = Files::read(file);
    if (!source) {
        runtime.setString(*runtime.importError,
                          ("orlavisto_desktop is missing from the bundle: " + file).c_str());
        return failed(module);
    }
    // A borrowed reference: the module owns its dictionary, so it is not released here, unlike
    // `name`, `code` and `result`.
    PyObject* dict = runtime.moduleGetDict(module);
    PyObject* name = runtime.decodeFileName(file.c_str());
    if (name == nullptr) {
        return failed(module);
    }
    runtime.dictSetItem(dict, "__file__", name);
    runtime.decRef(name);
    runtime.dictSetItem(dict, "__builtins__", runtime.getBuiltins());
    PyObject* code = runtime.compile(source->c_str(), file.c_str(), fileInput);
    if (code == nullptr) {
        return failed(module);
    }
    // One dictionary serves as globals and locals, so the script's top-level names become the
    // module's attributes.
    PyObject* result = runtime.evalCode(code, dict, dict);
    runtime.decRef(code);
    if (result == nullptr) {
        return failed(module);
    }
    runtime.decRef(result);
    return module;
}

} // namespace

void registerWith(void* library) {
    Runtime found{};
    bool const complete = find(library, "PyImport_AppendInittab", found.appendInittab) &&
                          find(library, "PyModule_Create2", found.moduleCreate) &&
                          find(library, "PyModule_GetDict", found.moduleGetDict) &&
                          find(library, "PyEval_GetBuiltins", found.getBuiltins) &&
                          find(library, "PyUnicode_DecodeFSDefault", found.decodeFileName) &&
                          find(library, "PyDict_SetItemString", found.dictSetItem) &&
                          find(library, "Py_CompileString", found.compile) &&
                          find(library, "PyEval_EvalCode", found.evalCode) &&
                          find(library, "PyErr_SetString", found.setString) &&
                          find(library, "PyExc_ImportError", found.importError) &&
                          find(library, "Py_DecRef", found.decRef);
    // A free-threaded runtime lays its objects out otherwise (a longer
    // header before the fields above); only that kind of build has this
    // function.
    bool const freeThreaded = ::dlsym(library, "_Py_MergeZeroLocalRefcount") != nullptr;
    if (!complete || freeThreaded) {
        return;
    }
    // Copied only when every lookup succeeded, so `create` is never registered with a partly
    // filled table.
    runtime = found;
    runtime.appendInittab(definition.name, create);
}

} // namespace DesktopImport
