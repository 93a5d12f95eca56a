#pragma once

#include <string>
#include <vector>

/// The process's command line as it was received, captured first thing in main.
/// The Python host hands the untouched argc/argv to the interpreter, so both
/// the raw vector and a copy as text are kept.
namespace Arguments {

void capture(int argc, char** argv);

std::vector<std::string> const& list();
int count();
char** vector();

} // namespace Arguments
