#include "standin.h"

#include "core/files.h"
#include "core/hex.h"
#include "core/shell.h"

#include <fcntl.h>
#include <filesystem>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Standin {
namespace {

// The name is that of a published build, while buildRuntime() fills the archive from the system's
// Python 3.11. The same name is used in the cache and under ReleasePath in the served tree, so a
// client's download path finds it.
std::string const RuntimeFile =
    "cpython-3.14.10+20261110-" OV_MACHINE "-unknown-linux-gnu-install_only_stripped.tar.gz";
std::string const ReleasePath = "astral-sh/python-build-standalone/releases/download/20261110";

// Every pin of both of the platform's lists.
std::vector<std::string> const Pins = {"mss==10.2.0",     "pillow==12.3.0", "pynput==1.8.2",
                                       "pystray==0.19.5", "aiortc==1.15.0", "av==17.1.0"};

// Turns an exit status into the convention of the builders: empty for status 0, otherwise the
// program's name and its output.
std::string run(std::string const& program, std::vector<std::string> const& arguments) {
    auto const result = Shell::run(program, arguments);
    return result.status == 0 ? std::string() : program + " failed: " + result.output;
}

std::string sha256Of(std::string const& path) {
    auto const bytes = Files::read(path).value_or("");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return Hex::lower(digest, length);
}

/// A runtime like the published one, made from Debian's Python 3.11: a venv
/// with pip, the library under the runtime's name, and the standard library
/// where an embedded interpreter with PYTHONHOME looks for it.
std::string buildRuntime(std::string const& archive) {
    std::string const work = archive + ".work";
    // A build that was broken off may have left its folder behind, and its links would get in the
    // way of the new ones.
    fs::remove_all(work);
    fs::create_directories(work);
    std::string const python = work + "/python";
    if (auto error = run("/usr/bin/python3.11", {"-m", "venv", python}); !error.empty()) {
        return error;
    }
    std::string const lib = python + "/lib/python3.11";
    // The library of the system's Python gets the file name a 3.14 runtime would have, so a
    // program that loads it by that name finds one.
    fs::create_symlink(fs::canonical(OV_SYSTEM_LIBPYTHON), python + "/lib/libpython3.14.so.1.0");
    for (auto const& entry : fs::directory_iterator("/usr/lib/python3.11")) {
        auto const name = entry.path().filename();
        // Looks at the link itself, not its target, so a dangling link also counts as present.
        // What the venv already put there, such as its own site-packages, is kept, and only the
        // remaining entries are linked to the system.
        if (!fs::exists(fs::symlink_status(lib + "/" + name.string()))) {
            fs::create_symlink(entry.path(), lib + "/" + name.string());
        }
    }
    // Debian's site module looks for dist-packages outside a venv.
    fs::create_directory_symlink("site-packages", lib + "/dist-packages");
    std::string const temporary = archive + ".tmp";
    // tar stores symbolic links as links, so the archive holds no copy of the standard library and
    // works only where the system's Python 3.11 is installed at the same place.
    if (auto error = run("/usr/bin/tar", {"-czf", temporary, "-C", work, "python"});
        !error.empty()) {
        return error;
    }
    fs::remove_all(work);
    // Comes last because prepare() takes the mere existence of the archive as proof that it is
    // whole.
    fs::rename(temporary, archive);
    return {};
}

std::string buildIndex(std::string const& index) {
    std::string const temporary = index + ".tmp";
    fs::remove_all(temporary);
    // The script gets the folder to fill first and then one argument for each pin. prepare() later
    // expects "simple" and "packages" in that folder.
    std::vector<std::string> arguments{OV_STANDIN_DATA "/make_wheels.py", temporary};
    arguments.insert(arguments.end(), Pins.begin(), Pins.end());
    if (auto error = run("/usr/bin/python3.11", arguments); !error.empty()) {
        return error;
    }
    fs::rename(temporary, index);
    return {};
}

std::string makeCertificates(std::string const& folder, Prepared& prepared) {
    // The paths are set before the early return, since the server needs them for existing
    // certificates too.
    prepared.caFile = folder + "/ca.pem";
    prepared.certificate = folder + "/server.pem";
    prepared.key = folder + "/server.key";
    // The key gets its final name only after all three openssl calls succeeded, so its presence
    // stands for the full set. A run that failed halfway starts again from the first call.
    if (fs::exists(prepared.key)) {
        return {};
    }
    fs::create_directories(folder);
    // "-nodes" leaves the key without a passphrase, so neither openssl nor the server has to ask
    // for one.
    auto const key = [](std::string const& path) {
        return std::vector<std::string>{
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path};
    };
    std::vector<std::string> ca{
        "req", "-x509", "-days", "3650", "-subj", "/CN=OrlaVisto Test CA", "-out", prepared.caFile};
    auto caKey = key(folder + "/ca.key");
    ca.insert(ca.end(), caKey.begin(), caKey.end());
    std::vector<std::string> request{"req", "-subj", "/CN=127.0.0.1", "-out",
                                     folder + "/server.csr"};
    auto serverKey = key(folder + "/server.key.tmp");
    request.insert(request.end(), serverKey.begin(), serverKey.end());
    // Clients compare the address they connect to with the subjectAltName, so the IP address has
    // to be listed there; the common name alone is not enough for current ones.
    Files::replace(folder + "/server.ext",
                   "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    // The order is fixed: the third call signs the request made by the second with the key and
    // certificate made by the first.
    for (auto const& arguments :
         {ca, request,
          std::vector<std::string>{"x509", "-req", "-days", "3650", "-in", folder + "/server.csr",
                                   "-CA", prepared.caFile, "-CAkey", folder + "/ca.key",
                                   "-CAcreateserial", "-extfile", folder + "/server.ext", "-out",
                                   prepared.certificate}}) {
        if (auto error = run("/usr/bin/openssl", arguments); !error.empty()) {
            return error;
        }
    }
    fs::rename(folder + "/server.key.tmp", prepared.key);
    return {};
}

// Checks the link itself, so a file or even a broken link that a test put in its place is left as
// it is on the next start.
void linkIfMissing(std::string const& target, std::string const& link) {
    if (!fs::exists(fs::symlink_status(link))) {
        fs::create_directories(fs::path(link).parent_path());
        fs::create_symlink(target, link);
    }
}

} // namespace

std::string prepare(std::string const& state, std::string const& cache, Prepared& prepared) {
    fs::create_directories(cache);
    // Stand-ins of tests that run side by side share the cache: one builds,
    // the others wait and use what it built.
    int const lock = ::open((cache + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    // Closing the descriptor releases the lock, and the destructor does so on each way out, the
    // error returns included. The lock is therefore held until the served tree and the digest are
    // ready.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } const unlock{lock};
    std::string const archive = cache + "/" + RuntimeFile;
    if (!fs::exists(archive)) {
        if (auto error = buildRuntime(archive); !error.empty()) {
            return error;
        }
    }
    std::string const index = cache + "/index";
    if (!fs::exists(index)) {
        if (auto error = buildIndex(index); !error.empty()) {
            return error;
        }
    }
    if (auto error = makeCertificates(state + "/tls", prepared); !error.empty()) {
        return error;
    }

    // The served tree links to the cache, so a test can swap any piece.
    prepared.www = state + "/www";
    linkIfMissing(archive, prepared.www + "/" + ReleasePath + "/" + RuntimeFile);
    // These two are copied, not linked, so a test that edits a package page changes only its own
    // state folder and not the shared index.
    for (auto const* piece : {"simple", "packages"}) {
        if (!fs::exists(fs::symlink_status(prepared.www + "/" + piece))) {
            fs::create_directories(prepared.www);
            fs::copy(index + "/" + piece, prepared.www + "/" + piece, fs::copy_options::recursive);
        }
    }
    fs::create_directories(prepared.www + "/agent");
    for (auto const* file : {"orlavisto.py", "actions.json"}) {
        // Copied only when absent, so an agent file that a test has changed survives a restart on
        // the same state folder.
        if (!fs::exists(prepared.www + "/agent/" + file)) {
            fs::copy_file(std::string(OV_STANDIN_DATA) + "/" + file,
                          prepared.www + "/agent/" + file);
        }
    }
    // Taken from the archive in the cache, so the digest stays that of the built runtime even
    // after a test has swapped the served file.
    prepared.runtimeSHA256 = sha256Of(archive);
    return {};
}

} // namespace Standin
