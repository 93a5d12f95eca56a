#pragma once

#include <string>

/// Preparing what the stand-in serves. Slow pieces (the runtime archive and
/// the wheels) are built once into a cache folder and reused.
namespace Standin {

struct Prepared {
    std::string www;         ///< the folder served as the site's root
    std::string caFile;      ///< the test CA that signed the server's certificate
    std::string certificate; ///< the server's certificate and key
    std::string key;
    std::string runtimeSHA256;
};

/// Fills `state` (certificates, served tree) from `cache`; answers the
/// error text on failure.
std::string prepare(std::string const& state, std::string const& cache, Prepared& prepared);

} // namespace Standin
