#pragma once

// The processor in the runtime releases' own spelling, taken from what this
// executable is compiled for: the runtime is loaded into our process, so it
// must match us, whatever the build machine calls itself ("arm64" on macOS).
#if defined(__x86_64__)
#define OV_RUNTIME_ARCHITECTURE "x86_64"
#elif defined(__aarch64__)
#define OV_RUNTIME_ARCHITECTURE "aarch64"
#else
#error "The runtime releases have no build for this processor."
#endif
